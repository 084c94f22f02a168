// The parameter records read from arbitrary tagged text, both as the next
// element of a document and as a record's bare content. Whatever a record
// reads must write and read back to the same text (nothing is lost or
// altered on a second trip).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "foundation/ecXml.h"
#include "host/params/Par_Vtx_BasisFunctions.h"
#include "host/params/Par_Vtx_EventType.h"
#include "host/params/Par_Vtx_InputVariable.h"
#include "host/params/Par_Vtx_Kernel.h"
#include "host/params/Par_Vtx_S3Gen.h"
#include "host/params/Par_Vtx_SOADist.h"
#include "host/params/Par_Vtx_Trial.h"
#include "host/params/ecChannelGroup.h"
#include "host/params/ecChannelGroupingScheme.h"
#include "host/params/ecmlPar_Vtx_ExSim.h"
#include "host/params/ecmlPar_Vtx_VolterraK.h"
#include "host/params/ecmlResults_Vtx_VolterraK.h"

namespace {

template <class T>
std::string Text(const T& rec) {
  std::ostringstream os;
  if (!rec.WriteXml(os)) {
    std::fprintf(stderr, "%s cannot be written\n", T::kTag);
    std::abort();
  }
  return os.str();
}

template <class T>
void RoundTrip(const T& rec) {
  const std::string s1 = Text(rec);
  ecXml xml;
  xml.SetText(s1);
  T again;
  if (!again.ReadXml(xml)) {
    std::fprintf(stderr, "%s does not read its own text\n", T::kTag);
    std::abort();
  }
  if (Text(again) != s1) {
    std::fprintf(stderr, "%s changes on a round trip:\n%s\n---\n%s\n", T::kTag, s1.c_str(), Text(again).c_str());
    std::abort();
  }
}

template <class T>
void ReadAll(const std::string& sText) {
  ecXml xml;
  xml.SetText(sText);
  // Repeated records one after the other, as a list in a document holds them.
  for (int i = 0; i < 8; ++i) {
    T rec;
    if (!rec.ReadXml(xml)) break;
    RoundTrip(rec);
  }
  ecXml whole;
  whole.SetText(sText);
  T rec;
  rec.ReadXml(whole, true);
  RoundTrip(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const std::string sText(reinterpret_cast<const char*>(pData), nSize);
  ReadAll<ecmlPar_Vtx_VolterraK>(sText);
  ReadAll<ecmlPar_Vtx_ExSim>(sText);
  ReadAll<ecmlResults_Vtx_VolterraK>(sText);
  ReadAll<Par_Vtx_S3Gen>(sText);
  ReadAll<ecChannelGroupingScheme>(sText);
  ReadAll<ecChannelGroup>(sText);
  ReadAll<Par_Vtx_InputVariable>(sText);
  ReadAll<Par_Vtx_BasisFunctions>(sText);
  ReadAll<Par_Vtx_Kernel>(sText);
  ReadAll<Par_Vtx_SOADist>(sText);
  ReadAll<Par_Vtx_EventType>(sText);
  ReadAll<Par_Vtx_Trial>(sText);
  return 0;
}
