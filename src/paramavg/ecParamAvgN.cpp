// ecParamAvgN: parameterized averaging through the normal equations.
#include "paramavg/ecParamAvgN.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "host/ecLinAlg.h"
#include "paramavg/ecParamAvg.h"

namespace {
// Negative extents count as zero. Each factor is widened to size_t before multiplying, so large
// arrays do not overflow int; {3, 32, 200} gives 19200 floats.
std::size_t Count(const int (&x)[3]) {
  return static_cast<std::size_t>(std::max(x[0], 0)) * static_cast<std::size_t>(std::max(x[1], 0)) *
         static_cast<std::size_t>(std::max(x[2], 0));
}

// Pointer and extents change together: success records the sizes, failure leaves a null pointer
// and zero extents. The old value of p is overwritten without being freed, so callers must release
// it first.
bool Alloc3(float***& p, int (&x)[3], int n1, int n2, int n3) {
  x[0] = x[1] = x[2] = 0;
  if (!ecArray::Alloc(p, n1, n2, n3)) {
    p = nullptr;
    return false;
  }
  x[0] = n1;
  x[1] = n2;
  x[2] = n3;
  return true;
}

void Free3(float***& p, int (&x)[3]) {
  ecArray::Free(p);
  x[0] = x[1] = x[2] = 0;
}

// P[n][k] = r_n^k, k = 0 .. K-1, and G = P^T P.
void DesignAndNormal(ecMatrix<float>& P, ecMatrix<float>& G, const ecMatrix<float>& rho, int nN,
                     int nK) {
  P.resize(nN, nK);
  for (int n = 0; n < nN; ++n) {
    const float r = rho[n][0];
    // The running product makes column 0 all ones, even for r = 0, which is the constant term.
    // With r = 2 and nK = 4 the row becomes 1, 2, 4, 8.
    float p = 1.0f;
    for (int k = 0; k < nK; ++k) {
      P[n][k] = p;
      p *= r;
    }
  }
  G.resize(nK, nK);
  mTxm(G, P, P);
}

// Scans every singular value, so nothing here depends on the order in which SVD returns them. W
// needs at least one row.
float Smallest(const ecMatrix<float>& W, int nK) {
  float w = W[0][0];
  for (int k = 1; k < nK; ++k) w = std::min(w, W[k][0]);
  return w;
}
}  // namespace

ecParamAvgN::ecParamAvgN(const ecParamAvgN& other) {
  CopyFrom(other, "[ecParamAvgN::ecParamAvgN] ");
}

ecParamAvgN& ecParamAvgN::operator=(const ecParamAvgN& other) {
  if (this != &other) CopyFrom(other, "[ecParamAvgN::operator=] ");
  return *this;
}

ecParamAvgN::~ecParamAvgN() { Free(); }

void ecParamAvgN::Free() {
  Free3(m_p3fA, m_xA);
  Free3(m_p3fBeta, m_xBeta);
  Free3(m_p3fBetaSCP, m_xBetaSCP);
}

void ecParamAvgN::CopyFrom(const ecParamAvgN& o, const char* sPrefix) {
  // Duplicate the arrays first, so that a failed copy changes nothing.
  float*** pA = nullptr;
  float*** pBeta = nullptr;
  float*** pSCP = nullptr;
  int xA[3] = {0, 0, 0}, xBeta[3] = {0, 0, 0}, xSCP[3] = {0, 0, 0};
  // Drops whichever duplicates exist so far, so a failure at the second or third array does not
  // leak the earlier ones.
  auto release = [&]() {
    Free3(pA, xA);
    Free3(pBeta, xBeta);
    Free3(pSCP, xSCP);
  };
  auto dup = [&](float*** src, const int(&xs)[3], float***& dst, int(&xd)[3], const char* sName) {
    // An array the source never allocated stays null with zero extents in the copy.
    if (src == nullptr) return;
    if (!Alloc3(dst, xd, xs[0], xs[1], xs[2])) {
      release();
      throw ecError(std::string(sPrefix) + "Out of memory (" + sName + ")");
    }
    const std::size_t n = Count(xs);
    // One block copy from the first element relies on ecArray storing all rows contiguously. The
    // count test avoids dereferencing src[0][0] when an extent is zero.
    if (n > 0) std::memcpy(dst[0][0], src[0][0], n * sizeof(float));
  };
  dup(o.m_p3fA, o.m_xA, pA, xA, "m_p3fA");
  dup(o.m_p3fBeta, o.m_xBeta, pBeta, xBeta, "m_p3fBeta");
  dup(o.m_p3fBetaSCP, o.m_xBetaSCP, pSCP, xSCP, "m_p3fBetaSCP");
  try {
    m_bSimpleBasis = o.m_bSimpleBasis;
    m_nN = o.m_nN;
    m_nRho = o.m_nRho;
    m_nK = o.m_nK;
    m_nChan = o.m_nChan;
    m_nLat = o.m_nLat;
    m_fKappa = o.m_fKappa;
    m_fKappaThresh = o.m_fKappaThresh;
    m_Rho = o.m_Rho;
    m_P = o.m_P;
    m_G = o.m_G;
    m_W = o.m_W;
    m_V = o.m_V;
    m_GInv = o.m_GInv;
    m_nAccumulated = o.m_nAccumulated;
    m_vRhoMean = o.m_vRhoMean;
    m_vRhoSD = o.m_vRhoSD;
  } catch (const std::bad_alloc&) {
    release();
    throw ecError(std::string(sPrefix) + "Out of memory (members)");
  }
  // The old arrays go only after everything that can throw is done. From here the members own the
  // duplicates, so release must not run any more.
  Free();
  m_p3fA = pA;
  m_p3fBeta = pBeta;
  m_p3fBetaSCP = pSCP;
  std::copy(xA, xA + 3, m_xA);
  std::copy(xBeta, xBeta + 3, m_xBeta);
  std::copy(xSCP, xSCP + 3, m_xBetaSCP);
}

