// Behaviour every parameter record shares: its tagged text reads back into
// an identical record, reading starts from defaults, and damaged text never
// yields more than the text holds.
#include "ParamsTestSupport.h"

using namespace params_test;

// Holds no state; it exists so that each test below is built once for each type in AllRecords, as
// TypeParam. A record joins by being added to that list and needs kTag, Fields(), ReadXml,
// WriteXml, comparison and a Filled version.
template <class T>
class RecordTextForm : public ::testing::Test {};

using AllRecords =
    ::testing::Types<Par_Vtx_InputVariable, Par_Vtx_BasisFunctions, Par_Vtx_Kernel,
                     ecmlPar_Vtx_VolterraK, ecmlPar_Vtx_ExSim, Par_Vtx_S3Gen, Par_Vtx_EventType,
                     Par_Vtx_SOADist, Par_Vtx_Trial, ecChannelGroup, ecChannelGroupingScheme,
                     ecmlResults_Vtx_VolterraK>;

class RecordNames {
 public:
  // Puts the record's tag into the test name in place of the type's index, so a failure says which
  // record it is about.
  template <class T>
  static std::string GetName(int) {
    return T::kTag;
  }
};

TYPED_TEST_SUITE(RecordTextForm, AllRecords, RecordNames);

// The tests below tell a lost field from a kept one by its differing from the default. A field
// that Filled left at its default could vanish unnoticed, which this test prevents.
TYPED_TEST(RecordTextForm, FixtureSetsEveryField) {
  // GTEST_SKIP returns from the test, so a record without fields does not reach the check.
  if constexpr (std::tuple_size_v<decltype(TypeParam::Fields())> == 0)
    GTEST_SKIP() << "the record has no fields";
  ExpectEveryFieldSet(Filled<TypeParam>(), TypeParam::kTag);
}

TYPED_TEST(RecordTextForm, RoundTripKeepsEveryField) {
  const TypeParam in = Filled<TypeParam>();
  TypeParam out;
  ASSERT_TRUE(FromText(ToText(in), out));
  ExpectSameFields(out, in, TypeParam::kTag);
  EXPECT_TRUE(out == in);
}

TYPED_TEST(RecordTextForm, RewritingAReadRecordGivesTheSameText) {
  const std::string sText = ToText(Filled<TypeParam>());
  TypeParam out;
  ASSERT_TRUE(FromText(sText, out));
  // Comparing texts also catches a difference that the record's own comparison would overlook.
  EXPECT_EQ(ToText(out), sText);
}

TYPED_TEST(RecordTextForm, TextIsOneElementNamedAfterTheRecord) {
  const std::string sText = ToText(Filled<TypeParam>());
  const std::string sTag = TypeParam::kTag;
  // rfind with position 0 tries the start of the text alone, which makes it a test for a prefix.
  EXPECT_EQ(sText.rfind("<" + sTag + ">\n", 0), 0u) << sText;
  const std::string sEnd = "</" + sTag + ">\n";
  // For a shorter text the subtraction below would wrap around and substr would throw.
  ASSERT_GE(sText.size(), sEnd.size());
  EXPECT_EQ(sText.substr(sText.size() - sEnd.size()), sEnd);
}

TYPED_TEST(RecordTextForm, DefaultRecordRoundTrips) {
  TypeParam out = Filled<TypeParam>();
  ASSERT_TRUE(FromText(ToText(TypeParam{}), out));
  EXPECT_TRUE(out == TypeParam{});
}

TYPED_TEST(RecordTextForm, EmptyElementGivesDefaults) {
  const std::string sTag = TypeParam::kTag;
  TypeParam out = Filled<TypeParam>();
  ASSERT_TRUE(FromText("<" + sTag + "></" + sTag + ">", out));
  ExpectSameFields(out, TypeParam{}, sTag);
}

TYPED_TEST(RecordTextForm, MissingElementReportsFalseAndGivesDefaults) {
  TypeParam out = Filled<TypeParam>();
  EXPECT_FALSE(FromText("<Other><sName>x</sName></Other>", out));
  EXPECT_TRUE(out == TypeParam{});
  // The first failed read has already reset the record, so it is filled again to make the second
  // one prove something.
  out = Filled<TypeParam>();
  EXPECT_FALSE(FromText("", out));
  EXPECT_TRUE(out == TypeParam{});
}

TYPED_TEST(RecordTextForm, ContentModeReadsTheReaderItself) {
  const TypeParam in = Filled<TypeParam>();
  const std::string sText = ToText(in);
  ecXml outer;
  outer.SetText(sText);
  ecXml content = outer.Sub(TypeParam::kTag);
  TypeParam out;
  // The reader already stands inside the element, so no tag is looked for and the fields are read
  // directly.
  EXPECT_TRUE(out.ReadXml(content, true));
  EXPECT_TRUE(out == in);
}

TYPED_TEST(RecordTextForm, RepeatedElementsAreReadInOrder) {
  const TypeParam first = Filled<TypeParam>();
  const TypeParam second{};
  ecXml xml;
  xml.SetText("<pre>1</pre>\n" + ToText(first) + ToText(second) + "<post>2</post>\n");
  // Each read moves the shared reader on: a takes the filled record, b the default one, and c
  // finds none left. c starts filled to show that running out also resets it.
  TypeParam a, b, c = Filled<TypeParam>();
  EXPECT_TRUE(a.ReadXml(xml));
  EXPECT_TRUE(b.ReadXml(xml));
  EXPECT_FALSE(c.ReadXml(xml));
  EXPECT_TRUE(a == first);
  EXPECT_TRUE(b == second);
  EXPECT_TRUE(c == TypeParam{});
}

// Cut anywhere, the record is not found; its content cut anywhere reads each
// field either completely or not at all.
TYPED_TEST(RecordTextForm, TruncatedTextNeverReadsMoreThanItHolds) {
  const TypeParam full = Filled<TypeParam>();
  const std::string sText = ToText(full);
  const std::string sTag = TypeParam::kTag;
  const size_t nClose = sTag.size() + 4;  // "</Tag>\n"
  // The longest prefix ends just before the closing tag, so no prefix contains any part of that
  // tag.
  for (size_t n = 0; n + nClose <= sText.size(); ++n) {
    TypeParam out;
    EXPECT_FALSE(FromText(sText.substr(0, n), out)) << "prefix " << n;
    EXPECT_TRUE(out == TypeParam{}) << "prefix " << n;
  }
  // Cuts off "<Tag>" in front, which is the tag and 2 characters, and nClose characters at the
  // end. What remains starts with the line break after the opening tag.
  const std::string sContent =
      sText.substr(sTag.size() + 2, sText.size() - nClose - sTag.size() - 2);
  for (size_t n = 0; n <= sContent.size(); ++n) {
    TypeParam out;
    // Content mode has no element to miss, so even the empty prefix counts as a successful read.
    EXPECT_TRUE(FromText(sContent.substr(0, n), out, true));
    ExpectEachFieldDefaultOr(out, full, sTag + " content prefix " + std::to_string(n));
  }
  // The loop would also accept a reader that leaves each field at its default; this makes sure
  // that the full content yields the full record.
  TypeParam whole;
  FromText(sContent, whole, true);
  EXPECT_TRUE(whole == full);
}

TYPED_TEST(RecordTextForm, FailedStreamIsReported) {
  std::ostringstream os;
  // Puts the stream into a failed state before anything is written; WriteXml must tell the caller
  // through its result.
  os.setstate(std::ios::badbit);
  EXPECT_FALSE(Filled<TypeParam>().WriteXml(os));
}
