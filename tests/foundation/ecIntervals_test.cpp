/*
 * Checks the operations of ecIntervals on lists of flagged sample ranges whose two ends are
 * inclusive. Tables state the result for chosen lists, and random tests compare Merge, Sort and
 * Complement with slow reference versions written out below. Make fills a set without checking it,
 * Show turns a list into one string, and Thrown turns an ecError into its message, so results and
 * refusals can share a table column. The order of the list matters throughout, since several
 * operations keep it or return an index into it.
 */
#include "foundation/ecIntervals.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/Int03.h"
#include "foundation/ecError.h"

namespace {

// A plain aggregate, so table rows can be written as {10, 20} with the flag left false.
struct Iv {
  int i1;
  int i2;
  bool bFlag = false;
};

// Writes straight into the fields, which allows sets that CheckAssumptions would reject, such as
// {5, 4}.
ecIntervals Make(int iMax, int nPadding, const std::vector<Iv>& v) {
  ecIntervals s(iMax);
  s.nPadding = nPadding;
  for (const Iv& t : v) s.vInterval.emplace_back(t.i1, t.i2, t.bFlag);
  return s;
}

// One string such as "(1,2,F)(5,9)" compares bounds, flags, order and length at once; an empty
// list gives "".
std::string Show(const std::vector<Int02>& v) {
  std::string s;
  for (const Int02& t : v)
    s += "(" + std::to_string(t.i1) + "," + std::to_string(t.i2) + (t.bFlag ? ",F" : "") + ")";
  return s;
}

std::string Show(const std::vector<Iv>& v) {
  std::string s;
  for (const Iv& t : v)
    s += "(" + std::to_string(t.i1) + "," + std::to_string(t.i2) + (t.bFlag ? ",F" : "") + ")";
  return s;
}

// The message of the ecError that f throws, or "no throw".
template <class F>
std::string Thrown(F f) {
  // An exception of another type is not caught and fails the test. What f returns is dropped, so a
  // caller who needs it must store it inside f.
  try {
    f();
  } catch (const ecError& e) {
    return e.what();
  }
  return "no throw";
}

const std::string kMergeRefused =
    "[ecIntervals::Merge] Inconsistent overlap across temporal discontinuity";

// The merge as plainly described: join the first overlapping pair in list
// order, then start again from the first pair.
void ReferenceMerge(std::vector<Int02>& v) {
  // Each pass replaces two intervals by one, so the list shrinks and the loop ends at the latest
  // when one is left.
  for (;;) {
    bool bFound = false;
    size_t fi = 0, fj = 0;
    for (size_t i = 0; i < v.size() && !bFound; ++i)
      for (size_t j = i + 1; j < v.size() && !bFound; ++j) {
        const Int02& a = v[i];
        const Int02& b = v[j];
        // Two intervals overlap when one contains the start of the other. Ends are inclusive, so
        // (10,20) and (20,30) overlap, while (10,20) and (21,30) merely touch and stay apart.
        if ((a.i1 <= b.i1 && a.i2 >= b.i1) || (b.i1 <= a.i1 && b.i2 >= a.i1)) {
          bFound = true;
          fi = i;
          fj = j;
        }
      }
    if (!bFound) return;
    const Int02 a = v[fi], b = v[fj];
    const int m = std::min(a.i1, b.i1);
    // A flag may survive at the start of the joined interval but not inside it. For (10,20) and
    // (15,30,F), m is 10 and the flag would fall at 15, so the merge is refused; with the flag on
    // (10,20) instead the result is (10,30,F). With equal starts both conditions apply, so a flag
    // on either side refuses.
    if ((a.i1 == m && b.bFlag) || (b.i1 == m && a.bFlag)) throw ecError(kMergeRefused);
    // The union takes the place of the earlier entry and the later one is erased, which keeps the
    // survivors in list order.
    v[fi] = Int02(m, std::max(a.i2, b.i2), a.bFlag || b.bFlag);
    v.erase(v.begin() + static_cast<long>(fj));
  }
}

// The exchange sort on starts, as plainly described.
void ReferenceSort(std::vector<Int02>& v) {
  // Equal starts are not exchanged with each other, yet their order can change when a smaller
  // start is swapped past them: (5,10)(5,20)(3,4) becomes (3,4)(5,20)(5,10). A stable sort would
  // therefore give a different list.
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = i + 1; j < v.size(); ++j)
      if (v[j].i1 < v[i].i1) std::swap(v[i], v[j]);
}

