/*
 * Each stage leaves its result in member arrays and records the extents it used, and later stages
 * compare those extents with the current settings and throw on a mismatch. CalcQpinv sizes the
 * model through InitializeQ and SetA, then runs SetQ and QSVD bin by bin to build the
 * pseudo-inverses. CalcY reads the recording trial by trial into spectra, and CalcA multiplies the
 * two into the solved coefficients. MakeKernels picks the coefficient columns that MakeKernel1
 * transforms back and writes. Two pieces of state carry over silently: the transform arrays
 * allocated by CalcY, and the singular values in m_W left by the last solved bin, both of which
 * MakeKernel1 uses again.
 */
#include "frequency/ecERV2.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <numbers>

#include "foundation/ecError.h"
#include "frequency/ecTrialSearch.h"
#include "host/ecArray.h"
#include "host/ecLinAlg.h"
#include "writers/ecAvgWriter.h"

using cd = std::complex<double>;

namespace {
// Releases a work array on every way out of a scope.
template <class T>
struct ArrayGuard {
  // A reference to the caller's pointer, not a copy, so the destructor releases whatever that
  // pointer holds when the scope ends.
  T& p;
  explicit ArrayGuard(T& r) : p(r) {}
  ~ArrayGuard() { ecArray::Free(p); }
  ArrayGuard(const ArrayGuard&) = delete;
  ArrayGuard& operator=(const ArrayGuard&) = delete;
};

// A complex number of magnitude 1 at angle dTheta, so multiplying by it turns a value without
// changing its size. Phase(-pi/2) is -i up to rounding.
cd Phase(double dTheta) { return cd(std::cos(dTheta), std::sin(dTheta)); }
}  // namespace

ecERV2::~ecERV2() { Free(); }

// The recording is kept by pointer and Free does not release it, so it has to outlive the later
// steps that read from it.
void ecERV2::Initialize(ecContinuous<float>* pCnt, ecProgressDlg* pDlg) {
  static const std::string sPrefix = "[ecERV2::Initialize] ";
  if (pCnt == nullptr) throw ecError(sPrefix + "Technical error (pCnt==NULL)");
  m_pCnt = pCnt;
  // A short read from the start is enough, since the row count is all that is taken from it.
  // ApplyAll runs before counting because CalcY counts rows after the same two calls and throws
  // when the number differs.
  pCnt->ReadCntData(pCnt->ReadMatrix, 0, 100);
  pCnt->GetPPM().ApplyAll(false);
  m_nChan = pCnt->WorkingData.nrow();
  if (m_nChan < 1) throw ecError(sPrefix + "No channels found in continuous data");
  m_pProgressDlg = pDlg;
}

void ecERV2::PopulateTrials() {
  static const std::string sPrefix = "[ecERV2::PopulateTrials] ";
  // Zeroed before the search, so that if the search throws, later steps see no trials instead of
  // an old count.
  m_nJ = 0;
  // Timings of earlier trials no longer describe m_Trials.
  FreeTimings();
  m_nJ = ecTrialSearch::Find(m_pCnt, m_vsSequence, m_fTrialStart, m_fTrialEnd, m_nNMax, sPrefix,
                             m_Trials, m_nTrialStart, m_nTrialEnd, m_fSampleRate);
  if (m_nJ == 0) throw ecError(sPrefix + "No qualifying trials");
}

// The count is cleared together with the arrays because Q1, Q2 and CalcY compare it with the trial
// index or m_nJ before they index the timings.
void ecERV2::FreeTimings() {
  ecArray::Free(m_p2iEpoch);
  ecArray::Free(m_p2iT);
  ecArray::Free(m_p2iMaxMinIEI);
  m_nTimedJ = 0;
}

