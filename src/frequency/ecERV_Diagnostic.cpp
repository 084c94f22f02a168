/*
 * Turns the event times of each trial into complex phase factors and arranges them as a matrix
 * with one row per trial and one column per unknown. Trials come from the shared search, their
 * event times become small offsets within each window, and the spread of the intervals across
 * trials sets the period of the interval harmonics. The switch table m_Beta decides which columns
 * exist, and SetA and SetQ must walk it alike. Timings belong to one set of trials, so a new
 * search discards them and they must be set again before a bin can be filled.
 */
#include "frequency/ecERV_Diagnostic.h"

#include <climits>
#include <cmath>
#include <new>
#include <numbers>

#include "foundation/ecError.h"
#include "frequency/ecTrialSearch.h"
#include "host/ecArray.h"
#include "host/ecLinAlg.h"

using cd = std::complex<double>;

namespace {
// A complex number of magnitude 1 at angle dTheta in radians. Products of such factors add their
// angles, which is how the higher-order terms are built.
cd Phase(double dTheta) { return cd(std::cos(dTheta), std::sin(dTheta)); }

// The other events of event e, in increasing order.
void Others(int e, int& p, int& q) {
  // Event 0 gives 1 and 2, event 1 gives 0 and 2, event 2 gives 0 and 1.
  p = e == 0 ? 1 : 0;
  q = e == 2 ? 1 : 2;
}
}  // namespace

ecERV_Diagnostic::~ecERV_Diagnostic() { Free(); }

void ecERV_Diagnostic::Initialize(ecContinuous<float>* pCnt, ecProgressDlg* pDlg) {
  if (pCnt == nullptr)
    throw ecError(std::string("[ecERV_Diagnostic::Initialize] ") + "Technical error (pCnt==NULL)");
  // The recording is borrowed: nothing here deletes it, so it must outlive the call to
  // PopulateTrials.
  m_pCnt = pCnt;
  m_pProgressDlg = pDlg;
}

void ecERV_Diagnostic::PopulateTrials() {
  static const std::string sPrefix = "[ecERV_Diagnostic::PopulateTrials] ";
  // The count is cleared before the search, so a search that throws leaves zero trials rather than
  // the count of the previous one. The timings go too, because their rows are indexed by the old
  // trials.
  m_nJ = 0;
  FreeTimings();
  float fRate = 0.0f;  // not kept: the diagnostic reads no samples
  m_nJ = ecTrialSearch::Find(m_pCnt, m_vsSequence, m_fTrialStart, m_fTrialEnd, m_nNMax, sPrefix,
                             m_Trials, m_nTrialStart, m_nTrialEnd, fRate);
  if (m_nJ == 0) throw ecError(sPrefix + "No qualifying trials");
}

// Resetting both counts with the tables keeps EventCount and the m_nTimedJ checks in step with
// what is allocated.
void ecERV_Diagnostic::FreeTimings() {
  ecArray::Free(m_p2iEpoch);
  ecArray::Free(m_p2iT);
  ecArray::Free(m_p2iMaxMinIEI);
  m_nTimed = 0;
  m_nTimedJ = 0;
}

void ecERV_Diagnostic::SetTimings2() { SetTimings(2); }
void ecERV_Diagnostic::SetTimings3() { SetTimings(3); }