// The complement as plainly described: split the containing piece for each
// merged exclusion in turn (clipped to the range), then sort.
void ReferenceComplement(int iMax, int nPadding, std::vector<Int02>& v) {
  // Merging first makes the exclusions disjoint, so each one, once clipped, lies within a single
  // remaining piece; the containment test below depends on that.
  ReferenceMerge(v);
  const std::vector<Int02> excluded = v;
  v.clear();
  // Padding is taken off both ends: 100 samples with padding 5 leave 5 to 94.
  const int imin = nPadding, imax = iMax - nPadding - 1;
  if (imin > imax) throw ecError("[ecIntervals::Complement] Technical error (imin>imax)");
  v.emplace_back(imin, imax, false);
  for (const Int02& t : excluded) {
    const int t1 = std::max(t.i1, imin), t2 = std::min(t.i2, imax);
    // An exclusion wholly in the padding has crossed ends after clipping, as (0,4) becomes 5 and
    // 4. It is skipped, and its flag is not passed on.
    if (t1 > t2) continue;
    for (size_t k = 0; k < v.size(); ++k) {
      // Has to be a copy, because erase and emplace_back below would invalidate a reference into
      // v.
      const Int02 c = v[k];
      if (c.i1 <= t1 && c.i2 >= t2) {
        v.erase(v.begin() + static_cast<long>(k));
        // The left part keeps the flag of the piece it was cut from, and the right part takes the
        // flag of the exclusion before it. Cutting (40,49,F) out of (5,94) leaves (5,39) and
        // (50,94,F). A part without samples is not added.
        if (c.i1 <= t1 - 1) v.emplace_back(c.i1, t1 - 1, c.bFlag);
        if (t2 + 1 <= c.i2) v.emplace_back(t2 + 1, c.i2, t.bFlag);
        // No other piece can contain this exclusion, and v has just been changed under the loop.
        break;
      }
    }
  }
  // The new parts were appended at the end, so the list is out of order until here.
  ReferenceSort(v);
}

}  // namespace

TEST(Int02Test, ConstructorsAndCopyKeepAllFields) {
  Int02 a;
  EXPECT_EQ(a.i1, 0);
  EXPECT_EQ(a.i2, 0);
  EXPECT_FALSE(a.bFlag);
  Int02 b(3, 7);
  EXPECT_EQ(b.i1, 3);
  EXPECT_EQ(b.i2, 7);
  EXPECT_FALSE(b.bFlag);
  b.bFlag = true;
  Int02 c(b);
  EXPECT_EQ(c.i1, 3);
  EXPECT_EQ(c.i2, 7);
  EXPECT_TRUE(c.bFlag);
  a = c;
  EXPECT_EQ(a.i1, 3);
  EXPECT_TRUE(a.bFlag);
  Int03 t(1, 2, 3), u;
  // The three fields add up to 0 in a default object.
  EXPECT_EQ(u.i1 + u.i2 + u.i3, 0);
  u = t;
  EXPECT_EQ(u.i1, 1);
  EXPECT_EQ(u.i2, 2);
  EXPECT_EQ(u.i3, 3);
}

