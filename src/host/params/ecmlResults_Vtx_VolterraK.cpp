/*
 * Forwards to ParXml like the other records, although Fields() is an empty tuple.
 */
#include "host/params/ecmlResults_Vtx_VolterraK.h"

bool ecmlResults_Vtx_VolterraK::WriteXml(std::ostream& os) const {
  return ParXml::WriteRecord(os, *this);
}

bool ecmlResults_Vtx_VolterraK::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}
