// Markov-chain sequence generation and SOA distributions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "sequence/SequenceFixture.h"

using namespace seqtest;

// The stale event put in beforehand shows that the old sequence is cleared even when generation
// then fails.
TEST(SequenceGeneration, EmptyEventTypeListFailsToPickAnInitialState) {
  Par_Vtx_S3Gen par;
  par.nMaxEvents = 5;
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  gen.vEvent.emplace_back(3, 2.0f);
  EXPECT_EQ(ErrorOf([&] { gen.GenerateEvents(); }),
            "[ecVtx_S3Gen::GenerateEvents] Technical error generating initial state.");
  EXPECT_TRUE(gen.vEvent.empty());  // emptied before the failure
}

// The chosen type is the first whose cumulative value is not below the draw. A draw of 0.2 stops
// at type 0; a draw of 0.5 passes both 0.3 entries and lands on type 2.
TEST(SequenceGeneration, InitialTypeFollowsCumulativeProbabilities) {
  // (0.3, 0.3, 1.0): type 1 has zero width and is never the first type.
  Par_Vtx_S3Gen par = Chain({Type("A", "d"), Type("B", "d"), Type("C", "d")}, {Constant("d", 1.0f)},
                            {0.3f, 0.3f, 1.0f}, {0.3f, 0.3f, 1.0f});
  par.nMaxEvents = 2;
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  std::map<int, int> count;
  for (int seed = 0; seed < 300; ++seed) {
    par.nSeed = seed;
    gen.GenerateEvents();
    // A second generator with the same seed reproduces the first draw, which ties the initial type
    // to that very draw.
    ecRandom r;
    r.Initialize(static_cast<std::uint32_t>(seed));
    const double u = r.Uniform();
    // 0.3f is slightly larger than 0.3, so the limit is widened from the float stored in the
    // record; a plain 0.3 would misjudge draws between the two.
    const int iExpected = u <= static_cast<double>(0.3f) ? 0 : 2;
    ASSERT_EQ(gen.vEvent.front().iType, iExpected) << "seed " << seed;
    ++count[gen.vEvent.front().iType];
  }
  // count() is used because operator[] would insert the missing key. The bounds below are loose:
  // about 90 and 210 of the 300 seeds are expected.
  EXPECT_EQ(count.count(1), 0u);
  EXPECT_GT(count[0], 50);
  EXPECT_GT(count[2], 150);
}

// The list ends at 0.9, so a draw of 0.95 matches no type. The call must report that and not fall
// back to the last type.
TEST(SequenceGeneration, InitialDrawAboveTheLastCumulativeValueFails) {
  Par_Vtx_S3Gen par =
      Chain({Type("A", "d"), Type("B", "d")}, {Constant("d", 1.0f)}, {0.2f, 0.9f}, {0.5f, 1.0f});
  par.nMaxEvents = 3;
  par.nSeed = FindSeed([](ecRandom& r) { return r.Uniform() > 0.9; });
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  EXPECT_EQ(ErrorOf([&] { gen.GenerateEvents(); }),
            "[ecVtx_S3Gen::GenerateEvents] Technical error generating initial state.");

  // A seed whose first draw lies below 0.9 succeeds with the same record.
  par.nSeed = FindSeed([](ecRandom& r) { return r.Uniform() < 0.85; });
  EXPECT_NO_THROW(gen.GenerateEvents());
  EXPECT_EQ(gen.vEvent.size(), 3u);
}

TEST(SequenceGeneration, TransitionDrawAboveTheColumnFailsAndKeepsEventsSoFar) {
  // Constant SOAs draw nothing, so the second draw decides the transition.
  Par_Vtx_S3Gen par =
      Chain({Type("A", "d"), Type("B", "d")}, {Constant("d", 0.75f)}, {1.0f, 1.0f}, {0.2f, 0.5f});
  par.nMaxEvents = 4;
  // The first draw picks the initial type, which is A for any draw up to 1.0. It is discarded here
  // so that the predicate tests the second one, which exceeds the column's last value of 0.5.
  par.nSeed = FindSeed([](ecRandom& r) {
    r.Uniform();
    return r.Uniform() > 0.5;
  });
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  EXPECT_EQ(ErrorOf([&] { gen.GenerateEvents(); }),
            "[ecVtx_S3Gen::GenerateEvents] Technical error generating transition state.");
  // The first event and its SOA were stored before the transition failed, and both the list and
  // fDuration keep them.
  ASSERT_EQ(gen.vEvent.size(), 1u);
  EXPECT_EQ(gen.vEvent[0].iType, 0);
  EXPECT_FLOAT_EQ(gen.vEvent[0].fSOA, 0.75f);
  EXPECT_FLOAT_EQ(gen.fDuration, 0.75f);
}

