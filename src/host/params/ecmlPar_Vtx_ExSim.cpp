/*
 * Passes the comparison parameters to ParXml for both writing and reading XML.
 */
#include "host/params/ecmlPar_Vtx_ExSim.h"

bool ecmlPar_Vtx_ExSim::WriteXml(std::ostream& os) const { return ParXml::WriteRecord(os, *this); }

bool ecmlPar_Vtx_ExSim::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}
