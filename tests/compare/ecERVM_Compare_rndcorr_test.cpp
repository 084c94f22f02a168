// The random-correlation null distribution: slice positions, the correlation
// of two slices, generation from a recording, group maxima, corrected
// p-values and the file pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "CompareFixture.h"
#include "support/RecordingProgress.h"

using namespace comparetest;

namespace {

// A recording of n samples leaves n - 1000 usable positions here: 1000 leaves none and must fail,
// while 1001 leaves one, so the limit is strict.
TEST(SliceIndex, NeedsMoreThanTwiceTheEventDistance) {
  struct Case {
    int nSamp;
    bool bFails;
  };
  // 2 s at 250 Hz keep 500 samples from both ends.
  for (const Case& c : {Case{1000, true}, Case{999, true}, Case{1001, false}, Case{1100, false}}) {
    // The sample values are all zero because a slice position depends on the length, rate and
    // events of the recording, not on its data.
    auto run = MakeRun(c.nSamp, 250.0, 3, [](int, int) { return 0.0f; });
    ecmlPar_Vtx_ExSim par;
    par.sTask = "RndCorrGenerate";
    par.fMinToEvt = 2.0f;
    TestCompare cmp;
    cmp.Initialize(&par, nullptr);
    if (c.bFails) {
      EXPECT_EQ(ErrorOf([&] { cmp.GetRandomSliceIndex(run.get()); }),
                "[ecERVM_Compare::GetRandomSliceIndex] Insufficient data")
          << c.nSamp;
    } else {
      // Positions are random, so the bounds are checked over many draws rather than one.
      for (int i = 0; i < 200; ++i) {
        const int s = cmp.GetRandomSliceIndex(run.get());
        EXPECT_GE(s, 500) << c.nSamp;
        EXPECT_LE(s, c.nSamp - 500) << c.nSamp;
      }
    }
  }
}

// fMinToEvt is left at its default, and the test relies on this putting no margin at either end.
// Even a one-sample recording must then give a position.
TEST(SliceIndex, WithoutEventDistanceEverySampleAndOnlySamplesOfTheRecording) {
  for (int nSamp : {1, 2, 5}) {
    auto run = MakeRun(nSamp, 100.0, 3, [](int, int) { return 0.0f; });
    ecmlPar_Vtx_ExSim par;
    par.sTask = "RndCorrTest";
    TestCompare cmp;
    cmp.Initialize(&par, nullptr);
    std::set<int> seen;
    // With five samples drawn evenly, the chance that 500 draws miss one of them is about 5 *
    // 0.8^500, which is negligible.
    for (int i = 0; i < 500; ++i) seen.insert(cmp.GetRandomSliceIndex(run.get()));
    // The set holds distinct integers. Finding nSamp of them with smallest 0 and largest nSamp - 1
    // proves that each index was drawn and none lies outside.
    EXPECT_EQ(static_cast<int>(seen.size()), nSamp);
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), nSamp - 1);
  }
  // With no samples there is no valid index, so the call must report this instead of returning 0.
  auto empty = MakeRun(0, 100.0, 3, [](int, int) { return 0.0f; });
  ecmlPar_Vtx_ExSim par;
  par.sTask = "RndCorrTest";
  TestCompare cmp;
  cmp.Initialize(&par, nullptr);
  EXPECT_EQ(ErrorOf([&] { cmp.GetRandomSliceIndex(empty.get()); }),
            "[ecERVM_Compare::GetRandomSliceIndex] Insufficient data");
}

