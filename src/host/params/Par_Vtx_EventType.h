#pragma once
// One event type (one state of the sequence generator's Markov chain).
// Tagged form: element <Par_Vtx_EventType>, see host/params/ParXml.h.
#include <ostream>
#include <string>

#include "host/params/ParXml.h"

struct Par_Vtx_EventType {
  static constexpr const char* kTag = "Par_Vtx_EventType";

  std::string sName;     // the type's name, used by every export
  std::string sTrial;    // trial name in the scenario export
  std::string sSOADist;  // name of the SOA distribution of this type

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const Par_Vtx_EventType&) const = default;

  static constexpr auto Fields() {
    using R = Par_Vtx_EventType;
    using ParXml::MakeField;
    return std::make_tuple(MakeField("sName", &R::sName), MakeField("sTrial", &R::sTrial),
                           MakeField("sSOADist", &R::sSOADist));
  }
};

inline bool Par_Vtx_EventType::WriteXml(std::ostream& os) const {
  return ParXml::WriteRecord(os, *this);
}
inline bool Par_Vtx_EventType::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}
