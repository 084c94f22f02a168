// Kernel base: linking, occasions and their map, contiguity, channel names,
// convergence and the averaging set-up.
#include "kernels/ecKernel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "kernels/KernelFixture.h"

using namespace kerneltest;

namespace {

// A run of 1000 samples at 100 Hz, channels "C1" and "C2", loaded as two
// segments: recording samples 100..299 (padded 0..199) and 500..699
// (padded 200..399).
struct LoadedRun {
  // Channel c at sample k holds c * 10000 + k, so a value tells which channel and sample it came
  // from: channel 1 at sample 150 is 10150. The event list is taken by value, so changing the
  // caller's list later does not reach the run.
  LoadedRun(ecEventList events = ecEventList()) {
    run = MakeRun(
        1000, 100.0, {"C1", "C2"}, [](int c, int k) { return float(c * 10000 + k); },
        std::move(events));
    available = Intervals(1000, 0, {{100, 299}, {500, 699}});
    // The selection reverses the two channels, so store channel 0 is run row 1. With {0, 1} a
    // mix-up of store index and run row would go unnoticed.
    vChannel = {1, 0};
    segments.InitializeData(run.get(), &vChannel, &available);
  }
  // A linked kernel keeps raw pointers to the members below. The tests declare the LoadedRun
  // before the kernel, so it is destroyed after it.
  std::unique_ptr<ecContinuous<float>> run;
  ecIntervals available;
  std::vector<int> vChannel;
  ecDataSegments segments;
  Par_Vtx_Kernel par;
};

// Links a kernel to the host's objects the way an estimation does. vFull has to be in place before
// Initialize, because Initialize itself runs the search for full occasions; left empty, the kernel
// is linked with no occasions and the test fills in m_OccFull itself.
template <class K>
void Link(K& k, LoadedRun& d, std::vector<Int02> vFull = {}) {
  k.vPresetFull = std::move(vFull);
  d.par.sName = "K1";
  d.par.nStage = 2;
  d.par.nOrder = 1;
  k.Initialize(&d.par, d.run.get(), &d.available, &d.vChannel, &d.segments);
}

// The map as a count of matches over every piece would give it (-2: invalid).
template <class K>
std::vector<int> MapByCount(K& k) {
  // Works from MatchOcc alone and never touches the kernel's own map, which makes it an
  // independent reference for MapBuilt.
  std::vector<int> map;
  for (int i = 0; i < int(k.m_OccFull.vInterval.size()); ++i) {
    int n = 0, last = -1;
    for (int j = 0; j < int(k.m_vOccZ.size()); ++j)
      if (k.MatchOcc(i, j)) ++n, last = j;
    // One full occasion with no match, or with two or more, invalidates the whole map, not just
    // its own entry.
    if (n != 1) return {-2};
    map.push_back(last);
  }
  return map;
}

// Reports the kernel's own map in the same form as MapByCount: a refused map becomes {-2}, so
// valid and invalid outcomes compare with a single EXPECT_EQ. The message is checked too, so a
// refusal for another reason still fails the test.
template <class K>
std::vector<int> MapBuilt(K& k) {
  try {
    k.SetMapOccFIP();
  } catch (const ecError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[ecKernel::SetMapOccFIP] Technical error (full-to-partial occasions map invalid)");
    return {-2};
  }
  std::vector<int> map;
  for (int i = 0; i < int(k.m_OccFull.vInterval.size()); ++i) map.push_back(k.GetMapOccFIP(i));
  return map;
}

// A second-order-like rule: the base rule plus equal separations.
struct SeparationKernel : TestKernel<float> {
  // Holds one separation per full occasion, at the same index as m_OccFull.vInterval, and must be
  // filled before the map is built.
  std::vector<int> vSep;
  bool MatchOcc(int i, int j) override {
    // The base rule goes first: it throws on a bad index, so neither m_vOccZ nor vSep is read out
    // of range.
    return ecKernel<float>::MatchOcc(i, j) && m_vOccZ[j].iPairSep == vSep[i];
  }
};

}  // namespace