TEST(SliceIndex, KeepsAwayFromEventsAndExcludedStretches) {
  ecEventList ev;
  ev.AppendOneEvent(PointEvent("A", 300));
  // An ordinary range repels slices only around its two ends. With a margin of 20, samples 620 to
  // 630 stay usable inside it.
  ecEvent range("R", 600, 650);  // begin and end both count
  ev.AppendOneEvent(range);
  ecEvent bad("Bad", 800, 900);
  // Level 0 turns the event into an excluded stretch, whose inside is barred as well as its ends.
  bad.SetExclusionLevel(0);
  ev.AppendOneEvent(bad);
  auto run = MakeRun(
      1000, 100.0, 3, [](int, int) { return 0.0f; }, ev);
  ecmlPar_Vtx_ExSim par;
  par.sTask = "RndCorrGenerate";
  par.fMinToEvt = 0.2f;  // 20 samples
  TestCompare cmp;
  cmp.Initialize(&par, nullptr);
  int nLow = 0, nHigh = 0;
  for (int i = 0; i < 3000; ++i) {
    const int s = cmp.GetRandomSliceIndex(run.get());
    // The distance also applies to the ends of the recording: 20 from the start, and 1000 - 20 =
    // 980 at the other end.
    ASSERT_GE(s, 20);
    ASSERT_LE(s, 980);
    EXPECT_GE(std::abs(s - 300), 20) << s;
    EXPECT_GE(std::abs(s - 600), 20) << s;
    EXPECT_GE(std::abs(s - 650), 20) << s;
    EXPECT_GE(std::abs(s - 800), 20) << s;
    EXPECT_GE(std::abs(s - 900), 20) << s;
    // The distance checks alone would accept sample 850, which is 50 away from both ends of the
    // stretch. This check rejects it.
    EXPECT_FALSE(s >= 800 && s <= 900) << s;
    // These counters show that draws land on both sides of the events. A generator that stayed in
    // one gap would pass the distance checks above.
    nLow += s < 300;
    nHigh += s > 900;
  }
  EXPECT_GT(nLow, 0);
  EXPECT_GT(nHigh, 0);
}

// The excluded stretch covers samples 0 to 99, the whole recording. The length check passes
// because no distance is set, so the search itself has to stop after a limited number of tries.
TEST(SliceIndex, GivesUpWhenNoSampleIsUsable) {
  ecEventList ev;
  ecEvent bad("Bad", 0, 99);
  bad.SetExclusionLevel(0);
  ev.AppendOneEvent(bad);
  auto run = MakeRun(
      100, 100.0, 3, [](int, int) { return 0.0f; }, ev);
  ecmlPar_Vtx_ExSim par;
  par.sTask = "RndCorrGenerate";
  TestCompare cmp;
  cmp.Initialize(&par, nullptr);
  EXPECT_EQ(ErrorOf([&] { cmp.GetRandomSliceIndex(run.get()); }),
            "[ecERVM_Compare::GetRandomSliceIndex] Exceeded maximum tries");
}

