// Event list: time order, sequential reading, exclusion queries and the
// event file.
//
// The event file is UTF-8 text with LF line ends (CRLF is accepted on reading),
// one record per line, fields separated by one TAB:
//
//   # ervm events<TAB>rate<TAB>250
//   name<TAB>begin<TAB>end<TAB>type<TAB>code<TAB>mask<TAB>exclusion<TAB>boundary
//   Stim A<TAB>5000<TAB>5000<TAB>2<TAB>0<TAB>65280<TAB>-1<TAB>0
//   Boundary<TAB>12000<TAB>12000<TAB>0<TAB>0<TAB>65280<TAB>0<TAB>1
//
// Line 1 identifies the file and gives the sampling rate in Hz (the shortest
// text that reads back as the same float; 0 when unknown). Line 2 names the
// columns. Then one event per line, in list order:
//   name       any text; TAB, LF, CR and backslash are written as \t, \n, \r
//              and \\ (blanks are kept as they are)
//   begin, end first and last sample (int, end >= begin; equal for a point event)
//   type, code, mask   the event's words, decimal
//   exclusion  the exclusion level: -1 for an ordinary event, 0 or more for an
//              excluded stretch of data
//   boundary   1 for a segment boundary (an excluded stretch at a temporal
//              discontinuity), else 0
// Empty lines are ignored. Numbers may carry surrounding blanks.
// docs/event-file.md describes the same format for users.
#include "host/ecEventList.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>
#include <locale>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/ecError.h"

namespace {

const char* const kSignature = "# ervm events";
const char* const kColumns = "name\tbegin\tend\ttype\tcode\tmask\texclusion\tboundary";
constexpr int kNumColumns = 8;

std::string EscapeName(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// False on an unknown or unfinished escape.
bool UnescapeName(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class N>
bool ParseNumber(std::string_view s, N& v) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t start = 0;
  for (;;) {
    const std::size_t t = line.find('\t', start);
    if (t == std::string_view::npos) {
      f.push_back(line.substr(start));
      return f;
    }
    f.push_back(line.substr(start, t - start));
    start = t + 1;
  }
}

}  // namespace

void ecEventList::SortEventListInTimelyOrder(const std::string& /*sUnused*/) {
  std::stable_sort(m_vEvents.begin(), m_vEvents.end(), [](const ecEvent& a, const ecEvent& b) {
    if (a.GetBeginSample() != b.GetBeginSample()) return a.GetBeginSample() < b.GetBeginSample();
    return a.GetEndSample() < b.GetEndSample();
  });
}

int ecEventList::MergeCoincidentBoundaries() {
  auto counts = [](const ecEvent& e) { return e.IsSegmentBoundary() && e.ExclusionLevel() >= 0; };
  // Most lists hold no such pair: they are left as they are, read position included.
  std::unordered_set<int> seen;
  bool bAny = false;
  for (const ecEvent& e : m_vEvents)
    if (counts(e) && !seen.insert(e.GetBeginSample()).second) {
      bAny = true;
      break;
    }
  if (!bAny) return 0;
  // Begin sample of each boundary kept -> its index among the events kept.
  std::unordered_map<int, std::size_t> kept;
  std::vector<ecEvent> vKept;
  vKept.reserve(m_vEvents.size());
  for (ecEvent& e : m_vEvents) {
    if (counts(e)) {
      auto [it, bNew] = kept.emplace(e.GetBeginSample(), vKept.size());
      if (!bNew) {
        ecEvent& k = vKept[it->second];
        k.SetEndSample(std::max(k.GetEndSample(), e.GetEndSample()));
        continue;
      }
    }
    vKept.push_back(std::move(e));
  }
  const int nRemoved = static_cast<int>(m_vEvents.size() - vKept.size());
  m_vEvents.swap(vKept);
  m_iRead = 0;
  return nRemoved;
}

ecEvent* ecEventList::GetNextEvent(bool /*bUnused*/) {
  if (m_iRead >= m_vEvents.size()) return nullptr;
  return &m_vEvents[m_iRead++];
}

bool ecEventList::IsOverlappingExclude(int iFirst, int iLast, bool /*bUnused*/) const {
  if (iFirst > iLast) std::swap(iFirst, iLast);
  for (const ecEvent& e : m_vEvents) {
    if (e.ExclusionLevel() < 0) continue;
    const int b = std::min(e.GetBeginSample(), e.GetEndSample());
    const int en = std::max(e.GetBeginSample(), e.GetEndSample());
    if (b <= iLast && en >= iFirst) return true;
  }
  return false;
}

bool ecEventList::Write(const std::string& sPath) const {
  // An event that could not be read back is refused before the file is touched.
  for (const ecEvent& e : m_vEvents)
    if (e.GetEndSample() < e.GetBeginSample()) return false;
  std::ofstream os(sPath, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!os) return false;
  os.imbue(std::locale::classic());  // no digit grouping whatever the global locale
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, m_fSamplingRate);
  if (ec != std::errc()) return false;
  os << kSignature << "\trate\t" << std::string_view(buf, static_cast<std::size_t>(p - buf))
     << '\n';
  os << kColumns << '\n';
  for (const ecEvent& e : m_vEvents) {
    os << EscapeName(e.GetEventName()) << '\t' << e.GetBeginSample() << '\t' << e.GetEndSample()
       << '\t' << e.GetType() << '\t' << e.GetCode() << '\t' << e.GetMask() << '\t'
       << e.ExclusionLevel() << '\t' << (e.IsSegmentBoundary() ? 1 : 0) << '\n';
  }
  os.flush();
  const bool ok = static_cast<bool>(os);
  os.close();
  return ok && !os.fail();
}

