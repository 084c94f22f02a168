// Second-order kernel: candidate pairs, anchors, occasions and their map,
// averaging with the separation as measure, modelling against a plain walk,
// least squares, surface files, compact section and diagnostics.
#include "kernels/ecKernel02.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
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

// A point event: begin and end are the same sample. In the plain search below, bit 2 of nType
// makes an event a candidate and bit 8 excludes it from estimation, so the default of 2 gives an
// ordinary event, 2 | 8 an excluded one and 0 one that is passed over.
ecEvent Ev(const std::string& name, int iSamp, long nType = 2) {
  ecEvent e(name, iSamp, iSamp);
  e.SetType(nType);
  return e;
}
ecEvent Boundary(int iSamp) {
  ecEvent e("Boundary", iSamp, iSamp);
  e.SetSegmentBoundaryDefaults();
  return e;
}

// The using declaration makes the pair search callable from the tests, so that its result can be
// checked without going through occasions.
template <class T>
struct TK2 : ecKernel02<T> {
  using ecKernel02<T>::MakeCandidateEventPairs;
};

// A run of nChan channels at fRate Hz; input variables "A" and "B" (or both
// "A" when bSame); sigma basis over [fS1, fS2], lambda basis over [fL1, fL2].
template <class T>
struct K2 {
  // The defaults give 21 lambda samples, since 0 to 0.2 s at 100 Hz counts both ends. An empty
  // vAvail stands for the whole run as one interval, and bInit = false leaves Init to the test,
  // for cases where it must throw.
  struct Opt {
    float fRate = 100.0f;
    int nSamp = 3000;
    int nChan = 2;
    bool bSame = false;
    float fS1 = 0.5f, fS2 = 1.5f, fL1 = 0.0f, fL2 = 0.2f;
    std::vector<float> vfAnchor = {0.5f};
    std::vector<std::pair<int, int>> vAvail;
    int nPadding = 0;
    bool bInit = true;
  };
  // Wires the kernel to parameter records and data that live in this same object. The pointers
  // refer to members, so a K2 must stay where it was built and not be copied or moved. Member k is
  // declared last and is therefore destroyed first, while everything it points to still exists.
  explicit K2(std::vector<ecEvent> vEvents, Opt o = Opt()) : opt(o) {
    ecEventList list;
    for (const ecEvent& e : vEvents) list.AppendOneEvent(e);
    std::vector<std::string> vLabels;
    for (int c = 0; c < o.nChan; ++c) vLabels.push_back("C" + std::to_string(c + 1));
    // The signal differs between channels and varies from sample to sample, so a mix-up of
    // channels or a shift in time changes the averages.
    run = MakeRun(
        o.nSamp, o.fRate, vLabels,
        [](int c, int k) { return float(std::cos(0.031 * k * (c + 1)) + 0.002 * (k % 97)); },
        std::move(list));
    // This fills in the local copy o; the member opt was copied earlier and keeps its empty list.
    if (o.vAvail.empty()) o.vAvail = {{0, o.nSamp - 1}};
    available = Intervals(o.nSamp, o.nPadding, o.vAvail);
    estimation = available;
    for (int c = 0; c < o.nChan; ++c) vChannel.push_back(c);
    segments.InitializeData(run.get(), &vChannel, &estimation);
    for (auto* p : {&ivA, &ivB}) p->sKind = "event";
    ivA.sName = "A";
    ivB.sName = "B";
    a.m_pPar = &ivA;
    b.m_pPar = &ivB;
    sigma.sName = "sig";
    sigma.sType = "legendre";
    sigma.fStartLatency = o.fS1;
    sigma.fStopLatency = o.fS2;
    sigma.nFunctions = 2;
    sigma.fKappaThresh = 0.01f;
    lambda.sName = "lam";
    lambda.sType = "legendre";
    lambda.fStartLatency = o.fL1;
    lambda.fStopLatency = o.fL2;
    lambda.nFunctions = 3;
    lambda.fThetaCR = 0.02f;
    lambda.fThetaSNR = 2.0f;
    par.sName = "K_AB";
    par.nStage = 1;
    par.nOrder = 2;
    par.sWriteMode = "sigma";
    par.vfAnchor = o.vfAnchor;
    k.m_pIV1 = &a;
    // With bSame both inputs are the same object, not two equal ones. The plain search recognizes
    // the one-variable case by comparing these pointers.
    k.m_pIV2 = o.bSame ? &a : &b;
    k.m_SigmaBasis.pDef = &sigma;
    k.m_LambdaBasis.pDef = &lambda;
    k.m_SigmaBasis.SetTimingParameters(o.fRate);
    k.m_LambdaBasis.SetTimingParameters(o.fRate);
    // The sample counts are set by hand before Init, because occasions are found there and their
    // length is the lambda count.
    k.m_nSampSigma = k.m_SigmaBasis.GetTotalSamples();
    k.m_nSampLambda = k.m_LambdaBasis.GetTotalSamples();
    if (o.bInit) Init();
  }
  void Init() { k.Initialize(&par, run.get(), &available, &vChannel, &segments); }
  // Converts the pairs to std::pair so that they compare and print in gtest, and keeps the order
  // in which the search produced them.
  std::vector<std::pair<int, int>> Pairs(bool bInclExcluded = false) {
    std::vector<Int02> v;
    k.MakeCandidateEventPairs(v, bInclExcluded);
    std::vector<std::pair<int, int>> r;
    for (auto& p : v) r.emplace_back(p.i1, p.i2);
    return r;
  }
  // One averaging pass over the full occasions.
  void Average(bool bSCP = false) {
    // Order matters: the partial occasions and their map come first, then the design matrix, and
    // the engine pointer is read after that setup because there is none before it. Each full
    // occasion then adds one epoch.
    k.FindZOccasions();
    k.ParamAvg_SetupDesignMatrix();
    ecParamAvg* pa = k.m_pParamAvg;
    pa->AlphaSetup(bSCP);
    const int nLat = k.m_nSampLambda > 0 ? k.m_nSampLambda : k.m_LambdaBasis.GetTotalSamples();
    std::vector<std::vector<float>> ep(opt.nChan, std::vector<float>(nLat));
    std::vector<float*> rows;
    for (auto& r : ep) rows.push_back(r.data());
    for (const Int02& occ : k.m_OccFull.vInterval) {
      // A failed ASSERT leaves this function but not the calling test, which would go on with an
      // incomplete average.
      ASSERT_TRUE(segments.GetEpoch(rows.data(), occ.i1, occ.i2));
      pa->AlphaAccumulate(rows.data());
    }
  }
  Opt opt;
  std::unique_ptr<ecContinuous<float>> run;
  ecIntervals available, estimation;
  std::vector<int> vChannel;
  ecDataSegments segments;
  Par_Vtx_InputVariable ivA, ivB;
  ecInputVariable a, b;
  Par_Vtx_BasisFunctions sigma, lambda;
  Par_Vtx_Kernel par;
  TK2<T> k;
};

