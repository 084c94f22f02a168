/*
 * Forwards both XML operations to the shared ParXml record functions.
 */
#include "host/params/Par_Vtx_Kernel.h"

bool Par_Vtx_Kernel::WriteXml(std::ostream& os) const { return ParXml::WriteRecord(os, *this); }

bool Par_Vtx_Kernel::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}
