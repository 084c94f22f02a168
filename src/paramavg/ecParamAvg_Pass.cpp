// ecParamAvg: one streaming pass over the epochs - the alternating sum
// buffers, the weighted accumulation, the latency cross-products and the
// change between two passes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecCpuFeatures.h"
#include "host/ecParallel.h"
#include "paramavg/ecParamAvg.h"
#include "paramavg/ecScpMulAdd.h"

void ecParamAvg::AlphaSetup(bool bSCP) {
  static const std::string sPre = "[ecParamAvg::AlphaSetup] ";
  if (m_nK < 1 || m_nChan < 1 || m_nLat < 1)
    throw ecError(sPre + "Technical error (m_nK<1 || m_nChan<1 || n_nLat<1)");

  // Whether the sums about to become the previous ones cover a whole pass.
  const bool bComplete = m_p3fAlphaSum != nullptr && !m_bAlphaPassOpen;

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
  ++m_nSumVersion;
  m_bAlphaPassOpen = true;
}

void ecParamAvg::AlphaAccumulate(float** y) {
  static const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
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

  if (bUnit) {
    for (int c = 0; c < nChan; ++c) {
      const float* yc = y[c];
      float* s = m_p3fAlphaSum[0][c];
      for (int l = 0; l < nLat; ++l) s[l] += yc[l];
    }
    if (scp != nullptr) AccumulateSCP(scp[0], y, nChan, nLat);
  } else if (scp == nullptr) {
    // All terms from each channel row while it is in the cache.
    for (int c = 0; c < nChan; ++c) {
      const float* yc = y[c];
      for (int k = 0; k < nK; ++k) {
        const float w = TermWeight(n, k);
        float* s = m_p3fAlphaSum[k][c];
        for (int l = 0; l < nLat; ++l) s[l] += w * yc[l];
      }
    }
  } else {
    for (int k = 0; k < nK; ++k) {
      const float w = TermWeight(n, k);
      for (int c = 0; c < nChan; ++c) {
        const float* yc = y[c];
        float* x = m_vpfScratch[c];
        float* s = m_p3fAlphaSum[k][c];
        for (int l = 0; l < nLat; ++l) {
          x[l] = w * yc[l];
          s[l] += x[l];
        }
      }
      AccumulateSCP(scp[k], m_vpfScratch.data(), nChan, nLat);
    }
  }
  // The plain epochs' cross-products, for the latency reduction of K > 1.
  if (scp != nullptr && m_nAlphaSCP > nK) AccumulateSCP(scp[nK], y, nChan, nLat);
  m_nAccumulated += 1;
  ++m_nSumVersion;
  if (m_nAccumulated >= m_nN) m_bAlphaPassOpen = false;
}

