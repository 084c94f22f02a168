// ecParamAvg: the experimental measure's transforms, the choice of K and the
// decomposition of the polynomial design.
#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ecError.h"
#include "host/ecLinAlg.h"
#include "paramavg/ecParamAvg.h"

// Turns the raw measure in m_Rho into standardized values and decomposes the polynomial design
// built from them. Initialize fixes the order of work: optional log shift, standardization, choice
// of m_nK, then the decomposition left in m_U, m_W and m_V. The shift, mean and SD found on the
// way are stored per column, and the scalar conversions at the end replay them on single values,
// so those need a completed Initialize. Failed checks throw ecError.
void ecParamAvg::Initialize() {
  static const std::string sPre = "[ecParamAvg::Initialize] ";
  if (m_Rho.nrow() < 1) throw ecError(sPre + "No data provided");
  if (m_Rho.ncol() < 1) throw ecError(sPre + "No parameters specified");
  if (m_Rho.ncol() > 1) throw ecError(sPre + "Multiple parameters currently unimplemented");
  if (m_fKappaThresh < 0.0f) throw ecError(sPre + "Invalid threshold for singularity index");
  m_nN = m_Rho.nrow();
  m_nRho = m_Rho.ncol();

  // Must precede standardization: centred values have no positive minimum, so the logarithm would
  // be refused. The stored mean and SD therefore describe the logged values.
  if (m_bLogShift) LogShiftRho();
  StandardizeRho();

  if (m_bSetKfromB) {
    if (m_nK < 1)
      throw ecError(sPre + "User setting bSetKfromB requires nB>0 for sigma basis functions");
    // These ones only give the vector its length; a preset m_nK is not tested against the
    // threshold, and Kappa() below rejects one above m_nN.
    m_vfKappa.assign(static_cast<std::size_t>(m_nK), 1.0f);
  } else {
    m_vfKappa.assign(1, 1.0f);
    // Stops at the first order that fails, without trying higher ones; order 1 is accepted
    // untested. With threshold 0.1 and indices 0.6, 0.2, 0.05 for k = 2, 3, 4, m_nK becomes 3.
    for (int k = 2; k <= m_nN; ++k) {
      const float fKappa = Kappa(k);
      // Written as a negation so that a NaN index also ends the search.
      if (!(fKappa > m_fKappaThresh)) break;
      m_vfKappa.push_back(fKappa);
    }
    m_nK = static_cast<int>(m_vfKappa.size());
  }
  if (m_nK != static_cast<int>(m_vfKappa.size()))
    throw ecError(sPre + "Technical error (m_nK != m_vfKappa.size())");

  // The search above used local matrices, so the design is decomposed once more at the final m_nK
  // to fill the members.
  m_fKappa = Kappa();
  m_bAEvaluated = false;
}

namespace {
// P[n][k] = r_n^(k+s), by repeated single-precision multiplication.
void FillDesign(ecMatrix<float>& P, const ecMatrix<float>& rho, int nN, int nK, bool bOrd0) {
  P.resize(nN, nK);
  for (int n = 0; n < nN; ++n) {
    const float r = rho[n][0];
    // For r = 2 and nK = 3 the row is 1, 2, 4 with the constant term and 2, 4, 8 without it.
    float p = bOrd0 ? 1.0f : r;
    for (int k = 0; k < nK; ++k) {
      P[n][k] = p;
      p *= r;
    }
  }
}

float Smallest(const ecMatrix<float>& W, int nK) {
  float w = W[0][0];
  for (int k = 1; k < nK; ++k) w = std::min(w, W[k][0]);
  return w;
}
}  // namespace

float ecParamAvg::Kappa(int nK) const {
  static const std::string sPre = "[ecParamAvg::Kappa(1)] ";
  if (nK < 1 || nK > m_nN) throw ecError(sPre + "Technical error (nK<1 || nK>m_nN)");
  if (m_nRho != 1) throw ecError(sPre + "Unimplemented for other than 1-parameter case");
  if (!m_bSimpleBasis) throw ecError(sPre + "Other than simple polynomial basis unimplemented");
  if (m_Rho.nrow() < m_nN || m_Rho.ncol() < 1) throw ecError(sPre + "Technical error (indexing)");
  ecMatrix<float> P, V(nK, nK), W(nK, 1);
  FillDesign(P, m_Rho, m_nN, nK, m_bBasisOrd0);
  if (SVD(P, V, W) != 0) throw ecError(sPre + "SVD failed");
  // Singular values grow with the square root of the number of rows; dividing that out makes the
  // index comparable between data sets. A lone constant column of 100 ones has singular value 10
  // and index 1.
  return Smallest(W, nK) / std::sqrt(static_cast<float>(m_nN));
}