TEST(SequenceGeneration, TransitionsReadTheColumnOfTheCurrentType) {
  // p2fTransitionCum[next][current]. From A: A with 0.25, B with 0.75. From B:
  // A with 0.9, B with 0.1. Read the other way round, the rates would differ.
  Par_Vtx_S3Gen par =
      Chain({Type("A", "d"), Type("B", "d")}, {Constant("d", 1.0f)}, {0.5f, 1.0f}, {0, 0});
  // The column for A is (0.25, 1.0) and the column for B is (0.9, 1.0). Reading rows instead would
  // send B to A each time and would leave draws above 0.9 from A without a match.
  par.p2fTransitionCum = {{0.25f, 0.9f}, {1.0f, 1.0f}};
  par.nMaxEvents = 20000;
  par.nSeed = 7;
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  gen.GenerateEvents();
  ASSERT_EQ(gen.vEvent.size(), 20000u);
  double n[2][2] = {{0, 0}, {0, 0}};  // [current][next]
  for (std::size_t i = 1; i < gen.vEvent.size(); ++i)
    n[gen.vEvent[i - 1].iType][gen.vEvent[i].iType] += 1;
  // About 10900 transitions start from A and 9100 from B, which puts the standard errors near
  // 0.004 and 0.003. The tolerance of 0.02 is about five of them or more, and the fixed seed keeps
  // the result repeatable.
  EXPECT_NEAR(n[0][0] / (n[0][0] + n[0][1]), 0.25, 0.02);
  EXPECT_NEAR(n[1][0] / (n[1][0] + n[1][1]), 0.9, 0.02);
}

// The chain is made to alternate, so the types run A, B, A, B, A, B and the SOAs must follow as 1,
// 2, 1, 2, 1, 2, with a sum of 9. Generated events carry a type index and leave sName empty.
TEST(SequenceGeneration, EachSoaComesFromTheDistributionOfItsOwnType) {
  Par_Vtx_S3Gen par = TwoTypes(1.0f, 2.0f);
  par.p2fTransitionCum = {{0.0f, 1.0f}, {1.0f, 1.0f}};  // A -> B -> A -> ...
  par.pfInitialCum = {1.0f, 1.0f};
  par.nMaxEvents = 6;
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  gen.GenerateEvents();
  ASSERT_EQ(gen.vEvent.size(), 6u);
  for (std::size_t i = 0; i < gen.vEvent.size(); ++i) {
    EXPECT_EQ(gen.vEvent[i].iType, static_cast<int>(i % 2));
    EXPECT_FLOAT_EQ(gen.vEvent[i].fSOA, i % 2 ? 2.0f : 1.0f);
    EXPECT_TRUE(gen.vEvent[i].sName.empty());
  }
  EXPECT_FLOAT_EQ(gen.fDuration, 9.0f);
}

struct CountCase {
  int nMaxEvents;
  std::size_t nExpected;
};

// A limit of 0 or 1 still yields two events; from 2 upward the count is exact.
TEST(SequenceGeneration, StopsByCountWithAtLeastTwoEvents) {
  const CountCase cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {10, 10}};
  for (const CountCase& c : cases) {
    Par_Vtx_S3Gen par = TwoTypes();
    par.nMaxEvents = c.nMaxEvents;
    par.fMaxDuration = 0.01f;  // ignored when counting
    ecVtx_S3Gen gen;
    gen.pPar = &par;
    gen.GenerateEvents();
    EXPECT_EQ(gen.vEvent.size(), c.nExpected) << "nMaxEvents " << c.nMaxEvents;
  }
}

TEST(SequenceGeneration, ConstantDistributionGivesDurationOfCountTimesConstant) {
  Par_Vtx_S3Gen par = Chain({Type("A", "d")}, {Constant("d", 1.5f)}, {1.0f}, {1.0f});
  par.nMaxEvents = 10;
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  gen.GenerateEvents();
  EXPECT_EQ(gen.vEvent.size(), 10u);
  // Exact comparison works because 1.5 and its multiples up to 15 have no rounding error in a
  // float.
  EXPECT_EQ(gen.fDuration, 15.0f);
}

