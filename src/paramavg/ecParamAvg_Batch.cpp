// Accumulation of a batch of epochs at once, spread over the worker pool.
//
// Every output element is summed over the same operands in the same order
// as by AlphaAccumulate epoch after epoch: the weighted sums are split over
// channels, the cross-products over square blocks of the triangle, and every
// task goes through the batch's epochs in order for its own elements. So the
// result never depends on the number of threads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "host/ecCpuFeatures.h"
#include "host/ecParallel.h"
#include "paramavg/ecParamAvg.h"
#include "paramavg/ecScpMulAdd.h"

namespace {

// Below this many multiply-adds a batch stays on the calling thread.
constexpr double kMinParallelWork = 1 << 16;
// Bytes of one chunk of packed epoch copies (two are held: one packed while
// the other is read).
constexpr std::size_t kPackBudget = std::size_t(16) << 20;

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

// The cross-products read the epochs packed in panels: panel p holds
// latencies [16 p, 16 p + 16) of every channel, channel after channel, with
// zeros after the last latency. A tile of MR rows by 16 columns then streams
// through two panels from front to back, which keeps the vector unit busy
// where rows scattered over the epoch's channels kept it waiting. Each
// element is still the sum over the channels in order, started from zero and
// added to C once per epoch, as the single-epoch update forms it: the same
// result to the last bit.
constexpr int kPanel = 16;

std::size_t PackedSize(int nChan, int nLat) {
  return static_cast<std::size_t>((nLat + kPanel - 1) / kPanel) * kPanel * nChan;
}

// Packs channels [c0, c1) of w y (or of y itself when bScale is false) into
// the panels at dst, panel after panel, so that the stores run front to back
// through each panel instead of a panel apart. Store(q, x) writes NV vectors.
template <class V, int L, class FStore>
__attribute__((always_inline)) inline void PackPanels(float* dst, const float* const* y, int nChan,
                                                      int c0, int c1, int nLat, bool bScale,
                                                      float w, FStore store) {
  constexpr int NV = kPanel / L;
  const std::size_t nPanel = static_cast<std::size_t>(kPanel) * nChan;
  const V vw = w - V{};
  for (int l0 = 0; l0 < nLat; l0 += kPanel) {
    const int n = std::min(kPanel, nLat - l0);
    float* q = dst + static_cast<std::size_t>(l0 / kPanel) * nPanel +
               static_cast<std::size_t>(c0) * kPanel;
    for (int c = c0; c < c1; ++c, q += kPanel) {
      const float* yc = y[c] + l0;
      V t[NV];
      if (n == kPanel) {
        std::memcpy(t, yc, sizeof t);
        if (bScale)
          for (V& x : t) x = vw * x;
      } else {
        float f[kPanel] = {};
        for (int i = 0; i < n; ++i) f[i] = bScale ? w * yc[i] : yc[i];
        std::memcpy(t, f, sizeof t);
      }
      store(q, t);
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The packed copies are read by many blocks on other cores: written with
// streaming stores they go to memory at once, where ordinary stores waited
// for every line to be taken back from the cores that had read it last.
// The fence orders them before the pool hands the chunk to the blocks.
struct StreamStore {
  __attribute__((target("avx2"))) void operator()(float* q, const ecScp::F8* t) const {
    _mm256_stream_ps(q, reinterpret_cast<__m256>(t[0]));
    _mm256_stream_ps(q + 8, reinterpret_cast<__m256>(t[1]));
  }
};
__attribute__((target("avx2"))) void PackAvx2(float* dst, const float* const* y, int nChan, int c0,
                                              int c1, int nLat, bool bScale, float w) {
  PackPanels<ecScp::F8, 8>(dst, y, nChan, c0, c1, nLat, bScale, w, StreamStore{});
  _mm_sfence();
}
#endif

void Pack(float* dst, const float* const* y, int nChan, int c0, int c1, int nLat, bool bScale,
          float w) {
#if defined(__x86_64__) || defined(__i386__)
  // Streaming stores need 32-byte alignment: the scratch gives 64, and every
  // packed row is a multiple of 64 bytes from it.
  if (ecCpu::kAvx2 && reinterpret_cast<std::uintptr_t>(dst) % 32 == 0) {
    PackAvx2(dst, y, nChan, c0, c1, nLat, bScale, w);
    return;
  }
#endif
  PackPanels<ecScp::F4, 4>(dst, y, nChan, c0, c1, nLat, bScale, w,
                           [](float* q, const ecScp::F4* t) { std::memcpy(q, t, 4 * sizeof *t); });
}

// The tiles, plain and fused.
#define ERVM_SCP_TILES "paramavg/ecParamAvg_Panels.inc"
#include "paramavg/ecScpTilesTwice.inc"
#undef ERVM_SCP_TILES

using ecScp::F4;
// Without 8-wide vectors the processor has no fused multiply-adds for the
// cross-products either (ecParamAvg::SCPFused).
void PanelBlockVec(float* const* pc, const Block& b, const float* p, int nChan,
                   const float* pNext) {
  plain::PanelBlock<F4, 4, 2, ecScp::MulAdd>(pc, b, p, nChan, pNext);
}
#if defined(__x86_64__) || defined(__i386__)
#define ERVM_PANEL_AVX2 1
using ecScp::F8;
// Six rows by two vectors: twelve sums, two panel vectors and the row value
// in the sixteen registers.
__attribute__((target("avx2"))) void PanelBlockAvx2(float* const* pc, const Block& b,
                                                    const float* p, int nChan, const float* pNext) {
  plain::PanelBlock<F8, 8, 6, ecScp::MulAdd>(pc, b, p, nChan, pNext);
}
__attribute__((target("avx2,fma"))) void PanelBlockAvx2Fused(float* const* pc, const Block& b,
                                                             const float* p, int nChan,
                                                             const float* pNext) {
  fused::PanelBlock<F8, 8, 6, ecScp::FusedMulAdd8>(pc, b, p, nChan, pNext);
}
#endif

void AccumulatePanels(float* const* pc, const Block& b, const float* p, int nChan,
                      const float* pNext) {
#if defined(ERVM_PANEL_AVX2)
  if (ecCpu::kAvx2) {
    (ecParamAvg::SCPFused() ? PanelBlockAvx2Fused : PanelBlockAvx2)(pc, b, p, nChan, pNext);
    return;
  }
#endif
  PanelBlockVec(pc, b, p, nChan, pNext);
}

// s += x, n floats: plain additions, the same at any vector width.
__attribute__((always_inline)) inline void AddPanelAny(float* s, const float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) s[i] += x[i];
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void AddPanelAvx2(float* s, const float* x, std::size_t n) {
  AddPanelAny(s, x, n);
}
#endif
void AddPanel(float* s, const float* x, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (ecCpu::kAvx2) return AddPanelAvx2(s, x, n);
#endif
  AddPanelAny(s, x, n);
}

// Rows for channels [c0, c1) of one epoch in this thread's scratch, each
// nRow floats with zeros after the first nLat: pointers indexed by channel,
// null outside the part.
float** ProducedRows(int nChan, int c0, int c1, int nLat, int nRow) {
  thread_local std::vector<float> vf;
  thread_local std::vector<float*> vp;
  const std::size_t nNeed = static_cast<std::size_t>(c1 - c0) * nRow;
  if (vf.size() < nNeed) vf.resize(nNeed);
  vp.assign(static_cast<std::size_t>(nChan), nullptr);
  for (int c = c0; c < c1; ++c) {
    float* p = vf.data() + static_cast<std::size_t>(c - c0) * nRow;
    std::fill(p + nLat, p + nRow, 0.0f);
    vp[static_cast<std::size_t>(c)] = p;
  }
  return vp.data();
}

}  // namespace

void ecParamAvg::AlphaAccumulateBatch(float*** ppp2fEpoch, int nEpoch) {
  AlphaBatch(ppp2fEpoch, nEpoch, nullptr);
}

void ecParamAvg::AlphaAccumulateProduced(int nEpoch, const EpochProducer& produce) {
  AlphaBatch(nullptr, nEpoch, &produce);
}

void ecParamAvg::AlphaBatch(float*** ppp2fEpoch, int nEpoch, const EpochProducer* pProduce) {
  static const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
  if (nEpoch < 0 || (nEpoch > 0 && ppp2fEpoch == nullptr && pProduce == nullptr))
    throw ecError(sErr);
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
  while (nOK < nEpoch && (pProduce != nullptr || ppp2fEpoch[nOK] != nullptr) &&
         (bUnit || (n0 + nOK >= 0 && n0 + nOK < m_U.nrow())))
    ++nOK;
  const int nRow = AlphaRowLength(nLat);

  // Cross-product slots: the K weighted ones, then the plain epochs' one.
  const int nSlots = scp == nullptr ? 0 : (m_nAlphaSCP > nK ? nK + 1 : nK);
  const double dWork = static_cast<double>(nOK) * nChan * nLat * (nK + nSlots * 0.5 * nLat);
  const int nThreads = ecParallel::GetThreads();
  if (nThreads <= 1 || dWork < kMinParallelWork) {
    for (int i = 0; i < nOK; ++i) {
      if (pProduce == nullptr) {
        AlphaAccumulate(ppp2fEpoch[i]);
        continue;
      }
      float** rows = ProducedRows(nChan, 0, nChan, nLat, nRow);
      (*pProduce)(i, 0, nChan, rows);
      AlphaAccumulate(rows);
    }
    if (nOK < nEpoch) throw ecError(sErr);
    return;
  }

  // The weights AlphaAccumulate gives epoch n0 + i in term k.
  std::vector<float> vfW;
  std::vector<Block> vBlocks;
  // Packed copies of a chunk of epochs as AlphaAccumulate hands them to the
  // update - x = w y in the weighted slots, y itself in the plain one and
  // with one unit term - made once and read by every block. They and the
  // blocks' private rows live on from call to call on this thread (a pass
  // makes many calls; fresh megabytes each time were faulted in and zeroed
  // while the pool waited), given back once past 64 MB. They are made
  // without clearing, so that the tasks that first write them fault their
  // pages in side by side; nothing this call has not written is read.
  // On whole cache lines: every packed row and every private row of a block
  // starts on a line of its own.
  struct Scratch {
    struct Delete {
      void operator()(float* q) const { ::operator delete[](q, std::align_val_t(64)); }
    };
    std::unique_ptr<float[], Delete> p;
    std::size_t n = 0;
    float* data() { return p.get(); }
    void resize(std::size_t nNeed) {
      if (nNeed <= n) return;
      p.reset();
      n = 0;
      p.reset(static_cast<float*>(::operator new[](nNeed * sizeof(float), std::align_val_t(64))));
      ecArray::AdviseLargePages(p.get(), nNeed * sizeof(float));
      // The pages faulted in here by the pool, a 2 MB stretch per task, so
      // that the chunks' first packing does not wait on them: faulted in
      // by the packing tasks, they held up the rounds of the first pass.
      float* q = p.get();
      const std::size_t nBytes = nNeed * sizeof(float);
      const int nParts = static_cast<int>(std::min<std::size_t>(
          4 * std::max(1, ecParallel::GetThreads()), nBytes / (std::size_t(2) << 20) + 1));
      ecParallel::For(nParts, [&](int t) {
        const std::size_t i0 = nNeed * static_cast<std::size_t>(t) / nParts;
        const std::size_t i1 = nNeed * static_cast<std::size_t>(t + 1) / nParts;
        for (std::size_t i = i0; i < i1; i += 1024) q[i] = 0.0f;
      });
      n = nNeed;
    }
  };
  static thread_local Scratch tl_packed, tl_c;
  struct GiveBack {
    ~GiveBack() {
      for (Scratch* p : {&tl_packed, &tl_c})
        if (p->n * sizeof(float) > (std::size_t(64) << 20)) *p = Scratch();
    }
  } giveBack;
  Scratch& vfPacked = tl_packed;
  Scratch& vfC = tl_c;
  std::vector<float*> vpfC;
  std::vector<std::size_t> vCOffset, vCRow;
  int nChunk = 0;
  const std::size_t nPacked = PackedSize(nChan, nLat);
  // The weighted sums of a pass with cross-products are taken panel by
  // panel: the blocks on the diagonal add each of their panels of every
  // epoch to a private copy of that panel's sums (every channel's 16
  // latencies), which stays in the cache, instead of gathering a few
  // channels' lines a panel apart from every epoch.
  const int nPanels = (nLat + kPanel - 1) / kPanel;
  const std::size_t nSumPanel = static_cast<std::size_t>(nK) * nChan * kPanel;
  std::size_t nSumOffset = 0;
  try {
    if (!bUnit) {
      vfW.resize(static_cast<std::size_t>(nOK) * nK);
      for (int i = 0; i < nOK; ++i)
        for (int k = 0; k < nK; ++k)
          vfW[static_cast<std::size_t>(i) * nK + k] = TermWeight(n0 + i, k);
    }
    if (nSlots > 0) {
      // Two blocks per thread: with the next chunk's packing beside them that
      // keeps every thread busy, and fewer, larger blocks read each packed
      // panel fewer times (0.75 -> 0.71 s for the two passes of 901
      // latencies, 128 channels, where three per thread gave 55 blocks).
      vBlocks = TriangleBlocks(nLat, 2 * nThreads);
      const std::size_t nPerEpoch = nPacked * nSlots;
      nChunk = static_cast<int>(std::max<std::size_t>(
          1, std::min<std::size_t>(64, kPackBudget / (nPerEpoch * sizeof(float)))));
      nChunk = std::min(nChunk, nOK);
      // Two chunks: one packed while the blocks read the other.
      vfPacked.resize(2 * nPerEpoch * nChunk);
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
      nSumOffset = nF;
      nF += nSumPanel * nPanels;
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
  // Epoch e of the chunk in buffer h, slot s.
  auto packed = [&](int h, int e, int s) {
    return vfPacked.data() + ((static_cast<std::size_t>(h) * nChunk + e) * nSlots + s) * nPacked;
  };

  const int nChanTasks = std::min(nChan, 4 * nThreads);
  auto channels = [&](int u, int& c0, int& c1) {
    c0 = ecParallel::PartBegin(nChan, nChanTasks, u);
    c1 = ecParallel::PartBegin(nChan, nChanTasks, u + 1);
  };

  if (nSlots == 0) {
    // The weighted sums alone, a block of channels per task over the whole
    // batch.
    auto addRow = [&](int i, int c, const float* yc) {
      if (bUnit) {
        float* s = m_p3fAlphaSum[0][c];
        for (int l = 0; l < nLat; ++l) s[l] += yc[l];
        return;
      }
      for (int k = 0; k < nK; ++k) {
        const float w = pfW[static_cast<std::size_t>(i) * nK + k];
        float* s = m_p3fAlphaSum[k][c];
        for (int l = 0; l < nLat; ++l) s[l] += w * yc[l];
      }
    };
    ecParallel::For(nChanTasks, [&](int u) {
      int c0, c1;
      channels(u, c0, c1);
      if (pProduce == nullptr) {
        for (int c = c0; c < c1; ++c)
          for (int i = 0; i < nOK; ++i) addRow(i, c, ppp2fEpoch[i][c]);
        return;
      }
      // The block's rows of each epoch in turn, summed while in the cache.
      float** rows = ProducedRows(nChan, c0, c1, nLat, nRow);
      for (int i = 0; i < nOK; ++i) {
        (*pProduce)(i, c0, c1, rows);
        for (int c = c0; c < c1; ++c) addRow(i, c, rows[c]);
      }
    });
  }

  // Chunk by chunk: the packed copies, then the cross-product blocks,
  // largest first, those on the diagonal with the weighted sums of their
  // panels, read from the packed slots (the weighted slot k holds the very
  // products w y that the sum of term k adds). The next chunk is packed in
  // the same round of the pool as the blocks of this one, into the other
  // buffer, by the threads that are done with their blocks.
  const std::size_t nPanel = static_cast<std::size_t>(kPanel) * nChan;
  const int nPackSlots = pProduce == nullptr ? nSlots : 1;
  // A few blocks of channels per epoch and slot, so that every thread gets
  // about the same share of a chunk. A produced epoch is built whole (a
  // producer that reads it from a file reads every channel of its samples
  // anyway) and packed into every slot while it is in the cache.
  auto packParts = [&](int nE) {
    return pProduce != nullptr
               ? 1
               : std::min(nChan,
                          std::max(1, (4 * nThreads + nE * nPackSlots - 1) / (nE * nPackSlots)));
  };
  auto packTask = [&](int h, int i0, int nE, int t) {
    const int nParts = packParts(nE);
    const int u = t / nParts, part = t % nParts;
    const int e = u / nPackSlots;
    const int c0 = ecParallel::PartBegin(nChan, nParts, part);
    const int c1 = ecParallel::PartBegin(nChan, nParts, part + 1);
    if (c1 <= c0) return;
    float** y = ppp2fEpoch == nullptr ? nullptr : ppp2fEpoch[i0 + e];
    if (pProduce != nullptr) {
      y = ProducedRows(nChan, c0, c1, nLat, nRow);
      (*pProduce)(i0 + e, c0, c1, y);
    }
    const int s0 = pProduce == nullptr ? u % nSlots : 0;
    const int s1 = pProduce == nullptr ? s0 + 1 : nSlots;
    for (int s = s0; s < s1; ++s) {
      const bool bPlain = bUnit || s == nK;
      const float w = bPlain ? 1.0f : pfW[static_cast<std::size_t>(i0 + e) * nK + s];
      Pack(packed(h, e, s), y, nChan, c0, c1, nLat, !bPlain, w);
    }
  };
  auto packTasks = [&](int nE) { return nE * nPackSlots * packParts(nE); };
  // Panels [p0, p1) of the sums of every term, on private copies as the
  // blocks' elements are: taken over before the pass's first epoch, given
  // back after its last.
  auto sumsOf = [&](int iPanel) { return vfC.data() + nSumOffset + nSumPanel * iPanel; };
  auto takeSums = [&](int p0, int p1) {
    for (int iPanel = p0; iPanel < p1; ++iPanel) {
      const int l0 = iPanel * kPanel, n = std::min(kPanel, nLat - l0);
      float* own = sumsOf(iPanel);
      for (int k = 0; k < nK; ++k)
        for (int c = 0; c < nChan; ++c) {
          float* q = own + (static_cast<std::size_t>(k) * nChan + c) * kPanel;
          std::fill(std::copy(m_p3fAlphaSum[k][c] + l0, m_p3fAlphaSum[k][c] + l0 + n, q),
                    q + kPanel, 0.0f);
        }
    }
  };
  auto giveSums = [&](int p0, int p1) {
    for (int iPanel = p0; iPanel < p1; ++iPanel) {
      const int l0 = iPanel * kPanel, n = std::min(kPanel, nLat - l0);
      const float* own = sumsOf(iPanel);
      for (int k = 0; k < nK; ++k)
        for (int c = 0; c < nChan; ++c) {
          const float* q = own + (static_cast<std::size_t>(k) * nChan + c) * kPanel;
          std::copy(q, q + n, m_p3fAlphaSum[k][c] + l0);
        }
    }
  };
  auto blockTask = [&](int h, int i0, int nE, int t) {
    const bool bFirst = i0 == 0, bLast = i0 + nE >= nOK;
    const Block& b = vBlocks[t];
    const int nR = b.i1 - b.i0;
    float** pc = vpfC.data() + vCRow[t];
    // A block on the diagonal also adds its panels of every epoch to the
    // sums, right after its products have read them (every panel lies in
    // exactly one such block): the additions of the epoch-by-epoch update,
    // in the same order, on panels still in this core's cache.
    const bool bDiagonal = b.i0 == b.j0;
    const int p0 = b.i0 / kPanel, p1 = bDiagonal ? (b.i1 + kPanel - 1) / kPanel : p0;
    // The block's elements are taken over before its first epoch and
    // given back after its last: the same additions, on a private copy.
    // The padding past the last latency sums products of the packed
    // zeros and is never given back.
    if (bFirst) {
      for (int s = 0; s < nSlots; ++s)
        for (int r = 0; r < nR; ++r) {
          float* p = std::copy(scp[s][b.i0 + r] + b.j0, scp[s][b.i0 + r] + b.j1, pc[s * nR + r]);
          std::fill(p, pc[s * nR + r] + BlockLd(b), 0.0f);
        }
      takeSums(p0, p1);
    }
    for (int e = 0; e < nE; ++e) {
      for (int s = 0; s < nSlots; ++s) {
        // The slot the block reads next: this epoch's next slot, or the
        // next epoch's first.
        const float* pNext = s + 1 < nSlots ? packed(h, e, s + 1)
                             : e + 1 < nE   ? packed(h, e + 1, 0)
                                            : nullptr;
        AccumulatePanels(pc + s * nR, b, packed(h, e, s), nChan, pNext);
      }
      for (int iPanel = p0; iPanel < p1; ++iPanel)
        for (int k = 0; k < nK; ++k)
          AddPanel(sumsOf(iPanel) + static_cast<std::size_t>(k) * nChan * kPanel,
                   packed(h, e, k) + static_cast<std::size_t>(iPanel) * nPanel, nPanel);
    }
    if (bLast) {
      for (int s = 0; s < nSlots; ++s)
        for (int r = 0; r < nR; ++r) {
          const int i = b.i0 + r, j0 = std::max(b.j0, i);
          const float* p = pc[s * nR + r];
          std::copy(p + (j0 - b.j0), p + (b.j1 - b.j0), scp[s][i] + j0);
        }
      giveSums(p0, p1);
    }
  };
  if (nSlots > 0 && nOK > 0) {
    int h = 0, i0 = 0, nE = std::min(nChunk, nOK);
    ecParallel::For(packTasks(nE), [&](int t) { packTask(h, i0, nE, t); });
    for (;;) {
      const int i1 = i0 + nE, nE1 = std::min(nChunk, nOK - i1);
      const int nBT = nBlocks, nPT = nE1 > 0 ? packTasks(nE1) : 0;
      ecParallel::For(nBT + nPT, [&](int t) {
        if (t < nBT)
          blockTask(h, i0, nE, t);
        else
          packTask(1 - h, i1, nE1, t - nBT);
      });
      if (nE1 <= 0) break;
      h = 1 - h;
      i0 = i1;
      nE = nE1;
    }
  }

  m_nAccumulated += nOK;
  m_nSumVersion += nOK;
  if (m_nAccumulated >= m_nN) m_bAlphaPassOpen = false;
  if (nOK < nEpoch) throw ecError(sErr);
}
