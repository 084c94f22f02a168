/*
 * Stateless helpers that decide how numbers, labels and bytes look in the result files, plus the
 * error bookkeeping for writing them. FileStatus keeps the first failure of a file: clear errno,
 * pass each write's result to Check, then call Close, and only then look at bFailed. WriteTextFile
 * shows that sequence in full.
 */
#include "writers/ecWriterIO.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"

namespace ecWriterIO {

int RoundHalfUp(double x) {
  const double r = std::trunc(x + 0.5);
  // Tested first, as NaN would fail both range checks and reach the cast, which is undefined for
  // it.
  if (std::isnan(r)) return 0;
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(r);
}

std::string MillisecondText(float fSeconds) {
  // The single-precision product can decide a tie: 0.0025f lies just below 0.0025, but times
  // 1000.0f it rounds to 2.5, which yields 3; a product in double would yield 2.
  const double d = std::trunc(std::fabs(static_cast<double>(fSeconds * 1000.0f)) + 0.5);
  const double r = fSeconds < 0.0f ? -d : d;
  int n = 0;
  if (std::isnan(r))
    n = 0;
  else if (r >= static_cast<double>(INT_MAX))
    n = INT_MAX;
  else if (r <= static_cast<double>(INT_MIN))
    n = INT_MIN;
  else
    n = static_cast<int>(r);
  return std::to_string(n);
}

std::string NumberText(double d) {
  char sBuf[32];
  std::snprintf(sBuf, sizeof sBuf, "%g", d);
  return sBuf;
}

std::pair<int, int> FirstSharedLabel(const std::vector<std::string>& vsLabel) {
  std::unordered_map<std::string, int> first;
  for (int j = 0; j < static_cast<int>(vsLabel.size()); ++j) {
    const auto [it, bNew] = first.emplace(vsLabel[static_cast<std::size_t>(j)], j);
    // Scanning upward, the first label already present ends the search: 100ms, 250ms, 250ms gives
    // (1, 2).
    if (!bNew) return {it->second, j};
  }
  return {-1, -1};
}

std::size_t WriteFloatsLE(std::FILE* fp, const float* p, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::fwrite(p, sizeof(float), n, fp);
  } else {
    // Swap in chunks so that the copy stays small.
    std::vector<std::uint32_t> buf;
    std::size_t nDone = 0;
    while (nDone < n) {
      const std::size_t m = std::min<std::size_t>(n - nDone, 4096);
      buf.resize(m);
      // Swapped as integers in a copy: the caller's data stay unchanged, and reordered bytes are
      // not handled as floats. 1.0f, 0x3F800000, becomes 0x0000803F.
      std::memcpy(buf.data(), p + nDone, m * sizeof(float));
      for (auto& w : buf) w = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
      const std::size_t nw = std::fwrite(buf.data(), sizeof(float), m, fp);
      nDone += nw;
      if (nw != m) break;
    }
    return nDone;
  }
}

void FileStatus::Check(bool bOk) {
  // Later failures are ignored, since they may follow from the first and would replace its errno.
  if (bOk || bFailed) return;
  bFailed = true;
  nErr = errno;
}

void FileStatus::Close(std::FILE* fp) {
  errno = 0;
  Check(std::fclose(fp) == 0);
}

std::string FileStatus::Reason() const {
  return nErr != 0 ? std::generic_category().message(nErr) : "write error";
}

void WriteTextFile(const std::string& sPath, const std::string& sText, const std::string& sPrefix,
                   const std::string& sOpenError) {
  std::FILE* fh = std::fopen(sPath.c_str(), "w");
  if (!fh) throw ecError(sPrefix + sOpenError);
  FileStatus st;
  errno = 0;
  st.Check(std::fwrite(sText.data(), 1, sText.size(), fh) == sText.size());
  st.Close(fh);
  if (st.bFailed) {
    std::remove(sPath.c_str());
    throw ecError(sPrefix + sPath + ": cannot write (" + st.Reason() + ")");
  }
}

float CorrelateAcross(const float* const* x, const float* const* y, int n, int k) {
  double sx = 0, sxx = 0, sy = 0, syy = 0, sxy = 0;
  for (int c = 0; c < n; ++c) {
    const double a = x[c][k], b = y[c][k];
    sx += a;
    sxx += a * a;
    sy += b;
    syy += b * b;
    sxy += a * b;
  }
  // With x = 1, 2, 3 and y = 2, 4, 6 the variances are 1 and 4 and the covariance is 2, so the
  // result is 2 / (2 * 1) = 1.
  const double varx = (sxx - sx * sx / n) / (n - 1);
  const double vary = (syy - sy * sy / n) / (n - 1);
  // Written as negations to catch NaN too, as with n = 1, where 0/0 arises.
  if (!(varx > 0.0) || !(vary > 0.0)) return 0.0f;
  const double cov = (sxy - sy * sx / n) / (n - 1);
  return static_cast<float>(cov / (std::sqrt(vary) * std::sqrt(varx)));
}

void WriteCntHeader(std::ostream& os, const std::string& sData, int nChan, float fSampRate,
                    int nSamp, const std::function<std::string(int)>& name,
                    const std::function<long(int)>& type) {
  // Names are written as entities where they would break the tagged form.
  os << "<VEXA_Header>\n"
     << "<DataFileName>" << ecXml::Escape(sData) << "</DataFileName>\n"
     << "<DataDomain>TimeDomain</DataDomain>\n"
     << "<DataFormat>Float</DataFormat>\n"
     << "<MatrixOrientation>Slice_Mode</MatrixOrientation>\n"
     << "<NumChans>" << nChan << "</NumChans>\n"
     << "<SampleRate>" << fSampRate << "</SampleRate>\n"
     << "<NumSlices>" << nSamp << "</NumSlices>\n"
     << "<RunType>Continuous</RunType>\n"
     << "<PValues>NA</PValues>\n"
     << "<ChannelList>\n";
  for (int c = 0; c < nChan; ++c)
    os << "<Channel><Name>" << ecXml::Escape(name(c)) << "</Name><Type>" << type(c)
       << "</Type><Scale>1</Scale></Channel>\n";
  os << "</ChannelList>\n"
     << "</VEXA_Header>\n";
}

}  // namespace ecWriterIO