namespace {
// The cross-product update is a rank-nChan update of the upper triangle:
// C[i][j] += sum over c of X[c][i] X[c][j]. It is computed in tiles of kMR
// rows by 2L columns whose sums over the channels stay in registers, so C is
// read and written once per epoch instead of once per channel. Every element
// is summed over the channels in the same order whatever the tile width, and
// with the same multiply-add (fused where SCPFused says so), so all versions
// below give identical results.
constexpr int kMR = 4;
// Floats readable after the last latency of a padded row: the widest tile
// starting at the last latency (16 columns), or the last row quad.
constexpr int kPadTail = 16;

#if defined(__GNUC__)
#define ERVM_SCP_VECTORS 1
// The tiles, plain and fused.
#define ERVM_SCP_TILES "paramavg/ecParamAvg_ScpTiles.inc"
#include "paramavg/ecScpTilesTwice.inc"
#undef ERVM_SCP_TILES

#if defined(__x86_64__) || defined(__i386__)
#define ERVM_SCP_AVX2 1
__attribute__((target("avx2"))) void ScpAvx2(float** C, int ciOff, int cjOff,
                                             const float* const* Xr, int iOff,
                                             const float* const* Xc, int jOff, int nChan,
                                             int iBegin, int iEnd, int jBegin, int jEnd) {
  plain::ScpTiles<8, ecScp::MulAdd>(C, ciOff, cjOff, Xr, iOff, Xc, jOff, nChan, iBegin, iEnd,
                                    jBegin, jEnd);
}
// The same tiles with fused multiply-adds, 8 and 4 floats wide.
__attribute__((target("avx2,fma"))) void ScpAvx2Fused(float** C, int ciOff, int cjOff,
                                                      const float* const* Xr, int iOff,
                                                      const float* const* Xc, int jOff, int nChan,
                                                      int iBegin, int iEnd, int jBegin, int jEnd) {
  fused::ScpTiles<8, ecScp::FusedMulAdd8>(C, ciOff, cjOff, Xr, iOff, Xc, jOff, nChan, iBegin, iEnd,
                                          jBegin, jEnd);
}
__attribute__((target("avx2,fma"))) void ScpVec4Fused(float** C, int ciOff, int cjOff,
                                                      const float* const* Xr, int iOff,
                                                      const float* const* Xc, int jOff, int nChan,
                                                      int iBegin, int iEnd, int jBegin, int jEnd) {
  fused::ScpTiles<4, ecScp::FusedMulAdd4>(C, ciOff, cjOff, Xr, iOff, Xc, jOff, nChan, iBegin, iEnd,
                                          jBegin, jEnd);
}
bool HasAvx2() { return ecCpu::kAvx2; }
#endif
#endif

// Zero-padded copies of an epoch's rows for the single-epoch update, kept per
// thread so that the update allocates only when the epoch size grows.
struct PaddedRows {
  std::vector<float> data;
  std::vector<const float*> rows;
  const float* const* Copy(const float* const* X, int nChan, int nLat) {
    const std::size_t ld = static_cast<std::size_t>(nLat) + kPadTail;
    if (data.size() < ld * nChan) data.resize(ld * nChan);
    rows.resize(static_cast<std::size_t>(nChan));
    for (int c = 0; c < nChan; ++c) {
      float* p = data.data() + ld * c;
      std::memcpy(p, X[c], sizeof(float) * static_cast<std::size_t>(nLat));
      std::fill(p + nLat, p + ld, 0.0f);
      rows[c] = p;
    }
    return rows.data();
  }
};
}  // namespace

int ecParamAvg::SCPPaddedLength(int nLat) { return nLat + kPadTail; }
int ecParamAvg::AlphaRowLength(int nLat) { return SCPPaddedLength(nLat); }

void ecParamAvg::AccumulateSCPBlock(float** C, const float* const* Xr, int iOff,
                                    const float* const* Xc, int jOff, int nChan, int nLat,
                                    int iBegin, int iEnd, int jBegin, int jEnd, int nLanes,
                                    int ciOff, int cjOff) {
  if (C == nullptr || Xr == nullptr || Xc == nullptr || nChan < 1 || nLat < 1) return;
  iBegin = std::max(0, iBegin);
  iEnd = std::min(iEnd, nLat);
  jBegin = std::max(0, jBegin);
  jEnd = std::min(jEnd, nLat);
  if (iBegin >= iEnd || jBegin >= jEnd) return;
  const bool bFused = SCPFused();
#if defined(ERVM_SCP_AVX2)
  if (nLanes == 8 && HasAvx2()) {
    (bFused ? ScpAvx2Fused : ScpAvx2)(C, ciOff, cjOff, Xr, iOff, Xc, jOff, nChan, iBegin, iEnd,
                                      jBegin, jEnd);
    return;
  }
  if (nLanes >= 4 && bFused) {
    ScpVec4Fused(C, ciOff, cjOff, Xr, iOff, Xc, jOff, nChan, iBegin, iEnd, jBegin, jEnd);
    return;
  }
#endif
#if defined(ERVM_SCP_VECTORS)
  if (nLanes >= 4) {
    plain::ScpTiles<4, ecScp::MulAdd>(C, ciOff, cjOff, Xr, iOff, Xc, jOff, nChan, iBegin, iEnd,
                                      jBegin, jEnd);
    return;
  }
#endif
  // Element-wise: the definition, which the tiles above must match.
  for (int i = iBegin; i < iEnd; ++i)
    for (int j = std::max(i, jBegin); j < jEnd; ++j) {
      float acc = 0.0f;
      if (bFused)
        for (int c = 0; c < nChan; ++c) acc = std::fma(Xr[c][i - iOff], Xc[c][j - jOff], acc);
      else
        for (int c = 0; c < nChan; ++c) acc += Xr[c][i - iOff] * Xc[c][j - jOff];
      C[i - ciOff][j - cjOff] += acc;
    }
}

