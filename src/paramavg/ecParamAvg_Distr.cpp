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
#include "host/ecCpuFeatures.h"
#include "host/ecParallel.h"
#include "host/ecRandom.h"
#include "paramavg/ecParamAvg.h"

namespace {

// s[r] += x[r] w: the one update every accumulation path uses, so a
// replication summed epoch by epoch or in a batch rounds identically.
inline void AddScaled(float* s, const float* x, float w, int n) {
  for (int r = 0; r < n; ++r) s[r] += x[r] * w;
}

// The table of signs holds blocks of kSignBlock replications, epoch by
// epoch ([block][n][kSignBlock]).
constexpr int kSignBlock = 8;

// The epochs' coefficients of one channel (epoch n's at x + n nXStride) and
// their weights in the term (epoch n's at w[n nWStride]; none: all 1).
struct EpochRows {
  const float* x;
  int nXStride;
  const float* w;
  int nWStride;
};

// The replications of a group of NB sign blocks by J coefficients, summed
// over all epochs in their order from zero, kept in registers: vectors of L
// replications, one epoch's J products y = x w broadcast. x (w s) with a
// sign s of +-1 is exactly y s: the products and sums of AddScaled, element
// by element.
template <class V, int L, int J, int NB, bool W>
__attribute__((always_inline)) inline void SumGroup(EpochRows e, const float* s,
                                                    std::size_t nBlockStride, int nEpochs,
                                                    float* const* out, int nOut) {
  constexpr int NH = kSignBlock / L;  // vectors per sign block
  V acc[J][NB * NH];
#pragma GCC unroll 8
  for (int j = 0; j < J; ++j)
#pragma GCC unroll 8
    for (int v = 0; v < NB * NH; ++v) acc[j][v] = V{};
  const float* x = e.x;
  const float* w = e.w;
  for (int n = 0; n < nEpochs; ++n, x += e.nXStride, s += kSignBlock) {
    V sv[NB * NH];
#pragma GCC unroll 8
    for (int v = 0; v < NB * NH; ++v)
      std::memcpy(&sv[v], s + static_cast<std::size_t>(v / NH) * nBlockStride + (v % NH) * L,
                  sizeof(V));
    const float wn = W ? *w : 1.0f;
    if (W) w += e.nWStride;
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) {
      const V b = (W ? x[j] * wn : x[j]) - V{};
#pragma GCC unroll 8
      for (int v = 0; v < NB * NH; ++v) acc[j][v] += b * sv[v];
    }
  }
  for (int q = 0; q < nOut; ++q)
    for (int j = 0; j < J; ++j) out[q][j] = acc[j][q / L][q % L];
}

// The instance for nb <= NB sign blocks, with or without weights.
template <class V, int L, int NB, int J, bool W>
__attribute__((always_inline)) inline void SumGroupNB(EpochRows e, const float* s,
                                                      std::size_t nBlockStride, int nb, int nEpochs,
                                                      float* const* out, int nOut) {
  if (NB >= 3 && nb >= 3)
    SumGroup<V, L, J, (NB >= 3 ? 3 : 1), W>(e, s, nBlockStride, nEpochs, out, nOut);
  else if (NB >= 2 && nb == 2)
    SumGroup<V, L, J, (NB >= 2 ? 2 : 1), W>(e, s, nBlockStride, nEpochs, out, nOut);
  else
    SumGroup<V, L, J, 1, W>(e, s, nBlockStride, nEpochs, out, nOut);
}
template <class V, int L, int NB, int J>
__attribute__((always_inline)) inline void SumGroupJ(EpochRows e, const float* s,
                                                     std::size_t nBlockStride, int nb, int nEpochs,
                                                     float* const* out, int nOut) {
  if (e.w != nullptr)
    SumGroupNB<V, L, NB, J, true>(e, s, nBlockStride, nb, nEpochs, out, nOut);
  else
    SumGroupNB<V, L, NB, J, false>(e, s, nBlockStride, nb, nEpochs, out, nOut);
}
// A group of nb <= NB sign blocks by rn coefficients, three at a time.
template <class V, int L, int NB>
__attribute__((always_inline)) inline void SumGroupAny(EpochRows e, int rn, const float* s,
                                                       std::size_t nBlockStride, int nb,
                                                       int nEpochs, float* const* out, int nOut) {
  float* o[NB * kSignBlock];
  for (int r0 = 0; r0 < rn; r0 += 3) {
    for (int q = 0; q < nOut; ++q) o[q] = out[q] + r0;
    EpochRows er = e;
    er.x += r0;
    switch (std::min(3, rn - r0)) {
      case 3:
        SumGroupJ<V, L, NB, 3>(er, s, nBlockStride, nb, nEpochs, o, nOut);
        break;
      case 2:
        SumGroupJ<V, L, NB, 2>(er, s, nBlockStride, nb, nEpochs, o, nOut);
        break;
      default:
        SumGroupJ<V, L, NB, 1>(er, s, nBlockStride, nb, nEpochs, o, nOut);
        break;
    }
  }
}

typedef float F4 __attribute__((vector_size(16)));
// Groups of one sign block: 2 x J sums and two sign vectors in the sixteen
// registers.
constexpr int kGroupBlocksBase = 1;
// Sign blocks of the largest group any path takes (the 8-float one's).
constexpr int kGroupBlocksMost = 3;
void SumGroupBase(EpochRows e, int rn, const float* s, std::size_t nBlockStride, int nb,
                  int nEpochs, float* const* out, int nOut) {
  SumGroupAny<F4, 4, kGroupBlocksBase>(e, rn, s, nBlockStride, nb, nEpochs, out, nOut);
}
#if defined(__x86_64__) || defined(__i386__)
typedef float F8 __attribute__((vector_size(32)));
// Three sign blocks (24 replications) by three coefficients: nine sums,
// three sign vectors and the coefficient. Eight-float multiplies and adds,
// not fused: the same roundings.
constexpr int kGroupBlocksAvx2 = 3;
static_assert(kGroupBlocksAvx2 <= kGroupBlocksMost, "room for a group's outputs");
__attribute__((target("avx2"))) void SumGroupAvx2(EpochRows e, int rn, const float* s,
                                                  std::size_t nBlockStride, int nb, int nEpochs,
                                                  float* const* out, int nOut) {
  SumGroupAny<F8, 8, kGroupBlocksAvx2>(e, rn, s, nBlockStride, nb, nEpochs, out, nOut);
}
#endif

}  // namespace

