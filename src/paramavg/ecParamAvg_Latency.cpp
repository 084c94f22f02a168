// ecParamAvg: the latency reduction and the data-driven latency basis.
//
// The latency dimension is first reduced to the leading directions of the
// epochs' cross-products (or to the owner's a-priori functions). Per
// polynomial term, signal and background covariances follow from the sums
// and cross-products of the last pass; the signal is whitened by the
// background and the directions whose SNR reaches the threshold, weighted by
// ln(SNR), are collected over the terms. Their principal directions form the
// basis.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "foundation/ecError.h"
#include "host/ecCpuFeatures.h"
#include "host/ecLinAlg.h"
#include "host/ecParallel.h"
#include "host/ecProgressDlg.h"
#include "paramavg/ecParamAvg.h"
#include "writers/ecAvgWriter.h"

namespace {

// The full symmetric matrix of an upper-triangle array (n x n).
void Symmetric(ecMatrix<float>& X, float** p2f, int n) {
  X.resize(n, n);
  for (int i = 0; i < n; ++i) {
    X[i][i] = p2f[i][i];
    for (int j = i + 1; j < n; ++j) X[i][j] = X[j][i] = p2f[i][j];
  }
}

std::string Format(const char* sFormat, int a, int b = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, sFormat, a, b);
  return buf;
}

// C = A B with every element summed in double over k = 0, 1, ... in that
// order (products and sums rounded one by one). A comes in double (Ad, n x m
// row-major; the conversion is exact), B as panels of kNC columns
// (Bp[panel][k][kNC], zeros past the last column), so that a panel streams
// past four rows of A front to back with their sums in registers.
constexpr int kPR = 4;
constexpr int kNC = 8;
typedef double D2 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));
typedef float F2 __attribute__((vector_size(8)));
typedef float F4 __attribute__((vector_size(16)));
// Rows [i, i + nr) (nr <= kPR) by the columns of panel jp.
template <class D, class F, int L>
__attribute__((always_inline)) inline void ProductTile(ecMatrix<float>& C, const double* Ad,
                                                       const float* Bp, int m, int p, int i, int nr,
                                                       int jp) {
  constexpr int NV = kNC / L;
  const double* a[kPR];
  for (int r = 0; r < kPR; ++r) a[r] = Ad + static_cast<std::size_t>(i + std::min(r, nr - 1)) * m;
  D s[kPR][NV] = {};
  const float* bk = Bp + static_cast<std::size_t>(jp) * m * kNC;
  for (int k = 0; k < m; ++k, bk += kNC) {
    D b[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
      F f;
      std::memcpy(&f, bk + v * L, sizeof(F));
      b[v] = __builtin_convertvector(f, D);
    }
#pragma GCC unroll 4
    for (int r = 0; r < kPR; ++r) {
      const D x = a[r][k] - D{};
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) s[r][v] += x * b[v];
    }
  }
  // Out of the registers by whole vectors, then the columns that exist.
  double o[kPR][kNC];
#pragma GCC unroll 4
  for (int r = 0; r < kPR; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) std::memcpy(o[r] + v * L, &s[r][v], sizeof(D));
  const int j0 = jp * kNC, nc = std::min(kNC, p - j0);
  for (int r = 0; r < nr; ++r)
    for (int q = 0; q < nc; ++q) C[i + r][j0 + q] = static_cast<float>(o[r][q]);
}