void ecEventList::Read(const std::string& sPath) {
  static const std::string sPrefix = "[ecEventList::Read] ";
  std::ifstream is(sPath, std::ios::in | std::ios::binary);
  if (!is) throw ecError(sPrefix + "Unable to open " + sPath + " for reading");
  auto fail = [&](long nLine, const std::string& sWhat) {
    throw ecError(sPrefix + sPath + ", line " + std::to_string(nLine) + ": " + sWhat);
  };

  std::vector<ecEvent> events;
  float fRate = 0.0f;
  std::string line;
  long nLine = 0;
  int nHeader = 0;  // header lines seen
  while (std::getline(is, line)) {
    ++nLine;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (nHeader == 0 && nLine == 1 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
      line.erase(0, 3);  // a byte-order mark from an editor
    if (line.empty()) continue;
    const std::string_view sv(line);
    if (nHeader == 0) {
      const auto f = SplitTabs(sv);
      if (f.size() != 3 || f[0] != kSignature || f[1] != "rate")
        fail(nLine, "not an event file (expected \"# ervm events<TAB>rate<TAB><Hz>\")");
      double d = 0.0;
      if (!ParseNumber(f[2], d) || !std::isfinite(d) || d < 0.0 || d > 3.4e38)
        fail(nLine, "invalid sampling rate \"" + std::string(f[2]) + "\"");
      fRate = static_cast<float>(d);
      ++nHeader;
      continue;
    }
    if (nHeader == 1) {
      if (sv != kColumns)
        fail(nLine,
             "unexpected column header (expected name, begin, end, type, code, mask, exclusion, "
             "boundary)");
      ++nHeader;
      continue;
    }
    const auto f = SplitTabs(sv);
    if (static_cast<int>(f.size()) != kNumColumns)
      fail(nLine, std::to_string(f.size()) + " fields where " + std::to_string(kNumColumns) +
                      " are expected");
    std::string sName;
    if (!UnescapeName(f[0], sName)) fail(nLine, "invalid escape sequence in the name");
    int iBegin = 0, iEnd = 0, nExcl = 0, nBoundary = 0;
    long nType = 0, nCode = 0, nMask = 0;
    if (!ParseNumber(f[1], iBegin))
      fail(nLine, "invalid begin sample \"" + std::string(f[1]) + "\"");
    if (!ParseNumber(f[2], iEnd)) fail(nLine, "invalid end sample \"" + std::string(f[2]) + "\"");
    if (iEnd < iBegin)
      fail(nLine,
           "end sample " + std::to_string(iEnd) + " before begin sample " + std::to_string(iBegin));
    if (!ParseNumber(f[3], nType)) fail(nLine, "invalid type \"" + std::string(f[3]) + "\"");
    if (!ParseNumber(f[4], nCode)) fail(nLine, "invalid code \"" + std::string(f[4]) + "\"");
    if (!ParseNumber(f[5], nMask)) fail(nLine, "invalid mask \"" + std::string(f[5]) + "\"");
    if (!ParseNumber(f[6], nExcl) || nExcl < -1)
      fail(nLine, "invalid exclusion level \"" + std::string(f[6]) + "\" (-1 or more)");
    if (!ParseNumber(f[7], nBoundary) || (nBoundary != 0 && nBoundary != 1))
      fail(nLine, "invalid boundary flag \"" + std::string(f[7]) + "\" (0 or 1)");
    ecEvent e(sName, iBegin, iEnd);
    e.SetType(nType);
    e.SetCode(nCode);
    e.SetMask(nMask);
    e.SetExclusionLevel(nExcl);
    e.SetSegmentBoundary(nBoundary == 1);
    events.push_back(e);
  }
  if (is.bad()) throw ecError(sPrefix + "Read error in " + sPath);
  if (nHeader < 2) throw ecError(sPrefix + sPath + ": not an event file (header lines missing)");
  // Only a complete, valid file replaces the list.
  m_vEvents.swap(events);
  m_iRead = 0;
  m_fSamplingRate = fRate;
}
