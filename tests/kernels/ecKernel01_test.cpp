// First-order kernel: occasions, coefficients and expansion, averaging,
// convergence, modelling against a plain walk over the pieces, and output.
#include "kernels/ecKernel01.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "foundation/ecXml.h"
#include "kernels/KernelFixture.h"
#include "kernels/ecInputVariable.h"

using namespace kerneltest;
namespace fs = std::filesystem;

namespace {

// Checks the first-order kernel in float and double on runs that the K1 fixture builds from a list
// of events. K1 leaves a kernel whose full occasions are already found; a test then calls
// FindZOccasions for the pieces and their map, and obtains a waveform either from
// GenerateBasisFunctions, SetCoefficients and Expand or from an averaging pass that ends in
// ParamAvg_Expand. Model and Write work on that waveform, held in m_p2HNew. The last test compares
// Model and the map with a plain walk over random designs.
ecEvent Ev(const std::string& name, int iBegin, long nType = 2, int iEnd = -1) {
  ecEvent e(name, iBegin, iEnd < 0 ? iBegin : iEnd);
  e.SetType(nType);
  return e;
}

// A run at 100 Hz with two channels, usable intervals and loaded segments as
// given, one input variable "A" and a basis of three Legendre functions over
// -0.05 .. 0.2 s (26 samples, event offset -5).
template <class T>
struct K1 {
  K1(std::vector<ecEvent> vEvents, std::vector<std::pair<int, int>> vAvail = {{0, 1999}},
     int nPadding = 0, int nSamp = 2000) {
    ecEventList list;
    for (const ecEvent& e : vEvents) list.AppendOneEvent(e);
    run = MakeRun(
        nSamp, 100.0, {"C1", "C2"},
        [](int c, int k) { return float((c + 1) * std::sin(0.05 * k) + 0.001 * k); },
        std::move(list));
    available = Intervals(nSamp, nPadding, vAvail);
    estimation = available;
    vChannel = {0, 1};
    segments.InitializeData(run.get(), &vChannel, &estimation);
    ivPar.sName = "A";
    ivPar.sKind = "event";
    iv.m_pPar = &ivPar;
    def.sName = "leg";
    def.sType = "legendre";
    def.fStartLatency = -0.05f;
    def.fStopLatency = 0.2f;
    def.nFunctions = 3;
    def.fThetaCR = 0.01f;
    def.fThetaSNR = 3.0f;
    par.sName = "K_A";
    par.nStage = 1;
    par.nOrder = 1;
    k.m_pIV = &iv;
    k.m_BasisFunctions.pDef = &def;
    // At 100 Hz the window covers the offsets -5 to 20, which is 26 samples. The timing has to be
    // set before the sample count is read, and m_nSamp before Initialize, which already builds the
    // full occasions of that length.
    k.m_BasisFunctions.SetTimingParameters(100.0f);
    k.m_nSamp = k.m_BasisFunctions.GetTotalSamples();
    k.Initialize(&par, run.get(), &available, &vChannel, &segments);
  }
  std::unique_ptr<ecContinuous<float>> run;
  ecIntervals available, estimation;
  std::vector<int> vChannel;
  ecDataSegments segments;
  Par_Vtx_InputVariable ivPar;
  ecInputVariable iv;
  Par_Vtx_BasisFunctions def;
  Par_Vtx_Kernel par;
  // Declared last and so destroyed first, while the run, the segments and the records it was given
  // pointers to still exist. Those pointers also mean that a copied K1 would refer to the members
  // of its source.
  ecKernel01<T> k;
};

// Coefficient b of channel c is dScale (1 + c) / (1 + b): with scale 2, channel 1 gets 4, 2 and
// 4/3. The values differ by channel and by function, so an exchange of either index changes the
// waveform.
template <class T>
void SetCoefficients(ecKernel01<T>& k, double dScale) {
  for (int c = 0; c < k.m_nChan; ++c) {
    ecVector<T> v(k.m_nBasis);
    for (int b = 0; b < k.m_nBasis; ++b) v[b] = T(dScale * (1.0 + c) / (1.0 + b));
    k.SetParameters(c, v);
  }
}

// One row per channel. In a buffer handed to Model, column t stands for sample iStart + t.
std::vector<std::vector<float>> Buffer(int nChan, int n, float fInit = 0.0f) {
  return std::vector<std::vector<float>>(nChan, std::vector<float>(n, fInit));
}
// Model takes an array of row pointers. They point into the vectors of b, so b must outlive them
// and its rows must not be resized in between.
std::vector<float*> Rows(std::vector<std::vector<float>>& b) {
  std::vector<float*> v;
  for (auto& r : b) v.push_back(r.data());
  return v;
}

// The model as a walk over every piece in list order would add it.
template <class T>
void SlowModel(ecKernel01<T>& k, float** pModel, bool bSubtract, int iStart, int iStop,
               int iExcluded) {
  if (k.m_p2HNew == nullptr) return;
  int x = -1;
  // The excluded index counts full occasions, while the walk below runs over the pieces, so it is
  // translated through MatchOcc. An index outside the list leaves x at -1 and nothing is skipped.
  if (iExcluded >= 0 && iExcluded < int(k.m_OccFull.vInterval.size())) {
    for (int j = 0; j < int(k.m_vOccZ.size()); ++j)
      if (k.MatchOcc(iExcluded, j)) x = j;
  }
  const int ps = k.m_pSegments->Samp_to_Padded(iStart);
  const int pe = k.m_pSegments->Samp_to_Padded(iStop);
  // The order of the pieces matters: float addition depends on it, and the comparison with the
  // fast model is for exact equality.
  for (int j = 0; j < int(k.m_vOccZ.size()); ++j) {
    if (j == x) continue;
    const OccZ& o = k.m_vOccZ[j];
    Int02 ov = k.OverlapInterval(Int02(o.iPadded, o.iPadded + o.nSamples - 1), Int02(ps, pe));
    if (ov.i1 < 0) continue;
    for (int p = ov.i1; p <= ov.i2; ++p) {
      // iLatIndex is the latency index of the first sample in the piece, above 0 when the front of
      // the window was cut off. For a whole piece starting at 95, position 110 takes latency index
      // 0 + 15.
      const int t = o.iLatIndex + (p - o.iPadded);
      for (int c = 0; c < k.m_nChan; ++c) {
        if (bSubtract)
          pModel[c][p - ps] -= k.m_p2HNew[c][t];
        else
          pModel[c][p - ps] += k.m_p2HNew[c][t];
      }
    }
  }
}

template <class T>
class Kernel01 : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Kernel01, Types);

