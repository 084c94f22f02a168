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
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecLinAlg.h"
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

// C = A B for square n x n matrices, accumulated in double.
void Product(ecMatrix<float>& C, const ecMatrix<float>& A, const ecMatrix<float>& B) {
  const int n = A.nrow(), m = A.ncol(), p = B.ncol();
  C.resize(n, p);
  std::vector<double> row(static_cast<std::size_t>(p));
  for (int i = 0; i < n; ++i) {
    std::fill(row.begin(), row.end(), 0.0);
    for (int k = 0; k < m; ++k) {
      const double a = A[i][k];
      const float* b = B[k];
      for (int j = 0; j < p; ++j) row[j] += a * b[j];
    }
    for (int j = 0; j < p; ++j) C[i][j] = static_cast<float>(row[j]);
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

void ecParamAvg::LatReduce_Initialize(float fTheta) {
  const std::string sPre = "[ecParamAvg::LatReduce_Initialize] ";
  float** scp = ReductionSCP();
  if (m_nK < 1 || m_nLat < 1 || scp == nullptr)
    throw ecError(sPre + "Technical error (initialized variable)");
  const int nLat = m_nLat;
  if (m_pProgressDlg)
    m_pProgressDlg->SetStatus(Format("Reducing latency dimension from %d...", nLat));

  ecMatrix<float> X, V, W;
  Symmetric(X, scp, nLat);
  if (SVD(X, V, W) != 0) throw ecError(sPre + "Technical error (SVD failed)");
  const float w0 = W[0][0];
  if (w0 == 0.0f) throw ecError(sPre + "SCP matrix is entirely singular");
  int nLR = 1;
  while (nLR < nLat && W[nLR][0] / w0 >= fTheta) ++nLR;

  if (m_pProgressDlg)
    m_pProgressDlg->SetStatus(Format("Latency dimension reduced from %d to %d", nLat, nLR));
  ecMatrix<float> L(nLR, nLat);
  for (int i = 0; i < nLR; ++i)
    for (int l = 0; l < nLat; ++l) L[i][l] = X[l][i];
  m_LatReduce = std::move(L);
  m_nLatReduced = nLR;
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
  const std::string sPre = "[ecParamAvg::LatencyBasisPLSNR07] ";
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

  if (!m_bLatReduceAPriori) {
    LatReduce_Initialize(fThetaCR);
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
  ecVector<float> x;
  ecMatrix<float> S(nLR, nLR), Q, Sg(nLR, nLR), Bg(nLR, nLR);
  for (int k = 0; k < nK; ++k) {
    S.zero();
    for (int c = 0; c < nChan; ++c) {
      LatReduce_Reduce(m_p3fAlphaSum[k][c], x);
      for (int i = 0; i < nLR; ++i)
        for (int j = 0; j < nLR; ++j) S[i][j] += x[i] * x[j];
    }
    LatReduce_Reduce(m_p3fAlphaSCP[k], Q);
    for (int i = 0; i < nLR; ++i)
      for (int j = 0; j < nLR; ++j) {
        Sg[i][j] = static_cast<float>((static_cast<double>(S[i][j]) - Q[i][j]) / f);
        Bg[i][j] = static_cast<float>((static_cast<double>(Q[i][j]) - S[i][j] / dN) / f);
      }

    // Square root and inverse square root of the background on its
    // well-conditioned directions.
    ecMatrix<float> U = Bg, Vb, D;
    if (SVD(U, Vb, D) != 0) throw ecError(sPre + "Technical error (SVD failed)");
    const float d0 = D[0][0];
    if (d0 == 0.0f) throw ecError(sPre + "A background covariance matrix is completely singular");
    ecMatrix<float> Bh(nLR, nLR), Bi(nLR, nLR);
    for (int m = 0; m < nLR; ++m) {
      const float dm = D[m][0];
      if (!(dm / d0 > fThetaCR)) continue;
      const double sq = std::sqrt(static_cast<double>(dm));
      for (int i = 0; i < nLR; ++i)
        for (int j = 0; j < nLR; ++j) {
          const double uu = static_cast<double>(U[i][m]) * U[j][m];
          Bh[i][j] += static_cast<float>(sq * uu);
          Bi[i][j] += static_cast<float>(uu / sq);
        }
    }

    ecMatrix<float> T, M, Ve, Sigma;
    Product(T, Bi, Sg);
    Product(M, T, Bi);
    if (SVD(M, Ve, Sigma) != 0) throw ecError(sPre + "Technical error (SVD failed)");
    ecVector<float> t(nLat);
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

void ecParamAvg::LatencyBasis_L2B(float* in, float* out) {
  const int nR = m_nR, nLat = m_nLat;
  if (in == nullptr || out == nullptr || nR < 1 || m_LatBasis.nrow() != nR ||
      m_LatBasis.ncol() != nLat)
    throw ecError("[ecParamAvg::LatencyBasis_L2B] Technical error (indexing)");
  for (int r = 0; r < nR; ++r) {
    const float* b = m_LatBasis[r];
    float s = 0.0f;
    for (int l = 0; l < nLat; ++l) s += b[l] * in[l];
    out[r] = s;
  }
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
  const std::string sPre = "[ecParamAvg::LatencyBasisCopy] ";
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
