// Simulation experiments of the model: kernels and latency bases as files,
// the averaged response to one pair of events at a chosen separation, its
// comparison with a measured average, the difference wave, and a continuous
// recording synthesised from an event-list text.
//
// The models here are put together by hand: first- and second-order kernels
// whose averaging engines hold known sums, so that every waveform the
// experiments use is known exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecEventList.h"
#include "host/ecProgressDlg.h"
#include "host/ecRecordingSource.h"
#include "host/ecRunData.h"
#include "host/params/Par_Vtx_S3Gen.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"
#include "model/ecERVM.h"
#include "paramavg/ecParamAvg.h"
#include "sequence/ecVtx_S3Gen.h"
#include "writers/ecAvgWriter.h"

namespace {

namespace fs = std::filesystem;
using Fn = std::function<float(int, int)>;  // (channel, sample)
using Rows = std::vector<std::vector<float>>;

constexpr int kChan = 3;

// A folder that exists as long as the object. Its path depends on the test and the process alone,
// so two objects alive at once in one test would share and clear the same folder; the loops below
// create one per pass.
struct TempDir {
  fs::path p;
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string s = std::string("ervm_sim_") + info->test_suite_name() + "_" + info->name() + "_" +
                    std::to_string(::getpid());
    for (char& ch : s)
      if (ch == '/') ch = '_';
    p = fs::temp_directory_path() / s;
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ~TempDir() { fs::remove_all(p); }
  std::string operator/(const std::string& s) const { return (p / s).string(); }
};

template <class F>
std::string ErrorOf(F&& f) {
  // Only an ecError is caught; any other exception passes on to the test framework. When nothing
  // is thrown the failure is recorded and the empty text returned, so the comparison in the caller
  // fails as well.
  try {
    f();
  } catch (const ecError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ecError thrown";
  return "";
}

// An averaging engine whose average at measure rho is base + rho * slope
// (without a slope: base, whatever rho), from epochs that fit it exactly.
ecParamAvg* Engine(int nChan, int nLat, const Fn& base, const Fn& slope = nullptr) {
  // The object is created with new and handed over as a raw pointer, which the kernel builders
  // below store in m_pParamAvg.
  auto* p = new ecParamAvg();
  p->m_nChan = nChan;
  p->m_nLat = nLat;
  p->m_bBasisOrd0 = true;
  std::vector<float> vRho;
  if (!slope) {
    p->m_nK = 1;
    p->m_nN = 1;
    vRho = {0.0f};
  } else {
    // Three measures for two coefficients. The epochs lie on a straight line, so the fit is exact:
    // base 1 and slope 10 give 1.4, 2.2 and 3.0, and the average at rho = 0.3 is 4.0.
    vRho = {0.04f, 0.12f, 0.2f};
    p->m_Rho.resize(3, 1);
    // Row n of m_Rho belongs to the n-th epoch, so the loop that accumulates the epochs must run
    // through vRho in this same order.
    for (int n = 0; n < 3; ++n) p->m_Rho[n][0] = vRho[n];
    p->m_nK = 2;
    p->m_bSetKfromB = true;
    // The measures and coefficient settings must be in place before Initialize(), and the sums
    // must be set up by AlphaSetup() before the first epoch is added.
    p->Initialize();
  }
  p->AlphaSetup(false);
  for (float r : vRho) {
    Rows y(nChan, std::vector<float>(nLat));
    // The row pointers refer to y, which is gone at the end of this pass, so they are valid for
    // this one AlphaAccumulate() call and no longer.
    std::vector<float*> rows;
    for (int c = 0; c < nChan; ++c) {
      for (int l = 0; l < nLat; ++l) y[c][l] = base(c, l) + (slope ? r * slope(c, l) : 0.0f);
      rows.push_back(y[c].data());
    }
    p->AlphaAccumulate(rows.data());
  }
  return p;
}

// Values of f detrended (and baseline-corrected for a negative start) the
// way the average files are.
Rows Detrended(int nChan, int n, float fRate, float fStartLat, const Fn& f) {
  // The expected values come from the writer's own detrending, so the tests check what is placed
  // and written where, not the detrending formula.
  ecAvgWriter w;
  // Initialize() provides the buffers, so it has to precede the assignments to p2fData.
  w.Initialize(nChan, n, fRate, fStartLat);
  for (int c = 0; c < nChan; ++c)
    for (int j = 0; j < n; ++j) w.p2fData[c][j] = f(c, j);
  w.DetrendAndBaseline();
  Rows r(nChan, std::vector<float>(n));
  for (int c = 0; c < nChan; ++c)
    for (int j = 0; j < n; ++j) r[c][j] = w.p2fData[c][j];
  return r;
}

// An average file's samples: [channel][sample].
Rows ReadAverage(const std::string& sBase, int nChan) {
  // The file holds bare floats, one channel after the other. With 40 samples per channel, sample 5
  // of channel 2 is value 2 * 40 + 5 = 85. The number of samples follows from the file size.
  std::ifstream is(sBase + ".bin", std::ios::binary);
  EXPECT_TRUE(is.good()) << sBase;
  std::vector<float> v;
  float x;
  while (is.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  EXPECT_EQ(v.size() % nChan, 0u);
  const int n = static_cast<int>(v.size()) / nChan;
  Rows r(nChan, std::vector<float>(n));
  for (int c = 0; c < nChan; ++c)
    for (int j = 0; j < n; ++j) r[c][j] = v[static_cast<std::size_t>(c) * n + j];
  return r;
}

std::string ReadText(const std::string& sPath) {
  // A file that cannot be opened gives an empty text, so a search for a header entry fails rather
  // than passing unnoticed.
  std::ifstream is(sPath);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

void ExpectRowsNear(const Rows& got, const Rows& want, float fTol, const std::string& sWhat) {
  // The sizes are asserted before any element is read. The first deviation ends the comparison, so
  // a shifted waveform gives one message rather than hundreds.
  ASSERT_EQ(got.size(), want.size()) << sWhat;
  for (std::size_t c = 0; c < want.size(); ++c) {
    ASSERT_EQ(got[c].size(), want[c].size()) << sWhat;
    for (std::size_t j = 0; j < want[c].size(); ++j)
      ASSERT_NEAR(got[c][j], want[c][j], fTol) << sWhat << " channel " << c << " sample " << j;
  }
}

// A model of kChan channels C1.. at fRate Hz holding hand-made kernels.
template <class T>
struct SimModel : ecERVM<T> {
  ecmlPar_Vtx_VolterraK par;
  // Each kernel keeps a pointer to its record. Appending to a deque leaves the earlier elements
  // where they are; a vector could move them and leave those pointers dangling.
  std::deque<Par_Vtx_Kernel> records;  // stable addresses
  float fRate;

  explicit SimModel(float rate = 250.0f) : fRate(rate) {
    // The constructor fills in by hand the parts of the model that the experiments read: channel
    // count, rate, labels and parameters. No recording is attached and Initialize() is not called.
    this->m_Segments.nChan = kChan;
    this->m_Segments.fSampRate = rate;
    for (int c = 0; c < kChan; ++c) {
      ecLabeledState s;
      s.SetLabel("C" + std::to_string(c + 1));
      this->m_Segments.vChanLabState.push_back(s);
    }
    this->m_pParams = &par;
  }

  Par_Vtx_Kernel* Record(const std::string& sName, int nOrder, std::vector<std::string> vs) {
    Par_Vtx_Kernel r;
    r.sName = sName;
    r.nStage = 1;
    r.nOrder = nOrder;
    r.vsInputVariable = std::move(vs);
    records.push_back(r);
    return &records.back();
  }

  // A first-order kernel of variable sVar over n samples from fStartLat s;
  // its engine's average is f (no engine when f is empty).
  ecKernel01<T>* AddK1(const std::string& sName, const std::string& sVar, float fStartLat, int n,
                       const Fn& f) {
    auto* k = new ecKernel01<T>();
    // Kernels are held in the order in which they are added, which decides the order of the output
    // files and which of two kernels of the same variable is found first.
    this->m_vpKernel.push_back(k);
    k->m_pPar = Record(sName, 1, {sVar});
    k->m_nChan = kChan;
    k->m_nSamp = n;
    k->m_fSampleRate = fRate;
    ecBasisFunctions& b = k->m_BasisFunctions;
    b.fSampleRate = fRate;
    b.fStartLat = fStartLat;
    // Rounded rather than truncated, since a product such as -0.02 * 250 need not come out as
    // exactly -5 in floating point.
    b.nStartLat = static_cast<int>(std::lround(fStartLat * fRate));
    b.nSamp = n;
    // The stop latency is inclusive: a start at -5 with 40 samples ends at 34.
    b.nStopLat = b.nStartLat + n - 1;
    b.fStopLat = b.GetLatency(n - 1);
    // An empty f leaves the kernel without an engine, which is the state the tests of missing
    // averages need.
    if (f) k->m_pParamAvg = Engine(kChan, n, f);
    return k;
  }

  // A second-order kernel pairing sVar1 with sVar2, anchor fraction q, a
  // lambda window of n samples from fStartLat s and the sigma window
  // [lo, hi] samples; its average at rho is base + rho * slope.
  ecKernel02<T>* AddK12(const std::string& sName, const std::string& sVar1,
                        const std::string& sVar2, float q, float fStartLat, int n, int lo, int hi,
                        const Fn& base, const Fn& slope = nullptr) {
    auto* k = new ecKernel02<T>();
    this->m_vpKernel.push_back(k);
    k->m_pPar = Record(sName, 2, {sVar1, sVar2});
    // The anchor fraction is the weight of the first event: q = 1 puts the kernel on the first
    // event, q = 0 on the second.
    k->m_pPar->vfAnchor = {q};
    k->m_nChan = kChan;
    k->m_fSampleRate = fRate;
    k->m_nSampLambda = n;
    ecBasisFunctions& l = k->m_LambdaBasis;
    l.fSampleRate = fRate;
    l.fStartLat = fStartLat;
    l.nStartLat = static_cast<int>(std::lround(fStartLat * fRate));
    l.nSamp = n;
    l.nStopLat = l.nStartLat + n - 1;
    ecBasisFunctions& s = k->m_SigmaBasis;
    s.fSampleRate = fRate;
    s.nStartLat = lo;
    s.nStopLat = hi;
    // Both limits belong to the window, so -50 to 50 makes 101 samples, which is -0.2 to 0.2 s at
    // 250 Hz.
    s.nSamp = hi - lo + 1;
    s.fStartLat = static_cast<float>(lo) / fRate;
    s.fStopLat = static_cast<float>(hi) / fRate;
    k->m_nSampSigma = s.nSamp;
    if (base) k->m_pParamAvg = Engine(kChan, n, base, slope);
    return k;
  }
};

// Waveforms of the pair experiments.
float Wave1(int c, int j) { return (c + 1) * std::sin(0.31f * j) + 0.02f * j; }
// The channel factor is 2, 1 and 0, so the last channel is the constant -1. The channels thus
// differ in more than scale.
float Wave2(int c, int j) { return (2 - c) * std::cos(0.17f * j) - 0.5f * c; }
float Base12(int c, int j) { return 0.3f * (c + 1) * std::sin(0.5f * j + c); }
// The channel part is -2, 0 and 2, so a wrong separation shifts the outer channels in opposite
// directions; the term in j changes the course over time as well.
float Slope12(int c, int j) { return 2.0f * (c - 1) + 0.1f * j; }

template <class T>
class SimulationTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SimulationTest, Types);

// The model pieces of the pair experiments: K1 (variable A) with a pre-event
// part, K2 (variable B), and K12 pairing A with B.
template <class T>
void AddPairKernels(SimModel<T>& m, float q, bool bSlope = false) {
  // The three lengths and start latencies differ, so a mix-up of components shows. At 250 Hz KA
  // starts 5 samples before its event and KAB 25 samples after its anchor. Tests that index
  // m_vpKernel rely on this order.
  m.AddK1("KA", "A", -0.02f, 40, Wave1);
  m.AddK1("KB", "B", 0.0f, 60, Wave2);
  m.AddK12("KAB", "A", "B", q, 0.1f, 30, -50, 50, Base12, bSlope ? Fn(Slope12) : Fn());
}

// What the pair experiments place: the detrended components shifted by the
// given offsets, output sample j taking sample j + o of each.
Rows PlacedSum(int n, float fRate, int o1, int o2, int o12, bool bWith12, float fRho = 0.0f,
               bool bSlope = false) {
  // Each component is detrended over its own length before it is shifted. Detrending the finished
  // sum would give other values, because the components start and end at different samples.
  const Rows a1 = Detrended(kChan, 40, fRate, -0.02f, Wave1);
  const Rows a2 = Detrended(kChan, 60, fRate, 0.0f, Wave2);
  const Rows a12 = Detrended(kChan, 30, fRate, 0.1f, [&](int c, int j) {
    return Base12(c, j) + (bSlope ? fRho * Slope12(c, j) : 0.0f);
  });
  Rows out(kChan, std::vector<float>(n, 0.0f));
  auto add = [&](const Rows& a, int o) {
    for (int c = 0; c < kChan; ++c)
      for (int j = 0; j < n; ++j) {
        // With o = -50 output sample 50 takes sample 0 of the component, and output sample 49
        // would need sample -1 and gets nothing. Samples outside a component count as zero.
        const int i = j + o;
        if (i >= 0 && i < static_cast<int>(a[c].size())) out[c][j] += a[c][i];
      }
  };
  add(a1, o1);
  add(a2, o2);
  if (bWith12) add(a12, o12);
  return out;
}

// ---------------------------------------------------------------------------
// Placement offsets of the pair response

struct OffsetCase {
  // The expected offsets are o1 = round((1 - f0) * rho * rate), o2 = -round(f0 * rho * rate) and
  // o12 = round((q - f0) * rho * rate). With rho 0.2 s, f0 = 0 and q = 0.5 at 250 Hz this gives
  // 50, 0 and 25.
  float fRho, fF0, fQ;
  int o1, o2, o12;
};

TYPED_TEST(SimulationTest, PairResponsePlacesEachComponentAtItsRoundedOffset) {
  // 250 Hz. rho 0.2 s with f0 = 1: the first event at output sample 0, the
  // second 50 samples later; K12's anchor on the first event (q = 1) or the
  // second (q = 0). f0 = 0.5 with rho 0.01 s: +-1.25 samples round to +-1;
  // rho 0.004 s: exactly +-0.5 samples round away from zero.
  const std::vector<OffsetCase> cases = {
      {0.2f, 1.0f, 1.0f, 0, -50, 0},
      {0.2f, 1.0f, 0.0f, 0, -50, -50},
      {0.01f, 0.5f, 0.0f, 1, -1, -1},
      {0.01f, 0.5f, 1.0f, 1, -1, 1},
      {0.004f, 0.5f, 1.0f, 1, -1, 1},
      {0.004f, 0.5f, 0.0f, 1, -1, -1},
      {0.2f, 0.0f, 0.5f, 50, 0, 25},
      // Far beyond any window: the second event's response falls outside.
      {1e12f, 1.0f, 1.0f, 0, -1000000, 0},
  };
  for (const OffsetCase& k : cases) {
    TempDir dir;
    SimModel<TypeParam> m;
    AddPairKernels(m, k.fQ);
    const int n = 120;
    // The start latency of -0.1 s must not move any component: the expected sum is built without
    // it.
    m.ExSim_SecondOrderAvg(dir / "pair", k.fRho, k.fF0, -0.1f, n);
    const std::string sCase = "rho " + std::to_string(k.fRho) + " f0 " + std::to_string(k.fF0) +
                              " q " + std::to_string(k.fQ);
    ExpectRowsNear(ReadAverage(dir / "pair", kChan), PlacedSum(n, 250.0f, k.o1, k.o2, k.o12, true),
                   1e-5f, sCase);
    // The base name is used as given; the start latency only labels the file.
    const std::string sHeader = ReadText(dir / "pair.bin.vexa_hdr");
    EXPECT_NE(sHeader.find("<Name>C2</Name>"), std::string::npos);
    // The two entries are the data file and its header, so the experiment leaves no other file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.p), fs::directory_iterator()), 2);
  }
}

TYPED_TEST(SimulationTest, SecondEventResponseStartsAfterTheSeparation) {
  // rho 0.2 s, f0 = 1 at 250 Hz: K2's waveform begins at output sample 50.
  // With only K2 non-zero this is visible directly.
  TempDir dir;
  SimModel<TypeParam> m;
  const Fn zero = [](int, int) { return 0.0f; };
  m.AddK1("KA", "A", 0.0f, 40, zero);
  m.AddK1("KB", "B", 0.0f, 60, Wave2);
  m.AddK12("KAB", "A", "B", 1.0f, 0.0f, 30, -50, 50, zero);
  m.ExSim_SecondOrderAvg(dir / "pair", 0.2f, 1.0f, 0.0f, 150);
  const Rows got = ReadAverage(dir / "pair", kChan);
  const Rows a2 = Detrended(kChan, 60, 250.0f, 0.0f, Wave2);
  for (int c = 0; c < kChan; ++c) {
    // Exact zero is required: the two silent kernels contribute nothing even after detrending, and
    // KB must not reach back before its first sample.
    for (int j = 0; j < 50; ++j) EXPECT_EQ(got[c][j], 0.0f);
    for (int j = 50; j < 110; ++j) EXPECT_NEAR(got[c][j], a2[c][j - 50], 1e-5f);
    for (int j = 110; j < 150; ++j) EXPECT_EQ(got[c][j], 0.0f);
  }
}

// ---------------------------------------------------------------------------
// Kernels as average files

TYPED_TEST(SimulationTest, SecondOrderKernelFilesCarryTheSeparationInMilliseconds) {
  // The label is rho in milliseconds, rounded to the nearest whole number with its sign: 0.4 gives
  // 0 and 199.6 gives 200. At 0.25 and -0.25 s rho lies outside the kernel's window of 0.2 s to
  // either side, so the fitted line is extended.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.25f, "250"}, {0.0004f, "0"}, {0.1996f, "200"}, {-0.25f, "-250"}};
  for (const auto& [fRho, sMs] : cases) {
    TempDir dir;
    SimModel<TypeParam> m;
    AddPairKernels(m, 0.0f, true);
    m.ExSim_SecondOrderKernels(dir / "sim", fRho);
    const std::string sBase = dir / ("sim_KAB_" + sMs + "ms");
    ASSERT_TRUE(fs::exists(sBase + ".bin")) << sBase;
    // The surface at rho, detrended; first-order kernels are not written.
    ExpectRowsNear(ReadAverage(sBase, kChan),
                   Detrended(kChan, 30, 250.0f, 0.1f,
                             [&](int c, int j) { return Base12(c, j) + fRho * Slope12(c, j); }),
                   2e-4f, sBase);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.p), fs::directory_iterator()), 2);
  }
}

