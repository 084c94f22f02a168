// Three-event design diagnostic: trial timings around the window's middle,
// design columns with interval and third-order terms, and the smallest
// singular value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include "FrequencyFixture.h"
#include "frequency/ecERV_Diagnostic.h"

using namespace freqtest;
using cd = std::complex<double>;

// As with the two-event estimator, copies would share arrays that Free releases, so the build
// fails if the class becomes copyable.
static_assert(!std::is_copy_constructible_v<ecERV_Diagnostic>, "the diagnostic owns its arrays");
static_assert(!std::is_copy_assignable_v<ecERV_Diagnostic>, "the diagnostic owns its arrays");

namespace {

// Trials 150 samples apart: A at the base, B dAB later, C dBC after B.
struct Design3 {
  // Owns the recording whose raw pointer goes to Initialize, so it has to outlive the diagnostic
  // that uses it.
  std::unique_ptr<ecContinuous<float>> pCnt;
  std::vector<std::array<int, 3>> vTimes;  // absolute samples of A, B, C
};

Design3 MakeDesign3(const std::vector<std::pair<int, int>>& vGaps) {
  Design3 d;
  std::vector<ecEvent> ev;
  int b = 100;
  for (auto [dAB, dBC] : vGaps) {
    d.vTimes.push_back({b, b + dAB, b + dAB + dBC});
    ev.push_back(Ev("A", b));
    ev.push_back(Ev("B", b + dAB));
    ev.push_back(Ev("C", b + dAB + dBC));
    b += 150;
  }
  ev.push_back(Ev("End", b));
  // The samples are zero because these tests look at timings and design columns alone. Six trials
  // put "End" at 1000 in a recording of 1100 samples, so the last run is closed and its window
  // fits.
  d.pCnt = MakeRecording(Zeros(1, b + 100), ev);
  return d;
}

// The three intervals vary separately: A to B from 3 to 12, B to C from 4 to 14 and A to C from 14
// to 18 samples. The longest window has 10 + 18 + 21 = 49 samples and fits 64 points.
const std::vector<std::pair<int, int>> kGaps = {{5, 9}, {12, 4}, {8, 8}, {3, 14}, {10, 6}, {7, 11}};

void Configure(ecERV_Diagnostic& dg, ecContinuous<float>* pCnt, int nD, int nEvents = 3) {
  dg.Initialize(pCnt, nullptr);
  dg.m_vsSequence = {"A", "B", "C"};
  // These are positions in the sequence. With two events timed the sequence still names three, so
  // a trial still runs from A to C.
  dg.m_viEvents = nEvents == 3 ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 1};
  dg.m_fTrialStart = -0.01f;
  dg.m_fTrialEnd = 0.02f;
  dg.SetNMax(64);
  dg.SetD(nD);
}

// Event times relative to the window's middle, from the absolute samples.
std::vector<std::array<int, 3>> MiddleTimes(const Design3& d) {
  std::vector<std::array<int, 3>> v;
  for (const auto& t : d.vTimes) {
    // Adding 1 before halving rounds an odd sum up. The first trial has A, B and C at 100, 105 and
    // 114 and a window from 90 to 134, so the middle is 225 / 2 = 112 and the times are -12, -7
    // and 2.
    const int start = t[0] - 10, end = t[2] + 20, mid = (start + end + 1) / 2;
    v.push_back({t[0] - mid, t[1] - mid, t[2] - mid});
  }
  return v;
}

// Harmonic k (0-based) of the interval from event a to event b in trial j,
// with the period taken from the interval's range over all trials.
cd Harmonic(const std::vector<std::array<int, 3>>& T, int j, int a, int b, int k) {
  // Both bounds start from trial 0, so the range is right even when all intervals are negative.
  int lo = T[0][a] - T[0][b], hi = lo;
  for (const auto& t : T) {
    lo = std::min(lo, t[a] - t[b]);
    hi = std::max(hi, t[a] - t[b]);
  }
  // The same rule as for two events. A to B ranges from -12 to -3, which gives 4 * 9 + 4 = 40. The
  // range is the same seen from either event, so swapping a and b changes the sign of the angle
  // but not the period.
  const double P = 4.0 * (hi - lo) + 4.0;
  return Phase(-2.0 * std::numbers::pi * (k + 1) * (T[j][a] - T[j][b]) / P);
}

