#pragma once
// One named group of channels of a channel grouping scheme.
// Tagged form: element <ecChannelGroup>, see host/params/ParXml.h.
#include <ostream>
#include <string>
#include <vector>

#include "host/params/ParXml.h"

struct ecChannelGroup {
  static constexpr const char* kTag = "ecChannelGroup";

  std::string sName;                   // the group's name
  std::vector<std::string> vsChannel;  // channel labels, in group order

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const ecChannelGroup&) const = default;

  static constexpr auto Fields() {
    using R = ecChannelGroup;
    using ParXml::MakeField;
    return std::make_tuple(MakeField("sName", &R::sName), MakeField("vsChannel", &R::vsChannel));
  }
};

inline bool ecChannelGroup::WriteXml(std::ostream& os) const {
  return ParXml::WriteRecord(os, *this);
}
inline bool ecChannelGroup::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}
