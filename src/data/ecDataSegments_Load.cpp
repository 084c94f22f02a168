// Data store: available intervals, initialization, the sliding buffer,
// epochs, epoch detrending and z-occasions.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data/ecDataSegments.h"
#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "host/ecPolyDetrend1.h"

namespace {
// Lays out segments of a recording or an average on one gapless padded axis and serves stretches
// of it from a memory window. An InitializeData overload must run before anything is fetched. For
// a continuous run, GetEpoch calls ConfirmDataBuffer, which returns at once if the window covers
// the request and otherwise has LoadDataBuffer refill it. An average is copied whole at
// initialization, so its window stays put. bReload marks the window unusable, and bOverlapping
// blocks position lookups until the segments are valid. The z-occasion methods do index arithmetic
// only and read no samples.
bool SegLess(const Int02& a, const Int02& b) {
  return a.i1 < b.i1 || (a.i1 == b.i1 && a.i2 < b.i2);
}

// Sample positions beyond this are no recording positions; the bound keeps
// every sum of positions and ranges inside int.
constexpr double kMaxPosition = 1.0e9;

// Largest piece the direct path reads at once (as float samples of every channel).
constexpr long long kDirectReadBytes = 16LL << 20;

// The rounded sample range of an occasion.
struct RoundedRange {
  int iEvent = 0, iBegin = 0, iEnd = 0;
  bool bEventInside = false;  // iEvent lies in [iLow, iHigh]
};

// sign(d) * truncate(|d| + 0.5) of d = fTo - fFrom: halves away from zero.
double RoundedDifference(float fTo, float fFrom) {
  const float f = fTo - fFrom;
  // Only values near the float maximum overflow here; their difference is
  // still a finite double.
  const double d = std::isfinite(f) ? static_cast<double>(f)
                                    : static_cast<double>(fTo) - static_cast<double>(fFrom);
  const double n = std::trunc(std::fabs(d) + 0.5);
  return d < 0 ? -n : n;
}

void CheckFinite(float fEvent, float fRangeBegin, float fRangeEnd, const std::string& sPrefix) {
  if (!std::isfinite(fEvent) || !std::isfinite(fRangeBegin) || !std::isfinite(fRangeEnd))
    throw ecError(sPrefix + "Technical error (position out of range)");
}

// The occasion lookups' common start. The range must be ordered, and the
// segments (v, padded) must not overlap, as every conversion requires.
// iEvent = truncate(fEvent + 0.5), iBegin and iEnd the event plus the rounded
// differences, so the length does not depend on the fraction of fEvent.
// Rounded in double, where every finite float has its value: a range that
// lies wholly outside the store's extent gives false however far out it
// lies, as it holds no sample of the store. A range that reaches into the
// store must keep to the position bound. Non-finite input is a technical
// error.
bool RoundRange(float fEvent, float fRangeBegin, float fRangeEnd, const std::vector<Int02>& v,
                bool bOverlapping, const std::string& sPrefix, RoundedRange& r) {
  if (fRangeBegin > fRangeEnd) throw ecError(sPrefix + "Technical error (fRangeBegin > fRangeEnd)");
  CheckFinite(fEvent, fRangeBegin, fRangeEnd, sPrefix);
  if (bOverlapping)
    throw ecError("[ecDataSegments::Samp_to_SegSamp] Nonoverlapping segments required.");
  const int iLow = v.empty() ? 0 : v.front().i1, iHigh = v.empty() ? -1 : v.back().i2;
  const double dEvent = std::trunc(static_cast<double>(fEvent) + 0.5);
  const double dDiffBegin = RoundedDifference(fRangeBegin, fEvent);
  const double dDiffEnd = RoundedDifference(fRangeEnd, fEvent);
  const double dBegin = dEvent + dDiffBegin, dEnd = dEvent + dDiffEnd;
  if (iLow > iHigh || dEnd < iLow || dBegin > iHigh) return false;
  if (std::fabs(dEvent) > kMaxPosition || std::fabs(dDiffBegin) > kMaxPosition ||
      std::fabs(dDiffEnd) > kMaxPosition)
    throw ecError(sPrefix + "Technical error (position out of range)");
  r.iEvent = static_cast<int>(dEvent);
  r.iBegin = static_cast<int>(dBegin);
  r.iEnd = static_cast<int>(dEnd);
  r.bEventInside = iLow <= r.iEvent && r.iEvent <= iHigh;
  return true;
}
}  // namespace