void ecERV_Diagnostic::SetTimings(int nEvents) {
  static const std::string sPrefix = "[ecERV_Diagnostic::SetTimings] ";
  if (m_nJ < 1 || m_nJ != m_Trials.GetNumTrials())
    throw ecError(sPrefix + "Technical error (m_nJ invalid)");
  if (static_cast<int>(m_viEvents.size()) != nEvents)
    throw ecError(sPrefix + "This prototype requires exactly " + std::to_string(nEvents) +
                  " events");
  // Checking the positions first also proves that each trial has at least one event, so Window
  // below has a first and a last event to work from.
  for (int j = 0; j < m_nJ; ++j)
    for (int e = 0; e < nEvents; ++e)
      if (m_viEvents[e] < 0 || m_viEvents[e] >= m_Trials[j].GetNumEvents())
        throw ecError(sPrefix + "Event position " + std::to_string(m_viEvents[e]) +
                      " of m_viEvents lies outside the trial's " +
                      std::to_string(m_Trials[j].GetNumEvents()) + " events");

  FreeTimings();
  if (!ecArray::Alloc(m_p2iEpoch, m_nJ, nEvents == 2 ? 2 : 3))
    throw ecError(sPrefix + "Memory allocation failed (m_p2iEpoch)");
  if (!ecArray::Alloc(m_p2iT, m_nJ, nEvents))
    throw ecError(sPrefix + "Memory allocation failed (m_p2iT)");
  if (!ecArray::Alloc(m_p2iMaxMinIEI, nEvents, nEvents))
    throw ecError(sPrefix + "Memory allocation failed (m_p2iMaxMinIEI)");
  // Set only once the three tables exist; until then the counts stay at the zero left by
  // FreeTimings.
  m_nTimed = nEvents;
  m_nTimedJ = m_nJ;

  for (int j = 0; j < m_nJ; ++j) {
    const ecMultiEventTrial& trial = m_Trials[j];
    long long iStart = 0, iEnd = 0;
    ecTrialSearch::Window(trial, m_nTrialStart, m_nTrialEnd, iStart, iEnd);
    const long long n = iEnd - iStart + 1;
    if (n < 1 || n > m_nNMax || iStart < INT_MIN || iEnd > INT_MAX)
      throw ecError(sPrefix + "Technical error (nPoints invalid)");
    m_p2iEpoch[j][0] = static_cast<int>(iStart);
    m_p2iEpoch[j][1] = static_cast<int>(iEnd);
    // Three events are timed from the window's middle sample.
    long long iOrigin = iStart;
    if (nEvents == 3) {
      const long long s = iStart + iEnd + 1;
      // Half of s rounded down, also for negative s, where plain division would round toward zero:
      // s = -3 gives -2. A window of 100 to 199 has s = 300 and origin 150, the later of its two
      // middle samples.
      iOrigin = s >= 0 ? s / 2 : -((-s + 1) / 2);
      m_p2iEpoch[j][2] = static_cast<int>(iOrigin);
    }
    for (int e = 0; e < nEvents; ++e) {
      // Times are relative to the origin and may be negative. With two events, a window starting
      // at 900 puts an event at sample 1000 at time 100; with three, events before the middle
      // sample get negative times.
      const long long t =
          trial.vEvents[static_cast<std::size_t>(m_viEvents[e])].GetBeginSample() - iOrigin;
      if (t < INT_MIN || t > INT_MAX) throw ecError(sPrefix + "Technical error (nPoints invalid)");
      m_p2iT[j][e] = static_cast<int>(t);
    }
  }
  for (int a = 0; a < nEvents; ++a)
    for (int b = a + 1; b < nEvents; ++b)
      for (int j = 0; j < m_nJ; ++j) {
        // One square table holds both extremes of each pair, and its diagonal stays unused. If
        // events 0 and 1 lie 50 samples apart in one trial and 80 in another, with event 0 first,
        // d is -50 and -80, so [0][1] becomes -50 and [1][0] becomes -80. The first trial seeds
        // both cells because the zeros from Alloc would be wrong extremes.
        const int d = m_p2iT[j][a] - m_p2iT[j][b];
        if (j == 0 || d > m_p2iMaxMinIEI[a][b]) m_p2iMaxMinIEI[a][b] = d;
        if (j == 0 || d < m_p2iMaxMinIEI[b][a]) m_p2iMaxMinIEI[b][a] = d;
      }
}

void ecERV_Diagnostic::AssignBeta(bool b00, bool b01, bool b02, bool b03, bool b10, bool b11,
                                  bool b12, bool b13, bool b20, bool b21, bool b22, bool b23) {
  ecArray::Free(m_Beta);
  if (!ecArray::Alloc(m_Beta, 3, 4)) return;  // SetA reports the missing switches
  const bool b[3][4] = {{b00, b01, b02, b03}, {b10, b11, b12, b13}, {b20, b21, b22, b23}};
  for (int e = 0; e < 3; ++e)
    for (int k = 0; k < 4; ++k) m_Beta[e][k] = b[e][k];
}

void ecERV_Diagnostic::SetA() {
  static const std::string sPrefix = "[ecERV_Diagnostic::SetA] ";
  if (m_Beta == nullptr) throw ecError(sPrefix + "Technical error (m_Beta == NULL)");
  // Counts the columns that SetQ will write for one trial, so any change to the terms must be made
  // in both. With D = 4 an event with all four switches on adds 1 + 4 + 4 + 16 = 25 columns. When
  // D is not positive, only the first-order switches count.
  long long n = 0;
  const long long D = m_nD;
  for (int e = 0; e < 3; ++e) {
    if (m_Beta[e][0]) n += 1;
    if (m_nD > 0) {
      if (m_Beta[e][1]) n += D;
      if (m_Beta[e][2]) n += D;
      if (m_Beta[e][3]) n += D * D;
    }
  }
  if (n > INT_MAX) throw ecError(sPrefix + "Too many A parameters");
  m_nA = static_cast<int>(n);
  if (m_nA == 0) throw ecError(sPrefix + "Null model: No parameters to find");
}