cd First(const std::vector<std::array<int, 3>>& T, int j, int e, int f) {
  return Phase(-2.0 * std::numbers::pi * T[j][e] * f / 64.0);
}

double Smallest(ecERV_Diagnostic& dg, int f) {
  // QSVD decomposes whatever m_Q holds, so the bin has to be filled in first.
  dg.SetQ(f);
  return dg.QSVD();
}

}  // namespace

TEST(ecERV_DiagnosticTimings, ThreeEventsAreTimedFromTheWindowMiddle) {
  Design3 d = MakeDesign3(kGaps);
  ecERV_Diagnostic dg;
  Configure(dg, d.pCnt.get(), 1);
  dg.PopulateTrials();
  ASSERT_EQ(dg.m_nJ, 6);
  EXPECT_EQ(dg.m_nTrialStart, -10);
  EXPECT_EQ(dg.m_nTrialEnd, 20);
  dg.SetTimings3();
  const auto T = MiddleTimes(d);
  for (int j = 0; j < dg.m_nJ; ++j) {
    const int start = d.vTimes[j][0] - 10, end = d.vTimes[j][2] + 20;
    EXPECT_EQ(dg.m_p2iEpoch[j][0], start);
    EXPECT_EQ(dg.m_p2iEpoch[j][1], end);
    EXPECT_EQ(dg.m_p2iEpoch[j][2], (start + end + 1) / 2);
    for (int e = 0; e < 3; ++e) EXPECT_EQ(dg.m_p2iT[j][e], T[j][e]) << j << " " << e;
  }
  for (int a = 0; a < 3; ++a)
    for (int b = a + 1; b < 3; ++b) {
      // The start values lie beyond any interval, so the first trial replaces both.
      int lo = 1 << 30, hi = -(1 << 30);
      for (const auto& t : T) {
        lo = std::min(lo, t[a] - t[b]);
        hi = std::max(hi, t[a] - t[b]);
      }
      // The upper triangle holds the largest interval and the lower one the smallest, each for the
      // earlier event minus the later one.
      EXPECT_EQ(dg.m_p2iMaxMinIEI[a][b], hi) << a << b;
      EXPECT_EQ(dg.m_p2iMaxMinIEI[b][a], lo) << a << b;
    }
}

TEST(ecERV_DiagnosticTimings, TwoEventsAreTimedFromTheWindowStart) {
  Design3 d = MakeDesign3(kGaps);
  ecERV_Diagnostic dg;
  Configure(dg, d.pCnt.get(), 1, 2);
  // B stays in the sequence and is needed to match a trial, but it gets no time of its own. Column
  // 1 of the timings therefore belongs to C.
  dg.m_viEvents = {0, 2};  // A and C
  dg.PopulateTrials();
  dg.SetTimings2();
  for (int j = 0; j < dg.m_nJ; ++j) {
    const int start = d.vTimes[j][0] - 10;
    EXPECT_EQ(dg.m_p2iEpoch[j][0], start);
    EXPECT_EQ(dg.m_p2iEpoch[j][1], d.vTimes[j][2] + 20);
    EXPECT_EQ(dg.m_p2iT[j][0], 10);
    EXPECT_EQ(dg.m_p2iT[j][1], d.vTimes[j][2] - start);
  }
  EXPECT_EQ(dg.m_p2iMaxMinIEI[0][1], -14);  // shortest A to C
  EXPECT_EQ(dg.m_p2iMaxMinIEI[1][0], -18);  // longest
}

TEST(ecERV_DiagnosticTimings, WrongEventCountsShareOnePrefix) {
  Design3 d = MakeDesign3(kGaps);
  ecERV_Diagnostic dg;
  Configure(dg, d.pCnt.get(), 1);
  EXPECT_EQ(ErrorOf([&] { dg.SetTimings3(); }),
            "[ecERV_Diagnostic::SetTimings] Technical error (m_nJ invalid)");
  dg.PopulateTrials();
  // The trials are valid here, so the number of events is the one thing wrong. Both timing methods
  // report under the same name, and the text tells which count was expected.
  dg.m_viEvents = {0, 1};
  EXPECT_EQ(ErrorOf([&] { dg.SetTimings3(); }),
            "[ecERV_Diagnostic::SetTimings] This prototype requires exactly 3 events");
  dg.m_viEvents = {0, 1, 2};
  EXPECT_EQ(ErrorOf([&] { dg.SetTimings2(); }),
            "[ecERV_Diagnostic::SetTimings] This prototype requires exactly 2 events");
  dg.m_viEvents = {0, 1, 3};
  EXPECT_EQ(ErrorOf([&] { dg.SetTimings3(); }),
            "[ecERV_Diagnostic::SetTimings] Event position 3 of m_viEvents lies outside the "
            "trial's 3 events");
  dg.m_viEvents = {0, 1, 2};
  // The first trial's window has 45 samples. A shorter transform set after the search must still
  // be noticed when the timings are made.
  dg.SetNMax(16);
  EXPECT_EQ(ErrorOf([&] { dg.SetTimings3(); }),
            "[ecERV_Diagnostic::SetTimings] Technical error (nPoints invalid)");
}