// ---------------------------------------------------------------------------
// Available intervals

namespace {
// A bad stretch may run across a segment boundary or be marked from the join
// on; merged as they stand, such a pair is refused (a boundary must start
// the stretch it is merged into). Taken apart instead: the union of the
// excluded stretches, cut at every boundary, each piece that starts at a
// boundary flagged. The good data then start a new segment after it, as after
// the boundary alone. Sets that merge as they stand come out as Merge makes
// them.
void CutExclusionsAtBoundaries(std::vector<Int02>& v) {
  std::vector<int> vBoundary;
  for (const Int02& r : v)
    if (r.bFlag) vBoundary.push_back(r.i1);
  if (vBoundary.empty()) return;
  std::sort(vBoundary.begin(), vBoundary.end());
  vBoundary.erase(std::unique(vBoundary.begin(), vBoundary.end()), vBoundary.end());
  std::vector<Int02> vSorted(v.begin(), v.end());
  std::stable_sort(vSorted.begin(), vSorted.end(),
                   [](const Int02& x, const Int02& y) { return x.i1 < y.i1; });
  std::vector<Int02> vRun;  // overlapping stretches merged
  for (const Int02& r : vSorted) {
    if (!vRun.empty() && r.i1 <= vRun.back().i2)
      vRun.back().i2 = std::max(vRun.back().i2, r.i2);
    else
      vRun.emplace_back(r.i1, r.i2, false);
  }
  std::vector<Int02> vOut;
  auto it = vBoundary.begin();
  for (const Int02& r : vRun) {
    while (it != vBoundary.end() && *it < r.i1) ++it;  // every boundary lies in a run
    int i1 = r.i1;
    bool bFlag = it != vBoundary.end() && *it == r.i1;
    if (bFlag) ++it;
    for (; it != vBoundary.end() && *it <= r.i2; ++it) {
      vOut.emplace_back(i1, *it - 1, bFlag);
      i1 = *it;
      bFlag = true;
    }
    vOut.emplace_back(i1, r.i2, bFlag);
  }
  v = std::move(vOut);
}
}  // namespace

void ecDataSegments::FindAvailableIntervals(ecContinuous<float>* pCntArg, float fPadding) {
  static const std::string sPrefix = "[ecDataSegments::FindAvailableIntervals] ";
  if (pCntArg == nullptr) throw ecError(sPrefix + "Technical error (pCnt==NULL)");
  if (!(fPadding >= 0.0f)) throw ecError(sPrefix + "Technical error (fPadding<0)");
  const double dt = pCntArg->GetSamplingInterval();
  if (!(dt > 0.0) || !std::isfinite(1.0 / dt)) throw ecError(sPrefix + "Invalid sample rate (<=0)");
  const double dPad = (1.0 / dt) * static_cast<double>(fPadding) + 0.5;
  // A padding wider than any recording simply leaves no good data.
  intAvailable.nPadding =
      dPad < static_cast<double>(INT_MAX / 4) ? static_cast<int>(dPad) : INT_MAX / 4;
  if (pCntArg->pFile == nullptr) throw ecError(sPrefix + "Technical error (pFile==NULL)");
  intAvailable.iMax = pCntArg->pFile->GetNumSlices();
  intAvailable.Clear();

  ecEventList& events = pCntArg->EventList;
  events.SortEventListInTimelyOrder("");
  const int iLast = intAvailable.iMax - 1;
  for (const ecEvent& e : events.Events()) {
    if (e.ExclusionLevel() < 0) continue;
    int a = e.GetBeginSample(), b = e.GetEndSample();
    if (a > b) std::swap(a, b);
    // Annotations often run past either end of the recording: keep the part
    // inside it, drop a stretch that lies wholly outside.
    if (b < 0 || a > iLast) continue;
    a = std::max(a, 0);
    b = std::min(b, iLast);
    intAvailable.vInterval.emplace_back(a, b, e.IsSegmentBoundary());
  }
  CutExclusionsAtBoundaries(intAvailable.vInterval);
  intAvailable.Complement();
}