using P = std::vector<std::pair<int, int>>;

template <class T>
class Kernel02 : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Kernel02, Types);

// At 100 Hz neighbours are 1.0 s apart, inside 0.5 to 1.5 s, while samples 0 and 200 are 2.0 s
// apart and drop out. Starting the window at -1.5 s admits the reversed pairs at -1.0 s too.
// Separation zero then lies in the window, yet no event is paired with itself.
TYPED_TEST(Kernel02, PairsOfOneVariable) {
  typename K2<TypeParam>::Opt o;
  o.bSame = true;
  o.bInit = true;
  K2<TypeParam> d({Ev("A", 0), Ev("A", 100), Ev("A", 200)}, o);
  EXPECT_EQ(d.Pairs(), P({{0, 100}, {100, 200}}));
  d.sigma.fStartLatency = -1.5f;
  d.k.m_SigmaBasis.SetTimingParameters(100.0f);
  EXPECT_EQ(d.Pairs(), P({{0, 100}, {100, 0}, {100, 200}, {200, 100}}));
}

// Both window edges are inclusive: 30 and 70 samples are accepted, 29 and 71 are not. The
// comparison has to be made in float. As doubles, 0.30 lies below 0.3f and 0.70 lies above 0.7f,
// so both edge pairs would be lost.
TYPED_TEST(Kernel02, SeparationsAtTheWindowEdgesAreAccepted) {
  typename K2<TypeParam>::Opt o;
  o.fS1 = 0.3f;
  o.fS2 = 0.7f;
  K2<TypeParam> d({Ev("A", 1000), Ev("B", 1029), Ev("B", 1030), Ev("B", 1070), Ev("B", 1071)}, o);
  EXPECT_EQ(d.Pairs(), P({{1000, 1030}, {1000, 1070}}));
}

TYPED_TEST(Kernel02, SegmentBoundariesSeparatePairs) {
  // A boundary separates a pair if it lies after the earlier event and no later than the later
  // one. So 1050 and 1100 split the pair 1000, 1100, while 999, 1000 and 1101 do not: a boundary
  // sample belongs to the segment it opens.
  struct Case {
    int iBoundary;
    bool bPair;
  };
  for (Case c : {Case{1050, false}, Case{1100, false}, Case{1000, true}, Case{1101, true},
                 Case{999, true}}) {
    K2<TypeParam> d({Ev("A", 1000), Ev("B", 1100), Boundary(c.iBoundary)});
    EXPECT_EQ(d.Pairs().size(), c.bPair ? 1u : 0u) << "boundary at " << c.iBoundary;
  }
  // Reversed order (e2 before e1): the boundary at the later sample, e1.
  typename K2<TypeParam>::Opt o;
  o.fS1 = -1.5f;
  o.fS2 = -0.5f;
  K2<TypeParam> d({Ev("B", 1000), Ev("A", 1100), Boundary(1100)}, o);
  EXPECT_TRUE(d.Pairs().empty());
  // Events outside the recording are never contiguous.
  K2<TypeParam> e({Ev("A", 2900), Ev("B", 3000)});
  EXPECT_TRUE(e.Pairs().empty());
}

