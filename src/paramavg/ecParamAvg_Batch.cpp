// Accumulation of a batch of epochs at once, spread over the worker pool.
//
// Every output element is summed over the same operands in the same order
// as by AlphaAccumulate epoch after epoch: the weighted sums are split over
// channels, the cross-products over square blocks of the triangle, and every
// task goes through the batch's epochs in order for its own elements. So the
// result never depends on the number of threads.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecParallel.h"
#include "paramavg/ecParamAvg.h"

namespace {

// Below this many multiply-adds a batch stays on the calling thread.
constexpr double kMinParallelWork = 1 << 16;
// Bytes of padded epoch copies held at a time (kept well inside the last
// level cache, from where every block reads them).
constexpr std::size_t kPadBudget = std::size_t(8) << 20;

// A block of the upper triangle: rows [i0, i1), columns [j0, j1).
struct Block {
  int i0, i1, j0, j1;
  double Work() const { return double(i1 - i0) * (j1 - j0) * (i0 == j0 ? 0.5 : 1.0); }
};

// Floats per row of a block's private copy of its elements: whole cache lines.
int BlockLd(const Block& b) { return (b.j1 - b.j0 + 15) / 16 * 16; }

// Square blocks covering the triangle of an nLat x nLat matrix, at least
// about nWanted of them (smaller blocks read more of the epochs per product),
// the largest first so that the pool ends on the small ones.
std::vector<Block> TriangleBlocks(int nLat, int nWanted) {
  int nSide = 16;
  for (int b : {128, 96, 64, 48, 32}) {
    const int m = (nLat + b - 1) / b;
    if (m * (m + 1) / 2 >= nWanted) {
      nSide = b;
      break;
    }
  }
  std::vector<Block> v;
  for (int i0 = 0; i0 < nLat; i0 += nSide)
    for (int j0 = i0; j0 < nLat; j0 += nSide)
      v.push_back({i0, std::min(i0 + nSide, nLat), j0, std::min(j0 + nSide, nLat)});
  std::stable_sort(v.begin(), v.end(),
                   [](const Block& a, const Block& b) { return a.Work() > b.Work(); });
  return v;
}

}  // namespace