// ---------------------------------------------------------------------------
// Initialization

void ecDataSegments::InitializeData(ecContinuous<float>* pCntArg, std::vector<int>* pvChannel,
                                    ecIntervals* pIntervals) {
  static const std::string sPrefix = "[ecDataSegments::InitializeData(continuous)] ";
  if (pCntArg == nullptr) throw ecError(sPrefix + "Technical error (pCntArg==NULL)");
  pCnt = pCntArg;
  if (pvChannel == nullptr) throw ecError(sPrefix + "Technical error (pvChannel==NULL)");
  vChannel = *pvChannel;
  if (pIntervals == nullptr) throw ecError(sPrefix + "Technical error (pIntervals==NULL)");

  Free();
  // Nothing of an earlier initialization may be served while this one is
  // incomplete.
  bOverlapping = 1;
  nSeg = 0;
  vUnpadTable.clear();
  nSampPadded = 0;
  nSampUnpadded = 0;
  vChanLabState.clear();
  nChan = static_cast<int>(vChannel.size());
  if (nChan < 1) throw ecError(sPrefix + "No selected channels");
  const int nTotalChan = pCnt->WorkingData.nrow();
  for (int iChan : vChannel) {
    if (iChan < 0) throw ecError(sPrefix + "Technical error (iChan<0)");
    if (iChan >= nTotalChan) throw ecError(sPrefix + "Technical error (iChan>=nTotalChan)");
    vChanLabState.push_back(pCnt->WorkingData.GetRowLabeledState(iChan));
  }

  // This reorders the caller's intervals. It has to come before both the padded copy and the unpad
  // table are made from them, so that segment numbers agree in the two.
  pIntervals->Sort();
  nPadding = pIntervals->nPadding;
  intPadded.CopyWithPadding(pIntervals);
  nSeg = static_cast<int>(intPadded.vInterval.size());
  if (nSeg < 1) throw ecError(sPrefix + "No specified data intervals");
  // Padding can make neighbouring intervals run into each other. A sample would then belong to two
  // segments and a position could not be mapped to just one, so initialization stops with
  // bOverlapping still set.
  if (intPadded.AreOverlapping()) {
    nSeg = 0;
    throw ecError(sPrefix + "Technical error (overlapping intervals)");
  }
  bOverlapping = 0;

  SetUnpadTable(pIntervals);

  if (!ecArray::Alloc(pnSamp, nSeg)) throw ecError(sPrefix + "Memory allocation failed (pnSamp)");
  for (int s = 0; s < nSeg; ++s) pnSamp[s] = intPadded.NumSamples(s);
  RebuildSegmentStarts();
  nSampUnpadded = 0;
  GetNumSamplesUnpadded();
  // The return value is dropped because the call is made for the member it fills:
  // ConfirmDataBuffer reads nSampPadded directly.
  nSampPadded = 0;
  GetNumSamplesPadded();

  SetMaxSamp();
  AllocateData();

  const double dt = pCnt->GetSamplingInterval();
  if (!(dt > 0.0)) throw ecError(sPrefix + "Invalid sample rate (<=0)");
  fSampRate = static_cast<float>(1.0 / dt);
}

