// Least-squares polynomial trend on a Legendre basis.
//
// Raw powers of sample indices (up to 10^6^10) make the normal equations
// hopeless; on t in [-1, 1] the Legendre polynomials are nearly orthogonal
// over equally spaced points, so the normal matrix stays close to diagonal
// and the fit is accurate in double precision for any range length.
#include "host/ecPolyDetrend1.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ecError.h"

namespace {
constexpr int kMaxDegree = 64;
}

void ecPolyDetrend1::Initialize(int nDegree, int iFirst, int iLast) {
  static const std::string sPrefix = "[ecPolyDetrend1::Initialize] ";
  if (nDegree < 0 || nDegree > kMaxDegree)
    throw ecError(sPrefix + "Degree " + std::to_string(nDegree) + " out of range (0.." +
                  std::to_string(kMaxDegree) + ")");
  if (iLast < iFirst)
    throw ecError(sPrefix + "Empty index range (" + std::to_string(iFirst) + ".." +
                  std::to_string(iLast) + ")");
  m_nDegree = nDegree;
  m_iFirst = iFirst;
  m_iLast = iLast;
  const std::size_t n = static_cast<std::size_t>(nDegree) + 1;
  m_vAtA.assign(n * n, 0.0);
  m_vAtb.assign(n, 0.0);
  m_vCoef.assign(n, 0.0);
}

// P_0..P_degree at the index mapped onto [-1, 1] (first -> -1, last -> +1),
// by Bonnet's recursion.
void ecPolyDetrend1::Basis(int iIndex, double* p) const {
  const double span = static_cast<double>(m_iLast) - static_cast<double>(m_iFirst);
  const double t =
      span > 0.0 ? (2.0 * (static_cast<double>(iIndex) - m_iFirst) - span) / span : 0.0;
  p[0] = 1.0;
  if (m_nDegree >= 1) p[1] = t;
  for (int k = 1; k < m_nDegree; ++k)
    p[k + 1] = ((2.0 * k + 1.0) * t * p[k] - k * p[k - 1]) / (k + 1.0);
}

void ecPolyDetrend1::Accumulate(int iIndex, double dValue) {
  const int n = m_nDegree + 1;
  if (m_vAtb.size() != static_cast<std::size_t>(n))
    throw ecError("[ecPolyDetrend1::Accumulate] Technical error (not initialized)");
  double p[kMaxDegree + 1];
  Basis(iIndex, p);
  for (int i = 0; i < n; ++i) {
    m_vAtb[i] += p[i] * dValue;
    double* row = &m_vAtA[static_cast<std::size_t>(i) * n];
    for (int j = i; j < n; ++j) row[j] += p[i] * p[j];
  }
}

// Cholesky with symmetric pivoting: directions whose pivot falls below a tiny
// fraction of the largest (fewer distinct indices than coefficients) are
// dropped, their coefficients 0, so Solve never divides by zero.
void ecPolyDetrend1::Solve() {
  const int n = m_nDegree + 1;
  if (m_vAtb.size() != static_cast<std::size_t>(n))
    throw ecError("[ecPolyDetrend1::Solve] Technical error (not initialized)");
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[i * n + j] = i <= j ? m_vAtA[i * n + j] : m_vAtA[j * n + i];
  std::vector<double> b(m_vAtb);
  std::vector<int> perm(n);
  for (int i = 0; i < n; ++i) perm[i] = i;
  double dMaxDiag = 0.0;
  for (int i = 0; i < n; ++i) dMaxDiag = std::max(dMaxDiag, a[i * n + i]);
  const double tol = dMaxDiag * 1e-13;
  int rank = 0;
  for (int k = 0; k < n; ++k) {
    int q = k;
    for (int i = k + 1; i < n; ++i)
      if (a[i * n + i] > a[q * n + q]) q = i;
    if (!(a[q * n + q] > tol)) break;
    if (q != k) {
      for (int j = 0; j < n; ++j) std::swap(a[k * n + j], a[q * n + j]);
      for (int i = 0; i < n; ++i) std::swap(a[i * n + k], a[i * n + q]);
      std::swap(b[k], b[q]);
      std::swap(perm[k], perm[q]);
    }
    const double d = std::sqrt(a[k * n + k]);
    a[k * n + k] = d;
    for (int i = k + 1; i < n; ++i) a[i * n + k] /= d;  // column k of L
    for (int i = k + 1; i < n; ++i)
      for (int j = k + 1; j <= i; ++j) {
        a[i * n + j] -= a[i * n + k] * a[j * n + k];
        a[j * n + i] = a[i * n + j];
      }
    ++rank;
  }
  // L y = b, then L^T x = y, over the leading rank x rank block.
  std::vector<double> y(n, 0.0), x(n, 0.0);
  for (int i = 0; i < rank; ++i) {
    double s = b[i];
    for (int j = 0; j < i; ++j) s -= a[i * n + j] * y[j];
    y[i] = s / a[i * n + i];
  }
  for (int i = rank - 1; i >= 0; --i) {
    double s = y[i];
    for (int j = i + 1; j < rank; ++j) s -= a[j * n + i] * x[j];
    x[i] = s / a[i * n + i];
  }
  m_vCoef.assign(n, 0.0);
  for (int i = 0; i < n; ++i) m_vCoef[perm[i]] = x[i];
}

double ecPolyDetrend1::Evaluate(int iIndex) const {
  const int n = m_nDegree + 1;
  if (m_vCoef.size() != static_cast<std::size_t>(n)) return 0.0;
  double p[kMaxDegree + 1];
  Basis(iIndex, p);
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += m_vCoef[i] * p[i];
  return s;
}
