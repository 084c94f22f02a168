// Run data: the identity conditioning chain, continuous reading through a
// recording source, averages, and the in-memory source.
#include "host/ecRunData.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/ecError.h"

namespace {
// How many of the samples [iFirst, iFirst + nCount) lie inside a recording
// of nSamples samples (0 when the range starts outside it).
std::int64_t PartInside(int iFirst, int nCount, std::int64_t nSamples) {
  // A negative start gives 0; the range is not clipped to begin at sample 0. Example with 100
  // samples: iFirst 90, nCount 20 gives min(20, 10) = 10, while iFirst -5 gives 0. The end iFirst
  // + nCount is never formed, so a huge nCount cannot overflow.
  if (iFirst < 0 || iFirst >= nSamples || nCount <= 0) return 0;
  return std::min<std::int64_t>(nCount, nSamples - iFirst);
}
}  // namespace

// ---------------------------------------------------------------------------
// Recording sources: the row request shared by every source

int ecRecordingSource::CheckRowRequest(int iFirst, int nCount, float* const* ppRows,
                                       const int* piChan, int nSel,
                                       const std::string& sPrefix) const {
  // The request is checked before the range, so a bad channel or null row throws even when no
  // sample lies inside the recording. With nSel 0 both pointer arrays may be null.
  if (nSel < 0) throw ecError(sPrefix + "Technical error (nSel<0)");
  if (nSel > 0 && (!ppRows || !piChan))
    throw ecError(sPrefix + "Technical error (ppRows==NULL || piChan==NULL)");
  const int nChan = NumChannels();
  for (int i = 0; i < nSel; ++i) {
    if (piChan[i] < 0 || piChan[i] >= nChan)
      throw ecError(sPrefix + "Technical error (channel " + std::to_string(piChan[i]) + " of " +
                    std::to_string(nChan) + ")");
    if (!ppRows[i]) throw ecError(sPrefix + "Technical error (ppRows[i]==NULL)");
  }
  // The cast loses nothing: the result is at most nCount, itself an int.
  return static_cast<int>(PartInside(iFirst, nCount, NumSamples()));
}

int ecRecordingSource::ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                                int nSel) {
  static const std::string sPrefix = "[ecRecordingSource::ReadRows] ";
  const int n = CheckRowRequest(iFirst, nCount, ppRows, piChan, nSel, sPrefix);
  // Past this point n and the channel count are both at least 1, since a checked channel exists,
  // so the block below is never empty.
  if (n == 0 || nSel == 0) return n;
  const std::size_t nChan = static_cast<std::size_t>(NumChannels());
  const std::size_t nn = static_cast<std::size_t>(n);
  // Every value is written by Read before it is copied, so no clearing.
  std::unique_ptr<float[]> tmp(new (std::nothrow) float[nChan * nn]);
  if (!tmp) throw ecError(sPrefix + "Out of memory reading " + Path());
  // Read is asked for the clipped n, not nCount, so channel c starts at c * n in the block. With n
  // = 10, channel 2 starts at element 20.
  const int got = Read(iFirst, n, tmp.get());
  // This must come before the copy: got bounds it, and a count above n would run into the next
  // channel's samples and past the n values meant for each row.
  if (got < 0 || got > n)
    throw ecError(sPrefix + "Technical error (source returned " + std::to_string(got) +
                  " samples)");
  // The stride stays nn after a short read; only the copied length shrinks to got. Each row is
  // copied on its own, so a channel listed twice simply fills two rows.
  for (int i = 0; i < nSel; ++i) {
    const float* src = tmp.get() + static_cast<std::size_t>(piChan[i]) * nn;
    std::copy(src, src + got, ppRows[i]);
  }
  return got;
}

void ecPPM::ApplyAll(bool /*bUnused*/) {
  if (!m_pRead || !m_pWorking)
    throw ecError("[ecPPM::ApplyAll] Technical error (matrices not attached)");
  // When both pointers name the same matrix the samples are already in place and nothing is
  // copied.
  if (m_pRead != m_pWorking) *m_pWorking = *m_pRead;  // samples and row labels
}

namespace {
// Gives the rows of m the labels and units of the source's channels.
template <class T>
void LabelRows(ecLabeledMatrix<T>& m, ecRecordingSource& src) {
  // Rows beyond the source's channels keep their state. The state is fetched, changed and put back
  // so that its other fields survive.
  for (int c = 0; c < m.nrow() && c < src.NumChannels(); ++c) {
    ecLabeledState s = m.GetRowLabeledState(c);
    s.SetLabel(src.Label(c));
    s.SetDataUnit(src.Unit(c));
    m.SetRowLabeledState(c, s);
  }
}
}  // namespace