// The anchor fraction is the weight of the first event: f * 300 + (1 - f) * 351, rounded to a
// sample. For 0.5 this is 325.5, giving 326; for 0.25 it is 338.25, giving 338. The occasion
// starts at the anchor because lambda starts at 0, and spans 21 samples, hence the + 20.
TYPED_TEST(Kernel02, AnchorBetweenTheEvents) {
  struct Case {
    float f;
    int iFirst;
  };
  for (Case c : {Case{0.0f, 351}, Case{1.0f, 300}, Case{0.5f, 326}, Case{0.25f, 338}}) {
    typename K2<TypeParam>::Opt o;
    o.vfAnchor = {c.f};
    K2<TypeParam> d({Ev("A", 300), Ev("B", 351)}, o);
    ASSERT_EQ(d.k.m_OccFull.vInterval.size(), 1u) << c.f;
    EXPECT_EQ(d.k.m_OccFull.vInterval[0].i1, c.iFirst) << c.f;
    EXPECT_EQ(d.k.m_OccFull.vInterval[0].i2, c.iFirst + 20) << c.f;
    ASSERT_EQ(d.k.m_vPairs.size(), 1u);
    d.k.FindZOccasions();
    ASSERT_EQ(d.k.m_vOccZ.size(), 1u);
    EXPECT_EQ(d.k.m_vOccZ[0].iPairSep, 51);
    EXPECT_EQ(d.k.GetMapOccFIP(0), 0);
    EXPECT_EQ(d.k.GetNumSamplesPerOccasion(), 21);
  }
}

TYPED_TEST(Kernel02, RecordWithoutAnchorIsRefused) {
  typename K2<TypeParam>::Opt o;
  o.vfAnchor = {};
  // Initialization is postponed so that the error is thrown inside ErrorOf and not in the
  // constructor.
  o.bInit = false;
  K2<TypeParam> d({Ev("A", 300), Ev("B", 351)}, o);
  const std::string s = ErrorOf([&] { d.Init(); });
  // rfind with position 0 tests for a prefix, so the rest of the message may change without
  // breaking the test.
  EXPECT_EQ(s.rfind("[ecKernel02::FindCompleteOccasions] Kernel K_AB: no anchor fraction", 0), 0u)
      << s;
}

TYPED_TEST(Kernel02, ExcludedEventsAreModelledOnly) {
  K2<TypeParam> d(
      {Ev("A", 300), Ev("B", 351), Ev("A", 1000), Ev("B", 1100, 2 | 8), Ev("B", 1500, 0)});
  // The pair 1000, 1100 contains an excluded event, so it is missing from the estimation pairs but
  // present among the partial occasions that the model uses. That is why the counts are 1 and 2.
  EXPECT_EQ(d.k.m_vPairs.size(), 1u);
  EXPECT_EQ(d.Pairs(true), P({{300, 351}, {1000, 1100}}));
  d.k.FindZOccasions();
  EXPECT_EQ(d.k.m_vOccZ.size(), 2u);
}

TYPED_TEST(Kernel02, EqualAnchorsAreToldApartBySeparation) {
  K2<TypeParam> d({Ev("A", 1000), Ev("B", 1100), Ev("A", 1020), Ev("B", 1080)});
  // Pairs (1000,1100), (1000,1080), (1020,1100), (1020,1080): the first and last share anchor 1050.
  ASSERT_EQ(d.k.m_vPairs.size(), 4u);
  // The separations are 100, 80, 80 and 60 samples. Matching by window position alone could not
  // tell occasion 0 from occasion 3; the separation, 100 against 60, makes the map one to one.
  d.k.FindZOccasions();
  std::vector<int> map;
  for (int i = 0; i < 4; ++i) map.push_back(d.k.GetMapOccFIP(i));
  EXPECT_EQ(map, std::vector<int>({0, 1, 2, 3}));
  EXPECT_EQ(d.k.m_OccFull.vInterval[0].i1, d.k.m_OccFull.vInterval[3].i1);

  // Two events A on the same sample give two pairs with equal anchor and equal separation. Nothing
  // distinguishes them, so the map cannot be built and an error is raised.
  K2<TypeParam> e({Ev("A", 1000), Ev("A", 1000), Ev("B", 1100)});
  EXPECT_EQ(ErrorOf([&] { e.k.FindZOccasions(); }),
            "[ecKernel::SetMapOccFIP] Technical error (full-to-partial occasions map invalid)");
}

// Events of A every 200 samples, each followed by B after 60 + 5 (i mod 7).
std::vector<ecEvent> Design(int n, int iFirst = 100) {
  // Separations run from 60 to 90 samples. The next B is at least 230 samples after an A, so with
  // a window of 0 to 1 s each A pairs with its own B alone and n events of A give n pairs.
  std::vector<ecEvent> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(Ev("A", iFirst + 200 * i));
    v.push_back(Ev("B", iFirst + 200 * i + 60 + 5 * (i % 7)));
  }
  return v;
}