TYPED_TEST(Kernel01, FullOccasionsTakeUsablePointEventsWithoutBit3) {
  // 100: full; 300: bit 3, modelled only; 500: range event; 700: no bit 1;
  // 900: another variable; 1100: window reaches past its usable interval.
  K1<TypeParam> d({Ev("A", 100), Ev("A", 300, 2 | 8), Ev("A", 500, 2, 510), Ev("A", 700, 0),
                   Ev("B", 900), Ev("A", 1100)},
                  {{0, 999}, {1000, 1115}});
  auto& k = d.k;
  ASSERT_EQ(k.m_OccFull.vInterval.size(), 1u);
  // The event at 100 with offset -5 starts its window at 95, and 26 samples end it at 120.
  EXPECT_EQ(k.m_OccFull.vInterval[0].i1, 95);
  EXPECT_EQ(k.m_OccFull.vInterval[0].i2, 120);
  EXPECT_EQ(k.m_viEventSample, std::vector<int>({100}));
  k.FindZOccasions();
  // 100 and 300 give whole pieces; 1100 gives the part inside the data.
  ASSERT_EQ(k.m_vOccZ.size(), 3u);
  EXPECT_EQ(k.m_vOccZ[0].iPadded, 95);
  EXPECT_EQ(k.m_vOccZ[0].nSamples, 26);
  EXPECT_EQ(k.m_vOccZ[1].iPadded, 295);
  // The window of the event at 1100 would be 1095..1120, but the usable interval ends at 1115,
  // which leaves 21 samples.
  EXPECT_EQ(k.m_vOccZ[2].nSamples, 1115 - 1095 + 1);
  EXPECT_EQ(k.GetMapOccFIP(0), 0);
  EXPECT_EQ(k.GetNumSamplesPerOccasion(), 26);

  // The bit-3 event is modelled: the model around 300 is not zero.
  k.GenerateBasisFunctions();
  k.FindZOccasions();
  SetCoefficients(k, 1.0);
  k.Expand();
  auto buf = Buffer(2, 26);
  auto rows = Rows(buf);
  k.Model(rows.data(), false, 295, 320, -1);
  // The window 295..320 is just the piece of the event at 300 and no other window reaches into it,
  // so the zeroed buffer must hold the bare waveform.
  for (int t = 0; t < 26; ++t) EXPECT_EQ(buf[1][t], float(k.m_p2HNew[1][t]));
}