TYPED_TEST(SimulationTest, SecondOrderKernelWithoutAverageFails) {
  TempDir dir;
  SimModel<TypeParam> m;
  // The null argument becomes an empty function, so no engine is built and the kernel has no
  // average to write.
  m.AddK12("KAB", "A", "B", 0.0f, 0.0f, 30, -50, 50, nullptr);
  EXPECT_EQ(ErrorOf([&] { m.ExSim_SecondOrderKernels(dir / "sim", 0.1f); }),
            "[ecERVM::ExSim_SecondOrderKernels] Technical error (pKernel02->m_pParamAvg == NULL)");
}

TYPED_TEST(SimulationTest, FirstOrderKernelFilesHoldTheDetrendedWaveforms) {
  TempDir dir;
  SimModel<TypeParam> m;
  AddPairKernels(m, 0.0f);
  m.ExSim_FirstOrderKernels(dir / "k");
  // The kernel name is joined to the base with an underscore, and each waveform is detrended with
  // its own start latency; the one of KA is negative, which brings in the baseline correction.
  ExpectRowsNear(ReadAverage(dir / "k_KA", kChan), Detrended(kChan, 40, 250.0f, -0.02f, Wave1),
                 1e-5f, "KA");
  ExpectRowsNear(ReadAverage(dir / "k_KB", kChan), Detrended(kChan, 60, 250.0f, 0.0f, Wave2), 1e-5f,
                 "KB");
  const std::string sHeader = ReadText(dir / "k_KA.bin.vexa_hdr");
  for (const char* s : {"C1", "C2", "C3"}) EXPECT_NE(sHeader.find(s), std::string::npos) << s;
  // Two files per kernel; the second-order kernel writes nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.p), fs::directory_iterator()), 4);
}

