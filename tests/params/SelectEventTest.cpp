// Which events an input variable accepts.
#include "ParamsTestSupport.h"
#include "host/ecEvent.h"

namespace {

// The first three texts set up the variable, sEvent is the event name offered to it. The comments
// in the table below name the rule each group covers.
struct SelectCase {
  const char* sKind;
  const char* sName;
  const char* sEventNames;
  const char* sEvent;
  bool bAccepted;
};

// Names are compared whole and by case. With a list, the variable's own name no longer counts
// unless the kind is exactly "channel". Blanks are trimmed from list items but not from the event
// name, and empty items match nothing. "*" stands for any run of characters, also none, while "?"
// is an ordinary character. "abcc" fits "a*b*c" only if the second star takes the first "c", so a
// matcher may not settle for the first fit. The long runs of "a" are costly for one that retries
// each star against the others.
const SelectCase kCases[] = {
    // Without a list: exactly the variable's own name.
    {"event", "Std", "", "Std", true},
    {"event", "Std", "", "std", false},
    {"event", "Std", "", "Std1", false},
    {"event", "Std", "", "", false},
    {"event", "Std", "", "Std ", false},
    // A list of items, blanks around them ignored.
    {"event", "Both", "Std, Dev", "Std", true},
    {"event", "Both", "Std, Dev", "Dev", true},
    {"event", "Both", "Std, Dev", "Both", false},
    {"event", "Both", "Std, Dev", "Std, Dev", false},
    {"event", "Both", "  Std\t,\tDev  ", "Dev", true},
    {"event", "Both", "  Std , Dev  ", " Std", false},
    {"event", "Both", "Std,,Dev,", "Dev", true},
    {"event", "Both", "Std,,Dev,", "", false},
    // Wildcards.
    {"event", "S", "Std*, Dev*", "Std1", true},
    {"event", "S", "Std*, Dev*", "Std", true},
    {"event", "S", "Std*, Dev*", "Deviant 12", true},
    {"event", "S", "Std*, Dev*", "Target", false},
    {"event", "S", "Std*, Dev*", "xStd", false},
    {"event", "S", "*", "", true},
    {"event", "S", "*", "anything at all", true},
    {"event", "S", "a*b*c", "abc", true},
    {"event", "S", "a*b*c", "aXbYc", true},
    {"event", "S", "a*b*c", "abcc", true},
    {"event", "S", "a*b*c", "aXbY", false},
    {"event", "S", "a*b*c", "ab", false},
    {"event", "S", "*x", "xx", true},
    {"event", "S", "*x", "xy", false},
    {"event", "S", "**a**", "bab", true},
    {"event", "S", "*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    {"event", "S", "*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
    {"event", "S", "A?", "AB", false},
    {"event", "S", "A?", "A?", true},
    {"event", "S", "Std*", "std1", false},
    // A list without items behaves as no list.
    {"event", "Std", " , ,", "Std", true},
    {"event", "Std", " , ,", "Dev", false},
    // A channel variable always accepts its detected events, named sName.
    {"channel", "Blink", "", "Blink", true},
    {"channel", "Blink", "Saccade*", "Blink", true},
    {"channel", "Blink", "Saccade*", "Saccade2", true},
    {"channel", "Blink", "Saccade*", "Other", false},
    {"Channel", "Blink", "Saccade*", "Blink", false},
};

}  // namespace

TEST(SelectEvent, AcceptsTheNamesItsVariableStandsFor) {
  for (const SelectCase& c : kCases) {
    Par_Vtx_InputVariable iv;
    iv.sKind = c.sKind;
    iv.sName = c.sName;
    iv.sEventNames = c.sEventNames;
    // The explicit std::string selects the overload that takes a name; there is another for
    // ecEvent.
    EXPECT_EQ(iv.SelectEvent(std::string(c.sEvent)), c.bAccepted)
        << "kind '" << c.sKind << "', name '" << c.sName << "', list '" << c.sEventNames
        << "', event '" << c.sEvent << "'";
  }
}

TEST(SelectEvent, JudgesAnEventByItsName) {
  Par_Vtx_InputVariable iv;
  iv.sName = "Std";
  iv.sEventNames = "Std*";
  ecEvent accepted("Std 2", 10, 10);
  ecEvent refused("Dev", 10, 10);
  // Only the accepted event gets a type, and the positions are the same, while the list "Std*"
  // fits just one of the two names.
  accepted.SetType(ecEvent::kTypeUsable);
  EXPECT_TRUE(iv.SelectEvent(accepted));
  EXPECT_FALSE(iv.SelectEvent(refused));
}

TEST(SelectEvent, ListSurvivesTheTextForm) {
  Par_Vtx_InputVariable iv;
  iv.sName = "x";
  // These characters have a meaning in the tagged text. Unless they are escaped on writing and
  // restored on reading, the list would come back altered.
  iv.sEventNames = "<a>*, b&c";
  Par_Vtx_InputVariable back;
  ASSERT_TRUE(params_test::FromText(params_test::ToText(iv), back));
  EXPECT_TRUE(back.SelectEvent(std::string("<a> 1")));
  EXPECT_TRUE(back.SelectEvent(std::string("b&c")));
  // The variable's own name is refused because a list is present, so the list itself must have
  // come back.
  EXPECT_FALSE(back.SelectEvent(std::string("x")));
}
