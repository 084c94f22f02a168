#pragma once
// The library's view of the recording: the selected channels of a continuous
// run restricted to padded segments (the estimation intervals widened by a
// padding), with a sliding buffer that holds a window of those segments.
//
// Four coordinate systems address the same samples:
//   recording sample   int, 0 .. samples of the run - 1
//   segment coordinate Int02 (i1 = segment, i2 = sample within the segment)
//   padded index       int, the padded segments laid end to end
//   unpadded index     int, the estimation intervals (unpad table) laid end to end
//
// Memory stays within nMaxMB_Buff (the buffer) plus nMaxMB_Read (one read
// through the run data) whatever the length of the recording.
#include <iosfwd>
#include <string>
#include <vector>

#include "data/OccZ.h"
#include "foundation/Int02.h"
#include "foundation/Int03.h"
#include "foundation/ecIntervals.h"
#include "foundation/ecLabeledState.h"
#include "host/ecMatrix.h"
#include "host/ecRunData.h"

class ecXml;
class ecEventList;

struct ecDataSegments {
  ecDataSegments();
  virtual ~ecDataSegments();
  // The store owns raw arrays and is never copied.
  ecDataSegments(const ecDataSegments&) = delete;
  ecDataSegments& operator=(const ecDataSegments&) = delete;

  // --- coordinate conversions (no data access) ---------------------------
  // (segment, sample) of the first padded segment holding iSamp, or (-1, 0).
  Int02 Samp_to_SegSamp(int iSamp);
  int SegSamp_to_Samp(const Int02& ss);
  // Padded index of a recording sample, or -1 outside every segment.
  int Samp_to_Padded(int iSamp);
  int Padded_to_Samp(int iPad);
  // (-1, 0) when iPad lies outside 0 .. nSampPadded-1.
  Int02 Padded_to_SegSamp(int iPad);
  // -1 for a coordinate outside the segments.
  int SegSamp_to_Padded(const Int02& ss);
  // ss moved by n padded samples, clamped to the padded range.
  Int02 SegSamp_plus_Padded(Int02 ss, int n);
  // Unpadded index of a coordinate, or -1 when it lies in no unpad entry.
  int SegSamp_to_Unpadded(const Int02& ss);
  // ss2 <= ss1 <= ss3 in (segment, sample) order; throws if ss2 > ss3.
  bool IsBetween(Int02 ss1, Int02 ss2, Int02 ss3);

  // --- counts and names ---------------------------------------------------
  int GetNumSamplesPadded();
  int GetNumSamplesUnpadded();
  int GetMinSamplesPerSegment();
  std::string GetChannelName(int i);

  // --- data access and unpadding -----------------------------------------
  float GetData(int iSeg, int iChan, unsigned int iSamp);
  // v must hold nSampUnpadded elements.
  void UnpadDataChannel(ecVector<float>& v, int iChan);
  void UnpadDataChannel(ecVector<double>& v, int iChan);
  // pPadded holds nSampPadded values, pUnpadded room for nSampUnpadded.
  void UnpadVector(float* pUnpadded, float* pPadded);
  void UnpadVector(double* pUnpadded, double* pPadded);

  // --- filling the store --------------------------------------------------
  // intAvailable = the recording minus its excluded stretches, inside a
  // padding margin of fPadding seconds.
  void FindAvailableIntervals(ecContinuous<float>* pCntArg, float fPadding);
  // Segments = the estimation intervals widened by their padding. The
  // intervals are sorted in place.
  void InitializeData(ecContinuous<float>* pCntArg, std::vector<int>* pvChannel,
                      ecIntervals* pIntervals);
  // One segment of nLat points of an average, starting at latency fStartLat.
  // The whole segment sits in the buffer; no continuous run is needed.
  void InitializeData(ecAverage<float>* pAvg, std::vector<int>* pvChannel, float fStartLat,
                      int nLat);