TYPED_TEST(SimulationTest, KernelNamesCannotLeaveTheOutputFolder) {
  TempDir dir;
  fs::create_directories(dir.p / "out");
  SimModel<TypeParam> m;
  m.AddK1("../../escape", "A", 0.0f, 10, Wave1);
  m.ExSim_FirstOrderKernels(dir / "out/k");
  // Only the output folder holds files.
  int nOutside = 0, nInside = 0;
  // The walk covers the temporary folder and what lies below it. A file written higher up would
  // not be met here, but nInside would then fall short of 2.
  for (const auto& e : fs::recursive_directory_iterator(dir.p)) {
    if (!e.is_regular_file()) continue;
    (e.path().parent_path() == dir.p / "out" ? nInside : nOutside)++;
  }
  EXPECT_EQ(nInside, 2);
  EXPECT_EQ(nOutside, 0);
}

TYPED_TEST(SimulationTest, FirstOrderKernelWithoutAverageFailsAfterTheEarlierOnes) {
  TempDir dir;
  SimModel<TypeParam> m;
  m.AddK1("KA", "A", 0.0f, 10, Wave1);
  m.AddK1("KB", "B", 0.0f, 10, nullptr);
  m.AddK1("KC", "C", 0.0f, 10, Wave2);
  // The kernels are written in list order and nothing is taken back on failure: KA is complete on
  // disk, KB raises the error and KC is not reached.
  EXPECT_EQ(ErrorOf([&] { m.ExSim_FirstOrderKernels(dir / "k"); }),
            "[ecERVM::ExSim_FirstOrderKernels] Technical error (pKernel1->m_pParamAvg == NULL)");
  EXPECT_TRUE(fs::exists(dir / "k_KA.bin"));
  EXPECT_FALSE(fs::exists(dir / "k_KC.bin"));
}