// Turns the trials into whole sample positions. With m_nNMax = 1024, a window from sample 900 to
// 1411 holds 512 points and gets 512 padding points, and an event at sample 1000 gets the relative
// time 100.
void ecERV2::SetTimings2() {
  static const std::string sPrefix = "[ecERV2::SetTimings2] ";
  if (m_nJ < 1 || m_nJ != m_Trials.GetNumTrials())
    throw ecError(sPrefix + "Technical error (m_nJ invalid)");
  if (m_viEventPair.size() != 2)
    throw ecError(sPrefix + "This prototype requires exactly 2 events");
  // Both event positions are checked in all trials before the old timings are released, so a bad
  // pair leaves the earlier timings intact.
  for (int j = 0; j < m_nJ; ++j)
    for (int e = 0; e < 2; ++e)
      if (m_viEventPair[e] < 0 || m_viEventPair[e] >= m_Trials[j].GetNumEvents())
        throw ecError(sPrefix + "Event position " + std::to_string(m_viEventPair[e]) +
                      " of m_viEventPair lies outside the trial's " +
                      std::to_string(m_Trials[j].GetNumEvents()) + " events");

  FreeTimings();
  if (!ecArray::Alloc(m_p2iEpoch, m_nJ, 3))
    throw ecError(sPrefix + "Memory allocation failed (m_p2iEpoch)");
  if (!ecArray::Alloc(m_p2iT, m_nJ, 2))
    throw ecError(sPrefix + "Memory allocation failed (m_p2iT)");
  if (!ecArray::Alloc(m_p2iMaxMinIEI, 2, 2))
    throw ecError(sPrefix + "Memory allocation failed (m_p2iMaxMinIEI)");
  // Set after all three allocations have succeeded. If one fails, the count stays 0 and Q1, Q2 and
  // CalcY refuse the incomplete set.
  m_nTimedJ = m_nJ;

  for (int j = 0; j < m_nJ; ++j) {
    const ecMultiEventTrial& trial = m_Trials[j];
    long long iStart = 0, iEnd = 0;
    ecTrialSearch::Window(trial, m_nTrialStart, m_nTrialEnd, iStart, iEnd);
    // The end sample is part of the window, hence the + 1. The arithmetic stays in long long so
    // that the range tests come before the casts to int.
    const long long n = iEnd - iStart + 1;
    if (n < 1 || n > m_nNMax || iStart < INT_MIN || iEnd > INT_MAX)
      throw ecError(sPrefix + "Technical error (nPoints invalid)");
    m_p2iEpoch[j][0] = static_cast<int>(iStart);
    m_p2iEpoch[j][1] = static_cast<int>(iEnd);
    m_p2iEpoch[j][2] = m_nNMax - static_cast<int>(n);
    for (int e = 0; e < 2; ++e) {
      // May be negative when the event lies before the window start. Q1 accepts that, as a
      // negative time just turns the phase the other way.
      const long long t =
          trial.vEvents[static_cast<std::size_t>(m_viEventPair[e])].GetBeginSample() - iStart;
      if (t < INT_MIN || t > INT_MAX) throw ecError(sPrefix + "Technical error (nPoints invalid)");
      m_p2iT[j][e] = static_cast<int>(t);
    }
  }
  // Finds the range of the interval between the events over all trials. Times (100, 160) and (100,
  // 180) give d = -60 and -80, so [0][1] becomes -60 and [1][0] becomes -80. The diagonal is not
  // set, and Q2 does not read it because it requires two different events.
  for (int j = 0; j < m_nJ; ++j) {
    const int d = m_p2iT[j][0] - m_p2iT[j][1];
    if (j == 0 || d > m_p2iMaxMinIEI[0][1]) m_p2iMaxMinIEI[0][1] = d;
    if (j == 0 || d < m_p2iMaxMinIEI[1][0]) m_p2iMaxMinIEI[1][0] = d;
  }
}

// The first index is the event. The second selects its single phase column (0) or its m_nD
// interval columns (1), as SetA counts them and SetQ fills them.
void ecERV2::AssignBeta(bool b00, bool b01, bool b10, bool b11) {
  ecArray::Free(m_Beta);
  // A failed allocation is left for SetA to report as missing switches.
  if (!ecArray::Alloc(m_Beta, 2, 2)) return;
  m_Beta[0][0] = b00;
  m_Beta[0][1] = b01;
  m_Beta[1][0] = b10;
  m_Beta[1][1] = b11;
}

// Counts the columns of Q, which are the unknowns per bin. With b00, b01 and b10 on, b11 off and
// m_nD = 3, that is 1 + 3 + 1 = 5. The sum is a long long because two large m_nD values could
// overflow an int.
void ecERV2::SetA() {
  static const std::string sPrefix = "[ecERV2::SetA] ";
  if (m_Beta == nullptr) throw ecError(sPrefix + "Technical error (m_Beta == NULL)");
  long long n = 0;
  for (int e = 0; e < 2; ++e) {
    if (m_Beta[e][0]) n += 1;
    if (m_nD >= 1 && m_Beta[e][1]) n += m_nD;
  }
  if (n > INT_MAX) throw ecError(sPrefix + "Too many A parameters");
  m_nA = static_cast<int>(n);
  if (m_nA == 0) throw ecError(sPrefix + "Null model: No parameters to find");
}