TYPED_TEST(Kernel01, TwoEventsAtOneSampleMakeTheMapInvalid) {
  K1<TypeParam> d({Ev("A", 100), Ev("A", 100)});
  EXPECT_EQ(d.k.m_OccFull.vInterval.size(), 2u);
  // Both full occasions match both pieces, so no one-to-one map exists. Initialization accepts the
  // events; the refusal comes with the map, which FindZOccasions builds.
  EXPECT_EQ(ErrorOf([&] { d.k.FindZOccasions(); }),
            "[ecKernel::SetMapOccFIP] Technical error (full-to-partial occasions map invalid)");
}

TYPED_TEST(Kernel01, ExpandRegressorAndStorage) {
  K1<TypeParam> d({Ev("A", 100), Ev("A", 110), Ev("A", 400)});
  auto& k = d.k;
  k.GenerateBasisFunctions();
  EXPECT_EQ(k.GetNumParams(), 3);
  EXPECT_EQ(k.m_nSamp, 26);
  k.FindZOccasions();
  SetCoefficients(k, 2.0);
  k.Expand();
  const auto& B = k.m_BasisFunctions.B;
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < 26; t += 5) {
      double s = 0;
      for (int b = 0; b < 3; ++b) s += 2.0 * (1.0 + c) / (1.0 + b) * B[b][t];
      EXPECT_NEAR(double(k.m_p2HNew[c][t]), s, 1e-5);
    }
  // The regressor is the basis function at every occurrence, overlaps summed.
  std::vector<TypeParam> reg(d.segments.GetNumSamplesPadded(), TypeParam(7));
  k.ConvolveBasisFunctions(1, reg.data());
  // The vector was filled with 7, so a zero away from the events shows that the routine clears its
  // output before adding.
  EXPECT_EQ(reg[0], TypeParam(0));
  EXPECT_NEAR(double(reg[95]), B[1][0], 1e-6);
  // Sample 110 lies 15 samples into the window of the event at 100, which starts at 95, and 5 into
  // that of the event at 110, which starts at 105.
  EXPECT_NEAR(double(reg[110]), B[1][15] + B[1][5], 1e-6);
  EXPECT_NEAR(double(reg[400]), B[1][5], 1e-6);
  // With three functions the valid indices are 0 to 2.
  EXPECT_THROW(k.ConvolveBasisFunctions(3, reg.data()), ecError);

  // The kernel refers to this record through pDef, so the change reaches the next call without a
  // new Initialize.
  d.def.nFunctions = 0;
  EXPECT_THROW(k.GenerateBasisFunctions(), ecError);
}

