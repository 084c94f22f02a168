// ecParamAvg: one streaming pass over the epochs - the alternating sum
// buffers, the weighted accumulation, the latency cross-products and the
// change between two passes.
#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ecError.h"
#include "paramavg/ecParamAvg.h"

void ecParamAvg::AlphaSetup(bool bSCP) {
  const std::string sPre = "[ecParamAvg::AlphaSetup] ";
  if (m_nK < 1 || m_nChan < 1 || m_nLat < 1)
    throw ecError(sPre + "Technical error (m_nK<1 || m_nChan<1 || n_nLat<1)");

  // Whether the sums about to become the previous ones cover a whole pass.
  const bool bComplete = m_p3fAlphaSum != nullptr && m_nN > 0 && m_nAccumulated >= m_nN;

  // Alternate the buffers so that the previous pass survives for AlphaMaxFDM.
  if (m_p3fAlphaSum1 == nullptr && m_p3fAlphaSum2 == nullptr) {
    if (!AllocArray(m_p3fAlphaSum1, m_xAlphaSum1, m_nK, m_nChan, m_nLat))
      throw ecError(sPre + "Out of memory (m_p3fAlphaSum1, A)");
    m_p3fAlphaSum = m_p3fAlphaSum1;
    m_p3fAlphaSumPrev = nullptr;
  } else if (m_p3fAlphaSum1 != nullptr && m_p3fAlphaSum2 == nullptr) {
    if (!AllocArray(m_p3fAlphaSum2, m_xAlphaSum2, m_nK, m_nChan, m_nLat))
      throw ecError(sPre + "Out of memory (m_p3fAlphaSum2, A)");
    m_p3fAlphaSum = m_p3fAlphaSum2;
    m_p3fAlphaSumPrev = m_p3fAlphaSum1;
  } else if (m_p3fAlphaSum1 != nullptr && m_p3fAlphaSum == m_p3fAlphaSum1) {
    if (m_p3fAlphaSumPrev == m_p3fAlphaSum2) m_p3fAlphaSumPrev = nullptr;
    FreeArray(m_p3fAlphaSum2, m_xAlphaSum2);
    if (!AllocArray(m_p3fAlphaSum2, m_xAlphaSum2, m_nK, m_nChan, m_nLat))
      throw ecError(sPre + "Out of memory (m_p3fAlphaSum2, B)");
    m_p3fAlphaSum = m_p3fAlphaSum2;
    m_p3fAlphaSumPrev = m_p3fAlphaSum1;
  } else if (m_p3fAlphaSum2 != nullptr && m_p3fAlphaSum == m_p3fAlphaSum2) {
    if (m_p3fAlphaSumPrev == m_p3fAlphaSum1) m_p3fAlphaSumPrev = nullptr;
    FreeArray(m_p3fAlphaSum1, m_xAlphaSum1);
    if (!AllocArray(m_p3fAlphaSum1, m_xAlphaSum1, m_nK, m_nChan, m_nLat))
      throw ecError(sPre + "Out of memory (m_p3fAlphaSum1, B)");
    m_p3fAlphaSum = m_p3fAlphaSum1;
    m_p3fAlphaSumPrev = m_p3fAlphaSum2;
  } else {
    throw ecError(sPre + "Technical error (invalid pointer assignment)");
  }
  m_bAlphaSumPrevComplete = bComplete;

  FreeArray(m_p3fAlphaSCP, m_xAlphaSCP);
  m_nAlphaSCP = 0;
  if (bSCP) {
    const int nSlots = m_nK > 1 ? m_nK + 1 : m_nK;
    if (!AllocArray(m_p3fAlphaSCP, m_xAlphaSCP, nSlots, m_nLat, m_nLat))
      throw ecError(sPre + "Out of memory (m_p3fAlphaSCP)");
    m_nAlphaSCP = nSlots;
  }

  try {
    m_vfScratch.assign(static_cast<std::size_t>(m_nChan) * m_nLat, 0.0f);
    m_vpfScratch.resize(static_cast<std::size_t>(m_nChan));
  } catch (const std::bad_alloc&) {
    throw ecError(sPre + "Out of memory (epoch buffer)");
  }
  for (int c = 0; c < m_nChan; ++c)
    m_vpfScratch[c] = m_vfScratch.data() + static_cast<std::size_t>(c) * m_nLat;

  m_nAccumulated = 0;
  m_b3fAlphaSum = true;
  ++m_nPass;
}