// One row per trial and one column per unknown. SetA has to run first as it supplies the column
// count, so the switches and m_nD must be final by now.
void ecERV2::InitializeQ() {
  static const std::string sPrefix = "[ecERV2::InitializeQ] ";
  if (m_nJ < 1) throw ecError(sPrefix + "Zero trials");
  SetA();
  if (m_nA < 1) throw ecError(sPrefix + "Zero unknown parameters");
  try {
    m_Q.resize(m_nJ, m_nA);
  } catch (const std::bad_alloc&) {
    throw ecError(sPrefix + "Memory allocation failed (m_Q)");
  }
}

// A response that starts T samples into the window has its spectrum multiplied by exp(-2 pi i T f
// / N). With T = 256, N = 1024 and f = 1 the angle is -pi/2 and the factor is -i. Fitting with
// these factors gives a response timed from its event, not from the window start.
cd ecERV2::Q1(int f, int j, int i1) {
  static const std::string sPrefix = "[ecERV2::Q1] ";
  if (f < 0 || f >= m_nNMax) throw ecError(sPrefix + "f out of range");
  if (j < 0 || j >= m_nJ) throw ecError(sPrefix + "j out of range");
  if (i1 < 0 || i1 > 1) throw ecError(sPrefix + "i1 out of range");
  if (m_p2iT == nullptr) throw ecError(sPrefix + "Technical error (m_p2iT==NULL)");
  if (j >= m_nTimedJ) throw ecError(sPrefix + "Technical error (m_p2iT inconsistent with m_nJ)");
  const double dTheta = -2.0 * std::numbers::pi * static_cast<double>(m_p2iT[j][i1]) *
                        static_cast<double>(f) / static_cast<double>(m_nNMax);
  return Phase(dTheta);
}

// The factor for a response of event i1 that varies with its distance to event i2: the phase of Q1
// times harmonic k12 + 1 of the interval.
cd ecERV2::Q2(int f, int j, int i1, int i2, int k12) {
  static const std::string sPrefix = "[ecERV2::Q2] ";
  if (f < 0 || f >= m_nNMax) throw ecError(sPrefix + "f out of range");
  if (j < 0 || j >= m_nJ) throw ecError(sPrefix + "j out of range");
  if (i1 < 0 || i1 > 1) throw ecError(sPrefix + "i1 out of range");
  if (i2 < 0 || i2 > 1) throw ecError(sPrefix + "i2 out of range");
  if (i1 == i2) throw ecError(sPrefix + "i1 must differ from i2");
  if (k12 < 0 || k12 >= m_nD) throw ecError(sPrefix + "k12 invalid");
  if (m_p2iT == nullptr || m_p2iMaxMinIEI == nullptr)
    throw ecError(sPrefix + "Technical error (m_p2iT==NULL)");
  if (j >= m_nTimedJ) throw ecError(sPrefix + "Technical error (m_p2iT inconsistent with m_nJ)");

  const cd q = Q1(f, j, i1);
  const long long I = static_cast<long long>(m_p2iT[j][i1]) - m_p2iT[j][i2];
  long long lo, hi;
  // The stored extremes describe T0 - T1, so for i1 = 1 the interval changes sign and the bounds
  // swap. With stored values -60 and -80, i1 = 0 gets the range -80 to -60 and i1 = 1 gets 60 to
  // 80.
  if (i1 < i2) {
    lo = m_p2iMaxMinIEI[i2][i1];
    hi = m_p2iMaxMinIEI[i1][i2];
  } else {
    lo = -static_cast<long long>(m_p2iMaxMinIEI[i2][i1]);
    hi = -static_cast<long long>(m_p2iMaxMinIEI[i1][i2]);
  }
  if (I < lo || I > hi) throw ecError(sPrefix + "IEI Max-Min inconsistency");
  // Four periods' worth of the interval range: the harmonics stay distinct
  // even when every trial has the same interval (P = 4).
  const double P = 4.0 * static_cast<double>(hi - lo) + 4.0;
  // For intervals from -80 to -60, P is 4 * 20 + 4 = 84, so k12 = 0 and I = -60 give an angle of 2
  // pi * 60 / 84. Counting starts at harmonic 1 because harmonic 0 would be a constant 1 and
  // repeat the column of Q1, which would make Q singular.
  const double dPhi =
      -2.0 * std::numbers::pi * static_cast<double>(k12 + 1) * static_cast<double>(I) / P;
  return q * Phase(dPhi);
}

