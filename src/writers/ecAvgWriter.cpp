/*
 * Holds one channels-by-samples matrix with its names and timing, and turns it into an average
 * file pair on disk. Initialize sets the sizes and allocates; the caller fills the matrix,
 * DetrendAndBaseline alters it in place, and Write streams it out. The flag bExternData runs
 * through the whole class: while it is set, the matrix belongs to the caller and Free leaves it
 * alone. CompareMC_Correlate reduces two matching writers to a third with a single channel.
 */
#include "writers/ecAvgWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"
#include "host/ecArray.h"
#include "host/ecPolyDetrend1.h"
#include "host/ecRunData.h"
#include "writers/ecWriterIO.h"

ecAvgWriter::~ecAvgWriter() { Free(); }

// Reads bExternData to decide ownership, so the flag must still describe the current matrix when
// this runs; change it only afterwards. The names are released in either case.
void ecAvgWriter::Free() {
  if (!bExternData) ecArray::Free(p2fData);
  ecArray::Free(psChannel);
}

void ecAvgWriter::Initialize(int nchan, int nsamp, float samplerate, float fStartLatency) {
  static const std::string sPrefix = "[ecAvgWriter::Initialize] ";
  // Checked before Free, so a rejected call leaves the current contents intact. The negated
  // comparison also turns away a NaN rate.
  if (nchan < 1 || nsamp < 1 || !(samplerate > 0.0f))
    throw ecError(sPrefix + "Technical error (nchan<1 || nsamp<1 || samplerate<=0)");
  Free();
  nChan = nchan;
  nSamp = nsamp;
  fSampRate = samplerate;
  fStartLat = fStartLatency;
  // With external data the pointer stays as set, and the caller's matrix must really have the
  // sizes given here.
  if (!bExternData && !ecArray::Alloc(p2fData, nChan, nSamp))
    throw ecError(sPrefix + "Memory allocation failed (p2fData)");
  if (!ecArray::Alloc(psChannel, nChan))
    throw ecError(sPrefix + "Memory allocation failed (psChannel)");
  for (int c = 0; c < nChan; ++c) psChannel[c] = std::to_string(c + 1);
}

void ecAvgWriter::Initialize(ecRunBaseData<float>* pRun, bool bCopyData) {
  static const std::string sPrefix = "[ecAvgWriter::Initialize] ";
  auto* pAvg = dynamic_cast<ecAverage<float>*>(pRun);
  if (!pAvg) throw ecError(sPrefix + "Time series must be an average.");
  Free();
  nChan = pAvg->WorkingData.nrow();
  nSamp = pAvg->WorkingData.ncol();
  fSampRate = static_cast<float>(1.0 / pAvg->GetSamplingInterval());
  fStartLat = static_cast<float>(pAvg->GetFirstLatency());
  // Cleared only after Free has seen the old value: a caller's matrix is left alone above, and
  // from here on the writer owns what it allocates.
  bExternData = false;
  if (!ecArray::Alloc(p2fData, nChan, nSamp))
    throw ecError(sPrefix + "Memory allocation failed (p2fData)");
  if (!ecArray::Alloc(psChannel, nChan))
    throw ecError(sPrefix + "Memory allocation failed (psChannel)");
  try {
    for (int c = 0; c < nChan; ++c)
      psChannel[c] = pAvg->WorkingData.GetRowLabeledState(c).GetLabel();
  } catch (const std::out_of_range&) {
    throw ecError(sPrefix + "Channel number inconsistency in time series");
  }
  if (bCopyData)
    for (int c = 0; c < nChan; ++c) {
      const float* pRow = pAvg->WorkingData[c];
      std::copy(pRow, pRow + nSamp, p2fData[c]);
    }
}

void ecAvgWriter::SetExternData(float** p) {
  if (!bExternData) ecArray::Free(p2fData);
  p2fData = p;
  if (!p) {
    // Nothing is held any more: a later Initialize allocates an own matrix.
    bExternData = false;
    throw ecError("[ecAvgWriter::SetExternData] Technical error (p2fData == NULL)");
  }
  bExternData = true;
}

