/*
 * Checks the state words, text form, comparison and copying of ecBase and ecLabeledState, along
 * with the attributes of ecError. The XML text serves as a fingerprint: Written turns an object
 * into text, and comparing two texts covers fields that operator== leaves out. Going the other
 * way, BaseFrom builds an ecBase from text, which lets a test give it an error code. The
 * comparison tests start from one reference object and change a single field per case.
 */
#include "foundation/ecBase.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "foundation/ecLabeledState.h"
#include "foundation/ecXml.h"

namespace {

// Covers state, option, error code, instance type and dirty flag, so equal text means that these
// five agree.
std::string Written(const ecBase& b) {
  std::ostringstream os;
  EXPECT_TRUE(b.WriteXml(os));
  return os.str();
}

// A separate overload is needed because ecLabeledState derives from ecBase; without it the call
// would bind to the base version above.
std::string Written(const ecLabeledState& s) {
  std::ostringstream os;
  EXPECT_TRUE(s.WriteXml(os));
  return os.str();
}

// An ecBase whose words (error code included) come from its text form.
ecBase BaseFrom(unsigned state, unsigned option, unsigned error, unsigned type, bool dirty) {
  ecXml x;
  // The words are passed as unsigned, so values above the signed 32-bit range, such as 4000000000,
  // can be written without a sign.
  x.SetText("<state>" + std::to_string(state) + "</state><option>" + std::to_string(option) +
            "</option><ErrorCode>" + std::to_string(error) + "</ErrorCode><InstanceType>" +
            std::to_string(type) + "</InstanceType><bDirtyFlag>" + (dirty ? "1" : "0") +
            "</bDirtyFlag>");
  ecBase b;
  EXPECT_TRUE(b.ReadXml(x));
  return b;
}

}  // namespace

TEST(ecErrorTest, MessageAndAttributes) {
  // The first number after the text goes to m_nAttrib4, and the next three to m_nAttrib1, 2 and 3.
  const ecError e("[ecX::Op] text", 1, 0, -1, -1);
  EXPECT_STREQ(e.what(), "[ecX::Op] text");
  EXPECT_EQ(e.m_nAttrib4, 1);
  EXPECT_EQ(e.m_nAttrib1, 0);
  EXPECT_EQ(e.m_nAttrib2, -1);
  EXPECT_EQ(e.m_nAttrib3, -1);
  // Without numbers the attributes become 1, 0, -1 and -1, the same as those spelled out above.
  const ecError u(std::string("msg"));
  EXPECT_STREQ(u.what(), "msg");
  EXPECT_EQ(u.m_nAttrib4, 1);
  EXPECT_EQ(u.m_nAttrib1, 0);
  EXPECT_EQ(u.m_nAttrib2, -1);
  EXPECT_EQ(u.m_nAttrib3, -1);
  // A null message has to become an empty string, since building a std::string from a null pointer
  // is undefined.
  const ecError n(static_cast<const char*>(nullptr), 7, 8, 9, 10);
  EXPECT_STREQ(n.what(), "");
  const ecError c(ecError("other", 4, 3, 2, 1));
  EXPECT_STREQ(c.what(), "other");
  // Gives each attribute its own decimal digit, so a mix-up of two of them changes the sum: 4000 +
  // 300 + 20 + 1.
  EXPECT_EQ(c.m_nAttrib4 * 1000 + c.m_nAttrib1 * 100 + c.m_nAttrib2 * 10 + c.m_nAttrib3, 4321);
}

