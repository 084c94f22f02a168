#include "basis/ecOLS.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include "foundation/ecError.h"
#include "host/ecLinAlg.h"

namespace {

// Rows of X per panel: a panel of 128 rows of a few hundred columns stays in
// the second-level cache while every pair of its columns is multiplied.
constexpr int kPanelRows = 128;
// Below this many multiply-adds one thread is quicker than starting more.
constexpr double kThreadWork = 2e7;

// Upper triangle rows i of G (i % nStride == iFirst) over every panel of X.
// For one row i of G and one panel, G[i][j] += X[r][i] X[r][j] runs over the
// panel's rows r in order: the row of G stays in the first-level cache, the
// panel in the second, and the inner loop over j vectorizes. Each G[i][j] is
// summed in the same order whichever thread computes it.
template <class T>
void GramRows(const ecMatrix<T>& X, double* G, int iFirst, int nStride) {
  const int nT = X.nrow(), nP = X.ncol();
  std::vector<double> panel(static_cast<std::size_t>(nP) * kPanelRows);
  for (int t0 = 0; t0 < nT; t0 += kPanelRows) {
    const int nR = std::min(kPanelRows, nT - t0);
    for (int r = 0; r < nR; ++r) {
      const T* x = X[t0 + r];
      double* p = panel.data() + static_cast<std::size_t>(r) * nP;
      for (int i = 0; i < nP; ++i) p[i] = static_cast<double>(x[i]);
    }
    for (int i = iFirst; i < nP; i += nStride) {
      double* g = G + static_cast<std::size_t>(i) * nP;
      int r = 0;
      // Four rows at a time: one load and store of G per four products.
      for (; r + 4 <= nR; r += 4) {
        const double* p0 = panel.data() + static_cast<std::size_t>(r) * nP;
        const double *p1 = p0 + nP, *p2 = p1 + nP, *p3 = p2 + nP;
        const double a0 = p0[i], a1 = p1[i], a2 = p2[i], a3 = p3[i];
        if (a0 == 0.0 && a1 == 0.0 && a2 == 0.0 && a3 == 0.0) continue;  // designs are mostly zeros
        for (int j = i; j < nP; ++j) g[j] += (a0 * p0[j] + a1 * p1[j]) + (a2 * p2[j] + a3 * p3[j]);
      }
      for (; r < nR; ++r) {
        const double* p = panel.data() + static_cast<std::size_t>(r) * nP;
        const double a = p[i];
        if (a == 0.0) continue;
        for (int j = i; j < nP; ++j) g[j] += a * p[j];
      }
    }
  }
}

}  // namespace

template <class T>
void ecOLS<T>::FormNormalMatrix(const ecMatrix<T>& X, ecMatrix<double>& G, int nThreads) {
  const int nP = X.ncol();
  G.resize(nP, nP);
  if (nP == 0 || X.nrow() == 0) return;
  if (nThreads <= 0) {
    const double dWork = static_cast<double>(X.nrow()) * nP * nP / 2.0;
    const int nHw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    nThreads = dWork < kThreadWork ? 1 : std::min({nHw, 8, static_cast<int>(dWork / kThreadWork)});
  }
  nThreads = std::max(1, std::min(nThreads, nP));
  if (nThreads == 1) {
    GramRows(X, G.data(), 0, 1);
  } else {
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(nThreads));
    for (int th = 0; th < nThreads; ++th)
      threads.emplace_back([&, th] {
        try {
          GramRows(X, G.data(), th, nThreads);
        } catch (...) {
          errors[static_cast<std::size_t>(th)] = std::current_exception();
        }
      });
    for (auto& t : threads) t.join();
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
  }
  for (int i = 0; i < nP; ++i)
    for (int j = 0; j < i; ++j) G[i][j] = G[j][i];
}

template <class T>
void ecOLS<T>::Initialize(int nT, int nP, double dMinCondRatio) {
  if (nT <= 0 || nP <= 0) throw ecError("[ecOLS::Initialize] Technical error (nT<=0 || nP<=0)");
  m_nP = nP;
  m_dMinCondRatio = dMinCondRatio;
  m_nT = nT;
  m_nZeroed = 0;
  m_y.resize(nT);
  m_X.resize(nT, nP);
  m_beta.resize(nP);
}