// Fills Q for one bin. The columns run event 0, its harmonics, event 1, its harmonics, with
// switched-off ones left out. MakeKernels computes its column offsets from this same order, so the
// two must change together.
void ecERV2::SetQ(int f) {
  static const std::string sPrefix = "[ecERV2::SetQ] ";
  if (m_Beta == nullptr) throw ecError(sPrefix + "Technical error (m_Beta == NULL)");
  if (m_nA < 1 || m_Q.nrow() != m_nJ || m_Q.ncol() != m_nA)
    throw ecError(sPrefix + "Technical error (m_Q not sized by InitializeQ)");
  for (int j = 0; j < m_nJ; ++j) {
    int c = 0;
    // Counts on past the last column without writing. If the switches or m_nD changed after
    // InitializeQ, the count test after the row reports it and nothing is written outside m_Q.
    auto put = [&](const cd& v) {
      if (c < m_nA) m_Q[j][c] = v;
      ++c;
    };
    for (int e = 0; e < 2; ++e) {
      if (m_Beta[e][0]) put(Q1(f, j, e));
      if (m_nD > 0 && m_Beta[e][1])
        for (int k = 0; k < m_nD; ++k) put(Q2(f, j, e, 1 - e, k));
    }
    if (c != m_nA) throw ecError(sPrefix + "Inconsistent numbers of A parameters");
  }
}

double ecERV2::QSVD() {
  static const std::string sError = "[cERV2::QSVD] SVD error";
  // Starts as a failure, so a matrix of the wrong shape that skips the decomposition ends in the
  // same error as a failed one.
  int nResult = 1;
  try {
    if (m_nA >= 1 && m_Q.nrow() >= 1 && m_Q.ncol() == m_nA) nResult = svdMKL(m_Q, m_U, m_W, m_V);
  } catch (...) {
    throw ecError(sError);
  }
  if (nResult != 0 || m_W.nrow() < 1 || m_W.ncol() < 1) throw ecError(sError);
  // With fewer trials than unknowns the thin decomposition holds fewer values;
  // the missing ones are zero.
  if (m_W.nrow() < m_nA) return 0.0;
  return m_W[m_nA - 1][0];
}

// Builds V * W^-1 * U^H for each bin from 1 up. The matrix Q depends on event timing and frequency
// but not on the channel, so one inverse per bin serves all channels in CalcA.
void ecERV2::CalcQpinv() {
  static const std::string sPrefix = "[ecERV2::CalcQpinv] ";
  InitializeQ();
  ecArray::Free(m_p3cQpinv);
  m_nQpinvFreq = m_nQpinvA = m_nQpinvJ = 0;
  // The highest bin is then at most m_nNMax / 2 - 1. With 1024 points that is 511, whose mirror
  // bin in MakeKernel1 is 513, so a bin and its mirror never coincide.
  if (m_nFreqMax < 1 || m_nFreqMax > m_nNMax / 2)
    throw ecError(sPrefix + "Technical error (m_nFreqMax out of range)");
  if (m_nA < 1) throw ecError(sPrefix + "Technical error (m_nA < 1)");
  if (m_nJ < 1) throw ecError(sPrefix + "Technical error (m_nJ < 1)");

  if (!ecArray::Alloc(m_p3cQpinv, m_nFreqMax, m_nA, m_nJ))
    throw ecError(sPrefix + "Memory allocation failed (m_p3cQpinv)");
  m_nQpinvFreq = m_nFreqMax;
  m_nQpinvA = m_nA;
  m_nQpinvJ = m_nJ;
  cd** p2cVWinv = nullptr;
  if (!ecArray::Alloc(p2cVWinv, m_nA, m_nA))
    throw ecError(sPrefix + "Memory allocation failed (p2cVWinv)");
  ArrayGuard<cd**> guard(p2cVWinv);

  m_dMaxRCN = 0.0;
  // Bin 0, the mean, is removed by the baseline and never solved.
  for (int f = 1; f < m_nFreqMax; ++f) {
    SetQ(f);
    QSVD();
    const int nR = std::min(m_W.nrow(), m_nA);  // singular values held
    const double w0 = m_W[0][0];
    if (w0 == 0.0) throw ecError(sPrefix + "No solution due to complete singularity");
    for (int k = 0; k < m_nA; ++k) std::fill(p2cVWinv[k], p2cVWinv[k] + m_nA, cd());
    for (int i = 0; i < nR; ++i) {
      // Directions that are tiny relative to the largest singular value are dropped, because their
      // reciprocals would blow up noise. With m_dEpsilon = 1e-5 and w0 = 200, a value of 0.01
      // (ratio 5e-5) is kept with g = 100, while 0.001 (ratio 5e-6) gets g = 0.
      const double g = (m_W[i][0] / w0 > m_dEpsilon) ? 1.0 / m_W[i][0] : 0.0;
      // The rows of m_V are already conjugated and transposed, so conjugating element [i][k] gives
      // back element [k][i] of V.
      for (int k = 0; k < m_nA; ++k) p2cVWinv[k][i] = std::conj(m_V[i][k]) * g;
    }
    // The ratio of smallest to largest singular value, 1 at best. With fewer trials than unknowns
    // it is 0 in all bins, so m_dMaxRCN stays 0 and MakeKernel1 later refuses to write.
    const double dLast = nR == m_nA ? m_W[m_nA - 1][0] : 0.0;
    const double rc = dLast / w0;
    if (rc > m_dMaxRCN) m_dMaxRCN = rc;
    for (int a = 0; a < m_nA; ++a)
      for (int j = 0; j < m_nJ; ++j) {
        cd s;
        for (int k = 0; k < nR; ++k) s += p2cVWinv[a][k] * std::conj(m_U[j][k]);
        m_p3cQpinv[f][a][j] = s;
      }
  }
}