// Works in place, and the order matters: subtracting the line shifts each channel's level, so the
// baseline mean has to be taken from the detrended values.
void ecAvgWriter::DetrendAndBaseline() {
  if (!p2fData || nChan < 1 || nSamp < 1) return;
  // A single sample has no trend; the line fit would be underdetermined.
  if (nSamp >= 2) {
    for (int c = 0; c < nChan; ++c) {
      float* x = p2fData[c];
      ecPolyDetrend1 trend;
      trend.Initialize(1, 0, nSamp - 1);
      for (int k = 0; k < nSamp; ++k) trend.Accumulate(k, x[k]);
      trend.Solve();
      for (int k = 0; k < nSamp; ++k) x[k] = static_cast<float>(x[k] - trend.Evaluate(k));
    }
  }
  if (!(fStartLat < 0.0f)) return;
  // Number of samples before latency zero, rounded to the nearest: at 200 Hz and -0.1 s, |-20 -
  // 0.5| = 20.5 truncates to 20, so samples 0 to 19 are averaged and sample 20, at latency zero,
  // is not.
  const double dBase =
      std::fabs(static_cast<double>(fSampRate) * static_cast<double>(fStartLat) - 0.5);
  // Limiting to nSamp while still a double keeps the cast in int range and the sum inside the row
  // when the whole epoch precedes zero.
  const int nBase = dBase >= static_cast<double>(nSamp) ? nSamp : static_cast<int>(dBase);
  // A start less than half a sample before zero gives no baseline samples: at 200 Hz, -0.001 s
  // yields 0.7, hence 0, and the division below must not happen.
  if (nBase <= 0) return;
  for (int c = 0; c < nChan; ++c) {
    float* x = p2fData[c];
    double dSum = 0.0;
    for (int k = 0; k < nBase; ++k) dSum += x[k];
    const double dMean = dSum / nBase;
    for (int k = 0; k < nSamp; ++k) x[k] = static_cast<float>(x[k] - dMean);
  }
}

bool ecAvgWriter::IsCompatible(ecAvgWriter& other) {
  if (fStartLat != other.fStartLat) return false;
  if (ecWriterIO::RoundHalfUp(fSampRate) != ecWriterIO::RoundHalfUp(other.fSampRate)) return false;
  if (nChan != other.nChan || nSamp != other.nSamp) return false;
  for (int c = 0; c < nChan; ++c) {
    const std::string a = psChannel ? psChannel[c] : std::string();
    const std::string b = other.psChannel ? other.psChannel[c] : std::string();
    if (a != b) return false;
  }
  return true;
}

void ecAvgWriter::CompareMC_Correlate(ecAvgWriter& other, ecAvgWriter& out) {
  static const std::string sPrefix = "[cAvgWriter::CompareMC_Correlate] ";
  if (!IsCompatible(other)) throw ecError(sPrefix + "Incompatible comparison data");
  // Across two channels the result could only be 1, -1 or 0, so three are the least that tell
  // anything.
  if (nChan < 3) throw ecError(sPrefix + "Fewer than 3 channels");
  // out is re-initialized below, which would release an input it aliases.
  if (&out == this || &out == &other)
    throw ecError(sPrefix + "Technical error (output aliases input)");
  if (!p2fData || !other.p2fData) throw ecError(sPrefix + "Technical error (p2fData == NULL)");
  out.Initialize(1, nSamp, fSampRate, fStartLat);
  out.psChannel[0] = "corr";
  for (int k = 0; k < nSamp; ++k)
    out.p2fData[0][k] = ecWriterIO::CorrelateAcross(p2fData, other.p2fData, nChan, k);
}