TEST(Kernel, StartsEmptyWithTheDefaultSettings) {
  TestKernel<double> k;
  EXPECT_EQ(k.m_pParamAvg, nullptr);
  EXPECT_EQ(k.m_pParamAvgN, nullptr);
  EXPECT_EQ(k.m_pPar, nullptr);
  EXPECT_EQ(k.m_piMapOccFIP, nullptr);
  EXPECT_FLOAT_EQ(k.m_fCriterionFDM, 0.05f);
  EXPECT_EQ(k.m_fCriterionFI, 0.0f);
  EXPECT_TRUE(k.m_sLB_Weighting.empty());
  EXPECT_FALSE(k.m_bInitialized || k.m_bOwnPar || k.m_bParamAvgN || k.m_bKappaWeighting ||
               k.m_bLatReduceAPriori || k.m_bUseAlignedBasisFunctions);
  EXPECT_EQ(k.GetNumParams(), 0);
  EXPECT_EQ(ErrorOf([&] { k.ParamAvg_Expand(); }),
            "[ecKernel::ParamAvg_Expand] Technical error (base class)");
  // The qualified name goes past the override in TestKernel and calls the base implementation
  // directly.
  EXPECT_EQ(ErrorOf([&] { k.ecKernel<double>::ParamAvg_SetLatReduce(); }),
            "[ecKernel<T>::ParamAvg_SetLatReduce] Technical error (base class)");
  // A kernel releases its engines, its map and sometimes its record through raw pointers, so a
  // copy would leave two kernels releasing the same objects.
  static_assert(!std::is_copy_constructible_v<ecKernel<float>>);
  static_assert(!std::is_copy_assignable_v<ecKernel<double>>);
}

TEST(Kernel, InitializeLinksTheDataAndFindsTheFullOccasions) {
  LoadedRun d;
  TestKernel<float> k;
  Link(k, d, {{110, 119}, {520, 529}});
  EXPECT_TRUE(k.m_bInitialized);
  // The search has run exactly once, as part of Initialize; the caller does not start it.
  EXPECT_EQ(k.nFindComplete, 1);
  EXPECT_EQ(k.m_OccFull.vInterval.size(), 2u);
  EXPECT_FLOAT_EQ(k.GetSampleRate(), 100.0f);
  EXPECT_EQ(k.m_nChan, 2);
  EXPECT_EQ(k.GetNumChannels(), 2);
  EXPECT_EQ(k.GetID(), "K1");
  EXPECT_EQ(k.GetStage(), 2);
  EXPECT_EQ(k.GetOrder(), 1);
  EXPECT_EQ(k.GetpParams(), &d.par);
  EXPECT_FALSE(k.m_bOwnPar);
}

TEST(Kernel, InitializeRefusesMissingLinksInOrder) {
  LoadedRun d;
  const std::string p = "[ecKernel::Initialize(1)] ";
  // Each row leaves out one pointer and gives the message of the check that has to stop the call.
  struct Case {
    bool par, cnt, avail, chan, seg;
    std::string msg;
  } cases[] = {
      {false, true, true, true, true, p + "Technical error (pParams==NULL)."},
      {true, false, true, true, true, p + "Technical error (m_pCnt==NULL)"},
      {true, true, false, true, true, p + "Technical error (m_pAvailable==NULL)"},
      {true, true, true, false, true, p + "Technical error (m_pvChannel==NULL)"},
      {true, true, true, true, false, p + "Technical error (m_pSegments==NULL)"},
  };
  for (const Case& c : cases) {
    TestKernel<double> k;
    EXPECT_EQ(ErrorOf([&] {
                k.Initialize(c.par ? &d.par : nullptr, c.cnt ? d.run.get() : nullptr,
                             c.avail ? &d.available : nullptr, c.chan ? &d.vChannel : nullptr,
                             c.seg ? &d.segments : nullptr);
              }),
              c.msg);
    // A refused call leaves the kernel unlinked, and the search for occasions has not been
    // started.
    EXPECT_FALSE(k.m_bInitialized);
    EXPECT_EQ(k.nFindComplete, 0);
  }
}