TYPED_TEST(Kernel02, AveragingTakesTheSeparationAsMeasure) {
  typename K2<TypeParam>::Opt o;
  o.fS1 = 0.0f;
  o.fS2 = 1.0f;
  o.nSamp = 4000;
  K2<TypeParam> d(Design(14), o);
  auto& k = d.k;
  ASSERT_EQ(k.m_vPairs.size(), 14u);
  // No engine yet: the model leaves the buffer alone.
  std::vector<std::vector<float>> buf(2, std::vector<float>(100, 1.0f));
  std::vector<float*> rows{buf[0].data(), buf[1].data()};
  k.Model(rows.data(), false, 100, 199, -1);
  EXPECT_EQ(buf[0], std::vector<float>(100, 1.0f));

  d.Average();
  ecParamAvg* pa = k.m_pParamAvg;
  // rho is the separation in seconds: 0.6 + 0.05 (i mod 7), mean 0.75.
  ASSERT_EQ(pa->m_vRhoMean.dim(), 1);
  EXPECT_NEAR(pa->m_vRhoMean[0], 0.75f, 1e-5);
  EXPECT_GE(pa->m_nK, 2);
  // The engine settles the number of separation functions, and both the basis record and the
  // kernel take that number over in place of the 2 set by the fixture.
  EXPECT_EQ(d.sigma.nFunctions, pa->m_nK);
  EXPECT_EQ(k.m_nSigmaBasis, pa->m_nK);
  EXPECT_FLOAT_EQ(pa->m_fThetaCR, 0.02f);
  EXPECT_FLOAT_EQ(pa->m_fThetaSNR, 2.0f);
  EXPECT_TRUE(pa->m_bBasisOrd0);
  EXPECT_EQ(k.Converge_FDM(true), k.Converge_FDM(false));

  k.ParamAvg_Expand();
  // After the first expansion there is a new surface but no earlier one to compare it with, so the
  // old pointer is still null.
  ASSERT_NE(k.m_p3HNew, nullptr);
  EXPECT_EQ(k.m_p3HOld, nullptr);
  EXPECT_EQ(k.m_nSampSigma, 101);
  // The surface at a separation is the engine's average there.
  const float fRho = k.m_SigmaBasis.GetLatency(67);
  EXPECT_FLOAT_EQ(float(k.m_p3HNew[1][67][5]), pa->EvaluateAverage(fRho, 1, 5));

  // The model adds the engine's expansion at each pair's own separation.
  k.Model(rows.data(), false, 120, 219, -1);
  ecMatrix<float> M;
  pa->Expand(M, 0.6f);  // pair 0: 100 -> 160, anchor 130, window 130..150
  // Buffer index is sample minus 120, so the window 130 to 150 fills indices 10 to 30. Index 15
  // holds lambda sample 5 and index 30 holds lambda sample 20, while 9 and 31 lie just outside and
  // keep their 1.
  EXPECT_FLOAT_EQ(buf[0][9], 1.0f);
  EXPECT_FLOAT_EQ(buf[0][15], 1.0f + M[0][5]);
  EXPECT_FLOAT_EQ(buf[1][30], 1.0f + M[1][20]);
  EXPECT_FLOAT_EQ(buf[1][31], 1.0f);
  // Excluding occasion 0 leaves the window untouched.
  std::vector<std::vector<float>> ex(2, std::vector<float>(100, 1.0f));
  std::vector<float*> rex{ex[0].data(), ex[1].data()};
  k.Model(rex.data(), false, 120, 219, 0);
  EXPECT_EQ(ex[0], std::vector<float>(100, 1.0f));
  // Subtracting the same model undoes the addition. The comparison has a tolerance because float
  // addition followed by subtraction need not restore the exact value.
  k.Model(rows.data(), true, 120, 219, -1);
  for (float v : buf[0]) EXPECT_NEAR(v, 1.0f, 1e-5);
}

TYPED_TEST(Kernel02, RangeFromDataNarrowsTheSigmaWindow) {
  typename K2<TypeParam>::Opt o;
  o.fS1 = 0.0f;
  o.fS2 = 1.0f;
  std::vector<ecEvent> ev;
  for (int i = 0; i < 8; ++i) {
    ev.push_back(Ev("A", 100 + 300 * i));
    ev.push_back(Ev("B", 100 + 300 * i + 10 + 10 * (i % 4)));  // 0.1 .. 0.4 s
  }
  ev.push_back(Ev("B", 100 + 300 * 8 + 50));  // 0.5 s after nothing: pairs with A@2200? no
  K2<TypeParam> d(ev, o);
  // The flag is set after construction, so the first pair search used the full window of 0 to 1 s.
  // The averaging pass then narrows it to the separations found, 10 to 40 samples, which makes 31
  // sigma samples with both ends. Later pair searches use the narrowed window.
  d.sigma.bRangeFromData = true;
  d.Average();
  EXPECT_FLOAT_EQ(d.sigma.fStartLatency, 0.1f);
  EXPECT_FLOAT_EQ(d.sigma.fStopLatency, 0.4f);
  EXPECT_FLOAT_EQ(d.k.m_SigmaBasis.GetStartLatency(), 0.1f);
  EXPECT_EQ(d.k.m_nSampSigma, 31);
  for (auto [e1, e2] : d.Pairs()) {
    EXPECT_GE(e2 - e1, 10);
    EXPECT_LE(e2 - e1, 40);
  }
}

TYPED_TEST(Kernel02, LeastSquaresRegressorAndSurface) {
  typename K2<TypeParam>::Opt o;
  o.fS1 = 0.0f;
  o.fS2 = 1.0f;
  K2<TypeParam> d(Design(5), o);
  auto& k = d.k;
  k.GenerateBasisFunctions();
  // Two sigma functions times three lambda functions give six parameters per channel. Parameter
  // index is sigma * 3 + lambda, so regressor 4 below is sigma 1 with lambda 1.
  EXPECT_EQ(k.GetNumParams(), 6);
  k.FindZOccasions();
  // Filled with 3 so that leftover values show: the regressor must also write zeros where no
  // occasion lies.
  std::vector<TypeParam> reg(d.segments.GetNumSamplesPadded(), TypeParam(3));
  k.ConvolveBasisFunctions(4, reg.data());  // sigma 1, lambda 1
  const auto& S = k.m_SigmaBasis.B;
  const auto& L = k.m_LambdaBasis.B;
  // Pair 0: 100 -> 160, anchor 130, separation 60.
  EXPECT_EQ(reg[0], TypeParam(0));
  // Sample 135 is lambda sample 5 after anchor 130. The run is one unpadded interval from 0 and
  // sigma starts at 0, so sample numbers serve as padded indices and the separation of 60 as the
  // sigma index.
  EXPECT_NEAR(double(reg[135]), L[1][5] * S[1][60], 1e-6);
  for (int c = 0; c < 2; ++c) {
    ecVector<TypeParam> v(6);
    for (int p = 0; p < 6; ++p) v[p] = TypeParam(0.5 * (p + 1) + c);
    k.SetParameters(c, v);
  }
  k.Expand();
  // The surface value for channel 1 is summed by hand from the same coefficients, with the
  // parameter order used for the regressor.
  double h = 0;
  for (int k1 = 0; k1 < 2; ++k1)
    for (int k2 = 0; k2 < 3; ++k2) h += (0.5 * (k1 * 3 + k2 + 1) + 1) * L[k2][7] * S[k1][33];
  EXPECT_NEAR(double(k.m_p3HNew[1][33][7]), h, 1e-5);
}

