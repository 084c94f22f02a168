/*
 * Turns TOML text into a checked tree and hands out its values by key, stopping at the first
 * problem with an ecError. Parse scans the raw text before toml++ sees it. A Table built on the
 * result rejects unknown keys in its constructor, and its typed getters then check type and range
 * as each value is asked for. SubTable and TableArray build child Tables that carry a longer
 * dotted path, so a message from deep in the tree still names the full key. Errors go through
 * Source::Fail, and the getters rely on it throwing.
 */
#include "ConfigReader.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string_view>

#include "foundation/ecError.h"

namespace ConfigReader {

void Source::Fail(uint32_t nLine, const std::string& sKey, const std::string& sProblem) const {
  std::string s = sFile;
  if (nLine > 0) s += ":" + std::to_string(nLine);
  s += ": ";
  if (!sKey.empty()) s += sKey + ": ";
  throw ecError(s + sProblem);
}

namespace {

// toml++ 3.3 misjudges whether some characters outside ASCII (U+00A1 to
// U+0499, U+FC06 to U+FEFE) are white space, with undefined behaviour, where
// it looks for white space. TOML allows such characters only in strings and
// comments, and the parser looks for white space inside a string only after
// a line-ending backslash: text outside ASCII anywhere else is refused here
// first, by its line.
void CheckNonAscii(const std::string& s, const Source& src) {
  // The scan only has to follow strings, comments and line ends closely enough to know where text
  // outside ASCII is allowed. Malformed TOML is let through for the parser to report.
  const std::size_t n = s.size();
  uint32_t nLine = 1;
  std::size_t i = s.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;  // a byte-order mark is allowed
  // Gives '\0' past the end, so looking ahead needs no bounds test of its own.
  auto at = [&](std::size_t k) { return k < n ? s[k] : '\0'; };
  // compare throws when k is beyond the end, so callers test i < n first. Fewer than three
  // characters left simply compare unequal.
  auto starts = [&](std::size_t k, const char* t) { return s.compare(k, 3, t) == 0; };
  auto fail = [&](const char* sWhere) {
    src.Fail(nLine, "", std::string("syntax error: text outside ASCII ") + sWhere);
  };
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      ++nLine;
      ++i;
    } else if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '"' && starts(i, "\"\"\"")) {
      // The loop steps over an escaped character together with its backslash, so \" cannot be
      // taken for the start of the closing quotes.
      for (i += 3; i < n && !starts(i, "\"\"\""); ++i) {
        if (s[i] == '\n') ++nLine;
        if (s[i] != '\\') continue;
        ++i;
        if (i < n && static_cast<unsigned char>(s[i]) >= 0x80) fail("right after a backslash");
        if (at(i) != ' ' && at(i) != '\t' && at(i) != '\r' && at(i) != '\n') continue;
        // A backslash before white space may continue the line. The whole run is consumed here,
        // counting its line ends, to reach the character at which the parser stops looking for
        // white space.
        while (at(i) == ' ' || at(i) == '\t' || at(i) == '\r' || at(i) == '\n') {
          if (s[i] == '\n') ++nLine;
          ++i;
        }
        if (i < n && static_cast<unsigned char>(s[i]) >= 0x80)
          fail("at the start of a line continued by a backslash");
        // Steps back one because the for loop advances again. Without it the first character after
        // the white space would be skipped, and closing quotes standing there would be missed.
        --i;
      }
      // In an unterminated string this moves i past the end, which just ends the outer loop.
      i += 3;
    } else if (c == '\'' && starts(i, "\'\'\'")) {
      // Literal strings have no escapes, so only line ends matter here.
      for (i += 3; i < n && !starts(i, "\'\'\'"); ++i)
        if (s[i] == '\n') ++nLine;
      i += 3;
    } else if (c == '"' || c == '\'') {
      // Stops at a line end so that an unclosed quote cannot swallow the following lines. A
      // backslash hides the next character only in double quotes, and never a line end, which the
      // outer loop must still count.
      for (++i; i < n && s[i] != c && s[i] != '\n'; ++i)
        if (c == '"' && s[i] == '\\' && at(i + 1) != '\n') ++i;
      if (at(i) == c) ++i;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      fail("outside a string or a comment");
    } else if (std::string_view(" \t\r=,[]{}").find(c) != std::string_view::npos) {
      // The characters that stop the bare-word loop below are all taken by this branch or an
      // earlier one, so that loop advances by at least one character and the scan cannot hang.
      ++i;
    } else {
      // A bare word (key, number, date, or text the parser looks through to
      // find where a value ends): quotes inside it open no string.
      for (; i < n && std::string_view(" \t\r\n=,]}#").find(s[i]) == std::string_view::npos; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) fail("outside a string or a comment");
    }
  }
}

}  // namespace