TYPED_TEST(Kernel01, ModelSubtractRemovesWhatItAdded) {
  K1<TypeParam> d({Ev("A", 100), Ev("A", 110), Ev("A", 130)});
  auto& k = d.k;
  auto buf = Buffer(2, 61, 1.5f);
  auto rows = Rows(buf);
  // Before any expansion nothing changes.
  k.Model(rows.data(), false, 90, 150, -1);
  for (auto& r : buf)
    for (float v : r) EXPECT_EQ(v, 1.5f);
  k.GenerateBasisFunctions();
  k.FindZOccasions();
  SetCoefficients(k, 3.0);
  k.Expand();
  k.Model(rows.data(), false, 90, 150, -1);
  // Column 20 is sample 110, inside two windows. Without this check the subtraction below would
  // also pass for a model that adds nothing.
  EXPECT_NE(buf[0][20], 1.5f);
  k.Model(rows.data(), true, 90, 150, -1);
  // Adding and then subtracting in float may leave a rounding error, hence a tolerance instead of
  // equality.
  for (auto& r : buf)
    for (float v : r) EXPECT_NEAR(v, 1.5f, 1e-5);

  // Excluding occasion 1 leaves out exactly its piece.
  auto a = Buffer(2, 61), b = Buffer(2, 61);
  auto ra = Rows(a), rb = Rows(b);
  k.Model(ra.data(), false, 90, 150, 1);
  k.Model(rb.data(), false, 90, 150, -1);
  // Occasion 1 is the event at 110, whose window 105..130 starts at column 105 - 90 = 15. The
  // difference of the two models there must be its waveform alone.
  for (int t = 0; t < 26; ++t)
    EXPECT_NEAR(b[0][15 + t] - a[0][15 + t], float(k.m_p2HNew[0][t]), 1e-5);
  // Out of range excludes nothing.
  auto e = Buffer(2, 61);
  auto re = Rows(e);
  k.Model(re.data(), false, 90, 150, 3);
  EXPECT_EQ(e, b);

  EXPECT_EQ(ErrorOf([&] { k.Model(nullptr, false, 0, 1, -1); }),
            "[ecKernel01:: Model] Technical error (pModel==NULL)");
  EXPECT_EQ(ErrorOf([&] { k.Model(rows.data(), false, 5, 4, -1); }),
            "[ecKernel01:: Model] Technical error (iStart>iStop)");
}

TYPED_TEST(Kernel01, ModelAcrossSegmentsFails) {
  K1<TypeParam> d({Ev("A", 100)}, {{0, 499}, {600, 999}});
  d.k.GenerateBasisFunctions();
  d.k.FindZOccasions();
  SetCoefficients(d.k, 1.0);
  d.k.Expand();
  // 800 - 100 + 1 = 701 columns cover the complete request, so the buffer is large enough whatever
  // the call does with it.
  auto buf = Buffer(2, 701);
  auto rows = Rows(buf);
  EXPECT_EQ(ErrorOf([&] { d.k.Model(rows.data(), false, 100, 800, -1); }),
            "[ecKernel01:: Model] Technical error (iStart and iStop in different segments)");
}

TYPED_TEST(Kernel01, ParamAvgExpandOfOneEpochEqualsIt) {
  K1<TypeParam> d({Ev("A", 200)});
  auto& k = d.k;
  k.FindZOccasions();
  EXPECT_EQ(ErrorOf([&] { k.ParamAvg_Expand(); }),
            "[ecKernel01::ParamAvg_Expand] Technical error (m_pParamAvg==NULL)");
  k.ParamAvg_SetupDesignMatrix();
  ecParamAvg* pa = k.m_pParamAvg;
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa->m_nK, 1);
  EXPECT_TRUE(pa->m_bBasisOrd0);
  EXPECT_FLOAT_EQ(pa->m_fThetaCR, 0.01f);
  EXPECT_FLOAT_EQ(pa->m_fThetaSNR, 3.0f);
  EXPECT_EQ(pa->m_nLat, 26);
  pa->AlphaSetup(false);
  // AlphaSetup prepares the sums but no epoch has been added yet, so there is no average to
  // expand.
  EXPECT_EQ(ErrorOf([&] { k.ParamAvg_Expand(); }),
            "[ecKernel01::ParamAvg_Expand] Accumulation incomplete");
  auto ep = Buffer(2, 26);
  auto rows = Rows(ep);
  ASSERT_TRUE(d.segments.GetEpoch(rows.data(), 195, 220));
  pa->AlphaAccumulate(rows.data());
  k.ParamAvg_Expand();
  // The average of a single epoch is the epoch, here samples 195..220 around the event at 200, and
  // it must come through unchanged to the last bit.
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < 26; ++t) EXPECT_EQ(float(k.m_p2HNew[c][t]), ep[c][t]);
  EXPECT_FLOAT_EQ(k.Converge_FDM(false), 1.0f);

  // A first-order kernel has no measure that varies between occasions, so its design has one
  // column and another K is refused.
  pa->m_nK = 2;
  EXPECT_EQ(ErrorOf([&] { k.ParamAvg_Expand(); }),
            "[ecKernel01::ParamAvg_Expand] Technical error (invalid K)");
}