TEST(Kernel, ReadingInitializeOwnsACopyOfTheRecord) {
  LoadedRun d;
  d.par.sName = "FromFile";
  d.par.vfAnchor = {0.5f};
  TestKernel<float> k;
  const std::string p = "[ecKernel::Initialize(2)] ";
  EXPECT_EQ(ErrorOf([&] { k.Initialize(nullptr, &d.segments); }),
            p + "Technical error (pParams==NULL).");
  k.Initialize(&d.par, &d.segments);
  ASSERT_TRUE(k.m_bOwnPar);
  // A different address with equal contents: the record was copied, so later changes to d.par do
  // not reach the kernel.
  EXPECT_NE(k.m_pPar, &d.par);
  EXPECT_EQ(*k.m_pPar, d.par);
  EXPECT_EQ(k.m_pSegments, &d.segments);
  // This form links no run data, so the kernel does not count as initialized although it has its
  // record and segments.
  EXPECT_FALSE(k.m_bInitialized);
  EXPECT_EQ(k.m_pCnt, nullptr);
  k.m_nChan = 7;  // as the file section sets it
  EXPECT_EQ(k.GetNumChannels(), 7);
  // A second reading initialization replaces the copy; the record stays
  // owned when the segments are missing.
  d.par.sName = "Second";
  // The record is copied before the segments are checked. That is why the call throws and the
  // kernel nevertheless answers with the new name below.
  EXPECT_EQ(ErrorOf([&] { k.Initialize(&d.par, nullptr); }),
            p + "Technical error (pSegments==NULL)");
  EXPECT_TRUE(k.m_bOwnPar);
  EXPECT_EQ(k.GetID(), "Second");
  // Linking to the host's record gives the copy up, so the host's record is
  // never deleted with the kernel.
  k.Initialize(&d.par, d.run.get(), &d.available, &d.vChannel, &d.segments);
  EXPECT_FALSE(k.m_bOwnPar);
  EXPECT_EQ(k.m_pPar, &d.par);
}

TEST(Kernel, FreeReleasesTheEnginesAndTheMapButKeepsTheRecord) {
  LoadedRun d;
  TestKernel<float> k;
  k.Initialize(&d.par, &d.segments);
  // The kernel takes over these raw allocations; the test does not delete them, Free does.
  k.m_pParamAvg = new ecParamAvg();
  k.m_pParamAvgN = new ecParamAvgN();
  k.vPresetFull = {{110, 119}};
  // The preset was set after Initialize, so the search is called by hand. Occasion 110..119 starts
  // at padded sample 10 and has 10 samples, which is the piece OccZ(10, 0, 10) below.
  k.FindCompleteOccasions();
  k.m_vOccZ = {OccZ(10, 0, 10)};
  k.SetMapOccFIP();
  k.Free();
  EXPECT_EQ(k.m_pParamAvg, nullptr);
  EXPECT_EQ(k.m_pParamAvgN, nullptr);
  EXPECT_EQ(k.m_piMapOccFIP, nullptr);
  EXPECT_TRUE(k.m_bOwnPar);
  EXPECT_EQ(k.GetID(), d.par.sName);
}

TEST(Kernel, ConvergenceIsStrictlyBelowTheCriterionAndEveryTestIsRecorded) {
  TestKernel<float> k;
  // Makes the kernel report fMeasure as its measure, so only the comparison and the history are
  // tested here.
  k.bFixedMeasure = true;
  // A measure equal to the criterion has not converged: 0.05 against 0.05 fails, 0.0499 passes.
  // The value -1 lies below any positive criterion and so counts as converged.
  struct Case {
    float fMeasure, fCriterion;
    bool bConverged;
  } cases[] = {{0.05f, 0.05f, false}, {0.0499f, 0.05f, true}, {0.2f, 0.05f, false},
               {-1.0f, 0.05f, true},  {1.0f, 1.0f, false},    {1.0f, 1.5f, true}};
  std::vector<float> expected;
  for (const Case& c : cases) {
    k.fMeasure = c.fMeasure;
    k.Converge_SetCriterion(c.fCriterion);
    float f = 0;
    EXPECT_EQ(k.Converged(f, false), c.bConverged) << c.fMeasure << " " << c.fCriterion;
    EXPECT_EQ(f, c.fMeasure);
    expected.push_back(c.fMeasure);
  }
  // The history grows with each call, converged or not, and changing the criterion does not reset
  // it.
  EXPECT_EQ(k.m_vfConvergence, expected);
}