void BreakParserExpectation() { throw ParserExpectationBroken(); }

toml::table Parse(const std::string& sText, const Source& src) {
  CheckNonAscii(sText, src);
  try {
    return toml::parse(sText, src.sFile);
  } catch (const toml::parse_error& e) {
    // Fail throws out of the handler, so control does not run off the end of the function without
    // a table.
    src.Fail(e.source().begin.line, "", "syntax error: " + std::string(e.description()));
  } catch (const ParserExpectationBroken&) {
    src.Fail(0, "",
             "syntax error: malformed text (a table header, key, value or date that cannot be "
             "read)");
  }
}

// An infinite d passes a range that is open-ended on that side, so OptNumber rejects infinities
// before asking. Above(0) refuses 0 while AtLeast(0) accepts it.
bool Range::Contains(double d) const {
  if (std::isnan(d)) return false;
  if (bLoOpen ? !(d > dLo) : !(d >= dLo)) return false;
  if (bHiOpen ? !(d < dHi) : !(d <= dHi)) return false;
  return true;
}

// Infinite bounds are left out: Between(0, 1) gives "must be >= 0 and <= 1", Above(0) gives "must
// be > 0".
std::string Range::Describe() const {
  std::vector<std::string> v;
  if (std::isfinite(dLo)) v.push_back((bLoOpen ? "> " : ">= ") + Num(dLo));
  if (std::isfinite(dHi)) v.push_back((bHiOpen ? "< " : "<= ") + Num(dHi));
  if (v.empty()) return "must be a finite number";
  std::string s = "must be " + v[0];
  if (v.size() > 1) s += " and " + v[1];
  return s;
}

Range AtLeast(double d) { return Range{d, std::numeric_limits<double>::infinity(), false, false}; }
Range Above(double d) { return Range{d, std::numeric_limits<double>::infinity(), true, false}; }
Range Between(double dLo, double dHi) { return Range{dLo, dHi, false, false}; }

std::string TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number with a fraction";
    case toml::node_type::boolean:
      return "true or false";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date and time";
    default:
      return "nothing";
  }
}

std::string Num(double d) {
  // Whole numbers print without a fraction or exponent, so 3.0 becomes "3". The 1e15 limit also
  // keeps the cast within long long; larger values, infinities and NaN go to the stream, which
  // shows six significant digits.
  if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  std::ostringstream os;
  os << d;
  return os.str();
}

namespace {

// Counts the insertions, deletions and substitutions that turn a into b, keeping two rows of the
// table. While row i is filled, prev[j] is the distance from the first i - 1 characters of a to
// the first j of b. Two swapped letters cost 2, as in "inptus" and "inputs".
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // The last swap moved the finished row into prev. For an empty a the loop never ran and prev
  // still holds b.size(), which is right too.
  return prev[b.size()];
}

}  // namespace

std::string Closest(std::string_view s, const std::vector<std::string>& vsKnown) {
  // Keys are short; anything longer is not a misspelling worth guessing.
  if (s.size() > 64) return "";
  std::string sBest;
  // Starting at 3 with a strict comparison admits at most two edits, and on a tie the earlier name
  // is kept.
  size_t nBest = 3;
  for (const std::string& k : vsKnown) {
    const size_t d = EditDistance(s, k);
    // The second condition is stricter for short names: a known key of one or two characters is
    // suggested only at distance 1, since two edits could replace it altogether.
    if (d < nBest && d < std::max<size_t>(k.size(), 2)) {
      nBest = d;
      sBest = k;
    }
  }
  return sBest;
}

std::string QuotedList(const std::vector<std::string>& vs) {
  const size_t nShow = std::min<size_t>(vs.size(), 8);
  std::string s;
  for (size_t i = 0; i < nShow; ++i) {
    // " and " appears only before the true last name. With nine names, the eight shown are joined
    // by commas and ", ..." follows.
    if (i > 0) s += (i + 1 == vs.size()) ? " and " : ", ";
    s += "\"" + vs[i] + "\"";
  }
  if (nShow < vs.size()) s += ", ...";
  return s;
}