// Takes ownership of the source and rebuilds all that depends on it: interval, file description,
// matrix rows, labels and events. The checks run before any member changes, so a rejected source
// leaves the former one in place.
template <class T>
void ecContinuous<T>::SetSource(std::unique_ptr<ecRecordingSource> pSource) {
  static const std::string sPrefix = "[ecContinuous::SetSource] ";
  if (!pSource) throw ecError(sPrefix + "Technical error (pSource==NULL)");
  const double dt = pSource->SamplingInterval();
  // The negated comparison also catches NaN, which a plain dt <= 0 would let through.
  if (!(dt > 0.0) || !std::isfinite(dt))
    throw ecError(sPrefix + "Invalid sampling interval of " + pSource->Path());
  if (pSource->NumChannels() < 0 || pSource->NumSamples() < 0)
    throw ecError(sPrefix + "Invalid channel or sample count of " + pSource->Path());
  // pSource is empty from here on, so the rest goes through m_pSource. A former source is
  // destroyed here.
  m_pSource = std::move(pSource);
  this->m_dSamplingInterval = dt;
  this->m_File.SetNumSlices(m_pSource->NumSamples());
  this->m_File.SetInputFileName(m_pSource->Path());
  this->pFile = &this->m_File;
  const int nChan = m_pSource->NumChannels();
  // Both matrices get their rows now but no columns, so labels and units are available before any
  // samples are read.
  this->ReadMatrix.resize(nChan, 0);
  this->WorkingData.resize(nChan, 0);
  LabelRows(this->ReadMatrix, *m_pSource);
  LabelRows(this->WorkingData, *m_pSource);
  m_pSource->GetEvents(this->EventList);
  // Every source's events pass here: one join marked twice (a format's own
  // marker and a boundary annotation at the same sample) is one boundary.
  this->EventList.MergeCoincidentBoundaries();
  this->EventList.ResetReadPosition();
}

template <class T>
int ecContinuous<T>::ReadCntData(ecLabeledMatrix<T>& m, int iFirst, int nCount) {
  if (!m_pSource)
    throw ecError("[ecContinuous::ReadCntData] Technical error (no recording source)");
  const int nChan = m_pSource->NumChannels();
  // Only the part inside the recording is read; the matrix holds exactly the
  // samples read.
  const std::int64_t n = PartInside(iFirst, nCount, m_pSource->NumSamples());
  // The resize comes before the early return, so a request outside the recording leaves a labelled
  // matrix with no columns instead of earlier samples.
  m.resize(nChan, static_cast<int>(n));
  LabelRows(m, *m_pSource);
  if (n == 0 || nChan == 0) return static_cast<int>(n);
  const int got = m_pSource->Read(iFirst, static_cast<int>(n), m.data());
  if (got < 0 || got > n)
    throw ecError("[ecContinuous::ReadCntData] Technical error (source returned " +
                  std::to_string(got) + " samples)");
  // Example with 2 channels, n = 5 and got = 3: channel 1 starts at element 5 of the old layout
  // but at 3 of the new one. The copy in tmp keeps the old layout readable while m is resized and
  // refilled.
  if (got < n) {
    // Short read: the rows were laid out for n samples; repack them to got.
    std::vector<T> tmp(m.data(),
                       m.data() + static_cast<std::size_t>(nChan) * static_cast<std::size_t>(n));
    m.resize(nChan, got);
    for (int c = 0; c < nChan; ++c)
      std::copy(tmp.begin() + static_cast<std::ptrdiff_t>(c) * n,
                tmp.begin() + static_cast<std::ptrdiff_t>(c) * n + got, m[c]);
  }
  return got;
}

namespace {
// ReadRows or ReadRowsShared of the source, as ReadCntData reads: only the
// part inside the recording.
int ReadSourceRows(ecRecordingSource* pSource,
                   int (ecRecordingSource::*pRead)(int, int, float* const*, const int*, int),
                   int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel) {
  if (!pSource) throw ecError("[ecContinuous::ReadRows] Technical error (no recording source)");
  const std::int64_t n = PartInside(iFirst, nCount, pSource->NumSamples());
  // An empty range returns before the source sees the request, so channels and row pointers go
  // unchecked in that case.
  if (n == 0) return 0;
  // The call through the member pointer is still virtual, so a source's own override runs.
  const int got = (pSource->*pRead)(iFirst, static_cast<int>(n), ppRows, piChan, nSel);
  if (got < 0 || got > n)
    throw ecError("[ecContinuous::ReadRows] Technical error (source returned " +
                  std::to_string(got) + " samples)");
  return got;
}
}  // namespace

template <class T>
int ecContinuous<T>::ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                              int nSel) {
  return ReadSourceRows(m_pSource.get(), &ecRecordingSource::ReadRows, iFirst, nCount, ppRows,
                        piChan, nSel);
}

template <class T>
int ecContinuous<T>::ReadRowsShared(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                                    int nSel) {
  // Concurrent callers share only m_pSource here, so SetSource, which replaces it, must not run at
  // the same time.
  return ReadSourceRows(m_pSource.get(), &ecRecordingSource::ReadRowsShared, iFirst, nCount, ppRows,
                        piChan, nSel);
}

