/*
 * Forwards XML writing and reading of the whole scheme to the ParXml functions.
 */
#include "host/params/ecChannelGroupingScheme.h"

bool ecChannelGroupingScheme::WriteXml(std::ostream& os) const {
  return ParXml::WriteRecord(os, *this);
}

bool ecChannelGroupingScheme::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}