TYPED_TEST(Kernel01, LatencyReductionOnOwnBasis) {
  K1<TypeParam> d({Ev("A", 200), Ev("A", 500)});
  auto& k = d.k;
  // Has to be set before ParamAvg_SetupDesignMatrix, which passes the choice on to the averaging
  // engine and prepares the reduction matrix.
  k.m_bLatReduceAPriori = true;
  k.ParamAvg_SetupDesignMatrix();
  ecParamAvg* pa = k.m_pParamAvg;
  // The setup writes the normalization into the caller's record, so whoever shares that record
  // sees the change.
  EXPECT_EQ(d.def.sNormalization, "norm_SVD");
  EXPECT_TRUE(pa->m_bLatReduceAPriori);
  ASSERT_EQ(pa->m_nLatReduced, 3);
  ASSERT_EQ(pa->m_LatReduce.ncol(), 26);
  // Orthonormal rows.
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      double s = 0;
      for (int l = 0; l < 26; ++l) s += double(pa->m_LatReduce[a][l]) * pa->m_LatReduce[b][l];
      EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-5);
    }
  // The reduction matrix has 26 columns, one per latency sample of the basis; an engine set to 20
  // samples no longer fits it.
  pa->m_nLat = 20;
  EXPECT_EQ(ErrorOf([&] { k.ParamAvg_SetLatReduce(); }),
            "[ecKernel01<T>::ParamAvg_SetLatReduce] Technical error (latency samples mismatch)");
}

TYPED_TEST(Kernel01, ConvergenceOnTheWaveform) {
  K1<TypeParam> d({Ev("A", 200)});
  auto& k = d.k;
  EXPECT_EQ(ErrorOf([&] { k.Converge_FDM(true); }),
            "[ecKernel01::Converge_FDM] Technical error (H unallocated)");
  k.GenerateBasisFunctions();
  SetCoefficients(k, 1.0);
  k.Expand();
  // After the first expansion there is no older waveform to compare with, and the measure is 1.
  EXPECT_EQ(k.Converge_FDM(true), 1.0f);
  k.Expand();
  // The same coefficients expanded again give two equal waveforms and so a change of 0.
  EXPECT_EQ(k.Converge_FDM(true), 0.0f);
  SetCoefficients(k, 0.0);
  k.Expand();
  // A new waveform of zeros gives no size to relate the change to; the measure reports this as -1.
  EXPECT_EQ(k.Converge_FDM(true), -1.0f);
  // Halving: the change equals the new waveform in size.
  SetCoefficients(k, 1.0);
  k.Expand();
  // Expanding at scale 1 and then at 0.5 makes the change 0.5 times the unit waveform, the same
  // size as the new waveform, so the ratio is 1.
  SetCoefficients(k, 0.5);
  k.Expand();
  EXPECT_NEAR(k.Converge_FDM(true), 1.0f, 1e-5);
  float f;
  EXPECT_FALSE(k.Converged(f, true));
  // The direct calls of Converge_FDM above left no entry; the history grows through Converged.
  EXPECT_EQ(k.m_vfConvergence.size(), 1u);
}

TYPED_TEST(Kernel01, BuffersRotate) {
  K1<TypeParam> d({Ev("A", 200)});
  auto& k = d.k;
  k.GenerateBasisFunctions();
  SetCoefficients(k, 1.0);
  k.Expand();
  EXPECT_EQ(k.m_p2HNew, k.m_p2H);
  EXPECT_EQ(k.m_p2HOld, nullptr);
  k.Expand();
  // Two buffers take turns: an expansion writes into the one that holds the older waveform and
  // makes the other the old one. A pointer kept from m_p2HNew therefore shows the old waveform
  // after one more Expand and is overwritten by the next.
  EXPECT_EQ(k.m_p2HNew, k.m_p2H2);
  EXPECT_EQ(k.m_p2HOld, k.m_p2H);
  k.Expand();
  EXPECT_EQ(k.m_p2HNew, k.m_p2H);
  EXPECT_EQ(k.m_p2HOld, k.m_p2H2);
  // Regenerating the basis releases the buffers, and with them the waveform.
  k.GenerateBasisFunctions();
  EXPECT_EQ(k.m_p2HNew, nullptr);
  EXPECT_EQ(ErrorOf([&] { k.Write("x"); }), "[ecKernel01::Write] Kernel not expanded");
}