// Rows [i0, i1) of C, panel by panel: each panel read once for all of them.
template <class D, class F, int L>
__attribute__((always_inline)) inline void ProductRowsT(ecMatrix<float>& C, const double* Ad,
                                                        const float* Bp, int m, int p, int i0,
                                                        int i1) {
  const int nPanels = (p + kNC - 1) / kNC;
  for (int jp = 0; jp < nPanels; ++jp)
    for (int i = i0; i < i1; i += kPR)
      ProductTile<D, F, L>(C, Ad, Bp, m, p, i, std::min(kPR, i1 - i), jp);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void ProductRowsAvx2(ecMatrix<float>& C, const double* Ad,
                                                     const float* Bp, int m, int p, int i0,
                                                     int i1) {
  ProductRowsT<D4, F4, 4>(C, Ad, Bp, m, p, i0, i1);
}
#endif

void ProductRows(ecMatrix<float>& C, const double* Ad, const float* Bp, int m, int p, int i0,
                 int i1) {
#if defined(__x86_64__) || defined(__i386__)
  if (ecCpu::kAvx2) {
    ProductRowsAvx2(C, Ad, Bp, m, p, i0, i1);
    return;
  }
#endif
  ProductRowsT<D2, F2, 2>(C, Ad, Bp, m, p, i0, i1);
}

// C = A B, accumulated in double; blocks of rows spread over the worker pool
// (every element's sum is the same on any thread).
void Product(ecMatrix<float>& C, const ecMatrix<float>& A, const ecMatrix<float>& B) {
  const int n = A.nrow(), m = A.ncol(), p = B.ncol();
  C.resize(n, p);
  if (n < 1 || p < 1) return;
  const int nQuads = (n + kPR - 1) / kPR;
  const int nPanels = (p + kNC - 1) / kNC;
  const double dWork = static_cast<double>(n) * m * p;
  const int nTasks = dWork < 1e6 ? 1 : std::min(nQuads, 4 * ecParallel::GetThreads());
  // The copies, written (and their pages first touched) by the tasks.
  std::unique_ptr<double[]> pA(new double[static_cast<std::size_t>(n) * m]);
  std::unique_ptr<float[]> pB(new float[static_cast<std::size_t>(nPanels) * m * kNC]);
  ecParallel::For(nTasks, [&](int t) {
    for (int i = ecParallel::PartBegin(n, nTasks, t); i < ecParallel::PartBegin(n, nTasks, t + 1);
         ++i)
      std::copy(A[i], A[i] + m, pA.get() + static_cast<std::size_t>(i) * m);
    for (int jp = ecParallel::PartBegin(nPanels, nTasks, t);
         jp < ecParallel::PartBegin(nPanels, nTasks, t + 1); ++jp) {
      const int j0 = jp * kNC, nc = std::min(kNC, p - j0);
      float* q = pB.get() + static_cast<std::size_t>(jp) * m * kNC;
      for (int k = 0; k < m; ++k, q += kNC) {
        std::copy(B[k] + j0, B[k] + j0 + nc, q);
        std::fill(q + nc, q + kNC, 0.0f);
      }
    }
  });
  ecParallel::For(nTasks, [&](int t) {
    const int q0 = ecParallel::PartBegin(nQuads, nTasks, t);
    const int q1 = ecParallel::PartBegin(nQuads, nTasks, t + 1);
    ProductRows(C, pA.get(), pB.get(), m, p, kPR * q0, std::min(n, kPR * q1));
  });
}

// Bh = sum over the kept directions m of sqrt(d_m) u_m u_m^T and Bi the same
// with 1 / sqrt(d_m) (directions m in increasing order, each term rounded to
// float before it is added). Both are exactly symmetric - every term is - so
// the upper triangle is computed, a block of rows per task, and mirrored.
template <class D>
__attribute__((always_inline)) inline void RootRows(ecMatrix<float>& Bh, ecMatrix<float>& Bi,
                                                    const ecMatrix<double>& Ut,
                                                    const std::vector<double>& vSq, int i0,
                                                    int i1) {
  const int n = Bh.nrow(), nM = static_cast<int>(vSq.size());
  for (int i = i0; i < i1; ++i) {
    float* bh = Bh[i];
    float* bi = Bi[i];
    for (int m = 0; m < nM; ++m) {
      const double* u = Ut[m];
      const double ui = u[i], sq = vSq[m];
      for (int j = i; j < n; ++j) {
        const double uu = ui * u[j];
        bh[j] += static_cast<float>(sq * uu);
        bi[j] += static_cast<float>(uu / sq);
      }
    }
  }
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void RootRowsAvx2(ecMatrix<float>& Bh, ecMatrix<float>& Bi,
                                                  const ecMatrix<double>& Ut,
                                                  const std::vector<double>& vSq, int i0, int i1) {
  RootRows<double>(Bh, Bi, Ut, vSq, i0, i1);
}
#endif

void BackgroundRoots(ecMatrix<float>& Bh, ecMatrix<float>& Bi, const ecMatrix<float>& U,
                     const ecMatrix<float>& D, float fThetaCR) {
  const int n = U.nrow();
  const float d0 = D[0][0];
  // The kept directions, as rows of doubles.
  std::vector<int> vM;
  std::vector<double> vSq;
  for (int m = 0; m < n; ++m) {
    const float dm = D[m][0];
    if (!(dm / d0 > fThetaCR)) continue;
    vM.push_back(m);
    vSq.push_back(std::sqrt(static_cast<double>(dm)));
  }
  ecMatrix<double> Ut(static_cast<int>(vM.size()), n);
  for (std::size_t q = 0; q < vM.size(); ++q)
    for (int i = 0; i < n; ++i) Ut[static_cast<int>(q)][i] = U[i][vM[q]];
  const double dWork = 0.5 * n * n * static_cast<double>(vM.size());
  const int nTasks = dWork < 1e6 ? 1 : std::min(n, 8 * ecParallel::GetThreads());
  ecParallel::For(nTasks, [&](int t) {
    // Row i costs n - i: split the triangle into parts of equal area.
    auto edge = [&](int q) {
      return static_cast<int>(n - std::sqrt(double(n) * n * (nTasks - q) / nTasks) + 0.5);
    };
    const int i0 = t == 0 ? 0 : std::max(0, std::min(n, edge(t)));
    const int i1 = t == nTasks - 1 ? n : std::max(0, std::min(n, edge(t + 1)));
#if defined(__x86_64__) || defined(__i386__)
    if (ecCpu::kAvx2) {
      RootRowsAvx2(Bh, Bi, Ut, vSq, i0, i1);
      return;
    }
#endif
    RootRows<double>(Bh, Bi, Ut, vSq, i0, i1);
  });
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      Bh[j][i] = Bh[i][j];
      Bi[j][i] = Bi[i][j];
    }
}

}  // namespace