TEST(ecBaseTest, DefaultsAndFlagWords) {
  ecBase b;
  EXPECT_EQ(b.GetState(), 0);
  EXPECT_EQ(b.GetOption(), 0);
  EXPECT_EQ(b.GetInstanceType(), 0);
  EXPECT_EQ(b.GetErrorCode(), 0);
  EXPECT_FALSE(b.IsDirty());
  EXPECT_EQ(ecBase(ecBase::itLabeledState).GetInstanceType(), ecBase::itLabeledState);

  // Setting 0x5 and clearing 0x1 leaves 0x4.
  b.SetStateFlag(0x5);
  b.ClearStateFlag(0x1);
  EXPECT_EQ(b.GetState(), 0x4);
  b.SetOptionFlag(0x30);
  // Setting flags adds to those already there: 0x30 and 0x3 make 0x33, and clearing 0x21 then
  // leaves 0x12.
  b.SetOptionFlag(0x3);
  b.ClearOptionFlag(0x21);
  EXPECT_EQ(b.GetOption(), 0x12);
  b.SetState(-1);
  EXPECT_EQ(b.GetState(), -1);
  // With all 32 bits set by -1, clearing the top one leaves 0x7fffffff. The result shows that the
  // word is held in 32 bits even where long has 64; otherwise the upper half would stay set and
  // the value would be negative.
  b.ClearStateFlag(0x80000000L);
  EXPECT_EQ(b.GetState(), 0x7fffffff);
  b.SetInstanceType(3);
  EXPECT_EQ(b.GetInstanceType(), 3);
  b.SetDirty(true);
  EXPECT_TRUE(b.IsDirty());
}

TEST(ecBaseTest, TextForm) {
  ecBase b;
  b.SetState(-1);
  b.SetOption(6);
  b.SetInstanceType(2);
  b.SetDirty(true);
  // The words are written as unsigned 32-bit numbers, so a state of -1 appears as 4294967295.
  EXPECT_EQ(Written(b),
            "<state>4294967295</state><option>6</option><ErrorCode>0</ErrorCode>"
            "<InstanceType>2</InstanceType><bDirtyFlag>1</bDirtyFlag>");
  const ecBase r = BaseFrom(4294967295u, 6, 4000000000u, 2, true);
  EXPECT_EQ(r.GetState(), -1);
  EXPECT_EQ(r.GetOption(), 6);
  // On reading, the number is taken back to signed 32 bits: 4000000000 - 4294967296 = -294967296.
  EXPECT_EQ(r.GetErrorCode(), static_cast<long>(static_cast<int>(4000000000u)));
  EXPECT_EQ(r.GetInstanceType(), 2);
  EXPECT_TRUE(r.IsDirty());
  EXPECT_EQ(Written(r),
            "<state>4294967295</state><option>6</option><ErrorCode>4000000000</ErrorCode>"
            "<InstanceType>2</InstanceType><bDirtyFlag>1</bDirtyFlag>");
  // Absent elements read as zero.
  ecXml empty;
  empty.SetText("<other>1</other>");
  // Starts from a copy with nonzero words, so the zeros checked below must come from the read and
  // not from the constructor.
  ecBase z = r;
  EXPECT_TRUE(z.ReadXml(empty));
  EXPECT_EQ(Written(z), Written(ecBase()));
}

TEST(ecBaseTest, ComparisonAndCopy) {
  const ecBase ref = BaseFrom(1, 2, 3, 4, true);
  // The error code and the dirty flag do not take part in the comparison; state, option and
  // instance type do.
  struct Case {
    ecBase other;
    bool bEqual;
    const char* sWhat;
  } cases[] = {
      {BaseFrom(1, 2, 3, 4, true), true, "same"},
      {BaseFrom(1, 2, 9, 4, true), true, "error code differs"},
      {BaseFrom(1, 2, 3, 4, false), true, "dirty flag differs"},
      {BaseFrom(1, 2, 3, 5, true), false, "instance type differs"},
      {BaseFrom(0, 2, 3, 4, true), false, "state differs"},
      {BaseFrom(1, 0, 3, 4, true), false, "option differs"},
  };
  for (const Case& c : cases) {
    // Both operators return an int, 1 or 0, and have to be each other's opposite.
    EXPECT_EQ(ref == c.other, c.bEqual ? 1 : 0) << c.sWhat;
    EXPECT_EQ(ref != c.other, c.bEqual ? 0 : 1) << c.sWhat;
  }
  // Copies take every word, the error code and the dirty flag too.
  ecBase copy(ref);
  // Compared as text because operator== would overlook a lost error code or dirty flag.
  EXPECT_EQ(Written(copy), Written(ref));
  ecBase assigned;
  assigned = ref;
  EXPECT_EQ(Written(assigned), Written(ref));
  // Self-assignment has to leave the words as they were.
  assigned = assigned;
  EXPECT_EQ(Written(assigned), Written(ref));
}