void ecDataSegments::InitializeData(ecAverage<float>* pAvg, std::vector<int>* pvChannel,
                                    float fStartLat, int nLat) {
  static const std::string sPrefix = "[ecDataSegments::InitializeData(average)] ";
  if (pAvg == nullptr) throw ecError(sPrefix + "Technical error (pAvg==NULL)");
  const double dt = pAvg->GetSamplingInterval();
  const double dRate = dt != 0.0 ? 1.0 / dt : 0.0;
  if (!(dRate > 0.0) || !std::isfinite(dRate)) throw ecError(sPrefix + "Invalid sample rate (<=0)");
  fSampRate = static_cast<float>(dRate);
  if (pvChannel == nullptr) throw ecError(sPrefix + "Technical error (pvChannel==NULL)");
  vChannel = *pvChannel;

  const double dFirst = pAvg->GetFirstLatency();
  if (static_cast<double>(fStartLat) < dFirst)
    throw ecError(sPrefix + "Start latency precedes pre-stim interval in data");
  if (nLat < 1) throw ecError(sPrefix + "Technical error (nLat<1)");
  const double dStart =
      (static_cast<double>(fStartLat) - dFirst) * static_cast<double>(fSampRate) + 0.5;
  const int nPoints = pAvg->GetNumPoints();
  if (!(dStart < static_cast<double>(INT_MAX)))
    throw ecError(sPrefix + "Number of requested points exceeds available data");
  const int iStart = static_cast<int>(dStart);
  const long long iEnd = static_cast<long long>(iStart) + nLat - 1;
  if (iEnd >= nPoints) throw ecError(sPrefix + "Number of requested points exceeds available data");

  Free();
  bOverlapping = 1;
  nSeg = 0;
  vUnpadTable.clear();
  nSampPadded = 0;
  nSampUnpadded = 0;
  // The average is held whole; no continuous run stands behind it.
  pCnt = nullptr;
  vChanLabState.clear();
  nChan = static_cast<int>(vChannel.size());
  if (nChan < 1) throw ecError(sPrefix + "No selected channels");
  const int nTotalChan = pAvg->WorkingData.nrow();
  for (int iChan : vChannel) {
    if (iChan < 0) throw ecError(sPrefix + "Technical error (iChan<0)");
    if (iChan >= nTotalChan) throw ecError(sPrefix + "Technical error (iChan>=nTotalChan)");
    vChanLabState.push_back(pAvg->WorkingData.GetRowLabeledState(iChan));
  }

  nPadding = 0;
  intPadded.iMax = nPoints;
  intPadded.nPadding = 0;
  intPadded.Clear();
  intPadded.vInterval.emplace_back(iStart, static_cast<int>(iEnd));
  nSeg = 1;
  if (!ecArray::Alloc(pnSamp, nSeg)) throw ecError(sPrefix + "Memory allocation failed (pnSamp)");
  pnSamp[0] = nLat;
  RebuildSegmentStarts();
  // The whole segment is the unpadded part (there is no padding).
  vUnpadTable.emplace_back(0, 0, nLat - 1);
  nSampUnpadded = 0;
  GetNumSamplesUnpadded();
  nSampPadded = 0;
  GetNumSamplesPadded();

  // Sized from the average itself: 4 bytes per channel and point.
  SetMaxSampBuffer("[ecDataSegments::SetMaxSamp] ");
  nMaxSampRead = nSampPadded;
  if (nMaxSampBuff != nSampPadded)
    throw ecError(sPrefix + "Average data must fit in one buffer: Increase buffer size.");
  AllocateData();
  if (pAvg->WorkingData.ncol() < iEnd + 1) throw ecError(sPrefix + "Technical error (indexing)");
  for (int c = 0; c < nChan; ++c) {
    const float* src = pAvg->WorkingData[vChannel[static_cast<std::size_t>(c)]] + iStart;
    std::memcpy(p2fBuffer[c], src, sizeof(float) * static_cast<std::size_t>(nLat));
  }
  bOverlapping = 0;
  m_bAverage = true;
  vLoadedRanges.clear();
  ssBuffStart = Int02(0, 0);
  ssBuffEnd = Int02(0, nLat - 1);
  iPadBuffStart = 0;
  iPadBuffEnd = nLat - 1;
  bReload = false;
}