// A constant slice has zero variance, so the plain formula would divide zero by zero. The expected
// result is 0, not NaN, since a NaN would upset the later sorting.
TEST(CorrelateSlices, PatternsAndConstantSlices) {
  struct Case {
    const char* sWhat;
    std::vector<float> x, y;
    float fExpected;
  };
  // In the partial case both means are 3. The deviations (-2, -1, 0, 1, 2) and (-1, -2, 1, 0, 2)
  // give a product sum of 8 and square sums of 10 each, hence 8 / 10 = 0.8.
  const std::vector<Case> cases = {
      {"same pattern", {1, 2, 3, 4}, {1, 2, 3, 4}, 1.0f},
      {"scaled and shifted", {1, 2, 3, 4}, {12, 14, 16, 18}, 1.0f},
      {"reversed", {1, 2, 3, 4}, {4, 3, 2, 1}, -1.0f},
      {"orthogonal", {1, -1, 1, -1}, {1, 1, -1, -1}, 0.0f},
      // r = 0.8: x = (1, 2, 3, 4, 5), y = (2, 1, 4, 3, 5)
      {"partial", {1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}, 0.8f},
      {"first constant", {7, 7, 7, 7}, {1, 5, 2, 8}, 0.0f},
      {"second constant", {1, 5, 2, 8}, {-3, -3, -3, -3}, 0.0f},
      {"both constant", {2, 2, 2}, {2, 2, 2}, 0.0f},
      // 0.1 is not exact in binary: rounding must not make it a correlation.
      {"constant fraction",
       {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
       {1, 2, 3, 4, 5, 6, 7},
       0.0f},
  };
  for (const Case& c : cases) {
    TestCompare cmp;
    // CorrelateSlices checks both slices against this count. RndCorr_Generate sets it from the
    // recording, so a direct call has to set it first.
    cmp.nRndCorrChan = static_cast<int>(c.x.size());
    ecVector<float> x(cmp.nRndCorrChan, 0, c.x.data()), y(cmp.nRndCorrChan, 0, c.y.data());
    const float r = cmp.CorrelateSlices(x, y);
    EXPECT_FALSE(std::isnan(r)) << c.sWhat;
    EXPECT_NEAR(r, c.fExpected, 1e-5f) << c.sWhat;
  }
  TestCompare cmp;
  cmp.nRndCorrChan = 4;
  // The first slice matches the channel count and the second does not, so checking just one of
  // them would miss the mismatch.
  ecVector<float> x(4), y(3);
  EXPECT_EQ(ErrorOf([&] { cmp.CorrelateSlices(x, y); }),
            "[ecERVM_Compare::CorrelateSlices] Technical error (channel number mismatch)");
}

// Every sample holds the pattern (1, 2, ..., 6) or its negative: any two
// slices correlate to exactly +1 or -1.
float SignedPattern(int c, int k) { return static_cast<float>((k % 3 == 0 ? -1 : 1) * (c + 1)); }

TEST(RndCorrGenerate, FillsSortedCorrelationsWithProgress) {
  auto run = MakeRun(2000, 100.0, 6, SignedPattern, ecEventList(), "rec/subject7.cnt");
  run->pFile->SetInputFileName("rec/subject7.cnt");
  ecmlPar_Vtx_ExSim par;
  par.sTask = "RndCorrGenerate";
  par.nRndCorr = 100;
  // At 100 Hz this is 50 samples between the two slices of a pair, easy to reach within 2000.
  par.fMinBetween = 0.5f;
  RecordingProgress dlg;
  ecERVM_Compare cmp;
  cmp.Initialize(&par, &dlg);
  cmp.RndCorr_Generate(run.get());
  EXPECT_EQ(cmp.nRndCorrChan, 6);
  EXPECT_EQ(cmp.sRndCorrData, "rec/subject7.cnt");
  // The loop below indexes 100 entries, so a wrong size has to end the test here.
  ASSERT_EQ(cmp.vRndCorr.dim(), 100);
  int nPos = 0, nNeg = 0;
  for (int i = 0; i < 100; ++i) {
    const float r = cmp.vRndCorr[i];
    EXPECT_NEAR(std::fabs(r), 1.0f, 1e-5f) << i;
    if (i > 0) {
      EXPECT_LE(cmp.vRndCorr[i - 1], r);
    }
    (r > 0 ? nPos : nNeg) += 1;
  }
  // Same sign with probability 5/9.
  EXPECT_GT(nPos, 30);
  // About 44 negatives and 56 positives are expected, with a standard deviation near 5. Both
  // limits lie about five deviations away, so chance failures are very rare.
  EXPECT_GT(nNeg, 20);
  ASSERT_EQ(dlg.vStatus.size(), 2u);
  EXPECT_EQ(dlg.vStatus[0], "Generating empirical random correlations");
  EXPECT_EQ(dlg.vStatus[1], "Sorting correlations");
  EXPECT_EQ(dlg.nLow, 0);
  EXPECT_EQ(dlg.nHigh, 100);
  // With 100 correlations the position is reported at each quarter, counted from 0. The upper
  // limit of 100 is not itself reported.
  EXPECT_EQ(dlg.vPos, (std::vector<int>{0, 25, 50, 75}));
}

TEST(RndCorrGenerate, ReadsThroughTheConditioningChain) {
  // The chain flips the sign of the first channel: the pattern becomes
  // (-1, 2, 3, ...), still the same for every slice up to its sign.
  struct Flip : ecPPM {
    // The base step runs first so that the sign flip acts on its result.
    void ApplyAll(bool b) override {
      ecPPM::ApplyAll(b);
      for (int k = 0; k < m_pWorking->ncol(); ++k) (*m_pWorking)[0][k] *= -1.0f;
    }
  };
  // The values do not depend on the sample index, so each pair of slices is identical wherever the
  // random positions fall.
  auto run = MakeRun(500, 100.0, 4, [](int c, int) { return c == 0 ? 5.0f : 1.0f; });
  // The run takes ownership of the chain.
  run->SetPPM(std::make_unique<Flip>());
  ecmlPar_Vtx_ExSim par;
  par.sTask = "RndCorrGenerate";
  par.nRndCorr = 10;
  ecERVM_Compare cmp;
  cmp.Initialize(&par, nullptr);
  cmp.RndCorr_Generate(run.get());
  // Both slices are (-5, 1, 1, 1): a non-constant pattern correlating to 1.
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(cmp.vRndCorr[i], 1.0f, 1e-6f);
}

TEST(RndCorrGenerate, Refusals) {
  auto run = MakeRun(300, 100.0, 3, SignedPattern);
  ecAverage<float> avg;
  avg.Initialize(3, 10, 0.01, 0.0);
  struct Case {
    const char* sWhat;
    int nRndCorr;
    float fMinBetween;
    // Not owned: run and avg are declared before the table and outlive it. Null is a case of its
    // own and must give the same message as an average.
    ecRunBaseData<float>* pRun;
    std::string sExpected;
  };
  const std::string sPre = "[ecERVM_Compare::RndCorr_Generate] ";
  // In the last case 5 s means 500 samples between slices, but the recording has 300. No pair can
  // satisfy that, so the search must give up instead of looping forever.
  const std::vector<Case> cases = {
      {"none asked for", 0, 0.0f, run.get(), sPre + "No random correlations specified"},
      {"an average", 10, 0.0f, &avg, sPre + "Data must be continuous"},
      {"no run", 10, 0.0f, nullptr, sPre + "Data must be continuous"},
      {"slices too far apart", 10, 5.0f, run.get(),
       sPre + "Failed trying to achieve minimum inter-slice distance"},
  };
  for (const Case& c : cases) {
    ecmlPar_Vtx_ExSim par;
    par.sTask = "RndCorrGenerate";
    par.nRndCorr = c.nRndCorr;
    par.fMinBetween = c.fMinBetween;
    ecERVM_Compare cmp;
    cmp.Initialize(&par, nullptr);
    EXPECT_EQ(ErrorOf([&] { cmp.RndCorr_Generate(c.pRun); }), c.sExpected) << c.sWhat;
  }
  // The recording is continuous and long enough, so the missing channels are the sole reason to
  // refuse.
  auto none = MakeRun(300, 100.0, 0, SignedPattern);
  ecmlPar_Vtx_ExSim par;
  par.sTask = "RndCorrGenerate";
  par.nRndCorr = 10;
  ecERVM_Compare cmp;
  cmp.Initialize(&par, nullptr);
  EXPECT_EQ(ErrorOf([&] { cmp.RndCorr_Generate(none.get()); }), sPre + "No channels found");
}

TEST(RndCorrPCorrected, ShareOfMaximaNotExceeded) {
  ecERVM_Compare cmp;
  cmp.vRndCorrMax.resize(10);
  // The maxima are 0.1, 0.2, ..., 1.0 in ascending order, the order in which RndCorr_GenerateMax
  // leaves them.
  for (int i = 0; i < 10; ++i) cmp.vRndCorrMax[i] = 0.1f * static_cast<float>(i + 1);
  struct Case {
    float r, p;
  };
  // The expected values follow (1 + number of maxima >= r) / 10, capped at 1. For r = 0.5 six
  // maxima count, giving 0.7; for r = 1.5 none do, giving 0.1, so p never reaches 0. For r = 0.05
  // the 11 / 10 is capped.
  for (const Case& c :
       {Case{0.95f, 0.2f}, Case{0.5f, 0.7f}, Case{0.05f, 1.0f}, Case{1.5f, 0.1f}, Case{-2.0f, 1.0f},
        // a tie with the largest maximum does not exceed it either
        Case{cmp.vRndCorrMax[9], 0.2f}})
    EXPECT_FLOAT_EQ(cmp.RndCorr_p_Corrected(c.r), c.p) << "r = " << c.r;
  // Ten maxima were accepted above and nine are refused, which fixes the minimum size at ten.
  cmp.vRndCorrMax.resize(9);
  EXPECT_EQ(ErrorOf([&] { cmp.RndCorr_p_Corrected(0.5f); }),
            "[ecERVM_Compare::RndCorr_p_Corrected] Random distribution size too small");
}

TEST(RndCorrGenerateMax, MaximaOfGroupsDrawnFromTheCorrelations) {
  ecmlPar_Vtx_ExSim par;
  par.sTask = "RndCorrTest";
  par.nRndCorrMaxN = 200;
  ecERVM_Compare cmp;
  cmp.Initialize(&par, nullptr);
  cmp.vRndCorr.resize(400);
  // Evenly spaced values from 0 to 0.9975 stand in for a uniform distribution, where the mean
  // maximum of n draws is n / (n + 1). They are ascending, as the binary search below requires.
  for (int i = 0; i < 400; ++i) cmp.vRndCorr[i] = static_cast<float>(i) / 400.0f;
  auto Mean = [&] {
    double d = 0;
    for (int g = 0; g < cmp.vRndCorrMax.dim(); ++g) d += cmp.vRndCorrMax[g];
    return d / cmp.vRndCorrMax.dim();
  };
  // Group size 1: the maxima are the correlations themselves (mean near 0.5);
  // group size 20: the mean maximum is near 20 / 21.
  for (int nN : {1, 20}) {
    // The second call works on the same object and must replace the earlier maxima, not add to
    // them. With 20 per group it draws 4000 times from 400 values, so correlations are reused.
    cmp.RndCorr_GenerateMax(nN);
    ASSERT_EQ(cmp.vRndCorrMax.dim(), 200);
    for (int g = 0; g < 200; ++g) {
      const float m = cmp.vRndCorrMax[g];
      // The search needs exact equality, which holds because a maximum is a copy of a correlation
      // with no arithmetic applied.
      EXPECT_TRUE(std::binary_search(cmp.vRndCorr.data(), cmp.vRndCorr.data() + 400, m))
          << "not one of the correlations: " << m;
      if (g > 0) {
        EXPECT_LE(cmp.vRndCorrMax[g - 1], m);
      }
    }
    // For single draws the mean of 200 has a standard deviation near 0.02; for groups of 20 it is
    // near 0.003. The tolerances of 0.06 and 0.02 reflect this.
    EXPECT_NEAR(Mean(), nN == 1 ? 0.5 : 20.0 / 21.0, nN == 1 ? 0.06 : 0.02) << nN;
  }
}

TEST(RndCorrGenerateMax, Refusals) {
  struct Case {
    int nCorr, nGroups, nN;
    std::string sExpected;
  };
  const std::string sPre = "[ecERVM_Compare::RndCorr_GenerateMax] ";
  for (const Case& c :
       {Case{100, 200, 5, sPre + "Too few individual random correlations were generated"},
        Case{100, 0, 5, sPre + "Number of correlation groups (nRndCorrMaxN) unspecified"},
        Case{100, 10, 0, sPre + "Correlation group size (nN) unspecified"}}) {
    ecmlPar_Vtx_ExSim par;
    par.sTask = "RndCorrTest";
    par.nRndCorrMaxN = c.nGroups;
    ecERVM_Compare cmp;
    cmp.Initialize(&par, nullptr);
    // The values do not matter here, since each case is refused because of a count.
    cmp.vRndCorr.resize(c.nCorr);
    EXPECT_EQ(ErrorOf([&] { cmp.RndCorr_GenerateMax(c.nN); }), c.sExpected);
  }
}

class RndCorrFile : public TempDirTest {
 protected:
  // 1000 correlations, written under Path("null").
  void WriteThousand(ecERVM_Compare& cmp, ecmlPar_Vtx_ExSim& par) {
    par.sTask = "RndCorrGenerate";
    // Both settings end up in the header. 0.25 and 1.5 are exact in binary, so their printed form
    // is predictable.
    par.fMinBetween = 0.25f;
    par.fMinToEvt = 1.5f;
    cmp.Initialize(&par, nullptr);
    cmp.sRndCorrData = "rec/subject7.cnt";
    cmp.nRndCorrChan = 32;
    cmp.vRndCorr.resize(1000);
    // The values rise from -0.5 to 0.499 without repeats, so a shifted or swapped entry shows up
    // when they are compared by index.
    for (int i = 0; i < 1000; ++i) cmp.vRndCorr[i] = -0.5f + static_cast<float>(i) / 1000.0f;
    cmp.RndCorr_Write(Path("null"));
  }
};

TEST_F(RndCorrFile, WriteAndReadBack) {
  ecmlPar_Vtx_ExSim par;
  ecERVM_Compare cmp;
  WriteThousand(cmp, par);
  // The last number is the size of the binary part in bytes: 1000 floats of 4 bytes each.
  EXPECT_EQ(Slurp(Path("null") + ".rnd_corr.hdr"),
            "<VEXA_RndCorr>\n<sRndCorrData>rec/subject7.cnt</sRndCorrData>\n"
            "<fMinBetween>0.25</fMinBetween>\n<fMinToEvt>1.5</fMinToEvt>\n"
            "<nRndCorr>1000</nRndCorr>\n<nRndCorrChan>32</nRndCorrChan>\n"
            "<_BINARY_RndCorr>4000</_BINARY_RndCorr>\n</VEXA_RndCorr>\n");
  const std::string sBin = Slurp(Path("null") + ".rnd_corr");
  ASSERT_EQ(sBin.size(), 4000u);
  float f;
  // Entry 17 starts at byte 68. Copying the bytes avoids reading a float through a char pointer
  // that may not be aligned for it.
  std::memcpy(&f, sBin.data() + 4 * 17, 4);
  EXPECT_EQ(f, cmp.vRndCorr[17]);

  // The reading object has had no Initialize call, so RndCorr_Read has to work without parameters.
  ecERVM_Compare back;
  back.RndCorr_Read(Path("null"), false);
  EXPECT_EQ(back.sRndCorrData, "rec/subject7.cnt");
  EXPECT_EQ(back.nRndCorrChan, 32);
  ASSERT_EQ(back.vRndCorr.dim(), 1000);
  // Raw floats survive the round trip bit for bit, so exact equality is the right test.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(back.vRndCorr[i], cmp.vRndCorr[i]) << i;
  EXPECT_FALSE(std::filesystem::exists(Path("null") + ".rnd_corr.txt"));
}

TEST_F(RndCorrFile, TextCopyHoldsEveryFourthValue) {
  ecmlPar_Vtx_ExSim par;
  ecERVM_Compare cmp;
  WriteThousand(cmp, par);
  ecERVM_Compare back;
  back.RndCorr_Read(Path("null"), true);
  std::istringstream is(Slurp(Path("null") + ".rnd_corr.txt"));
  std::vector<std::string> lines;
  for (std::string s; std::getline(is, s);) lines.push_back(s);
  ASSERT_EQ(lines.size(), 250u);
  for (std::size_t j = 0; j < lines.size(); ++j) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%e", cmp.vRndCorr[static_cast<int>(4 * j)]);
    ASSERT_EQ(lines[j], buf) << j;
  }
}

