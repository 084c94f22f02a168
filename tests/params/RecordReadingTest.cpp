// How records read text that they did not write themselves: partial,
// malformed or embedded in a larger document.
#include "ParamsTestSupport.h"

using namespace params_test;

namespace {

// A case passes just the field it is about; the record's own element is added here. EXPECT is used
// because ASSERT cannot stand in a function that returns a value, so a failed read is reported and
// the record is still handed back.
Par_Vtx_BasisFunctions ReadBasis(const std::string& sContent) {
  Par_Vtx_BasisFunctions r;
  EXPECT_TRUE(FromText("<Par_Vtx_BasisFunctions>" + sContent + "</Par_Vtx_BasisFunctions>", r));
  return r;
}

}  // namespace

TEST(RecordReading, AbsentFieldsKeepTheirDefaults) {
  ecmlPar_Vtx_VolterraK r;
  ASSERT_TRUE(
      FromText("<ecmlPar_Vtx_VolterraK><nRepl>99</nRepl>"
               "<sOutputName>x</sOutputName></ecmlPar_Vtx_VolterraK>",
               r));
  ecmlPar_Vtx_VolterraK expected;
  expected.nRepl = 99;
  expected.sOutputName = "x";
  // Comparing against a default record with the same two fields set also catches a field that
  // changed without being named in the text.
  ExpectSameFields(r, expected, "block");
  // Both sides of the comparison above take their defaults from the same class, so a changed
  // default would pass it. These literals pin four of them.
  EXPECT_EQ(r.nMaxMB_Buff, 650);
  EXPECT_EQ(r.nMaxMB_Read, 100);
  EXPECT_EQ(r.dTheta, 1e-7);
  EXPECT_EQ(r.fCriterionFDM, 0.05f);
}

TEST(RecordReading, ReadingReplacesEverythingReadBefore) {
  // The record starts out filled, so a field that the reader merely skipped would keep its old
  // value and fail the comparison. Only nStage is in the text; the rest must return to the
  // defaults.
  Par_Vtx_Kernel r = Filled<Par_Vtx_Kernel>();
  ASSERT_TRUE(FromText("<Par_Vtx_Kernel><nStage>4</nStage></Par_Vtx_Kernel>", r));
  Par_Vtx_Kernel expected;
  expected.nStage = 4;
  ExpectSameFields(r, expected, "kernel");
}

// Text placed between the nFunctions tags and the value the field must then hold.
struct IntCase {
  const char* sText;
  int nExpected;
};

TEST(RecordReading, IntegersAreWholeDecimalNumbersOrKeepTheDefault) {
  const int kDefault = Par_Vtx_BasisFunctions{}.nFunctions;
  // Blanks around the number and a single sign are accepted, but anything left over rejects the
  // whole text: "4.5" does not become 4, nor "0x10" 0. Values outside int give the default instead
  // of wrapping or being clamped, so 2147483648, one more than INT_MAX, is refused while
  // -2147483648 still fits.
  const IntCase cases[] = {
      {"42", 42},
      {"  42 \n", 42},
      {"+7", 7},
      {"-3", -3},
      {"", kDefault},
      {"   ", kDefault},
      {"abc", kDefault},
      {"4.5", kDefault},
      {"1e3", kDefault},
      {"0x10", kDefault},
      {"--1", kDefault},
      {"+-1", kDefault},
      {"1 2", kDefault},
      {"99999999999", kDefault},
      {"-2147483648", INT_MIN},
      {"2147483648", kDefault},
  };
  // The first piece is made a std::string because two character pointers cannot be added.
  for (const IntCase& c : cases)
    EXPECT_EQ(ReadBasis(std::string("<nFunctions>") + c.sText + "</nFunctions>").nFunctions,
              c.nExpected)
        << "'" << c.sText << "'";
}

struct FloatCase {
  const char* sText;
  float fExpected;
};

TEST(RecordReading, RealNumbersAreDecimalOrKeepTheDefault) {
  const float kDefault = Par_Vtx_BasisFunctions{}.fAlpha;
  // The accepted values are exact in binary, so they can be compared with EXPECT_EQ. "1e999" is
  // too large and gives the default rather than infinity; "1.5f" and "1,5" show that a readable
  // beginning is not enough, and "- 1" that the sign must touch the digits.
  const FloatCase cases[] = {
      {"1e3", 1000.0f},   {" -0.25 ", -0.25f}, {"+.5", 0.5f},  {"3", 3.0f},       {"abc", kDefault},
      {"1.5f", kDefault}, {"1e999", kDefault}, {"", kDefault}, {"1,5", kDefault}, {"- 1", kDefault},
  };
  for (const FloatCase& c : cases)
    EXPECT_EQ(ReadBasis(std::string("<fAlpha>") + c.sText + "</fAlpha>").fAlpha, c.fExpected)
        << "'" << c.sText << "'";
}