float** ecParamAvg::ReductionSCP() const {
  if (m_p3fAlphaSCP == nullptr || m_nK < 1 || m_nLat < 1 || m_xAlphaSCP.n[1] != m_nLat ||
      m_xAlphaSCP.n[2] != m_nLat || m_xAlphaSCP.n[0] != m_nAlphaSCP)
    return nullptr;
  // One term: its own (unit-weight) cross-products. Several terms: the plain
  // epochs' cross-products kept in the slot after the weighted ones.
  const int iSlot = m_nK == 1 ? 0 : m_nK;
  if (iSlot >= m_nAlphaSCP) return nullptr;
  return m_p3fAlphaSCP[iSlot];
}

void ecParamAvg::LatReduce_Initialize(float fTheta, bool* pbWhole) {
  static const std::string sPre = "[ecParamAvg::LatReduce_Initialize] ";
  float** scp = ReductionSCP();
  if (m_nK < 1 || m_nLat < 1 || scp == nullptr)
    throw ecError(sPre + "Technical error (initialized variable)");
  const int nLat = m_nLat;
  if (m_pProgressDlg)
    m_pProgressDlg->SetStatus(Format("Reducing latency dimension from %d...", nLat));

  ecMatrix<float> X, V, W;
  Symmetric(X, scp, nLat);
  // Where no eigenvalue falls below the ratio (checked on the extreme ones,
  // with a margin), every eigenvector is kept: the reduction is a rotation
  // of the whole latency space, and what the basis search makes of it does
  // not depend on which one. The identity then stands for it, without the
  // eigenvectors.
  // The eigenvectors, where they are needed, come from the same tridiagonal
  // form as the extreme eigenvalues.
  bool bWhole = false;
  int rc = 0;
  if (!m_bReduceInFull && nLat > 1) {
    const double dRatio = 1.001 * std::max(0.0, static_cast<double>(fTheta));
    rc = SVDSymmetricUnless(
        X, V, W, [dRatio](double dMin, double dMax) { return dMax > 0.0 && dMin > dRatio * dMax; },
        bWhole);
  } else {
    rc = SVDSymmetric(X, V, W);
  }
  int nLR = nLat;
  ecMatrix<float> L;
  if (bWhole) {
    L.resize(nLat, nLat);  // zeros
    for (int l = 0; l < nLat; ++l) L[l][l] = 1.0f;
  } else {
    if (rc != 0) throw ecError(sPre + "Technical error (SVD failed)");
    const float w0 = W[0][0];
    if (w0 == 0.0f) throw ecError(sPre + "SCP matrix is entirely singular");
    nLR = 1;
    while (nLR < nLat && W[nLR][0] / w0 >= fTheta) ++nLR;
    L.resize(nLR, nLat);
    for (int i = 0; i < nLR; ++i)
      for (int l = 0; l < nLat; ++l) L[i][l] = X[l][i];
  }
  if (m_pProgressDlg)
    m_pProgressDlg->SetStatus(Format("Latency dimension reduced from %d to %d", nLat, nLR));
  m_LatReduce = std::move(L);
  m_nLatReduced = nLR;
  if (pbWhole != nullptr) *pbWhole = bWhole;
}

void ecParamAvg::LatReduce_Reduce(float* x, ecVector<float>& y) {
  const int nLR = m_nLatReduced, nLat = m_nLat;
  if (x == nullptr || nLR < 1 || m_LatReduce.nrow() != nLR || m_LatReduce.ncol() != nLat)
    throw ecError("[ecParamAvg::LatReduce_Reduce(1)] Technical error (indexing)");
  y.resize(nLR);
  for (int i = 0; i < nLR; ++i) {
    const float* b = m_LatReduce[i];
    double s = 0.0;
    for (int l = 0; l < nLat; ++l) s += static_cast<double>(b[l]) * x[l];
    y[i] = static_cast<float>(s);
  }
}

void ecParamAvg::LatReduce_Reduce(float** X, ecMatrix<float>& Y) {
  const int nLR = m_nLatReduced, nLat = m_nLat;
  if (X == nullptr || nLR < 1 || m_LatReduce.nrow() != nLR || m_LatReduce.ncol() != nLat)
    throw ecError("[ecParamAvg::LatReduce_Reduce(2)] Technical error (indexing)");
  ecMatrix<float> S, T, LT(nLat, nLR);
  Symmetric(S, X, nLat);
  for (int i = 0; i < nLR; ++i)
    for (int l = 0; l < nLat; ++l) LT[l][i] = m_LatReduce[i][l];
  Product(T, m_LatReduce, S);  // nLR x nLat
  Product(Y, T, LT);           // nLR x nLR
  // Exactly symmetric, as the matrix it stands for.
  for (int i = 0; i < nLR; ++i)
    for (int j = i + 1; j < nLR; ++j) Y[i][j] = Y[j][i] = 0.5f * (Y[i][j] + Y[j][i]);
}

void ecParamAvg::LatReduce_Expand(ecVector<float>& in, ecVector<float>& out) {
  const int nLR = m_nLatReduced, nLat = m_nLat;
  if (nLR < 1 || in.dim() != nLR || m_LatReduce.nrow() != nLR || m_LatReduce.ncol() != nLat)
    throw ecError("[ecParamAvg::LatReduce_Expand] Technical error (indexing)");
  std::vector<double> acc(static_cast<std::size_t>(nLat), 0.0);
  for (int i = 0; i < nLR; ++i) {
    const float* b = m_LatReduce[i];
    const double a = in[i];
    for (int l = 0; l < nLat; ++l) acc[l] += a * b[l];
  }
  out.resize(nLat);
  for (int l = 0; l < nLat; ++l) out[l] = static_cast<float>(acc[l]);
}

