// The tag reader over arbitrary text. The first line of the input names the
// element to look for (so the fuzzer can pick names), the rest is the text.
// Besides not crashing, every range the reader reports must lie inside the
// text, and escaping must always be undone exactly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/ecXml.h"

namespace {

void Require(bool b, const char* sWhat) {
  if (!b) {
    std::fprintf(stderr, "tag reader: %s\n", sWhat);
    std::abort();
  }
}

void Walk(ecXml& xml, const std::string& sTag, int nDepth) {
  const int nSize = xml.GetTextSize();
  int b = 0, e = 0;
  if (xml.GetBeginEnd(b, e, sTag)) Require(0 <= b && b <= e && e <= nSize, "range outside the text");
  (void)xml.TagExists(sTag);
  (void)xml.GetInt(sTag);
  (void)xml.GetUnsignedInt(sTag);
  (void)xml.GetFloat(sTag);
  (void)xml.GetDouble(sTag);
  (void)xml.GetBool(sTag);
  const std::string s = xml.CharacterData(sTag);
  Require(s.size() <= static_cast<std::size_t>(nSize), "content longer than the text");
  Require(ecXml::Unescape(ecXml::Escape(s)) == s, "escaping not undone");
  (void)ecXml::Unescape(s);

  xml.Reset();
  int nLast = -1;
  for (int i = 0; i < 64; ++i) {
    (void)xml.GetFloatNext(sTag);
    Require(xml.GetPosition() >= 0 && xml.GetPosition() <= nSize, "position outside the text");
    if (xml.GetPosition() == nLast) break;
    nLast = xml.GetPosition();
  }
  xml.Reset();
  // A run of elements, descending into the first few of each level only, so
  // the work per input stays proportional to its size.
  for (int i = 0; i < 64; ++i) {
    ecXml sub = xml.Sub(sTag);
    if (sub.IsEmpty()) break;
    Require(sub.GetTextSize() < nSize, "an element as large as its text");
    ecXml copy(sub);
    Require(copy.GetTextSize() == sub.GetTextSize(), "copy differs");
    if (nDepth < 3 && i < 3) Walk(copy, sTag, nDepth + 1);
  }
  xml.Reset();
  (void)xml.CharacterDataNext(sTag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const std::string_view in(reinterpret_cast<const char*>(pData), nSize);
  const std::size_t iEol = in.find('\n');
  const std::string sTag(iEol == std::string_view::npos ? std::string_view("a") : in.substr(0, iEol));
  const std::string sText(iEol == std::string_view::npos ? in : in.substr(iEol + 1));
  ecXml xml;
  xml.SetText(sText);
  Walk(xml, sTag, 0);
  ecXml other;
  other = xml;
  Walk(other, "item", 0);
  return 0;
}