void ecParamAvg::AlphaAccumulateBatch(float*** ppp2fEpoch, int nEpoch, bool bRowsPadded) {
  const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
  if (nEpoch < 0 || (nEpoch > 0 && ppp2fEpoch == nullptr)) throw ecError(sErr);
  if (nEpoch == 0) return;

  // The checks of AlphaAccumulate: on the state first (they would refuse
  // the batch's first epoch), then epoch by epoch - the epochs before the
  // first one refused are added, as they would be one at a time.
  const int n0 = m_nAccumulated;
  const int nK = m_nK, nChan = m_nChan, nLat = m_nLat;
  const Extent* xs = SumExtent(m_p3fAlphaSum);
  if (xs == nullptr || xs->n[0] != nK || xs->n[1] != nChan || xs->n[2] != nLat || nK < 1 ||
      nChan < 1 || nLat < 1)
    throw ecError(sErr);
  const bool bUnit = m_bBasisOrd0 && nK == 1;
  if (!bUnit && (m_U.ncol() < nK || m_W.nrow() < nK)) throw ecError(sErr);
  float*** scp = m_p3fAlphaSCP;
  if (scp != nullptr && (m_nAlphaSCP < nK || m_xAlphaSCP.n[0] != m_nAlphaSCP ||
                         m_xAlphaSCP.n[1] != nLat || m_xAlphaSCP.n[2] != nLat))
    throw ecError(sErr);
  if (static_cast<int>(m_vpfScratch.size()) != nChan ||
      m_vfScratch.size() != static_cast<std::size_t>(nChan) * nLat)
    throw ecError(sErr);
  int nOK = 0;
  while (nOK < nEpoch && ppp2fEpoch[nOK] != nullptr &&
         (bUnit || (n0 + nOK >= 0 && n0 + nOK < m_U.nrow())))
    ++nOK;

  // Cross-product slots: the K weighted ones, then the plain epochs' one.
  const int nSlots = scp == nullptr ? 0 : (m_nAlphaSCP > nK ? nK + 1 : nK);
  const double dWork = static_cast<double>(nOK) * nChan * nLat * (nK + nSlots * 0.5 * nLat);
  const int nThreads = ecParallel::GetThreads();
  if (nThreads <= 1 || dWork < kMinParallelWork) {
    for (int i = 0; i < nOK; ++i) AlphaAccumulate(ppp2fEpoch[i]);
    if (nOK < nEpoch) throw ecError(sErr);
    return;
  }

  // The weights AlphaAccumulate gives epoch n0 + i in term k.
  std::vector<float> vfW;
  std::vector<Block> vBlocks;
  // Padded copies of a chunk of epochs as AlphaAccumulate hands them to the
  // update - x = w y in the weighted slots, y itself in the plain one and
  // with one unit term - made once and read by every block.
  std::vector<float> vfPad;
  std::vector<float*> vpfPad;
  std::vector<float> vfC;
  std::vector<float*> vpfC;
  std::vector<std::size_t> vCOffset, vCRow;
  int nChunk = 0;
  const std::size_t ld = static_cast<std::size_t>(SCPPaddedLength(nLat));
  try {
    if (!bUnit) {
      vfW.resize(static_cast<std::size_t>(nOK) * nK);
      for (int i = 0; i < nOK; ++i)
        for (int k = 0; k < nK; ++k)
          vfW[static_cast<std::size_t>(i) * nK + k] = TermWeight(n0 + i, k);
    }
    if (nSlots > 0) {
      vBlocks = TriangleBlocks(nLat, 3 * nThreads);
      const std::size_t nPerEpoch = ld * nChan * nSlots;
      nChunk = static_cast<int>(std::max<std::size_t>(
          1, std::min<std::size_t>(64, kPadBudget / (nPerEpoch * sizeof(float)))));
      nChunk = std::min(nChunk, nOK);
      vfPad.assign(nPerEpoch * nChunk, 0.0f);
      vpfPad.resize(static_cast<std::size_t>(nChan) * nSlots * nChunk);
      for (std::size_t r = 0; r < vpfPad.size(); ++r) vpfPad[r] = vfPad.data() + ld * r;
      // Every block's part of the cross-products, for every slot, in rows of
      // whole cache lines of its own, so that blocks side by side never
      // write to the same line.
      std::size_t nF = 0, nRows = 0;
      for (const Block& b : vBlocks) {
        vCOffset.push_back(nF);
        vCRow.push_back(nRows);
        nF += static_cast<std::size_t>(nSlots) * (b.i1 - b.i0) * BlockLd(b);
        nRows += static_cast<std::size_t>(nSlots) * (b.i1 - b.i0);
      }
      vfC.resize(nF);
      vpfC.resize(nRows);
      for (std::size_t t = 0; t < vBlocks.size(); ++t) {
        const Block& b = vBlocks[t];
        for (int r = 0; r < nSlots * (b.i1 - b.i0); ++r)
          vpfC[vCRow[t] + r] = vfC.data() + vCOffset[t] + static_cast<std::size_t>(r) * BlockLd(b);
      }
    }
  } catch (const std::bad_alloc&) {
    throw ecError("[ecParamAvg::AlphaAccumulateBatch] Out of memory (epoch batch)");
  }
  const float* pfW = vfW.data();
  const int nBlocks = static_cast<int>(vBlocks.size());
  const int nLanes = SCPLanes();
  auto rows = [&](int e, int s) {
    return vpfPad.data() + (static_cast<std::size_t>(e) * nSlots + s) * nChan;
  };

  // The weighted sums of channels [c0, c1) over the whole batch.
  auto sums = [&](int c0, int c1) {
    for (int c = c0; c < c1; ++c)
      for (int i = 0; i < nOK; ++i) {
        const float* yc = ppp2fEpoch[i][c];
        if (bUnit) {
          float* s = m_p3fAlphaSum[0][c];
          for (int l = 0; l < nLat; ++l) s[l] += yc[l];
          continue;
        }
        for (int k = 0; k < nK; ++k) {
          const float w = pfW[static_cast<std::size_t>(i) * nK + k];
          float* s = m_p3fAlphaSum[k][c];
          for (int l = 0; l < nLat; ++l) s[l] += w * yc[l];
        }
      }
  };
  const int nChanTasks = std::min(nChan, 4 * nThreads);

  // Chunk by chunk: the copies (with the sums, by blocks of channels, in the
  // first round), then the cross-product blocks, largest first.
  int i0 = 0, nE = 0;
  do {
    nE = nSlots > 0 ? std::min(nChunk, nOK - i0) : 0;
    const int nCopy = nE * nSlots;
    const int nSumTasks = i0 == 0 ? nChanTasks : 0;
    ecParallel::For(nCopy + nSumTasks, [&](int t) {
      if (t >= nCopy) {
        const int u = t - nCopy;
        sums(ecParallel::PartBegin(nChan, nChanTasks, u),
             ecParallel::PartBegin(nChan, nChanTasks, u + 1));
        return;
      }
      const int e = t / nSlots, s = t % nSlots;
      float** y = ppp2fEpoch[i0 + e];
      const bool bPlain = bUnit || s == nK;
      const float w = bPlain ? 1.0f : pfW[static_cast<std::size_t>(i0 + e) * nK + s];
      float** x = rows(e, s);
      if (bPlain && bRowsPadded) {
        // Already as the update reads them.
        for (int c = 0; c < nChan; ++c) x[c] = y[c];
        return;
      }
      for (int c = 0; c < nChan; ++c) {
        float* p = x[c];
        const float* yc = y[c];
        if (bPlain)
          std::memcpy(p, yc, sizeof(float) * static_cast<std::size_t>(nLat));
        else
          for (int l = 0; l < nLat; ++l) p[l] = w * yc[l];
      }
    });
    const bool bFirst = i0 == 0, bLast = i0 + nE >= nOK;
    if (nE > 0)
      ecParallel::For(nBlocks, [&](int t) {
        const Block& b = vBlocks[t];
        const int nR = b.i1 - b.i0;
        float** pc = vpfC.data() + vCRow[t];
        // The block's elements are taken over before its first epoch and
        // given back after its last: the same additions, on a private copy.
        if (bFirst)
          for (int s = 0; s < nSlots; ++s)
            for (int r = 0; r < nR; ++r)
              std::copy(scp[s][b.i0 + r] + b.j0, scp[s][b.i0 + r] + b.j1, pc[s * nR + r]);
        for (int e = 0; e < nE; ++e)
          for (int s = 0; s < nSlots; ++s) {
            const float* const* x = rows(e, s);
            AccumulateSCPBlock(pc + s * nR, x, 0, x, 0, nChan, nLat, b.i0, b.i1, b.j0, b.j1, nLanes,
                               b.i0, b.j0);
          }
        if (bLast)
          for (int s = 0; s < nSlots; ++s)
            for (int r = 0; r < nR; ++r) {
              const int i = b.i0 + r, j0 = std::max(b.j0, i);
              const float* p = pc[s * nR + r];
              std::copy(p + (j0 - b.j0), p + (b.j1 - b.j0), scp[s][i] + j0);
            }
      });
    i0 += nE;
  } while (nE > 0 && i0 < nOK);

  m_nAccumulated += nOK;
  m_nSumVersion += nOK;
  if (m_nAccumulated >= m_nN) m_bAlphaPassOpen = false;
  if (nOK < nEpoch) throw ecError(sErr);
}