// Expects raw parameter values in m_Rho, one row per epoch, and must run before AccumulationSetup
// because it fixes m_nK. Standardizing comes before the search since Kappa builds its powers from
// the standardized values.
void ecParamAvgN::Initialize() {
  static const std::string sPre = "[ecParamAvgN::Initialize] ";
  if (m_Rho.nrow() < 1) throw ecError(sPre + "No data provided");
  if (m_Rho.ncol() < 1) throw ecError(sPre + "No parameters specified");
  if (m_Rho.ncol() > 1) throw ecError(sPre + "Multiple parameters currently unimplemented");
  if (m_fKappaThresh < 0.0f) throw ecError(sPre + "Invalid threshold for singularity index");
  m_nN = m_Rho.nrow();
  m_nRho = m_Rho.ncol();
  StandardizeRho();
  m_nK = 1;
  if (m_nN >= 2) {
    int k = 2;
    // Grows the polynomial until the index first fails to exceed the threshold; equality or NaN
    // also stops it. With threshold 0.1 and indices 0.8, 0.3, 0.05 for k = 2, 3, 4, the loop
    // breaks at k = 4 and m_nK becomes 3.
    for (; k <= m_nN; ++k)
      if (!(Kappa(k) > m_fKappaThresh)) break;
    m_nK = k - 1;  // all N terms when none failed
  }
  // The trial calls kept nothing, so this one fills m_P, m_G and m_GInv for the chosen m_nK.
  m_fKappa = Kappa();
}

// Tries a candidate number of terms on local matrices, leaving the members untouched. Dividing by
// m_nN removes the growth of the normal matrix with the epoch count: for nK = 1 it is just [N], so
// the index is 1 for any N.
float ecParamAvgN::Kappa(int nK) const {
  static const std::string sPre = "[ecParamAvgN::Kappa(1)] ";
  if (nK < 1 || nK > m_nN) throw ecError(sPre + "Technical error (nK<1 || nK>m_nN)");
  if (m_nRho != 1) throw ecError(sPre + "Unimplemented for other than 1-parameter case");
  if (!m_bSimpleBasis) throw ecError(sPre + "Other than simple polynomial basis unimplemented");
  if (m_Rho.nrow() < m_nN || m_Rho.ncol() < 1) throw ecError(sPre + "Technical error (indexing)");
  ecMatrix<float> P, G, V(nK, nK), W(nK, 1);
  DesignAndNormal(P, G, m_Rho, m_nN, nK);
  if (SVD(G, V, W) != 0) throw ecError(sPre + "SVD failed");
  return Smallest(W, nK) / static_cast<float>(m_nN);
}