TEST(Kernel, BaseMeasureComparesTheEnginesSumsBetweenPasses) {
  LoadedRun d;
  TestKernel<double> k;
  // Two occasions of three samples on two channels, which fixes the shape of the epochs below: two
  // rows of three values, accumulated twice per pass.
  Link(k, d, {{110, 112}, {150, 152}});
  float f = 0;
  EXPECT_EQ(ErrorOf([&] { k.Converged(f, false); }),
            "[ecKernel<T>::Converge_FDM] Technical error (m_pParamAvg==NULL)");
  // The missing engine is detected before anything is recorded, so a failed test of convergence
  // leaves no entry in the history.
  EXPECT_TRUE(k.m_vfConvergence.empty());
  k.ParamAvg_SetupDesignMatrix();
  ecParamAvg& e = *k.m_pParamAvg;
  // The base set-up does not choose the number of parameters; it has to be set before AlphaSetup.
  e.m_nK = 1;
  std::vector<float> row0 = {1, 2, 3}, row1 = {4, 5, 6};
  float* epoch[2] = {row0.data(), row1.data()};
  // One pass over the data: AlphaSetup opens new sums, then both occasions are added. The rows are
  // scaled in place, so scales carry over from pass to pass, and after a scale of 0 the rows stay
  // zero.
  auto pass = [&](float scale) {
    e.AlphaSetup(false);
    for (float& x : row0) x *= scale;
    for (float& x : row1) x *= scale;
    e.AlphaAccumulate(epoch);
    e.AlphaAccumulate(epoch);
  };
  pass(1.0f);
  EXPECT_FALSE(k.Converged(f, false));  // only one pass: 1.0
  EXPECT_EQ(f, 1.0f);
  // The same epochs again give the same sums, so the relative change is 0.
  pass(1.0f);
  EXPECT_TRUE(k.Converged(f, false));
  EXPECT_EQ(f, 0.0f);
  // With all sums zero there is nothing to relate the change to. The measure is then -1, which is
  // below the criterion and ends the iteration.
  pass(0.0f);
  EXPECT_TRUE(k.Converged(f, false));
  EXPECT_EQ(f, -1.0f);
  EXPECT_EQ(k.m_vfConvergence, (std::vector<float>{1.0f, 0.0f, -1.0f}));
  EXPECT_EQ(ErrorOf([&] { k.Converge_FDM(true); }),
            "[ecKernel<T>::Converge_FDM] Technical error (bExpanded)");
}

TEST(Kernel, MapsEveryFullOccasionToTheOnePieceWithItsSamples) {
  LoadedRun d;
  TestKernel<float> k;
  // The padded starts are 10, 50 and 220: sample 520 is the 20th after the second segment's start
  // at 500, which sits at padded 200. The matching pieces below therefore have indices 4, 3 and 0.
  Link(k, d, {{110, 119}, {150, 159}, {520, 529}});
  // Extra pieces (a cut window, a piece of another length at the same start)
  // match nothing and are allowed.
  k.m_vOccZ = {OccZ(220, 0, 10), OccZ(0, 5, 5),   OccZ(10, 0, 5),
               OccZ(50, 0, 10),  OccZ(10, 0, 10), OccZ(300, 0, 10)};
  k.SetMapOccFIP();
  EXPECT_EQ(k.m_nMapOccFIP, 3);
  EXPECT_EQ(k.GetMapOccFIP(0), 4);
  EXPECT_EQ(k.GetMapOccFIP(1), 3);
  EXPECT_EQ(k.GetMapOccFIP(2), 0);
  // An index outside the occasions gives -1 and no error. No piece has index -1, so a caller that
  // skips the mapped piece then skips none.
  EXPECT_EQ(k.GetMapOccFIP(-1), -1);
  EXPECT_EQ(k.GetMapOccFIP(3), -1);

  // Two pieces with the same start and length both match the first occasion.
  k.m_vOccZ.push_back(OccZ(10, 0, 10));
  EXPECT_EQ(ErrorOf([&] { k.SetMapOccFIP(); }),
            "[ecKernel::SetMapOccFIP] Technical error (full-to-partial occasions map invalid)");
  // The failed rebuild also drops the valid map built before it, so no outdated map stays in use.
  EXPECT_EQ(k.m_piMapOccFIP, nullptr);
}