template <class T>
void ecAverage<T>::Initialize(int nChan, int nPoints, double dSamplingInterval,
                              double dFirstLatency) {
  static const std::string sPrefix = "[ecAverage::Initialize] ";
  // All arguments are checked before anything is stored, so a throw leaves the average as it was.
  // The first latency may be negative; it only has to be finite.
  if (nChan < 0 || nPoints < 0) throw ecError(sPrefix + "Technical error (nChan<0 || nPoints<0)");
  if (!(dSamplingInterval > 0.0) || !std::isfinite(dSamplingInterval))
    throw ecError(sPrefix + "Invalid sampling interval");
  if (!std::isfinite(dFirstLatency)) throw ecError(sPrefix + "Invalid first latency");
  this->m_dSamplingInterval = dSamplingInterval;
  m_dFirstLatency = dFirstLatency;
  this->WorkingData.resize(nChan, nPoints);
  this->WorkingData.zero();
  this->ReadMatrix.resize(nChan, 0);
  for (int c = 0; c < nChan; ++c) {
    ecLabeledState s;
    // Default labels count from 1: row 0 is "1".
    s.SetLabel(std::to_string(c + 1));
    this->WorkingData.SetRowLabeledState(c, s);
    this->ReadMatrix.SetRowLabeledState(c, s);
  }
  this->m_File.SetNumSlices(nPoints);
}

// The member templates are defined in this source file, so another element type would need its own
// instantiation here, after the definitions.
template class ecContinuous<float>;
template class ecAverage<float>;

ecMemorySource::ecMemorySource(std::vector<std::vector<float>> vData,
                               std::vector<std::string> vLabels, double dSamplingInterval,
                               ecEventList events, std::string sPath)
    : m_vData(std::move(vData)),
      m_vLabels(std::move(vLabels)),
      m_dInterval(dSamplingInterval),
      m_Events(std::move(events)),
      m_sPath(std::move(sPath)) {
  static const std::string sPrefix = "[ecMemorySource::ecMemorySource] ";
  // The checks read the members because the parameters have already been moved from.
  if (!(m_dInterval > 0.0) || !std::isfinite(m_dInterval))
    throw ecError(sPrefix + "Invalid sampling interval");
  if (m_vLabels.size() != m_vData.size())
    throw ecError(sPrefix + std::to_string(m_vLabels.size()) + " labels for " +
                  std::to_string(m_vData.size()) + " channels");
  if (m_vData.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw ecError(sPrefix + "Too many channels");
  // With no channels the recording has 0 samples.
  const std::size_t n = m_vData.empty() ? 0 : m_vData[0].size();
  // Equal lengths let Read and ReadRows check a range once against m_nSamples and then index any
  // channel with it.
  for (const auto& ch : m_vData)
    if (ch.size() != n) throw ecError(sPrefix + "Channels of different lengths");
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw ecError(sPrefix + "Too many samples");
  m_nSamples = static_cast<int>(n);
}

int ecMemorySource::Read(int iFirst, int nCount, float* pOut) {
  // A range outside the recording returns 0 before pOut is looked at, so a null pointer throws
  // only when there is something to write.
  if (iFirst < 0 || iFirst >= m_nSamples || nCount <= 0) return 0;
  if (!pOut) throw ecError("[ecMemorySource::Read] Technical error (pOut==NULL)");
  const int n = static_cast<int>(
      std::min<std::int64_t>(nCount, static_cast<std::int64_t>(m_nSamples) - iFirst));
  for (std::size_t c = 0; c < m_vData.size(); ++c)
    std::copy(m_vData[c].begin() + iFirst, m_vData[c].begin() + iFirst + n,
              pOut + c * static_cast<std::size_t>(n));
  return n;
}

int ecMemorySource::ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                             int nSel) {
  // Copies straight from the stored channels without a temporary block; this check is what makes
  // the unchecked indexing below valid.
  const int n =
      CheckRowRequest(iFirst, nCount, ppRows, piChan, nSel, "[ecMemorySource::ReadRows] ");
  if (n == 0) return 0;
  for (int i = 0; i < nSel; ++i) {
    const std::vector<float>& ch = m_vData[static_cast<std::size_t>(piChan[i])];
    std::copy(ch.begin() + iFirst, ch.begin() + iFirst + n, ppRows[i]);
  }
  return n;
}

void ecMemorySource::GetEvents(ecEventList& list) {
  // The caller's list is replaced by a copy and m_Events stays unchanged, so repeated calls give
  // the same events. An interval of 0.004 s sets a rate of 250.
  list = m_Events;
  // Event positions are samples of this recording, so its rate is the list's.
  list.SetSamplingRate(static_cast<float>(1.0 / m_dInterval));
  list.ResetReadPosition();
}