TEST(RecordReading, DoublesKeepFullPrecision) {
  ecmlPar_Vtx_VolterraK r;
  ASSERT_TRUE(
      FromText("<ecmlPar_Vtx_VolterraK><dTheta>0.1000000000000000055511151231257827"
               "</dTheta></ecmlPar_Vtx_VolterraK>",
               r));
  // The long literal is nearest to the double 0.1. Reading it by way of a float would give about
  // 0.1000000015 and fail here.
  EXPECT_EQ(r.dTheta, 0.1);
  // The same record is read again, so the refused text must bring back the default and not leave
  // the 0.1 from the read before.
  ASSERT_TRUE(FromText("<ecmlPar_Vtx_VolterraK><dTheta>x</dTheta></ecmlPar_Vtx_VolterraK>", r));
  EXPECT_EQ(r.dTheta, 1e-7);
}

struct FlagCase {
  const char* sText;
  bool bExpected;
};

TEST(RecordReading, FlagsAreZeroOneTrueOrFalseOrKeepTheDefault) {
  // bPositiveThreshold defaults to true, bDetect to false: both directions show.
  const FlagCase cases[] = {{"0", false}, {" 0 ", false}, {"false", false}, {"FALSE", false},
                            {"2", true},  {"yes", true},  {"", true},       {"01", true}};
  // With a default of true, only the first four rows prove that the text was read; the last four
  // come out true because the text was refused and the default stayed.
  for (const FlagCase& c : cases) {
    Par_Vtx_InputVariable r;
    ASSERT_TRUE(FromText(std::string("<Par_Vtx_InputVariable><bPositiveThreshold>") + c.sText +
                             "</bPositiveThreshold></Par_Vtx_InputVariable>",
                         r));
    EXPECT_EQ(r.bPositiveThreshold, c.bExpected) << "'" << c.sText << "'";
  }
  // Here the default is false, so "1" and "True" prove a real read, while "2" and "-1" show that a
  // nonzero number does not count as true.
  const FlagCase set[] = {{"1", true}, {"True", true}, {"2", false}, {"-1", false}};
  for (const FlagCase& c : set) {
    Par_Vtx_InputVariable r;
    ASSERT_TRUE(FromText(std::string("<Par_Vtx_InputVariable><bDetect>") + c.sText +
                             "</bDetect></Par_Vtx_InputVariable>",
                         r));
    EXPECT_EQ(r.bDetect, c.bExpected) << "'" << c.sText << "'";
  }
}

TEST(RecordReading, ListEntriesKeepTheirPlacesAndIgnoreStrayText) {
  Par_Vtx_Kernel r;
  ASSERT_TRUE(
      FromText("<Par_Vtx_Kernel><vfAnchor><item>0.5</item><item>x</item><item>2</item>"
               "</vfAnchor><vsInputVariable>junk<item>A</item> more <other>B</other>"
               "</item><item>C</item></vsInputVariable></Par_Vtx_Kernel>",
               r));
  // The unreadable "x" becomes 0 and is not dropped, so 2 stays at index 2 and positions still
  // match the text.
  EXPECT_EQ(r.vfAnchor, (std::vector<float>{0.5f, 0.0f, 2.0f}));
  // Loose text, an element with another name and a closing tag without an opening one add no entry
  // and do not end the list.
  EXPECT_EQ(r.vsInputVariable, (std::vector<std::string>{"A", "C"}));
}

TEST(RecordReading, ListsHoldAsManyEntriesAsTheTextHas) {
  std::string sText = "<ecmlPar_Vtx_ExSim><vfSigma>";
  for (int i = 0; i < 1000; ++i) sText += "<item>" + std::to_string(i) + "</item>";
  sText += "<item>7";  // an unfinished entry adds nothing
  sText += "</vfSigma></ecmlPar_Vtx_ExSim>";
  ecmlPar_Vtx_ExSim r;
  ASSERT_TRUE(FromText(sText, r));
  ASSERT_EQ(r.vfSigma.size(), 1000u);
  // Each entry holds its own index, so 999 in the last place shows that the unfinished 7 neither
  // followed it nor replaced it.
  EXPECT_EQ(r.vfSigma[999], 999.0f);
}