TEST(Kernel, GetMapBuildsTheMapWhenThereIsNone) {
  LoadedRun d;
  TestKernel<float> k;
  Link(k, d, {{110, 119}, {150, 159}});
  // The pieces are in the opposite order to the occasions, so a map that just returned its index
  // would fail.
  k.m_vOccZ = {OccZ(50, 0, 10), OccZ(10, 0, 10)};
  EXPECT_EQ(k.m_piMapOccFIP, nullptr);
  // The request builds the map even though its index is out of range.
  EXPECT_EQ(k.GetMapOccFIP(-1), -1);
  ASSERT_NE(k.m_piMapOccFIP, nullptr);
  EXPECT_EQ(k.GetMapOccFIP(2), -1);
  EXPECT_EQ(k.GetMapOccFIP(0), 1);
  // A later search that finds more occasions never reads past the old map.
  k.m_OccFull.vInterval.emplace_back(520, 529);
  // The map was built for two occasions and is not rebuilt here: index 2 exists in m_OccFull but
  // still gives -1. Only a new SetMapOccFIP would take the third occasion in.
  EXPECT_EQ(k.GetMapOccFIP(2), -1);
}

TEST(Kernel, MapRefusesMissingSegmentsAndTooFewOccasions) {
  LoadedRun d;
  const std::string p = "[ecKernel::SetMapOccFIP] ";
  TestKernel<float> none;
  EXPECT_EQ(ErrorOf([&] { none.SetMapOccFIP(); }), p + "Technical error (m_pSegments==NULL)");
  TestKernel<float> k;
  Link(k, d, {});
  k.m_vOccZ = {OccZ(10, 0, 10)};
  EXPECT_EQ(ErrorOf([&] { k.SetMapOccFIP(); }), p + "Technical error (no full occasions)");
  // Two occasions cannot each have a piece of their own when there is only one piece, so the
  // counts alone decide.
  k.m_OccFull.vInterval = {{110, 119}, {150, 159}};
  EXPECT_EQ(ErrorOf([&] { k.SetMapOccFIP(); }),
            p + "Technical error (fewer partial than full occasions)");
  // An occasion outside every segment matches no piece.
  k.m_OccFull.vInterval = {{400, 409}};
  EXPECT_EQ(ErrorOf([&] { k.SetMapOccFIP(); }),
            p + "Technical error (full-to-partial occasions map invalid)");
  // Only piece 0 and occasion 0 exist, so each of these two calls has one index out of range.
  EXPECT_EQ(ErrorOf([&] { k.MatchOcc(0, 1); }), "[ecKernel::Match] Technical error (indexing)");
  EXPECT_EQ(ErrorOf([&] { k.MatchOcc(-1, 0); }), "[ecKernel::Match] Technical error (indexing)");
}

// Compares the kernel's map with a plain count on random cases. The seeds are fixed, so a failing
// case can be repeated from the seed in its message.
TEST(Kernel, MapAgreesWithTheCountOfMatchesOverEveryPiece) {
  LoadedRun d;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 gen(seed);
    SeparationKernel k;
    Link(k, d, {});
    const int nF = 1 + int(gen() % 12);
    for (int i = 0; i < nF; ++i) {
      // Starts run from 100 to 135 and lengths from 3 to 5, so each occasion lies inside the first
      // segment and its padded start is simply first - 100.
      const int first = 100 + int(gen() % 8) * 5;  // few starts: collisions are common
      const int len = 3 + int(gen() % 3);
      k.m_OccFull.vInterval.emplace_back(first, first + len - 1);
      k.vSep.push_back(int(gen() % 3));
      // Each occasion gets its own matching piece, so none is left without a match; a map is
      // invalid here only through duplicates.
      k.m_vOccZ.emplace_back(first - 100, 0, len, k.vSep.back());
    }
    const int nExtra = int(gen() % 10);
    // Extra pieces go in at random places, which shifts the others away from their occasions'
    // indices. Some of them duplicate a match and so make the map invalid.
    for (int j = 0; j < nExtra; ++j)
      k.m_vOccZ.insert(k.m_vOccZ.begin() + gen() % (k.m_vOccZ.size() + 1),
                       OccZ(int(gen() % 8) * 5, 0, 3 + int(gen() % 3), int(gen() % 3)));
    EXPECT_EQ(MapBuilt(k), MapByCount(k)) << "seed " << seed;
  }
}

TEST(Kernel, MatchingRuleOfADerivedKernelTellsEqualPiecesApart) {
  LoadedRun d;
  SeparationKernel k;
  // Both occasions cover the same samples. By the base rule each would match both pieces and the
  // map would be refused; the separations 3 and 5 leave one match each, in crossed order.
  Link(k, d, {{110, 119}, {110, 119}});
  k.vSep = {3, 5};
  k.m_vOccZ = {OccZ(10, 0, 10, 5), OccZ(10, 0, 10, 3)};
  k.SetMapOccFIP();
  EXPECT_EQ(k.GetMapOccFIP(0), 1);
  EXPECT_EQ(k.GetMapOccFIP(1), 0);
}