  // --- epochs and occasions ----------------------------------------------
  // Recording samples iSamp1..iSamp2 of every channel into pEpoch[c][0..];
  // false when the range leaves a segment.
  bool GetEpoch(float** pEpoch, int iSamp1, int iSamp2);
  // Epochs served in batches, the buffer loaded once per batch on the calling
  // thread and then read from several: EpochExtent gives the padded samples
  // p1..p2 of an epoch (false exactly when GetEpoch would refuse it);
  // ConfirmPadded makes the buffer hold p1..p2 (as GetEpoch would, failing in
  // the same way when it cannot); CopyLoaded copies n padded samples from p1
  // of every channel out of the loaded buffer, changing nothing.
  bool EpochExtent(int iSamp1, int iSamp2, int& p1, int& p2);
  void ConfirmPadded(int p1, int p2);
  // Makes the buffer hold the padded ranges vP1[i]..vP2[i], i < n, which one
  // load covers (pLo..pHi, the lowest first and the highest last sample).
  // Where they leave much of that window unused and the source can be read
  // from several threads, only they are read, side by side; the buffer then
  // serves nothing else until its next load. Otherwise as ConfirmPadded(pLo,
  // pHi).
  void ConfirmPaddedRanges(const std::vector<int>& vP1, const std::vector<int>& vP2, int n, int pLo,
                           int pHi);
  // Rows c0 <= c < c1 only (c1 < 0: every channel).
  void CopyLoaded(float** pEpoch, int p1, int n, int c0 = 0, int c1 = -1) const;
  // Whether the n padded samples from p1 are in the buffer now (CopyLoaded
  // would serve them without a load).
  bool IsLoaded(int p1, int n) const;
  // Epochs straight from the recording, past the buffer: where the working
  // data are the samples read (the identity chain) and the source can be
  // read from several threads at once, ReadDirect copies recording samples
  // iSamp .. iSamp + n - 1 of the channels c0 <= c < c1 into pEpoch[c], the
  // very values a load of the buffer would hold, on the calling thread (any
  // thread); the buffer is not touched. An epoch EpochExtent accepts lies in
  // one segment, where its samples are recording samples iSamp1 .. iSamp2.
  bool ReadsDirect() const;
  void ReadDirect(float** pEpoch, int iSamp, int n, int c0, int c1) const;
  // Several runs of recording samples read straight from the recording, side
  // by side on the worker pool in pieces of about 1 MB: run r, recording
  // samples iSamp .. iSamp + n - 1 of every channel c, into ppRows[c] + k.
  struct DirectRun {
    int iSamp, n;
    long long k;
  };
  void ReadDirectRuns(float* const* ppRows, const std::vector<DirectRun>& vRun) const;
  // Padded samples a batch may span so that one load covers it.
  int BatchSpan() const;
  // Subtracts a least-squares polynomial of degree nOrder from every row.
  void EpochPolyDetrend(float** pEpoch, int nEpochSamp, int nOrder);
  // The pieces of the latency range [fRangeBegin, fRangeEnd] around fEvent
  // that lie in the segments, one per segment touched.
  std::vector<OccZ> ZOccasions(float fEvent, float fRangeBegin, float fRangeEnd);
  // The part of the range inside the event's own segment.
  bool ZOccasionSimple(OccZ& occ, float fEvent, float fRangeBegin, float fRangeEnd);

  // --- model-file section and export --------------------------------------
  void WriteXmlBasic(std::ostream& os);
  void ReadXmlBasic(ecXml& xml);
  // Writes the unpadded data (or p2fExtern, channel-major and unpadded) as a
  // continuous file set with the events of the exported stretches.
  void WriteVEXA(const std::string& sFile, ecEventList* pEventList, float** p2fExtern);

  // --- members -------------------------------------------------------------
  int nSeg = 0;
  int nChan = 0;
  int nPadding = 0;
  int* pnSamp = nullptr;  // [nSeg], owned
  ecIntervals intAvailable;
  ecIntervals intPadded;
  int bOverlapping = 1;
  float fSampRate = 0.0f;
  int nSampPadded = 0;
  int nSampUnpadded = 0;
  int nMaxMB_Buff = 650;
  int nMaxMB_Read = 100;
  int nMB_Baseline = 10;
  std::vector<ecLabeledState> vChanLabState;
  ecContinuous<float>* pCnt = nullptr;  // not owned
  std::vector<int> vChannel;
  int nMaxSampBuff = 0;
  int nMaxSampRead = 0;
  int nSampBaseline = 0;
  float** p2fBuffer = nullptr;  // [nChan][nMaxSampBuff], owned
  bool bReload = true;
  Int02 ssBuffStart{-1, 0};
  Int02 ssBuffEnd{-1, 0};
  int iPadBuffStart = 0;
  int iPadBuffEnd = 0;
  // After a load of ranges only: the padded ranges the buffer holds, sorted
  // and apart; empty when it holds its whole window.
  std::vector<Int02> vLoadedRanges;
  std::vector<Int03> vUnpadTable;

 protected:
  void SetUnpadTable(ecIntervals* pIntervals);
  void SetMaxSamp();
  void AllocateData();
  void Free();
  // Makes ss1..ss2 resident, reloading the buffer when needed.
  void ConfirmDataBuffer(Int02 ss1, Int02 ss2);
  void LoadDataBuffer(Int02 ss1, Int02 ss2);

 private:
  // Buffer and baseline sizes from nMaxMB_Buff and nMB_Baseline.
  void SetMaxSampBuffer(const std::string& sPrefix);
  // Padded index of the first sample of every segment, plus the total; kept
  // beside pnSamp so that conversions do not walk the segments.
  void RebuildSegmentStarts();
  bool HasSegmentStarts() const;
  // Segment holding iSamp by binary search over the sorted segments, or -1.
  int FindSegment(int iSamp) const;
  template <class T>
  void UnpadChannelT(ecVector<T>& v, int iChan, const std::string& sPrefix);

  // Whether the buffer holds padded samples p1..p2 (inside its window, and
  // inside one of its ranges after a load of ranges).
  bool Holds(int p1, int p2) const;
  std::vector<int> m_vSegStart;
  bool m_bAverage = false;  // the buffer holds an average, never reloaded
};