float ecParamAvgN::Kappa() {
  static const std::string sPre = "[ecParamAvgN::Kappa(2)] ";
  const int nK = m_nK;
  if (nK < 1 || nK > m_nN) throw ecError(sPre + "Technical error (m_nK<1 || m_nK>m_nN)");
  if (m_nRho != 1) throw ecError(sPre + "Unimplemented for other than 1-parameter case");
  if (!m_bSimpleBasis) throw ecError(sPre + "Other than simple polynomial basis unimplemented");
  if (m_Rho.nrow() < m_nN || m_Rho.ncol() < 1) throw ecError(sPre + "Technical error (indexing)");
  DesignAndNormal(m_P, m_G, m_Rho, m_nN, nK);
  m_V.resize(nK, nK);
  m_W.resize(nK, 1);
  if (SVD(m_G, m_V, m_W) != 0) throw ecError(sPre + "SVD failed");
  const float fKappa = Smallest(m_W, nK) / static_cast<float>(m_nN);
  // Must precede the inversion below, which divides by every singular value.
  if (fKappa < 1e-12f) throw ecError(sPre + "Singular design matrix");
  // G^-1 = V diag(1/w) U^T, with m_G now holding U.
  m_GInv.resize(nK, nK);
  for (int i = 0; i < nK; ++i)
    for (int j = 0; j < nK; ++j) {
      // For one term and 40 epochs the normal matrix is [40], its singular value is 40, and the
      // inverse comes out as 0.025.
      float s = 0.0f;
      for (int m = 0; m < nK; ++m) s += m_V[i][m] * m_G[j][m] / m_W[m][0];
      m_GInv[i][j] = s;
    }
  return fKappa;
}

// Starts a new accumulation, discarding earlier sums. m_nK comes from Initialize, while m_nChan
// and m_nLat must be set by the caller.
void ecParamAvgN::AccumulationSetup(bool bSCP) {
  static const std::string sPre = "[ecParamAvgN::AccumulationSetup] ";
  if (m_nK < 1 || m_nChan < 1 || m_nLat < 1)
    throw ecError(sPre + "Technical error (m_nK<1 || m_nChan<1 || m_nLat<1)");
  Free3(m_p3fBeta, m_xBeta);
  if (!Alloc3(m_p3fBeta, m_xBeta, m_nK, m_nChan, m_nLat))
    throw ecError(sPre + "Out of memory (m_p3fBeta)");
  // Freed even without bSCP, because Accumulate takes a non-null m_p3fBetaSCP as the request for
  // cross-products.
  Free3(m_p3fBetaSCP, m_xBetaSCP);
  if (bSCP && !Alloc3(m_p3fBetaSCP, m_xBetaSCP, m_nK, m_nLat, m_nLat))
    throw ecError(sPre + "Out of memory (m_p3fBetaSCP)");
  if (bSCP) {
    try {
      m_vfScratch.assign(static_cast<std::size_t>(m_nChan) * m_nLat, 0.0f);
      m_vpfScratch.resize(static_cast<std::size_t>(m_nChan));
    } catch (const std::bad_alloc&) {
      throw ecError(sPre + "Out of memory (epoch buffer)");
    }
    // Row pointers into one contiguous buffer, giving AccumulateSCP the float** layout it takes.
    // With m_nLat = 200, channel 2 starts at float 400.
    for (int c = 0; c < m_nChan; ++c)
      m_vpfScratch[c] = m_vfScratch.data() + static_cast<std::size_t>(c) * m_nLat;
  }
  m_nAccumulated = 0;
}

// Adds one epoch, y[channel][latency]. The running count selects the design row, so epochs must
// arrive in the order of the m_Rho rows.
void ecParamAvgN::Accumulate(float** y) {
  static const std::string sErr = "[ecParamAvgN::Accumulate] Technical error (indexing)";
  const int n = m_nAccumulated;
  const int nK = m_nK, nChan = m_nChan, nLat = m_nLat;
  // Checked before any sum is touched. The test against m_P.nrow() refuses an epoch beyond the
  // last design row.
  if (y == nullptr || n < 0 || n >= m_P.nrow() || m_P.ncol() < nK || m_p3fBeta == nullptr ||
      nK < 1 || m_xBeta[0] != nK || m_xBeta[1] != nChan || m_xBeta[2] != nLat)
    throw ecError(sErr);
  if (m_p3fBetaSCP != nullptr &&
      (m_xBetaSCP[0] != nK || m_xBetaSCP[1] != nLat || m_xBetaSCP[2] != nLat))
    throw ecError(sErr);
  if (m_p3fBetaSCP != nullptr && static_cast<int>(m_vpfScratch.size()) != nChan)
    throw ecError(sErr);
  std::vector<float*>& px = m_vpfScratch;
  for (int k = 0; k < nK; ++k) {
    const float w = m_P[n][k];
    for (int c = 0; c < nChan; ++c) {
      const float* yc = y[c];
      float* b = m_p3fBeta[k][c];
      if (m_p3fBetaSCP != nullptr) {
        float* xc = px[c];
        for (int l = 0; l < nLat; ++l) {
          // The weighted value is kept because the cross-products are formed from w * y, not from
          // y.
          xc[l] = w * yc[l];
          b[l] += xc[l];
        }
      } else {
        for (int l = 0; l < nLat; ++l) b[l] += w * yc[l];
      }
    }
    // Has to run inside the loop over k, since the next term overwrites the scratch rows.
    if (m_p3fBetaSCP != nullptr) ecParamAvg::AccumulateSCP(m_p3fBetaSCP[k], px.data(), nChan, nLat);
  }
  m_nAccumulated += 1;
}

