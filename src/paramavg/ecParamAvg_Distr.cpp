// ecParamAvg: randomization statistics - sign-flip replications of the
// latency-basis coefficients, uncorrected and generalized family-wise
// corrected significance, and the shrinkage of the sums by the p-values.
//
// m_p4fAlphaDistrSum[slot][k][c][r]: slot 0 the actual data, 1 .. nRepl-1 the
// randomizations, nRepl the signed uncorrected significance, nRepl+1 the
// spread of the null distribution, nRepl+2 the corrected p-value.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecParallel.h"
#include "host/ecRandom.h"
#include "paramavg/ecParamAvg.h"

namespace {

// s[r] += x[r] w: the one update every accumulation path uses, so a
// replication summed epoch by epoch or in a batch rounds identically.
inline void AddScaled(float* s, const float* x, float w, int n) {
  for (int r = 0; r < n; ++r) s[r] += x[r] * w;
}

constexpr int kTileRepl = 4;  // replications per tile
constexpr int kTileR = 8;     // basis coefficients per tile

struct TileArgs {
  const float* x;  // epoch n's coefficients at x + n * nXStride
  int nXStride;
  const float* s;  // epoch n's signs at s + n * nSStride
  int nSStride;
  const float* w;  // epoch n's weight of the term at w + n * nWStride
  int nWStride;
  int nEpochs;
  float* const* out;  // one row per replication of the tile
};

// Sums of ni replications by rn coefficients over all epochs, kept in
// registers. Element-wise the same products and additions as AddScaled.
inline void SumTilePartial(const TileArgs& a, int ni, int rn) {
  float acc[kTileRepl][kTileR] = {};
  for (int n = 0; n < a.nEpochs; ++n) {
    const float* x = a.x + static_cast<std::size_t>(n) * a.nXStride;
    const float* s = a.s + static_cast<std::size_t>(n) * a.nSStride;
    const float w = a.w[static_cast<std::size_t>(n) * a.nWStride];
    for (int b = 0; b < ni; ++b) {
      const float wk = w * s[b];
      for (int r = 0; r < rn; ++r) acc[b][r] += x[r] * wk;
    }
  }
  for (int b = 0; b < ni; ++b)
    for (int r = 0; r < rn; ++r) a.out[b][r] = acc[b][r];
}

#if defined(__GNUC__)
// A full tile (4 replications by 8 coefficients) in eight 4-float vectors.
inline void SumTileFull(const TileArgs& a) {
  typedef float V __attribute__((vector_size(16)));
  V a00 = {}, a01 = {}, a10 = {}, a11 = {}, a20 = {}, a21 = {}, a30 = {}, a31 = {};
  const float* x = a.x;
  const float* s = a.s;
  const float* w = a.w;
  for (int n = 0; n < a.nEpochs; ++n) {
    V x0, x1;
    std::memcpy(&x0, x, sizeof(V));
    std::memcpy(&x1, x + 4, sizeof(V));
    const float wn = *w;
    const V w0 = (wn * s[0]) - V{}, w1 = (wn * s[1]) - V{}, w2 = (wn * s[2]) - V{},
            w3 = (wn * s[3]) - V{};
    a00 += x0 * w0;
    a01 += x1 * w0;
    a10 += x0 * w1;
    a11 += x1 * w1;
    a20 += x0 * w2;
    a21 += x1 * w2;
    a30 += x0 * w3;
    a31 += x1 * w3;
    x += a.nXStride;
    s += a.nSStride;
    w += a.nWStride;
  }
  std::memcpy(a.out[0], &a00, sizeof(V));
  std::memcpy(a.out[0] + 4, &a01, sizeof(V));
  std::memcpy(a.out[1], &a10, sizeof(V));
  std::memcpy(a.out[1] + 4, &a11, sizeof(V));
  std::memcpy(a.out[2], &a20, sizeof(V));
  std::memcpy(a.out[2] + 4, &a21, sizeof(V));
  std::memcpy(a.out[3], &a30, sizeof(V));
  std::memcpy(a.out[3] + 4, &a31, sizeof(V));
}

// Four replications by RN < 8 coefficients (the usual few basis vectors):
// one 4-float vector per coefficient across the replications. Lane b of
// coefficient r gets x[r] * (w * s[b]) added, as in SumTilePartial.
template <int RN>
inline void SumTileRepl(const TileArgs& a) {
  typedef float V __attribute__((vector_size(16)));
  static_assert(kTileRepl == 4, "one lane per replication of the tile");
  V acc[RN] = {};
  const float* x = a.x;
  const float* s = a.s;
  const float* w = a.w;
  for (int n = 0; n < a.nEpochs; ++n) {
    V sv;
    std::memcpy(&sv, s, sizeof(V));
    const V wk = *w * sv;
    for (int r = 0; r < RN; ++r) acc[r] += x[r] * wk;
    x += a.nXStride;
    s += a.nSStride;
    w += a.nWStride;
  }
  for (int b = 0; b < kTileRepl; ++b)
    for (int r = 0; r < RN; ++r) a.out[b][r] = acc[r][b];
}

// NB tiles of four replications each by RN < 8 coefficients at once (the
// same epochs, terms and coefficients, signs and outputs of their own): the
// sums of one tile, as SumTileRepl forms them, interleaved with the others'
// so that the additions of one epoch need not wait for the last epoch's.
template <int RN, int NB>
inline void SumTilesRepl(const TileArgs* t) {
  typedef float V __attribute__((vector_size(16)));
  V acc[NB][RN] = {};
  const float* x = t[0].x;
  const float* w = t[0].w;
  const float* s[NB];
  for (int b = 0; b < NB; ++b) s[b] = t[b].s;
  const int nX = t[0].nXStride, nS = t[0].nSStride, nW = t[0].nWStride;
  for (int n = 0; n < t[0].nEpochs; ++n) {
    for (int b = 0; b < NB; ++b) {
      V sv;
      std::memcpy(&sv, s[b], sizeof(V));
      const V wk = *w * sv;
      for (int r = 0; r < RN; ++r) acc[b][r] += x[r] * wk;
      s[b] += nS;
    }
    x += nX;
    w += nW;
  }
  for (int b = 0; b < NB; ++b)
    for (int q = 0; q < kTileRepl; ++q)
      for (int r = 0; r < RN; ++r) t[b].out[q][r] = acc[b][r][q];
}

// Four tiles of all four replications and rn < 8 coefficients; false when
// rn has no such form.
inline bool SumFourTilesRepl(const TileArgs* t, int rn) {
  switch (rn) {
    case 1:
      SumTilesRepl<1, 4>(t);
      return true;
    case 2:
      SumTilesRepl<2, 4>(t);
      return true;
    case 3:
      SumTilesRepl<3, 4>(t);
      return true;
    case 4:
      SumTilesRepl<4, 4>(t);
      return true;
    default:
      return false;
  }
}

// A tile of all four replications and rn coefficients.
inline void SumTileReplicationsFull(const TileArgs& a, int rn) {
  switch (rn) {
    case 1:
      SumTileRepl<1>(a);
      return;
    case 2:
      SumTileRepl<2>(a);
      return;
    case 3:
      SumTileRepl<3>(a);
      return;
    case 4:
      SumTileRepl<4>(a);
      return;
    case 5:
      SumTileRepl<5>(a);
      return;
    case 6:
      SumTileRepl<6>(a);
      return;
    case 7:
      SumTileRepl<7>(a);
      return;
    default:
      SumTilePartial(a, kTileRepl, rn);
      return;
  }
}
#else
inline void SumTileFull(const TileArgs& a) { SumTilePartial(a, kTileRepl, kTileR); }
inline void SumTileReplicationsFull(const TileArgs& a, int rn) { SumTilePartial(a, kTileRepl, rn); }
inline bool SumFourTilesRepl(const TileArgs*, int) { return false; }
#endif

}  // namespace