template <class T>
int ecOLS<T>::Pseudoinverse() {
  static const std::string sPrefix = "[ecOLS::Pseudoinverse] ";
  if (m_X.nrow() != m_nT || m_X.ncol() != m_nP)
    throw ecError(sPrefix + "Technical inconsistency (1)");
  if (m_nT <= m_nP) throw ecError(sPrefix + "More parameters than time samples");
  try {
    const int nP = m_nP;
    ecMatrix<T> U, V(nP, nP), w(nP, 1);
    if (m_bNormalEquations) {
      ecMatrix<double> G;
      FormNormalMatrix(m_X, G, 0);
      U.resize(nP, nP);
      for (int i = 0; i < nP; ++i)
        for (int j = 0; j < nP; ++j) U[i][j] = static_cast<T>(G[i][j]);
      if (SVD(U, V, w) != 0) throw ecError(sPrefix + "SVD failed (1)");
      if (w[0][0] == T(0)) throw ecError(sPrefix + "Maximum singular value is zero (1)");
    } else {
      U = m_X;
      if (SVD(U, V, w) != 0) throw ecError(sPrefix + "SVD failed (2)");
      if (w[0][0] == T(0)) throw ecError(sPrefix + "Maximum singular value is zero (2)");
    }
    // Truncation: the reciprocal of every singular value that is large enough
    // relative to the largest, 0 for the others.
    const double w0 = static_cast<double>(w[0][0]);
    std::vector<double> winv(static_cast<std::size_t>(nP), 0.0);
    winv[0] = 1.0 / w0;
    int nZeroed = 0;
    for (int m = 1; m < nP; ++m) {
      const double wm = static_cast<double>(w[m][0]);
      if (wm / w0 >= m_dMinCondRatio)
        winv[static_cast<std::size_t>(m)] = 1.0 / wm;
      else
        ++nZeroed;
    }
    for (int i = 0; i < nP; ++i)
      for (int m = 0; m < nP; ++m)
        V[i][m] = static_cast<T>(V[i][m] * winv[static_cast<std::size_t>(m)]);
    // V_scaled U^T: nP x nP on the normal-equations path, nP x nT directly.
    ecMatrix<T> P(nP, U.nrow());
    mxmT(P, V, U);
    if (m_bNormalEquations)
      m_XtXinv = std::move(P);
    else
      m_Xpinv = std::move(P);
    m_nZeroed = nZeroed;
    return m_nZeroed;
  } catch (const ecError& e) {
    throw ecError(sPrefix + "Technical error: " + e.what());
  } catch (...) {
    throw ecError(sPrefix + "Technical error (unspecified)");
  }
}

template <class T>
void ecOLS<T>::EstimateParameters() {
  static const std::string sPrefix = "[ecOLS::EstimateParameters] ";
  try {
    const int nT = m_nT, nP = m_nP;
    if (m_y.dim() != nT || m_X.nrow() != nT || m_X.ncol() != nP)
      throw ecError(sPrefix + "Technical error (data and design sizes differ)");
    m_beta.resize(nP);
    if (m_bNormalEquations) {
      if (m_XtXinv.nrow() != nP || m_XtXinv.ncol() != nP)
        throw ecError(sPrefix + "Technical error (no pseudo-inverse)");
      // b = X^T y, summed row by row in double precision.
      std::vector<double> b(static_cast<std::size_t>(nP), 0.0);
      for (int t = 0; t < nT; ++t) {
        const T* x = m_X[t];
        const double yt = static_cast<double>(m_y[t]);
        for (int i = 0; i < nP; ++i)
          b[static_cast<std::size_t>(i)] += static_cast<double>(x[i]) * yt;
      }
      for (int i = 0; i < nP; ++i) {
        const T* p = m_XtXinv[i];
        double s = 0.0;
        for (int j = 0; j < nP; ++j)
          s += static_cast<double>(p[j]) * b[static_cast<std::size_t>(j)];
        m_beta[i] = static_cast<T>(s);
      }
    } else {
      if (m_Xpinv.nrow() != nP || m_Xpinv.ncol() != nT)
        throw ecError(sPrefix + "Technical error (no pseudo-inverse)");
      for (int i = 0; i < nP; ++i) {
        const T* p = m_Xpinv[i];
        double s = 0.0;
        for (int t = 0; t < nT; ++t) s += static_cast<double>(p[t]) * static_cast<double>(m_y[t]);
        m_beta[i] = static_cast<T>(s);
      }
    }
  } catch (const ecError& e) {
    throw ecError(sPrefix + "Technical error: " + e.what());
  } catch (...) {
    throw ecError(sPrefix + "Technical error (unspecified)");
  }
}

template <class T>
void ecOLS<T>::ModelData(bool* /*pUnused*/) {
  m_model.resize(m_nT);
}

template <class T>
void ecOLS<T>::Free() {
  m_beta.resize(1);
  m_y.resize(1);
  m_model.resize(1);
  m_X.resize(1, 1);
  m_Xpinv.resize(1, 1);
  m_XtXinv.resize(1, 1);
}

template class ecOLS<float>;
template class ecOLS<double>;