// A folder of its own for each object: the process id separates test processes running side by
// side, the address separates objects alive at the same time. The destructor removes the folder
// with its contents.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("ervm_k02_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // Counts a surface file by its header, since extension() looks at the last suffix and so skips
  // the plain .bin files. The names are sorted because directory iteration has no defined order.
  std::vector<std::string> Headers() const {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(path))
      if (e.path().extension() == ".vexa_hdr") v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  fs::path path;
};

// A latency window reaching across zero gets one file per sample at 1000 Hz
// (-1 ms and 0 ms once shared a name); at 2000 Hz two samples fall on one
// millisecond, and the per-latency and per-separation files are refused
// before any is written.
TYPED_TEST(Kernel02, SurfaceFileLabelsAreDistinctOrRefused) {
  for (float fRate : {1000.0f, 2000.0f}) {
    typename K2<TypeParam>::Opt o;
    o.fRate = fRate;
    o.nSamp = 6000;
    o.nChan = 2;
    o.fS1 = 0.1f;
    o.fS2 = 0.103f;
    o.fL1 = -0.003f;
    o.fL2 = 0.002f;
    // The separation is 0.1 s at either rate, 100 or 200 samples, which lies at the start of the
    // sigma window.
    const int iA = 1000, iB = iA + static_cast<int>(0.1f * fRate);
    K2<TypeParam> d({Ev("A", iA), Ev("B", iB)}, o);
    auto& k = d.k;
    k.GenerateBasisFunctions();
    for (int c = 0; c < 2; ++c) {
      ecVector<TypeParam> v(6);
      for (int p = 0; p < 6; ++p) v[p] = TypeParam(p + c);
      k.SetParameters(c, v);
    }
    k.Expand();
    TempDir tmp;
    const std::string base = (tmp.path / "r").string();
    for (const std::string sMode : {"lambda", "sigma"}) {
      // Each mode starts with an empty folder, so the count covers the files of that mode alone.
      fs::remove_all(tmp.path);
      fs::create_directories(tmp.path);
      d.par.sWriteMode = sMode;
      const int n = sMode == "lambda" ? k.m_nSampLambda : k.m_nSampSigma;
      if (fRate == 1000.0f) {
        k.Write(base);
        EXPECT_EQ(tmp.Headers().size(), static_cast<std::size_t>(n)) << sMode;
      } else {
        const std::string sError = ErrorOf([&] { k.Write(base); });
        EXPECT_EQ(sError.rfind("[ecKernel02::Write] Samples ", 0), 0u) << sError;
        EXPECT_NE(sError.find(" of the " + sMode + " axis share the file label "),
                  std::string::npos)
            << sError;
        // The labels must be checked for the whole axis before the first file is opened; otherwise
        // a refused write would leave some files behind.
        EXPECT_TRUE(tmp.Headers().empty()) << sMode;
      }
    }
    if (fRate == 1000.0f) {
      d.par.sWriteMode = "lambda";
      fs::remove_all(tmp.path);
      fs::create_directories(tmp.path);
      k.Write(base);
      for (const char* f : {"r_Kernel02_K_AB_lambda_-1_ms.bin", "r_Kernel02_K_AB_lambda_0_ms.bin"})
        EXPECT_TRUE(fs::exists(tmp.path / f)) << f;
    }
  }
}