TEST(Kernel, SamplesPerOccasionIsTheCommonLength) {
  TestKernel<float> k;
  const std::string msg = "[ecKernel::GetNumSamplesPerOccasion] No occasions available";
  EXPECT_EQ(ErrorOf([&] { k.GetNumSamplesPerOccasion(); }), msg);
  // Both ends are inclusive, so 10..29 has 29 - 10 + 1 = 20 samples.
  k.m_OccFull.vInterval = {{10, 29}, {50, 69}};
  EXPECT_EQ(k.GetNumSamplesPerOccasion(), 20);
  // 80..90 has 11 samples. Without a common length the call fails with the same message as without
  // occasions.
  k.m_OccFull.vInterval.emplace_back(80, 90);
  EXPECT_EQ(ErrorOf([&] { k.GetNumSamplesPerOccasion(); }), msg);
}

TEST(Kernel, OverlapOfInclusiveIntervals) {
  TestKernel<float> k;
  // The result {-1, 0} stands for no overlap. Since ends are inclusive, 0..5 and 5..9 share sample
  // 5, while 0..4 and 5..9 share nothing. Most pairs appear in both orders, because the arguments
  // may be swapped.
  struct Case {
    Int02 a, b, expected;
  } cases[] = {
      {{0, 10}, {5, 20}, {5, 10}}, {{5, 20}, {0, 10}, {5, 10}}, {{0, 4}, {5, 9}, {-1, 0}},
      {{0, 5}, {5, 9}, {5, 5}},    {{5, 9}, {0, 5}, {5, 5}},    {{0, 20}, {3, 7}, {3, 7}},
      {{3, 7}, {0, 20}, {3, 7}},   {{5, 9}, {0, 4}, {-1, 0}},   {{4, 4}, {4, 4}, {4, 4}},
  };
  for (const Case& c : cases) {
    Int02 r = k.OverlapInterval(c.a, c.b);
    EXPECT_EQ(r.i1, c.expected.i1) << c.a.i1 << ".." << c.a.i2 << " " << c.b.i1 << ".." << c.b.i2;
    EXPECT_EQ(r.i2, c.expected.i2);
    EXPECT_FALSE(r.bFlag);
  }
}

