/*
 * Parses two text event formats line by line into an ecEventList whose positions are samples
 * counted from 0. Both readers split a line into fields, check its numbers strictly and hand name,
 * start and duration to ecMapAnnotation, which decides the kind of event. They clear the list
 * before the first event and sort it after the last, so an error in between leaves it partly
 * filled and unsorted. A start outside the recording is an error, while a duration past its end is
 * cut.
 */
#include "host/formats/ecEventFiles.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "foundation/ecError.h"
#include "host/formats/ecEventMapping.h"

namespace {

// Empty fields are kept, which the column checks of the callers rely on: "a,,b" gives three
// fields, "a," gives two, and an empty string gives one empty field.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string::size_type a = 0;
  for (;;) {
    auto b = s.find(sep, a);
    out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) break;
    a = b + 1;
  }
  return out;
}

std::string Trim(const std::string& s) {
  auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  auto b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The whole trimmed text must be a number, so "1.5s" fails. errno is cleared first because strtod
// sets it only on an error. strtod also accepts "inf" and "nan", which the isfinite test turns
// away. v may be overwritten even when the result is false.
bool ParseDouble(const std::string& s, double& v) {
  std::string t = Trim(s);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtod(t.c_str(), &end);
  return errno == 0 && end && *end == '\0' && std::isfinite(v);
}

// Base 10 is fixed, so "010" is 10 and not octal. "12.0" fails at the point, and a value too large
// for long long fails through errno.
bool ParseLong(const std::string& s, long long& v) {
  std::string t = Trim(s);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtoll(t.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

// BrainVision writes "\1" for a comma inside a name or description. One pass,
// so a long run of them costs no more than its length.
std::string CommasRestored(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The length test keeps a lone backslash at the end as it is. The second character is skipped,
    // so "a\12" becomes "a,2".
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '1') {
      r += ',';
      ++i;
    } else {
      r += s[i];
    }
  }
  return r;
}

// iLine 0 stands for the file as a whole and leaves the line number out. Since this never returns,
// callers use the values they checked without a further branch.
[[noreturn]] void Fail(const std::string& sPrefix, const std::string& sPath, int iLine,
                       const std::string& sText) {
  std::string m = sPrefix + sPath;
  if (iLine > 0) m += ", line " + std::to_string(iLine);
  throw ecError(m + ": " + sText);
}

}  // namespace

// Columns are found by name, so their order is free and unknown ones are ignored. Each row that is
// not blank yields one event, is skipped for lack of a name, or ends the read with an error.
void ecReadBidsEvents(const std::string& sPath, double dRate, int nSamples, ecEventList& list) {
  static const std::string sPrefix = "[ecReadBidsEvents] ";
  std::ifstream in(sPath, std::ios::binary);
  if (!in) Fail(sPrefix, sPath, 0, "cannot open the events file");
  // Written as a negation so that NaN is caught too; a test for dRate <= 0 would let it through.
  if (!(dRate > 0) || !std::isfinite(dRate)) Fail(sPrefix, sPath, 0, "the recording has no valid sampling rate");
  std::string line;
  if (!std::getline(in, line)) Fail(sPrefix, sPath, 1, "the file is empty (a header row is required)");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A UTF-8 byte order mark would otherwise stick to the first column name, and "onset" would not
  // be recognised.
  if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
  std::vector<std::string> head = Split(line, '\t');
  int iOnset = -1, iDur = -1, iType = -1, iSample = -1;
  for (int i = 0; i < static_cast<int>(head.size()); ++i) {
    std::string h = Trim(head[i]);
    if (h == "onset") iOnset = i;
    else if (h == "duration") iDur = i;
    else if (h == "trial_type") iType = i;
    else if (h == "sample") iSample = i;
  }
  // A "sample" column alone is enough here; a row with "n/a" in it then fails below, having no
  // onset to fall back on.
  if (iOnset < 0 && iSample < 0) Fail(sPrefix, sPath, 1, "the header has no \"onset\" column");
  if (iType < 0) Fail(sPrefix, sPath, 1, "the header has no \"trial_type\" column");

  list.Clear();
  list.SetSamplingRate(static_cast<float>(dRate));
  int iLine = 1;
  while (std::getline(in, line)) {
    ++iLine;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Trim(line).empty()) continue;
    std::vector<std::string> f = Split(line, '\t');
    // Equal counts also guarantee that the column indices found in the header are valid for this
    // row.
    if (f.size() != head.size())
      Fail(sPrefix, sPath, iLine,
           "expected " + std::to_string(head.size()) + " tab-separated fields, found " +
               std::to_string(f.size()));
    std::string sName = Trim(f[iType]);
    // Skipped before its numbers are parsed, so a malformed onset in an unnamed row is no error.
    if (sName.empty() || sName == "n/a") continue;
    long long iBegin = 0;
    if (iSample >= 0 && Trim(f[iSample]) != "n/a") {
      if (!ParseLong(f[iSample], iBegin)) Fail(sPrefix, sPath, iLine, "\"sample\" is not an integer: " + f[iSample]);
    } else {
      double dOnset;
      if (iOnset < 0 || !ParseDouble(f[iOnset], dOnset))
        Fail(sPrefix, sPath, iLine, "\"onset\" is not a number: " + (iOnset < 0 ? std::string() : f[iOnset]));
      // Range-checked as a real number: a huge onset has no integer sample.
      const double dBegin = std::floor(dOnset * dRate + 0.5);
      // The position is rounded to the nearest sample: 1.2346 s at 1000 Hz gives floor(1235.1) =
      // 1235. An onset of -0.0004 s still rounds to sample 0 and passes. A product that overflowed
      // to infinity fails this test and never reaches the cast.
      if (!(dBegin >= 0.0 && dBegin < static_cast<double>(nSamples)))
        Fail(sPrefix, sPath, iLine, "the event lies outside the recording (onset " + Trim(f[iOnset]) + " s, " +
                                        std::to_string(nSamples) + " samples)");
      iBegin = static_cast<long long>(dBegin);
    }
    // Stays 0 without a duration column or for "n/a"; an empty field, by contrast, is an error.
    double dDur = 0.0;
    if (iDur >= 0) {
      std::string d = Trim(f[iDur]);
      if (d != "n/a" && !ParseDouble(d, dDur)) Fail(sPrefix, sPath, iLine, "\"duration\" is not a number: " + d);
      if (dDur < 0) Fail(sPrefix, sPath, iLine, "\"duration\" is negative");
    }
    // Needed for starts taken from the "sample" column, which have had no range check yet. It also
    // ensures that the cast to int below loses nothing.
    if (iBegin < 0 || iBegin >= nSamples)
      Fail(sPrefix, sPath, iLine,
           "the event lies outside the recording (sample " + std::to_string(iBegin) + " of " +
               std::to_string(nSamples) + ")");
    // A duration past the end of the recording ends with it.
    const double dSamples = std::floor(dDur * dRate + 0.5);
    // Compared as doubles before the cast, since a huge duration would not fit an integer. With
    // 1000 samples at 1000 Hz, a start of 990 and 0.05 s, the 50 samples are cut to 10. A duration
    // under half a sample rounds to 0 and is mapped like a point event.
    const long long nDur = dSamples > static_cast<double>(nSamples - iBegin) ? nSamples - iBegin
                                                                             : static_cast<long long>(dSamples);
    list.AppendOneEvent(ecMapAnnotation(sName, static_cast<int>(iBegin), static_cast<int>(nDur)));
  }
  list.SortEventListInTimelyOrder("");
}

