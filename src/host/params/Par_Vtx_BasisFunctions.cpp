/*
 * Hands writing and reading to the ParXml templates, which walk Fields().
 */
#include "host/params/Par_Vtx_BasisFunctions.h"

bool Par_Vtx_BasisFunctions::WriteXml(std::ostream& os) const {
  return ParXml::WriteRecord(os, *this);
}

bool Par_Vtx_BasisFunctions::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}
