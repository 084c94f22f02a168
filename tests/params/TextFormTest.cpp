// The exact text the records write.
#include "ParamsTestSupport.h"

using namespace params_test;

TEST(RecordText, KernelRecordIsWrittenFieldByFieldInTableOrder) {
  Par_Vtx_Kernel k;
  k.sName = "K<1>&";
  k.nStage = 1;
  k.nOrder = 2;
  k.vsInputVariable = {"Std", "Dev"};
  k.vfAnchor = {0.1f};
  // The whole text is compared, so a change in field order, line breaks or escaping fails here.
  // Empty fields are written as empty elements and not left out, and 0.1f appears as 0.1 without
  // the digits a double would show.
  EXPECT_EQ(ToText(k),
            "<Par_Vtx_Kernel>\n"
            "<sName>K&lt;1&gt;&amp;</sName>\n"
            "<nStage>1</nStage>\n"
            "<nOrder>2</nOrder>\n"
            "<sWriteMode></sWriteMode>\n"
            "<vsInputVariable><item>Std</item><item>Dev</item></vsInputVariable>\n"
            "<vsBasisFunctions></vsBasisFunctions>\n"
            "<vfAnchor><item>0.1</item></vfAnchor>\n"
            "</Par_Vtx_Kernel>\n");
}

TEST(RecordText, ListedRecordsStandOnTheirOwnLines) {
  ecChannelGroupingScheme s;
  s.vGroup.resize(2);
  s.vGroup[0].sName = "A";
  s.vGroup[0].vsChannel = {"Fz", "Cz"};
  s.vGroup[1].sName = "B";
  // Unlike plain items, which share one line, each listed record starts on a new line. The group
  // without channels still writes its empty vsChannel.
  EXPECT_EQ(ToText(s),
            "<ecChannelGroupingScheme>\n"
            "<vGroup>\n"
            "<ecChannelGroup>\n<sName>A</sName>\n"
            "<vsChannel><item>Fz</item><item>Cz</item></vsChannel>\n</ecChannelGroup>\n"
            "<ecChannelGroup>\n<sName>B</sName>\n<vsChannel></vsChannel>\n</ecChannelGroup>\n"
            "</vGroup>\n"
            "</ecChannelGroupingScheme>\n");
  // An empty list has no line break between its tags, although a filled one does.
  EXPECT_EQ(ToText(ecChannelGroupingScheme{}),
            "<ecChannelGroupingScheme>\n<vGroup></vGroup>\n</ecChannelGroupingScheme>\n");
}

TEST(RecordText, NumbersAreShortestExactDecimalsAndFlagsDigits) {
  Par_Vtx_BasisFunctions b;
  b.fStartLatency = -0.1f;
  // One third needs eight digits to read back as the same float, hence 0.33333334 below.
  b.fStopLatency = 1.0f / 3.0f;
  b.fKappaThresh = 1e-30f;
  // Written as a subtraction because 2147483648 alone does not fit an int.
  b.nFunctions = -2147483647 - 1;
  b.bLogShift = true;
  const std::string s = ToText(b);
  // The tags are part of each search text, so a number with further digits would not match.
  for (const char* sPart :
       {"<fStartLatency>-0.1</fStartLatency>\n", "<fStopLatency>0.33333334</fStopLatency>\n",
        "<fKappaThresh>1e-30</fKappaThresh>\n", "<nFunctions>-2147483648</nFunctions>\n",
        "<bLogShift>1</bLogShift>\n", "<bSetKfromB>0</bSetKfromB>\n", "<fAlpha>0</fAlpha>\n"})
    EXPECT_NE(s.find(sPart), std::string::npos) << sPart << " not in\n" << s;
  ecmlPar_Vtx_VolterraK v;
  // The exponent is written with two digits, which makes 1e-7 appear as 1e-07.
  EXPECT_NE(ToText(v).find("<dTheta>1e-07</dTheta>\n"), std::string::npos);
}

TEST(RecordText, TransitionMatrixIsWrittenRowByRow) {
  Par_Vtx_S3Gen g;
  g.pfInitialCum = {0.5f, 1.0f};
  g.p2fTransitionCum = {{0.25f, 1.0f}, {1.0f, 1.0f}};
  const std::string s = ToText(g);
  EXPECT_NE(s.find("<pfInitialCum><item>0.5</item><item>1</item></pfInitialCum>\n"),
            std::string::npos);
  // The row elements keep the borders between rows; without them the four values could not be
  // split again, as rows may differ in length.
  EXPECT_NE(s.find("<p2fTransitionCum><row><item>0.25</item><item>1</item></row>"
                   "<row><item>1</item><item>1</item></row></p2fTransitionCum>\n"),
            std::string::npos);
}

TEST(RecordText, EmptyResultRecordIsAnEmptyElement) {
  // Even a record without fields writes both tags, so that a reader can find it.
  EXPECT_EQ(ToText(ecmlResults_Vtx_VolterraK{}),
            "<ecmlResults_Vtx_VolterraK>\n</ecmlResults_Vtx_VolterraK>\n");
}