TEST_F(RndCorrFile, DamagedPairsFailWithTheFileNamed) {
  ecmlPar_Vtx_ExSim par;
  ecERVM_Compare cmp;
  WriteThousand(cmp, par);
  const std::string sHdr = Slurp(Path("null") + ".rnd_corr.hdr");
  const std::string sBin = Slurp(Path("null") + ".rnd_corr");
  // Changes the announced count alone. The byte size in the header stays 4000, and the binary file
  // is untouched.
  auto Count = [&](const std::string& n) {
    std::string s = sHdr;
    const std::string a = "<nRndCorr>1000</nRndCorr>";
    return s.replace(s.find(a), a.size(), "<nRndCorr>" + n + "</nRndCorr>");
  };
  const std::string sPre = "[ecERVM_Compare::RndCorr_Read] ";
  const std::string sBad = Path("bad");
  struct Case {
    const char* sWhat;
    std::string sHeader, sBinary;
    // Separates a missing binary file from an empty one.
    bool bBinary;
    std::string sExpected;  // start of the message
  };
  // The announced count must match the file size exactly, so 999 fails although enough data is
  // present. 2000000000 floats would need 8000000000 bytes, beyond 32-bit arithmetic. 3998 bytes
  // end in the middle of the last float.
  const std::vector<Case> cases = {
      {"no section", "<Other>\n</Other>\n", sBin, true,
       sPre + "Missing tag <VEXA_RndCorr> in " + sBad + ".rnd_corr.hdr"},
      {"empty header", "", sBin, true, sPre + "Missing tag <VEXA_RndCorr>"},
      {"no binary file", sHdr, "", false, sPre + "Unable to open for read " + sBad + ".rnd_corr"},
      {"one more announced", Count("1001"), sBin, true,
       sPre + "Incomplete data read from " + sBad + ".rnd_corr"},
      {"fewer announced", Count("999"), sBin, true,
       sPre + "Incomplete data read from " + sBad + ".rnd_corr"},
      {"huge count", Count("2000000000"), sBin, true,
       sPre + "Incomplete data read from " + sBad + ".rnd_corr"},
      {"negative count", Count("-5"), sBin, true,
       sPre + "Incomplete data read from " + sBad + ".rnd_corr"},
      {"truncated binary", sHdr, sBin.substr(0, 3998), true,
       sPre + "Incomplete data read from " + sBad + ".rnd_corr"},
  };
  for (const Case& c : cases) {
    // The cases share one base name, so a binary file left by the previous case would hide the
    // missing one.
    std::filesystem::remove(sBad + ".rnd_corr");
    Spit(sBad + ".rnd_corr.hdr", c.sHeader);
    if (c.bBinary) Spit(sBad + ".rnd_corr", c.sBinary);
    ecERVM_Compare r;
    // Marker values that differ from the 1000 and 32 in the header, so a partly applied read can
    // be noticed.
    r.vRndCorr.resize(3);
    r.nRndCorrChan = 9;
    // The text copy is requested here, so its absence afterwards is due to the failed read.
    const std::string s = ErrorOf([&] { r.RndCorr_Read(sBad, true); });
    // rfind from position 0 succeeds just when the message starts with the expected text; whatever
    // follows it is left open.
    EXPECT_EQ(s.rfind(c.sExpected, 0), 0u) << c.sWhat << ": " << s;
    // A failed read keeps what the object held and writes no text copy.
    EXPECT_EQ(r.vRndCorr.dim(), 3) << c.sWhat;
    EXPECT_EQ(r.nRndCorrChan, 9) << c.sWhat;
    EXPECT_FALSE(std::filesystem::exists(sBad + ".rnd_corr.txt")) << c.sWhat;
  }
}