TYPED_TEST(SimulationTest, LatencyBasesOfKernelsWithAnAverageOnly) {
  TempDir dir;
  SimModel<TypeParam> m;
  auto* k = m.AddK1("KA", "A", -0.02f, 10, Wave1);
  m.AddK1("KB", "B", 0.0f, 10, nullptr);
  auto* k12 = m.AddK12("KAB", "A", "B", 0.0f, 0.1f, 30, -50, 50, Base12);
  auto setBasis = [](ecParamAvg* p, int nLat) {
    p->m_nR = 2;
    // One row per basis vector. The writer stores these rows as channels, which is why the files
    // are read back below with two channels.
    p->m_LatBasis.resize(2, nLat);
    for (int r = 0; r < 2; ++r)
      for (int l = 0; l < nLat; ++l) p->m_LatBasis[r][l] = float(r + 1) * 0.1f * l;
  };
  setBasis(k->m_pParamAvg, 10);
  setBasis(k12->m_pParamAvg, 30);
  m.ExSim_LatencyBasis(dir / "lb");
  const Rows b = ReadAverage(dir / "lb_KA", 2);
  ASSERT_EQ(b[1].size(), 10u);
  // Row 1 at latency 9 is 2 * 0.1 * 9 = 1.8. The rows are straight lines, which detrending would
  // flatten, so the value also shows that bases are written as they are.
  EXPECT_FLOAT_EQ(b[1][9], 1.8f);
  EXPECT_EQ(ReadAverage(dir / "lb_KAB", 2)[0].size(), 30u);
  // The headers carry each kernel's own start latency.
  EXPECT_NE(ReadText(dir / "lb_KA.bin.vexa_hdr").find("<PreStim>-0.02</PreStim>"),
            std::string::npos);
  EXPECT_NE(ReadText(dir / "lb_KAB.bin.vexa_hdr").find("<PreStim>0.1</PreStim>"),
            std::string::npos);
  // A kernel without an engine is passed over here, whereas writing the first-order kernels treats
  // the same state as an error.
  EXPECT_FALSE(fs::exists(dir / "lb_KB.bin"));
}

// ---------------------------------------------------------------------------
// The common opening of the pair experiments

struct OpeningCase {
  // The expected text stands without the method prefix, because the same wording is required of
  // all four experiments.
  std::string sWhat;
  std::function<void(SimModel<float>&)> make;
  std::string sText;
};

TEST(SimulationOpening, EveryPairExperimentNeedsAReconstructibleTriplet) {
  const Fn w = Wave1;
  const std::vector<OpeningCase> cases = {
      {"no second-order kernel",
       [&](SimModel<float>& m) {
         m.AddK1("KA", "A", 0, 10, w);
         m.AddK1("KB", "B", 0, 10, w);
       },
       "No second order kernel"},
      {"no kernel of the first variable",
       [&](SimModel<float>& m) {
         m.AddK1("KB", "B", 0, 10, w);
         m.AddK12("KAB", "A", "B", 0, 0, 10, -5, 5, w);
       },
       "No matching first first-order kernel"},
      {"no kernel of the second variable",
       [&](SimModel<float>& m) {
         m.AddK1("KA", "A", 0, 10, w);
         m.AddK12("KAB", "A", "B", 0, 0, 10, -5, 5, w);
       },
       "No matching second first-order kernel"},
      {"first without average",
       [&](SimModel<float>& m) {
         // Both first-order kernels lack an average in this case, so the text also fixes that the
         // first is checked before the second.
         m.AddK1("KA", "A", 0, 10, nullptr);
         m.AddK1("KB", "B", 0, 10, nullptr);
         m.AddK12("KAB", "A", "B", 0, 0, 10, -5, 5, w);
       },
       "Technical error (pKernel1->m_pParamAvg == NULL)"},
      {"second without average",
       [&](SimModel<float>& m) {
         m.AddK1("KA", "A", 0, 10, w);
         m.AddK1("KB", "B", 0, 10, nullptr);
         m.AddK12("KAB", "A", "B", 0, 0, 10, -5, 5, w);
       },
       "Technical error (pKernel2->m_pParamAvg == NULL)"},
      {"pair without average",
       [&](SimModel<float>& m) {
         m.AddK1("KA", "A", 0, 10, w);
         m.AddK1("KB", "B", 0, 10, w);
         m.AddK12("KAB", "A", "B", 0, 0, 10, -5, 5, nullptr);
       },
       "Technical error (pKernel12->m_pParamAvg == NULL)"},
  };
  TempDir dir;
  const std::string sEvents = dir / "seq.EventList.txt";
  // A valid event list, and below an average with matching rate and channel count, so the kernels
  // are the only reason for an experiment to refuse.
  std::ofstream(sEvents) << "Name\tSOA\tTime\nA\t0.5\t0\nB\t0.5\t0.5\n";
  ecAverage<float> avg;
  avg.Initialize(kChan, 20, 1.0 / 250.0, 0.0);
  for (const OpeningCase& k : cases) {
    struct Op {
      std::string sPrefix;
      std::function<void(SimModel<float>&)> run;
    };
    const std::vector<Op> ops = {
        {"[ecERVM::ExSim_SecondOrderAvg] ",
         [&](SimModel<float>& m) { m.ExSim_SecondOrderAvg(dir / "a", 0.1f, 1, 0, 20); }},
        {"[ecERVM::ExSim_SecondOrderAvg_CorrMC] ",
         [&](SimModel<float>& m) { m.ExSim_SecondOrderAvg_CorrMC(dir / "c", 0.1f, 1, &avg, 1); }},
        {"[ecERVM::ExSim_SecondOrderGAGM] ",
         [&](SimModel<float>& m) {
           m.ExSim_SecondOrderGAGM(dir / "g", 0.1f, 0, 20, false, false);
         }},
        {"[ecERVM::ExSim_SecondOrderSimulation] ",
         [&](SimModel<float>& m) { m.ExSim_SecondOrderSimulation(dir / "s", sEvents); }},
    };
    for (const Op& op : ops) {
      // A new model for each experiment, since make() adds kernels and a second call on the same
      // object would change the set-up.
      SimModel<float> m;
      k.make(m);
      EXPECT_EQ(ErrorOf([&] { op.run(m); }), op.sPrefix + k.sText) << k.sWhat;
    }
  }
  // Nothing was written by any failing experiment.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.p), fs::directory_iterator()), 1);
}

TEST(SimulationOpening, KernelsAreFoundByTheirFirstInputVariable) {
  // K12 pairs B with A: its first variable is B. Earlier kernels of other
  // variables and a second kernel of the same variable are passed over.
  TempDir dir;
  SimModel<float> m;
  const Fn zero = [](int, int) { return 0.0f; };
  m.AddK1("KC", "C", 0.0f, 60, Wave1);
  m.AddK1("KB", "B", 0.0f, 60, Wave2);
  m.AddK1("KB2", "B", 0.0f, 60, Wave1);
  m.AddK1("KA", "A", 0.0f, 60, zero);
  // With q = 1 and f0 = 1 the first component has offset 0, and the other two waveforms are zero.
  // The output is therefore the kernel chosen for B, unshifted; picking KC or KB2 would show Wave1
  // instead.
  m.AddK12("KBA", "B", "A", 1.0f, 0.0f, 10, -5, 5, zero);
  m.ExSim_SecondOrderAvg(dir / "p", 0.1f, 1.0f, 0.0f, 60);
  ExpectRowsNear(ReadAverage(dir / "p", kChan), Detrended(kChan, 60, 250.0f, 0.0f, Wave2), 1e-5f,
                 "K1 is KB");
}

// ---------------------------------------------------------------------------
// Comparison with a measured average

