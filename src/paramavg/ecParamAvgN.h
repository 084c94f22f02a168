#pragma once
// Parameterized averaging through the normal equations: the same polynomial
// model as ecParamAvg (always with the constant term), solved by accumulating
// B = P^T Y over the epochs and multiplying by (P^T P)^-1 at the end.
#include <cstddef>
#include <vector>

#include "host/ecMatrix.h"

class ecParamAvgN {
 public:
  ecParamAvgN() = default;
  ecParamAvgN(const ecParamAvgN& other);
  ecParamAvgN& operator=(const ecParamAvgN& other);
  ~ecParamAvgN();

  bool m_bSimpleBasis = true;
  int m_nN = 0;
  int m_nRho = 0;
  int m_nK = 0;
  int m_nChan = 0;
  int m_nLat = 0;
  float m_fKappa = 0.0f;
  float m_fKappaThresh = 0.1f;
  ecMatrix<float> m_Rho;            // N x nRho, standardized in place
  ecMatrix<float> m_P;              // N x K design, P[n][k] = r_n^k
  ecMatrix<float> m_G;              // K x K normal matrix, then its left singular vectors
  ecMatrix<float> m_W;              // K x 1 singular values of the normal matrix
  ecMatrix<float> m_V;              // K x K right singular vectors
  ecMatrix<float> m_GInv;           // K x K inverse of the normal matrix
  float*** m_p3fBeta = nullptr;     // [K][nChan][nLat] accumulated P^T Y
  float*** m_p3fBetaSCP = nullptr;  // [K][nLat][nLat] upper triangle, optional
  int m_nAccumulated = 0;
  float*** m_p3fA = nullptr;  // [K][nChan][nLat] coefficients
  ecVector<float> m_vRhoMean;
  ecVector<float> m_vRhoSD;

  void Initialize();
  float Kappa(int nK) const;
  float Kappa();
  void AccumulationSetup(bool bSCP);
  void Accumulate(float** p2fEpoch);
  int Accumulated() const;
  void EvaluateA();
  float EvaluateAverage(float fRho, int iChan, int iLat) const;
  void StandardizeRho();
  float RhoToStandard(float x, int j) const;
  float StandardToRho(float z, int j) const;

 protected:
  void Free();

 private:
  void CopyFrom(const ecParamAvgN& other, const char* sPrefix);
  // Extents [3] of the owned arrays as allocated, so copies can duplicate them.
  int m_xBeta[3] = {0, 0, 0};
  int m_xBetaSCP[3] = {0, 0, 0};
  int m_xA[3] = {0, 0, 0};
  // The weighted epoch, when cross-products are accumulated.
  std::vector<float> m_vfScratch;
  std::vector<float*> m_vpfScratch;
};