void ecParamAvg::AlphaAccumulate(float** y) {
  const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
  const int n = m_nAccumulated;
  const int nK = m_nK, nChan = m_nChan, nLat = m_nLat;
  const Extent* xs = SumExtent(m_p3fAlphaSum);
  if (y == nullptr || xs == nullptr || xs->n[0] != nK || xs->n[1] != nChan || xs->n[2] != nLat ||
      nK < 1 || nChan < 1 || nLat < 1)
    throw ecError(sErr);
  const bool bUnit = m_bBasisOrd0 && nK == 1;
  if (!bUnit && (n < 0 || n >= m_U.nrow() || m_U.ncol() < nK || m_W.nrow() < nK))
    throw ecError(sErr);
  float*** scp = m_p3fAlphaSCP;
  if (scp != nullptr && (m_nAlphaSCP < nK || m_xAlphaSCP.n[0] != m_nAlphaSCP ||
                         m_xAlphaSCP.n[1] != nLat || m_xAlphaSCP.n[2] != nLat))
    throw ecError(sErr);
  if (static_cast<int>(m_vpfScratch.size()) != nChan ||
      m_vfScratch.size() != static_cast<std::size_t>(nChan) * nLat)
    throw ecError(sErr);

  for (int k = 0; k < nK; ++k) {
    if (bUnit) {
      for (int c = 0; c < nChan; ++c) {
        const float* yc = y[c];
        float* s = m_p3fAlphaSum[0][c];
        for (int l = 0; l < nLat; ++l) s[l] += yc[l];
      }
      if (scp != nullptr) AccumulateSCP(scp[0], y, nChan, nLat);
    } else {
      const float w = static_cast<float>(m_nN) * m_U[n][k] / m_W[k][0];
      for (int c = 0; c < nChan; ++c) {
        const float* yc = y[c];
        float* x = m_vpfScratch[c];
        float* s = m_p3fAlphaSum[k][c];
        for (int l = 0; l < nLat; ++l) {
          x[l] = w * yc[l];
          s[l] += x[l];
        }
      }
      if (scp != nullptr) AccumulateSCP(scp[k], m_vpfScratch.data(), nChan, nLat);
    }
  }
  // The plain epochs' cross-products, for the latency reduction of K > 1.
  if (scp != nullptr && m_nAlphaSCP > nK) AccumulateSCP(scp[nK], y, nChan, nLat);
  m_nAccumulated += 1;
}

namespace {
constexpr int kMR = 4;   // latency rows of C per tile
constexpr int kNR = 16;  // latency columns of C per tile

// acc[r][j] = sum over c of X[c][i0 + r] X[c][j0 + j] for a full tile; the
// accumulators stay in registers across the channels.
inline void TileFull(float (&acc)[kMR][kNR], const float* const* X, int nChan, int i0, int j0) {
  for (int c = 0; c < nChan; ++c) {
    const float* x = X[c];
    const float a0 = x[i0], a1 = x[i0 + 1], a2 = x[i0 + 2], a3 = x[i0 + 3];
    const float* b = x + j0;
    for (int j = 0; j < kNR; ++j) {
      const float bj = b[j];
      acc[0][j] += a0 * bj;
      acc[1][j] += a1 * bj;
      acc[2][j] += a2 * bj;
      acc[3][j] += a3 * bj;
    }
  }
}

inline void TileEdge(float (&acc)[kMR][kNR], const float* const* X, int nChan, int i0, int mr,
                     int j0, int nr) {
  for (int c = 0; c < nChan; ++c) {
    const float* x = X[c];
    for (int r = 0; r < mr; ++r) {
      const float a = x[i0 + r];
      for (int j = 0; j < nr; ++j) acc[r][j] += a * x[j0 + j];
    }
  }
}
}  // namespace

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_ADDRESS__)
// Wide registers where the processor has them; the arithmetic (and so the
// result) is the same in every version.
__attribute__((target_clones("avx2", "default")))
#endif
void ecParamAvg::AccumulateSCP(float** C, const float* const* X, int nChan, int nLat) {
  for (int i0 = 0; i0 < nLat; i0 += kMR) {
    const int mr = std::min(kMR, nLat - i0);
    // Tiles start at the diagonal: only columns l2 >= l are wanted.
    for (int j0 = i0; j0 < nLat; j0 += kNR) {
      const int nr = std::min(kNR, nLat - j0);
      float acc[kMR][kNR] = {};
      if (mr == kMR && nr == kNR)
        TileFull(acc, X, nChan, i0, j0);
      else
        TileEdge(acc, X, nChan, i0, mr, j0, nr);
      for (int r = 0; r < mr; ++r) {
        const int i = i0 + r;
        float* ci = C[i];
        // Within a diagonal tile the part below the diagonal is dropped.
        for (int j = std::max(0, i - j0); j < nr; ++j) ci[j0 + j] += acc[r][j];
      }
    }
  }
}

float ecParamAvg::AlphaMaxFDM() const {
  if (m_p3fAlphaSum == nullptr)
    throw ecError("[ecParamAvg::AlphaMaxFDM] Technical error (m_p3fAlphaSum==NULL)");
  if (m_p3fAlphaSumPrev == nullptr) return 1.0f;
  const Extent* xc = SumExtent(m_p3fAlphaSum);
  const Extent* xp = SumExtent(m_p3fAlphaSumPrev);
  // Sums of different shapes (K or the epoch size changed between the passes)
  // cannot be compared: treat the pass as a first one.
  if (xc == nullptr || xp == nullptr || xc->n[0] != xp->n[0] || xc->n[1] != xp->n[1] ||
      xc->n[2] != xp->n[2])
    return 1.0f;
  const int nK = std::min(m_nK, xc->n[0]);
  const int nChan = std::min(m_nChan, xc->n[1]);
  const int nLat = std::min(m_nLat, xc->n[2]);
  float fMax = 0.0f;
  for (int k = 0; k < nK; ++k) {
    double a = 0.0, d = 0.0;
    for (int c = 0; c < nChan; ++c) {
      const float* cur = m_p3fAlphaSum[k][c];
      const float* prev = m_p3fAlphaSumPrev[k][c];
      for (int l = 0; l < nLat; ++l) {
        a += std::fabs(cur[l]);
        d += std::fabs(cur[l] - prev[l]);
      }
    }
    if (m_nChan < 1 || a == 0.0) return -1.0f;
    fMax = std::max(fMax, static_cast<float>(d / a));
  }
  return fMax;
}