void ecParamAvg::AlphaDistrSetup(int nRepl) {
  static const std::string sPre = "[ecParamAvg::AlphaDistrSetup] ";
  if (nRepl < 1 || m_nK < 1 || m_nChan < 1 || m_nR < 1)
    throw ecError(sPre + "Technical error (nRepl<1 || m_nK<1 || m_nChan<1 || m_nR<1)");
  if (nRepl > INT_MAX - m_nReplExtra) throw ecError(sPre + "Out of memory (m_p4fAlphaDistrSum)");
  m_nRepl = nRepl;
  FreeArray(m_p4fAlphaDistrSum, m_xAlphaDistrSum);
  if (!AllocArray(m_p4fAlphaDistrSum, m_xAlphaDistrSum, nRepl + m_nReplExtra, m_nK, m_nChan, m_nR))
    throw ecError(sPre + "Out of memory (m_p4fAlphaDistrSum)");
  m_b4fAlphaDistrSum = true;
  m_nAccumulated = 0;
}

bool ecParamAvg::DistrShapeOK(int nSlotsNeeded) const {
  const Extent& x = m_xAlphaDistrSum;
  return m_p4fAlphaDistrSum != nullptr && m_nK >= 1 && m_nChan >= 1 && m_nR >= 1 &&
         x.n[0] >= nSlotsNeeded && x.n[1] == m_nK && x.n[2] == m_nChan && x.n[3] == m_nR;
}