struct DurationCase {
  float fSOA;
  float fMaxDuration;
  std::size_t nExpected;
};

TEST(SequenceGeneration, StopsOnceTheDurationIsReached) {
  // Reaching the limit exactly is enough: four events of 0.5 s stop at 2.0 s. For 2.1 s a fifth is
  // added and the total overshoots to 2.5 s. The last two rows show that the minimum of two events
  // holds here too, even with a maximum of zero.
  const DurationCase cases[] = {{0.5f, 2.0f, 4}, {0.5f, 2.1f, 5}, {0.5f, 0.1f, 2}, {3.0f, 0.0f, 2}};
  for (const DurationCase& c : cases) {
    Par_Vtx_S3Gen par = Chain({Type("A", "d")}, {Constant("d", c.fSOA)}, {1.0f}, {1.0f});
    par.bUseDuration = true;
    par.fMaxDuration = c.fMaxDuration;
    par.nMaxEvents = 1000;  // ignored by duration
    ecVtx_S3Gen gen;
    gen.pPar = &par;
    gen.GenerateEvents();
    EXPECT_EQ(gen.vEvent.size(), c.nExpected) << c.fSOA << " s up to " << c.fMaxDuration << " s";
    EXPECT_FLOAT_EQ(gen.fDuration, c.fSOA * static_cast<float>(c.nExpected));
  }
}

// Two generators share one record, and b runs twice. Its second run must equal the single run of
// a, so no random state may carry over from one call to the next.
TEST(SequenceGeneration, SameSeedAndRecordGiveTheSameSequence) {
  Par_Vtx_SOADist u;
  u.sName = "u";
  u.sType = "uniform";
  u.fMin = 0.3f;
  u.fMax = 0.9f;
  Par_Vtx_S3Gen par = Chain({Type("A", "u"), Type("B", "u"), Type("C", "u")}, {u},
                            {0.2f, 0.6f, 1.0f}, {0.3f, 0.7f, 1.0f});
  par.nMaxEvents = 50;
  par.nSeed = 12345;
  ecVtx_S3Gen a, b;
  a.pPar = b.pPar = &par;
  a.GenerateEvents();
  b.GenerateEvents();
  b.GenerateEvents();  // reseeded every time
  ASSERT_EQ(a.vEvent.size(), b.vEvent.size());
  for (std::size_t i = 0; i < a.vEvent.size(); ++i) {
    EXPECT_EQ(a.vEvent[i].iType, b.vEvent[i].iType);
    EXPECT_EQ(a.vEvent[i].fSOA, b.vEvent[i].fSOA);
    EXPECT_GE(a.vEvent[i].fSOA, 0.3f);
    EXPECT_LT(a.vEvent[i].fSOA, 0.9f);
  }
  EXPECT_EQ(a.fDuration, b.fDuration);

  par.nSeed = 12346;
  b.GenerateEvents();
  bool bDiffers = false;
  // Indexing b by the size of a is valid because both runs stop at the same count of 50. One
  // differing SOA is enough to show that the seed matters.
  for (std::size_t i = 0; i < a.vEvent.size(); ++i)
    bDiffers |= a.vEvent[i].fSOA != b.vEvent[i].fSOA;
  EXPECT_TRUE(bDiffers);
}

TEST(SequenceGeneration, CopiesCarryParametersSequenceAndGeneratorState) {
  Par_Vtx_SOADist u;
  u.sName = "u";
  u.sType = "uniform";
  u.fMin = 0.0f;
  u.fMax = 1.0f;
  Par_Vtx_S3Gen par = Chain({Type("A", "u")}, {u}, {1.0f}, {1.0f});
  par.nMaxEvents = 3;
  ecVtx_S3Gen a;
  a.pPar = &par;
  a.GenerateEvents();
  ecVtx_S3Gen b(a);
  EXPECT_EQ(b.pPar, &par);
  EXPECT_EQ(b.vEvent.size(), 3u);
  EXPECT_EQ(b.fDuration, a.fDuration);
  // Each object draws once here, so a and b advance in step. The assignment to c must come after
  // this line: c then takes over the advanced state of a and has to match the next draw of b.
  EXPECT_EQ(a.GenerateSOA(0), b.GenerateSOA(0));  // same generator state
  ecVtx_S3Gen c;
  c = a;
  EXPECT_EQ(c.GenerateSOA(0), b.GenerateSOA(0));
}

