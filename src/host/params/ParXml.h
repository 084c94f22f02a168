#pragma once
// Tagged-text form shared by the parameter records.
//
// Every record describes its fields once, as a table of (element name,
// member) pairs returned by its static Fields(); writing, reading and the
// record comparisons in the tests all walk that one table, so the element
// names are always the field names.
//
// Form of a record (line ends as shown, ⏎):
//   <RecordName>⏎
//   <field>value</field>⏎                  one line per scalar field
//   <vsList><item>a</item><item>b</item></vsList>⏎     list of scalars
//   <p2fMatrix><row><item>1</item></row><row>...</row></p2fMatrix>⏎
//   <vRecords>⏎<SubRecord>⏎...</SubRecord>⏎...</vRecords>⏎
//   </RecordName>⏎
// Numbers are written in the shortest decimal text that reads back to the
// identical value (so a record survives any number of round trips), flags as
// 0 or 1, texts with '<', '>' and '&' written as "&lt;", "&gt;", "&amp;".
// A list needs no count: it holds as many entries as the text has elements.
//
// Reading is forgiving: the record is first reset to its defaults, then each
// field present among the record's own (top-level) elements is read; an
// absent field, a malformed or out-of-range number, or a flag other than
// 0, 1, true or false leaves the default. Blanks around numbers and flags
// are ignored; texts are taken exactly as they stand. Only the record's own elements are consulted,
// so a nested record's field never stands in for a missing outer one. When an element name occurs
// twice, the first one counts. An element without its closing tag ends the record's readable part;
// same-named elements nested inside an element belong to it, as in the tag reader. A list entry
// whose number is malformed keeps its position with a zero value.
#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/ecXml.h"

namespace ParXml {

template <class C, class M>
struct Field {
  const char* sName;
  M C::*pMember;
};

template <class C, class M>
constexpr Field<C, M> MakeField(const char* sName, M C::*pMember) {
  return {sName, pMember};
}

// A record type: a tag (its element name) and a field table.
template <class T>
concept Record = requires {
  { T::kTag } -> std::convertible_to<const char*>;
  T::Fields();
};

// One element at the top level of a text: its name and its content.
struct Element {
  std::string_view sName;
  std::string_view sContent;
};

// The elements at the top level of `text`, in order (see the rules above).
std::vector<Element> TopLevelElements(std::string_view text);

// Scalar values. Parse* return false and leave the value unchanged when the
// text (blanks around it are ignored) is not a complete, in-range number.
void WriteValue(std::ostream& os, const std::string& s);
void WriteValue(std::ostream& os, int n);
void WriteValue(std::ostream& os, float f);
void WriteValue(std::ostream& os, double d);
void WriteValue(std::ostream& os, bool b);
bool ParseValue(std::string_view text, std::string& s);
bool ParseValue(std::string_view text, int& n);
bool ParseValue(std::string_view text, float& f);
bool ParseValue(std::string_view text, double& d);
bool ParseValue(std::string_view text, bool& b);

template <Record T>
bool WriteRecord(std::ostream& os, const T& rec);
template <Record T>
void ReadRecordContent(std::string_view content, T& rec);

// Name of the elements that hold the entries of a list of T.
template <class T>
constexpr const char* EntryTag() {
  if constexpr (Record<T>)
    return T::kTag;
  else if constexpr (std::is_same_v<T, std::vector<float>>)
    return "row";
  else
    return "item";
}

template <class T>
void WriteValue(std::ostream& os, const std::vector<T>& v) {
  if constexpr (Record<T>) {
    if (!v.empty()) os << "\n";  // each record then ends its own line
  }
  for (const T& x : v) {
    if constexpr (Record<T>) {
      WriteRecord(os, x);
    } else {
      os << "<" << EntryTag<T>() << ">";
      WriteValue(os, x);
      os << "</" << EntryTag<T>() << ">";
    }
  }
}

template <class T>
bool ParseValue(std::string_view text, std::vector<T>& v) {
  v.clear();
  const std::string_view sTag = EntryTag<T>();
  for (const Element& e : TopLevelElements(text)) {
    if (e.sName != sTag) continue;
    T x{};
    if constexpr (Record<T>)
      ReadRecordContent(e.sContent, x);
    else
      ParseValue(e.sContent, x);
    v.push_back(std::move(x));
  }
  return true;
}

template <Record T>
bool WriteRecord(std::ostream& os, const T& rec) {
  os << "<" << T::kTag << ">\n";
  std::apply(
      [&](const auto&... f) {
        ((os << "<" << f.sName << ">", WriteValue(os, rec.*(f.pMember)),
          os << "</" << f.sName << ">\n"),
         ...);
      },
      T::Fields());
  os << "</" << T::kTag << ">\n";
  return static_cast<bool>(os);
}

template <Record T>
void ReadRecordContent(std::string_view content, T& rec) {
  rec = T{};
  const std::vector<Element> elements = TopLevelElements(content);
  auto readOne = [&](const auto& f) {
    for (const Element& e : elements) {
      if (e.sName == f.sName) {
        ParseValue(e.sContent, rec.*(f.pMember));
        return;
      }
    }
  };
  std::apply([&](const auto&... f) { (readOne(f), ...); }, T::Fields());
}

// Finds the next element named `sTag` at or after the reader's position and
// moves the position past it. Returns false when there is none.
bool NextElement(ecXml& xml, const std::string& sTag, std::string& sContent);

// The record's ReadXml: with bContent false the record is the next
// element T::kTag after the reader's position (the position moves past it,
// so repeated calls read repeated records; false and defaults when there is
// none); with bContent true the reader's whole text is the record's content.
template <Record T>
bool ReadRecord(ecXml& xml, T& rec, bool bContent) {
  if (bContent) {
    const char* p = xml.GetTextPtr();
    const int n = xml.GetTextSize();
    ReadRecordContent(p && n > 0 ? std::string_view(p, static_cast<size_t>(n)) : std::string_view(),
                      rec);
    return true;
  }
  std::string sContent;
  if (!NextElement(xml, T::kTag, sContent)) {
    rec = T{};
    return false;
  }
  ReadRecordContent(sContent, rec);
  return true;
}

}  // namespace ParXml