bool ecParamAvg::DistrWeights(int n, float* pfW) const {
  const int nK = m_nK;
  if (nK <= 1) {
    pfW[0] = 1.0f;
    return true;
  }
  if (n < 0 || n >= m_U.nrow() || m_U.ncol() < nK || m_W.nrow() < nK) return false;
  for (int k = 0; k < nK; ++k) pfW[k] = TermWeight(n, k);
  return true;
}

void ecParamAvg::AlphaDistrAccumulate(int iRepl, float** x, float fSign) {
  static const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
  if (x == nullptr || iRepl < 0 || iRepl >= m_nRepl || !DistrShapeOK(m_nRepl)) throw ecError(sErr);
  const int nK = m_nK, nChan = m_nChan, nR = m_nR;
  float afW[64];
  std::vector<float> vW;
  float* w = afW;
  if (nK > 64) {
    vW.resize(static_cast<std::size_t>(nK));
    w = vW.data();
  }
  if (!DistrWeights(m_nAccumulated, w)) throw ecError(sErr);
  for (int k = 0; k < nK; ++k) {
    const float wk = w[k] * fSign;
    float** slot = m_p4fAlphaDistrSum[iRepl][k];
    for (int c = 0; c < nChan; ++c) AddScaled(slot[c], x[c], wk, nR);
  }
  m_nAccumulated += 1;
}

namespace {
// The table of signs: per block of kTileRepl replications, epoch by epoch
// ([block][n][kTileRepl]), so that a tile reads its signs as one contiguous
// stream. pSigns holds +1 everywhere; the coins are drawn into it in the one
// order the sequential procedure draws them: replication by replication,
// epoch by epoch, replication 0 keeping every sign.
void DrawCoins(float* pSigns, int nRepl, int nEpochs) {
  auto sign = [&](int i, int n) -> float& {
    return pSigns[(static_cast<std::size_t>(i / kTileRepl) * nEpochs + n) * kTileRepl +
                  i % kTileRepl];
  };
  // FlipCoin(0.5) is Uniform() < 0.5, which holds exactly when the top bit
  // of the raw output is clear: the same coins without the checks.
  ecRandom random;
  random.Initialize(0);
  for (int i = 1; i < nRepl; ++i)
    for (int n = 0; n < nEpochs; ++n) {
      // -1 for a clear top bit, +1 for a set one, without a branch that
      // the coin would mispredict half of the time.
      const std::uint32_t uSign = static_cast<std::uint32_t>(~random.Raw() >> 63) << 31;
      const std::uint32_t uOne = 0x3f800000u | uSign;
      std::memcpy(&sign(i, n), &uOne, sizeof uOne);
    }
}

std::size_t SignCount(int nRepl, int nEpochs) {
  const int nIBlocks = (nRepl + kTileRepl - 1) / kTileRepl;
  return static_cast<std::size_t>(nIBlocks) * nEpochs * kTileRepl;
}
}  // namespace