// Gives the epoch count only when all m_nN are in; with m_nN = 40, 39 accumulated epochs still
// give 0.
int ecParamAvgN::Accumulated() const {
  return (m_p3fBeta != nullptr && m_nAccumulated == m_nN) ? m_nN : 0;
}

// Computes A = G^-1 B for each channel and latency. m_GInv covers all m_nN design rows, so the
// coefficients are the least-squares solution only once every epoch has been accumulated.
void ecParamAvgN::EvaluateA() {
  static const std::string sErr = "[ecParamAvgN::EvaluateA] Out of memory or indexing error";
  const int nK = m_nK, nChan = m_nChan, nLat = m_nLat;
  if (m_p3fBeta == nullptr || nK < 1 || nChan < 1 || nLat < 1 || m_xBeta[0] != nK ||
      m_xBeta[1] != nChan || m_xBeta[2] != nLat || m_GInv.nrow() < nK || m_GInv.ncol() < nK)
    throw ecError(sErr);
  Free3(m_p3fA, m_xA);
  if (!Alloc3(m_p3fA, m_xA, nK, nChan, nLat)) throw ecError(sErr);
  for (int k2 = 0; k2 < nK; ++k2)
    for (int k = 0; k < nK; ++k) {
      const float g = m_GInv[k2][k];
      for (int c = 0; c < nChan; ++c) {
        const float* b = m_p3fBeta[k][c];
        float* a = m_p3fA[k2][c];
        for (int l = 0; l < nLat; ++l) a[l] += g * b[l];
      }
    }
}

// Evaluates the fitted polynomial at fRho, given in the original units. With mean 10, SD 4 and
// coefficients 2, 3, 1, fRho = 18 becomes r = 2 and the sum is 2 + 6 + 4 = 12.
float ecParamAvgN::EvaluateAverage(float fRho, int iChan, int iLat) const {
  if (m_nK < 1) return 0.0f;
  if (m_p3fA == nullptr || m_xA[0] < m_nK || iChan < 0 || iChan >= m_nChan || iChan >= m_xA[1] ||
      iLat < 0 || iLat >= m_nLat || iLat >= m_xA[2])
    throw ecError("[ecParamAvgN::EvaluateAverage] Technical error (indexing)");
  // A constant model does not depend on fRho, so it skips the standardization and its division by
  // the SD.
  const float r = m_nK > 1 ? RhoToStandard(fRho, 0) : 0.0f;
  float p = 1.0f, fSum = 0.0f;
  for (int k = 0; k < m_nK; ++k) {
    fSum += m_p3fA[k][iChan][iLat] * p;
    p *= r;
  }
  return fSum;
}

void ecParamAvgN::StandardizeRho() {
  ecParamAvg::StandardizeColumns(m_Rho, m_nN, m_nRho, m_vRhoMean, m_vRhoSD,
                                 "[ecParamAvgN::StandardizeRho] ");
}

float ecParamAvgN::RhoToStandard(float x, int j) const {
  // The vectors are filled by StandardizeRho, so a call before that fails here rather than reading
  // past their end.
  if (j < 0 || j >= m_vRhoMean.dim() || j >= m_vRhoSD.dim())
    throw ecError("[ecParamAvgN::RhoToStandard] Technical error (indexing)");
  return (x - m_vRhoMean[j]) / m_vRhoSD[j];
}

// Inverse of RhoToStandard: with mean 10 and SD 4, z = 2 maps back to 18.
float ecParamAvgN::StandardToRho(float z, int j) const {
  if (j < 0 || j >= m_vRhoMean.dim() || j >= m_vRhoSD.dim())
    throw ecError("[ecParamAvgN::StandardToRho] Technical error (indexing)");
  return z * m_vRhoSD[j] + m_vRhoMean[j];
}
