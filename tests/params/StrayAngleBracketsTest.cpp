// Text with stray '<' characters before an element: only the last '<' before
// a '>' can open an element, wherever the run of '<' comes from.
#include "ParamsTestSupport.h"

using namespace params_test;

TEST(StrayAngleBrackets, ElementAfterARunOfOpeningBracketsIsRead) {
  const struct {
    const char* sName;
    std::string sPrefix;
  } cases[] = {
      {"one lone bracket", "<"},
      {"brackets with text between", "<x<y<z"},
      {"brackets next to each other", "<<<<"},
      {"stray closing tag", "</nStage>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    Par_Vtx_Kernel r;
    ASSERT_TRUE(FromText("<Par_Vtx_Kernel>" + c.sPrefix + "<nStage>3</nStage><nOrder>2</nOrder></Par_Vtx_Kernel>", r));
    EXPECT_EQ(r.nStage, 3);
    EXPECT_EQ(r.nOrder, 2);
  }
}

// Half a million '<' before the one '>' once took a search per '<' to the
// end of the text; they are now read in one pass.
TEST(StrayAngleBrackets, LongRunOfBracketsBeforeOneElement) {
  std::string sContent;
  for (int i = 0; i < 500000; ++i) sContent += "<x";
  sContent += "<nStage>5</nStage>";
  const auto elements = ParXml::TopLevelElements(sContent);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].sName, "nStage");
  EXPECT_EQ(elements[0].sContent, "5");
  Par_Vtx_Kernel r;
  ASSERT_TRUE(FromText("<Par_Vtx_Kernel>" + sContent + "</Par_Vtx_Kernel>", r));
  EXPECT_EQ(r.nStage, 5);
}