void ecERV_Diagnostic::InitializeQ() {
  static const std::string sPrefix = "[ecERV_Diagnostic::InitializeQ] ";
  if (m_nJ < 1) throw ecError(sPrefix + "Zero trials");
  SetA();
  if (m_nA < 1) throw ecError(sPrefix + "Zero unknown parameters");
  try {
    // Rows are trials and columns are parameters. A later change to the trials, D or the switches
    // requires this call again before SetQ.
    m_Q.resize(m_nJ, m_nA);
  } catch (const std::bad_alloc&) {
    throw ecError(sPrefix + "Memory allocation failed (m_Q)");
  }
}

// Before any timing the event indices are judged against the three events
// the estimator can model, so that the missing timings are what is reported.
int ecERV_Diagnostic::EventCount() const { return m_p2iT != nullptr ? m_nTimed : 3; }

cd ecERV_Diagnostic::IntervalHarmonic(const std::string& sPrefix, int j, int i1, int i2,
                                      int k) const {
  // Harmonic k + 1 of the interval from event i2 to event i1, so k = 0 is the fundamental and not
  // a constant.
  const long long I = static_cast<long long>(m_p2iT[j][i1]) - m_p2iT[j][i2];
  long long lo, hi;
  if (i1 < i2) {
    lo = m_p2iMaxMinIEI[i2][i1];
    hi = m_p2iMaxMinIEI[i1][i2];
  } else {
    // The table stores differences with the lower event index first. Swapping the events negates
    // them, so the stored largest becomes the lower bound and the stored smallest the upper: -80
    // to -50 turns into 50 to 80.
    lo = -static_cast<long long>(m_p2iMaxMinIEI[i2][i1]);
    hi = -static_cast<long long>(m_p2iMaxMinIEI[i1][i2]);
  }
  if (I < lo || I > hi) throw ecError(sPrefix + "IEI Max-Min inconsistency");
  // The period is four times the number of distinct interval values the range can hold: -80 to -50
  // gives 4 * 30 + 4 = 124. The added 4 keeps it above zero when the interval is the same in all
  // trials.
  const double P = 4.0 * static_cast<double>(hi - lo) + 4.0;
  return Phase(-2.0 * std::numbers::pi * static_cast<double>(k + 1) * static_cast<double>(I) / P);
}

cd ecERV_Diagnostic::Q1(int f, int j, int i1) {
  static const std::string sPrefix = "[ecERV_Diagnostic::Q1] ";
  if (f < 0 || f >= m_nNMax) throw ecError(sPrefix + "f out of range");
  if (j < 0 || j >= m_nJ) throw ecError(sPrefix + "j out of range");
  if (i1 < 0 || i1 >= EventCount()) throw ecError(sPrefix + "i1 out of range");
  if (m_p2iT == nullptr) throw ecError(sPrefix + "Technical error (m_p2iT==NULL)");
  if (j >= m_nTimedJ) throw ecError(sPrefix + "Technical error (m_p2iT inconsistent with m_nJ)");
  // Phase shift that a delay of T samples causes in bin f of a transform of m_nNMax points. With T
  // = 50, f = 2 and m_nNMax = 400 the angle is -pi/2.
  return Phase(-2.0 * std::numbers::pi * static_cast<double>(m_p2iT[j][i1]) *
               static_cast<double>(f) / static_cast<double>(m_nNMax));
}

cd ecERV_Diagnostic::Q2(int f, int j, int i1, int i2, int k12) {
  static const std::string sPrefix = "[ecERV_Diagnostic::Q2] ";
  if (f < 0 || f >= m_nNMax) throw ecError(sPrefix + "f out of range");
  if (j < 0 || j >= m_nJ) throw ecError(sPrefix + "j out of range");
  if (i1 < 0 || i1 >= EventCount()) throw ecError(sPrefix + "i1 out of range");
  if (i2 < 0 || i2 >= EventCount()) throw ecError(sPrefix + "i2 out of range");
  if (i1 == i2) throw ecError(sPrefix + "i1 must differ from i2");
  if (k12 < 0 || k12 >= m_nD) throw ecError(sPrefix + "k12 invalid");
  if (m_p2iT == nullptr || m_p2iMaxMinIEI == nullptr)
    throw ecError(sPrefix + "Technical error (m_p2iT==NULL)");
  if (j >= m_nTimedJ) throw ecError(sPrefix + "Technical error (m_p2iT inconsistent with m_nJ)");
  // The arguments are checked above although Q1 repeats some of the tests, so that an error names
  // this method.
  return Q1(f, j, i1) * IntervalHarmonic(sPrefix, j, i1, i2, k12);
}