ecParamAvg::DistrSigns ecParamAvg::AlphaDistrDrawSigns(int nRepl, int nEpochs) {
  DistrSigns s;
  if (nRepl < 1 || nEpochs < 1) return s;
  const std::size_t nSigns = SignCount(nRepl, nEpochs);
  s.p.reset(new (std::nothrow) float[nSigns]);
  if (!s.p) return s;
  std::fill(s.p.get(), s.p.get() + nSigns, 1.0f);
  DrawCoins(s.p.get(), nRepl, nEpochs);
  s.nRepl = nRepl;
  s.nEpochs = nEpochs;
  return s;
}

void ecParamAvg::AlphaDistrRandomize(int nRepl, float*** pppX, int nEpochs, int nThreads,
                                     DistrSigns* pDrawn) {
  static const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
  if (pppX == nullptr || nEpochs < 0) throw ecError(sErr);
  for (int n = 0; n < nEpochs; ++n) {
    if (pppX[n] == nullptr) throw ecError(sErr);
    for (int c = 0; c < m_nChan; ++c)
      if (pppX[n][c] == nullptr) throw ecError(sErr);
  }
  AlphaDistrSetup(nRepl);
  const int nK = m_nK, nChan = m_nChan, nR = m_nR;

  try {
    // Every epoch's weights first (they do not depend on the replication).
    std::vector<float> vW(static_cast<std::size_t>(nEpochs) * nK);
    for (int n = 0; n < nEpochs; ++n)
      if (!DistrWeights(n, vW.data() + static_cast<std::size_t>(n) * nK)) throw ecError(sErr);

    // The coins (DrawCoins): those drawn ahead for these numbers, or drawn
    // here into a table filled with +1 by the threads (megabytes of fresh
    // pages on 128 channels, faulted in side by side rather than by this
    // thread alone).
    const int nIBlocks = (nRepl + kTileRepl - 1) / kTileRepl;
    const std::size_t nSigns = SignCount(nRepl, nEpochs);
    std::unique_ptr<float[]> pSigns;
    if (pDrawn != nullptr && pDrawn->p && pDrawn->nRepl == nRepl && pDrawn->nEpochs == nEpochs) {
      pSigns = std::move(pDrawn->p);
      *pDrawn = DistrSigns();
    } else {
      pSigns.reset(new float[nSigns]);
      const int nParts = static_cast<int>(std::min<std::size_t>(64, nSigns / 4096 + 1));
      ecParallel::For(
          nParts,
          [&](int t) {
            const std::size_t i0 = nSigns * static_cast<std::size_t>(t) / nParts;
            const std::size_t i1 = nSigns * static_cast<std::size_t>(t + 1) / nParts;
            std::fill(pSigns.get() + i0, pSigns.get() + i1, 1.0f);
          },
          nThreads);
      DrawCoins(pSigns.get(), nRepl, nEpochs);
    }
    float* const vS = pSigns.get();

    const double dWork = static_cast<double>(nRepl) * nEpochs * nK * nChan * nR;
    // Left to choose, small problems stay on the calling thread.
    const int nUse = (nThreads == 0 && dWork < 1e6) ? 1 : nThreads;
    // Epochs rearranged channel by channel ([c][n][r]), so that the pass of one
    // channel over all epochs reads contiguous memory.
    std::vector<float> vX(static_cast<std::size_t>(nChan) * nEpochs * nR);
    ecParallel::For(
        nChan,
        [&](int c) {
          for (int n = 0; n < nEpochs; ++n)
            std::memcpy(vX.data() + (static_cast<std::size_t>(c) * nEpochs + n) * nR, pppX[n][c],
                        static_cast<std::size_t>(nR) * sizeof(float));
        },
        nUse);
    // One task: a group of replication blocks for every channel and term, so
    // that the group's signs stay in the core's cache while the channels
    // stream past. Each output value is summed over the epochs in their
    // order, starting from zero, with the same products as
    // AlphaDistrAccumulate, so the sums are identical.
    constexpr int kBlocksPerTask = 4;
    const int nTasks = (nIBlocks + kBlocksPerTask - 1) / kBlocksPerTask;
    ecParallel::For(
        nTasks,
        [&](int iTask) {
          const int ib0 = iTask * kBlocksPerTask;
          const int ib1 = std::min(nIBlocks, ib0 + kBlocksPerTask);
          const float* pW = vW.data();
          for (int c = 0; c < nChan; ++c) {
            const float* x = vX.data() + static_cast<std::size_t>(c) * nEpochs * nR;
            for (int k = 0; k < nK; ++k)
              for (int r0 = 0; r0 < nR; r0 += kTileR) {
                const int rn = std::min(kTileR, nR - r0);
                float* out[kBlocksPerTask][kTileRepl];
                TileArgs t[kBlocksPerTask];
                bool bWhole = ib1 - ib0 == kBlocksPerTask && rn < kTileR;
                for (int ib = ib0; ib < ib1; ++ib) {
                  const int i0 = ib * kTileRepl;
                  const int ni = std::min(kTileRepl, nRepl - i0);
                  bWhole = bWhole && ni == kTileRepl;
                  for (int q = 0; q < ni; ++q)
                    out[ib - ib0][q] = m_p4fAlphaDistrSum[i0 + q][k][c] + r0;
                  const float* pS = vS + static_cast<std::size_t>(ib) * nEpochs * kTileRepl;
                  t[ib - ib0] =
                      TileArgs{x + r0, nR, pS, kTileRepl, pW + k, nK, nEpochs, out[ib - ib0]};
                }
                if (bWhole && SumFourTilesRepl(t, rn)) continue;
                for (int ib = ib0; ib < ib1; ++ib) {
                  const int ni = std::min(kTileRepl, nRepl - ib * kTileRepl);
                  const TileArgs& a = t[ib - ib0];
                  if (ni == kTileRepl && rn == kTileR)
                    SumTileFull(a);
                  else if (ni == kTileRepl)
                    SumTileReplicationsFull(a, rn);
                  else
                    SumTilePartial(a, ni, rn);
                }
              }
          }
        },
        nUse);
  } catch (const std::bad_alloc&) {
    throw ecError("[ecParamAvg::AlphaDistrRandomize] Out of memory (work arrays)");
  }
  m_nAccumulated = nEpochs;
}

