/*
 * Resolves the names that kernels use into positions in the block's record lists, and forwards XML
 * writing and reading to ParXml. Both lookups share one linear search.
 */
#include "host/params/ecmlPar_Vtx_VolterraK.h"

#include "foundation/ecError.h"

namespace {

// Scans from the front, so the lowest index wins among duplicate names. An empty list throws like
// an unknown name, so callers need no check for -1.
template <class R>
int IndexByName(const std::vector<R>& v, const std::string& sName, const std::string& sPrefix,
                const char* sWhat) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].sName == sName) return static_cast<int>(i);
  throw ecError(sPrefix + "No " + sWhat + " named \"" + sName + "\" in the analysis parameters");
}

}  // namespace

int ecmlPar_Vtx_VolterraK::InputVariableIndex(const std::string& sName) const {
  return IndexByName(vInputVariable, sName, "[ecmlPar_Vtx_VolterraK::InputVariableIndex] ",
                     "input variable");
}

int ecmlPar_Vtx_VolterraK::BasisFunctionsIndex(const std::string& sName) const {
  return IndexByName(vBasisFunctions, sName, "[ecmlPar_Vtx_VolterraK::BasisFunctionsIndex] ",
                     "basis-function definition");
}

bool ecmlPar_Vtx_VolterraK::WriteXml(std::ostream& os) const {
  return ParXml::WriteRecord(os, *this);
}

bool ecmlPar_Vtx_VolterraK::ReadXml(ecXml& xml, bool bContent) {
  return ParXml::ReadRecord(xml, *this, bContent);
}