cd ecERV_Diagnostic::Q3(int f, int j, int i1, int i2, int i3, int k12, int k13) {
  static const std::string sPrefix = "[ecERV_Diagnostic::Q3] ";
  if (f < 0 || f >= m_nNMax) throw ecError(sPrefix + "f out of range");
  if (j < 0 || j >= m_nJ) throw ecError(sPrefix + "j out of range");
  if (i1 < 0 || i1 >= EventCount()) throw ecError(sPrefix + "i1 out of range");
  if (i2 < 0 || i2 >= EventCount()) throw ecError(sPrefix + "i2 out of range");
  if (i2 == i1) throw ecError(sPrefix + "i2 must differ from i1");
  if (i3 < 0 || i3 >= EventCount()) throw ecError(sPrefix + "i3 out of range");
  if (i3 == i1 || i3 == i2) throw ecError(sPrefix + "i3 must differ from i1 and i2");
  if (k12 < 0 || k12 >= m_nD) throw ecError(sPrefix + "k12 invalid");
  if (k13 < 0 || k13 >= m_nD) throw ecError(sPrefix + "k13 invalid");
  if (m_p2iT == nullptr || m_p2iMaxMinIEI == nullptr)
    throw ecError(sPrefix + "Technical error (m_p2iT==NULL)");
  if (j >= m_nTimedJ) throw ecError(sPrefix + "Technical error (m_p2iT inconsistent with m_nJ)");
  // Both intervals are measured from i1, so k12 belongs to the pair i1, i2 and k13 to the pair i1,
  // i3.
  return Q2(f, j, i1, i2, k12) * IntervalHarmonic(sPrefix, j, i1, i3, k13);
}

void ecERV_Diagnostic::SetQ(int f) {
  static const std::string sPrefix = "[ecERV_Diagnostic::SetQ] ";
  if (m_Beta == nullptr) throw ecError(sPrefix + "Technical error (m_Beta == NULL)");
  // Catches a matrix whose shape no longer fits, for example after a new search found a different
  // number of trials.
  if (m_nA < 1 || m_Q.nrow() != m_nJ || m_Q.ncol() != m_nA)
    throw ecError(sPrefix + "Technical error (m_Q not sized by InitializeQ)");
  for (int j = 0; j < m_nJ; ++j) {
    int c = 0;
    auto put = [&](const cd& v) {
      // Columns beyond the matrix are counted but not stored, so a surplus reaches the check after
      // the loops without writing out of bounds.
      if (c < m_nA) m_Q[j][c] = v;
      ++c;
    };
    for (int e = 0; e < 3; ++e) {
      int p, q;
      // With two timed events q is 2 for events 0 and 1, which Q2 and Q3 reject. Such a design
      // must therefore leave off columns 2 and 3 of the switch table and its whole last row,
      // unless D is 0, when only the first-order switch of event 2 matters.
      Others(e, p, q);
      if (m_Beta[e][0]) put(Q1(f, j, e));
      if (m_nD > 0) {
        if (m_Beta[e][1])
          for (int k = 0; k < m_nD; ++k) put(Q2(f, j, e, p, k));
        if (m_Beta[e][2])
          for (int k = 0; k < m_nD; ++k) put(Q2(f, j, e, q, k));
        if (m_Beta[e][3])
          for (int k1 = 0; k1 < m_nD; ++k1)
            for (int k2 = 0; k2 < m_nD; ++k2) put(Q3(f, j, e, p, q, k1, k2));
      }
    }
    if (c != m_nA) throw ecError(sPrefix + "Inconsistent numbers of A parameters");
  }
}

double ecERV_Diagnostic::QSVD() {
  static const std::string sPrefix = "[ecERV_Diagnostic::QSVD] ";
  if (m_nA < 1 || m_Q.nrow() < 1 || m_Q.ncol() != m_nA)
    throw ecError(sPrefix + "Technical error (m_Q not sized by InitializeQ)");
  m_U.resize(m_nJ, m_nA);
  m_W.resize(m_nA, m_nA);
  m_V.resize(m_nA, m_nA);
  // A failed decomposition must not pass for a well-conditioned design.
  if (svdMKL(m_Q, m_U, m_W, m_V) != 0 || m_W.nrow() < 1 || m_W.ncol() < 1)
    throw ecError(sPrefix + "SVD failed");
  // Fewer trials than unknowns: the missing singular values are zero.
  if (m_W.nrow() < m_nA) return 0.0;
  // Singular values are read as a column, one per row, and the last is taken as the smallest,
  // which relies on descending order. A value near zero means that some columns are almost linear
  // combinations of others, so their parameters cannot be told apart in this bin.
  return m_W[m_nA - 1][0];
}

// Releases the switches and timings but keeps the trials and matrices. Calling it twice is
// harmless, since the pointers are cleared; further use needs AssignBeta and the timings again.
void ecERV_Diagnostic::Free() {
  ecArray::Free(m_Beta);
  FreeTimings();
}