// Stores the spectra by channel, bin and trial, with the trial last because CalcA sums over
// trials. It also prepares the transform arrays and m_nLogNMax that MakeKernel1 needs, so it must
// run again after m_nNMax changes.
void ecERV2::CalcY() {
  static const std::string sPrefix = "[ecERV2::CalcY] ";
  if (m_nChan < 1) throw ecError(sPrefix + "Technical error (m_nChan < 1)");
  if (m_nFreqMax < 1 || m_nFreqMax > m_nNMax / 2)
    throw ecError(sPrefix + "Technical error (m_nFreqMax out of range)");
  if (m_nJ < 1) throw ecError(sPrefix + "Technical error (m_nJ < 1)");
  if (m_nNMax < 2) throw ecError(sPrefix + "Technical error (m_nNMax < 2)");
  if (m_pCnt == nullptr) throw ecError(sPrefix + "Technical error (m_pCnt == NULL)");
  if (m_p2iEpoch == nullptr) throw ecError(sPrefix + "Technical error (m_p2iEpoch == NULL)");
  if (m_nTimedJ != m_nJ)
    throw ecError(sPrefix + "Technical error (m_p2iEpoch inconsistent with m_nJ)");

  int nLog = 0;
  long long n2 = 1;
  // The transform takes the exponent, not the length. 1024 is reached after 10 doublings, while
  // 1000 also stops at 1024 and is rejected below. n2 is a long long so that doubling cannot
  // overflow for a large m_nNMax.
  while (n2 < m_nNMax) {
    n2 *= 2;
    ++nLog;
  }
  m_nLogNMax = nLog;
  if (n2 != m_nNMax) throw ecError(sPrefix + "Technical error (m_nNMax not a power of two)");

  ecArray::Free(m_p3cY);
  m_nYChan = m_nYFreq = m_nYJ = 0;
  ecArray::Free(m_pdReal);
  ecArray::Free(m_pdImag);
  m_nWorkLen = 0;
  if (!ecArray::Alloc(m_p3cY, m_nChan, m_nFreqMax, m_nJ))
    throw ecError(sPrefix + "Memory allocation failed (m_p3cY)");
  m_nYChan = m_nChan;
  m_nYFreq = m_nFreqMax;
  m_nYJ = m_nJ;
  if (!ecArray::Alloc(m_pdReal, m_nNMax))
    throw ecError(sPrefix + "Memory allocation failed (m_pdReal)");
  if (!ecArray::Alloc(m_pdImag, m_nNMax))
    throw ecError(sPrefix + "Memory allocation failed (m_pdImag)");
  m_nWorkLen = m_nNMax;

  // The baseline: the samples before the first event when the window starts
  // before it, or the window's first samples when it starts after it.
  const int B = m_nTrialStart < 0 ? -m_nTrialStart : m_nTrialStart;
  for (int j = 0; j < m_nJ; ++j) {
    // Asks for the full m_nNMax samples although the window may be shorter. A shorter result, as
    // near the end of a recording, is accepted as long as it covers nNeed samples.
    m_pCnt->ReadCntData(m_pCnt->ReadMatrix, m_p2iEpoch[j][0], m_nNMax);
    m_pCnt->GetPPM().ApplyAll(false);
    const ecLabeledMatrix<float>& X = m_pCnt->WorkingData;
    if (X.nrow() != m_nChan)
      throw ecError(sPrefix + "Technical error (inconsistent numbers of channels)");
    const int n = m_nNMax - m_p2iEpoch[j][2];
    if (n < 1 || n > m_nNMax) throw ecError(sPrefix + "Technical error (nPoints invalid)");
    // The baseline can reach beyond the window. With m_nTrialStart = 300 and a window of 200
    // samples, B is 300 and n is 200, so 300 samples are needed.
    const int nNeed = std::max(n, B);
    if (X.ncol() < nNeed)
      throw ecError(sPrefix + "Trial " + std::to_string(j) + " needs " + std::to_string(nNeed) +
                    " samples from sample " + std::to_string(m_p2iEpoch[j][0]) + ", but only " +
                    std::to_string(X.ncol()) + " could be read");
    for (int c = 0; c < m_nChan; ++c) {
      const float* x = X[c];
      float fSum = 0.0f;
      for (int t = 0; t < B; ++t) fSum += x[t];
      // B is 0 when the window starts exactly at the event. The mean is then 0 and the samples are
      // left uncorrected, which also avoids a division by zero.
      const float fMean = B > 0 ? fSum / static_cast<float>(B) : 0.0f;
      for (int t = 0; t < n; ++t) m_pdReal[t] = static_cast<double>(x[t]) - fMean;
      // The transform overwrites both arrays, so the padding and the whole imaginary part still
      // hold the previous channel's spectrum and must be cleared for each channel.
      std::fill(m_pdReal + n, m_pdReal + m_nNMax, 0.0);
      std::fill(m_pdImag, m_pdImag + m_nNMax, 0.0);
      try {
        FFT(m_pdReal, m_pdImag, m_nLogNMax, -1);
      } catch (...) {
        throw ecError(sPrefix + "Forward FFT failed");
      }
      // The input is real, so the upper half of the spectrum mirrors the lower half and need not
      // be kept. MakeKernel1 rebuilds it by symmetry.
      for (int f = 0; f < m_nFreqMax; ++f) m_p3cY[c][f][j] = cd(m_pdReal[f], m_pdImag[f]);
    }
  }
}

