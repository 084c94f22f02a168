// Channels selected by group and name.
#include "data/ecDataSegmentsGrouped.h"

#include <gtest/gtest.h>

#include "data/DataStoreFixture.h"

using namespace datatest;

namespace {

// Builds a scheme from nested brace lists and keeps the order of groups and of names within a
// group, which the expected store channel numbers depend on. Nothing is checked here, so an empty
// group, an unknown name or a repeated name reaches the store as written.
ecChannelGroupingScheme Scheme(
    std::vector<std::pair<std::string, std::vector<std::string>>> groups) {
  ecChannelGroupingScheme s;
  for (auto& [name, chans] : groups) {
    ecChannelGroup g;
    g.sName = name;
    g.vsChannel = chans;
    s.vGroup.push_back(g);
  }
  return s;
}

}  // namespace

// Store channels run through the groups in scheme order, and each name is looked up among the
// recording's labels. Fz, Cz and Pz are rows 1, 0 and 2, hence vChannel {1, 0, 2}. The padding of
// 5 starts the segment at 95, so segment sample 7 is recording sample 102.
TEST(DataSegmentsGrouped, ResolvesGroupsToRowsByName) {
  TestRun run = MakeRun(3, 500, 100.0, ecEventList(), {"Cz", "Fz", "Pz"});
  ecChannelGroupingScheme scheme = Scheme({{"A", {"Fz", "Cz"}}, {"B", {"Pz"}}});
  ecIntervals iv = Intervals(500, 5, {{100, 199}});
  ecDataSegmentsGrouped ds;
  ds.InitializeData(run.pCnt.get(), &scheme, &iv);
  EXPECT_EQ(ds.vChannel, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(ds.nGroup, 2);
  EXPECT_EQ(ds.pnChan[0], 2);
  EXPECT_EQ(ds.pnChan[1], 1);
  EXPECT_EQ(ds.vsGroupName, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ds.GetChannelName(0), "Fz");
  // Group B's first channel is store channel 2, recording row 2.
  EXPECT_EQ(ds.GetData(0, 1, 0, 7), Value(2, 102));
  EXPECT_EQ(ds.GetData(0, 1, 0, 7), ds.GetData(0, 2, 7));
  EXPECT_EQ(ds.GetData(0, 0, 1, 7), Value(0, 102));
  // Last sample of the padded segment 95..204: 95 + 109 = 204.
  EXPECT_EQ(ds.GetData(0, 0, 0, 109), Value(1, 204));
}

// A name shared by two groups is not merged. Cz takes store channel 1 as the second name of
// "front" and store channel 2 as the first of "mid", and both read recording row 0.
TEST(DataSegmentsGrouped, ANameInTwoGroupsOccupiesTwoChannels) {
  TestRun run = MakeRun(3, 500, 100.0, ecEventList(), {"Cz", "Fz", "Pz"});
  ecChannelGroupingScheme scheme = Scheme({{"front", {"Fz", "Cz"}}, {"mid", {"Cz", "Pz"}}});
  ecIntervals iv = Intervals(500, 0, {{10, 49}});
  ecDataSegmentsGrouped ds;
  ds.InitializeData(run.pCnt.get(), &scheme, &iv);
  EXPECT_EQ(ds.nChan, 4);
  EXPECT_EQ(ds.vChannel, (std::vector<int>{1, 0, 0, 2}));
  EXPECT_EQ(ds.GetData(0, 0, 1, 3), ds.GetData(0, 1, 0, 3));
}

// A refused scheme must leave the store with no segments. The expected text names LoadData
// although InitializeData is called, so changing that prefix breaks these cases.
TEST(DataSegmentsGrouped, RefusesBadGroupsAndNames) {
  TestRun run = MakeRun(3, 500, 100.0, ecEventList(), {"Cz", "Fz", "Pz"});
  ecIntervals iv = Intervals(500, 0, {{10, 49}});
  const std::string p = "[ecDataSegmentsGrouped::LoadData(continuous)] ";
  // "cz" fails against the label "Cz" because names are matched with case. The "Empty group" and
  // "Oz" cases put a valid group first, so checking just the first group would not be enough.
  struct Case {
    ecChannelGroupingScheme scheme;
    std::string msg;
  } cases[] = {
      {Scheme({}), p + "Zero channel groups specified"},
      {Scheme({{"A", {"Fz"}}, {"Empty group", {}}}),
       p + "Zero channels in channel group Empty group"},
      {Scheme({{"A", {"Fz", "cz"}}}), p + "No match found in data for channel cz"},
      {Scheme({{"A", {"Fz"}}, {"B", {"Oz"}}}), p + "No match found in data for channel Oz"},
  };
  for (Case& c : cases) {
    ecDataSegmentsGrouped ds;
    EXPECT_EQ(ErrorOf([&] { ds.InitializeData(run.pCnt.get(), &c.scheme, &iv); }), c.msg);
    EXPECT_EQ(ds.nSeg, 0);
  }
  // With a valid scheme, each call below has one thing wrong, so the message can be traced to that
  // argument.
  ecChannelGroupingScheme ok = Scheme({{"A", {"Fz"}}});
  ecDataSegmentsGrouped ds;
  EXPECT_EQ(
      ErrorOf([&] { ds.InitializeData(static_cast<ecContinuous<float>*>(nullptr), &ok, &iv); }),
      p + "Technical error (pCntArg==NULL)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(run.pCnt.get(), nullptr, &iv); }),
            p + "Technical error (pGroupings==NULL)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(run.pCnt.get(), &ok, nullptr); }),
            p + "Technical error (pIntervals==NULL)");
  TestRun noRows = MakeRun(0, 500);
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(noRows.pCnt.get(), &ok, &iv); }),
            p + "Technical error: WorkingData uninitialized.");
}

