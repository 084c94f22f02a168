#pragma once
// Linear least squares y = X beta for one data vector at a time, through a
// truncated pseudo-inverse: the design is decomposed once (Pseudoinverse),
// then any number of data vectors are fitted (EstimateParameters).
//
// Calling order: Initialize -> fill m_X -> Pseudoinverse -> for each data
// vector: fill m_y, EstimateParameters.
//
// The normal-equations path (default) decomposes X^T X, formed by a blocked,
// multi-threaded product whose result does not depend on the thread count; the
// direct path decomposes X itself.
#include <vector>

#include "host/ecMatrix.h"

template <class T>
class ecOLS {
 public:
  ecVector<T> m_y;       // data, nT values (filled by the owner)
  ecMatrix<T> m_X;       // design, nT x nP (filled by the owner)
  ecMatrix<T> m_Xpinv;   // pseudo-inverse of X, nP x nT (direct path)
  ecMatrix<T> m_XtXinv;  // pseudo-inverse of X^T X, nP x nP (normal equations)
  ecVector<T> m_beta;    // estimated parameters, nP values
  ecVector<T> m_model;   // model vector, nT values (sized by ModelData only)
  int m_nT = 0;
  int m_nP = 0;
  double m_dMinCondRatio = 1e-7;  // smallest accepted singular value relative to the largest
  bool m_bNormalEquations = true;
  int m_nZeroed = 0;  // singular values discarded by the last Pseudoinverse

  void Initialize(int nT, int nP, double dMinCondRatio);
  void SetMinCondRatio(double d) { m_dMinCondRatio = d; }
  // Decomposes the design; returns the number of discarded singular values.
  // On failure the previous pseudo-inverse stays in place.
  int Pseudoinverse();
  // m_beta from m_y.
  void EstimateParameters();
  // Sizes m_model to nT; computes nothing. The argument is not read.
  void ModelData(bool* pUnused);
  // Shrinks every vector to one element and every matrix to 1 x 1.
  void Free();

  // G = X^T X in double precision, blocked over rows of X. nThreads 0 chooses
  // by the size of the work; the result is the same for every thread count.
  static void FormNormalMatrix(const ecMatrix<T>& X, ecMatrix<double>& G, int nThreads = 0);
};