// ---------------------------------------------------------------------------
// The sliding buffer

void ecDataSegments::ConfirmDataBuffer(Int02 ss1, Int02 ss2) {
  static const std::string sPrefix = "[ecDataSegments::ConfirmDataBuffer] ";
  if (!bReload && !SegLess(ss1, ssBuffStart) && !SegLess(ssBuffEnd, ss2) &&
      (vLoadedRanges.empty() || Holds(SegSamp_to_Padded(ss1), SegSamp_to_Padded(ss2))))
    return;
  const int p1 = SegSamp_to_Padded(ss1);
  const int p2 = SegSamp_to_Padded(ss2);
  if (p1 < 0 || p2 < p1) throw ecError(sPrefix + "Technical error (invalid range)");
  long long iStart = static_cast<long long>(p1) - nSampBaseline;
  if (iStart < 0) iStart = 0;
  long long iEnd = iStart + nMaxSampBuff - 1;
  if (iEnd > static_cast<long long>(nSampPadded) - 1)
    iEnd = static_cast<long long>(nSampPadded) - 1;
  if (iEnd < p2)
    throw ecError(
        sPrefix +
        "Data buffer too small for requested range: Increase buffer or decrease baseline");
  LoadDataBuffer(Padded_to_SegSamp(static_cast<int>(iStart)),
                 Padded_to_SegSamp(static_cast<int>(iEnd)));
}

void ecDataSegments::LoadDataBuffer(Int02 ss1, Int02 ss2) {
  static const std::string sPrefix = "[ecDataSegments::LoadDataBuffer] ";
  // Until the window is complete nothing may be served from it.
  bReload = true;
  vLoadedRanges.clear();
  if (static_cast<int>(vChannel.size()) != nChan)
    throw ecError(sPrefix + "Technical error (vChannel->size() != nChan)");
  if (pCnt == nullptr) throw ecError(sPrefix + "Technical error (pCnt==NULL)");
  if (p2fBuffer == nullptr) throw ecError(sPrefix + "Technical error (p2fBuffer==NULL)");
  ssBuffStart = ss1;
  ssBuffEnd = ss2;
  const int pStart = SegSamp_to_Padded(ssBuffStart);
  const int pEnd = SegSamp_to_Padded(ssBuffEnd);
  const long long n = static_cast<long long>(pEnd) - pStart + 1;
  if (pStart < 0 || pEnd < 0 || n < 1 || n > nMaxSampBuff)
    throw ecError(sPrefix + "Technical error (invalid buffer size)");

  // With the identity conditioning chain the working data are the samples
  // read, so the source writes them straight into the buffer rows: no read
  // matrix, no working copy. Any other chain runs as before, chunk by chunk.
  const bool bDirect = pCnt->GetPPM().IsIdentity();
  std::vector<float*> vRow;
  if (bDirect) {
    vRow.resize(static_cast<std::size_t>(nChan));
    for (int row : vChannel)
      if (row < 0 || row >= pCnt->WorkingData.nrow())
        throw ecError(sPrefix + "Technical error (WorkingData size)");
  }
  // The direct path reads in pieces of a few MB whatever nMaxSampRead allows:
  // the source converts each piece on the worker pool as soon as it is read,
  // so larger pieces only cost memory.
  int nChunk = std::max(1, nMaxSampRead);
  if (bDirect) {
    const long long nBytesPerSample = 4LL * std::max(1, pCnt->WorkingData.nrow());
    nChunk = static_cast<int>(
        std::min<long long>(nChunk, std::max(1LL, kDirectReadBytes / nBytesPerSample)));
  }
  long long k = 0;
  for (int s = ssBuffStart.i1; s <= ssBuffEnd.i1; ++s) {
    Int02 ssA(s, s == ssBuffStart.i1 ? ssBuffStart.i2 : 0);
    Int02 ssB(s, s == ssBuffEnd.i1 ? ssBuffEnd.i2 : pnSamp[s] - 1);
    int iSampStart = SegSamp_to_Samp(ssA);
    const int iSampEnd = SegSamp_to_Samp(ssB);
    while (iSampStart <= iSampEnd) {
      const int nSamplesToRead = std::min(iSampEnd - iSampStart + 1, nChunk);
      if (k + nSamplesToRead > n) throw ecError(sPrefix + "Technical error (WorkingData size)");
      int nRead = 0;
      if (bDirect) {
        for (int c = 0; c < nChan; ++c) vRow[static_cast<std::size_t>(c)] = p2fBuffer[c] + k;
        nRead = pCnt->ReadRows(iSampStart, nSamplesToRead, vRow.data(), vChannel.data(), nChan);
      } else {
        nRead = pCnt->ReadCntData(pCnt->ReadMatrix, iSampStart, nSamplesToRead);
      }
      if (nRead != nSamplesToRead) {
        char sBuf[96];
        std::snprintf(sBuf, sizeof sBuf, "(iSampStart=%d, nSamplesToRead=%d)", iSampStart,
                      nSamplesToRead);
        throw ecError(sPrefix + "Data read failed " + sBuf);
      }
      if (!bDirect) {
        pCnt->GetPPM().ApplyAll(false);
        const ecLabeledMatrix<float>& wd = pCnt->WorkingData;
        if (wd.ncol() < nSamplesToRead)
          throw ecError(sPrefix + "Technical error (WorkingData size)");
        for (int c = 0; c < nChan; ++c) {
          const int row = vChannel[static_cast<std::size_t>(c)];
          if (row < 0 || row >= wd.nrow())
            throw ecError(sPrefix + "Technical error (WorkingData size)");
          std::memcpy(p2fBuffer[c] + k, wd[row],
                      sizeof(float) * static_cast<std::size_t>(nSamplesToRead));
        }
      }
      k += nSamplesToRead;
      iSampStart += nSamplesToRead;
    }
  }
  iPadBuffStart = pStart;
  iPadBuffEnd = pEnd;
  bReload = false;
}