void ecParamAvg::AlphaDistrSignificanceUncorr() {
  if (!DistrShapeOK(m_nRepl + 3) || m_nRepl < 1)
    throw ecError(
        "[ecParamAvg::AlphaDistrSignificanceUncorr] Technical error (m_p4fAlphaDistrSum==NULL)");
  const int nRepl = m_nRepl;
  const std::size_t nCells = static_cast<std::size_t>(m_nK) * m_nChan * m_nR;
  const float* x0 = m_p4fAlphaDistrSum[0][0][0];
  std::vector<int> vG(nCells, 1), vS(nCells, 1);
  for (int i = 1; i < nRepl; ++i) {
    const float* xi = m_p4fAlphaDistrSum[i][0][0];
    for (std::size_t j = 0; j < nCells; ++j) {
      vG[j] += xi[j] >= x0[j];
      vS[j] += xi[j] <= x0[j];
    }
  }
  float* out = m_p4fAlphaDistrSum[nRepl][0][0];
  for (std::size_t j = 0; j < nCells; ++j) {
    const int g = vG[j], s = vS[j];
    float v = 0.0f;
    if (g < s) {
      const double p = static_cast<double>(g) / nRepl;
      if (p <= 0.5) v = static_cast<float>(-std::log10(2.0 * p));
    } else if (s < g) {
      const double p = static_cast<double>(s) / nRepl;
      if (p <= 0.5) v = static_cast<float>(std::log10(2.0 * p));
    }
    out[j] = v;
  }
}