void ecParamAvg::AlphaDistrSetup(int nRepl) {
  static const std::string sPre = "[ecParamAvg::AlphaDistrSetup] ";
  if (nRepl < 1 || m_nK < 1 || m_nChan < 1 || m_nR < 1)
    throw ecError(sPre + "Technical error (nRepl<1 || m_nK<1 || m_nChan<1 || m_nR<1)");
  if (nRepl > INT_MAX - m_nReplExtra) throw ecError(sPre + "Out of memory (m_p4fAlphaDistrSum)");
  m_nRepl = nRepl;
  FreeArray(m_p4fAlphaDistrSum, m_xAlphaDistrSum);
  if (!AllocArray(m_p4fAlphaDistrSum, m_xAlphaDistrSum, nRepl + m_nReplExtra, m_nK, m_nChan, m_nR,
                  true))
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
// The table of signs: per block of kSignBlock replications, epoch by epoch
// ([block][n][kSignBlock]), so that a group reads its signs as contiguous
// streams. pSigns holds +1 everywhere; the coins are drawn into it in the one
// order the sequential procedure draws them: replication by replication,
// epoch by epoch, replication 0 keeping every sign.
void DrawCoins(float* pSigns, int nRepl, int nEpochs) {
  auto sign = [&](int i, int n) -> float& {
    return pSigns[(static_cast<std::size_t>(i / kSignBlock) * nEpochs + n) * kSignBlock +
                  i % kSignBlock];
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
  const int nIBlocks = (nRepl + kSignBlock - 1) / kSignBlock;
  return static_cast<std::size_t>(nIBlocks) * nEpochs * kSignBlock;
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
    const int nIBlocks = (nRepl + kSignBlock - 1) / kSignBlock;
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
    // channel over all epochs reads contiguous memory. Every value is written
    // below, by the tasks: the block's fresh pages (megabytes on 128 channels)
    // are faulted in side by side, not cleared first by this thread.
    const std::size_t nPerChan = static_cast<std::size_t>(nEpochs) * nR;
    const std::unique_ptr<float[]> pX(new float[static_cast<std::size_t>(nChan) * nPerChan]);
    float* const vX = pX.get();
    ecParallel::For(
        nChan,
        [&](int c) {
          float* y = vX + static_cast<std::size_t>(c) * nPerChan;
          for (int n = 0; n < nEpochs; ++n, y += nR) {
            const float* x = pppX[n][c];
            for (int r = 0; r < nR; ++r) y[r] = x[r];
          }
        },
        nUse);
    // One task: a group of sign blocks for a block of channels, every term
    // and coefficient, so that the group's signs stay in the core's cache
    // while the channels stream past. Each output value is summed over the
    // epochs in their order, starting from zero, with the same products as
    // AlphaDistrAccumulate, so the sums are identical.
#if defined(__x86_64__) || defined(__i386__)
    const bool bAvx2 = ecCpu::kAvx2;
    const int nGroupBlocks = bAvx2 ? kGroupBlocksAvx2 : kGroupBlocksBase;
#else
    const bool bAvx2 = false;
    const int nGroupBlocks = kGroupBlocksBase;
#endif
    const int nGroups = (nIBlocks + nGroupBlocks - 1) / nGroupBlocks;
    const int nPool = nUse > 0 ? nUse : ecParallel::GetThreads();
    const int nChanParts =
        std::max(1, std::min(nChan, (8 * std::max(1, nPool) + nGroups - 1) / nGroups));
    const std::size_t nBlockStride = static_cast<std::size_t>(nEpochs) * kSignBlock;
    ecParallel::For(
        nGroups * nChanParts,
        [&](int iTask) {
          const int g = iTask / nChanParts, part = iTask % nChanParts;
          const int c0 = ecParallel::PartBegin(nChan, nChanParts, part);
          const int c1 = ecParallel::PartBegin(nChan, nChanParts, part + 1);
          const int ib0 = g * nGroupBlocks, nb = std::min(nGroupBlocks, nIBlocks - ib0);
          const int i0 = ib0 * kSignBlock, nOut = std::min(nb * kSignBlock, nRepl - i0);
          const float* pS = vS + static_cast<std::size_t>(ib0) * nBlockStride;
          float* out[kGroupBlocksMost * kSignBlock];
          for (int c = c0; c < c1; ++c)
            for (int k = 0; k < nK; ++k) {
              // One term: every weight is 1, and the coefficients stand as
              // they are.
              const EpochRows e{vX + static_cast<std::size_t>(c) * nPerChan, nR,
                                nK > 1 ? vW.data() + k : nullptr, nK};
              for (int q = 0; q < nOut; ++q) out[q] = m_p4fAlphaDistrSum[i0 + q][k][c];
#if defined(__x86_64__) || defined(__i386__)
              if (bAvx2) {
                SumGroupAvx2(e, nR, pS, nBlockStride, nb, nEpochs, out, nOut);
                continue;
              }
#endif
              SumGroupBase(e, nR, pS, nBlockStride, nb, nEpochs, out, nOut);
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