TEST(ecERV_DiagnosticTrials, SearchMatchesTheTwoEventEstimator) {
  ecERV_Diagnostic dg;
  EXPECT_EQ(ErrorOf([&] { dg.Initialize(nullptr, nullptr); }),
            "[ecERV_Diagnostic::Initialize] Technical error (pCnt==NULL)");
  // The sequence closes only on the list's last event.
  auto pCnt = MakeRecording(Zeros(1, 500), {Ev("X", 50), Ev("A", 100), Ev("B", 110), Ev("C", 120)});
  Configure(dg, pCnt.get(), 1);
  EXPECT_EQ(ErrorOf([&] { dg.PopulateTrials(); }),
            "[ecERV_Diagnostic::PopulateTrials] No qualifying trials");
  EXPECT_EQ(dg.m_nJ, 0);
  dg.m_vsSequence = {"A"};
  EXPECT_EQ(ErrorOf([&] { dg.PopulateTrials(); }),
            "[ecERV_Diagnostic::PopulateTrials] The trial sequence must name at least 2 events (it "
            "names 1)");
  pCnt->EventList.SetSamplingRate(0.0f);
  // The sequence is valid again, so the search gets as far as the sampling rate.
  dg.m_vsSequence = {"A", "B"};
  EXPECT_EQ(ErrorOf([&] { dg.PopulateTrials(); }),
            "[ecERV_Diagnostic::PopulateTrials] Invalid sampling rate");
}

