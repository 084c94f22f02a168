#include "foundation/ecXml.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>

namespace {

// Where one element lies in the text: content [iBegin, iEnd), and iAfter just
// past its closing tag.
struct ElementPos {
  size_t iBegin = 0;
  size_t iEnd = 0;
  size_t iAfter = 0;
};

// A name that is empty or holds a bracket or slash could match across tag borders, so FindElement
// treats it as not found.
bool IsValidTag(const std::string& sTag) {
  if (sTag.empty()) return false;
  for (char c : sTag)
    if (c == '<' || c == '>' || c == '/') return false;
  return true;
}

// The text the reader may look at: nothing when the pointer is null or the
// size is not positive.
std::string_view View(const char* pText, int nSize) {
  if (pText == nullptr || nSize <= 0) return {};
  return std::string_view(pText, static_cast<size_t>(nSize));
}

// Finds the first element `sTag` whose opening tag starts at or after iPos,
// and its matching closing tag (same-named elements nested inside it are
// skipped). An element without a matching closing tag is not found.
bool FindElement(std::string_view text, const std::string& sTag, size_t iPos, ElementPos& pos) {
  if (!IsValidTag(sTag) || iPos >= text.size()) return false;
  const std::string sOpen = "<" + sTag + ">";
  const std::string sClose = "</" + sTag + ">";
  const size_t iOpen = text.find(sOpen, iPos);
  if (iOpen == std::string_view::npos) return false;
  const size_t iBegin = iOpen + sOpen.size();
  size_t q = iBegin;
  int nDepth = 1;
  for (;;) {
    const size_t iClose = text.find(sClose, q);
    if (iClose == std::string_view::npos) return false;
    // Count openings of the same name before this closing tag only, so
    // the search never runs past it.
    std::string_view between = text.substr(q, iClose - q);
    size_t k = 0;
    int nOpened = 0;
    while ((k = between.find(sOpen, k)) != std::string_view::npos) {
      ++nOpened;
      k += sOpen.size();
    }
    // nDepth counts openings still waiting for their closing tag. With one same-named element
    // nested inside, the first closing tag has one opening before it, giving 1 + 1 - 1 = 1, so the
    // search goes on; the second has none, giving 1 + 0 - 1 = 0, and is the match.
    nDepth += nOpened - 1;
    if (nDepth <= 0) {
      pos.iBegin = iBegin;
      pos.iEnd = iClose;
      pos.iAfter = iClose + sClose.size();
      return true;
    }
    q = iClose + sClose.size();
  }
}

std::string_view Trim(std::string_view s) {
  // The cast is needed because isspace is undefined for negative char values, which bytes above
  // 127 can be.
  auto isWhite = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && isWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Removes one leading '+' (the stream never writes it, people do).
bool StripPlus(std::string_view& s) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars accepts a minus but no plus, so the plus is dropped here. Without this check
    // "+-5" would then pass as -5.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  }
  return !s.empty();
}

// The whole (trimmed) text as a decimal integer, clamped to the range of
// long long; false when it is not one.
bool ParseInteger(std::string_view s, long long& v) {
  s = Trim(s);
  if (!StripPlus(s)) return false;
  const char* pEnd = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), pEnd, v);
  // from_chars stops at the first character that does not fit, so "12x" is refused here. A number
  // that is too large is still consumed to its end and reaches the clamp below.
  if (p != pEnd) return false;
  if (ec == std::errc::result_out_of_range) {
    v = (s.front() == '-') ? LLONG_MIN : LLONG_MAX;
    return true;
  }
  return ec == std::errc();
}

// The power of ten of the leading nonzero digit of a decimal number that
// from_chars has accepted (sign, digits, optional point and exponent),
// saturated far beyond any floating-point range.
long long DecimalOrder(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  const std::size_t iExp = std::min(s.find_first_of("eE"), s.size());
  long long nBefore = 0;      // digits before the point, from the first nonzero one
  long long nZerosAfter = 0;  // zeros after the point before the first nonzero digit
  bool bNonzero = false, bPoint = false;
  for (; i < iExp; ++i) {
    const char c = s[i];
    if (c == '.') {
      bPoint = true;
    } else if (!bPoint) {
      if (bNonzero || c != '0') {
        bNonzero = true;
        if (nBefore < 1000000000) ++nBefore;
      }
    } else if (!bNonzero) {
      if (c != '0')
        bNonzero = true;
      else if (nZerosAfter < 1000000000)
        ++nZerosAfter;
    }
  }
  long long nExp = 0;
  if (iExp + 1 < s.size()) {
    std::string_view e = s.substr(iExp + 1);
    const bool bNeg = e.front() == '-';
    if (e.front() == '-' || e.front() == '+') e.remove_prefix(1);
    const auto [pe, ece] = std::from_chars(e.data(), e.data() + e.size(), nExp);
    (void)pe;
    if (ece == std::errc::result_out_of_range || nExp > 1000000000) nExp = 1000000000;
    if (bNeg) nExp = -nExp;
  }
  return (nBefore > 0 ? nBefore - 1 : -(nZerosAfter + 1)) + nExp;
}

