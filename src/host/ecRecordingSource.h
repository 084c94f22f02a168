#pragma once
// Where a continuous run reads its samples from: memory, the native continuous
// file set, or a BioSig-readable recording. A source reads only the samples
// asked for, so memory stays bounded whatever the length of the recording.
#include <memory>
#include <string>
#include <vector>

#include "host/ecEventList.h"

class ecRecordingSource {
 public:
  virtual ~ecRecordingSource() = default;
  virtual int NumChannels() const = 0;
  virtual int NumSamples() const = 0;
  virtual double SamplingInterval() const = 0;  // seconds
  virtual std::string Label(int iChan) const = 0;
  virtual std::string Unit(int iChan) const {
    (void)iChan;
    return "";
  }
  virtual std::string Path() const { return ""; }
  // Reads samples [iFirst, iFirst + nCount) of every channel into
  // pOut[c * nCount + k], in physical units. Returns the number of samples
  // read (fewer at the end of the recording, 0 outside it).
  virtual int Read(int iFirst, int nCount, float* pOut) = 0;
  // Reads samples [iFirst, iFirst + nCount) of the channels piChan[0 .. nSel)
  // straight into rows: ppRows[i][k] = sample iFirst + k of channel
  // piChan[i], the very values Read gives. Channels may come in any order and
  // more than once. Returns the number of samples read, as Read does (with
  // nSel == 0 the number that lies inside the recording); should a file end
  // early, rows past that number may have been written. Throws ecError for
  // a channel outside the recording. This version reads every channel
  // through Read into a temporary block; sources override it to convert
  // their raw samples into the rows directly.
  virtual int ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel);
  // Whether ReadRowsShared may be called from several threads at once.
  virtual bool ReadsConcurrently() const { return false; }
  // ReadRows for callers on several threads at once, on sources that
  // ReadsConcurrently (anywhere else it is ReadRows): the same values, read
  // without changing anything the source holds, on the calling thread.
  virtual int ReadRowsShared(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                             int nSel) {
    return ReadRows(iFirst, nCount, ppRows, piChan, nSel);
  }
  // The recording's own events, in samples, with the sampling rate set.
  virtual void GetEvents(ecEventList& list) {
    list.Clear();
    list.SetSamplingRate(static_cast<float>(1.0 / SamplingInterval()));
  }

 protected:
  // The part of [iFirst, iFirst + nCount) inside the recording (0 when none),
  // after checking the row request: pointers present, channels in range.
  // sPrefix names the caller in the message.
  int CheckRowRequest(int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel,
                      const std::string& sPrefix) const;
};

// A recording held in memory (tests, simulations). Data are channel-major:
// vData[c][k].
class ecMemorySource : public ecRecordingSource {
 public:
  ecMemorySource(std::vector<std::vector<float>> vData, std::vector<std::string> vLabels,
                 double dSamplingInterval, ecEventList events = ecEventList(),
                 std::string sPath = "memory");
  int NumChannels() const override { return static_cast<int>(m_vData.size()); }
  int NumSamples() const override { return m_nSamples; }
  double SamplingInterval() const override { return m_dInterval; }
  std::string Label(int iChan) const override {
    return m_vLabels.at(static_cast<std::size_t>(iChan));
  }
  std::string Path() const override { return m_sPath; }
  int Read(int iFirst, int nCount, float* pOut) override;
  int ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel) override;
  // Copies out of memory that nothing changes while the source lives (its
  // own ReadRows, whatever a derived source makes of that one).
  bool ReadsConcurrently() const override { return true; }
  int ReadRowsShared(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                     int nSel) override {
    return ecMemorySource::ReadRows(iFirst, nCount, ppRows, piChan, nSel);
  }
  void GetEvents(ecEventList& list) override;

 private:
  std::vector<std::vector<float>> m_vData;
  std::vector<std::string> m_vLabels;
  double m_dInterval;
  ecEventList m_Events;
  std::string m_sPath;
  int m_nSamples = 0;
};