void ecParamAvg::AlphaDistrPValFWER(float fGamma) {
  static const std::string sPre = "[ecParamAvg::AlphaDistrPValFWER] ";
  if (m_nRepl < 2) throw ecError(sPre + "Fewer than two randomizations");
  if (!DistrShapeOK(m_nRepl + 3))
    throw ecError(sPre + "Technical error (m_p4fAlphaDistrSum==NULL)");
  const int nRepl = m_nRepl;
  const std::size_t nCells = static_cast<std::size_t>(m_nK) * m_nChan * m_nR;

  // Null spread of every cell: root mean square about zero over the
  // randomizations, summed in replication order.
  std::vector<float> vQ(nCells, 0.0f);
  for (int i = 1; i < nRepl; ++i) {
    const float* xi = m_p4fAlphaDistrSum[i][0][0];
    for (std::size_t j = 0; j < nCells; ++j) vQ[j] += xi[j] * xi[j];
  }
  float* sd = m_p4fAlphaDistrSum[nRepl + 1][0][0];
  for (std::size_t j = 0; j < nCells; ++j)
    if (!(vQ[j] > 0.0f)) throw ecError(sPre + "Null distribution for a cell has zero variance");
  const float fDen = static_cast<float>(nRepl - 1);
  for (std::size_t j = 0; j < nCells; ++j) sd[j] = std::sqrt(vQ[j] / fDen);

  if (!(fGamma >= 0.0f && fGamma < 0.5f))
    throw ecError(sPre + "Invalid gamma parameter specified for generalized FWER correction");
  const double dM = static_cast<double>(nCells);
  const double dG = std::floor(dM * static_cast<double>(fGamma) + 1.0);
  if (dG < 1.0 || dG > dM) throw ecError(sPre + "Technical error (nGamma < 1)");
  const int nG = static_cast<int>(dG);

  // Per randomization the nG-th largest |x / sd| over all cells: a list kept
  // in decreasing order; a value enters after the last element >= it and the
  // smallest drops out. Randomizations are independent of one another.
  std::vector<float> vNull(static_cast<std::size_t>(nRepl - 1));
  // Threads only pay off for larger families.
  const int nThreads = static_cast<double>(nCells) * (nRepl - 1) > 2e5 ? 0 : 1;
  ecParallel::For(
      nRepl - 1,
      [&](int iTask) {
        const int i = iTask + 1;
        const float* xi = m_p4fAlphaDistrSum[i][0][0];
        std::vector<float> top(static_cast<std::size_t>(nG), 0.0f);
        for (std::size_t j = 0; j < nCells; ++j) {
          const float t = std::fabs(xi[j] / sd[j]);
          if (t <= top[nG - 1]) continue;  // would enter after the last element
          int pos = 0;
          for (int m = nG - 1; m >= 0; --m)
            if (top[m] >= t) {
              pos = m + 1;
              break;
            }
          for (int m = nG - 1; m > pos; --m) top[m] = top[m - 1];
          top[pos] = t;
        }
        vNull[static_cast<std::size_t>(iTask)] = top[nG - 1];
      },
      nThreads);
  std::stable_sort(vNull.begin(), vNull.end(),
                   [](float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); });

  const float* x0 = m_p4fAlphaDistrSum[0][0][0];
  float* p = m_p4fAlphaDistrSum[nRepl + 2][0][0];
  for (std::size_t j = 0; j < nCells; ++j) {
    const float t0 = std::fabs(x0[j] / sd[j]);
    int count = 1;
    for (float v : vNull) {
      if (v < t0) break;
      ++count;
    }
    p[j] = static_cast<float>(count) / static_cast<float>(nRepl);
  }
}