void ecDataSegments::ConfirmPaddedRanges(const std::vector<int>& vP1, const std::vector<int>& vP2,
                                         int n, int pLo, int pHi) {
  static const std::string sPrefix = "[ecDataSegments::LoadDataBuffer] ";
  if (n < 1) return;
  if (static_cast<std::size_t>(n) > vP1.size() || static_cast<std::size_t>(n) > vP2.size())
    throw ecError("[ecDataSegments::ConfirmDataBuffer] Technical error (invalid range)");
  bool bHeld = true;
  for (int i = 0; i < n && bHeld; ++i) bHeld = Holds(vP1[i], vP2[i]);
  if (bHeld) return;
  if (!ReadsDirect() || p2fBuffer == nullptr) {
    ConfirmPadded(pLo, pHi);
    return;
  }
  std::vector<Int02> v;
  v.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (vP1[i] < pLo || vP2[i] > pHi || vP2[i] < vP1[i])
      throw ecError("[ecDataSegments::ConfirmDataBuffer] Technical error (invalid range)");
    v.emplace_back(vP1[i], vP2[i]);
  }
  std::sort(v.begin(), v.end(), [](const Int02& a, const Int02& b) { return a.i1 < b.i1; });
  std::vector<Int02> vMerged;
  long long nHeld = 0;
  for (const Int02& r : v) {
    if (!vMerged.empty() && static_cast<long long>(r.i1) <= vMerged.back().i2 + 1LL) {
      vMerged.back().i2 = std::max(vMerged.back().i2, r.i2);
      continue;
    }
    vMerged.push_back(r);
  }
  for (const Int02& r : vMerged) nHeld += static_cast<long long>(r.i2) - r.i1 + 1;
  // The window ConfirmPadded(pLo, pHi) would load.
  long long iStart = static_cast<long long>(pLo) - nSampBaseline;
  if (iStart < 0) iStart = 0;
  long long iEnd = iStart + nMaxSampBuff - 1;
  if (iEnd > static_cast<long long>(nSampPadded) - 1)
    iEnd = static_cast<long long>(nSampPadded) - 1;
  // Ranges that fill most of it cost about as much as the whole window,
  // which serves any later request inside it.
  if (iEnd < pHi || nHeld * 4 > (iEnd - iStart + 1) * 3) {
    ConfirmPadded(pLo, pHi);
    return;
  }

  bReload = true;
  vLoadedRanges.clear();
  for (int row : vChannel)
    if (row < 0 || row >= pCnt->WorkingData.nrow())
      throw ecError(sPrefix + "Technical error (WorkingData size)");
  // Runs inside one segment each (where padded and recording samples keep
  // step): the first sample in the recording, the count, the buffer column.
  std::vector<DirectRun> vRun;
  for (const Int02& r : vMerged)
    for (int q = r.i1; q <= r.i2;) {
      const Int02 ss = Padded_to_SegSamp(q);
      if (ss.i1 < 0 || ss.i1 >= nSeg)
        throw ecError("[ecDataSegments::ConfirmDataBuffer] Technical error (invalid range)");
      const int e = std::min(r.i2, q + (pnSamp[ss.i1] - 1 - ss.i2));
      vRun.push_back({SegSamp_to_Samp(ss), e - q + 1, q - iStart});
      q = e + 1;
    }
  ReadDirectRuns(p2fBuffer, vRun);
  ssBuffStart = Padded_to_SegSamp(static_cast<int>(iStart));
  ssBuffEnd = Padded_to_SegSamp(static_cast<int>(iEnd));
  iPadBuffStart = static_cast<int>(iStart);
  iPadBuffEnd = static_cast<int>(iEnd);
  vLoadedRanges = std::move(vMerged);
  bReload = false;
}