TYPED_TEST(Kernel02, SurfaceFilesInThreeOrganizations) {
  typename K2<TypeParam>::Opt o;
  o.fRate = 1000.0f;
  o.nSamp = 6000;
  o.nChan = 3;
  o.fS1 = 0.1f;
  o.fS2 = 0.11f;
  o.fL1 = -0.05f;
  o.fL2 = -0.043f;
  K2<TypeParam> d({Ev("A", 1000), Ev("B", 1105)}, o);
  auto& k = d.k;
  // Labels are latencies in whole milliseconds. At 1000 Hz sample 5 of a window from 0.1 s is 105.
  EXPECT_EQ(k.SigmaLabel(0), 100);
  EXPECT_EQ(k.SigmaLabel(5), 105);
  EXPECT_EQ(k.LambdaLabel(0), -50);  // halves round away from zero
  EXPECT_EQ(k.LambdaLabel(1), -49);
  TempDir tmp;
  const std::string base = (tmp.path / "r").string();
  EXPECT_EQ(ErrorOf([&] { k.Write(base); }), "[ecKernel02::Write] Kernel not expanded");
  k.GenerateBasisFunctions();
  ASSERT_EQ(k.m_nSampSigma, 11);
  ASSERT_EQ(k.m_nSampLambda, 8);
  for (int c = 0; c < 3; ++c) {
    ecVector<TypeParam> v(6);
    for (int p = 0; p < 6; ++p) v[p] = TypeParam(p + c);
    k.SetParameters(c, v);
  }
  k.Expand();
  struct Case {
    std::string sMode;
    std::size_t nFiles;
    std::string sFirst;
  };
  // The mode is case sensitive: "channel" writes one file per channel, while "Channel" writes one
  // per separation, 11 here. Names sort as text, so among -50 to -43 the file for -43 comes first.
  for (const Case& c : {Case{"channel", 3, "r_Kernel02_K_AB_channel_C1.bin.vexa_hdr"},
                        Case{"lambda", 8, "r_Kernel02_K_AB_lambda_-43_ms.bin.vexa_hdr"},
                        Case{"Channel", 11, "r_Kernel02_K_AB_Channel_100_ms.bin.vexa_hdr"}}) {
    fs::remove_all(tmp.path);
    fs::create_directories(tmp.path);
    d.par.sWriteMode = c.sMode;
    k.Write(base);
    auto v = tmp.Headers();
    EXPECT_EQ(v.size(), c.nFiles) << c.sMode;
    EXPECT_EQ(v.empty() ? "" : v.front(), c.sFirst) << c.sMode;
    if (c.sMode == "channel") {
      // The traces of a channel file are named by their separation.
      std::ifstream h(tmp.path / c.sFirst);
      const std::string sHdr((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
      EXPECT_NE(sHdr.find("100 ms"), std::string::npos);
      EXPECT_NE(sHdr.find("110 ms"), std::string::npos);
    }
  }
  EXPECT_TRUE(fs::exists(tmp.path / "r_Kernel02_K_AB_Channel_105_ms.bin"));
  fs::remove_all(tmp.path);
  fs::create_directories(tmp.path);
  d.par.sWriteMode = "lambda";
  k.Write(base);
  EXPECT_TRUE(fs::exists(tmp.path / "r_Kernel02_K_AB_lambda_-50_ms.bin"));
  EXPECT_TRUE(fs::exists(tmp.path / "r_Kernel02_K_AB_lambda_-49_ms.bin"));

  // A channel name cannot lead a file out of the folder.
  fs::remove_all(tmp.path);
  fs::create_directories(tmp.path);
  // The label is changed in the segments' channel table, from which the file name is built. Three
  // headers must still appear in the folder, so the path parts of the label may not survive into
  // the name.
  d.segments.vChanLabState[0].SetLabel("../../x");
  d.par.sWriteMode = "channel";
  k.Write(base);
  EXPECT_EQ(tmp.Headers().size(), 3u);
  for (auto& e : fs::directory_iterator(tmp.path.parent_path()))
    EXPECT_EQ(e.path().filename().string().find("x.bin"), std::string::npos);

  // Basis files without an engine.
  fs::remove_all(tmp.path);
  fs::create_directories(tmp.path);
  k.WriteBasisFunctions(base);
  EXPECT_EQ(tmp.Headers(), std::vector<std::string>({"r_K_AB_BFS_lambda_lam.bin.vexa_hdr",
                                                     "r_K_AB_BFS_sigma_sig.bin.vexa_hdr"}));
}

TYPED_TEST(Kernel02, CompactSectionReadsBothBasisSectionsInOrder) {
  typename K2<TypeParam>::Opt o;
  o.fS1 = 0.0f;
  o.fS2 = 1.0f;
  o.nSamp = 4000;
  K2<TypeParam> d(Design(14), o);
  d.Average();
  d.k.ParamAvg_Expand();
  std::ostringstream bin, txt;
  d.k.WriteCompact(bin, txt);
  const std::string s = txt.str();
  EXPECT_EQ(s.rfind("<Kernel02_Compact>\n<Kernel_Compact>\n", 0), 0u);
  EXPECT_NE(
      s.find("</Kernel_Compact>\n<nLambda>21</nLambda><nSigma>101</nSigma>\n<BasisFunctions>"),
      std::string::npos);

  TK2<TypeParam> r;
  // The reading kernel gets its own copy of the record and no basis definitions, so what is
  // checked below comes from the compact section.
  Par_Vtx_Kernel par = d.par;
  r.Initialize(&par, &d.segments);
  ecXml xml;
  xml.SetText("<M>" + s + "</M>");
  ecXml m = xml.Sub("M");
  std::istringstream ib(bin.str());
  r.ReadCompact(ib, m);
  EXPECT_EQ(r.m_nSampLambda, 21);
  EXPECT_EQ(r.m_nSampSigma, 101);
  EXPECT_EQ(r.m_LambdaBasis.GetTotalSamples(), 21);
  EXPECT_EQ(r.m_SigmaBasis.GetTotalSamples(), 101);
  EXPECT_FLOAT_EQ(r.m_SigmaBasis.GetStopLatency(), 1.0f);
  // Reading restores the bases and the engine but not the surface, so Write still refuses.
  // ParamAvg_Expand rebuilds the surface, and it must equal the original exactly.
  EXPECT_EQ(r.m_p3HNew, nullptr);
  EXPECT_EQ(r.GetNumParams(), 0);
  EXPECT_EQ(ErrorOf([&] { r.Write("x"); }), "[ecKernel02::Write] Kernel not expanded");
  r.ParamAvg_Expand();
  EXPECT_EQ(r.m_p3HNew[0][50][10], d.k.m_p3HNew[0][50][10]);

  ecXml e;
  e.SetText("<M><Kernel01_Compact>x</Kernel01_Compact></M>");
  ecXml em = e.Sub("M");
  EXPECT_EQ(ErrorOf([&] { r.ReadCompact(ib, em); }),
            "[ecKernel02<T>::ReadCompact] <Kernel02_Compact> section missing");
}

TYPED_TEST(Kernel02, Diagnostics) {
  typename K2<TypeParam>::Opt o;
  o.fS1 = 0.0f;
  o.fS2 = 1.0f;
  o.nSamp = 4000;
  K2<TypeParam> d(Design(14), o);
  TempDir tmp;
  const std::string base = (tmp.path / "d").string();
  d.k.ParamAvg_Diagnostic("LatencyBasisTest", base);  // no engine: nothing
  EXPECT_TRUE(tmp.Headers().empty());
  d.Average(true);
  d.k.ParamAvg_Diagnostic("NoSuchTest", base);
  EXPECT_TRUE(tmp.Headers().empty());
  d.k.ParamAvg_Diagnostic("SimpleAverageTest", base);
  d.k.ParamAvg_Diagnostic("ResidualTest", base);
  EXPECT_EQ(tmp.Headers(), std::vector<std::string>({"d_RMSE.bin.vexa_hdr", "d_SAT.bin.vexa_hdr"}));
  // The residual is a root mean square: never negative, zero only for a perfect fit.
  std::ifstream f(tmp.path / "d_RMSE.bin", std::ios::binary);
  // Two channels of 21 latencies. A shorter file would set the fail bit, which the ASSERT on the
  // stream catches.
  std::vector<float> v(2 * 21);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  ASSERT_TRUE(f.good());
  for (float x : v) EXPECT_GE(x, 0.0f);
  EXPECT_GT(*std::max_element(v.begin(), v.end()), 0.0f);

  // The latency basis: its file, and the surface projected onto it.
  d.k.ParamAvg_Diagnostic("LatencyBasisTest", base);
  EXPECT_TRUE(fs::exists(tmp.path / "d_LBasis.bin.vexa_hdr"));
  d.k.WriteBasisFunctions(base);
  EXPECT_TRUE(fs::exists(tmp.path / "d_K_AB_LatBasis.bin.vexa_hdr"));
  ecParamAvg* pa = d.k.m_pParamAvg;
  // The diagnostic leaves nR latency functions in the engine. Projecting a surface row onto them
  // and back must return the row, which holds if the functions are orthonormal and span it. Rows
  // 0, 25, 50, 75 and 100 are sampled.
  ASSERT_GT(pa->m_nR, 0);
  d.k.ParamAvg_Expand();
  const ecMatrix<float>& LB = pa->m_LatBasis;
  for (int s = 0; s < d.k.m_nSampSigma; s += 25) {
    const TypeParam* h = d.k.m_p3HNew[1][s];
    std::vector<double> t(pa->m_nR, 0.0), ph(21, 0.0);
    for (int r = 0; r < pa->m_nR; ++r)
      for (int l = 0; l < 21; ++l) t[r] += LB[r][l] * double(h[l]);
    for (int r = 0; r < pa->m_nR; ++r)
      for (int l = 0; l < 21; ++l) ph[l] += LB[r][l] * t[r];
    for (int l = 0; l < 21; ++l) EXPECT_NEAR(ph[l], double(h[l]), 1e-5 * (1.0 + std::fabs(h[l])));
  }
}

// ---- the fast search, map and model against plain walks ----

template <class T>
std::vector<std::pair<int, int>> SlowPairs(K2<T>& d, bool bIncl) {
  // Reference search over every combination of events, slow but plain. The first event is the
  // outer loop and both follow the list order; the test compares whole vectors, so the fast search
  // must match this order too.
  const auto& ev = d.run->EventList.Events();
  std::vector<int> A, B;
  for (const ecEvent& e : ev) {
    if (!(e.GetType() & 2) || e.GetBeginSample() != e.GetEndSample()) continue;
    if (!bIncl && (e.GetType() & 8)) continue;
    if (d.k.m_pIV1->SelectEvent(e.GetEventName())) A.push_back(e.GetBeginSample());
    if (d.k.m_pIV2->SelectEvent(e.GetEventName())) B.push_back(e.GetBeginSample());
  }
  const float smin = d.k.m_SigmaBasis.GetStartLatency(), smax = d.k.m_SigmaBasis.GetStopLatency();
  std::vector<std::pair<int, int>> out;
  for (int e1 : A)
    for (int e2 : B) {
      const int lo = std::min(e1, e2), hi = std::max(e1, e2);
      bool bCont = lo >= 0 && hi < d.opt.nSamp;
      for (const ecEvent& e : ev)
        if (e.IsSegmentBoundary() && e.GetBeginSample() > lo && e.GetBeginSample() <= hi)
          bCont = false;
      if (!bCont) continue;
      if (d.k.m_pIV1 == d.k.m_pIV2 && e1 == e2) continue;
      // Divided in double and then narrowed to float, so that a separation on a window edge
      // compares equal to the float limit.
      const float s = float(double(e2 - e1) / double(d.opt.fRate));
      if (smin <= s && s <= smax) out.emplace_back(e1, e2);
    }
  return out;
}

// Reference model: walks all partial occasions and adds or subtracts the expansion at each one's
// separation. An iEx outside the list of full occasions excludes nothing.
template <class T>
void SlowModel(ecKernel02<T>& k, float** pModel, bool bSub, int iStart, int iStop, int iEx) {
  ecParamAvg* pa = k.m_pParamAvg;
  int x = -1;
  if (iEx >= 0 && iEx < int(k.m_OccFull.vInterval.size()))
    for (int j = 0; j < int(k.m_vOccZ.size()); ++j)
      if (k.MatchOcc(iEx, j)) x = j;
  const int ps = k.m_pSegments->Samp_to_Padded(iStart), pe = k.m_pSegments->Samp_to_Padded(iStop);
  ecMatrix<float> M;
  for (int j = 0; j < int(k.m_vOccZ.size()); ++j) {
    if (j == x) continue;
    const OccZ& o = k.m_vOccZ[j];
    Int02 ov = k.OverlapInterval(Int02(o.iPadded, o.iPadded + o.nSamples - 1), Int02(ps, pe));
    if (ov.i1 < 0) continue;
    pa->Expand(M, float(o.iPairSep) / k.m_fSampleRate);
    for (int p = ov.i1; p <= ov.i2; ++p)
      for (int c = 0; c < k.m_nChan; ++c) {
        // iLatIndex is the lambda index of the occasion's first stored sample, so an occasion that
        // starts late in its window still reads the right latencies.
        const float v = M[c][o.iLatIndex + p - o.iPadded];
        if (bSub)
          pModel[c][p - ps] -= v;
        else
          pModel[c][p - ps] += v;
      }
  }
}

TYPED_TEST(Kernel02, FastPairsMapAndModelMatchPlainWalks) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 4; ++trial) {
    typename K2<TypeParam>::Opt o;
    o.nSamp = 5000;
    o.fS1 = trial % 2 ? -0.4f : 0.05f;
    o.fS2 = 0.45f;
    o.bSame = trial >= 2;
    o.vfAnchor = {trial == 1 ? 0.3f : 0.5f};
    // Three samples of padding on each side reach exactly to samples 0 and 4999 and exactly fill
    // the six samples between 2500 and 2507, which tests neighbouring intervals that touch.
    o.vAvail = {{3, 1200}, {1260, 2500}, {2507, 3800}, {3900, 4996}};
    o.nPadding = 3;
    std::vector<ecEvent> ev;
    std::uniform_int_distribution<int> samp(-20, 5020), kind(0, 19);
    for (int i = 0; i < 260; ++i) {
      // Positions run past both ends of the recording on purpose. Kind 0 is a boundary, 2 an
      // excluded B, 3 an A of type 0; of the rest, odd kinds are A and even ones B.
      const int s = samp(rng), kd = kind(rng);
      if (kd == 0)
        ev.push_back(Boundary(s));
      else
        ev.push_back(Ev(kd % 2 ? "A" : "B", s, kd == 2 ? 2 | 8 : (kd == 3 ? 0 : 2)));
    }
    // Duplicate samples would make the map invalid: drop them.
    std::sort(ev.begin(), ev.end(),
              [](auto& a, auto& b) { return a.GetBeginSample() < b.GetBeginSample(); });
    ev.erase(std::unique(ev.begin(), ev.end(),
                         [](auto& a, auto& b) { return a.GetBeginSample() == b.GetBeginSample(); }),
             ev.end());
    std::shuffle(ev.begin(), ev.end(), rng);  // the list order is what counts
    K2<TypeParam> d(ev, o);
    for (bool bIncl : {false, true}) ASSERT_EQ(d.Pairs(bIncl), SlowPairs(d, bIncl));
    // Guards against a comparison that passes because both searches find next to nothing.
    ASSERT_GT(d.Pairs(true).size(), 50u);
    d.Average();
    auto& k = d.k;
    for (int i = 0; i < int(k.m_OccFull.vInterval.size()); ++i) {
      // Each full occasion must match exactly one partial occasion, and the map must name that
      // one.
      int n = 0, last = -1;
      for (int j = 0; j < int(k.m_vOccZ.size()); ++j)
        if (k.MatchOcc(i, j)) ++n, last = j;
      ASSERT_EQ(n, 1);
      ASSERT_EQ(k.GetMapOccFIP(i), last);
    }
    const int nF = int(k.m_OccFull.vInterval.size());
    for (int w = 0; w < 100; ++w) {
      // Both ends are drawn from a single interval, so the buffer of b - a + 1 samples corresponds
      // to a run without gaps. The excluded index ranges from -1 to nF, and both of these extremes
      // exclude nothing.
      const Int02 iv = d.segments.intPadded.vInterval[std::size_t(rng() % d.segments.nSeg)];
      std::uniform_int_distribution<int> pos(iv.i1, iv.i2), ex(-1, nF);
      int a = pos(rng), b = pos(rng);
      if (a > b) std::swap(a, b);
      const int iEx = ex(rng);
      std::vector<std::vector<float>> fast(2, std::vector<float>(b - a + 1, 0.5f)), slow = fast;
      std::vector<float*> rf{fast[0].data(), fast[1].data()}, rs{slow[0].data(), slow[1].data()};
      k.Model(rf.data(), w % 2, a, b, iEx);
      SlowModel(k, rs.data(), w % 2, a, b, iEx);
      // Exact equality on floats: the fast model must add the occasions in the same order as the
      // plain walk, because the rounding of a sum depends on the order of its terms.
      ASSERT_EQ(fast, slow) << "window " << a << ".." << b;
    }
  }
}

}  // namespace
