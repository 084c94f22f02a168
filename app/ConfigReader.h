#pragma once
// Checked access to the tables of a parsed configuration file: every value
// is fetched through these helpers, which know the key's full dotted path and
// its line and turn every problem into one ecError "<file>:<line>: <key>:
// <problem>". Only Config*.cpp includes this header (and so toml++).
#include <exception>

// toml++ 3.3 states some expectations of its parser as assertions that
// malformed text can break ("[=", a date cut short, ...): with NDEBUG they
// are assumed true (undefined behaviour), without it they abort. Here they
// are always checked, and a broken one refuses the text (see Parse).
namespace ConfigReader {
struct ParserExpectationBroken : std::exception {
  const char* what() const noexcept override { return "toml++ parser expectation broken"; }
};
// Throws ParserExpectationBroken (out of line: some of the library's
// checks sit in functions that cannot throw, where it ends the program).
[[noreturn]] void BreakParserExpectation();
}  // namespace ConfigReader
#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::ConfigReader::BreakParserExpectation())
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ConfigReader {

// The file being read, for the messages.
struct Source {
  std::string sFile;
  [[noreturn]] void Fail(uint32_t nLine, const std::string& sKey,
                         const std::string& sProblem) const;
};

// The parsed text of the file; every syntax error is refused through src.
toml::table Parse(const std::string& sText, const Source& src);

// Allowed interval of a number; open ends exclude the bound.
struct Range {
  double dLo = -std::numeric_limits<double>::infinity();
  double dHi = std::numeric_limits<double>::infinity();
  bool bLoOpen = false;
  bool bHiOpen = false;
  bool Contains(double d) const;
  std::string Describe() const;  // "must be > 0 and <= 1"
};
Range AtLeast(double d);
Range Above(double d);
Range Between(double dLo, double dHi);

// "a string", "an integer", ... for "expected X, found Y".
std::string TypeName(const toml::node& node);
// Text of a number for messages (six significant digits).
std::string Num(double d);
// The closest of vsKnown to s when it is a plausible misspelling, else "".
std::string Closest(std::string_view s, const std::vector<std::string>& vsKnown);
// "\"a\", \"b\" and \"c\"" (at most a handful, then "...").
std::string QuotedList(const std::vector<std::string>& vs);

// One table of the file. The constructor refuses keys outside vsKnown.
class Table {
 public:
  Table(const Source& src, const toml::table& table, std::string sPath,
        std::vector<std::string> vsKnown);

  const Source& Src() const { return m_src; }
  const std::string& Path() const { return m_sPath; }
  std::string Key(std::string_view sKey) const;
  uint32_t Line() const;                       // line of the table itself (0: unknown)
  uint32_t Line(std::string_view sKey) const;  // line of the key's value, else of the table
  bool Has(std::string_view sKey) const { return m_table.get(sKey) != nullptr; }
  const toml::node* Node(std::string_view sKey) const { return m_table.get(sKey); }
  [[noreturn]] void Fail(std::string_view sKey, const std::string& sProblem) const;
  [[noreturn]] void FailMissing(std::string_view sKey) const;

  std::optional<std::string> OptString(std::string_view sKey) const;
  std::string String(std::string_view sKey, const std::string& sDefault) const;
  std::string RequiredString(std::string_view sKey) const;
  // A string that must be one of vsAllowed.
  std::string Choice(std::string_view sKey, const std::string& sDefault,
                     const std::vector<std::string>& vsAllowed) const;
  bool Bool(std::string_view sKey, bool bDefault) const;
  std::optional<double> OptNumber(std::string_view sKey, const Range& range) const;
  double Number(std::string_view sKey, double dDefault, const Range& range) const;
  double RequiredNumber(std::string_view sKey, const Range& range) const;
  std::optional<long long> OptInteger(std::string_view sKey, long long nLo, long long nHi) const;
  int Integer(std::string_view sKey, int nDefault, long long nLo, long long nHi) const;
  // A string, or an array of strings; each entry non-empty.
  std::optional<std::vector<std::string>> OptStringList(std::string_view sKey) const;
  // A sub-table ([name] or an inline table).
  std::optional<Table> SubTable(std::string_view sKey, std::vector<std::string> vsKnown) const;
  // The tables of an array of tables ([[name]]), with paths "name[1]", ...
  std::vector<Table> TableArray(std::string_view sKey, std::vector<std::string> vsKnown) const;

 private:
  const Source& m_src;
  const toml::table& m_table;
  std::string m_sPath;
};

}  // namespace ConfigReader