TEST(ecIntervalsTest, ConstructorsAndCopy) {
  ecIntervals e;
  EXPECT_EQ(e.iMax, 0);
  EXPECT_EQ(e.nPadding, 0);
  EXPECT_TRUE(e.vInterval.empty());
  ecIntervals s = Make(50, 4, {{1, 2, true}, {5, 9}});
  ecIntervals c(s);
  EXPECT_EQ(c.iMax, 50);
  EXPECT_EQ(c.nPadding, 4);
  EXPECT_EQ(Show(c.vInterval), "(1,2,F)(5,9)");
  // Clear empties the list but keeps iMax and nPadding. The copy made before must still have its
  // two intervals, so the two sets do not share them.
  s.Clear();
  EXPECT_TRUE(s.vInterval.empty());
  EXPECT_EQ(s.iMax, 50);
  EXPECT_EQ(s.nPadding, 4);
  EXPECT_EQ(c.vInterval.size(), 2u);
}

TEST(ecIntervalsTest, EmptySet) {
  ecIntervals s = Make(100, 5, {});
  EXPECT_EQ(s.NumSamples(), 0);
  EXPECT_FALSE(s.AreOverlapping());
  s.Merge();
  s.Sort();
  EXPECT_TRUE(s.vInterval.empty());
  EXPECT_EQ(s.Included(10), -1);
  EXPECT_EQ(s.IncludedWithPadding(10, 12), -1);
  // With nothing excluded, the complement is the whole padded range as one unflagged piece.
  s.Complement();
  EXPECT_EQ(Show(s.vInterval), "(5,94)");
}

TEST(ecIntervalsTest, CheckAssumptionsMessages) {
  const std::string kBad =
      "[ecIntervals::CheckAssumptions] Technical error: Interval assumptions not satisfied.";
  // Both ends must lie in 0 to iMax - 1 and the start must not exceed the end. An iMax of 0 is
  // accepted with an empty list, and a negative one has its own message. The last row puts the bad
  // interval second, so checking the first alone is not enough.
  struct Case {
    int iMax;
    std::vector<Iv> v;
    std::string sExpected;
  } cases[] = {
      {-1, {}, "[ecIntervals::CheckAssumptions] Technical error: (iMax<0)."},
      {0, {}, "no throw"},
      {10, {{0, 9}}, "no throw"},
      {10, {{3, 3}}, "no throw"},
      {10, {{-1, 3}}, kBad},
      {10, {{10, 10}}, kBad},
      {10, {{2, 10}}, kBad},
      {10, {{2, -1}}, kBad},
      {10, {{5, 4}}, kBad},
      {10, {{0, 1}, {7, 3}}, kBad},
  };
  for (const Case& c : cases) {
    ecIntervals s = Make(c.iMax, 0, c.v);
    EXPECT_EQ(Thrown([&] { s.CheckAssumptions(); }), c.sExpected) << c.iMax << " " << Show(c.v);
  }
  // Every operation that checks first passes the message on.
  ecIntervals bad = Make(10, 0, {{5, 4}});
  EXPECT_EQ(Thrown([&] { bad.AreOverlapping(); }), kBad);
  EXPECT_EQ(Thrown([&] { bad.Merge(); }), kBad);
  EXPECT_EQ(Thrown([&] { bad.NumSamples(); }), kBad);
  EXPECT_EQ(Thrown([&] { bad.Complement(); }), kBad);
}