void ecReadBrainVisionMarkers(const std::string& sPath, int nSamples, ecEventList& list) {
  static const std::string sPrefix = "[ecReadBrainVisionMarkers] ";
  std::ifstream in(sPath, std::ios::binary);
  if (!in) Fail(sPrefix, sPath, 0, "cannot open the marker file");
  std::string line;
  bool bMarkers = false;
  int iLine = 0;
  // No rate is read from the marker file, so the one the caller set on the list is saved before
  // Clear and set again after it.
  float fRate = list.GetSamplingRate();
  list.Clear();
  list.SetSamplingRate(fRate);
  while (std::getline(in, line)) {
    ++iLine;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      // Any other section title switches parsing off again, so "Mk" lines count only inside this
      // section.
      bMarkers = (t == "[Marker Infos]");
      continue;
    }
    if (!bMarkers || t.compare(0, 2, "Mk") != 0) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) Fail(sPrefix, sPath, iLine, "a marker line without '='");
    // Only the first '=' separates key from value; later ones stay in the description. Fields
    // after the fourth are accepted but not used.
    std::vector<std::string> f = Split(t.substr(eq + 1), ',');
    if (f.size() < 4) Fail(sPrefix, sPath, iLine, "a marker needs type, description, position and size");
    long long iPos = 0, nSize = 0;
    if (!ParseLong(f[2], iPos)) Fail(sPrefix, sPath, iLine, "the marker position is not an integer");
    if (!ParseLong(f[3], nSize)) Fail(sPrefix, sPath, iLine, "the marker size is not an integer");
    std::string sType = Trim(f[0]);
    // Commas are restored only after the split; done earlier, they would be taken for separators
    // and shift position and size.
    const std::string sDesc = CommasRestored(Trim(f[1]));
    if (iPos < 1 || iPos > nSamples)
      Fail(sPrefix, sPath, iLine, "the marker lies outside the recording (position " + std::to_string(iPos) + ")");
    // Position 1 becomes sample 0, and position nSamples the last sample.
    const long long iBegin = iPos - 1;
    if (sType == "New Segment") {
      if (iBegin == 0) continue;  // the start of the recording is no discontinuity
      // The marker's own description and size are ignored: the fixed name is what ecMapAnnotation
      // recognises as a boundary.
      list.AppendOneEvent(ecMapAnnotation("New Segment", static_cast<int>(iBegin), 0));
      continue;
    }
    std::string sName = sDesc.empty() ? sType : sDesc;
    // Sizes 0 and 1 both mean a point and become duration 0, as a duration of 1 would be mapped as
    // an extent.
    long long nDur = nSize <= 1 ? 0 : nSize;
    if (nDur > nSamples - iBegin) nDur = nSamples - iBegin;
    list.AppendOneEvent(ecMapAnnotation(sName, static_cast<int>(iBegin), static_cast<int>(nDur)));
  }
  list.SortEventListInTimelyOrder("");
}