void ecParamAvg::ReconstructSums(const std::string& sPre, int kMax, int rMax, int iWeightSlot,
                                 bool bUncorrected) {
  const int nK = m_nK, nChan = m_nChan, nLat = m_nLat, nR = m_nR;
  if (!DistrShapeOK(m_nRepl + 3) || m_nRepl < 1)
    throw ecError(sPre + "Technical error (m_p4fAlphaDistrSum==NULL)");
  if (nLat < 1 || m_LatBasis.nrow() != nR || m_LatBasis.ncol() != nLat)
    throw ecError(sPre + "Technical error (m_LatBasis)");

  // Weights checked before the sums are given up, so a failure keeps them.
  const std::size_t nCells = static_cast<std::size_t>(nK) * nChan * nR;
  const float* pw = m_p4fAlphaDistrSum[iWeightSlot][0][0];
  std::vector<float> vP(nCells);
  for (std::size_t j = 0; j < nCells; ++j) {
    const int k = static_cast<int>(j / (static_cast<std::size_t>(nChan) * nR));
    const int r = static_cast<int>(j % static_cast<std::size_t>(nR));
    if (k >= kMax || r >= rMax) continue;
    const float p = bUncorrected ? std::pow(10.0f, -std::fabs(pw[j])) : pw[j];
    if (p < 0.0f) throw ecError("w out of range, <0");
    if (p > 1.0f) throw ecError("w out of range, >1");
    vP[j] = p;
  }

  FreeArray(m_p3fAlphaSum1, m_xAlphaSum1);
  FreeArray(m_p3fAlphaSum2, m_xAlphaSum2);
  m_p3fAlphaSum = nullptr;
  m_p3fAlphaSumPrev = nullptr;
  if (!AllocArray(m_p3fAlphaSum1, m_xAlphaSum1, nK, nChan, nLat))
    throw ecError(sPre + "Out of memory (m_p3fAlphaSum1)");
  m_p3fAlphaSum = m_p3fAlphaSum1;
  // The sums no longer come from a pass: the coefficients must be evaluated
  // afresh and there is nothing to compare them with.
  m_bAEvaluated = false;
  m_bAlphaPassOpen = false;
  m_bAlphaSumPrevComplete = false;
  ++m_nSumVersion;

  std::vector<float> t(static_cast<std::size_t>(nR));
  const float* x0 = m_p4fAlphaDistrSum[0][0][0];
  for (int c = 0; c < nChan; ++c) {
    for (int k = 0; k < nK; ++k) {
      float* s = m_p3fAlphaSum[k][c];
      if (k >= kMax) continue;  // zero-filled
      std::fill(t.begin(), t.end(), 0.0f);
      const std::size_t j0 = (static_cast<std::size_t>(k) * nChan + c) * nR;
      for (int r = 0; r < rMax; ++r) t[r] = (1.0f - vP[j0 + r]) * x0[j0 + r];
      LatencyBasis_B2L(t.data(), s);
    }
  }
}

void ecParamAvg::AlphaDistrReconSum02(float /*fLevel*/, int kMax, int rMax) {
  static const std::string sPre = "[ecParamAvg::AlphaDistrReconSum02] ";
  if (!m_bLatBasis) {
    if (m_p3fAlphaSum == nullptr)
      throw ecError(sPre + "Technical error (!m_bLatBasis, m_p3fAlphaSum == NULL)");
    return;
  }
  if (kMax < 1 || kMax > m_nK) kMax = m_nK;
  if (rMax < 1 || rMax > m_nR) rMax = m_nR;
  ReconstructSums(sPre, kMax, rMax, m_nRepl + 2, false);
}

void ecParamAvg::AlphaDistrReconSum01(float /*fLevel*/) {
  static const std::string sPre = "[ecParamAvg::AlphaDistrReconSum01] ";
  ReconstructSums(sPre, m_nK, m_nR, m_nRepl, true);
}