TEST(ecIntervalsTest, OverlapAndMergeTable) {
  // The flag alters whether a merge is allowed, not whether intervals overlap, so bOverlapping is
  // also true in rows where Merge refuses.
  struct Case {
    std::vector<Iv> in;
    bool bOverlapping;
    std::string sMerged;  // or the message
  } cases[] = {
      {{{10, 20}, {21, 30}}, false, "(10,20)(21,30)"},
      {{{10, 20}, {20, 30}}, true, "(10,30)"},
      {{{20, 30}, {10, 20}}, true, "(10,30)"},
      {{{10, 20}, {15, 30, true}}, true, kMergeRefused},
      {{{10, 20, true}, {15, 30}}, true, "(10,30,F)"},
      {{{15, 30}, {10, 20, true}}, true, "(10,30,F)"},
      {{{15, 30, true}, {10, 20}}, true, kMergeRefused},
      // Equal starts: either flag refuses.
      {{{10, 20, true}, {10, 25}}, true, kMergeRefused},
      {{{10, 20}, {10, 25, true}}, true, kMergeRefused},
      // A flag on an interval that overlaps nothing is kept.
      {{{10, 20, true}, {30, 40}, {35, 50}}, true, "(10,20,F)(30,50)"},
      // Survivors keep their list order; each sits where its first part was.
      {{{50, 60}, {10, 20}, {55, 70}, {15, 18}}, true, "(50,70)(10,20)"},
      // A grown interval reaches back to an earlier one.
      {{{0, 5}, {20, 30}, {4, 21}}, true, "(0,30)"},
      {{{40, 45}, {0, 5}, {20, 30}, {4, 21}, {44, 44}}, true, "(40,45)(0,30)"},
      {{{3, 3}}, false, "(3,3)"},
      // A discontinuity inside a group that starts at its flagged interval.
      {{{10, 20, true}, {12, 14}, {18, 30}}, true, "(10,30,F)"},
      {{{12, 14}, {10, 20, true}, {18, 30}}, true, "(10,30,F)"},
  };
  for (const Case& c : cases) {
    ecIntervals s = Make(100, 0, c.in);
    EXPECT_EQ(s.AreOverlapping(), c.bOverlapping) << Show(c.in);
    const std::string sThrown = Thrown([&] { s.Merge(); });
    if (sThrown == "no throw") {
      EXPECT_EQ(Show(s.vInterval), c.sMerged) << Show(c.in);
      // A finished merge must leave no overlap, including one that arose because a joined interval
      // grew.
      EXPECT_FALSE(s.AreOverlapping());
    } else {
      EXPECT_EQ(sThrown, c.sMerged) << Show(c.in);
    }
  }
}

TEST(ecIntervalsTest, RefusedMergeKeepsEarlierJoins) {
  // (0,10) and (5,8) are joined before the flag at 25 stops the next pair. The set is not rolled
  // back, so a caller who catches the error is left with a partly merged list.
  ecIntervals s = Make(100, 0, {{0, 10}, {5, 8}, {20, 30}, {25, 40, true}});
  EXPECT_EQ(Thrown([&] { s.Merge(); }), kMergeRefused);
  EXPECT_EQ(Show(s.vInterval), "(0,10)(20,30)(25,40,F)");
}

TEST(ecIntervalsTest, MergeAgreesWithPairwiseRestartOnRandomSets) {
  // The seed is fixed and the numbers come from gen() with a remainder, not from a distribution
  // whose algorithm may vary between libraries, so each run tests the same sets.
  std::mt19937 gen(12345);
  for (int trial = 0; trial < 3000; ++trial) {
    const int n = 1 + static_cast<int>(gen() % 14);
    const bool bFlags = trial % 2 == 1;
    std::vector<Int02> v;
    for (int k = 0; k < n; ++k) {
      // Short intervals within 60 samples make overlaps frequent. The end is capped at 59, the
      // last sample allowed for an iMax of 60.
      const int a = static_cast<int>(gen() % 60);
      const int b = std::min(59, a + static_cast<int>(gen() % 12));
      v.emplace_back(a, b, bFlags && gen() % 4 == 0);
    }
    ecIntervals s(60);
    s.vInterval = v;
    std::vector<Int02> ref = v;
    const std::string sRef = Thrown([&] { ReferenceMerge(ref); });
    bool bPairOverlap = false;
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t j = i + 1; j < v.size(); ++j)
        if ((v[i].i1 <= v[j].i1 && v[i].i2 >= v[j].i1) ||
            (v[j].i1 <= v[i].i1 && v[j].i2 >= v[i].i1))
          bPairOverlap = true;
    // Has to come before Merge, which changes s.
    EXPECT_EQ(s.AreOverlapping(), bPairOverlap) << Show(v);
    EXPECT_EQ(Thrown([&] { s.Merge(); }), sRef) << Show(v);
    // Compared after a refusal as well, so the joins made before the error have to match too.
    EXPECT_EQ(Show(s.vInterval), Show(ref)) << Show(v);
  }
}