// A measured average of kChan channels labelled C1.. holding f.
void MakeAverage(ecAverage<float>& avg, int nChan, int n, double dRate, double dStart,
                 const Fn& f) {
  // Initialize() takes the sampling period, hence the reciprocal of the rate. It also has to come
  // before the labels and samples, which go into the storage it sets up.
  avg.Initialize(nChan, n, 1.0 / dRate, dStart);
  for (int c = 0; c < nChan; ++c) {
    ecLabeledState s;
    s.SetLabel("C" + std::to_string(c + 1));
    avg.WorkingData.SetRowLabeledState(c, s);
    for (int j = 0; j < n; ++j) avg.WorkingData[c][j] = f(c, j);
  }
}

TYPED_TEST(SimulationTest, ComparisonModelAndCorrelationFiles) {
  const int n = 90;
  const float fRho = 0.2f, fF0 = 0.5f;
  // Offsets at 250 Hz: o1 = r(25) = 25, o2 = -25, o12 = r(-0.5 * 50) = -25.
  const Rows want2 = PlacedSum(n, 250.0f, 25, -25, -25, true);
  // The same placement without the interaction, which is what order 1 must produce; the
  // measurement stays the second-order sum in both passes.
  const Rows want1 = PlacedSum(n, 250.0f, 25, -25, -25, false);
  for (int nOrder : {1, 2}) {
    TempDir dir;
    SimModel<TypeParam> m;
    AddPairKernels(m, 0.0f);
    // The measurement equals the second-order model: correlation 1 with it.
    ecAverage<float> avg;
    MakeAverage(avg, kChan, n, 250.0, -0.04, [&](int c, int j) { return want2[c][j]; });
    // The files carry the separation in their names, 0.2 s as "200ms", and take their length and
    // start latency from the measured average.
    m.ExSim_SecondOrderAvg_CorrMC(dir / "cmp", fRho, fF0, &avg, nOrder);
    ExpectRowsNear(ReadAverage(dir / "cmp_200ms_MODEL", kChan), nOrder == 2 ? want2 : want1, 1e-5f,
                   "order " + std::to_string(nOrder));
    EXPECT_NE(ReadText(dir / "cmp_200ms_MODEL.bin.vexa_hdr").find("<PreStim>-0.04</PreStim>"),
              std::string::npos);
    const Rows corr = ReadAverage(dir / "cmp_200ms_CORR", 1);
    ASSERT_EQ(corr[0].size(), static_cast<std::size_t>(n));
    EXPECT_NE(ReadText(dir / "cmp_200ms_CORR.bin.vexa_hdr").find("<Name>corr</Name>"),
              std::string::npos);
    // Where the channels differ at all, the correlation is defined.
    int nDefined = 0, nDiffer = 0;
    for (int j = 0; j < n; ++j) {
      // The correlation is taken across the channels at one sample. Where the three values hardly
      // differ their variance is close to zero and the quotient means nothing, so such samples are
      // left out.
      double dMean = 0, dVar = 0;
      for (int c = 0; c < kChan; ++c) dMean += want2[c][j] / kChan;
      for (int c = 0; c < kChan; ++c) dVar += (want2[c][j] - dMean) * (want2[c][j] - dMean);
      if (dVar < 1e-6) continue;
      ++nDefined;
      if (nOrder == 2) {
        EXPECT_NEAR(corr[0][j], 1.0f, 1e-3f) << j;
      }
      if (std::fabs(corr[0][j] - 1.0f) > 1e-3f) ++nDiffer;
    }
    // More than half of the 90 samples must take part; otherwise the comparison inside the loop
    // could pass without having checked much.
    EXPECT_GT(nDefined, 50);
    // Without the interaction the model differs where K12 lies.
    if (nOrder == 1) {
      EXPECT_GT(nDiffer, 0);
    }
  }
}

TYPED_TEST(SimulationTest, ComparisonRefusals) {
  TempDir dir;
  SimModel<TypeParam> m;
  AddPairKernels(m, 0.0f);
  const Fn one = [](int c, int j) { return float(c * j); };
  // The average named good differs from each of the other two in one property only, so each
  // refusal can have a single cause.
  ecAverage<float> good, rate, chans;
  MakeAverage(good, kChan, 20, 250.0, 0.0, one);
  MakeAverage(rate, kChan, 20, 251.0, 0.0, one);
  MakeAverage(chans, kChan + 1, 20, 250.0, 0.0, one);
  const std::string sPre = "[ecERVM::ExSim_SecondOrderAvg_CorrMC] ";
  for (int nOrder : {0, 3})
    EXPECT_EQ(ErrorOf([&] { m.ExSim_SecondOrderAvg_CorrMC(dir / "c", 0.1f, 1, &good, nOrder); }),
              sPre + "Invalid order (must be 1 or 2)");
  EXPECT_EQ(ErrorOf([&] { m.ExSim_SecondOrderAvg_CorrMC(dir / "c", 0.1f, 1, &rate, 2); }),
            sPre + "Incompatible sample rates");
  EXPECT_EQ(ErrorOf([&] { m.ExSim_SecondOrderAvg_CorrMC(dir / "c", 0.1f, 1, &chans, 2); }),
            sPre + "Incompatible numbers of channels");
  // The null average is caught one level down, by the writer, so the text carries the writer's
  // prefix and not that of the experiment.
  EXPECT_EQ(ErrorOf([&] { m.ExSim_SecondOrderAvg_CorrMC(dir / "c", 0.1f, 1, nullptr, 2); }),
            "[ecAvgWriter::Initialize] Time series must be an average.");
  // 250.4 Hz rounds to the model's 250.
  ecAverage<float> close;
  // The rates are compared after rounding to whole hertz: 250.4 becomes 250 and is accepted, while
  // 251 above is refused.
  MakeAverage(close, kChan, 20, 250.4, 0.0, one);
  m.ExSim_SecondOrderAvg_CorrMC(dir / "c", 0.1f, 1, &close, 2);
  EXPECT_TRUE(fs::exists(dir / "c_100ms_CORR.bin"));
}

TYPED_TEST(SimulationTest, ComparisonWithOtherChannelNamesKeepsTheModelFile) {
  TempDir dir;
  SimModel<TypeParam> m;
  AddPairKernels(m, 0.0f);
  ecAverage<float> avg;
  MakeAverage(avg, kChan, 20, 250.0, 0.0, [](int c, int j) { return float(c + j); });
  ecLabeledState s;
  s.SetLabel("Cz");
  avg.WorkingData.SetRowLabeledState(1, s);
  // Any ecError is enough here; what matters is the order. The model file is finished before the
  // channel names are compared, so it remains, and the correlation file is not begun.
  EXPECT_NE(ErrorOf([&] { m.ExSim_SecondOrderAvg_CorrMC(dir / "c", 0.1f, 1, &avg, 2); }), "");
  EXPECT_TRUE(fs::exists(dir / "c_100ms_MODEL.bin"));
  EXPECT_FALSE(fs::exists(dir / "c_100ms_CORR.bin"));
}

// ---------------------------------------------------------------------------
// Difference wave