bool ParseDouble(std::string_view s, double& v) {
  if (!StripPlus(s)) return false;
  const char* pEnd = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), pEnd, v);
  if (p != pEnd) return false;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range: too small (zero) or too large (infinite), by the
    // decimal order of the number, which both the digits and the exponent
    // set (0.000...1 is tiny, 1000...0e-5 huge); the sign is kept.
    const double mag = DecimalOrder(s) < 0 ? 0.0 : std::numeric_limits<double>::infinity();
    v = (s.front() == '-') ? -mag : mag;
    return true;
  }
  return ec == std::errc();
}

bool ParseFloat(std::string_view s, float& v) {
  if (!StripPlus(s)) return false;
  const char* pEnd = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), pEnd, v);
  if (p != pEnd) return false;
  if (ec == std::errc::result_out_of_range) {
    // The double's wider range tells too large from too small: "1e39" exceeds the float maximum
    // and becomes infinity, while "1e-50" is an ordinary double that the cast turns into 0.
    double d = 0.0;
    if (!ParseDouble(s, d)) return false;
    if (d > std::numeric_limits<float>::max()) {
      v = std::numeric_limits<float>::infinity();
    } else if (d < -std::numeric_limits<float>::max()) {
      v = -std::numeric_limits<float>::infinity();
    } else {
      v = static_cast<float>(d);
    }
    return true;
  }
  return ec == std::errc();
}

}  // namespace

ecXml::ecXml() = default;

ecXml::ecXml(const ecXml& other) { *this = other; }

ecXml& ecXml::operator=(const ecXml& other) {
  if (this == &other) return *this;
  if (other.m_bOwned) {
    m_sOwned = other.m_sOwned;
    // The pointer must refer to this object's own copy, since the other's text goes away when that
    // reader is freed or destroyed.
    m_pText = m_sOwned.data();
    m_bOwned = true;
  } else {
    m_sOwned.clear();
    // A borrowed buffer stays shared, so it must outlive both readers.
    m_pText = other.m_pText;
    m_bOwned = false;
  }
  m_iPos = other.m_iPos;
  m_nSize = other.m_nSize;
  m_bFullFledged = other.m_bFullFledged;
  return *this;
}

bool ecXml::Read(const std::string& sPath) {
  Free();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(sPath, ec)) return false;
  const auto nBytes = std::filesystem::file_size(sPath, ec);
  // Sizes and positions are ints, so larger files are refused. The reader has been emptied by
  // then, so a failed read does not keep the earlier text.
  if (ec || nBytes >= static_cast<std::uintmax_t>(INT_MAX)) return false;
  std::ifstream in(sPath, std::ios::binary);
  if (!in) return false;
  std::string s(static_cast<size_t>(nBytes), '\0');
  if (nBytes > 0 && !in.read(s.data(), static_cast<std::streamsize>(nBytes))) return false;
  SetText(s);
  // Must follow SetText, which clears this flag through Free.
  m_bFullFledged = true;
  return true;
}

void ecXml::SetText(const std::string& sText) {
  Free();
  // A text too long for an int size leaves the reader empty, with no other sign to the caller.
  if (sText.size() >= static_cast<size_t>(INT_MAX)) return;
  m_sOwned = sText;
  m_pText = m_sOwned.data();
  m_nSize = static_cast<int>(m_sOwned.size());
  m_bOwned = true;
}

// The result holds its own copy of the content and starts at position 0, so it stays usable after
// this reader changes or frees its text. If the element is not found, the result is empty and this
// reader's position stays put.
ecXml ecXml::Sub(const std::string& sTag) {
  ecXml sub;
  ElementPos pos;
  const std::string_view text = View(m_pText, m_nSize);
  if (!FindElement(text, sTag, static_cast<size_t>(m_iPos < 0 ? 0 : m_iPos), pos)) return sub;
  sub.SetText(std::string(text.substr(pos.iBegin, pos.iEnd - pos.iBegin)));
  m_iPos = static_cast<int>(pos.iAfter);
  return sub;
}

bool ecXml::TagExists(const std::string& sTag) {
  ElementPos pos;
  // Searches from 0 whatever the current position, so an element already passed by Sub still
  // counts as existing.
  return FindElement(View(m_pText, m_nSize), sTag, 0, pos);
}

namespace {

// Content of the first element `sTag` of the whole text; false when absent.
bool FirstContent(const char* pText, int nSize, const std::string& sTag, std::string_view& s) {
  ElementPos pos;
  const std::string_view text = View(pText, nSize);
  if (!FindElement(text, sTag, 0, pos)) return false;
  // This is a view into the searched text, not a copy; it must be used before that text changes.
  s = text.substr(pos.iBegin, pos.iEnd - pos.iBegin);
  return true;
}

}  // namespace