bool ecParamAvg::SCPFused() {
#if defined(ERVM_SCP_AVX2) && defined(ERVM_SCP_FUSED)
  return ecCpu::kAvx2Fma;
#else
  return false;
#endif
}

int ecParamAvg::SCPLanes() {
#if defined(ERVM_SCP_AVX2)
  if (HasAvx2()) return 8;
#endif
  return 4;
}

void ecParamAvg::AccumulateSCP(float** C, const float* const* X, int nChan, int nLat) {
  AccumulateSCPLanes(C, X, nChan, nLat, SCPLanes());
}

void ecParamAvg::AccumulateSCPShared(float** C, const float* const* X, int nChan, int nLat) {
  const int nLanes = SCPLanes();
  const int nThreads = ecParallel::GetThreads();
  const double dWork = 0.5 * nLat * nLat * nChan;
  if (C == nullptr || X == nullptr || nChan < 1 || nLat < 1 || nLanes < 4 || nThreads <= 1 ||
      dWork < 1e6) {
    AccumulateSCPLanes(C, X, nChan, nLat, nLanes);
    return;
  }
  thread_local PaddedRows pad;
  const float* const* P = pad.Copy(X, nChan, nLat);
  // Ranges of rows (starting on multiples of 4) with about equal parts of
  // the triangle: rows 0 .. i - 1 hold i (2 nLat + 1 - i) / 2 of its
  // elements.
  const int nTasks = std::min((nLat + 3) / 4, 2 * nThreads);
  std::vector<int> vBegin(static_cast<std::size_t>(nTasks) + 1, nLat);
  vBegin[0] = 0;
  const double dAll = 0.5 * nLat * (nLat + 1.0);
  for (int t = 1; t < nTasks; ++t) {
    const double dPart = dAll * t / nTasks;
    // i (2 nLat + 1 - i) / 2 = dPart, the smaller root.
    const double b = 2.0 * nLat + 1.0;
    const double dRow = 0.5 * (b - std::sqrt(std::max(0.0, b * b - 8.0 * dPart)));
    vBegin[t] = std::min(nLat, std::max(vBegin[t - 1], static_cast<int>(dRow) / 4 * 4));
  }
  ecParallel::For(nTasks, [&](int t) {
    if (vBegin[t] < vBegin[t + 1])
      AccumulateSCPBlock(C, P, 0, P, 0, nChan, nLat, vBegin[t], vBegin[t + 1], 0, nLat, nLanes);
  });
}

void ecParamAvg::AccumulateSCPLanes(float** C, const float* const* X, int nChan, int nLat,
                                    int nLanes) {
  if (C == nullptr || X == nullptr || nChan < 1 || nLat < 1) return;
  if (nLanes < 4) {
    // Element-wise: reads the rows as they are.
    AccumulateSCPBlock(C, X, 0, X, 0, nChan, nLat, 0, nLat, 0, nLat, 0);
    return;
  }
  thread_local PaddedRows pad;
  const float* const* P = pad.Copy(X, nChan, nLat);
  AccumulateSCPBlock(C, P, 0, P, 0, nChan, nLat, 0, nLat, 0, nLat, nLanes);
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