TYPED_TEST(SimulationTest, DifferenceWaveRefusesAnAnchorOffTheSecondEvent) {
  TempDir dir;
  SimModel<TypeParam> m;
  AddPairKernels(m, 0.5f);
  auto* k1 = dynamic_cast<ecKernel01<TypeParam>*>(m.m_vpKernel[0]);
  auto* k2 = dynamic_cast<ecKernel01<TypeParam>*>(m.m_vpKernel[1]);
  // Kernels built by hand have no expanded array, so one found after the call must come from the
  // experiment's own reconstruction.
  ASSERT_EQ(k1->m_p2HNew, nullptr);
  EXPECT_EQ(ErrorOf([&] { m.ExSim_SecondOrderGAGM(dir / "g", 0.1f, 0.0f, 50, false, false); }),
            "[ecERVM::ExSim_SecondOrderGAGM] Second order kernel not aligned with S2 (q != 0)");
  // All three kernels were reconstructed before the refusal.
  ASSERT_NE(k1->m_p2HNew, nullptr);
  ASSERT_NE(k2->m_p2HNew, nullptr);
  // The reconstructed kernel holds the plain waveform: detrending belongs to the written output
  // and leaves the kernel itself unchanged.
  EXPECT_NEAR(double(k1->m_p2HNew[2][5]), Wave1(2, 5), 1e-6);
  EXPECT_NEAR(double(k2->m_p2HNew[0][7]), Wave2(0, 7), 1e-6);
  EXPECT_TRUE(fs::is_empty(dir.p));
}

TYPED_TEST(SimulationTest, DifferenceWaveWithAndWithoutOppositeSigns) {
  // Channel c holds (c + 1) times: first-event response 2, 0, 1; second
  // -0.5, -3, 0.25, 7; interaction -0.5, 0. With n = 6 the rest is 0.
  const std::vector<float> v1 = {2, 0, 1}, v2 = {-0.5f, -3, 0.25f, 7}, v12 = {-0.5f, 0};
  // The values are captured by copy, so the function stays valid on its own. It does not check j,
  // so each kernel's length must equal the length of its vector: 3, 4 and 2.
  auto f = [](const std::vector<float>& v) {
    return Fn([v](int c, int j) { return (c + 1) * v[j]; });
  };
  // G2 with the interaction: -1, -3, 0.25, 7, 0, 0.
  const std::vector<float> plain = {3, 3, 0.75f, -7, 0, 0};
  // -1 against 2: both zeroed; where the first is exactly 0 nothing changes.
  const std::vector<float> nos = {0, 3, 0.75f, -7, 0, 0};
  for (bool z : {false, true}) {
    TempDir dir;
    SimModel<TypeParam> m;
    m.AddK1("KA", "A", 0.0f, 3, f(v1));
    m.AddK1("KB", "B", 0.0f, 4, f(v2));
    m.AddK12("KAB", "A", "B", 0.0f, 0.0f, 2, -10, 10, f(v12));
    m.ExSim_SecondOrderGAGM(dir / "g", 0.1f, 0.0f, 6, z, false);
    // Zeroing opposite signs adds "_NOS" to the file name, so the two variants can share one base.
    // The factor c + 1 is positive, so the same samples are affected on each channel.
    const std::string sOut = dir / (z ? "g_NOS_GDW" : "g_GDW");
    const Rows got = ReadAverage(sOut, kChan);
    ASSERT_EQ(got[0].size(), 6u);
    for (int c = 0; c < kChan; ++c)
      for (int j = 0; j < 6; ++j)
        EXPECT_FLOAT_EQ(got[c][j], (c + 1) * (z ? nos : plain)[j]) << "z " << z << " sample " << j;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.p), fs::directory_iterator()), 2);
  }
}

TYPED_TEST(SimulationTest, DifferenceWaveDetrendsTheZeroPaddedBuffers) {
  TempDir dir;
  SimModel<TypeParam> m;
  AddPairKernels(m, 0.0f);
  // It also exceeds the 60 samples of K2, so each of the three buffers ends in zeros. A line
  // fitted through padded data differs from one fitted through the waveform alone, and this
  // difference is what is tested.
  const int n = 80;  // longer than K1 (40) and K12 (30)
  m.ExSim_SecondOrderGAGM(dir / "g", 0.1f, -0.04f, n, false, true);
  auto padded = [](int nLen, Fn f) {
    return Fn([nLen, f](int c, int j) { return j < nLen ? f(c, j) : 0.0f; });
  };
  // All three buffers are detrended with the start latency given to the experiment, not with those
  // of the kernels.
  const Rows g1 = Detrended(kChan, n, 250.0f, -0.04f, padded(40, Wave1));
  const Rows g2 = Detrended(kChan, n, 250.0f, -0.04f, padded(60, Wave2));
  const Rows g12 = Detrended(kChan, n, 250.0f, -0.04f, padded(30, Base12));
  Rows want(kChan, std::vector<float>(n));
  for (int c = 0; c < kChan; ++c)
    for (int j = 0; j < n; ++j) want[c][j] = g1[c][j] - (g2[c][j] + g12[c][j]);
  ExpectRowsNear(ReadAverage(dir / "g_GDW", kChan), want, 1e-5f, "detrended");
}

// ---------------------------------------------------------------------------
// Simulated continuous recording

struct Recorder : ecProgressDlg {
  std::vector<std::string> vStatus;
  std::vector<std::pair<int, int>> vRange;
  std::vector<int> vPos;
  void SetStatus(const std::string& s) override { vStatus.push_back(s); }
  void SetRange(int a, int b) override { vRange.emplace_back(a, b); }
  void SetStep(int) override {}
  void SetPos(int n) override { vPos.push_back(n); }
  bool CheckCancelButton() override { return true; }
};

