#pragma once
// Result summary record of the Volterra model. The model's SummarizeResults
// leaves it untouched, so it carries no fields yet; it keeps its place in the
// interface and its (empty) tagged form <ecmlResults_Vtx_VolterraK>.
#include <ostream>
#include <tuple>

#include "host/params/ParXml.h"

struct ecmlResults_Vtx_VolterraK {
  static constexpr const char* kTag = "ecmlResults_Vtx_VolterraK";

  bool WriteXml(std::ostream& os) const;
  bool ReadXml(ecXml& xml, bool bContent = false);

  bool operator==(const ecmlResults_Vtx_VolterraK&) const = default;

  static constexpr auto Fields() { return std::tuple<>(); }
};
