// `ervm info` on a small BrainVision recording made here, with excluded
// stretches given by an events.tsv.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "ModelFixture.h"

namespace {

using model_fixture::Dir;
using model_fixture::Write;

// One channel, 100 Hz, 60 s of zeros.
void MakeSilentRecording(const Dir& d) {
  // BrainVision gives SamplingInterval in microseconds, so 10000 means 100 Hz.
  Write(d / "rec.vhdr",
        "Brain Vision Data Exchange Header File Version 1.0\n[Common Infos]\nDataFile=rec.eeg\n"
        "MarkerFile=rec.vmrk\nDataFormat=BINARY\nDataOrientation=MULTIPLEXED\nNumberOfChannels=1\n"
        "SamplingInterval=10000\n[Binary Infos]\nBinaryFormat=IEEE_FLOAT_32\n[Channel Infos]\n"
        "Ch1=Cz,,1,uV\n");
  // No markers are listed here, so the stretches under test come from events.tsv alone.
  Write(d / "rec.vmrk", "Brain Vision Data Exchange Marker File, Version 1.0\n[Marker Infos]\n");
  const std::vector<float> data(6000, 0.0f);
  // The stream is a temporary, closed at the end of this statement, so the samples are on disk
  // before anything reads them.
  std::ofstream(d / "rec.eeg", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()),
             static_cast<std::streamsize>(data.size() * sizeof(float)));
}

}  // namespace

TEST(Info, ExcludedTimeIsThatOfTheUnionOfTheStretches) {
  Dir d("info");
  MakeSilentRecording(d);
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> vStretch;  // onset and duration, s
    const char* excluded;
  };
  // Summing durations would fail here: "overlapping" covers 10-20 s and 15-25 s twice, 30 s in sum
  // but 15 s in union. The label before each number keeps 15.000 from matching 5.000.
  const std::vector<Case> cases = {
      {"disjoint", {{10, 5}, {30, 5}}, "excluded:  10.000 s\n"},
      {"touching", {{10, 5}, {15, 5}}, "excluded:  10.000 s\n"},
      {"overlapping", {{10, 10}, {15, 10}, {15, 10}}, "excluded:  15.000 s\n"},
      {"nested", {{10, 20}, {15, 5}}, "excluded:  20.000 s\n"},
      {"identical", {{10, 5}, {10, 5}}, "excluded:  5.000 s\n"},
      {"none", {}, "excluded:  0.000 s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tsv = "onset\tduration\ttrial_type\n";
    // The index gives every stretch its own label, so even identical stretches differ by name.
    for (size_t i = 0; i < c.vStretch.size(); ++i)
      tsv += std::to_string(c.vStretch[i].first) + "\t" + std::to_string(c.vStretch[i].second) +
             "\tBAD_" + std::to_string(i) + "\n";
    // An event of no duration without the BAD_ prefix adds nothing to the expected time, and
    // leaves "none" with one row.
    tsv += "40\t0\tA\n";
    Write(d / "events.tsv", tsv);
    std::ostringstream out;
    ASSERT_EQ(RunInfo(d / "rec.vhdr", d / "events.tsv", out), 0);
    EXPECT_NE(out.str().find(c.excluded), std::string::npos) << out.str();
  }
}