// ---------------------------------------------------------------------------
// Epochs

bool ecDataSegments::GetEpoch(float** pEpoch, int iSamp1, int iSamp2) {
  // An epoch is served only if both ends lie in the same segment; a segment has no gaps, so
  // everything between is then present too. Otherwise the result is false and pEpoch is left
  // untouched.
  Int02 ss1 = Samp_to_SegSamp(iSamp1);
  if (ss1.i1 < 0) return false;
  Int02 ss2 = Samp_to_SegSamp(iSamp2);
  if (ss2.i1 != ss1.i1) return false;
  const int p1 = SegSamp_to_Padded(ss1);
  const int p2 = SegSamp_to_Padded(ss2);
  if (p1 < 0 || p2 < p1) return false;
  if (pEpoch == nullptr) throw ecError("[ecDataSegments::GetEpoch] Technical error (pEpoch==NULL)");
  // This may move the window, so the column offset below must be taken from iPadBuffStart
  // afterwards. With a window starting at 4800, p1 = 5000 is column 200.
  ConfirmDataBuffer(ss1, ss2);
  const std::size_t n = static_cast<std::size_t>(p2 - p1 + 1);
  for (int c = 0; c < nChan; ++c)
    std::memcpy(pEpoch[c], p2fBuffer[c] + (p1 - iPadBuffStart), sizeof(float) * n);
  return true;
}

