#pragma once
// Least-squares polynomial trend over an index range, in double precision.
// Indices are mapped onto [-1, 1] and fitted on Legendre polynomials, which
// keeps the normal equations well conditioned for degree 0..10 over long ranges.
#include <vector>

class ecPolyDetrend1 {
 public:
  void Initialize(int nDegree, int iFirst, int iLast);
  void Accumulate(int iIndex, double dValue);
  void Solve();
  // The fitted value at an index (callers subtract it).
  double Evaluate(int iIndex) const;

 private:
  void Basis(int iIndex, double* p) const;
  int m_nDegree = 0;
  int m_iFirst = 0;
  int m_iLast = 0;
  std::vector<double> m_vAtA;  // (degree+1)^2 normal matrix
  std::vector<double> m_vAtb;
  std::vector<double> m_vCoef;
};