// The samples of a continuous set: [sample][channel].
Rows ReadContinuous(const std::string& sBase, int nChan) {
  std::ifstream is(sBase + ".bin", std::ios::binary);
  EXPECT_TRUE(is.good()) << sBase;
  std::vector<float> v;
  float x;
  while (is.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  EXPECT_EQ(v.size() % nChan, 0u);
  Rows r(v.size() / nChan, std::vector<float>(nChan));
  // A continuous recording stores the channels of one sample side by side, the transpose of an
  // average file: channel 1 of sample 10 with three channels is value 31.
  for (std::size_t k = 0; k < r.size(); ++k)
    for (int c = 0; c < nChan; ++c) r[k][c] = v[k * nChan + c];
  return r;
}

TYPED_TEST(SimulationTest, SimulatedRecordingAddsResponsesAtEventsAndPairs) {
  TempDir dir;
  const float fRate = 50.0f;
  SimModel<TypeParam> m(fRate);
  m.AddK1("KA", "A", -0.1f, 20, Wave1);
  m.AddK1("KB", "B", 0.0f, 10, Wave2);
  const float q = 0.25f;
  m.AddK12("KAB", "A", "B", q, 0.04f, 8, -15, 12, Base12, Slope12);
  Recorder dlg;
  m.SetProgressDlg(&dlg);
  // SOAs in seconds; the X events belong to no kernel.
  const std::string sEvents = dir / "seq.EventList.txt";
  // The SOAs place the events: the Time column is zero throughout, yet each event follows the one
  // before it by that one's SOA. At 50 Hz the A events fall on samples 250, 268 and 305, the B
  // events on 260, 293 and 310.
  std::ofstream(sEvents) << "Name\tSOA\tTime\n"
                            "A\t0.2\t0\nB\t0.1\t0\nX\t0.06\t0\nA\t0.5\t0\nB\t0.24\t0\n"
                            "A\t0.1\t0\nB\t0.2\t0\n";
  m.ExSim_SecondOrderSimulation(dir / "run", sEvents);

  // T = 5 + 1.4 s; 5 s follow it: truncate(11.4 * 50 + 0.5) = 570 samples.
  const Rows got = ReadContinuous(dir / "run_SIM", kChan);
  ASSERT_EQ(got.size(), 570u);
  EXPECT_NE(ReadText(dir / "run_SIM.bin.vexa_hdr").find("<Name>C3</Name>"), std::string::npos);
  ecEventList events;
  events.Read(dir / "run_SIM.bin.evt");
  ASSERT_EQ(events.GetNumEvents(), 7);
  // The sequence starts after a lead-in of 5 s, and 5 * 50 = 250.
  EXPECT_EQ(events.GetEvent(0).GetBeginSample(), 250);

  // The recording as the events and pairs make it.
  Rows want(570, std::vector<float>(kChan, 0.0f));
  auto add = [&](const Rows& a, float fStart, int e) {
    // The waveform begins at its start latency relative to the event: -0.1 s at 50 Hz is 5 samples
    // before it.
    const int first = e + static_cast<int>(std::lround(fStart * fRate));
    for (int j = 0; j < static_cast<int>(a[0].size()); ++j) {
      const int k = first + j;
      if (k >= 0 && k < 570)
        for (int c = 0; c < kChan; ++c) want[k][c] += a[c][j];
    }
  };
  const Rows a1 = Detrended(kChan, 20, fRate, -0.1f, Wave1);
  const Rows a2 = Detrended(kChan, 10, fRate, 0.0f, Wave2);
  std::vector<int> vA, vB;
  // The expected recording is built from the event file that was written, so the file and the
  // samples must agree with each other.
  for (const ecEvent& e : events.Events()) {
    if (e.GetEventName() == "A") vA.push_back(e.GetBeginSample());
    if (e.GetEventName() == "B") vB.push_back(e.GetBeginSample());
  }
  for (int e : vA) add(a1, -0.1f, e);
  for (int e : vB) add(a2, 0.0f, e);
  int nPairs = 0;
  bool bBefore = false;  // a pair whose B event precedes its A event
  for (int ea : vA)
    for (int eb : vB) {
      // The separation is counted in whole samples, B minus A, with both window limits included.
      // The pairs are 250/260 (10), 268/260 (-8), 305/293 (-12) and 305/310 (5); the next closest,
      // 268/293 with 25, is too far apart.
      const int s = eb - ea;
      if (s < -15 || s > 12) continue;
      const float fRho = static_cast<float>(s) / fRate;
      // The surface is evaluated anew for each separation. The anchor lies between the events: for
      // 250 and 260 with q = 0.25 it is 0.75 * 260 + 0.25 * 250 + 0.5 = 258, and the waveform
      // starts two samples later, at 260.
      add(Detrended(kChan, 8, fRate, 0.04f,
                    [&](int c, int j) { return Base12(c, j) + fRho * Slope12(c, j); }),
          0.04f, static_cast<int>(std::trunc((1 - q) * eb + q * ea + 0.5)));
      ++nPairs;
      bBefore = bBefore || s < 0;
    }
  ASSERT_GE(nPairs, 4);
  EXPECT_TRUE(bBefore);
  for (int k = 0; k < 570; ++k)
    for (int c = 0; c < kChan; ++c) ASSERT_NEAR(got[k][c], want[k][c], 2e-4f) << k << " " << c;

  EXPECT_EQ(dlg.vStatus,
            (std::vector<std::string>{"Reading event list...", "First order loop...",
                                      "Second order loop...", "Writing simulation..."}));
  EXPECT_EQ(dlg.vRange, (std::vector<std::pair<int, int>>{{0, 200}}));
  // One position is reported for each pair and one more besides. The last equals the number of
  // pairs, so progress is counted in pairs and not in per cent.
  ASSERT_EQ(dlg.vPos.size(), static_cast<std::size_t>(nPairs) + 1);
  EXPECT_EQ(dlg.vPos.back(), nPairs);
}

TYPED_TEST(SimulationTest, SimulatedRecordingCutsResponsesAtBothEnds) {
  TempDir dir;
  const float fRate = 50.0f;
  SimModel<TypeParam> m(fRate);
  // KA lasts 8 s after its event, KB starts 6 s before its own.
  m.AddK1("KA", "A", 0.0f, 400, Wave1);
  m.AddK1("KB", "B", -6.0f, 400, Wave2);
  // The single pair is 25 samples apart, well below the window of 100 to 120, so the interaction
  // adds nothing and the two cut responses can be checked alone.
  m.AddK12("KAB", "A", "B", 0.0f, 0.0f, 8, 100, 120, Base12);  // no pair that close
  const std::string sEvents = dir / "seq.EventList.txt";
  std::ofstream(sEvents) << "Name\tSOA\tTime\nA\t0.5\t0\nB\t0.5\t0.5\n";
  m.ExSim_SecondOrderSimulation(dir / "run", sEvents);
  // T = 6 s: 11 s at 50 Hz. A at sample 250, B at 275.
  const Rows got = ReadContinuous(dir / "run_SIM", kChan);
  ASSERT_EQ(got.size(), 550u);
  const Rows a1 = Detrended(kChan, 400, fRate, 0.0f, Wave1);
  const Rows a2 = Detrended(kChan, 400, fRate, -6.0f, Wave2);
  for (int k = 0; k < 550; ++k)
    for (int c = 0; c < kChan; ++c) {
      float w = 0;
      if (k >= 250) w += a1[c][k - 250];                   // runs to 649: cut at 549
      // The index is k + 25, so it cannot be negative and needs no lower check; the response ends
      // with sample 374 of the recording.
      if (k - 275 + 300 < 400) w += a2[c][k - 275 + 300];  // starts at -25: first 25 lost
      ASSERT_NEAR(got[k][c], w, 1e-4f) << k;
    }
}

TEST(SimulationRecording, RefusesASequenceTooLongToHold) {
  // The last SOA only lengthens the recording: beyond every sample index,
  // and within it but more values than a recording may hold.
  for (const char* sSOA : {"2e7", "3e6"}) {
    TempDir dir;
    SimModel<float> m;
    AddPairKernels(m, 0.0f);
    const std::string sEvents = dir / "seq.EventList.txt";
    std::ofstream(sEvents) << "Name\tSOA\tTime\nA\t1\t0\nB\t" << sSOA << "\t1\n";
    const std::string s = ErrorOf([&] { m.ExSim_SecondOrderSimulation(dir / "run", sEvents); });
    EXPECT_EQ(s.rfind("[ecERVM::ExSim_SecondOrderSimulation] Simulated recording too long", 0), 0u)
        << s;
    EXPECT_NE(s.find(sEvents), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "run_SIM.bin"));
  }
}

TEST(SimulationRecording, EventFileErrorsPassThrough) {
  TempDir dir;
  SimModel<float> m;
  AddPairKernels(m, 0.0f);
  const std::string sEvents = dir / "seq.EventList.txt";
  std::ofstream(sEvents) << "Name\tSOA\tTime\nA\t0.5\n";
  EXPECT_EQ(ErrorOf([&] { m.ExSim_SecondOrderSimulation(dir / "run", sEvents); }),
            "[ecVtx_S3Gen::ReadEventList] Failed to read 3 fields (" + sEvents + ", line 2)");
  EXPECT_FALSE(fs::exists(dir / "run_SIM.bin"));
}

// ---------------------------------------------------------------------------
// Closed loop: sequence -> simulated recording -> estimation

float LoopWaveA(int c, int j) { return (c + 1) * std::sin(0.2f * j) * std::exp(-0.05f * j); }
float LoopWaveB(int c, int j) { return (2.0f - c) * std::cos(0.15f * j) + 0.3f * c; }
// The factor c - 1 is zero on channel 1, so the interaction there comes from the slope alone,
// while channels 0 and 2 mix both parts with opposite signs of the base.
float LoopBase(int c, int j) { return 0.5f * (c - 1) * std::sin(0.4f * j); }
float LoopSlope(int c, int j) { return (c + 1) * std::cos(0.3f * j); }

