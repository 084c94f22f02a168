#pragma once
// Frequency-domain estimator of the responses to two events that occur
// together in trials and whose responses overlap in time.
//
// Every trial window is baseline-corrected, zero-padded to m_nNMax samples and
// transformed per channel. Per frequency bin the trials' spectra Y are fitted
// by Q A = Y, where Q holds each event's phase factor (and optional harmonics
// of the interval between the two events), solved with a truncated
// pseudo-inverse. The solved first-order spectra are transformed back and
// written as average files.
//
// Call order: Initialize; set m_vsSequence, m_viEventPair, m_fTrialStart,
// m_fTrialEnd, m_nFreqMax and SetNMax/SetD/SetEpsilon; PopulateTrials;
// SetTimings2; AssignBeta; CalcQpinv; CalcY; CalcA; MakeKernels.
#include <complex>
#include <string>
#include <vector>

#include "host/ecMatrix.h"
#include "host/ecMultiEventTrial.h"
#include "host/ecProgressDlg.h"
#include "host/ecRunData.h"

class ecERV2 {
 public:
  ecERV2() = default;
  virtual ~ecERV2();
  // Two owners of one array are not allowed, and duplicating the spectra of
  // a whole recording by accident is never wanted: copies are refused.
  ecERV2(const ecERV2&) = delete;
  ecERV2& operator=(const ecERV2&) = delete;

  void Initialize(ecContinuous<float>* pCnt, ecProgressDlg* pDlg);
  void SetEpsilon(double d) { m_dEpsilon = d; }
  void SetNMax(int n) { m_nNMax = n; }
  void SetD(int n) { m_nD = n; }
  void SetDMax(int n) { m_nDMax = n; }

  void PopulateTrials();
  void SetTimings2();
  void AssignBeta(bool b00, bool b01, bool b10, bool b11);
  void SetA();
  void InitializeQ();
  std::complex<double> Q1(int f, int j, int i1);
  std::complex<double> Q2(int f, int j, int i1, int i2, int k12);
  void SetQ(int f);
  double QSVD();
  void CalcQpinv();
  void CalcY();
  void CalcA();
  void MakeKernels(std::string sName);
  void MakeKernel1(int iA, int iEvent);
  void MakeKernel2(int iA, int iEvent1, int iEvent2);
  void WriteReciprocalConditionNumbers();
  void Free();

  ecMultiEventTrialList m_Trials;
  int m_nJ = 0;
  int** m_p2iEpoch = nullptr;      // [m_nJ][3]: first, last sample, padding points
  int** m_p2iT = nullptr;          // [m_nJ][2]: event times relative to the window start
  int** m_p2iMaxMinIEI = nullptr;  // [2][2]: [0][1] largest, [1][0] smallest T0 - T1
  ecMatrix<std::complex<double>> m_Q;
  ecMatrix<std::complex<double>> m_U;
  ecMatrix<double> m_W;
  ecMatrix<std::complex<double>> m_V;  // rows: conjugate-transposed right singular vectors
  std::complex<double>*** m_p3cQpinv = nullptr;  // [m_nFreqMax][m_nA][m_nJ]
  std::complex<double>*** m_p3cY = nullptr;      // [m_nChan][m_nFreqMax][m_nJ]
  std::complex<double>*** m_p3cA = nullptr;      // [m_nChan][m_nFreqMax][m_nA]
  int m_nD = 0;
  int m_nA = 0;
  int m_nNMax = 0;
  int m_nDMax = 0;
  int m_nFreqMax = 0;
  int m_nChan = 0;
  int m_nLogNMax = 0;
  std::vector<std::string> m_vsSequence;
  std::vector<int> m_viEventPair;
  float m_fTrialStart = 0.0f;
  float m_fTrialEnd = 0.0f;
  int m_nTrialStart = 0;
  int m_nTrialEnd = 0;
  double m_dEpsilon = 1e-5;
  float m_fSampleRate = 0.0f;
  ecProgressDlg* m_pProgressDlg = nullptr;
  ecContinuous<float>* m_pCnt = nullptr;
  bool** m_Beta = nullptr;  // [2][2]
  double* m_pdReal = nullptr;
  double* m_pdImag = nullptr;
  std::string m_sName;
  double m_dMaxRCN = 0.0;

 private:
  // Extents the arrays were allocated with, so that a later step never
  // indexes an array made for other settings.
  int m_nTimedJ = 0;
  int m_nQpinvFreq = 0, m_nQpinvA = 0, m_nQpinvJ = 0;
  int m_nYChan = 0, m_nYFreq = 0, m_nYJ = 0;
  int m_nAChan = 0, m_nAFreq = 0, m_nAA = 0;
  int m_nWorkLen = 0;

  void FreeTimings();
  std::string OutputName(int iEvent) const;
};