// The group index is checked before the channel index, and the channel index against the size of
// its own group. Channel 1 exists in group A but not in group B, which holds Pz alone.
TEST(DataSegmentsGrouped, GetDataChecksGroupAndChannel) {
  TestRun run = MakeRun(3, 500, 100.0, ecEventList(), {"Cz", "Fz", "Pz"});
  ecChannelGroupingScheme scheme = Scheme({{"A", {"Fz", "Cz"}}, {"B", {"Pz"}}});
  ecIntervals iv = Intervals(500, 0, {{10, 49}});
  ecDataSegmentsGrouped ds;
  const std::string p = "[ecDataSegmentsGrouped::GetData] ";
  // Before initialization there are no groups, so even group 0 is out of range.
  EXPECT_EQ(ErrorOf([&] { ds.GetData(0, 0, 0, 0); }),
            p + "Technical error (group index out of range)");
  ds.InitializeData(run.pCnt.get(), &scheme, &iv);
  EXPECT_EQ(ErrorOf([&] { ds.GetData(0, 2, 0, 0); }),
            p + "Technical error (group index out of range)");
  EXPECT_EQ(ErrorOf([&] { ds.GetData(0, -1, 0, 0); }),
            p + "Technical error (group index out of range)");
  EXPECT_EQ(ErrorOf([&] { ds.GetData(0, 1, 1, 0); }),
            p + "Technical error (channel index out of range)");
  EXPECT_EQ(ErrorOf([&] { ds.GetData(0, 0, -1, 0); }),
            p + "Technical error (channel index out of range)");
  // The interval 10..49 gives samples 0..39, so 40 is one too many. Group and channel are valid
  // here, and the error carries the name of ecDataSegments::GetData, which checks the sample.
  EXPECT_EQ(ErrorOf([&] { ds.GetData(0, 1, 0, 40); }),
            "[ecDataSegments::GetData] Technical error (indexing)");
  ds.FreeAll();
  EXPECT_EQ(ds.pnChan, nullptr);
  EXPECT_EQ(ds.p2fBuffer, nullptr);
  EXPECT_EQ(ds.pnSamp, nullptr);
}

TEST(DataSegmentsGrouped, LoadsAnAverageByGroup) {
  ecAverage<float> avg;
  // 40 points, 4 ms apart, starting at -20 ms, so latency 0 falls at 0.02 / 0.004 = 5 points in.
  avg.Initialize(3, 40, 0.004, -0.02);
  const char* names[] = {"Cz", "Fz", "Pz"};
  for (int c = 0; c < 3; ++c) {
    ecLabeledState s = avg.WorkingData.GetRowLabeledState(c);
    s.SetLabel(names[c]);
    avg.WorkingData.SetRowLabeledState(c, s);
    for (int k = 0; k < 40; ++k) avg.WorkingData[c][k] = Value(c, k);
  }
  // The groups are listed against the row order of the average, so store channel 0 must be row 2
  // and store channel 1 row 0.
  ecChannelGroupingScheme scheme = Scheme({{"B", {"Pz"}}, {"A", {"Cz"}}});
  ecDataSegmentsGrouped ds;
  ds.InitializeData(&avg, &scheme, 0.0f, 10);
  EXPECT_EQ(ds.vChannel, (std::vector<int>{2, 0}));
  // Latency 0 is point 5 of the average.
  EXPECT_EQ(ds.GetData(0, 0, 0, 0), Value(2, 5));
  // The ten points requested are 5..14 of the average, so sample 9 is point 14.
  EXPECT_EQ(ds.GetData(0, 1, 0, 9), Value(0, 14));
  const std::string p = "[ecDataSegmentsGrouped::LoadData(average)] ";
  EXPECT_EQ(ErrorOf([&] {
              ds.InitializeData(static_cast<ecAverage<float>*>(nullptr), &scheme, 0.0f, 10);
            }),
            p + "Technical error (pAvg==NULL)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(&avg, nullptr, 0.0f, 10); }),
            p + "Technical error (pGroupings==NULL)");
  ecChannelGroupingScheme bad = Scheme({{"A", {"CZ"}}});
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(&avg, &bad, 0.0f, 10); }),
            p + "No match found in data for channel CZ");
}
