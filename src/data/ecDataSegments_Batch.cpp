// Epochs in batches: one buffer load per batch, copies from many threads.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/ecDataSegments.h"
#include "foundation/ecError.h"
#include "host/ecParallel.h"
#include "host/ecRunData.h"

// Splits epoch retrieval into a step that loads the shared buffer and const steps that only copy
// from it. EpochExtent turns recording samples into padded positions and refuses a pair that spans
// two segments. ConfirmPadded makes the buffer cover a padded range, after which CopyLoaded can
// serve it. The load must finish before the copies start, because a reload moves iPadBuffStart and
// overwrites the rows. ReadDirect and ReadDirectRuns bypass the buffer when ReadsDirect permits.
bool ecDataSegments::EpochExtent(int iSamp1, int iSamp2, int& p1, int& p2) {
  const Int02 ss1 = Samp_to_SegSamp(iSamp1);
  if (ss1.i1 < 0) return false;
  const Int02 ss2 = Samp_to_SegSamp(iSamp2);
  if (ss2.i1 != ss1.i1) return false;
  p1 = SegSamp_to_Padded(ss1);
  p2 = SegSamp_to_Padded(ss2);
  return p1 >= 0 && p2 >= p1;
}

void ecDataSegments::ConfirmPadded(int p1, int p2) {
  const Int02 ss1 = Padded_to_SegSamp(p1);
  const Int02 ss2 = Padded_to_SegSamp(p2);
  if (ss1.i1 < 0 || ss2.i1 < 0 || p2 < p1)
    throw ecError("[ecDataSegments::ConfirmDataBuffer] Technical error (invalid range)");
  ConfirmDataBuffer(ss1, ss2);
}

bool ecDataSegments::Holds(int p1, int p2) const {
  if (bReload || p2fBuffer == nullptr || p2 < p1 || p1 < iPadBuffStart || p2 > iPadBuffEnd)
    return false;
  // An empty list means the whole window is filled. Otherwise only the listed ranges hold samples:
  // with 100..199 and 300..399 loaded, a request for 150..250 finds 100..199 and fails, since 250
  // > 199.
  if (vLoadedRanges.empty()) return true;
  // The last range starting at or before p1.
  auto it = std::upper_bound(vLoadedRanges.begin(), vLoadedRanges.end(), p1,
                             [](int p, const Int02& r) { return p < r.i1; });
  if (it == vLoadedRanges.begin()) return false;
  --it;
  return p2 <= it->i2;
}

void ecDataSegments::CopyLoaded(float** pEpoch, int p1, int n, int c0, int c1) const {
  if (pEpoch == nullptr) throw ecError("[ecDataSegments::GetEpoch] Technical error (pEpoch==NULL)");
  // Summed in long long so that a large p1 cannot overflow int before Holds sees the end.
  if (n < 1 || static_cast<long long>(p1) + n - 1 > INT_MAX || !Holds(p1, p1 + n - 1))
    throw ecError("[ecDataSegments::GetEpoch] Technical error (range not loaded)");
  const std::size_t nBytes = sizeof(float) * static_cast<std::size_t>(n);
  // A negative c1 means through the last channel.
  const int cEnd = c1 < 0 ? nChan : std::min(c1, nChan);
  for (int c = std::max(0, c0); c < cEnd; ++c)
    std::memcpy(pEpoch[c], p2fBuffer[c] + (p1 - iPadBuffStart), nBytes);
}

bool ecDataSegments::IsLoaded(int p1, int n) const {
  return n >= 1 && static_cast<long long>(p1) + n - 1 <= INT_MAX && Holds(p1, p1 + n - 1);
}

// With nMaxSampBuff 1000 and nSampBaseline 200, a window begun at p1 - 200 ends at p1 + 799,
// leaving 800 samples from p1 on.
int ecDataSegments::BatchSpan() const {
  // ConfirmDataBuffer starts the window nSampBaseline before the first sample.
  return std::max(1, nMaxSampBuff - nSampBaseline);
}

// Direct reads skip the conditioning chain, so it must be the identity.
bool ecDataSegments::ReadsDirect() const {
  return !m_bAverage && pCnt != nullptr && pCnt->GetPPM().IsIdentity() &&
         pCnt->ReadsConcurrently() && static_cast<int>(vChannel.size()) == nChan && nChan > 0;
}

void ecDataSegments::ReadDirect(float** pEpoch, int iSamp, int n, int c0, int c1) const {
  if (pEpoch == nullptr) throw ecError("[ecDataSegments::GetEpoch] Technical error (pEpoch==NULL)");
  if (!ReadsDirect() || n < 1 || c0 < 0 || c1 > nChan || c1 <= c0)
    throw ecError("[ecDataSegments::GetEpoch] Technical error (range not loaded)");
  const int nRead = pCnt->ReadRowsShared(iSamp, n, pEpoch + c0, vChannel.data() + c0, c1 - c0);
  if (nRead != n) {
    char sBuf[96];
    std::snprintf(sBuf, sizeof sBuf, "(iSampStart=%d, nSamplesToRead=%d)", iSamp, n);
    throw ecError(std::string("[ecDataSegments::LoadDataBuffer] Data read failed ") + sBuf);
  }
}

void ecDataSegments::ReadDirectRuns(float* const* ppRows,
                                    const std::vector<DirectRun>& vRun) const {
  if (ppRows == nullptr) throw ecError("[ecDataSegments::GetEpoch] Technical error (pEpoch==NULL)");
  std::vector<DirectRun> vPiece;
  // Caps a piece at 1 MiB of floats: 64 channels give 4096 samples, so a run of 10000 splits into
  // 4096, 4096 and 1808.
  const int nPieceMax = std::max(1, (1 << 20) / (4 * std::max(1, nChan)));
  for (const DirectRun& r : vRun)
    for (int q = 0; q < r.n; q += nPieceMax)
      vPiece.push_back({r.iSamp + q, std::min(nPieceMax, r.n - q), r.k + q});
  ecParallel::For(static_cast<int>(vPiece.size()), [&](int t) {
    const DirectRun& pc = vPiece[static_cast<std::size_t>(t)];
    // Each worker keeps its own row pointers, since pieces run concurrently at different columns.
    thread_local std::vector<float*> tl_vRow;
    tl_vRow.resize(static_cast<std::size_t>(nChan));
    for (int c = 0; c < nChan; ++c) tl_vRow[static_cast<std::size_t>(c)] = ppRows[c] + pc.k;
    ReadDirect(tl_vRow.data(), pc.iSamp, pc.n, 0, nChan);
  });
}
