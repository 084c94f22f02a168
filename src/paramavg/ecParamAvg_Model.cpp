// ecParamAvg: coefficients from the sums, the modelled average at a given
// experimental measure and the effective number of parameters.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "paramavg/ecParamAvg.h"

void ecParamAvg::EvaluateA() {
  static const std::string sErr = "[ecParamAvg::EvaluateA] Technical error (indexing)";
  // The coefficients describe the latest complete pass. While a pass is being
  // accumulated (the model of a kernel is needed for its own epochs), the
  // previous pass's sums stand in for the unfinished ones.
  const bool bPrev = m_bAlphaPassOpen && m_p3fAlphaSumPrev != nullptr && m_bAlphaSumPrevComplete;
  float*** src = bPrev ? m_p3fAlphaSumPrev : m_p3fAlphaSum;
  const int nK = m_nK, nChan = m_nChan, nLat = m_nLat;
  const bool bShape =
      m_p3fA != nullptr && m_xA.n[0] == nK && m_xA.n[1] == nChan && m_xA.n[2] == nLat;
  const bool bSame = bPrev ? (m_bAEvalPrev && m_nAEvalPass == m_nPass)
                           : (!m_bAEvalPrev && m_nAEvalVersion == m_nSumVersion);
  if (m_bAEvaluated && bShape && bSame) return;

  const Extent* xs = SumExtent(src);
  if (xs == nullptr || nK < 1 || nChan < 1 || nLat < 1 || m_nN < 1 || xs->n[0] != nK ||
      xs->n[1] != nChan || xs->n[2] != nLat)
    throw ecError(sErr);
  // A single constant term is summed with unit weights: its coefficient is the
  // sum over N whatever sign the decomposition gave (or whether it ran at all).
  const bool bUnit = nK == 1 && m_bBasisOrd0;
  if (!bUnit && (m_V.nrow() < nK || m_V.ncol() < nK)) throw ecError(sErr);

  if (bShape) {
    std::fill(m_p3fA[0][0], m_p3fA[0][0] + m_xA.Count(3), 0.0f);
  } else {
    FreeArray(m_p3fA, m_xA);
    if (!AllocArray(m_p3fA, m_xA, nK, nChan, nLat))
      throw ecError("[ecParamAvg::EvaluateCoefficients] Out of memory (m_p3fA)");
  }
  const float fN = static_cast<float>(m_nN);
  for (int k = 0; k < nK; ++k) {
    for (int k2 = 0; k2 < nK; ++k2) {
      const float v = bUnit ? 1.0f : m_V[k2][k];
      for (int c = 0; c < nChan; ++c) {
        const float* s = src[k][c];
        float* a = m_p3fA[k2][c];
        for (int l = 0; l < nLat; ++l) a[l] += v * (s[l] / fN);
      }
    }
  }
  m_bAEvaluated = true;
  m_bAEvalPrev = bPrev;
  m_nAEvalPass = m_nPass;
  m_nAEvalVersion = m_nSumVersion;
}

namespace {
// Powers r^(k+s) for k = 0 .. K-1, in the order the model multiplies them.
void Powers(std::vector<float>& p, int nK, bool bOrd0, float r) {
  p.resize(static_cast<std::size_t>(nK));
  float x = bOrd0 ? 1.0f : r;
  for (int k = 0; k < nK; ++k) {
    p[k] = x;
    x *= r;
  }
}
}  // namespace

float ecParamAvg::EvaluateAverage(float fRho, int iChan, int iLat) const {
  if (m_p3fA == nullptr || m_xA.n[0] < m_nK || iChan < 0 || iChan >= m_nChan ||
      iChan >= m_xA.n[1] || iLat < 0 || iLat >= m_nLat || iLat >= m_xA.n[2])
    throw ecError("[ecParamAvg::EvaluateAverage] Technical error (indexing)");
  // A single constant term does not depend on the measure, which then need
  // not have been standardized (first-order kernels never do).
  const bool bNeedR = m_nK > 1 || !m_bBasisOrd0;
  const float r = bNeedR ? RhoTransformForward(fRho, 0) : 0.0f;
  float p = m_bBasisOrd0 ? 1.0f : r;
  float fSum = 0.0f;
  for (int k = 0; k < m_nK; ++k) {
    fSum += m_p3fA[k][iChan][iLat] * p;
    p *= r;
  }
  return fSum;
}

void ecParamAvg::Expand(ecMatrix<float>& out, float fRho) {
  EvaluateA();
  const int nK = m_nK, nChan = m_nChan, nLat = m_nLat;
  const bool bNeedR = nK > 1 || !m_bBasisOrd0;
  const float r = bNeedR ? RhoTransformForward(fRho, 0) : 0.0f;
  std::vector<float> p;
  Powers(p, nK, m_bBasisOrd0, r);
  out.resize(nChan, nLat);
  for (int k = 0; k < nK; ++k) {
    const float pk = p[k];
    for (int c = 0; c < nChan; ++c) {
      const float* a = m_p3fA[k][c];
      float* o = out[c];
      for (int l = 0; l < nLat; ++l) o[l] += a[l] * pk;
    }
  }
  // Projection onto the latency basis, B^T B row: computed as B^T (B row),
  // which is the same operator without forming the nLat x nLat matrix.
  const int nR = m_nR;
  if (nR > 0 && m_LatBasis.nrow() == nR && m_LatBasis.ncol() == nLat) {
    std::vector<float> t(static_cast<std::size_t>(nR));
    for (int c = 0; c < nChan; ++c) {
      float* o = out[c];
      for (int i = 0; i < nR; ++i) {
        const float* b = m_LatBasis[i];
        float s = 0.0f;
        for (int l = 0; l < nLat; ++l) s += b[l] * o[l];
        t[i] = s;
      }
      std::fill(o, o + nLat, 0.0f);
      for (int i = 0; i < nR; ++i) {
        const float* b = m_LatBasis[i];
        const float ti = t[i];
        for (int l = 0; l < nLat; ++l) o[l] += b[l] * ti;
      }
    }
  }
}

float ecParamAvg::DegreesOfFreedom() const {
  static const std::string sPre = "[ecParamAvg::DegreesOfFreedom] ";
  float dK = static_cast<float>(m_nK);
  if (m_nK > 1 && m_W.nrow() >= m_nK && m_W.ncol() >= 1 && m_W[0][0] > 0.0f) {
    const float w0 = m_W[0][0];
    dK = 1.0f;
    for (int k = 1; k < m_nK; ++k) dK += m_W[k][0] / w0;
  }
  if (m_vSnrLatReduce.dim() != m_nR) throw ecError(sPre + "Size mismatch");
  if (m_nR < 1) throw ecError(sPre + "Technical error (m_nR<1)");
  const float snr0 = m_vSnrLatReduce[0];
  if (snr0 == 0.0f) throw ecError(sPre + "Maximum SNR is zero");
  float dR = 1.0f;
  for (int r = 1; r < m_nR; ++r) dR += m_vSnrLatReduce[r] / snr0;
  return dK * dR;
}
