#pragma once
// BrainVision recordings (.vhdr header, binary data file, .vmrk markers) read
// by our own code. BioSig's reader returns wrong samples for reads that do not
// start at the first sample (seen with BioSig 2.5.0), and drops markers after
// a "New Segment" marker without a date.
//
// Supported: DataFormat=BINARY, DataOrientation MULTIPLEXED or VECTORIZED,
// BinaryFormat INT_16, UINT_16, INT_32 or IEEE_FLOAT_32, little-endian or,
// with UseBigEndianOrder=YES, big-endian; the channel resolution scales
// samples to physical units.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/ecRecordingSource.h"
#include "host/formats/ecPreadFile.h"
#include "host/formats/ecRawChunk.h"

class ecBrainVisionSource : public ecRecordingSource {
public:
  // Throws ecError naming the file and the problem.
  static std::unique_ptr<ecBrainVisionSource> Open(const std::string& sHeader);

  int NumChannels() const override { return static_cast<int>(m_vLabels.size()); }
  int NumSamples() const override { return m_nSamples; }
  double SamplingInterval() const override { return m_dInterval; }
  std::string Label(int iChan) const override { return m_vLabels.at(static_cast<std::size_t>(iChan)); }
  std::string Unit(int iChan) const override { return m_vUnits.at(static_cast<std::size_t>(iChan)); }
  std::string Path() const override { return m_sHeader; }
  int Read(int iFirst, int nCount, float* pOut) override;
  // The frames asked for (multiplexed), read and converted in large parts on
  // the worker pool, or each channel's run (vectorized) read at once and then
  // converted on the pool.
  int ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel) override;
  // The same reads and conversions with a staging block of the calling
  // thread's own: positioned reads of the data file change nothing here.
  bool ReadsConcurrently() const override { return true; }
  int ReadRowsShared(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                     int nSel) override;
  void GetEvents(ecEventList& list) override;

private:
  int ReadRowsInto(int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel,
                   ecRawChunk& chunk);
  ecBrainVisionSource() = default;
  std::string m_sHeader, m_sData, m_sMarkers;
  std::vector<std::string> m_vLabels, m_vUnits;
  std::vector<double> m_vResolution;
  double m_dInterval = 0;
  int m_nSamples = 0;
  int m_nBytes = 4;      // bytes per value
  int m_iFormat = 0;     // 0 float32, 1 int16, 2 uint16, 3 int32
  bool m_bVectorized = false;
  bool m_bSwap = false;  // the file's byte order is not this machine's
  std::ifstream m_File;
  std::vector<char> m_vRaw;
  ecPreadFile m_Data;     // the data file again, for ReadRows' parallel reads
  ecRawChunk m_RowChunk;  // raw samples of ReadRows, reused
};