void ecAvgWriter::Write(const std::string& sFile, bool bVariance) {
  static const std::string sPrefix = "[ecAvgWriter::Write] ";
  std::string sData = sFile + (bBinary ? ".bin" : ".txt");
  if (bVariance) sData += ".var";
  if (nChan > 0 && nSamp > 0 && !p2fData)
    throw ecError(sPrefix + "Technical error (p2fData == NULL)");
  const std::string sHeader = sData + ".vexa_hdr";
  if (!bVariance) {
    std::ostringstream os;
    os << "<VEXA_Header>\n"
       << "<DataFileName>" << ecXml::Escape(sData) << "</DataFileName>\n"
       << "<DataDomain>TimeDomain</DataDomain>\n"
       << (bBinary ? "<DataFormat>Float</DataFormat>\n" : "<DataFormat>ASCII</DataFormat>\n")
       << "<MatrixOrientation>Trace_Mode</MatrixOrientation>\n"
       << "<NumChans>" << nChan << "</NumChans>\n"
       << "<SampleRate>" << fSampRate << "</SampleRate>\n"
       << "<RunType>SingleEpoch</RunType>\n"
       << "<NumSlices>" << nSamp << "</NumSlices>\n"
       << "<PreStim>" << fStartLat << "</PreStim>\n"
       << "<NumTrials>1</NumTrials>\n"
       << "<DataType>EvokedPotential</DataType>\n"
       << "<PValues>NA</PValues>\n"
       << "<ChannelList>\n";
    for (int c = 0; c < nChan; ++c)
      os << "<Channel><Name>" << (psChannel ? ecXml::Escape(psChannel[c]) : std::string())
         << "</Name><Type>1024</Type><Scale>1</Scale></Channel>\n";
    os << "</ChannelList>\n"
       << "</VEXA_Header>\n";
    ecWriterIO::WriteTextFile(sHeader, os.str(), sPrefix, "Unable to open for write " + sHeader);
  }
  std::FILE* fp = std::fopen(sData.c_str(), bBinary ? "wb" : "w");
  if (!fp) throw ecError(sPrefix + "Write access failed for " + sData);
  const long long nValues = static_cast<long long>(nChan) * nSamp;
  ecWriterIO::FileStatus st;
  errno = 0;
  if (bBinary) {
    if (nValues > 0) {
      const auto n = static_cast<std::size_t>(nValues);
      st.Check(ecWriterIO::WriteFloatsLE(fp, p2fData[0], n) == n);
    }
  } else {
    for (int c = 0; c < nChan && !st.bFailed; ++c) {
      for (int k = 0; k < nSamp && !st.bFailed; ++k)
        st.Check(std::fprintf(fp, "%15.6e ", static_cast<double>(p2fData[c][k])) >= 0);
      if (!st.bFailed) st.Check(std::fprintf(fp, "\n") >= 0);
    }
  }
  // Runs after a failed write too, so the stream is closed before the removal below; the first
  // error recorded is kept.
  st.Close(fp);
  // Neither file of an incomplete result may stay: together they would look
  // like a whole one.
  if (st.bFailed) {
    std::remove(sData.c_str());
    if (!bVariance) std::remove(sHeader.c_str());
    throw ecError(sPrefix + sData + ": cannot write (" + st.Reason() + ")");
  }
}

std::string ecAvgWriter::SafeNamePart(const std::string& s) {
  std::string r = s;
  // Examples: "a/b" becomes "a_b", ".." becomes "__", "a.b" stays as it is, and an empty text
  // stays empty.
  bool bOnlyDots = !r.empty();
  for (char& ch : r) {
    // The unsigned copy matters: with a signed char, bytes from 0x80 up would be negative and
    // count as control characters. They pass unchanged, so UTF-8 names survive.
    const unsigned char u = static_cast<unsigned char>(ch);
    if (ch == '/' || ch == '\\' || u < 0x20 || u == 0x7F) ch = '_';
    if (ch != '.') bOnlyDots = false;
  }
  if (bOnlyDots)
    for (char& ch : r) ch = '_';
  return r;
}
