// Name lookups of the analysis parameter block.
#include "ParamsTestSupport.h"
#include "foundation/ecError.h"

using namespace params_test;

namespace {

// Both lists receive the same names in the same order, so one set of expected indices serves both
// lookups. Other fields keep their defaults.
ecmlPar_Vtx_VolterraK BlockWithNames(const std::vector<std::string>& vsNames) {
  ecmlPar_Vtx_VolterraK b;
  for (const std::string& s : vsNames) {
    Par_Vtx_InputVariable iv;
    iv.sName = s;
    b.vInputVariable.push_back(iv);
    Par_Vtx_BasisFunctions bf;
    bf.sName = s;
    b.vBasisFunctions.push_back(bf);
  }
  return b;
}

// The member pointer lets one test body run against both lookup methods; the prefix and kind hold
// the parts in which their error texts differ.
struct Lookup {
  const char* sWhat;
  int (ecmlPar_Vtx_VolterraK::*pIndex)(const std::string&) const;
  const char* sPrefix;
  const char* sKind;
};

const Lookup kLookups[] = {
    {"input variables", &ecmlPar_Vtx_VolterraK::InputVariableIndex,
     "[ecmlPar_Vtx_VolterraK::InputVariableIndex] ", "input variable"},
    {"basis functions", &ecmlPar_Vtx_VolterraK::BasisFunctionsIndex,
     "[ecmlPar_Vtx_VolterraK::BasisFunctionsIndex] ", "basis-function definition"},
};

}  // namespace

TEST(ParameterBlockLookup, FindsTheFirstRecordOfThatExactName) {
  // "Std" stands at 0 and 2, and the first must win. "dev" and " Dev" show that case and blanks
  // count.
  const ecmlPar_Vtx_VolterraK b = BlockWithNames({"Std", "Dev", "Std", "dev", " Dev"});
  for (const Lookup& l : kLookups) {
    EXPECT_EQ((b.*l.pIndex)("Std"), 0) << l.sWhat;
    EXPECT_EQ((b.*l.pIndex)("Dev"), 1) << l.sWhat;
    EXPECT_EQ((b.*l.pIndex)("dev"), 3) << l.sWhat;
    EXPECT_EQ((b.*l.pIndex)(" Dev"), 4) << l.sWhat;
  }
}

TEST(ParameterBlockLookup, UnknownNameThrowsAnErrorNamingIt) {
  // The second block has empty lists, so the error must also come when there is nothing to search.
  const ecmlPar_Vtx_VolterraK blocks[] = {BlockWithNames({"Std", "Dev"}), BlockWithNames({})};
  for (const ecmlPar_Vtx_VolterraK& b : blocks) {
    for (const Lookup& l : kLookups) {
      // These are near misses in case and trailing blank, plus an empty name, which must not match
      // either.
      for (const std::string sName : {"Target", "std", "", "Std "}) {
        try {
          (b.*l.pIndex)(sName);
          // Reached only when the lookup returned instead of throwing.
          ADD_FAILURE() << l.sWhat << ": no error for '" << sName << "'";
        } catch (const ecError& e) {
          EXPECT_EQ(std::string(e.what()), std::string(l.sPrefix) + "No " + l.sKind + " named \"" +
                                               sName + "\" in the analysis parameters");
          EXPECT_EQ(e.m_nAttrib4, 1);
          EXPECT_EQ(e.m_nAttrib1, 0);
        }
      }
    }
  }
}

TEST(ParameterBlockLookup, KernelNamesResolveAfterARoundTrip) {
  const ecmlPar_Vtx_VolterraK b = Filled<ecmlPar_Vtx_VolterraK>();
  ecmlPar_Vtx_VolterraK back;
  // Without a successful read the indices below would say nothing, so the test stops here on
  // failure.
  ASSERT_TRUE(FromText(ToText(b), back));
  // The second input variable is "Dev", the second basis definition "Sigma".
  EXPECT_EQ(back.InputVariableIndex("Dev"), 1);
  EXPECT_EQ(back.BasisFunctionsIndex("Sigma"), 1);
  // This name has blanks at both ends, angle brackets and a literal entity, so it is found only if
  // escaping restored it exactly.
  EXPECT_EQ(back.InputVariableIndex(b.vInputVariable[0].sName), 0);
}

TEST(ParameterBlockDefaults, FollowTheObjectsThatUseThem) {
  const ecmlPar_Vtx_VolterraK b;
  EXPECT_EQ(b.nMaxMB_Buff, 650);
  EXPECT_EQ(b.nMaxMB_Read, 100);
  EXPECT_EQ(b.dTheta, 1e-7);
  EXPECT_EQ(b.fCriterionFDM, 0.05f);
  EXPECT_TRUE(b.vsChannel.empty());
  EXPECT_TRUE(Par_Vtx_InputVariable{}.bPositiveThreshold);
}
