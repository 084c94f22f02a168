#pragma once
// Judges a design of two or three events per trial before any data are
// fitted: builds the frequency-domain design matrix Q of one bin (first-order
// terms, interval harmonics between every pair of events and products of two
// interval harmonics) and returns its smallest singular value. Reads no
// samples and writes no files.
//
// Call order: Initialize; set m_vsSequence, m_viEvents, m_fTrialStart,
// m_fTrialEnd; SetNMax, SetD; PopulateTrials; SetTimings2 or SetTimings3;
// AssignBeta; InitializeQ; then per bin SetQ(f) and QSVD().
#include <complex>
#include <string>
#include <vector>

#include "host/ecMatrix.h"
#include "host/ecMultiEventTrial.h"
#include "host/ecProgressDlg.h"
#include "host/ecRunData.h"

class ecERV_Diagnostic {
 public:
  ecERV_Diagnostic() = default;
  virtual ~ecERV_Diagnostic();
  // Copies are refused: two owners of one array are not allowed.
  ecERV_Diagnostic(const ecERV_Diagnostic&) = delete;
  ecERV_Diagnostic& operator=(const ecERV_Diagnostic&) = delete;

  void Initialize(ecContinuous<float>* pCnt, ecProgressDlg* pDlg);
  void SetNMax(int n) { m_nNMax = n; }
  void SetD(int n) { m_nD = n; }

  void PopulateTrials();
  void SetTimings2();
  void SetTimings3();
  // Fills m_Beta row by row: [0][0], [0][1], [0][2], [0][3], [1][0], ... [2][3].
  void AssignBeta(bool b00, bool b01, bool b02, bool b03, bool b10, bool b11, bool b12, bool b13,
                  bool b20, bool b21, bool b22, bool b23);
  void SetA();
  void InitializeQ();
  std::complex<double> Q1(int f, int j, int i1);
  std::complex<double> Q2(int f, int j, int i1, int i2, int k12);
  std::complex<double> Q3(int f, int j, int i1, int i2, int i3, int k12, int k13);
  void SetQ(int f);
  double QSVD();
  void Free();

  ecMultiEventTrialList m_Trials;
  int m_nJ = 0;
  int** m_p2iEpoch = nullptr;      // [m_nJ][2] (two events) or [m_nJ][3] (three: + middle)
  int** m_p2iT = nullptr;          // [m_nJ][2 or 3]: event times in the window
  int** m_p2iMaxMinIEI = nullptr;  // a < b: [a][b] largest, [b][a] smallest T[a] - T[b]
  ecMatrix<std::complex<double>> m_Q;
  ecMatrix<std::complex<double>> m_U;
  ecMatrix<double> m_W;
  ecMatrix<std::complex<double>> m_V;
  int m_nD = 0;
  int m_nA = 0;
  int m_nNMax = 0;
  std::vector<std::string> m_vsSequence;
  std::vector<int> m_viEvents;
  float m_fTrialStart = 0.0f;
  float m_fTrialEnd = 0.0f;
  int m_nTrialStart = 0;
  int m_nTrialEnd = 0;
  ecProgressDlg* m_pProgressDlg = nullptr;
  ecContinuous<float>* m_pCnt = nullptr;
  bool** m_Beta = nullptr;  // [3][4]

 private:
  int m_nTimed = 0;   // events timed by the last SetTimings2 (2) or SetTimings3 (3)
  int m_nTimedJ = 0;  // trials timed

  void FreeTimings();
  void SetTimings(int nEvents);
  int EventCount() const;
  std::complex<double> IntervalHarmonic(const std::string& sPrefix, int j, int i1, int i2,
                                        int k) const;
};