struct TempDir {
  TempDir() {
    // The process id and the address of this object keep apart test processes and fixtures that
    // exist at the same time. The destructor removes the folder, also when an ASSERT ends the test
    // early.
    path = fs::temp_directory_path() / ("ervm_k01_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::vector<std::string> Files() const {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(path)) v.push_back(e.path().filename().string());
    // directory_iterator gives no particular order, so the names are sorted before they are
    // compared with a list.
    std::sort(v.begin(), v.end());
    return v;
  }
  fs::path path;
};

TYPED_TEST(Kernel01, WriteNeedsAnExpansionAndNamesTheFile) {
  K1<TypeParam> d({Ev("A", 200)});
  auto& k = d.k;
  TempDir tmp;
  const std::string base = (tmp.path / "run").string();
  EXPECT_EQ(ErrorOf([&] { k.Write(base); }), "[ecKernel01::Write] Kernel not expanded");
  k.GenerateBasisFunctions();
  SetCoefficients(k, 1.0);
  k.Expand();
  k.Write(base);
  k.WriteBasisFunctions(base);
  EXPECT_EQ(tmp.Files(),
            std::vector<std::string>({"run_K_A_BFS_leg.bin", "run_K_A_BFS_leg.bin.vexa_hdr",
                                      "run_Kernel01_K_A.bin", "run_Kernel01_K_A.bin.vexa_hdr"}));
  // A kernel name cannot place a file outside the folder.
  d.par.sName = "../evil";
  k.Write(base);
  // The search is in the parent folder, because that is where "../evil" would lead if it were used
  // as a path.
  for (auto& e : fs::directory_iterator(tmp.path.parent_path()))
    EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos);
}

TYPED_TEST(Kernel01, CompactSectionReadsBackWithoutWaveform) {
  K1<TypeParam> d({Ev("A", 200), Ev("A", 400)});
  auto& k = d.k;
  k.FindZOccasions();
  k.ParamAvg_SetupDesignMatrix();
  k.m_pParamAvg->AlphaSetup(false);
  auto ep = Buffer(2, 26);
  auto rows = Rows(ep);
  for (int s : {195, 395}) {
    ASSERT_TRUE(d.segments.GetEpoch(rows.data(), s, s + 25));
    k.m_pParamAvg->AlphaAccumulate(rows.data());
  }
  k.ParamAvg_Expand();
  std::ostringstream bin, txt;
  k.WriteCompact(bin, txt);
  const std::string s = txt.str();
  EXPECT_EQ(s.rfind("<Kernel01_Compact>\n<Kernel_Compact>\n", 0), 0u);
  EXPECT_NE(s.find("</Kernel_Compact>\n<BasisFunctions>"), std::string::npos);
  // The closing tag has 19 characters and the newline makes 20, so nothing may follow the section.
  EXPECT_EQ(s.substr(s.size() - 20), "</Kernel01_Compact>\n");

  ecKernel01<TypeParam> r;
  Par_Vtx_Kernel par = d.par;
  // The reader gets a copy of the record and the segments but neither a run nor a basis
  // definition; the rest has to come from the section.
  r.Initialize(&par, &d.segments);
  ecXml xml;
  xml.SetText("<Model>" + s + "</Model>");
  ecXml outer = xml.Sub("Model");
  std::istringstream ibin(bin.str());
  r.ReadCompact(ibin, outer);
  // The number of samples and the event offset come back, but not the basis functions themselves,
  // so the basis count stays 0.
  EXPECT_EQ(r.m_nBasis, 0);
  EXPECT_EQ(r.m_nSamp, 26);
  EXPECT_EQ(r.m_nChan, 2);
  EXPECT_EQ(r.m_BasisFunctions.GetEventOffset(), -5);
  EXPECT_EQ(r.m_p2HNew, nullptr);
  EXPECT_EQ(ErrorOf([&] { r.Write("x"); }), "[ecKernel01::Write] Kernel not expanded");
  // Expanded again from the stored sums it has the waveform back.
  r.ParamAvg_Expand();
  // The reader computes the waveform from the same stored sums as the writer, so the values must
  // agree exactly.
  for (int t = 0; t < 26; ++t) EXPECT_EQ(r.m_p2HNew[1][t], k.m_p2HNew[1][t]);

  ecXml empty;
  empty.SetText("<Model></Model>");
  ecXml eo = empty.Sub("Model");
  EXPECT_EQ(ErrorOf([&] { r.ReadCompact(ibin, eo); }),
            "[ecKernel01<T>::ReadCompact] <Kernel01_Compact> section missing");

  // The normal-equations mode writes nothing.
  k.m_bParamAvgN = true;
  std::ostringstream b2, t2;
  EXPECT_THROW(k.WriteCompact(b2, t2), ecError);
  // The refusal must come before any text goes out, or a file would be left with half a section.
  EXPECT_TRUE(t2.str().empty());
}