void ecParamAvg::LatencyBasisPLSNR() {
  LatencyBasisPLSNR07(m_fThetaCR, m_fThetaSNR);
  m_bLatBasis = true;
}

void ecParamAvg::LatencyBasisPLSNR07(float fThetaCR, float fThetaSNR) {
  static const std::string sPre = "[ecParamAvg::LatencyBasisPLSNR07] ";
  if (m_p3fAlphaSCP == nullptr) throw ecError(sPre + "Technical error (m_p3fAlphaSCP==NULL)");
  if (m_p3fAlphaSum == nullptr) throw ecError(sPre + "Technical error (m_p3fAlphaSum==NULL)");
  if (m_nK < 1 || m_nLat < 1 || m_nChan < 1)
    throw ecError(sPre + "Technical error (m_nK<1 || m_nLat<1 || m_nChan<1)");
  if (m_nN < 2) throw ecError(sPre + "Fewer than 2 epochs");
  if (m_nK > 1 && m_W.nrow() < m_nK) throw ecError(sPre + "Technical error (m_W.nrow()<m_nK)");
  const int nK = m_nK, nLat = m_nLat, nChan = m_nChan;
  const Extent* xs = SumExtent(m_p3fAlphaSum);
  if (xs == nullptr || xs->n[0] != nK || xs->n[1] != nChan || xs->n[2] != nLat ||
      m_nAlphaSCP < nK || m_xAlphaSCP.n[1] != nLat || m_xAlphaSCP.n[2] != nLat)
    throw ecError(sPre + "Technical error (indexing)");

  bool bWhole = false;  // the reduction is the identity
  if (!m_bLatReduceAPriori) {
    LatReduce_Initialize(fThetaCR, &bWhole);
    if (m_nLatReduced < 1)
      throw ecError(sPre +
                    "Latency dimension reduced to zero: Decrease condition ratio threshold.");
  } else if (m_nLatReduced < 1) {
    throw ecError(sPre + "No specified a priori latency reduction basis functions.");
  }
  const int nLR = m_nLatReduced;
  if (m_LatReduce.nrow() != nLR || m_LatReduce.ncol() != nLat)
    throw ecError(sPre + "Technical error (m_LatReduce dimensions)");

  if (m_pProgressDlg) {
    m_pProgressDlg->SetStatus("Processing SNR matrices...[06]");
    m_pProgressDlg->SetRange(0, nK);
    m_pProgressDlg->SetStep(1);
  }

  // Columns collected over the terms, each nLat long.
  std::vector<std::vector<float>> vZ;
  const double dN = m_nN;
  const double f = (dN - 1.0) * nChan * dN;
  ecMatrix<float> S(nLR, nLR), Q, Sg(nLR, nLR), Bg(nLR, nLR);
  // The reduction's transpose, and the sums of one term as a matrix: the
  // reduced sums X themselves where the reduction is the identity.
  ecMatrix<float> LT, Sums, X;
  if (!bWhole) {
    LT.resize(nLat, nLR);
    for (int i = 0; i < nLR; ++i)
      for (int l = 0; l < nLat; ++l) LT[l][i] = m_LatReduce[i][l];
  }
  ecMatrix<float>& SumsOfTerm = bWhole ? X : Sums;
  SumsOfTerm.resize(nChan, nLat);
  std::vector<const float*> vpfX(static_cast<std::size_t>(nChan));
  std::vector<float*> vpfS(static_cast<std::size_t>(nLR));
  for (int i = 0; i < nLR; ++i) vpfS[i] = S[i];
  for (int k = 0; k < nK; ++k) {
    // Every channel's reduced sums (the products of LatReduce_Reduce), then
    // S = sum over the channels of their outer products, in channel order.
    for (int c = 0; c < nChan; ++c)
      std::copy(m_p3fAlphaSum[k][c], m_p3fAlphaSum[k][c] + nLat, SumsOfTerm[c]);
    if (!bWhole) Product(X, Sums, LT);
    for (int c = 0; c < nChan; ++c) vpfX[c] = X[c];
    S.zero();
    AccumulateSCPShared(vpfS.data(), vpfX.data(), nChan, nLR);
    for (int i = 0; i < nLR; ++i)
      for (int j = i + 1; j < nLR; ++j) S[j][i] = S[i][j];
    if (bWhole)
      Symmetric(Q, m_p3fAlphaSCP[k], nLat);
    else
      LatReduce_Reduce(m_p3fAlphaSCP[k], Q);
    // Row by row, each element on its own.
    const int nRowTasks = nLR < 64 ? 1 : std::min(nLR, 4 * ecParallel::GetThreads());
    ecParallel::For(nRowTasks, [&](int t) {
      const int i1 = ecParallel::PartBegin(nLR, nRowTasks, t + 1);
      for (int i = ecParallel::PartBegin(nLR, nRowTasks, t); i < i1; ++i)
        for (int j = 0; j < nLR; ++j) {
          Sg[i][j] = static_cast<float>((static_cast<double>(S[i][j]) - Q[i][j]) / f);
          Bg[i][j] = static_cast<float>((static_cast<double>(Q[i][j]) - S[i][j] / dN) / f);
        }
    });

    // A retained direction v of the reduced space with its SNR: a column of Z.
    auto retain = [&](ecVector<float>& v, float fSnr) {
      ecVector<float> t(nLat);
      LatReduce_Expand(v, t);
      Detrend(t);
      const double dNorm = t.norm();
      if (dNorm == 0.0) throw ecError(sPre + "A retained vector has norm zero");
      if (static_cast<int>(vZ.size()) >= nLat)
        throw ecError(sPre + "Number of retained vectors exceeds number of latencies");
      const double dScale = std::log(static_cast<double>(fSnr)) / dNorm;
      std::vector<float> col(static_cast<std::size_t>(nLat));
      for (int l = 0; l < nLat; ++l) col[l] = static_cast<float>(t[l] * dScale);
      vZ.push_back(std::move(col));
    };

    // The short form. S - Q = (1 - 1/N) S - f Bg, so with the background
    // kept on every direction (Bi Bg Bi = I) the whitened signal is
    // M = c Bi S Bi - I, c = (1 - 1/N) / f, and S = X^T X has rank nChan at
    // most. With G = X Bg^{-1} X^T (nChan x nChan), G a = mu a gives
    // M (Bi X^T a) = (c mu - 1) (Bi X^T a), and Bh Bi X^T a = X^T a: the
    // same retained directions, in the same order, without the
    // background's eigenvectors or the whole M. The other eigenvalues of M
    // are -1 (singular value 1), never an SNR at a threshold above 1.
    bool bShort = false;
    if (!m_bWhitenInFull && nChan < nLR && fThetaSNR * fThetaSNR > 1.01f) {
      double dMin = 0.0, dMax = 0.0;
      ecMatrix<double> G;
      const double dRatio = std::max(0.0, static_cast<double>(fThetaCR)) * 1.001;
      if (SymmetricInverseForm(Bg, X, dMin, dMax, G) == 0 && G.nrow() == nChan &&
          dMin > dRatio * dMax) {
        const double c = (1.0 - 1.0 / dN) / f;
        for (int i = 0; i < nChan; ++i)
          for (int j = 0; j < nChan; ++j) G[i][j] *= c;
        ecMatrix<double> Va, Mu;
        if (SVDSymmetric(G, Va, Mu) != 0) throw ecError(sPre + "Technical error (SVD failed)");
        ecVector<float> v(nLR);
        for (int m = 0; m < nChan; ++m) {
          const float fSigma = static_cast<float>(Mu[m][0] - 1.0);
          if (!(fSigma > 0.0f)) break;
          const float fSnr = std::sqrt(fSigma);
          if (fSnr < fThetaSNR) break;
          for (int i = 0; i < nLR; ++i) {
            double s = 0.0;
            for (int ch = 0; ch < nChan; ++ch) s += static_cast<double>(X[ch][i]) * G[ch][m];
            v[i] = static_cast<float>(s);
          }
          retain(v, fSnr);
        }
        bShort = true;
      }
    }
    if (bShort) {
      if (m_pProgressDlg) m_pProgressDlg->SetPos(k + 1);
      continue;
    }

    // Square root and inverse square root of the background on its
    // well-conditioned directions.
    ecMatrix<float> U = Bg, Vb, D;
    if (SVDSymmetric(U, Vb, D) != 0) throw ecError(sPre + "Technical error (SVD failed)");
    const float d0 = D[0][0];
    if (d0 == 0.0f) throw ecError(sPre + "A background covariance matrix is completely singular");
    ecMatrix<float> Bh(nLR, nLR), Bi(nLR, nLR);
    BackgroundRoots(Bh, Bi, U, D, fThetaCR);

    ecMatrix<float> T, M, Ve, Sigma;
    Product(T, Bi, Sg);
    Product(M, T, Bi);
    // Bi Sg Bi is symmetric; the products leave a rounding residue that the
    // mean of M and its transpose removes.
    for (int i = 0; i < nLR; ++i)
      for (int j = i + 1; j < nLR; ++j) M[i][j] = M[j][i] = 0.5f * (M[i][j] + M[j][i]);
    if (SVDSymmetric(M, Ve, Sigma) != 0) throw ecError(sPre + "Technical error (SVD failed)");
    for (int m = 0; m < Sigma.nrow(); ++m) {
      const float fSnr = std::sqrt(Sigma[m][0]);
      if (fSnr < fThetaSNR) break;
      // Back to the reduced space, then to latencies.
      ecVector<float> v(nLR);
      for (int i = 0; i < nLR; ++i) {
        double s = 0.0;
        for (int j = 0; j < nLR; ++j) s += static_cast<double>(Bh[i][j]) * M[j][m];
        v[i] = static_cast<float>(s);
      }
      retain(v, fSnr);
    }
    if (m_pProgressDlg) m_pProgressDlg->SetPos(k + 1);
  }

  if (m_pProgressDlg) m_pProgressDlg->SetStatus("Finding temporal basis...");
  const int nCount = static_cast<int>(vZ.size());
  if (nCount < 1) throw ecError(sPre + "No vectors with adequate SNR were retained");
  if (nCount > nLat) throw ecError(sPre + "Number of retained vectors exceeds number of latencies");
  ecMatrix<float> Z(nLat, nCount), Vz, Sz;
  for (int j = 0; j < nCount; ++j)
    for (int l = 0; l < nLat; ++l) Z[l][j] = vZ[j][l];
  if (SVD(Z, Vz, Sz) != 0) throw ecError(sPre + "Technical error (SVD failed)");
  int nR = 0;
  while (nR < nCount && std::exp(Sz[nR][0]) > fThetaSNR) ++nR;
  if (nR == 0)
    throw ecError(sPre + "Cannot make basis vectors: No SNRs exceed specified threshold.");

  ecVector<float> vSnr(nR);
  ecMatrix<float> B(nR, nLat);
  for (int j = 0; j < nR; ++j) {
    vSnr[j] = std::exp(Sz[j][0]);
    for (int l = 0; l < nLat; ++l) B[j][l] = Z[l][j];
  }
  m_nR = nR;
  m_vSnrLatReduce = std::move(vSnr);
  m_LatBasis = std::move(B);
}