TEST(Kernel, ContiguityIsSeparatedByABoundaryAfterTheEarlierSample) {
  ecEventList events;
  ecEvent b;
  b.SetSegmentBoundaryDefaults();
  b.SetSamples(400, 400);
  events.AppendOneEvent(b);
  // An ordinary event between 400 and 500. It must not separate them: only events flagged as
  // segment boundaries count.
  events.AppendOneEvent(ecEvent("Tone", 450, 450));
  LoadedRun d(events);
  TestKernel<float> k;
  Link(k, d, {});
  // Two samples are separated when a boundary b satisfies smaller < b <= larger, whichever is
  // passed first. With b = 400, the pair 300, 400 is separated and 400, 500 is not. A sample
  // outside the run's 0..999 is contiguous with nothing.
  struct Case {
    int s1, s2;
    bool expected;
  } cases[] = {
      {300, 300, true},                      // one sample: no boundary can lie between
      {400, 400, true},  {400, 500, true},   // a boundary at the smaller sample does not separate
      {500, 400, true},  {300, 400, false},  // ... one at the larger sample does
      {300, 500, false}, {-1, 10, false},   {10, 1000, false}, {999, 0, false}, {500, 999, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(k.AreContiguous(c.s1, c.s2), c.expected) << c.s1 << " " << c.s2;
  // A boundary appended later is seen.
  b.SetSamples(700, 700);
  d.run->EventList.AppendOneEvent(b);
  EXPECT_FALSE(k.AreContiguous(500, 999));
  // The new boundary at 700 separates 500 from 700 but not from 699, because it belongs to the
  // later side.
  EXPECT_FALSE(k.AreContiguous(500, 700));
  EXPECT_TRUE(k.AreContiguous(500, 699));
  // ... and one changed in place once the kernel is told.
  d.run->EventList.GetEvent(0).SetSegmentBoundary(false);
  k.RefreshSegmentBoundaries();
  // Event 0, the boundary at 400, no longer counts, and the one at 700 lies beyond the pair.
  EXPECT_TRUE(k.AreContiguous(300, 500));
}

TEST(Kernel, ContiguityAgreesWithAWalkOverTheEventList) {
  std::mt19937 gen(7);
  ecEventList events;
  for (int i = 0; i < 60; ++i) {
    ecEvent e("E", int(gen() % 1000), 0);
    // Makes it a point event, so its begin alone fixes where a boundary lies.
    e.SetEndSample(e.GetBeginSample());
    if (gen() % 3 == 0) e.SetSegmentBoundaryDefaults();
    events.AppendOneEvent(e);
  }
  LoadedRun d(events);
  TestKernel<double> k;
  Link(k, d, {});
  for (int t = 0; t < 2000; ++t) {
    // Samples run from -5 to 1004, so pairs beyond both ends of the run are drawn as well.
    const int s1 = int(gen() % 1010) - 5, s2 = int(gen() % 1010) - 5;
    // The reference answer starts as true only for two samples inside the run; the walk below can
    // only turn it to false.
    bool walk = s1 >= 0 && s2 >= 0 && s1 < 1000 && s2 < 1000;
    const int lo = std::min(s1, s2), hi = std::max(s1, s2);
    for (const ecEvent& e : d.run->EventList.Events())
      if (walk && e.IsSegmentBoundary() && e.GetBeginSample() > lo && e.GetBeginSample() <= hi)
        walk = false;
    ASSERT_EQ(k.AreContiguous(s1, s2), walk) << s1 << " " << s2;
  }
}

TEST(Kernel, ContiguityNeedsTheRunDataAndItsFile) {
  TestKernel<float> k;
  EXPECT_EQ(ErrorOf([&] { k.AreContiguous(1, 2); }),
            "[ecKernel::AreContiguous] Technical error (m_pCnt==NULL)");
  LoadedRun d;
  Link(k, d, {});
  // The file is removed after a successful link, so the check has to happen in AreContiguous
  // itself and not just in Initialize.
  d.run->pFile = nullptr;
  EXPECT_EQ(ErrorOf([&] { k.AreContiguous(1, 2); }),
            "[ecKernel::AreContiguous] Technical error (m_pCnt->pFile==NULL)");
}

TEST(Kernel, ChannelNamesComeFromTheSegmentsOrTheRunData) {
  LoadedRun d;
  TestKernel<float> k;
  Link(k, d, {});
  // The store's channels are recording rows 1 and 0.
  EXPECT_EQ(k.GetChannelName(0), "C2");
  EXPECT_EQ(k.GetChannelName(1), "C1");

  // Without segments the name is looked up through m_pvChannel in the run data, and both pointers
  // are needed for that.
  TestKernel<float> bare;
  const std::string p = "[ecKernel::GetChannelName] ";
  EXPECT_EQ(ErrorOf([&] { bare.GetChannelName(0); }), p + "Technical error (NULL pointers)");
  // The second entry names row 5 of a run with two channels. Index 1 is thus valid in the
  // selection but its row is not, which gives error (2); an index outside the selection gives
  // error (1).
  std::vector<int> vChannel = {1, 5};
  bare.m_pCnt = d.run.get();
  bare.m_pvChannel = &vChannel;
  EXPECT_EQ(bare.GetChannelName(0), "C2");
  EXPECT_EQ(ErrorOf([&] { bare.GetChannelName(2); }), p + "Channel index out of range (1).");
  EXPECT_EQ(ErrorOf([&] { bare.GetChannelName(-1); }), p + "Channel index out of range (1).");
  EXPECT_EQ(ErrorOf([&] { bare.GetChannelName(1); }), p + "Channel index out of range (2).");
}

TEST(Kernel, SetupSizesTheEngineAndKeepsItAcrossPasses) {
  LoadedRun d;
  TestKernel<float> k;
  Link(k, d, {});
  ecProgressDlg* pDlg = reinterpret_cast<ecProgressDlg*>(&d);  // only stored
  k.SetProgressDlg(pDlg);
  // These settings are made before there is an engine. The kernel keeps them and hands them over
  // when set-up creates one.
  k.SetKappaWeighting(true);
  k.SetLB_Weighting("snr");
  EXPECT_EQ(ErrorOf([&] { k.ParamAvg_SetupDesignMatrix(); }),
            "[ecKernel::ParamAvg_SetupDesignMatrix] No selected data");
  ASSERT_NE(k.m_pParamAvg, nullptr);  // created before the check
  // Three occasions of 15 samples each, which become the engine's m_nN and m_nLat.
  k.m_OccFull.vInterval = {{110, 124}, {150, 164}, {520, 534}};
  ecParamAvg* pFirst = k.m_pParamAvg;
  k.ParamAvg_SetupDesignMatrix();
  EXPECT_EQ(k.m_pParamAvg, pFirst);
  EXPECT_EQ(pFirst->m_nN, 3);
  EXPECT_EQ(pFirst->m_nLat, 15);
  EXPECT_EQ(pFirst->m_nChan, 2);
  EXPECT_EQ(pFirst->m_pProgressDlg, pDlg);
  EXPECT_TRUE(pFirst->m_bKappaWeighting);
  EXPECT_EQ(pFirst->m_sLB_Weighting, "snr");
  EXPECT_FALSE(k.bSetLatReduceCalled);
  // The existing engine is kept with what it holds.
  pFirst->m_nK = 1;
  pFirst->AlphaSetup(false);
  // One occasion fewer changes the engine's count but must not clear its sums, since the
  // convergence measure compares the sums of successive passes.
  k.m_OccFull.vInterval.pop_back();
  k.ParamAvg_SetupDesignMatrix();
  EXPECT_EQ(k.m_pParamAvg, pFirst);
  EXPECT_EQ(pFirst->m_nN, 2);
  EXPECT_NE(pFirst->m_p3fAlphaSum, nullptr);
  // The a-priori latency reduction is the derived kernel's.
  k.m_bLatReduceAPriori = true;
  // Until bLatReduceOverride is set, TestKernel passes the call on to the base, which refuses it.
  EXPECT_EQ(ErrorOf([&] { k.ParamAvg_SetupDesignMatrix(); }),
            "[ecKernel<T>::ParamAvg_SetLatReduce] Technical error (base class)");
  k.bLatReduceOverride = true;
  k.ParamAvg_SetupDesignMatrix();
  EXPECT_TRUE(k.bSetLatReduceCalled);
}

// Unlike the other engine, this one is created anew each time, so nothing carries over between
// passes.
TEST(Kernel, NormalEquationsEngineIsReplacedOnEverySetup) {
  LoadedRun d;
  TestKernel<double> k;
  Link(k, d, {{110, 119}, {150, 159}});
  k.m_bParamAvgN = true;
  // If the reduction were applied here, the base class would throw during set-up.
  k.m_bLatReduceAPriori = true;  // not applied to this engine
  k.ParamAvg_SetupDesignMatrix();
  ASSERT_NE(k.m_pParamAvgN, nullptr);
  EXPECT_EQ(k.m_pParamAvg, nullptr);
  EXPECT_EQ(k.m_pParamAvgN->m_nN, 2);
  EXPECT_EQ(k.m_pParamAvgN->m_nLat, 10);
  EXPECT_EQ(k.m_pParamAvgN->m_nChan, 2);
  // Marks the engine. The replacement is recognised by the lost mark and not by its address, since
  // a new allocation may land at the old one.
  k.m_pParamAvgN->m_nK = 3;
  k.ParamAvg_SetupDesignMatrix();
  EXPECT_EQ(k.m_pParamAvgN->m_nK, 0);  // a fresh engine
  EXPECT_FALSE(k.bSetLatReduceCalled);
}

TEST(Kernel, LogAppendsLinesToTheDiagnosticFile) {
  // The process id keeps test processes running at the same time from writing to one file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("ervm_kernel_log_" + std::to_string(::getpid()) + ".txt");
  // Log appends, so a file left by an earlier process with the same id would add lines before the
  // expected ones.
  std::filesystem::remove(path);
  ::setenv("ERVM_DIAGNOSTIC_LOG", path.c_str(), 1);
  // Log needs no kernel object, and the float and double versions write to the same file.
  ecKernel<float>::Log("first line");
  ecKernel<double>::Log("second line");
  ::unsetenv("ERVM_DIAGNOSTIC_LOG");
  std::ifstream in(path);
  std::string a, b, rest;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_EQ(a, "first line");
  EXPECT_EQ(b, "second line");
  // Nothing follows the second line, so each call wrote exactly one.
  EXPECT_FALSE(std::getline(in, rest));
  in.close();
  std::filesystem::remove(path);
}