// Computes A = Qpinv * Y for each channel and bin, a weighted sum over trials and the
// least-squares solution within the directions CalcQpinv kept.
void ecERV2::CalcA() {
  static const std::string sPrefix = "[ecERV2::CalcA] ";
  if (m_nChan < 1) throw ecError(sPrefix + "Technical error (m_nChan < 1)");
  if (m_nFreqMax < 1 || m_nFreqMax > m_nNMax / 2)
    throw ecError(sPrefix + "Technical error (m_nFreqMax out of range)");
  if (m_nJ < 1) throw ecError(sPrefix + "Technical error (m_nJ < 1)");
  if (m_nA < 1) throw ecError(sPrefix + "Technical error (m_nA < 1)");
  if (m_p3cQpinv == nullptr) throw ecError(sPrefix + "Technical error (m_p3cQpinv == NULL)");
  if (m_p3cY == nullptr) throw ecError(sPrefix + "Technical error (m_p3cY == NULL)");
  // These comparisons catch settings changed after CalcQpinv or CalcY, such as a new m_nFreqMax,
  // which would make the loops run past the arrays.
  if (m_nQpinvFreq != m_nFreqMax || m_nQpinvA != m_nA || m_nQpinvJ != m_nJ)
    throw ecError(sPrefix + "Technical error (m_p3cQpinv made for other settings)");
  if (m_nYChan != m_nChan || m_nYFreq != m_nFreqMax || m_nYJ != m_nJ)
    throw ecError(sPrefix + "Technical error (m_p3cY made for other settings)");

  ecArray::Free(m_p3cA);
  m_nAChan = m_nAFreq = m_nAA = 0;
  if (!ecArray::Alloc(m_p3cA, m_nChan, m_nFreqMax, m_nA))
    throw ecError(sPrefix + "Memory allocation failed (m_p3cA)");
  m_nAChan = m_nChan;
  m_nAFreq = m_nFreqMax;
  m_nAA = m_nA;
  for (int c = 0; c < m_nChan; ++c)
    for (int f = 0; f < m_nFreqMax; ++f) {
      const cd* y = m_p3cY[c][f];
      for (int a = 0; a < m_nA; ++a) {
        const cd* q = m_p3cQpinv[f][a];
        cd s;
        for (int j = 0; j < m_nJ; ++j) s += q[j] * y[j];
        m_p3cA[c][f][a] = s;
      }
    }
}