namespace {
// out[q] = the sum over the latencies, in order, of basis row r + q times
// in, for q < N: N sums side by side, each waiting on its own additions only.
template <int N>
inline void BasisSums(const ecMatrix<float>& B, int r, const float* in, int nLat, float* out) {
  const float* b[N];
  float s[N];
  for (int q = 0; q < N; ++q) {
    b[q] = B[r + q];
    s[q] = 0.0f;
  }
  for (int l = 0; l < nLat; ++l) {
    const float x = in[l];
    for (int q = 0; q < N; ++q) s[q] += b[q][l] * x;
  }
  for (int q = 0; q < N; ++q) out[r + q] = s[q];
}
}  // namespace

void ecParamAvg::LatencyBasis_L2B(float* in, float* out) {
  const int nR = m_nR, nLat = m_nLat;
  if (in == nullptr || out == nullptr || nR < 1 || m_LatBasis.nrow() != nR ||
      m_LatBasis.ncol() != nLat)
    throw ecError("[ecParamAvg::LatencyBasis_L2B] Technical error (indexing)");
  // Four sums at a time, then the last one to three together.
  int r = 0;
  for (; r + 4 <= nR; r += 4) BasisSums<4>(m_LatBasis, r, in, nLat, out);
  switch (nR - r) {
    case 3:
      BasisSums<3>(m_LatBasis, r, in, nLat, out);
      break;
    case 2:
      BasisSums<2>(m_LatBasis, r, in, nLat, out);
      break;
    case 1:
      BasisSums<1>(m_LatBasis, r, in, nLat, out);
      break;
    default:
      break;
  }
}