TEST(RecordReading, MatrixRowsMayDifferInLengthAndAreReportedByTheShapeCheck) {
  Par_Vtx_S3Gen r = Filled<Par_Vtx_S3Gen>();
  // An empty string means that the sizes fit together.
  EXPECT_EQ(r.ChainShapeProblem(), "");
  std::string sText = ToText(r);
  const std::string sRow = "<row><item>1</item><item>1</item></row>";
  // Shortens the first row that reads 1, 1. This relies on Filled producing such a row: otherwise
  // find returns npos and replace throws std::out_of_range.
  sText.replace(sText.find(sRow), sRow.size(), "<row><item>1</item></row>");
  Par_Vtx_S3Gen back;
  // The short row does not make the read fail. Reading keeps the rows as they stand, and a caller
  // learns of the mismatch from ChainShapeProblem.
  ASSERT_TRUE(FromText(sText, back));
  ASSERT_EQ(back.p2fTransitionCum.size(), 2u);
  EXPECT_EQ(back.p2fTransitionCum[1], (std::vector<float>{1.0f}));
  EXPECT_EQ(back.ChainShapeProblem(), "p2fTransitionCum row 1 holds 1 values for 2 event types");
  // Row 1 is still too short at this point, yet pfInitialCum is the one reported: it is checked
  // before the rows, and one problem is returned at a time.
  back.pfInitialCum.pop_back();
  EXPECT_EQ(back.ChainShapeProblem(), "pfInitialCum holds 1 values for 2 event types");
  // pfInitialCum has to be whole again first, or its message would hide the missing row.
  back.pfInitialCum.push_back(1.0f);
  back.p2fTransitionCum.pop_back();
  EXPECT_EQ(back.ChainShapeProblem(), "p2fTransitionCum holds 1 rows for 2 event types");
}

TEST(RecordReading, OnlyTheRecordsOwnElementsCount) {
  Par_Vtx_Kernel r;
  ASSERT_TRUE(
      FromText("<Par_Vtx_Kernel><Extra><nStage>5</nStage><sName>inner</sName></Extra>"
               "<nOrder>2</nOrder></Par_Vtx_Kernel>",
               r));
  // nStage and sName sit one level down inside Extra, so they belong to that element. Extra is
  // stepped over as a whole, and nOrder behind it is still found.
  EXPECT_EQ(r.nStage, 0);
  EXPECT_EQ(r.sName, "");
  EXPECT_EQ(r.nOrder, 2);
}

TEST(RecordReading, TheFirstOfRepeatedFieldsCounts) {
  Par_Vtx_Kernel r;
  // A repeated field is no error: the read reports success and the later value is dropped.
  ASSERT_TRUE(FromText("<Par_Vtx_Kernel><nStage>1</nStage><nStage>2</nStage></Par_Vtx_Kernel>", r));
  EXPECT_EQ(r.nStage, 1);
}

TEST(RecordReading, AnUnterminatedFieldEndsTheReadablePart) {
  Par_Vtx_Kernel r;
  // The read still returns true, because that depends on the record's own element being complete
  // and not on its fields.
  ASSERT_TRUE(
      FromText("<Par_Vtx_Kernel><sName>a</sName><nStage>3<nOrder>2</nOrder>"
               "</Par_Vtx_Kernel>",
               r));
  EXPECT_EQ(r.sName, "a");
  // nStage has no closing tag, so there is no point from which to go on, and even the complete
  // nOrder behind it is lost.
  EXPECT_EQ(r.nStage, 0);
  EXPECT_EQ(r.nOrder, 0);
}

TEST(RecordReading, EntitiesAreResolvedOnceAndUnknownOnesKept) {
  Par_Vtx_InputVariable r;
  ASSERT_TRUE(
      FromText("<Par_Vtx_InputVariable><sName>a&amp;lt;b &lt;&gt; &quot; &amp &</sName>"
               "</Par_Vtx_InputVariable>",
               r));
  // "&amp;lt;" ends as "&lt;" and not as "<", since replaced text is not scanned again. "&quot;"
  // is not among the resolved names, and "&amp" without its semicolon is plain text.
  EXPECT_EQ(r.sName, "a&lt;b <> &quot; &amp &");
}

// bFound is the result of FromText: whether the record's element was found, whatever its content.
// The text is a std::string so that it can carry NUL characters.
struct GarbageCase {
  std::string sText;
  bool bFound;
};