void ecERV2::MakeKernels(std::string sName) {
  static const std::string sPrefix = "[ecERV2::MakeKernels] ";
  m_sName = std::move(sName);
  if (m_nChan < 1) throw ecError(sPrefix + "Technical error (m_nChan < 1)");
  if (m_nFreqMax < 1 || m_nFreqMax > m_nNMax / 2)
    throw ecError(sPrefix + "Technical error (m_nFreqMax out of range)");
  if (m_nA < 1) throw ecError(sPrefix + "Technical error (m_nA < 1)");
  if (m_p3cA == nullptr) throw ecError(sPrefix + "Technical error (m_p3cA == NULL)");
  if (m_pdReal == nullptr) throw ecError(sPrefix + "Technical error (m_pdReal == NULL)");
  if (m_pdImag == nullptr) throw ecError(sPrefix + "Technical error (m_pdImag == NULL)");
  if (m_nLogNMax < 1) throw ecError(sPrefix + "Technical error (m_nLogNMax < 1)");
  if (m_Beta == nullptr) throw ecError(sPrefix + "Technical error (m_Beta == NULL)");

  // The index c is the column of event 1's phase term in the order SetQ uses. With b00 and b01 on
  // and m_nD = 3, event 0 is column 0 and event 1 is column 1 + 3 = 4. Harmonic columns are
  // skipped over and get no file.
  int c = 0;
  if (m_Beta[0][0]) {
    MakeKernel1(0, 0);
    c = 1;
  }
  if (m_Beta[0][1] && m_nD >= 1) c += m_nD;
  if (m_Beta[1][0]) MakeKernel1(c, 1);
}

// Runs before MakeKernel1 sets up its writer, so an invalid event pair throws before any output is
// made. A suffix for equal names is the position in m_vsSequence, not 0 or 1: a pair {1, 3} gives
// _1 and _3.
std::string ecERV2::OutputName(int iEvent) const {
  static const std::string sPrefix = "[ecERV2::MakeKernel1] ";
  auto position = [&](int e) {
    if (m_viEventPair.size() != 2 || m_viEventPair[e] < 0 ||
        m_viEventPair[e] >= static_cast<int>(m_vsSequence.size()))
      throw ecError(sPrefix + "Technical error (m_viEventPair invalid)");
    return m_viEventPair[e];
  };
  // The file is named after the modelled event's own name. Event names come
  // from the recording, so they are made safe: the file stays in the folder
  // of m_sName.
  const int iPos = position(iEvent);
  std::string sEvent = ecAvgWriter::SafeNamePart(m_vsSequence[static_cast<std::size_t>(iPos)]);
  // Two events of one name would otherwise write the same file twice.
  const int iOther = position(1 - iEvent);
  if (m_vsSequence[static_cast<std::size_t>(iOther)] ==
      m_vsSequence[static_cast<std::size_t>(iPos)])
    sEvent += "_" + std::to_string(iPos);
  return m_sName + "_" + sEvent;
}