TEST(ecLabeledStateTest, DefaultsAndAccessors) {
  ecLabeledState s;
  EXPECT_EQ(s.GetLabel(), "");
  EXPECT_EQ(s.GetDataUnit(), "");
  EXPECT_FALSE(s.UseDataUnit());
  EXPECT_FALSE(s.UseSIPrefix());
  EXPECT_EQ(s.GetInstanceType(), 0);
  s.SetLabel("Fz");
  s.SetDataUnit("V");
  s.SetUseDataUnit(true);
  s.SetUseSIPrefix(true);
  EXPECT_EQ(s.GetLabel(), "Fz");
  EXPECT_EQ(s.GetDataUnit(), "V");
  EXPECT_TRUE(s.UseDataUnit());
  EXPECT_TRUE(s.UseSIPrefix());
}

TEST(ecLabeledStateTest, ComparisonIgnoresTypeErrorCodeAndDirtyFlag) {
  // Builds the same state anew for each case, so a change made in one case cannot leak into the
  // next.
  auto make = [] {
    ecLabeledState s;
    s.SetLabel("Cz");
    s.SetDataUnit("uV");
    s.SetState(3);
    s.SetOption(5);
    s.SetUseDataUnit(true);
    return s;
  };
  const ecLabeledState ref = make();
  // The error code case assigns through the base class. It repeats state 3 and option 5 from make,
  // so the error code is the one compared word that could differ.
  struct Case {
    std::function<void(ecLabeledState&)> change;
    bool bEqual;
    const char* sWhat;
  } cases[] = {
      {[](ecLabeledState&) {}, true, "same"},
      {[](ecLabeledState& s) { s.SetInstanceType(7); }, true, "instance type"},
      {[](ecLabeledState& s) { s.SetDirty(true); }, true, "dirty flag"},
      {[](ecLabeledState& s) { s.ecBase::operator=(BaseFrom(3, 5, 99, 0, false)); }, true,
       "error code"},
      {[](ecLabeledState& s) { s.SetState(4); }, false, "state"},
      {[](ecLabeledState& s) { s.SetOption(0); }, false, "option"},
      {[](ecLabeledState& s) { s.SetLabel("cz"); }, false, "label"},
      {[](ecLabeledState& s) { s.SetDataUnit("V"); }, false, "unit"},
      {[](ecLabeledState& s) { s.SetUseDataUnit(false); }, false, "use unit"},
      {[](ecLabeledState& s) { s.SetUseSIPrefix(true); }, false, "use SI prefix"},
  };
  for (const Case& c : cases) {
    ecLabeledState other = make();
    c.change(other);
    EXPECT_EQ(ref == other, c.bEqual ? 1 : 0) << c.sWhat;
    // Compared in both directions, so a test that looks at one operand alone would be noticed.
    EXPECT_EQ(other == ref, c.bEqual ? 1 : 0) << c.sWhat;
  }
  // The base comparison, in contrast, sees the instance type.
  ecLabeledState typed = make();
  typed.SetInstanceType(7);
  EXPECT_EQ(static_cast<const ecBase&>(ref) == static_cast<const ecBase&>(typed), 0);
}

TEST(ecLabeledStateTest, CopyTakesEverything) {
  ecLabeledState s;
  s.SetLabel("O1");
  s.SetDataUnit("fT");
  s.SetUseSIPrefix(true);
  s.SetState(9);
  s.SetOption(1);
  s.SetInstanceType(2);
  s.SetDirty(true);
  const ecLabeledState c(s);
  EXPECT_EQ(c.GetLabel(), "O1");
  EXPECT_EQ(c.GetDataUnit(), "fT");
  EXPECT_TRUE(c.UseSIPrefix());
  EXPECT_FALSE(c.UseDataUnit());
  EXPECT_EQ(c.GetState(), 9);
  EXPECT_EQ(c.GetOption(), 1);
  EXPECT_EQ(c.GetInstanceType(), 2);
  EXPECT_TRUE(c.IsDirty());
  ecLabeledState a;
  a = s;
  EXPECT_EQ(a.GetInstanceType(), 2);
  // Equality ignores the instance type, which is why that is checked separately above.
  EXPECT_EQ(a == s, 1);
  a = a;
  EXPECT_EQ(a.GetLabel(), "O1");
}