namespace {
// Rows [i0, i1) of the basis coefficients from the basis transposed (nLat
// rows of ld floats, zeros after the nR functions): every coefficient the
// sum over the latencies in order, as LatencyBasis_L2B forms it; 4 vectors
// of L functions at a time.
template <class V, int L>
__attribute__((always_inline)) inline void L2BRows(const float* const* in, float* const* out,
                                                   const float* pfBT, int ld, int nR, int nLat,
                                                   int i0, int i1) {
  constexpr int kNV = 4;
  for (int i = i0; i < i1; ++i) {
    const float* x = in[i];
    float* o = out[i];
    for (int r0 = 0; r0 < nR; r0 += kNV * L) {
      V a0 = {}, a1 = {}, a2 = {}, a3 = {};
      const float* b = pfBT + r0;
      for (int l = 0; l < nLat; ++l, b += ld) {
        const V xv = x[l] - V{};
        V b0, b1, b2, b3;
        std::memcpy(&b0, b, sizeof(V));
        std::memcpy(&b1, b + L, sizeof(V));
        std::memcpy(&b2, b + 2 * L, sizeof(V));
        std::memcpy(&b3, b + 3 * L, sizeof(V));
        a0 += b0 * xv;
        a1 += b1 * xv;
        a2 += b2 * xv;
        a3 += b3 * xv;
      }
      float t[kNV * L];
      std::memcpy(t, &a0, sizeof(V));
      std::memcpy(t + L, &a1, sizeof(V));
      std::memcpy(t + 2 * L, &a2, sizeof(V));
      std::memcpy(t + 3 * L, &a3, sizeof(V));
      for (int q = 0; q < kNV * L && r0 + q < nR; ++q) o[r0 + q] = t[q];
    }
  }
}
// The same sums for a basis of at most L functions (one vector): N rows
// side by side, so that N sums advance at a time where one row's vector
// would wait on its own additions at every latency.
template <class V, int L, int N>
__attribute__((always_inline)) inline void L2BRowsSideBySide(const float* const* in,
                                                             float* const* out, const float* pfBT,
                                                             int ld, int nR, int nLat) {
  V a[N] = {};
  const float* b = pfBT;
  for (int l = 0; l < nLat; ++l, b += ld) {
    V bv;
    std::memcpy(&bv, b, sizeof(V));
#pragma GCC unroll 4
    for (int q = 0; q < N; ++q) a[q] += bv * (in[q][l] - V{});
  }
  for (int q = 0; q < N; ++q) {
    float t[L];
    std::memcpy(t, &a[q], sizeof(V));
    for (int r = 0; r < nR; ++r) out[q][r] = t[r];
  }
}

template <class V, int L>
__attribute__((always_inline)) inline void L2BRowsFew(const float* const* in, float* const* out,
                                                      const float* pfBT, int ld, int nR, int nLat,
                                                      int i0, int i1) {
  int i = i0;
  for (; i + 4 <= i1; i += 4) L2BRowsSideBySide<V, L, 4>(in + i, out + i, pfBT, ld, nR, nLat);
  switch (i1 - i) {
    case 3:
      L2BRowsSideBySide<V, L, 3>(in + i, out + i, pfBT, ld, nR, nLat);
      break;
    case 2:
      L2BRowsSideBySide<V, L, 2>(in + i, out + i, pfBT, ld, nR, nLat);
      break;
    case 1:
      L2BRowsSideBySide<V, L, 1>(in + i, out + i, pfBT, ld, nR, nLat);
      break;
    default:
      break;
  }
}
typedef float F4v __attribute__((vector_size(16)));
typedef float F8v __attribute__((vector_size(32)));
constexpr int kL2BBlock = 32;  // functions per block of the transposed basis
#if defined(__x86_64__) || defined(__i386__)
// A basis of at most four functions: two rows share an 8-float vector, the
// first in the low four lanes and the second in the high four, so that one
// multiply and one addition advance two rows' sums; eight rows side by side.
// Each lane's sum is the same as in the loops above.
__attribute__((target("avx2"))) void L2BRowPairsAvx2(const float* const* in, float* const* out,
                                                     const float* pfBT, int ld, int nR, int nLat) {
  constexpr int kPairs = 4;
  __m256 a[kPairs];
  for (__m256& v : a) v = _mm256_setzero_ps();
  const float* b = pfBT;
  for (int l = 0; l < nLat; ++l, b += ld) {
    const __m256 bv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(b));
#pragma GCC unroll 4
    for (int q = 0; q < kPairs; ++q) {
      const __m256 x = _mm256_blend_ps(_mm256_broadcast_ss(in[2 * q] + l),
                                       _mm256_broadcast_ss(in[2 * q + 1] + l), 0xF0);
      a[q] = _mm256_add_ps(a[q], _mm256_mul_ps(bv, x));
    }
  }
  for (int q = 0; q < kPairs; ++q) {
    float t[8];
    _mm256_storeu_ps(t, a[q]);
    for (int r = 0; r < nR; ++r) {
      out[2 * q][r] = t[r];
      out[2 * q + 1][r] = t[4 + r];
    }
  }
}
__attribute__((target("avx2"))) void L2BRowsAvx2(const float* const* in, float* const* out,
                                                 const float* pfBT, int ld, int nR, int nLat,
                                                 int i0, int i1) {
  if (nR <= 4) {
    for (; i0 + 8 <= i1; i0 += 8) L2BRowPairsAvx2(in + i0, out + i0, pfBT, ld, nR, nLat);
    L2BRowsFew<F8v, 8>(in, out, pfBT, ld, nR, nLat, i0, i1);
  } else if (nR <= 8)
    L2BRowsFew<F8v, 8>(in, out, pfBT, ld, nR, nLat, i0, i1);
  else
    L2BRows<F8v, 8>(in, out, pfBT, ld, nR, nLat, i0, i1);
}
#endif