TEST(ecERV_DiagnosticDesign, SwitchesCountTheParameters) {
  struct Case {
    std::array<bool, 12> b;
    int nD, nA;  // nA 0: null model
  };
  std::array<bool, 12> all;
  all.fill(true);
  std::array<bool, 12> none{};
  std::array<bool, 12> third{};
  // Each event has four switches in a row: first order, interval to one other event, interval to
  // the remaining one, and third order. Index 3 is therefore event 0's last switch and 7 is event
  // 1's.
  third[3] = third[7] = true;  // third-order terms of events 0 and 1
  std::array<bool, 12> firsts{};
  firsts[0] = firsts[4] = firsts[8] = true;
  // With all switches on, an event has 1 + D + D + D * D columns: 9 for D = 2, so 27 for three
  // events. Third-order terms alone for two events with D = 3 give 2 * 9 = 18, and first-order
  // terms do not depend on D.
  const std::vector<Case> cases = {{all, 2, 27},   {all, 0, 3},   {all, 1, 12},  {none, 2, 0},
                                   {third, 3, 18}, {third, 0, 0}, {firsts, 5, 3}};
  for (const Case& cs : cases) {
    ecERV_Diagnostic dg;
    dg.SetD(cs.nD);
    const auto& b = cs.b;
    dg.AssignBeta(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(dg.m_Beta[k / 4][k % 4], b[k]);
    const std::string sErr = ErrorOf([&] { dg.SetA(); });
    EXPECT_EQ(sErr, cs.nA == 0 ? "[ecERV_Diagnostic::SetA] Null model: No parameters to find"
                               : "(no error)");
    EXPECT_EQ(dg.m_nA, cs.nA);
  }
  ecERV_Diagnostic dg;
  EXPECT_EQ(ErrorOf([&] { dg.SetA(); }),
            "[ecERV_Diagnostic::SetA] Technical error (m_Beta == NULL)");
  EXPECT_EQ(ErrorOf([&] { dg.InitializeQ(); }), "[ecERV_Diagnostic::InitializeQ] Zero trials");
  EXPECT_EQ(ErrorOf([&] { dg.QSVD(); }),
            "[ecERV_Diagnostic::QSVD] Technical error (m_Q not sized by InitializeQ)");
}

TEST(ecERV_DiagnosticDesign, AllSwitchesWithTwoHarmonicsGive27ColumnsInTheDocumentedOrder) {
  Design3 d = MakeDesign3(kGaps);
  ecERV_Diagnostic dg;
  Configure(dg, d.pCnt.get(), 2);
  dg.PopulateTrials();
  dg.SetTimings3();
  dg.AssignBeta(true, true, true, true, true, true, true, true, true, true, true, true);
  dg.InitializeQ();
  ASSERT_EQ(dg.m_nA, 27);
  ASSERT_EQ(dg.m_Q.nrow(), 6);
  ASSERT_EQ(dg.m_Q.ncol(), 27);
  const int f = 9;
  dg.SetQ(f);
  const auto T = MiddleTimes(d);
  // Lists the other two events for each event, lower number first. This order decides which
  // interval comes first in the columns.
  const int others[3][2] = {{1, 2}, {0, 2}, {0, 1}};
  for (int j = 0; j < dg.m_nJ; ++j) {
    for (int e = 0; e < 3; ++e) {
      // Each event takes 9 columns for D = 2: one first-order column, two harmonics per interval,
      // and four products. Event 2 starts at column 18.
      const int c0 = 9 * e, p = others[e][0], q = others[e][1];
      const cd q1 = First(T, j, e, f);
      EXPECT_NEAR(std::abs(dg.m_Q[j][c0] - q1), 0.0, 1e-12);
      for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(std::abs(dg.m_Q[j][c0 + 1 + k] - q1 * Harmonic(T, j, e, p, k)), 0.0, 1e-12)
            << e << k;
        EXPECT_NEAR(std::abs(dg.m_Q[j][c0 + 3 + k] - q1 * Harmonic(T, j, e, q, k)), 0.0, 1e-12)
            << e << k;
      }
      // The third-order columns multiply one harmonic of each interval. The first interval runs in
      // the outer loop, so k1 = 1 and k2 = 0 is offset 5 + 2 = 7.
      for (int k1 = 0; k1 < 2; ++k1)
        for (int k2 = 0; k2 < 2; ++k2)
          EXPECT_NEAR(std::abs(dg.m_Q[j][c0 + 5 + 2 * k1 + k2] -
                               q1 * Harmonic(T, j, e, p, k1) * Harmonic(T, j, e, q, k2)),
                      0.0, 1e-12)
              << e << k1 << k2;
    }
    // Event 2 pairs with event 0 before event 1, and its third-order columns
    // run the harmonic of the interval to event 0 in the outer loop.
    EXPECT_NEAR(std::abs(dg.m_Q[j][19] - dg.Q2(f, j, 2, 0, 0)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(dg.m_Q[j][21] - dg.Q2(f, j, 2, 1, 0)), 0.0, 1e-15);
    // Column 18 + 5 + 2 * 0 + 1 = 24 pairs the first harmonic to event 0 with the second to event
    // 1. Column 25 is the reverse, so swapped loops would fail here.
    EXPECT_NEAR(std::abs(dg.m_Q[j][24] - dg.Q3(f, j, 2, 0, 1, 0, 1)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(dg.m_Q[j][25] - dg.Q3(f, j, 2, 0, 1, 1, 0)), 0.0, 1e-15);
  }
  // Six trials for 27 unknowns: rank-deficient, so the smallest value is 0.
  EXPECT_EQ(dg.QSVD(), 0.0);
  EXPECT_GT(dg.m_W[0][0], 0.0);
}

TEST(ecERV_DiagnosticDesign, EventsOutsideTheTimedOnesAreRefused) {
  Design3 d = MakeDesign3(kGaps);
  ecERV_Diagnostic dg;
  Configure(dg, d.pCnt.get(), 1, 2);
  dg.PopulateTrials();
  dg.SetTimings2();
  // Switch 8 is event 2's first-order term. Counting columns looks at the switches alone and gives
  // 1, so the missing time is noticed when the matrix is filled.
  dg.AssignBeta(false, false, false, false, false, false, false, false, true, false, false, false);
  dg.InitializeQ();
  ASSERT_EQ(dg.m_nA, 1);
  EXPECT_EQ(ErrorOf([&] { dg.SetQ(1); }), "[ecERV_Diagnostic::Q1] i1 out of range");
  // Event 0 against its second other event (2) is also outside two timed events.
  dg.AssignBeta(true, false, true, false, false, false, false, false, false, false, false, false);
  dg.InitializeQ();
  EXPECT_EQ(ErrorOf([&] { dg.SetQ(1); }), "[ecERV_Diagnostic::Q2] i2 out of range");
  // Events 0 and 1 with their mutual interval terms are fine.
  dg.AssignBeta(true, true, false, false, true, true, false, false, false, false, false, false);
  dg.InitializeQ();
  EXPECT_EQ(ErrorOf([&] { dg.SetQ(1); }), "(no error)");
  // Each of the two events has a first-order column and, with D = 1, one harmonic of their shared
  // interval.
  EXPECT_EQ(dg.m_nA, 4);
}

TEST(ecERV_DiagnosticDesign, FactorsCheckTheirArgumentsInOrder) {
  Design3 d = MakeDesign3(kGaps);
  ecERV_Diagnostic dg;
  Configure(dg, d.pCnt.get(), 2);
  dg.PopulateTrials();
  EXPECT_EQ(ErrorOf([&] { dg.Q1(1, 0, 2); }),
            "[ecERV_Diagnostic::Q1] Technical error (m_p2iT==NULL)");
  EXPECT_EQ(ErrorOf([&] { dg.Q3(1, 0, 2, 0, 1, 0, 0); }),
            "[ecERV_Diagnostic::Q3] Technical error (m_p2iT==NULL)");
  dg.SetTimings3();
  struct Case {
    std::array<int, 7> a;  // f, j, i1, i2, i3, k12, k13
    const char* sMsg;
  };
  // Apart from the one broken rule the arguments are valid: six trials allow j up to 5 and D = 2
  // allows harmonics 0 and 1. Event i3 is tested against both i1 and i2, so there is a row for
  // each.
  const std::vector<Case> cases = {
      {{64, 0, 0, 1, 2, 0, 0}, "[ecERV_Diagnostic::Q3] f out of range"},
      {{1, 6, 0, 1, 2, 0, 0}, "[ecERV_Diagnostic::Q3] j out of range"},
      {{1, 0, 3, 1, 2, 0, 0}, "[ecERV_Diagnostic::Q3] i1 out of range"},
      {{1, 0, 0, -1, 2, 0, 0}, "[ecERV_Diagnostic::Q3] i2 out of range"},
      {{1, 0, 1, 1, 2, 0, 0}, "[ecERV_Diagnostic::Q3] i2 must differ from i1"},
      {{1, 0, 0, 1, 3, 0, 0}, "[ecERV_Diagnostic::Q3] i3 out of range"},
      {{1, 0, 0, 1, 1, 0, 0}, "[ecERV_Diagnostic::Q3] i3 must differ from i1 and i2"},
      {{1, 0, 0, 1, 0, 0, 0}, "[ecERV_Diagnostic::Q3] i3 must differ from i1 and i2"},
      {{1, 0, 0, 1, 2, 2, 0}, "[ecERV_Diagnostic::Q3] k12 invalid"},
      {{1, 0, 0, 1, 2, 0, -1}, "[ecERV_Diagnostic::Q3] k13 invalid"},
  };
  for (const Case& cs : cases) {
    const auto& a = cs.a;
    EXPECT_EQ(ErrorOf([&] { dg.Q3(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); }), cs.sMsg);
  }
  EXPECT_EQ(ErrorOf([&] { dg.Q2(1, 0, 2, 2, 0); }),
            "[ecERV_Diagnostic::Q2] i1 must differ from i2");
  EXPECT_EQ(ErrorOf([&] { dg.Q2(1, 0, 2, 0, 2); }), "[ecERV_Diagnostic::Q2] k12 invalid");
  EXPECT_EQ(ErrorOf([&] { dg.Q1(1, 0, 3); }), "[ecERV_Diagnostic::Q1] i1 out of range");

  // Event 1 against event 0 (i1 > i2): interval and bounds flip sign together.
  const auto T = MiddleTimes(d);
  for (int j = 0; j < dg.m_nJ; ++j)
    EXPECT_NEAR(std::abs(dg.Q2(5, j, 1, 0, 1) - First(T, j, 1, 5) * Harmonic(T, j, 1, 0, 1)), 0.0,
                1e-12);
  dg.m_p2iMaxMinIEI[0][2] = dg.m_p2iMaxMinIEI[2][0];  // range of A - C shrunk to its minimum
  int jOut = -1;
  // Looks for a trial whose interval now exceeds the lowered maximum of -18. Trial 0 has -14, so
  // the search stops there.
  for (int j = 0; j < dg.m_nJ && jOut < 0; ++j)
    if (T[j][0] - T[j][2] > dg.m_p2iMaxMinIEI[2][0]) jOut = j;
  ASSERT_GE(jOut, 0);
  // The bounds for A and B are untouched, so it is the second interval, from A to C, that must
  // trigger the check.
  EXPECT_EQ(ErrorOf([&] { dg.Q3(1, jOut, 0, 1, 2, 0, 0); }),
            "[ecERV_Diagnostic::Q3] IEI Max-Min inconsistency");
}

TEST(ecERV_DiagnosticSolve, IdenticalTrialsGiveSmallestSingularValueZero) {
  // Three trials with the same gaps: every row of Q is the same.
  Design3 same = MakeDesign3({{6, 9}, {6, 9}, {6, 9}});
  ecERV_Diagnostic dg;
  Configure(dg, same.pCnt.get(), 1);
  dg.PopulateTrials();
  ASSERT_EQ(dg.m_nJ, 3);
  dg.SetTimings3();
  // Four columns: the first-order term and one interval harmonic for event 0, and the first-order
  // terms of events 1 and 2.
  dg.AssignBeta(true, true, false, false, true, false, false, false, true, false, false, false);
  dg.InitializeQ();
  ASSERT_EQ(dg.m_nA, 4);
  for (int f : {1, 7, 20}) {
    const double s = Smallest(dg, f);
    EXPECT_NEAR(dg.m_W[0][0], 2.0 * std::sqrt(3.0), 1e-9);  // rank one: |row| sqrt(J)
    // Equal rows leave one independent equation for four unknowns. Rounding may keep the result
    // slightly above zero, so this is a bound and not an equality.
    EXPECT_LT(s, 1e-12) << "bin " << f;
    EXPECT_GE(s, 0.0);
  }

  // Jittered trials separate the three first-order responses.
  Design3 d = MakeDesign3(kGaps);
  ecERV_Diagnostic jit;
  Configure(jit, d.pCnt.get(), 0);
  jit.PopulateTrials();
  jit.SetTimings3();
  jit.AssignBeta(true, false, false, false, true, false, false, false, true, false, false, false);
  jit.InitializeQ();
  // Six trials with varying gaps determine the three unknowns, so the smallest value lies clearly
  // above rounding level. This shows that the zero found above comes from the equal trials.
  EXPECT_GT(Smallest(jit, 7), 0.1);
  ASSERT_EQ(jit.m_W.nrow(), 3);
  // The values come in descending order, which is what allows row 0 to be read as the largest and
  // the last row as the smallest.
  EXPECT_GE(jit.m_W[0][0], jit.m_W[1][0]);
  EXPECT_GE(jit.m_W[1][0], jit.m_W[2][0]);
}

TEST(ecERV_DiagnosticSolve, FailedDecompositionIsReportedAndFreeCanBeRepeated) {
  Design3 d = MakeDesign3(kGaps);
  ecERV_Diagnostic dg;
  Configure(dg, d.pCnt.get(), 1);
  dg.PopulateTrials();
  dg.SetTimings3();
  dg.AssignBeta(true, false, false, false, true, false, false, false, true, false, false, false);
  dg.InitializeQ();
  dg.SetQ(3);
  // A single infinite entry has to end in an error, because a returned number could be taken for a
  // measure of the design.
  dg.m_Q[2][1] = cd(std::numeric_limits<double>::infinity(), 0.0);
  EXPECT_EQ(ErrorOf([&] { dg.QSVD(); }), "[ecERV_Diagnostic::QSVD] SVD failed");
  dg.Free();
  EXPECT_EQ(dg.m_Beta, nullptr);
  EXPECT_EQ(dg.m_p2iT, nullptr);
  EXPECT_EQ(dg.m_p2iEpoch, nullptr);
  EXPECT_EQ(dg.m_p2iMaxMinIEI, nullptr);
  dg.Free();
  // After the release the diagnostic is back in the state before the timings were made. The null
  // check catches the call before it reads a freed array.
  EXPECT_EQ(ErrorOf([&] { dg.Q1(1, 0, 0); }),
            "[ecERV_Diagnostic::Q1] Technical error (m_p2iT==NULL)");
}