void ecDataSegments::EpochPolyDetrend(float** pEpoch, int nEpochSamp, int nOrder) {
  static const std::string sPrefix = "[ecDataSegments::EpochPolyDetrend] ";
  // A negative order switches detrending off. An order of nEpochSamp - 1 could pass through every
  // point and leave nothing, so 10 samples accept orders 0 to 8 and stay unchanged from 9 up.
  if (nOrder < 0 || nOrder >= nEpochSamp - 1) return;
  if (pEpoch == nullptr) throw ecError(sPrefix + "Technical error (pEpoch==NULL)");
  if (nEpochSamp < 1) throw ecError(sPrefix + "Technical error (nEpochSamp<1)");
  ecPolyDetrend1 fit;
  for (int c = 0; c < nChan; ++c) {
    float* row = pEpoch[c];
    // The fit object is shared by all channels and has to be started anew for each, or the sums of
    // the previous channel would carry over.
    fit.Initialize(nOrder, 0, nEpochSamp - 1);
    for (int i = 0; i < nEpochSamp; ++i) fit.Accumulate(i, static_cast<double>(row[i]));
    fit.Solve();
    // The subtraction overwrites the row, so it has to wait until every sample has entered the
    // fit.
    for (int i = 0; i < nEpochSamp; ++i) row[i] = static_cast<float>(row[i] - fit.Evaluate(i));
  }
}

// ---------------------------------------------------------------------------
// Z-occasions

std::vector<OccZ> ecDataSegments::ZOccasions(float fEvent, float fRangeBegin, float fRangeEnd) {
  static const std::string sPrefix = "[ecDataSegments::ZOccasion] ";
  std::vector<OccZ> vOcc;
  // The walk below jumps from segment to segment by binary search, so the
  // cost is the number of segments the range touches, not its length.
  const std::vector<Int02>& v = intPadded.vInterval;
  // Samples outside all segments belong to no piece, however far out they lie.
  RoundedRange r;
  if (!RoundRange(fEvent, fRangeBegin, fRangeEnd, v, bOverlapping, sPrefix, r)) return vOcc;
  const int iBegin = r.iBegin, iEnd = r.iEnd;
  int s = iBegin;
  while (s <= iEnd) {
    const int seg = FindSegment(s);
    if (seg >= 0) {
      const Int02& iv = v[static_cast<std::size_t>(seg)];
      const int last = std::min(iEnd, iv.i2);
      Int02 ss(seg, s - iv.i1);
      vOcc.emplace_back(SegSamp_to_Padded(ss), s - iBegin, last - s + 1, 0);
      if (last >= iEnd) break;
      s = last + 1;
    } else {
      // In a gap: continue at the next segment that starts after s.
      auto it =
          std::upper_bound(v.begin(), v.end(), s, [](int x, const Int02& g) { return x < g.i1; });
      if (it == v.end() || it->i1 > iEnd) break;
      s = it->i1;
    }
  }
  return vOcc;
}

bool ecDataSegments::ZOccasionSimple(OccZ& occ, float fEvent, float fRangeBegin, float fRangeEnd) {
  static const std::string sPrefix = "[ecDataSegments::ZOccasionSimple] ";
  // An event outside the store lies in no segment, however far out it lies.
  RoundedRange r;
  if (!RoundRange(fEvent, fRangeBegin, fRangeEnd, intPadded.vInterval, bOverlapping, sPrefix, r) ||
      !r.bEventInside)
    return false;
  const int iEvent = r.iEvent, iBegin = r.iBegin, iEnd = r.iEnd;

  const int e = Samp_to_SegSamp(iEvent).i1;
  if (e < 0 || e >= nSeg || pnSamp == nullptr) return false;
  Int02 b = Samp_to_SegSamp(iBegin);
  if (b.i1 < 0 || b.i1 > e) return false;
  Int02 t = Samp_to_SegSamp(iEnd);
  if (t.i1 < 0 || t.i1 < e) return false;
  if (b.i1 < e) b = Int02(e, 0);
  if (t.i1 > e) t = Int02(e, pnSamp[e] - 1);
  const int p1 = SegSamp_to_Padded(b);
  const int p2 = SegSamp_to_Padded(t);
  if (p1 < 0 || p2 < p1) return false;
  occ.iPadded = p1;
  occ.iLatIndex = SegSamp_to_Samp(b) - iBegin;
  occ.nSamples = p2 - p1 + 1;
  return true;
}