void L2BRowsAny(const float* const* in, float* const* out, const float* pfBT, int ld, int nR,
                int nLat, int i0, int i1) {
#if defined(__x86_64__) || defined(__i386__)
  if (ecCpu::kAvx2) {
    L2BRowsAvx2(in, out, pfBT, ld, nR, nLat, i0, i1);
    return;
  }
#endif
  if (nR <= 4)
    L2BRowsFew<F4v, 4>(in, out, pfBT, ld, nR, nLat, i0, i1);
  else
    L2BRows<F4v, 4>(in, out, pfBT, ld, nR, nLat, i0, i1);
}
}  // namespace

ecParamAvg::TransposedBasis ecParamAvg::LatencyBasis_Transposed() const {
  const int nR = m_nR, nLat = m_nLat;
  if (nR < 1 || m_LatBasis.nrow() != nR || m_LatBasis.ncol() != nLat)
    throw ecError("[ecParamAvg::LatencyBasis_L2B] Technical error (indexing)");
  TransposedBasis bt;
  // Functions padded to whole blocks.
  bt.ld = (nR + kL2BBlock - 1) / kL2BBlock * kL2BBlock;
  bt.nR = nR;
  bt.nLat = nLat;
  try {
    bt.vf.assign(static_cast<std::size_t>(bt.ld) * nLat, 0.0f);
  } catch (const std::bad_alloc&) {
    throw ecError("[ecParamAvg::LatencyBasis_L2B] Out of memory (transposed basis)");
  }
  for (int r = 0; r < nR; ++r)
    for (int l = 0; l < nLat; ++l)
      bt.vf[static_cast<std::size_t>(l) * bt.ld + r] = m_LatBasis[r][l];
  return bt;
}