TEST(ecLabeledStateTest, WritesOneItemLine) {
  ecLabeledState s;
  s.SetLabel("Fp1 ");
  s.SetDataUnit("uV");
  s.SetUseDataUnit(true);
  s.SetState(-1);
  // Option and dirty flag are set but do not appear in the expected line: the item form leaves
  // them out, unlike the text form of ecBase. The trailing blank in the label has to survive.
  s.SetOption(3);
  s.SetDirty(true);
  EXPECT_EQ(Written(s),
            "<item><l>Fp1 </l><s>4294967295</s><DataUnit>uV</DataUnit><UseDataUnit>1</UseDataUnit>"
            "<UseSIPrefix>0</UseSIPrefix></item>\n");
}

TEST(ecLabeledStateTest, ReadsItemsInOrderAndRoundTrips) {
  // Labels are escaped on writing and restored on reading. A label that already reads "&lt;" is
  // written as "&amp;lt;"; without escaping the ampersand it would come back as "<".
  struct Case {
    std::string sLabel;
    std::string sUnit;
    std::string sWrittenLabel;
  } cases[] = {
      {"Fz", "uV", "Fz"},
      {"  spaced\t", "", "  spaced\t"},
      {"a<b>", "<u>", "a&lt;b&gt;"},
      {"R&D </l>", "&", "R&amp;D &lt;/l&gt;"},
      {"&lt;", "x", "&amp;lt;"},
      {"", "V", ""},
  };
  std::ostringstream os;
  os << "<vChanLabState>";
  for (size_t i = 0; i < std::size(cases); ++i) {
    ecLabeledState s;
    s.SetLabel(cases[i].sLabel);
    s.SetDataUnit(cases[i].sUnit);
    // The index is stored as the state, which proves the reading order later. The remainders by 2
    // and 3 give the two flags all four combinations over the six cases.
    s.SetState(static_cast<long>(i));
    s.SetUseDataUnit(i % 2 == 0);
    s.SetUseSIPrefix(i % 3 == 0);
    const std::string sLine = Written(s);
    EXPECT_NE(sLine.find("<l>" + cases[i].sWrittenLabel + "</l>"), std::string::npos) << sLine;
    os << sLine;
  }
  os << "</vChanLabState>";
  ecXml x;
  x.SetText(os.str());
  // A single section object is used for the whole loop below, because ReadXml moves it past the
  // item it has read. A fresh one for each call would return the first item again.
  ecXml section = x.Sub("vChanLabState");
  for (size_t i = 0; i < std::size(cases); ++i) {
    ecLabeledState r;
    EXPECT_TRUE(r.ReadXml(section));
    EXPECT_EQ(r.GetLabel(), cases[i].sLabel);
    EXPECT_EQ(r.GetDataUnit(), cases[i].sUnit);
    EXPECT_EQ(r.GetState(), static_cast<long>(i));
    EXPECT_EQ(r.UseDataUnit(), i % 2 == 0);
    EXPECT_EQ(r.UseSIPrefix(), i % 3 == 0);
  }
}

TEST(ecLabeledStateTest, AbsentUnitAndFlagsKeepEarlierValues) {
  // These values are set before reading so the test can tell fields that are overwritten from
  // fields that are kept.
  ecLabeledState s;
  s.SetDataUnit("mV");
  s.SetUseDataUnit(true);
  s.SetUseSIPrefix(true);
  s.SetState(5);
  ecXml x;
  x.SetText("<item><l>T7</l><s>2</s></item>");
  EXPECT_TRUE(s.ReadXml(x));
  EXPECT_EQ(s.GetLabel(), "T7");
  EXPECT_EQ(s.GetState(), 2);
  EXPECT_EQ(s.GetDataUnit(), "mV");
  EXPECT_TRUE(s.UseDataUnit());
  EXPECT_TRUE(s.UseSIPrefix());
  // No item at all: the read still reports success and clears label and state.
  ecXml none;
  none.SetText("<x>1</x>");
  EXPECT_TRUE(s.ReadXml(none));
  EXPECT_EQ(s.GetLabel(), "");
  EXPECT_EQ(s.GetState(), 0);
  EXPECT_EQ(s.GetDataUnit(), "mV");
}