Par_Vtx_BasisFunctions Legendre(const std::string& sName, float fStart, float fStop, int nFunc) {
  Par_Vtx_BasisFunctions b;
  b.sName = sName;
  b.sType = "legendre";
  b.fStartLatency = fStart;
  b.fStopLatency = fStop;
  b.nFunctions = nFunc;
  b.fThetaCR = 0.01f;
  b.fThetaSNR = 3.0f;
  return b;
}

TYPED_TEST(SimulationTest, EstimationRecoversTheKernelsARecordingWasSimulatedFrom) {
  TempDir dir;
  const float fRate = 100.0f;

  // A random sequence of A and B events, SOAs between 0.35 and 0.75 s.
  Par_Vtx_S3Gen seq;
  seq.nSeed = 7;
  // The generator writes its list under this base as "seq.EventList.txt", the file the simulation
  // reads further down.
  seq.sFileBase = dir / "seq";
  seq.nMaxEvents = 500;
  seq.fSampleRate = fRate;
  Par_Vtx_SOADist dist;
  dist.sName = "u";
  dist.sType = "uniform";
  dist.fMin = 0.35f;
  dist.fMax = 0.75f;
  seq.vSOADist = {dist};
  for (const char* s : {"A", "B"}) {
    Par_Vtx_EventType t;
    t.sName = s;
    t.sTrial = s;
    t.sSOADist = "u";
    seq.vEventType.push_back(t);
  }
  seq.pfInitialCum = {0.5f, 1.0f};
  // The cumulative values run down the rows: each column goes from 0.5 to 1, so after either type
  // the next event is A or B with equal chance.
  seq.p2fTransitionCum = {{0.5f, 0.5f}, {1.0f, 1.0f}};
  ecVtx_S3Gen gen;
  gen.pPar = &seq;
  gen.GenerateEvents();
  gen.WriteEvents();

  // The known model: A and B responses over 0 .. 0.29 s, and an interaction
  // of A followed by B at 0.35 .. 0.75 s, anchored on B, linear in the
  // separation.
  SimModel<TypeParam> known(fRate);
  known.AddK1("KA", "A", 0.0f, 30, LoopWaveA);
  known.AddK1("KB", "B", 0.0f, 30, LoopWaveB);
  // The window of 35 to 75 samples covers the range of the SOAs, so every A directly followed by B
  // counts as a pair. The interaction starts at B and lies on the first 20 samples of KB, so the
  // estimation has to separate the two.
  known.AddK12("KAB", "A", "B", 0.0f, 0.0f, 20, 35, 75, LoopBase, LoopSlope);
  known.ExSim_SecondOrderSimulation(dir / "loop", dir / "seq.EventList.txt");

  // The simulated recording as a run with its events.
  std::ifstream is(dir / "loop_SIM.bin", std::ios::binary);
  std::vector<float> v;
  float x;
  while (is.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  const int nSamp = static_cast<int>(v.size()) / kChan;
  // 500 SOAs of 0.55 s on average are about 275 s, or 27500 samples at 100 Hz, plus 10 s of
  // margin. A much shorter recording would mean that the sequence was not read in full.
  ASSERT_GT(nSamp, 20000);
  Rows data(kChan, std::vector<float>(nSamp));
  // The file runs sample by sample, while the source wants one row per channel, so the values are
  // transposed here.
  for (int k = 0; k < nSamp; ++k)
    for (int c = 0; c < kChan; ++c) data[c][k] = v[static_cast<std::size_t>(k) * kChan + c];
  ecEventList events;
  events.Read(dir / "loop_SIM.bin.evt");
  ASSERT_EQ(events.GetNumEvents(), 500);
  ecContinuous<float> run(std::make_unique<ecMemorySource>(
      std::move(data), std::vector<std::string>{"C1", "C2", "C3"}, 1.0 / fRate, events));

  // A new model estimated from it.
  ecmlPar_Vtx_VolterraK par;
  par.fCriterionFDM = 1e-5f;
  par.bSubtractModel = true;
  for (const char* s : {"A", "B"}) {
    Par_Vtx_InputVariable iv;
    iv.sName = s;
    iv.sKind = "event";
    par.vInputVariable.push_back(iv);
  }
  Par_Vtx_BasisFunctions sigma = Legendre("sigma", 0.35f, 0.75f, 2);
  sigma.bSetKfromB = true;
  // The stop latencies are inclusive: 0 to 0.29 s gives 30 samples and 0 to 0.19 s gives 20, the
  // lengths of the known kernels, as asserted after the estimation.
  par.vBasisFunctions = {Legendre("lat", 0.0f, 0.29f, 5), Legendre("lambda", 0.0f, 0.19f, 5),
                         sigma};
  auto kernel = [](const std::string& sName, int nOrder, std::vector<std::string> vsIV,
                   std::vector<std::string> vsBF) {
    Par_Vtx_Kernel k;
    k.sName = sName;
    k.nStage = 1;
    k.nOrder = nOrder;
    k.vsInputVariable = std::move(vsIV);
    k.vsBasisFunctions = std::move(vsBF);
    // The anchor must be that of the known model, on B. With another one the interaction would
    // move with the separation and could not match the simulated surface.
    if (nOrder == 2) k.vfAnchor = {0.0f};
    return k;
  };
  // All three kernels share stage 1. The second-order kernel names its separation basis first and
  // its latency basis second.
  par.vKernel = {kernel("KA", 1, {"A"}, {"lat"}), kernel("KB", 1, {"B"}, {"lat"}),
                 kernel("KAB", 2, {"A", "B"}, {"sigma", "lambda"})};
  ecERVM<TypeParam> model;
  model.Initialize(nullptr, &par, &run);
  model.EstimateKernels();

  ASSERT_EQ(model.m_vpKernel.size(), 3u);
  auto* ka = dynamic_cast<ecKernel01<TypeParam>*>(model.m_vpKernel[0]);
  auto* kb = dynamic_cast<ecKernel01<TypeParam>*>(model.m_vpKernel[1]);
  auto* kab = dynamic_cast<ecKernel02<TypeParam>*>(model.m_vpKernel[2]);
  ASSERT_TRUE(ka && kb && kab);
  ASSERT_EQ(ka->m_nSamp, 30);
  ASSERT_EQ(kab->m_nSampLambda, 20);
  // The first-order responses were simulated detrended.
  const Rows wantA = Detrended(kChan, 30, fRate, 0.0f, LoopWaveA);
  const Rows wantB = Detrended(kChan, 30, fRate, 0.0f, LoopWaveB);
  for (int c = 0; c < kChan; ++c)
    for (int j = 0; j < 30; ++j) {
      EXPECT_NEAR(double(ka->m_p2HNew[c][j]), wantA[c][j], 1e-4) << c << " " << j;
      EXPECT_NEAR(double(kb->m_p2HNew[c][j]), wantB[c][j], 1e-4) << c << " " << j;
    }
  // The interaction at separations across its window.
  for (float fRho : {0.4f, 0.55f, 0.7f}) {
    ecMatrix<float> M;
    kab->m_pParamAvg->Expand(M, fRho);
    // The simulation detrends the surface at each separation before adding it, so the estimate is
    // compared with the detrended form and not with the raw base and slope.
    const Rows want = Detrended(kChan, 20, fRate, 0.0f, [&](int c, int j) {
      return LoopBase(c, j) + fRho * LoopSlope(c, j);
    });
    for (int c = 0; c < kChan; ++c)
      for (int j = 0; j < 20; ++j)
        EXPECT_NEAR(M[c][j], want[c][j], 2e-4) << "rho " << fRho << " " << c << " " << j;
  }
}

}  // namespace