// vsKnown is used only during construction. A getter called later with a key missing from that
// list is not caught, but a file that sets the key is refused here.
Table::Table(const Source& src, const toml::table& table, std::string sPath,
             std::vector<std::string> vsKnown)
    : m_src(src), m_table(table), m_sPath(std::move(sPath)) {
  for (auto&& [k, v] : m_table) {
    const std::string sKey(k.str());
    if (std::find(vsKnown.begin(), vsKnown.end(), sKey) != vsKnown.end()) continue;
    std::string sProblem = "unknown key";
    const std::string sGuess = Closest(sKey, vsKnown);
    if (!sGuess.empty()) sProblem += " (did you mean \"" + sGuess + "\"?)";
    uint32_t nLine = k.source().begin.line;
    if (nLine == 0) nLine = v.source().begin.line;
    m_src.Fail(nLine, Key(sKey), sProblem);
  }
}

std::string Table::Key(std::string_view sKey) const {
  if (m_sPath.empty()) return std::string(sKey);
  return m_sPath + "." + std::string(sKey);
}

uint32_t Table::Line() const { return m_table.source().begin.line; }

// A missing key has no position, so its error points at the line of the enclosing table. The
// result can still be 0, which Fail leaves out.
uint32_t Table::Line(std::string_view sKey) const {
  const toml::node* p = m_table.get(sKey);
  if (p && p->source().begin.line > 0) return p->source().begin.line;
  return Line();
}

void Table::Fail(std::string_view sKey, const std::string& sProblem) const {
  m_src.Fail(Line(sKey), Key(sKey), sProblem);
}

void Table::FailMissing(std::string_view sKey) const { Fail(sKey, "missing (required)"); }

std::optional<std::string> Table::OptString(std::string_view sKey) const {
  const toml::node* p = Node(sKey);
  if (!p) return std::nullopt;
  if (!p->is_string()) Fail(sKey, "expected a string, found " + TypeName(*p));
  const std::string& s = p->as_string()->get();
  // A NUL would silently cut a path or a name short further on.
  if (s.find('\0') != std::string::npos) Fail(sKey, "must not contain a NUL character");
  return s;
}

// The default replaces only an absent key; a string written as "" is returned empty.
std::string Table::String(std::string_view sKey, const std::string& sDefault) const {
  return OptString(sKey).value_or(sDefault);
}

std::string Table::RequiredString(std::string_view sKey) const {
  auto s = OptString(sKey);
  if (!s) FailMissing(sKey);
  if (s->empty()) Fail(sKey, "must not be empty");
  return *s;
}

// The default passes the same test, so it must be in vsAllowed or a file without the key fails.
std::string Table::Choice(std::string_view sKey, const std::string& sDefault,
                          const std::vector<std::string>& vsAllowed) const {
  const std::string s = String(sKey, sDefault);
  if (std::find(vsAllowed.begin(), vsAllowed.end(), s) == vsAllowed.end())
    Fail(sKey, "\"" + s + "\" is not one of " + QuotedList(vsAllowed));
  return s;
}

bool Table::Bool(std::string_view sKey, bool bDefault) const {
  const toml::node* p = Node(sKey);
  if (!p) return bDefault;
  if (!p->is_boolean()) Fail(sKey, "expected true or false, found " + TypeName(*p));
  return p->as_boolean()->get();
}

std::optional<double> Table::OptNumber(std::string_view sKey, const Range& range) const {
  const toml::node* p = Node(sKey);
  if (!p) return std::nullopt;
  double d = 0;
  if (p->is_integer()) {
    // Integers are accepted where a number is expected, so 3 and 3.0 read alike.
    d = static_cast<double>(p->as_integer()->get());
  } else if (p->is_floating_point()) {
    d = p->as_floating_point()->get();
  } else {
    Fail(sKey, "expected a number, found " + TypeName(*p));
  }
  // TOML can spell inf and nan, and a range such as AtLeast(0) would let inf through.
  if (!std::isfinite(d)) Fail(sKey, "must be a finite number");
  if (!range.Contains(d)) Fail(sKey, range.Describe() + " (found " + Num(d) + ")");
  return d;
}

// dDefault is not checked against the range.
double Table::Number(std::string_view sKey, double dDefault, const Range& range) const {
  return OptNumber(sKey, range).value_or(dDefault);
}