TYPED_TEST(Kernel01, FastModelAndMapMatchAPlainWalk) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 6; ++trial) {
    std::vector<ecEvent> ev;
    std::uniform_int_distribution<int> samp(0, 3999), kind(0, 9);
    std::vector<int> used;
    for (int i = 0; i < 300; ++i) {
      int s = samp(rng);
      // Two events of the variable at one sample would make the map invalid, so a sample is used
      // once.
      if (std::find(used.begin(), used.end(), s) != used.end()) continue;
      used.push_back(s);
      const int kd = kind(rng);
      // About one event in ten belongs to another variable and one in ten carries bit 3, so the
      // list of pieces is longer than that of the full occasions and the map is not the identity.
      ev.push_back(Ev(kd == 0 ? "B" : "A", s, kd == 1 ? 2 | 8 : 2));
    }
    // Gaps between the usable intervals cut windows into pieces.
    K1<TypeParam> d(ev, {{2, 900}, {950, 2100}, {2106, 2500}, {2600, 3997}}, 2, 4000);
    // With a padding of 2 the gap 2101..2105 leaves just sample 2103 outside the padded segments,
    // and the outer intervals leave room for the padding at both ends of the run.
    auto& k = d.k;
    k.GenerateBasisFunctions();
    k.FindZOccasions();
    // The map equals the count over every piece.
    for (int i = 0; i < int(k.m_OccFull.vInterval.size()); ++i) {
      int n = 0, last = -1;
      for (int j = 0; j < int(k.m_vOccZ.size()); ++j)
        if (k.MatchOcc(i, j)) ++n, last = j;
      // With exactly one match, last is that match and can stand for the map entry.
      ASSERT_EQ(n, 1);
      ASSERT_EQ(k.GetMapOccFIP(i), last);
    }
    SetCoefficients(k, 1.0 + trial);
    k.Expand();
    std::uniform_int_distribution<int> seg(0, int(d.estimation.vInterval.size()) - 1);
    for (int w = 0; w < 200; ++w) {
      // Both ends are drawn from one padded segment, since Model refuses a range that spans two.
      const Int02 iv = d.segments.intPadded.vInterval[seg(rng) % d.segments.nSeg];
      std::uniform_int_distribution<int> pos(iv.i1, iv.i2);
      int a = pos(rng), b = pos(rng);
      if (a > b) std::swap(a, b);
      const int nF = int(k.m_OccFull.vInterval.size());
      // The range includes -1 and nF, which lie just outside the valid indices and must exclude
      // nothing.
      std::uniform_int_distribution<int> ex(-1, nF);
      const int iEx = ex(rng);
      const bool bSub = w % 2 == 1;
      auto fast = Buffer(2, b - a + 1, 0.25f), slow = fast;
      auto rf = Rows(fast), rs = Rows(slow);
      k.Model(rf.data(), bSub, a, b, iEx);
      SlowModel(k, rs.data(), bSub, a, b, iEx);
      // Exact equality of floats holds only if the fast model adds its pieces to a sample in the
      // same order as the walk. A faster search must keep that order.
      ASSERT_EQ(fast, slow) << "window " << a << ".." << b << " excluded " << iEx;
    }
  }
}

}  // namespace