float ecParamAvg::Kappa() {
  static const std::string sPre = "[ecParamAvg::Kappa(2)] ";
  if (m_nK < 1 || m_nK > m_nN) throw ecError(sPre + "Technical error (m_nK<1 || m_nK>m_nN)");
  if (m_nRho != 1) throw ecError(sPre + "Unimplemented for other than 1-parameter case");
  if (!m_bSimpleBasis) throw ecError(sPre + "Other than simple polynomial basis unimplemented");
  if (m_Rho.nrow() < m_nN || m_Rho.ncol() < 1) throw ecError(sPre + "Technical error (indexing)");
  FillDesign(m_U, m_Rho, m_nN, m_nK, m_bBasisOrd0);
  m_V.resize(m_nK, m_nK);
  m_W.resize(m_nK, 1);
  if (SVD(m_U, m_V, m_W) != 0) throw ecError(sPre + "SVD failed");
  if (m_nK == 1 && m_bBasisOrd0 && m_V[0][0] < 0.0f) {
    // The single constant term is accumulated with unit weights, so the
    // coefficient is the plain average only with V = +1; flipping the sign of
    // the singular pair keeps U diag(w) V^T equal to the design.
    m_V[0][0] = -m_V[0][0];
    for (int n = 0; n < m_U.nrow(); ++n) m_U[n][0] = -m_U[n][0];
  }
  m_fKappa = Smallest(m_W, m_nK) / std::sqrt(static_cast<float>(m_nN));
  return m_fKappa;
}

// Gives the mean and the n-1 standard deviation of column j, reporting unusable data by returning
// false instead of throwing. The early returns leave fMean and fSD untouched, but a false from the
// last line comes after both were written.
bool ecParamAvg::RhoMeanSD(const ecMatrix<float>& rho, int nN, int j, float& fMean, float& fSD) {
  if (nN < 2 || j < 0 || j >= rho.ncol() || rho.nrow() < nN) return false;
  const float fN = static_cast<float>(nN);
  float fSum = 0.0f, fSumSq = 0.0f;
  float fMin = rho[0][j], fMax = rho[0][j];
  for (int n = 0; n < nN; ++n) {
    const float x = rho[n][j];
    fSum += x;
    fSumSq += x * x;
    fMin = std::min(fMin, x);
    fMax = std::max(fMax, x);
  }
  // Identical values can leave a rounding residue (even a negative one) in
  // the one-pass formula, and close distinct values can cancel to nothing in
  // it: decide on the values themselves, and measure the spread about the
  // mean when the one-pass result is unusable.
  if (!(fMin < fMax)) return false;
  // For 1, 2, 3: (14 - 36 / 3) / 2 = 1.
  float fVar = (fSumSq - fSum * fSum / fN) / (fN - 1.0f);
  if (!(fVar > 0.0f) || !std::isfinite(fVar)) {
    double dMean = 0.0, dSS = 0.0;
    for (int n = 0; n < nN; ++n) dMean += rho[n][j];
    dMean /= nN;
    for (int n = 0; n < nN; ++n) dSS += (rho[n][j] - dMean) * (rho[n][j] - dMean);
    fVar = static_cast<float>(dSS / (nN - 1));
  }
  fMean = fSum / fN;
  fSD = std::sqrt(fVar);
  // Narrowing the second-pass variance to float can still give zero or infinity, so the result is
  // checked again.
  return fSD > 0.0f && std::isfinite(fSD) && std::isfinite(fMean);
}

// Collects every column's mean and SD before changing rho, so a column without variance throws
// while the data are still intact. sPre puts the caller's name in the message.
void ecParamAvg::StandardizeColumns(ecMatrix<float>& rho, int nN, int nRho, ecVector<float>& vMean,
                                    ecVector<float>& vSD, const std::string& sPre) {
  if (nRho < 1) throw ecError(sPre + "Technical error (m_nRho<1)");
  if (nN < 2) throw ecError(sPre + "Technical error (m_nN<2)");
  if (rho.nrow() < nN || rho.ncol() < nRho) throw ecError(sPre + "Technical error (indexing)");
  vMean.resize(nRho);
  vSD.resize(nRho);
  for (int j = 0; j < nRho; ++j) {
    float fMean = 0.0f, fSD = 0.0f;
    if (!RhoMeanSD(rho, nN, j, fMean, fSD))
      throw ecError(sPre + "No variance in the experimental measure");
    vMean[j] = fMean;
    vSD[j] = fSD;
  }
  for (int n = 0; n < nN; ++n)
    for (int j = 0; j < nRho; ++j) rho[n][j] = (rho[n][j] - vMean[j]) / vSD[j];
}

