#pragma once
// One trial of the stimulus scenario export: a named block the analyst
// completes in the presentation software.
// Tagged form: element <Par_Vtx_Trial>, see host/params/ParXml.h.
#include <ostream>
#include <string>

#include "host/params/ParXml.h"

struct Par_Vtx_Trial {
  static constexpr const char* kTag = "Par_Vtx_Trial";

  std::string sName;  // trial name

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const Par_Vtx_Trial&) const = default;

  static constexpr auto Fields() {
    using R = Par_Vtx_Trial;
    return std::make_tuple(ParXml::MakeField("sName", &R::sName));
  }
};

inline bool Par_Vtx_Trial::WriteXml(std::ostream& os) const {
  return ParXml::WriteRecord(os, *this);
}
inline bool Par_Vtx_Trial::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}