int ecXml::GetInt(const std::string& sTag) {
  std::string_view s;
  long long v = 0;
  if (!FirstContent(m_pText, m_nSize, sTag, s) || !ParseInteger(s, v)) return 0;
  // Words written as unsigned 32-bit numbers read back as their int pattern.
  if (v > INT_MAX && v <= static_cast<long long>(UINT_MAX))
    return static_cast<int>(static_cast<uint32_t>(v));
  // 4294967295 was turned into -1 above, while 4294967296 no longer fits 32 bits and is clamped
  // here.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

unsigned int ecXml::GetUnsignedInt(const std::string& sTag) {
  std::string_view s;
  long long v = 0;
  if (!FirstContent(m_pText, m_nSize, sTag, s) || !ParseInteger(s, v)) return 0;
  if (v > static_cast<long long>(UINT_MAX)) return UINT_MAX;
  // Below the int range there is no 32-bit pattern to keep, so the result is 0; -1 passes and
  // becomes 4294967295.
  if (v < INT_MIN) return 0;
  // Negative values keep their 32-bit pattern, as a word written signed.
  return static_cast<unsigned int>(static_cast<uint32_t>(v));
}

float ecXml::GetFloat(const std::string& sTag) {
  std::string_view s;
  float v = 0.0f;
  if (!FirstContent(m_pText, m_nSize, sTag, s) || !ParseFloat(s, v)) return 0.0f;
  return v;
}

double ecXml::GetDouble(const std::string& sTag) {
  std::string_view s;
  double v = 0.0;
  if (!FirstContent(m_pText, m_nSize, sTag, s) || !ParseDouble(s, v)) return 0.0;
  return v;
}

bool ecXml::GetBool(const std::string& sTag) {
  std::string_view s;
  if (!FirstContent(m_pText, m_nSize, sTag, s)) return false;
  s = Trim(s);
  if (s.size() == 4 || s.size() == 5) {
    std::string sLower(s);
    for (char& c : sLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (sLower == "true") return true;
    if (sLower == "false") return false;
  }
  // Other content counts as a number: "2" is true, while "0", "yes" and empty content are false.
  long long v = 0;
  return ParseInteger(s, v) && v != 0;
}

float ecXml::GetFloatNext(const std::string& sTag) {
  ElementPos pos;
  const std::string_view text = View(m_pText, m_nSize);
  if (!FindElement(text, sTag, static_cast<size_t>(m_iPos < 0 ? 0 : m_iPos), pos)) return 0.0f;
  // The position moves before the content is parsed, so an unreadable element yields 0 and the
  // next call continues behind it.
  m_iPos = static_cast<int>(pos.iAfter);
  float v = 0.0f;
  if (!ParseFloat(text.substr(pos.iBegin, pos.iEnd - pos.iBegin), v)) return 0.0f;
  return v;
}

std::string ecXml::CharacterDataNext(char* pText, const std::string& sTag, int iPos, int nSize) {
  ElementPos pos;
  const std::string_view text = View(pText, nSize);
  if (!FindElement(text, sTag, static_cast<size_t>(iPos < 0 ? 0 : iPos), pos)) return {};
  // The search uses the given buffer and start, yet the end is stored in this reader. The stored
  // offset therefore suits the reader's other calls only when pText is its own text.
  m_iPos = static_cast<int>(pos.iAfter);
  return std::string(text.substr(pos.iBegin, pos.iEnd - pos.iBegin));
}

// Offsets count from pText and iEnd is one past the content; the reader's position is not touched.
// An empty element also gives equal offsets, so only the return value tells it from an absent one.
bool ecXml::GetBeginEnd(int& iBegin, int& iEnd, const std::string& sTag, const char* pText,
                        int iPos, int nSize) {
  ElementPos pos;
  if (!FindElement(View(pText, nSize), sTag, static_cast<size_t>(iPos < 0 ? 0 : iPos), pos)) {
    iBegin = 0;
    iEnd = 0;
    return false;
  }
  iBegin = static_cast<int>(pos.iBegin);
  iEnd = static_cast<int>(pos.iEnd);
  return true;
}

void ecXml::Free() {
  // Swapping with a temporary gives the memory back, which clear() need not do. A borrowed buffer
  // is only forgotten, not deleted.
  std::string().swap(m_sOwned);
  m_pText = nullptr;
  m_iPos = 0;
  m_nSize = 0;
  m_bFullFledged = false;
  m_bOwned = false;
}

// Each source character is looked at once, so the ampersands added here are not escaped again.
std::string ecXml::Escape(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        r += "&amp;";
        break;
      case '<':
        r += "&lt;";
        break;
      case '>':
        r += "&gt;";
        break;
      default:
        r += c;
    }
  }
  return r;
}

// Reverses Escape in a single pass. A decoded ampersand is not examined again, so an escaped text
// that itself looked like an entity comes back as it was.
std::string ecXml::Unescape(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      const std::string_view rest = std::string_view(s).substr(i);
      if (rest.starts_with("&amp;")) {
        r += '&';
        i += 5;
        continue;
      }
      if (rest.starts_with("&lt;")) {
        r += '<';
        i += 4;
        continue;
      }
      if (rest.starts_with("&gt;")) {
        r += '>';
        i += 4;
        continue;
      }
    }
    // A lone ampersand or an entity other than these three is copied unchanged.
    r += s[i++];
  }
  return r;
}