TEST(RecordReading, GarbageIsReadSafelyAsFarAsItMakesSense) {
  // The length is spelled out because a string built from the pointer alone would end at the first
  // NUL. It is 16 + 1 + 18 + 1 + 17 = 53 and must be changed together with the text.
  const std::string sNul("<Par_Vtx_Kernel>\0<nStage>1</nStage>\0</Par_Vtx_Kernel>", 53);
  const GarbageCase cases[] = {
      {"<", false},
      {">", false},
      {"</>", false},
      {"<<>>", false},
      {"<Par_Vtx_Kernel>", false},
      {"</Par_Vtx_Kernel>", false},
      {"<Par_Vtx_Kernel></Par_Vtx_Kernel", false},
      {"</Par_Vtx_Kernel><Par_Vtx_Kernel>", false},
      {"<Par_Vtx_Kernel><></Par_Vtx_Kernel>", true},
      {"<Par_Vtx_Kernel><vfAnchor><item></vfAnchor></item></Par_Vtx_Kernel>", true},
      {"<Par_Vtx_Kernel><nStage></nStage><nOrder></nOrder></Par_Vtx_Kernel>", true},
      {sNul, true},
  };
  for (const GarbageCase& c : cases) {
    // A filled record shows that a failed read resets the fields as well.
    Par_Vtx_Kernel r = Filled<Par_Vtx_Kernel>();
    EXPECT_EQ(FromText(c.sText, r), c.bFound) << c.sText;
    Par_Vtx_Kernel expected;
    // The NUL row is the one case with a readable field; the others must come out as plain
    // defaults.
    if (c.sText == sNul) expected.nStage = 1;
    EXPECT_TRUE(r == expected) << c.sText;
  }
  Par_Vtx_Kernel r;
  ASSERT_TRUE(
      FromText("<Par_Vtx_Kernel><vsInputVariable><item><item>x</item></item>"
               "</vsInputVariable></Par_Vtx_Kernel>",
               r));
  // A nested same-named element belongs to its outer entry.
  EXPECT_EQ(r.vsInputVariable, (std::vector<std::string>{"<item>x</item>"}));
}

// The block sits in a larger header between sections that use some of the
// same element names; reading it takes its own element and leaves the
// reader positioned for the sections after it.
TEST(RecordReading, BlockIsFoundInsideALargerHeader) {
  const ecmlPar_Vtx_VolterraK block = Filled<ecmlPar_Vtx_VolterraK>();
  const Par_Vtx_Kernel kernel = Filled<Par_Vtx_Kernel>();
  // The dTheta, nRepl, nStage and sName elements outside the two records are decoys: a search that
  // does not respect element borders would pick them up.
  const std::string sFile =
      "<VEXA_ERVM_Header>\n<InputData>\n<sCntFileName>a.cnt</sCntFileName>\n"
      "<dTheta>9</dTheta><nRepl>1</nRepl>\n</InputData>\n" +
      ToText(block) + "<ERVM_Kernels>\n<nKernel>1</nKernel><nStage>2</nStage>\n<ervm_kernel>\n" +
      ToText(kernel) +
      "<Kernel_Compact><sName>other</sName><nStage>7</nStage></Kernel_Compact>\n"
      "<BasisFunctions><dTheta>5</dTheta></BasisFunctions>\n</ervm_kernel>\n</ERVM_Kernels>\n"
      "</VEXA_ERVM_Header>\n";
  ecXml file;
  file.SetText(sFile);
  ecXml header = file.Sub("VEXA_ERVM_Header");
  ASSERT_FALSE(header.IsEmpty());
  ecXml input = header.Sub("InputData");
  ASSERT_FALSE(input.IsEmpty());
  ecmlPar_Vtx_VolterraK readBlock;
  // With false the reader is searched for the record's own element; with true the reader itself
  // would be taken as the content.
  ASSERT_TRUE(readBlock.ReadXml(header, false));
  ExpectSameFields(readBlock, block, "block");
  ecXml kernels = header.Sub("ERVM_Kernels");
  ASSERT_FALSE(kernels.IsEmpty());
  EXPECT_EQ(kernels.GetInt("nKernel"), 1);
  ecXml section = kernels.Sub("ervm_kernel");
  Par_Vtx_Kernel readKernel;
  ASSERT_TRUE(readKernel.ReadXml(section));
  ExpectSameFields(readKernel, kernel, "kernel");
  // Kernel_Compact comes after the kernel, so finding it on the same reader shows that ReadXml did
  // not run past its own element.
  ecXml compact = section.Sub("Kernel_Compact");
  EXPECT_EQ(compact.GetInt("nStage"), 7);
}

TEST(RecordReading, BlockAbsentFromHeaderIsReported) {
  ecXml header;
  header.SetText("<InputData></InputData><ERVM_Kernels></ERVM_Kernels>");
  ecmlPar_Vtx_VolterraK r = Filled<ecmlPar_Vtx_VolterraK>();
  EXPECT_FALSE(r.ReadXml(header, false));
  // The earlier values are gone although nothing was found, so a caller that needs them must keep
  // a copy.
  EXPECT_TRUE(r == ecmlPar_Vtx_VolterraK{});
}