void ecParamAvg::StandardizeRho() {
  StandardizeColumns(m_Rho, m_nN, m_nRho, m_vRhoMean, m_vRhoSD, "[ecParamAvg::StandardizeRho] ");
}

// Subtracts a fraction of each column's minimum, then takes the logarithm in place. With minimum 2
// and m_fShiftFrac 0.5 the shift is 1, and the minimum itself maps to log(1) = 0.
void ecParamAvg::LogShiftRho() {
  static const std::string sPre = "[ecParamAvg::LogShiftRho] ";
  if (m_nRho < 1) throw ecError(sPre + "Technical error (m_nRho<1)");
  if (m_nN < 2) throw ecError(sPre + "Technical error (m_nN<2)");
  if (m_Rho.nrow() < m_nN || m_Rho.ncol() < m_nRho)
    throw ecError(sPre + "Technical error (indexing)");
  ecVector<float> vShift(m_nRho);
  for (int j = 0; j < m_nRho; ++j) {
    float fMin = m_Rho[0][j];
    for (int n = 1; n < m_nN; ++n) fMin = std::min(fMin, m_Rho[n][j]);
    if (!(fMin > 0.0f)) throw ecError(sPre + "Log shift requires positive minimum");
    vShift[j] = fMin * m_fShiftFrac;
    // A shift fraction of 1 or more would take the logarithm of zero or of a
    // negative number at the minimum; refuse before anything is transformed.
    if (!(fMin - vShift[j] > 0.0f)) throw ecError(sPre + "Log requires positive argument");
  }
  // Stored only once all columns have passed, so a throw above leaves both the previous shifts and
  // m_Rho unchanged.
  m_vShift = vShift;
  for (int n = 0; n < m_nN; ++n)
    for (int j = 0; j < m_nRho; ++j) m_Rho[n][j] = std::log(m_Rho[n][j] - m_vShift[j]);
}

float ecParamAvg::RhoToStandard(float x, int j) const {
  if (j < 0 || j >= m_vRhoMean.dim() || j >= m_vRhoSD.dim())
    throw ecError("[ecParamAvg::RhoToStandard] Technical error (indexing)");
  return (x - m_vRhoMean[j]) / m_vRhoSD[j];
}

float ecParamAvg::StandardToRho(float z, int j) const {
  if (j < 0 || j >= m_vRhoMean.dim() || j >= m_vRhoSD.dim())
    throw ecError("[ecParamAvg::StandardToRho] Technical error (indexing)");
  return z * m_vRhoSD[j] + m_vRhoMean[j];
}

float ecParamAvg::RhoToLogShift(float x, int j) const {
  if (j < 0 || j >= m_vShift.dim())
    throw ecError("[ecParamAvg::RhoToLogShift] Technical error (indexing)");
  const float d = x - m_vShift[j];
  // A new value may lie below the data's minimum; anything at or below the stored shift has no
  // logarithm.
  if (!(d > 0.0f)) throw ecError("[ecParamAvg::RhoToLogShift] Log requires positive argument");
  return std::log(d);
}

float ecParamAvg::LogShiftToRho(float y, int j) const {
  if (j < 0 || j >= m_vShift.dim())
    throw ecError("[ecParamAvg::LogShiftToRho] Technical error (indexing)");
  return m_vShift[j] + std::exp(y);
}

// Same order as Initialize: log shift first, then standardize. With shift 1, mean 1 and SD 2, x =
// 2 gives log(1) = 0 and then -0.5.
float ecParamAvg::RhoTransformForward(float x, int j) const {
  return RhoToStandard(m_bLogShift ? RhoToLogShift(x, j) : x, j);
}

// Undoes the steps in reverse order: -0.5 from that example returns to 0, then to 1 + exp(0) = 2.
float ecParamAvg::RhoTransformInverse(float z, int j) const {
  const float y = StandardToRho(z, j);
  return m_bLogShift ? LogShiftToRho(y, j) : y;
}
