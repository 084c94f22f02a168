#pragma once
// Small helpers shared by the writers: rounding as the file formats define it,
// little-endian float output and the correlation across channels.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ecWriterIO {
// truncate(x + 0.5), the rounding the file formats use for rates and
// labels; saturates at the int range, NaN gives 0.
int RoundHalfUp(double x);
// Whole milliseconds of fSeconds (formed in single precision), halves
// rounded away from zero, saturated at the int range, as result file names
// label separations ("250" for 0.25 s, "-250" for -0.25 s).
std::string MillisecondText(float fSeconds);
// A number as messages show it ("%g": 0.25, 0.2504).
std::string NumberText(double d);
// The first two entries of vsLabel that are equal, as indices (i, j), i < j,
// with j the smallest such; (-1, -1) when all differ. Results named by these
// labels would share a file.
std::pair<int, int> FirstSharedLabel(const std::vector<std::string>& vsLabel);
// Writes n floats as IEEE single precision, little-endian, whatever the
// host's byte order. Returns the number of values written.
std::size_t WriteFloatsLE(std::FILE* fp, const float* p, std::size_t n);
// The outcome of the writes into one file: whether one failed, and the error
// number it left (later calls may overwrite errno). Callers clear errno
// before their first write.
struct FileStatus {
  bool bFailed = false;
  int nErr = 0;

  // Records a failure (bOk false) unless an earlier one is recorded.
  void Check(bool bOk);
  // Closes fp: closing flushes what is buffered, where a full disk shows
  // up most often.
  void Close(std::FILE* fp);
  // The error's text, "write error" when none was left.
  std::string Reason() const;
};
// Writes sText as the whole of the file sPath. When it cannot be opened,
// throws sPrefix + sOpenError; when a write fails, removes the file (a cut
// header would still be read as one) and throws
// sPrefix + "sPath: cannot write (reason)".
void WriteTextFile(const std::string& sPath, const std::string& sText, const std::string& sPrefix,
                   const std::string& sOpenError);
// Correlation across the n channels x[c][k] and y[c][k] at sample k, with
// double-precision sums and n - 1 denominators; 0 when either side is
// constant (or not finite).
float CorrelateAcross(const float* const* x, const float* const* y, int n, int k);
// The header of a continuous file set (Slice_Mode) for the data file sData:
// name(c) and type(c) give channel c's name and type word.
void WriteCntHeader(std::ostream& os, const std::string& sData, int nChan, float fSampRate,
                    int nSamp, const std::function<std::string(int)>& name,
                    const std::function<long(int)>& type);
}  // namespace ecWriterIO
