#pragma once
// The library's continuous file set as a recording source: the float binary
// data file in slice order, its ".vexa_hdr" header (Slice_Mode) and the event
// file beside the data (data file + ".evt"; a set without one has no events).
// Only the samples asked for are read from the file.
//
//   ecContinuous<float> run(ecCntFileSource::Open("sim.bin"));
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/ecEventList.h"
#include "host/ecRecordingSource.h"
#include "host/formats/ecRawChunk.h"
#include "host/formats/ecVexaHeader.h"

class ecCntFileSource : public ecRecordingSource {
 public:
  // sPath: the header or the data file. Throws ecError naming the file when
  // the header is malformed, the data file's size differs from what the
  // header announces, or the event file cannot be read.
  static std::unique_ptr<ecCntFileSource> Open(const std::string& sPath);
  ~ecCntFileSource() override;
  ecCntFileSource(const ecCntFileSource&) = delete;
  ecCntFileSource& operator=(const ecCntFileSource&) = delete;

  int NumChannels() const override { return m_Header.nChan; }
  int NumSamples() const override { return m_Header.nSlices; }
  double SamplingInterval() const override { return 1.0 / m_Header.dSampleRate; }
  std::string Label(int iChan) const override {
    return m_Header.vsChannel.at(static_cast<std::size_t>(iChan));
  }
  std::string Path() const override { return m_Header.sDataPath; }
  // pOut[c * nCount + k] = channel c at sample iFirst + k.
  int Read(int iFirst, int nCount, float* pOut) override;
  // The slices asked for, read and transposed into the rows in large parts
  // on the worker pool.
  int ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel) override;
  void GetEvents(ecEventList& list) override;

  const ecVexaHeader& Header() const { return m_Header; }

 private:
  ecCntFileSource() = default;
  ecVexaHeader m_Header;
  ecEventList m_Events;
  std::FILE* m_fp = nullptr;
  std::vector<float> m_vBuf;  // slices read at once, reused
  ecRawChunk m_RowChunk;      // slices of ReadRows, reused
};