void ecParamAvg::LatencyBasis_L2BOn(const TransposedBasis& bt, const float* const* p2fIn,
                                    float* const* p2fOut, int nRows) const {
  static const std::string sErr = "[ecParamAvg::LatencyBasis_L2B] Technical error (indexing)";
  if (nRows < 0 || (nRows > 0 && (p2fIn == nullptr || p2fOut == nullptr)) || bt.nR != m_nR ||
      bt.nLat != m_nLat || bt.ld < bt.nR ||
      bt.vf.size() != static_cast<std::size_t>(bt.ld) * bt.nLat)
    throw ecError(sErr);
  for (int i = 0; i < nRows; ++i)
    if (p2fIn[i] == nullptr || p2fOut[i] == nullptr) throw ecError(sErr);
  if (nRows > 0) L2BRowsAny(p2fIn, p2fOut, bt.vf.data(), bt.ld, bt.nR, bt.nLat, 0, nRows);
}

void ecParamAvg::LatencyBasis_L2B(const float* const* p2fIn, float* const* p2fOut, int nRows) {
  static const std::string sErr = "[ecParamAvg::LatencyBasis_L2B] Technical error (indexing)";
  const int nR = m_nR, nLat = m_nLat;
  if (nRows < 0 || (nRows > 0 && (p2fIn == nullptr || p2fOut == nullptr)) || nR < 1 ||
      m_LatBasis.nrow() != nR || m_LatBasis.ncol() != nLat)
    throw ecError(sErr);
  for (int i = 0; i < nRows; ++i)
    if (p2fIn[i] == nullptr || p2fOut[i] == nullptr) throw ecError(sErr);
  if (nRows == 0) return;
  const TransposedBasis bt = LatencyBasis_Transposed();
  const double dWork = static_cast<double>(nRows) * bt.ld * nLat;
  const int nTasks = dWork < 1e6 ? 1 : std::min(nRows, 4 * ecParallel::GetThreads());
  ecParallel::For(nTasks, [&](int t) {
    const int i0 = ecParallel::PartBegin(nRows, nTasks, t);
    const int i1 = ecParallel::PartBegin(nRows, nTasks, t + 1);
    L2BRowsAny(p2fIn, p2fOut, bt.vf.data(), bt.ld, nR, nLat, i0, i1);
  });
}

void ecParamAvg::LatencyBasis_B2L(float* in, float* out) {
  const int nR = m_nR, nLat = m_nLat;
  if (in == nullptr || out == nullptr || nR < 1 || m_LatBasis.nrow() != nR ||
      m_LatBasis.ncol() != nLat)
    throw ecError("[ecParamAvg::LatencyBasis_B2L] Technical error (indexing)");
  std::fill(out, out + nLat, 0.0f);
  for (int r = 0; r < nR; ++r) {
    const float* b = m_LatBasis[r];
    const float a = in[r];
    for (int l = 0; l < nLat; ++l) out[l] += b[l] * a;
  }
}

void ecParamAvg::LatencyBasisCopy(const ecParamAvg* pSource) {
  static const std::string sPre = "[ecParamAvg::LatencyBasisCopy] ";
  if (pSource == nullptr) throw ecError(sPre + "Technical error (pSource==NULL)");
  if (pSource->m_nChan != m_nChan) throw ecError(sPre + "Mismatching numbers of channels");
  if (pSource->m_nLat != m_nLat) throw ecError(sPre + "Mismatching numbers of latencies");
  if (pSource == this) {
    m_sLB_Weighting.clear();
    m_bKappaWeighting = false;
    return;
  }
  m_nR = pSource->m_nR;
  m_LatBasis = pSource->m_LatBasis;
  m_fThetaCR = pSource->m_fThetaCR;
  m_fThetaSNR = pSource->m_fThetaSNR;
  m_nLatReduced = pSource->m_nLatReduced;
  m_LatReduce = pSource->m_LatReduce;
  m_vSnrLatReduce = pSource->m_vSnrLatReduce;
  m_sLB_Weighting.clear();
  m_bKappaWeighting = false;
}

void ecParamAvg::LatencyBasisWrite(const std::string& sName, float fSampleRate,
                                   float fStartLatency) {
  const int nR = m_nR, nLat = m_nLat;
  if (nR < 1 || nLat < 1 || m_LatBasis.nrow() != nR || m_LatBasis.ncol() != nLat)
    throw ecError("[ecParamAvg::LatencyBasisWrite] Technical error (incorrect dimension)");
  ecAvgWriter w;
  w.Initialize(nR, nLat, fSampleRate, fStartLatency);
  for (int r = 0; r < nR; ++r)
    for (int l = 0; l < nLat; ++l) w.p2fData[r][l] = m_LatBasis[r][l];
  w.Write(sName, false);
}

void ecParamAvg::SetLatReduceAPriori(const ecMatrix<double>& B) {
  if (B.ncol() != m_nLat)
    throw ecError("[ecParamAvg::SetLatReduceAPriori] Technical error (latency samples mismatch)");
  m_nLatReduced = B.nrow();
  m_LatReduce.resize(m_nLatReduced, m_nLat);
  for (int r = 0; r < B.nrow(); ++r)
    for (int l = 0; l < B.ncol(); ++l) m_LatReduce[r][l] = static_cast<float>(B[r][l]);
  m_bLatReduceAPriori = true;
}
