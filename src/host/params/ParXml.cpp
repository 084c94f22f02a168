/*
 * Supplies the non-template half of the record form: splitting text into elements, converting
 * scalars, and taking the next element out of an ecXml reader. On reading, the templates in the
 * header get a record's content from NextElement, split it with TopLevelElements and hand each
 * field to the ParseValue overload for its member type. Writing goes through the matching
 * WriteValue overloads.
 */
#include "host/params/ParXml.h"

#include <cctype>
#include <charconv>
#include <system_error>

namespace ParXml {

namespace {

std::string_view Trim(std::string_view s) {
  const char* kBlanks = " \t\r\n";
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Blanks around the number and one leading '+' are accepted; everything
// else must be the number itself.
std::string_view NumberText(std::string_view text) {
  std::string_view s = Trim(text);
  // from_chars takes no leading '+', so it is dropped here. In "+-5" it stays, which makes the
  // parse fail rather than yield -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

template <class T>
bool ParseNumber(std::string_view text, T& value) {
  const std::string_view s = NumberText(text);
  if (s.empty()) return false;
  // Parsed into a local so that "12x", which stops after 12, leaves the caller's value as it was.
  T v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  value = v;
  return true;
}

template <class T>
void WriteNumber(std::ostream& os, T value) {
  char buf[64];
  // Without a precision argument to_chars picks the shortest text that reads back exactly,
  // regardless of locale and stream flags; 64 bytes is ample for the types used here, so r.ec is
  // not consulted.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  os.write(buf, r.ptr - buf);
}

}  // namespace

// The returned views point into text, which must outlive them. "<a>1</a><b><a>2</a></b>" gives a
// with "1" and b with "<a>2</a>"; the inner a is not listed, because the scan resumes after </b>.
std::vector<Element> TopLevelElements(std::string_view text) {
  std::vector<Element> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    const size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    const std::string_view name = text.substr(lt + 1, gt - lt - 1);
    if (name.empty() || name.find_first_of("</") != std::string_view::npos) {
      // A stray closing tag or a lone '<': not an element opening. Of the
      // '<' before this '>', only the last can open an element, so the search
      // goes on from there (a run of '<' is then read once, not once per '<').
      const size_t iLast = name.find_last_of('<');
      // For "<<a>" the name is "<a", so the scan resumes at the second '<' and finds a. For "</a>"
      // there is no inner '<' and it just steps past this one.
      i = iLast == std::string_view::npos ? lt + 1 : lt + 1 + iLast;
      continue;
    }
    const std::string opening = "<" + std::string(name) + ">";
    const std::string closing = "</" + std::string(name) + ">";
    // The matching closing tag: same-named elements opened inside are
    // skipped over.
    size_t q = gt + 1, close = std::string_view::npos;
    // Each closing tag ends one level, after the openings before it are added. In
    // "<a><a>1</a></a>" the first </a> takes the depth to 2 and back to 1, and the second reaches
    // 0, so the content is "<a>1</a>".
    int nDepth = 1;
    while (true) {
      const size_t c = text.find(closing, q);
      if (c == std::string_view::npos) break;
      const std::string_view between = text.substr(q, c - q);
      for (size_t k = between.find(opening); k != std::string_view::npos;
           k = between.find(opening, k + opening.size()))
        ++nDepth;
      if (--nDepth == 0) {
        close = c;
        break;
      }
      q = c + closing.size();
    }
    if (close == std::string_view::npos) break;  // unterminated: the rest is unreadable
    out.push_back({name, text.substr(gt + 1, close - gt - 1)});
    i = close + closing.size();
  }
  return out;
}

void WriteValue(std::ostream& os, const std::string& s) { os << ecXml::Escape(s); }
void WriteValue(std::ostream& os, int n) { WriteNumber(os, n); }
void WriteValue(std::ostream& os, float f) { WriteNumber(os, f); }
void WriteValue(std::ostream& os, double d) { WriteNumber(os, d); }
void WriteValue(std::ostream& os, bool b) { os << (b ? '1' : '0'); }

bool ParseValue(std::string_view text, std::string& s) {
  s = ecXml::Unescape(std::string(text));
  return true;
}
bool ParseValue(std::string_view text, int& n) { return ParseNumber(text, n); }
bool ParseValue(std::string_view text, float& f) { return ParseNumber(text, f); }
bool ParseValue(std::string_view text, double& d) { return ParseNumber(text, d); }
bool ParseValue(std::string_view text, bool& b) {
  const std::string_view s = Trim(text);
  // Only the text is lowercased, so word must be given in lower case. The cast matters because
  // tolower is undefined for negative char values.
  auto is = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
    return true;
  };
  if (s == "0" || is("false")) {
    b = false;
    return true;
  }
  if (s == "1" || is("true")) {
    b = true;
    return true;
  }
  return false;
}

bool NextElement(ecXml& xml, const std::string& sTag, std::string& sContent) {
  if (xml.IsEmpty()) return false;
  const char* p = xml.GetTextPtr();
  const int n = xml.GetTextSize();
  const int pos = xml.GetPosition();
  if (pos < 0 || pos >= n) return false;
  int b = 0, e = 0;
  if (!xml.GetBeginEnd(b, e, sTag, p, pos, n)) return false;
  // The offsets count from the start of the reader's text; they are checked before the copy so
  // that it stays inside the buffer. No false return changes sContent.
  if (b < pos || e < b || e > n) return false;
  sContent.assign(p + b, static_cast<size_t>(e - b));
  xml.CharacterDataNext(sTag);  // moves the reading position past the element
  return true;
}

}  // namespace ParXml