// With SOAs of zero the duration stays at 0 and cannot reach 10 s, so the cap on the number of
// events is what ends the loop. The events generated up to the cap remain in the list.
TEST(SequenceGeneration, DurationThatIsNeverReachedFailsInsteadOfGrowingWithoutBound) {
  Par_Vtx_S3Gen par = Chain({Type("A", "d")}, {Constant("d", 0.0f)}, {1.0f}, {1.0f});
  par.bUseDuration = true;
  par.fMaxDuration = 10.0f;
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  const std::string s = ErrorOf([&] { gen.GenerateEvents(); });
  EXPECT_PRED2(StartsWith, s, "[ecVtx_S3Gen::GenerateEvents] The sequence reached 1000000 events");
  EXPECT_EQ(gen.vEvent.size(), static_cast<std::size_t>(ecVtx_S3Gen::kMaxSequenceEvents));
}

// Each case spoils one thing in an otherwise valid record, so the message can be traced to that
// edit. Messages are compared by prefix, which leaves their endings free to change.
TEST(SequenceGeneration, RejectsRecordsItCannotUse) {
  struct Case {
    const char* sWhat;
    std::function<void(Par_Vtx_S3Gen&)> edit;
    const char* sMessage;
  };
  const Case cases[] = {
      {"short initial list", [](Par_Vtx_S3Gen& p) { p.pfInitialCum.pop_back(); },
       "[ecVtx_S3Gen::GenerateEvents] Technical error (pfInitialCum holds fewer values"},
      {"short transition rows", [](Par_Vtx_S3Gen& p) { p.p2fTransitionCum.pop_back(); },
       "[ecVtx_S3Gen::GenerateEvents] Technical error (p2fTransitionCum holds fewer rows"},
      {"short transition row", [](Par_Vtx_S3Gen& p) { p.p2fTransitionCum[1].pop_back(); },
       "[ecVtx_S3Gen::GenerateEvents] Technical error (p2fTransitionCum row 1 holds fewer values"},
      {"too many events",
       [](Par_Vtx_S3Gen& p) { p.nMaxEvents = ecVtx_S3Gen::kMaxSequenceEvents + 1; },
       "[ecVtx_S3Gen::GenerateEvents] nMaxEvents (1000001) exceeds"},
  };
  for (const Case& c : cases) {
    Par_Vtx_S3Gen par = TwoTypes();
    // Set before the edit, because the last case overwrites it with a value one above the cap.
    par.nMaxEvents = 4;
    c.edit(par);
    ecVtx_S3Gen gen;
    gen.pPar = &par;
    EXPECT_PRED2(StartsWith, ErrorOf([&] { gen.GenerateEvents(); }), c.sMessage) << c.sWhat;
  }
  ecVtx_S3Gen gen;
  EXPECT_EQ(ErrorOf([&] { gen.GenerateEvents(); }),
            "[ecVtx_S3Gen::GenerateEvents] Technical error (pPar==NULL)");
  EXPECT_EQ(ErrorOf([&] { gen.GenerateSOA(0); }),
            "[ecVtx_S3Gen::GenerateSOA] Technical error (pPar==NULL)");
}

// ---- GenerateSOA -----------------------------------------------------------

Par_Vtx_SOADist Dist(const std::string& sType) {
  // All parameters are filled in, whichever kind is requested, and each is usable by the log
  // kinds. Divided by the scale of 0.5, the range 0.25 to 6 becomes 0.5 to 12, and its logarithms
  // to base 10 are about -0.30 and 1.08.
  Par_Vtx_SOADist d;
  d.sName = "d";
  d.sType = sType;
  d.fLambda = 3.0f;
  d.fMin = 0.25f;
  d.fMax = 6.0f;
  d.fLogBase = 10.0f;
  d.fLogScale = 0.5f;
  d.fMean = 1.5f;
  d.fSD = 0.75f;
  d.fConstant = 1.25f;
  return d;
}

struct SoaCase {
  const char* sType;
  // The value expected from a generator in the same state as the one used.
  std::function<double(ecRandom&, const Par_Vtx_SOADist&)> expected;
};

