#pragma once
// Channel grouping scheme: channels selected by label, group by group, in
// the order of the groups and of the labels within each group.
// Tagged form: element <ecChannelGroupingScheme> with the list <vGroup> of
// <ecChannelGroup> elements, see host/params/ParXml.h.
#include <ostream>
#include <vector>

#include "host/params/ParXml.h"
#include "host/params/ecChannelGroup.h"

struct ecChannelGroupingScheme {
  static constexpr const char* kTag = "ecChannelGroupingScheme";

  std::vector<ecChannelGroup> vGroup;

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const ecChannelGroupingScheme&) const = default;

  static constexpr auto Fields() {
    using R = ecChannelGroupingScheme;
    return std::make_tuple(ParXml::MakeField("vGroup", &R::vGroup));
  }
};
