#pragma once
// Host run data: a continuous recording or an average, its labelled working
// data, the read matrix that ReadCntData fills, the conditioning chain, the
// event list and the file object.
#include <memory>
#include <string>
#include <typeinfo>

#include "host/ecEventList.h"
#include "host/ecLabeledMatrix.h"
#include "host/ecRecordingSource.h"

// The file object of a run: sample count and path of the recording.
class CFilelib {
 public:
  CFilelib() = default;
  CFilelib(int nSlices, std::string sPath) : m_nSlices(nSlices), m_sPath(std::move(sPath)) {}
  int GetNumSlices() const { return m_nSlices; }
  std::string GetInputFileName() const { return m_sPath; }
  void SetNumSlices(int n) { m_nSlices = n; }
  void SetInputFileName(const std::string& s) { m_sPath = s; }

 private:
  int m_nSlices = 0;
  std::string m_sPath;
};

// Conditioning chain from the read matrix to the working data. The base chain
// is the identity: WorkingData becomes a copy of the samples just read.
class ecPPM {
 public:
  virtual ~ecPPM() = default;
  void Attach(ecLabeledMatrix<float>* pRead, ecLabeledMatrix<float>* pWorking) {
    m_pRead = pRead;
    m_pWorking = pWorking;
  }
  virtual void ApplyAll(bool bUnused);
  // True for this identity chain itself, false for every chain derived from
  // it: only then may samples bypass ApplyAll.
  bool IsIdentity() const { return typeid(*this) == typeid(ecPPM); }

 protected:
  ecLabeledMatrix<float>* m_pRead = nullptr;
  ecLabeledMatrix<float>* m_pWorking = nullptr;
};

template <class T>
class ecRunBaseData {
 public:
  ecRunBaseData() { m_pPPM->Attach(&ReadMatrix, &WorkingData); }
  virtual ~ecRunBaseData() = default;
  ecRunBaseData(const ecRunBaseData&) = delete;
  ecRunBaseData& operator=(const ecRunBaseData&) = delete;

  virtual bool IsContinuous() const = 0;

  double GetSamplingInterval() const { return m_dSamplingInterval; }
  void SetSamplingInterval(double d) { m_dSamplingInterval = d; }
  ecPPM& GetPPM() { return *m_pPPM; }
  // Replaces the conditioning chain (identity by default).
  void SetPPM(std::unique_ptr<ecPPM> p) {
    m_pPPM = std::move(p);
    m_pPPM->Attach(&ReadMatrix, &WorkingData);
  }
  ecEventList& GetEventList() { return EventList; }

  ecLabeledMatrix<T> WorkingData;  // one row per channel
  ecLabeledMatrix<T> ReadMatrix;   // filled by ReadCntData
  ecEventList EventList;
  CFilelib* pFile = &m_File;

 protected:
  double m_dSamplingInterval = 0.0;
  std::unique_ptr<ecPPM> m_pPPM = std::make_unique<ecPPM>();
  CFilelib m_File;
};

template <class T>
class ecContinuous : public ecRunBaseData<T> {
 public:
  ecContinuous() = default;
  // Takes the source: sampling interval, file object, row labels and units of
  // the read matrix and working data (0 columns), and the recording's events,
  // with one segment boundary per sample (MergeCoincidentBoundaries).
  explicit ecContinuous(std::unique_ptr<ecRecordingSource> pSource) {
    SetSource(std::move(pSource));
  }
  void SetSource(std::unique_ptr<ecRecordingSource> pSource);
  bool IsContinuous() const override { return true; }
  ecRecordingSource* GetSource() { return m_pSource.get(); }

  // Reads nCount samples from iFirst into m (resized to channels x samples
  // read, rows labelled as the source's channels); returns the number of
  // samples read: fewer at the end of the recording, 0 when iFirst lies
  // outside it or nCount <= 0. Only the samples asked for are read. Throws
  // ecError when no source is set.
  int ReadCntData(ecLabeledMatrix<T>& m, int iFirst, int nCount);
  // Reads nCount samples from iFirst of the source channels piChan[0 ..
  // nSel) straight into ppRows[i] (rows of at least nCount values), past the
  // read matrix and the conditioning chain. The same bounds as ReadCntData:
  // only the part inside the recording is read; returns the number of
  // samples read. Throws ecError when no source is set or a channel lies
  // outside the recording.
  int ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel);
  // ReadRows from several threads at once, where the source can
  // (ReadsConcurrently): the same bounds and checks.
  bool ReadsConcurrently() const { return m_pSource && m_pSource->ReadsConcurrently(); }
  int ReadRowsShared(int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel);

 private:
  std::unique_ptr<ecRecordingSource> m_pSource;
};

// An average: WorkingData holds channels x points, with the latency of the
// first point.
template <class T>
class ecAverage : public ecRunBaseData<T> {
 public:
  bool IsContinuous() const override { return false; }
  int GetNumPoints() const { return this->WorkingData.ncol(); }
  double GetFirstLatency() const { return m_dFirstLatency; }
  void SetFirstLatency(double d) { m_dFirstLatency = d; }
  // Sizes the working data and labels the rows.
  void Initialize(int nChan, int nPoints, double dSamplingInterval, double dFirstLatency);

 private:
  double m_dFirstLatency = 0.0;
};