double Table::RequiredNumber(std::string_view sKey, const Range& range) const {
  auto d = OptNumber(sKey, range);
  if (!d) FailMissing(sKey);
  return *d;
}

// Both bounds are inclusive. A value written as 3.0 is refused, because TOML types it as floating
// point.
std::optional<long long> Table::OptInteger(std::string_view sKey, long long nLo,
                                           long long nHi) const {
  const toml::node* p = Node(sKey);
  if (!p) return std::nullopt;
  if (!p->is_integer()) Fail(sKey, "expected an integer, found " + TypeName(*p));
  const long long n = p->as_integer()->get();
  if (n < nLo || n > nHi)
    Fail(sKey, "must be between " + std::to_string(nLo) + " and " + std::to_string(nHi) +
                   " (found " + std::to_string(n) + ")");
  return n;
}

// nLo and nHi must lie within int, as the checked value is narrowed without a further test.
int Table::Integer(std::string_view sKey, int nDefault, long long nLo, long long nHi) const {
  return static_cast<int>(OptInteger(sKey, nLo, nHi).value_or(nDefault));
}

// A lone string counts as a list of one. An empty array gives an empty list, which callers can
// tell from the nullopt of an absent key.
std::optional<std::vector<std::string>> Table::OptStringList(std::string_view sKey) const {
  const toml::node* p = Node(sKey);
  if (!p) return std::nullopt;
  std::vector<std::string> v;
  if (p->is_string()) {
    v.push_back(p->as_string()->get());
    if (v.back().empty()) Fail(sKey, "must not be empty");
    if (v.back().find('\0') != std::string::npos) Fail(sKey, "must not contain a NUL character");
    return v;
  }
  if (!p->is_array()) Fail(sKey, "expected a string or an array of strings, found " + TypeName(*p));
  const toml::array& a = *p->as_array();
  for (size_t i = 0; i < a.size(); ++i) {
    const toml::node& e = a[i];
    const std::string sElem = Key(sKey) + "[" + std::to_string(i + 1) + "]";
    uint32_t nLine = e.source().begin.line;
    if (nLine == 0) nLine = Line(sKey);
    if (!e.is_string()) m_src.Fail(nLine, sElem, "expected a string, found " + TypeName(e));
    v.push_back(e.as_string()->get());
    if (v.back().empty()) m_src.Fail(nLine, sElem, "must not be empty");
    if (v.back().find('\0') != std::string::npos)
      m_src.Fail(nLine, sElem, "must not contain a NUL character");
  }
  return v;
}

std::optional<Table> Table::SubTable(std::string_view sKey,
                                     std::vector<std::string> vsKnown) const {
  const toml::node* p = Node(sKey);
  if (!p) return std::nullopt;
  if (!p->is_table()) Fail(sKey, "expected a table ([" + Key(sKey) + "]), found " + TypeName(*p));
  return Table(m_src, *p->as_table(), Key(sKey), std::move(vsKnown));
}

// An absent key and an empty array both give an empty vector.
std::vector<Table> Table::TableArray(std::string_view sKey,
                                     std::vector<std::string> vsKnown) const {
  std::vector<Table> v;
  const toml::node* p = Node(sKey);
  if (!p) return v;
  const std::string sHeader = "[[" + Key(sKey) + "]]";
  if (p->is_table())
    Fail(sKey, "expected an array of tables: write " + sHeader + ", not [" + Key(sKey) + "]");
  if (!p->is_array())
    Fail(sKey, "expected an array of tables (" + sHeader + "), found " + TypeName(*p));
  const toml::array& a = *p->as_array();
  for (size_t i = 0; i < a.size(); ++i) {
    // The index is 1-based and becomes part of the child's path, so Key("inputs") in the second
    // table of "kernel" yields "kernel[2].inputs".
    const std::string sPath = Key(sKey) + "[" + std::to_string(i + 1) + "]";
    const toml::node& e = a[i];
    if (!e.is_table()) {
      uint32_t nLine = e.source().begin.line;
      if (nLine == 0) nLine = Line(sKey);
      m_src.Fail(nLine, sPath, "expected a table, found " + TypeName(e));
    }
    // vsKnown is copied for each element, not moved, because the next one needs it again.
    // Construction checks the element's keys, so an unknown key in the first table is reported
    // before a wrong type in the second.
    v.emplace_back(m_src, *e.as_table(), sPath, vsKnown);
  }
  return v;
}

}  // namespace ConfigReader