// Turns column iA of the solution into one waveform per channel and writes them as one file.
// Sample 0 is the moment of event iEvent, and activity before the event wraps round to the end,
// because the transform is circular.
void ecERV2::MakeKernel1(int iA, int iEvent) {
  static const std::string sPrefix = "[ecERV2::MakeKernel1] ";
  // Written as a negated comparison so that a NaN is refused as well.
  if (!(m_dMaxRCN > 0.0)) throw ecError(sPrefix + "Technical error (m_dMaxRCN <= 0)");
  if (iEvent < 0 || iEvent > 1) throw ecError(sPrefix + "Technical error (iEvent out of range)");
  if (m_p3cA == nullptr) throw ecError(sPrefix + "Technical error (m_p3cA == NULL)");
  if (iA < 0 || iA >= m_nAA) throw ecError(sPrefix + "Technical error (iA out of range)");
  if (m_nAChan != m_nChan || m_nAFreq != m_nFreqMax || m_nAA != m_nA || m_nFreqMax > m_nNMax / 2)
    throw ecError(sPrefix + "Technical error (m_p3cA made for other settings)");
  // Comparing the power of two with m_nNMax catches a length changed after CalcY, when the arrays
  // and the exponent still belong to the old one.
  if (m_pdReal == nullptr || m_pdImag == nullptr || m_nWorkLen != m_nNMax || m_nLogNMax < 1 ||
      (1LL << m_nLogNMax) != m_nNMax)
    throw ecError(sPrefix + "Technical error (transform arrays made for other settings)");
  if (m_W.nrow() < 1 || m_W.ncol() < 1 || !(m_W[0][0] > 0.0))
    throw ecError(sPrefix + "Technical error (no singular values)");
  if (m_pCnt == nullptr) throw ecError(sPrefix + "Technical error (m_pCnt == NULL)");
  // The channel labels below come from the data of the last read, so its rows must still match the
  // channels solved for.
  if (m_pCnt->WorkingData.nrow() != m_nChan)
    throw ecError(sPrefix + "Technical error (inconsistent numbers of channels)");
  const double dInterval = m_pCnt->GetSamplingInterval();
  if (!(dInterval > 0.0)) throw ecError(sPrefix + "Technical error (sampling interval <= 0)");
  const std::string sFile = OutputName(iEvent);

  ecAvgWriter writer;
  // The rate is the reciprocal of the interval: 0.004 gives 250.
  writer.Initialize(m_nChan, m_nNMax, static_cast<float>(1.0 / dInterval), 0.0f);
  for (int c = 0; c < m_nChan; ++c)
    writer.psChannel[c] = m_pCnt->WorkingData.GetRowLabeledState(c).GetLabel();

  // One factor for every bin and channel: the last solved bin's reciprocal
  // condition number relative to the best one.
  const double dLast = m_W.nrow() >= m_nA ? m_W[m_nA - 1][0] : 0.0;
  // m_W still holds the values of bin m_nFreqMax - 1, so another QSVD call after CalcQpinv would
  // change the scale. The factor lies between 0 and 1: a last ratio of 0.02 against a best of 0.05
  // scales the output by 0.4.
  const double s = (dLast / m_W[0][0]) / m_dMaxRCN;
  for (int c = 0; c < m_nChan; ++c) {
    std::fill(m_pdReal, m_pdReal + m_nNMax, 0.0);
    std::fill(m_pdImag, m_pdImag + m_nNMax, 0.0);
    // Each bin is also written as its complex conjugate at m_nNMax - f, for example bin 3 at 1021
    // of 1024, which makes the inverse transform real. Bin 0 and the bins from m_nFreqMax up to
    // the mirrored part stay zero, so the waveform has zero mean and no higher frequencies.
    for (int f = 1; f < m_nFreqMax; ++f) {
      const cd a = m_p3cA[c][f][iA];
      m_pdReal[f] = s * a.real();
      m_pdImag[f] = s * a.imag();
      m_pdReal[m_nNMax - f] = m_pdReal[f];
      m_pdImag[m_nNMax - f] = -m_pdImag[f];
    }
    try {
      FFT(m_pdReal, m_pdImag, m_nLogNMax, +1);
    } catch (...) {
      throw ecError(sPrefix + "Inverse FFT failed");
    }
    // The symmetry leaves nothing but rounding error in the imaginary part, so the real part is
    // the whole result.
    for (int t = 0; t < m_nNMax; ++t) writer.p2fData[c][t] = static_cast<float>(m_pdReal[t]);
  }
  writer.Write(sFile, false);
  writer.Free();
}

void ecERV2::MakeKernel2(int, int, int) {
  throw ecError(std::string("[ecERV2::MakeKernel2] ") + "Under construction");
}

void ecERV2::WriteReciprocalConditionNumbers() {
  throw ecError(std::string("[ecERV2::WriteReciprocalConditionNumbers] ") + "Under construction");
}

// Arrays and their recorded extents are cleared together, so the extent checks stay valid. The
// trials, settings and recording pointer remain, so work can resume at SetTimings2, followed by
// AssignBeta as the switches are gone too.
void ecERV2::Free() {
  ecArray::Free(m_Beta);
  FreeTimings();
  ecArray::Free(m_p3cQpinv);
  m_nQpinvFreq = m_nQpinvA = m_nQpinvJ = 0;
  ecArray::Free(m_p3cY);
  m_nYChan = m_nYFreq = m_nYJ = 0;
  ecArray::Free(m_pdImag);
  ecArray::Free(m_pdReal);
  m_nWorkLen = 0;
  ecArray::Free(m_p3cA);
  m_nAChan = m_nAFreq = m_nAA = 0;
}