// The expected value comes from a separate generator in the same state. The test therefore fixes
// not just the range but also which draw is made, with which arguments and in which order.
TEST(SequenceSOA, EveryKindDrawsWithItsParametersInDoublePrecision) {
  // This maps a value to the log domain, and scale * base^y maps it back: 0.25 gives log10(0.5),
  // about -0.301, and 0.5 * 10^-0.301 is 0.25 again. The casts keep the whole calculation in
  // double precision; float logarithms could change the last bits.
  auto lb = [](double x, const Par_Vtx_SOADist& d) {
    return std::log(x / static_cast<double>(d.fLogScale)) /
           std::log(static_cast<double>(d.fLogBase));
  };
  const SoaCase cases[] = {
      {"constant",
       [](ecRandom&, const Par_Vtx_SOADist& d) { return static_cast<double>(d.fConstant); }},
      {"uniform", [](ecRandom& r, const Par_Vtx_SOADist& d) { return r.Uniform(d.fMin, d.fMax); }},
      {"poisson",
       [](ecRandom& r, const Par_Vtx_SOADist& d) { return r.Poisson(d.fLambda, d.fMin, d.fMax); }},
      {"gaussian",
       [](ecRandom& r, const Par_Vtx_SOADist& d) {
         return r.Gaussian(d.fMean, d.fSD, d.fMin, d.fMax);
       }},
      {"uniform_log",
       [&](ecRandom& r, const Par_Vtx_SOADist& d) {
         return d.fLogScale *
                std::pow(static_cast<double>(d.fLogBase), r.Uniform(lb(d.fMin, d), lb(d.fMax, d)));
       }},
      {"gaussian_log",
       [&](ecRandom& r, const Par_Vtx_SOADist& d) {
         // The standard deviation goes through the same mapping as the mean and the bounds: 0.75 /
         // 0.5 = 1.5, whose logarithm is about 0.176.
         const double g = r.Gaussian(lb(d.fMean, d), lb(d.fSD, d), lb(d.fMin, d), lb(d.fMax, d));
         return d.fLogScale * std::pow(static_cast<double>(d.fLogBase), g);
       }},
  };
  for (const SoaCase& c : cases) {
    const Par_Vtx_SOADist d = Dist(c.sType);
    // The distribution under test belongs to type 1 and stands second in the list, so code that
    // took the first type or the first record would return 9.0.
    Par_Vtx_S3Gen par =
        Chain({Type("A", "other"), Type("B", "d")}, {Constant("other", 9.0f), d}, {1, 1}, {1, 1});
    ecVtx_S3Gen gen;
    gen.pPar = &par;
    bool bVaries = false;
    float fFirst = 0;
    for (int seed = 0; seed < 20; ++seed) {
      gen.Random.Initialize(static_cast<std::uint32_t>(seed));
      ecRandom r;
      r.Initialize(static_cast<std::uint32_t>(seed));
      const float fSOA = gen.GenerateSOA(1);
      EXPECT_EQ(fSOA, static_cast<float>(c.expected(r, d))) << c.sType << " seed " << seed;
      if (std::string(c.sType) != "constant") {
        // The trip through log and pow and the final conversion to float can push a value slightly
        // past a bound, hence the small margins.
        EXPECT_GE(fSOA, d.fMin * 0.99999f) << c.sType;
        EXPECT_LE(fSOA, d.fMax * 1.00001f) << c.sType;
      }
      if (seed == 0) fFirst = fSOA;
      bVaries |= fSOA != fFirst;
    }
    // Over 20 seeds the random kinds must give at least two different values and the constant kind
    // just one. This catches a kind that ignores the generator.
    EXPECT_EQ(bVaries, std::string(c.sType) != "constant") << c.sType;
    EXPECT_EQ(gen.GenerateSOA(0), 9.0f);
  }
}

TEST(SequenceSOA, KindsAreCaseSensitiveAndUnknownKindsFail) {
  for (const char* sType : {"Uniform", "CONSTANT", "Gaussian_log", "exponential", ""}) {
    Par_Vtx_S3Gen par = Chain({Type("A", "d")}, {Dist(sType)}, {1}, {1});
    ecVtx_S3Gen gen;
    gen.pPar = &par;
    EXPECT_EQ(
        ErrorOf([&] { gen.GenerateSOA(0); }),
        std::string("[ecVtx_S3Gen::GenerateSOA] Unimplemented SOA distribution type ") + sType);
  }
}