TEST_F(RndCorrFile, UnwritableDestinationsAreReported) {
  ecmlPar_Vtx_ExSim par;
  par.sTask = "RndCorrGenerate";
  ecERVM_Compare cmp;
  cmp.Initialize(&par, nullptr);
  cmp.vRndCorr.resize(4);
  const std::string sMissing = Path("no/such/folder/null");
  // Neither file can be created in a missing folder. The message names the header, which shows
  // that it is opened first.
  EXPECT_EQ(
      ErrorOf([&] { cmp.RndCorr_Write(sMissing); }),
      "[ecERVM_Compare::RndCorr_Write] Unable to open for write " + sMissing + ".rnd_corr.hdr");
  // The binary name is taken by a folder.
  std::filesystem::create_directories(Path("taken.rnd_corr"));
  // The header name is free here, so writing gets past it and fails at the binary file.
  EXPECT_EQ(
      ErrorOf([&] { cmp.RndCorr_Write(Path("taken")); }),
      "[ecERVM_Compare::RndCorr_Write] Unable to open for write " + Path("taken") + ".rnd_corr");
}

TEST_F(RndCorrFile, LogAppendsOneLinePerCall) {
  const std::string sLog = Path("log.txt");
  const char* pOld = std::getenv("ERVM_DIAGNOSTIC_LOG");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  const std::string sOld = pOld ? pOld : "";
  setenv("ERVM_DIAGNOSTIC_LOG", sLog.c_str(), 1);
  TestCompare::Log("first");
  // The percent sign shows that the message is written as plain text and not used as a format
  // string.
  TestCompare::Log("second 50%");
  // The environment belongs to the whole process, so it is restored before the check. A variable
  // that was unset is removed again, not left as an empty string.
  if (pOld)
    setenv("ERVM_DIAGNOSTIC_LOG", sOld.c_str(), 1);
  else
    unsetenv("ERVM_DIAGNOSTIC_LOG");
  EXPECT_EQ(Slurp(sLog), "[ecERVM_Compare] first\n[ecERVM_Compare] second 50%\n");
}

}  // namespace
