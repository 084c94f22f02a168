/*
 * Collects a continuous recording and its events, and saves them as three files that belong
 * together. Initialize sizes the sample-major matrix, the caller fills it and EventList, and Write
 * produces header, data and events in that order. When writing the data or the events fails, the
 * files of the set are removed before the error is thrown.
 */
#include "writers/ecCntWriter.h"

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "writers/ecWriterIO.h"

ecCntWriter::~ecCntWriter() { Free(); }

void ecCntWriter::Free() {
  if (!bExternData) ecArray::Free(p2fData);
  ecArray::Free(psChannel);
}

void ecCntWriter::Initialize(int nchan, int nsamp, float samplerate) {
  static const std::string sPrefix = "[ecCntWriter::Initialize] ";
  if (nchan < 1 || nsamp < 1 || !(samplerate > 0.0f))
    throw ecError(sPrefix + "Technical error (nchan<1 || nsamp<1 || samplerate<=0)");
  Free();
  nChan = nchan;
  nSamp = nsamp;
  fSampRate = samplerate;
  // Compared exactly, without tolerance: event positions are sample indices, so the list and the
  // matrix must share one rate.
  if (EventList.GetSamplingRate() != samplerate)
    throw ecError(sPrefix + "Technical error (sample rate mismatch)");
  // Samples come first here, the reverse of the average writer, so that each row is one time slice
  // across channels.
  if (!bExternData && !ecArray::Alloc(p2fData, nSamp, nChan))
    throw ecError(sPrefix + "Memory allocation failed (1)");
  if (!ecArray::Alloc(psChannel, nChan)) throw ecError(sPrefix + "Memory allocation failed (2)");
  for (int c = 0; c < nChan; ++c) psChannel[c] = std::to_string(c + 1);
}

void ecCntWriter::SetExternData(float** p) {
  if (!bExternData) ecArray::Free(p2fData);
  p2fData = p;
  if (!p) {
    // Nothing is held any more: a later Initialize allocates an own matrix.
    bExternData = false;
    throw ecError("[ecCntWriter::SetExternData] Technical error (p2fData == NULL)");
  }
  bExternData = true;
}

void ecCntWriter::Write(const std::string& sFile) {
  static const std::string sPrefix = "[ecCntWriter::Write] ";
  const std::string sData = sFile + ".bin";
  const std::string sHeader = sData + ".vexa_hdr";
  const std::string sEvents = sData + ".evt";
  if (nChan > 0 && nSamp > 0 && !p2fData)
    throw ecError(sPrefix + "Technical error (p2fData == NULL)");
  {
    std::ostringstream os;
    ecWriterIO::WriteCntHeader(
        os, sData, nChan, fSampRate, nSamp,
        [&](int c) { return psChannel ? psChannel[c] : std::string(); }, [](int) { return 1024L; });
    ecWriterIO::WriteTextFile(sHeader, os.str(), sPrefix,
                              "Unable to open " + sHeader + " for output");
  }
  std::FILE* fp = std::fopen(sData.c_str(), "wb");
  if (!fp) throw ecError(sPrefix + "Unable to open " + sData + " for output");
  // Zero when either size is missing; the matrix is then not touched, as it may be null, and an
  // empty data file results.
  const std::size_t nValues = nChan > 0 && nSamp > 0 ? static_cast<std::size_t>(nChan) * nSamp : 0;
  const std::size_t nWritten = nValues ? ecWriterIO::WriteFloatsLE(fp, p2fData[0], nValues) : 0;
  // Closed in a statement of its own so that it happens even after a short write; a failed flush
  // also counts as failure.
  const bool bClosed = std::fclose(fp) == 0;
  // What a failure leaves of this set is removed: a header or data file cut
  // short, or a set without its events, would pass for a whole one.
  if (nWritten != nValues || !bClosed) {
    std::remove(sData.c_str());
    std::remove(sHeader.c_str());
    throw ecError(sPrefix + "Data incompletely written to " + sData);
  }
  errno = 0;
  if (!EventList.Write(sEvents)) {
    // Saved at once, because the removals below may change errno.
    const int nErr = errno;
    for (const std::string* p : {&sEvents, &sData, &sHeader}) std::remove(p->c_str());
    throw ecError(sPrefix + sEvents + ": cannot write (" +
                  (nErr != 0 ? std::generic_category().message(nErr) : "write error") + ")");
  }
}
