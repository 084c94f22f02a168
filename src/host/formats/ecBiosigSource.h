#pragma once
// Recordings read through BioSig: EDF, EDF+ (continuous and discontinuous),
// BDF, GDF, BrainVision and the other formats BioSig reads. Samples come in
// physical units; only the samples asked for are read from the file.
// BrainVision markers are read by our own parser (the marker file named in the
// header), because BioSig drops markers after a "New Segment" without a date.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/ecRecordingSource.h"
#include "host/formats/ecRawChunk.h"

class ecBiosigSource : public ecRecordingSource {
public:
  // Opens the recording; throws ecError naming the file when it cannot be
  // read or has no channels or samples. Channels sampled at another rate
  // than the first data channel are left out.
  static std::unique_ptr<ecBiosigSource> Open(const std::string& sPath);
  ~ecBiosigSource() override;
  ecBiosigSource(const ecBiosigSource&) = delete;
  ecBiosigSource& operator=(const ecBiosigSource&) = delete;

  int NumChannels() const override { return static_cast<int>(m_vLabels.size()); }
  int NumSamples() const override { return m_nSamples; }
  double SamplingInterval() const override { return 1.0 / m_dRate; }
  std::string Label(int iChan) const override { return m_vLabels.at(static_cast<std::size_t>(iChan)); }
  std::string Unit(int iChan) const override { return m_vUnits.at(static_cast<std::size_t>(iChan)); }
  std::string Path() const override { return m_sPath; }
  int Read(int iFirst, int nCount, float* pOut) override;
  // EDF, BDF and GDF: the data records asked for, read and converted into
  // the rows in large parts on the worker pool. Other formats read through
  // Read.
  int ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel) override;
  void GetEvents(ecEventList& list) override;
  // The format's name as BioSig reports it ("EDF", "GDF", "BrainVision", ...).
  std::string FormatName() const { return m_sFormat; }

private:
  ecBiosigSource() = default;
  void* m_pHdr = nullptr;  // BioSig's header; its type stays inside the .cpp
  std::string m_sPath;
  std::string m_sFormat;
  std::vector<std::string> m_vLabels;
  std::vector<std::string> m_vUnits;
  std::vector<int> m_vChannelIndex;  // BioSig channel of each of our channels
  double m_dRate = 0.0;
  int m_nSamples = 0;
  int m_nSPR = 1;  // samples per record
  // EDF, BDF and GDF data records are read directly (BioSig 2.5's reader
  // crashes on reads that do not continue the previous one): per channel its
  // byte offset in a record, data type and scaling.
  bool m_bDirect = false;
  std::uint64_t m_nHeadLen = 0, m_nBytesPerRecord = 0;
  std::vector<std::uint32_t> m_vOffset, m_vType;
  std::vector<double> m_vCal, m_vOff;
  std::FILE* m_pFile = nullptr;
  std::vector<unsigned char> m_vRaw;
  ecRawChunk m_RowChunk;  // data records of ReadRows, reused
  int ReadDirect(int iFirst, int nCount, float* pOut);
  // EDF+/BDF+: the annotations, read by our own code (m_bOwnAnnotations);
  // a continuous file's first record onset (s); a discontinuous file's onset
  // (s) of every data record and the samples that start a record after a gap
  // (segment boundaries).
  struct Annotation {
    double dOnset, dDuration;  // s
    std::string sText;
  };
  bool m_bOwnAnnotations = false;
  bool m_bContinuous = false;
  double m_dFirstOnset = 0.0;
  std::vector<double> m_vRecordOnset;
  std::vector<int> m_vGapSample;
  std::vector<Annotation> m_vAnnotation;
  void ReadRecordOnsets();
};

// Rewrites a recording BioSig reads (with the events BioSig finds in it) as a
// GDF file of 32-bit float channels, through BioSig's own writer. Throws
// ecError naming the file that fails.
void ecBiosigConvertToGdf(const std::string& sSource, const std::string& sTarget);