// The names differ by case, by repetition and by a longer ending: "Short" finds 2.0, "short" finds
// the first of its two records, and "shorter" finds none, although "short" is its beginning. With
// three types the valid indices are 0 to 2, so both 3 and -1 are refused.
TEST(SequenceSOA, DistributionIsFoundByExactNameOrTheCallFails) {
  Par_Vtx_SOADist d1 = Constant("short", 1.0f), d2 = Constant("Short", 2.0f),
                  d3 = Constant("short", 3.0f);
  Par_Vtx_S3Gen par = Chain({Type("A", "Short"), Type("B", "short"), Type("C", "shorter")},
                            {d1, d2, d3}, {0.3f, 0.6f, 1.0f}, {0.3f, 0.6f, 1.0f});
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  EXPECT_EQ(gen.GenerateSOA(0), 2.0f);
  EXPECT_EQ(gen.GenerateSOA(1), 1.0f);  // the first record of that name
  EXPECT_EQ(ErrorOf([&] { gen.GenerateSOA(2); }),
            "[ecVtx_S3Gen::GenerateSOA] Unable to identify distribution shorter");
  EXPECT_EQ(ErrorOf([&] { gen.GenerateSOA(3); }),
            "[ecVtx_S3Gen::GenerateSOA] Technical error (iType out of range)");
  EXPECT_EQ(ErrorOf([&] { gen.GenerateSOA(-1); }),
            "[ecVtx_S3Gen::GenerateSOA] Technical error (iType out of range)");
}

// Each edit breaks the logarithm in its own way. A base of 1 has logarithm 0 and would be divided
// by; a base of 0 or below has no finite logarithm. A scale of 0 is a divisor too, and bounds of 0
// or below have no finite logarithm.
TEST(SequenceSOA, LogKindsWithUnusableParametersFailInsteadOfGivingNaN) {
  struct Case {
    const char* sWhat;
    std::function<void(Par_Vtx_SOADist&)> edit;
  };
  const Case cases[] = {
      {"base 1", [](Par_Vtx_SOADist& d) { d.fLogBase = 1.0f; }},
      {"base 0", [](Par_Vtx_SOADist& d) { d.fLogBase = 0.0f; }},
      {"negative base", [](Par_Vtx_SOADist& d) { d.fLogBase = -2.0f; }},
      {"scale 0", [](Par_Vtx_SOADist& d) { d.fLogScale = 0.0f; }},
      {"minimum 0", [](Par_Vtx_SOADist& d) { d.fMin = 0.0f; }},
      {"negative maximum", [](Par_Vtx_SOADist& d) { d.fMax = -1.0f; }},
  };
  for (const char* sType : {"uniform_log", "gaussian_log"})
    for (const Case& c : cases) {
      Par_Vtx_SOADist d = Dist(sType);
      c.edit(d);
      Par_Vtx_S3Gen par = Chain({Type("A", "d")}, {d}, {1}, {1});
      ecVtx_S3Gen gen;
      gen.pPar = &par;
      EXPECT_PRED2(
          StartsWith, ErrorOf([&] { gen.GenerateSOA(0); }),
          std::string("[ecVtx_S3Gen::GenerateSOA] Invalid parameters of SOA distribution d (") +
              sType + ")")
          << sType << ", " << c.sWhat;
    }
  // The mean and SD matter to the Gaussian kind alone.
  Par_Vtx_SOADist d = Dist("uniform_log");
  // These values would have no finite logarithm, so the call succeeds only if the uniform kind
  // leaves them unchecked.
  d.fMean = 0.0f;
  d.fSD = -1.0f;
  Par_Vtx_S3Gen par = Chain({Type("A", "d")}, {d}, {1}, {1});
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  EXPECT_NO_THROW(gen.GenerateSOA(0));
}

// The lower bound is near the largest float, about 3.4e38, and the upper one is infinite. The kind
// and the name are valid, so what has to be caught is the drawn result, before it enters a
// sequence as an infinite or undefined SOA.
TEST(SequenceSOA, ValuesBeyondFloatRangeFail) {
  Par_Vtx_SOADist d = Dist("uniform");
  d.fMin = 3e38f;
  d.fMax = std::numeric_limits<float>::infinity();
  Par_Vtx_S3Gen par = Chain({Type("A", "d")}, {d}, {1}, {1});
  ecVtx_S3Gen gen;
  gen.pPar = &par;
  EXPECT_PRED2(
      StartsWith, ErrorOf([&] { gen.GenerateSOA(0); }),
      "[ecVtx_S3Gen::GenerateSOA] SOA distribution d gave a value that is not a finite float");
}