TEST(ecIntervalsTest, SortOrdersByStartOnly) {
  struct Case {
    std::vector<Iv> in;
    std::string sSorted;
  } cases[] = {
      // Equal starts are not compared further: the exchange leaves the
      // entry that was second in front.
      {{{5, 10}, {5, 20}, {3, 4}}, "(3,4)(5,20)(5,10)"},
      {{{5, 10, true}, {5, 20}, {3, 4}}, "(3,4)(5,20)(5,10,F)"},
      {{{30, 31}, {10, 11, true}, {20, 21}}, "(10,11,F)(20,21)(30,31)"},
      {{{1, 2}, {3, 4}}, "(1,2)(3,4)"},
      {{{7, 9}, {7, 8}}, "(7,9)(7,8)"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    ecIntervals s = Make(100, 0, c.in);
    s.Sort();
    EXPECT_EQ(Show(s.vInterval), c.sSorted) << Show(c.in);
  }
}

TEST(ecIntervalsTest, ComplementTable) {
  // sGood holds the expected pieces or the message. The limit of the padding shows in two rows: 11
  // samples with padding 5 leave the single sample 5, while 10 samples would give 5 to 4 and are
  // refused.
  struct Case {
    int iMax;
    int nPadding;
    std::vector<Iv> excluded;
    std::string sGood;
  } cases[] = {
      {100, 5, {}, "(5,94)"},
      {100, 0, {}, "(0,99)"},
      {100, 5, {{40, 49, true}}, "(5,39)(50,94,F)"},
      {100, 5, {{40, 49}}, "(5,39)(50,94)"},
      // Exclusions reaching over an edge of the padded range are clipped.
      {100, 5, {{0, 10}}, "(11,94)"},
      {100, 5, {{0, 10, true}}, "(11,94,F)"},
      {100, 5, {{0, 5}}, "(6,94)"},
      {100, 5, {{90, 99}}, "(5,89)"},
      {100, 5, {{94, 99, true}}, "(5,93)"},
      {100, 5, {{0, 10}, {90, 99}}, "(11,89)"},
      {1000, 10, {{0, 100}}, "(101,989)"},
      {100, 5, {{0, 99}}, ""},
      // Wholly outside the range: nothing changes.
      {100, 5, {{0, 4}}, "(5,94)"},
      {100, 5, {{0, 4, true}}, "(5,94)"},
      {100, 5, {{95, 99}}, "(5,94)"},
      // Overlapping exclusions are merged first; input order does not matter.
      {100, 5, {{20, 30}, {25, 35}, {60, 70}}, "(5,19)(36,59)(71,94)"},
      {100, 5, {{60, 70}, {20, 30}}, "(5,19)(31,59)(71,94)"},
      // Touching exclusions: the piece after the second takes its flag.
      {100, 5, {{20, 30}, {31, 40, true}}, "(5,19)(41,94,F)"},
      // The piece before an exclusion keeps the flag of the piece it came from.
      {100, 5, {{20, 30, true}, {40, 50}}, "(5,19)(31,39,F)(51,94)"},
      {100, 5, {{5, 5}, {94, 94}}, "(6,93)"},
      {11, 5, {}, "(5,5)"},
      {10, 5, {}, "[ecIntervals::Complement] Technical error (imin>imax)"},
      {100, 5, {{10, 20}, {15, 30, true}}, kMergeRefused},
  };
  for (const Case& c : cases) {
    ecIntervals s = Make(c.iMax, c.nPadding, c.excluded);
    const std::string sThrown = Thrown([&] { s.Complement(); });
    const std::string sGot = sThrown == "no throw" ? Show(s.vInterval) : sThrown;
    EXPECT_EQ(sGot, c.sGood) << c.iMax << "/" << c.nPadding << " " << Show(c.excluded);
    // On success the list is replaced in place and the two limits stay as they were.
    if (sThrown == "no throw") {
      EXPECT_EQ(s.iMax, c.iMax);
      EXPECT_EQ(s.nPadding, c.nPadding);
    }
  }
}

TEST(ecIntervalsTest, SortAgreesWithExchangeSortOnRandomLists) {
  std::mt19937 gen(99);
  for (int trial = 0; trial < 2000; ++trial) {
    const int n = static_cast<int>(gen() % 10);
    // Four possible starts force ties, where the exchange order matters; fifty make them rare.
    const unsigned nStarts = trial % 3 == 0 ? 4u : 50u;  // many equal starts, or few
    std::vector<Int02> v;
    for (int k = 0; k < n; ++k) {
      const int a = static_cast<int>(gen() % nStarts);
      v.emplace_back(a, a + k, gen() % 2 == 0);  // i2 tells equal starts apart
    }
    if (trial % 5 == 0) ReferenceSort(v);  // already in order
    ecIntervals s(100);
    s.vInterval = v;
    s.Sort();
    // The reference is sorted after s has received its copy, so both begin with the same list.
    ReferenceSort(v);
    EXPECT_EQ(Show(s.vInterval), Show(v));
  }
}

TEST(ecIntervalsTest, ComplementAgreesWithPieceSplittingOnRandomSets) {
  std::mt19937 gen(2024);
  for (int trial = 0; trial < 3000; ++trial) {
    const int iMax = 20 + static_cast<int>(gen() % 40);
    // Padding up to 11 with as few as 20 samples leaves no range in some trials, for instance 11
    // to 8, so that error is exercised as well.
    const int nPadding = static_cast<int>(gen() % 12);
    const int n = static_cast<int>(gen() % 7);
    std::vector<Int02> v;
    for (int k = 0; k < n; ++k) {
      const int a = static_cast<int>(gen() % static_cast<unsigned>(iMax));
      const int b = std::min(iMax - 1, a + static_cast<int>(gen() % 10));
      v.emplace_back(a, b, gen() % 3 == 0);
    }
    ecIntervals s(iMax);
    s.nPadding = nPadding;
    s.vInterval = v;
    std::vector<Int02> ref = v;
    const std::string sRef = Thrown([&] { ReferenceComplement(iMax, nPadding, ref); });
    const std::string sGot = Thrown([&] { s.Complement(); });
    EXPECT_EQ(sGot, sRef) << iMax << "/" << nPadding << " " << Show(v);
    // After a refusal the messages are compared but the lists are not.
    if (sRef == "no throw") {
      EXPECT_EQ(Show(s.vInterval), Show(ref)) << iMax << "/" << nPadding << " " << Show(v);
    }
  }
}

TEST(ecIntervalsTest, ComplementLeavesNoExcludedSampleAsGood) {
  std::mt19937 gen(777);
  for (int trial = 0; trial < 500; ++trial) {
    // At least 40 samples with padding up to 7 leave a range in each trial, and the intervals
    // below carry no flags. Complement therefore has no reason to refuse and is called without
    // Thrown.
    const int iMax = 40 + static_cast<int>(gen() % 40);
    const int nPadding = static_cast<int>(gen() % 8);
    ecIntervals s(iMax);
    s.nPadding = nPadding;
    // Marks samples one by one, so this check does not rely on the reference functions or on how
    // pieces are split.
    std::vector<bool> bad(static_cast<size_t>(iMax), false);
    const int n = static_cast<int>(gen() % 6);
    for (int k = 0; k < n; ++k) {
      const int a = static_cast<int>(gen() % static_cast<unsigned>(iMax));
      const int b = std::min(iMax - 1, a + static_cast<int>(gen() % 15));
      s.vInterval.emplace_back(a, b);
      for (int i = a; i <= b; ++i) bad[static_cast<size_t>(i)] = true;
    }
    s.Complement();
    std::vector<bool> good(static_cast<size_t>(iMax), false);
    for (const Int02& t : s.vInterval)
      for (int i = t.i1; i <= t.i2; ++i) good[static_cast<size_t>(i)] = true;
    for (int i = 0; i < iMax; ++i) {
      const bool bInRange = i >= nPadding && i <= iMax - nPadding - 1;
      // Works both ways: an excluded or padded sample must not be good, and a sample that is
      // neither must not be lost.
      EXPECT_EQ(good[static_cast<size_t>(i)], bInRange && !bad[static_cast<size_t>(i)])
          << "sample " << i << " of " << iMax << " padding " << nPadding;
    }
  }
}

TEST(ecIntervalsTest, CopyWithPaddingTable) {
  const std::string kPre = "[ecIntervals::CopyWithPadding] ";
  // Each interval grows by nPadding at both ends and must stay within the data: (3,96) with
  // padding 3 just fits as (0,99), while a start of 2 would give -1 and an end of 97 would give
  // 100. Disjoint results keep the order of the source and are not sorted.
  struct Case {
    int iMax;
    int nPadding;
    std::vector<Iv> src;
    std::string sResult;
  } cases[] = {
      // (7,23) and (22,43) overlap once padded and are merged.
      {100, 3, {{10, 20}, {25, 40}}, "(7,43)"},
      {100, 3, {{25, 40}, {10, 20}}, "(7,43)"},
      {100, 2, {{30, 40}, {10, 20}}, "(8,22)(28,42)"},
      // The padded copy carries no flags.
      {100, 3, {{10, 20, true}, {60, 70, true}}, "(7,23)(57,73)"},
      {100, 0, {{0, 99}}, "(0,99)"},
      {100, 3, {{3, 96}}, "(0,99)"},
      // An overlapping source is copied in its order, unmerged.
      {100, 2, {{10, 30}, {20, 25}, {50, 60}}, "(8,32)(18,27)(48,62)"},
      {100, 3, {{2, 10}}, kPre + "Padding precedes start of data."},
      {100, 3, {{90, 97}}, kPre + "Padding exceeds start of data."},
  };
  for (const Case& c : cases) {
    const ecIntervals src = Make(c.iMax, c.nPadding, c.src);
    // The target begins with other limits and an interval of its own, which must not show up in
    // the result.
    ecIntervals dst = Make(5, 1, {{1, 2}});
    const std::string sThrown = Thrown([&] { dst.CopyWithPadding(&src); });
    if (sThrown == "no throw") {
      EXPECT_EQ(Show(dst.vInterval), c.sResult) << Show(c.src);
      // After success the padding is contained in the intervals, so it is set to 0; otherwise a
      // later operation could apply it twice.
      EXPECT_EQ(dst.nPadding, 0);
      EXPECT_EQ(dst.iMax, c.iMax);
    } else {
      EXPECT_EQ(sThrown, c.sResult) << Show(c.src);
    }
  }
}

TEST(ecIntervalsTest, CopyWithPaddingFailureKeepsWhatWasAppended) {
  // (95,98) would end at 101, so copying stops there and (40,50) is not reached.
  const ecIntervals src = Make(100, 3, {{10, 20}, {95, 98}, {40, 50}});
  ecIntervals dst;
  EXPECT_EQ(Thrown([&] { dst.CopyWithPadding(&src); }),
            "[ecIntervals::CopyWithPadding] Padding exceeds start of data.");
  EXPECT_EQ(Show(dst.vInterval), "(7,23)");
  // The limits were already taken from the source, but the reset of the padding to 0 comes after
  // the last interval, so here it is still 3.
  EXPECT_EQ(dst.nPadding, 3);
  EXPECT_EQ(dst.iMax, 100);
}

TEST(ecIntervalsTest, CopyWithPaddingOfItself) {
  ecIntervals s = Make(100, 3, {{10, 20}, {25, 40}});
  // Source and target are the same list, so emptying the target before the source has been read
  // would lose the intervals.
  s.CopyWithPadding(&s);
  EXPECT_EQ(Show(s.vInterval), "(7,43)");
  EXPECT_EQ(s.nPadding, 0);
}

TEST(ecIntervalsTest, NumSamplesAndSequentialToSample) {
  const std::string kConv = "[ecIntervals::ConvertIndexSequentialToSample] ";
  ecIntervals s = Make(100, 0, {{5, 9}, {20, 24}});
  // Both ends count: 9 - 5 + 1 = 5. With an index one interval is measured, without one the whole
  // set.
  EXPECT_EQ(s.NumSamples(0), 5);
  EXPECT_EQ(s.NumSamples(1), 5);
  EXPECT_EQ(s.NumSamples(), 10);
  // The sequential index counts through the intervals as if they were joined. Index 5 is past the
  // 5 samples of the first interval and becomes the first sample of the second, 20; index 9 is the
  // last, 24.
  struct Case {
    int k;
    std::string sExpected;
  } cases[] = {
      {0, "5"},
      {4, "9"},
      {5, "20"},
      {9, "24"},
      {10, kConv + "Technical error (sequential index out of range)"},
      {-1, kConv + "Technical error (sequential index out of range)"},
  };
  for (const Case& c : cases) {
    std::string sGot;
    // The value is stored from inside the lambda because Thrown does not hand it back.
    const std::string sThrown =
        Thrown([&] { sGot = std::to_string(s.ConvertIndexSequentialToSample(c.k)); });
    EXPECT_EQ(sThrown == "no throw" ? sGot : sThrown, c.sExpected) << "k=" << c.k;
  }
  // Walked in list order, not in sample order.
  ecIntervals r = Make(100, 0, {{20, 24}, {5, 9}});
  EXPECT_EQ(r.ConvertIndexSequentialToSample(0), 20);
  EXPECT_EQ(r.ConvertIndexSequentialToSample(5), 5);
  EXPECT_EQ(Thrown([&] { Make(10, 0, {}).ConvertIndexSequentialToSample(0); }),
            kConv + "Technical error (sequential index out of range)");

  const std::string kNum = "[ecIntervals::NumSamples] ";
  EXPECT_EQ(Thrown([&] { s.NumSamples(2); }),
            kNum + "Technical error: Interval index out of range");
  EXPECT_EQ(Thrown([&] { s.NumSamples(-1); }),
            kNum + "Technical error: Interval index out of range");
  // Gives 5 - 9 + 1 = -3 samples. The message is the one from NumSamples and not from
  // CheckAssumptions, so the form with an index does not run the full check that the form without
  // one does.
  ecIntervals inverted = Make(100, 0, {{9, 5}});
  EXPECT_EQ(Thrown([&] { inverted.NumSamples(0); }),
            kNum + "Technical error: Invalid number of samples");
}

TEST(ecIntervalsTest, IncludedAndIncludedWithPadding) {
  // The intervals overlap on purpose: both functions return the index of the first match in list
  // order, or -1. Sample 30 lies in intervals 1 and 2 and gives 1, while 21 falls in the gap
  // between the first two and gives 2.
  ecIntervals s = Make(100, 2, {{0, 20}, {22, 40}, {10, 35}});
  struct Case {
    // The two samples may come in either order. The smaller minus the padding and the larger plus
    // the padding must lie in one interval, so 30 and 25 need 23 to 32.
    int a;
    int b;
    int iIncluded;     // Included(a)
    int iWithPadding;  // IncludedWithPadding(a, b)
  } cases[] = {
      {30, 25, 1, 1},                    // looks for 23..32
      {25, 30, 1, 1},   {24, 38, 1, 1},  // 22..40 exactly
      {24, 39, 1, -1},                   // 22..41 too long
      {2, 18, 0, 0},                     // 0..20
      {1, 18, 0, -1},                    // -1..20 outside
      {21, 21, 2, 2},                    // 19..23 only in (10,35)
      {41, 41, -1, -1}, {0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Included(c.a), c.iIncluded) << c.a;
    EXPECT_EQ(s.IncludedWithPadding(c.a, c.b), c.iWithPadding) << c.a << "," << c.b;
  }
  // The end belongs to the interval, so sample 20 is still found in (0,20), ahead of (10,35),
  // which contains it too.
  EXPECT_EQ(s.Included(20), 0);
  EXPECT_EQ(s.Included(36), 1);
}
