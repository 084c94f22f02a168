// Event files beside a recording with values no recording can hold: far
// outside its range, beyond every integer type, or a rate that is not a rate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "foundation/ecError.h"
#include "host/formats/ecBrainVisionSource.h"
#include "host/formats/ecEventFiles.h"

namespace {

class EventFilesBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    m_Dir = std::filesystem::temp_directory_path() / ("ervm-evfiles-" + std::to_string(getpid()));
    std::filesystem::create_directories(m_Dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }
  std::string Write(const std::string& sName, const std::string& sText) {
    const std::string p = (m_Dir / sName).string();
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned. Writing again under the same name replaces the old text, which the
    // case loops rely on.
    std::ofstream(p, std::ios::binary) << sText;
    return p;
  }
  std::filesystem::path m_Dir;
};

struct Case {
  const char* sName;
  const char* sText;
  // Only a part of the message needs to match, so a case may leave out the line number.
  const char* sError;  // null: accepted
  int iEnd;            // last sample of the one event when accepted
};

// At the 100 Hz used for the onsets this is 10 seconds, with 999 as the last sample.
constexpr int kSamples = 1000;

// An onset outside the recording is an error, but a duration that runs past the end is cut to the
// last sample. Onset 9 with duration 2 would cover 900..1099 and ends at 999. Onset 1e17 gives
// 1e19 samples, beyond a 64-bit integer, so the range has to be checked before conversion. The
// largest 64-bit sample number still parses and fails on range, while the longer one fails as no
// integer.
TEST_F(EventFilesBadInput, BidsOnsetsAndDurationsBeyondEveryRange) {
  const Case cases[] = {
      {"huge onset", "onset\tduration\ttrial_type\n1e308\t0\tA\n", "line 2: the event lies outside the recording",
       0},
      {"huge negative onset", "onset\tduration\ttrial_type\n-1e308\t0\tA\n", "outside the recording", 0},
      {"onset past every long", "onset\tduration\ttrial_type\n1e17\t0\tA\n", "outside the recording", 0},
      {"largest sample", "onset\ttrial_type\tsample\n0\tA\t9223372036854775807\n", "outside the recording", 0},
      {"sample beyond every integer", "onset\ttrial_type\tsample\n0\tA\t99999999999999999999\n",
       "\"sample\" is not an integer", 0},
      {"huge duration ends with the recording", "onset\tduration\ttrial_type\n1\t1e308\tA\n", nullptr, kSamples - 1},
      {"duration just past the end", "onset\tduration\ttrial_type\n9\t2\tA\n", nullptr, kSamples - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const std::string p = Write("events.tsv", c.sText);
    ecEventList list;
    if (c.sError == nullptr) {
      ecReadBidsEvents(p, 100.0, kSamples, list);
      ASSERT_EQ(list.GetNumEvents(), 1);
      EXPECT_EQ(list.GetEvent(0).GetEndSample(), c.iEnd);
      continue;
    }
    try {
      ecReadBidsEvents(p, 100.0, kSamples, list);
      // Ends the whole test, not just this case, so later cases do not run after a wrongly
      // accepted one.
      FAIL() << "accepted";
    } catch (const ecError& e) {
      const std::string s = e.what();
      EXPECT_NE(s.find(c.sError), std::string::npos) << s;
      // The message must also name the file.
      EXPECT_NE(s.find(p), std::string::npos) << s;
    }
  }
}

// The file itself is valid, so only the rate can cause the refusal. NaN compares false with
// everything, so a plain test for rate <= 0 would let it through.
TEST_F(EventFilesBadInput, BidsRateMustBeFinite) {
  const std::string p = Write("events.tsv", "onset\tduration\ttrial_type\n1\t0\tA\n");
  for (double d : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 0.0}) {
    ecEventList list;
    try {
      ecReadBidsEvents(p, d, kSamples, list);
      FAIL() << "accepted the rate " << d;
    } catch (const ecError& e) {
      EXPECT_NE(std::string(e.what()).find("no valid sampling rate"), std::string::npos) << e.what();
    }
  }
}

// Marker positions count from 1, so position 10 is sample 9. Subtracting 1 from the smallest
// position, or adding the largest size to a position, would overflow a 64-bit integer, so limits
// must be checked first. An oversized length is cut to sample 999, and a negative one gives a
// single-sample event.
TEST_F(EventFilesBadInput, MarkerPositionsAndSizesBeyondEveryRange) {
  const std::string sHead = "[Marker Infos]\n";
  const Case cases[] = {
      {"smallest position", "Mk1=Stimulus,S1,-9223372036854775808,1,0\n",
       "line 2: the marker lies outside the recording", 0},
      {"largest position", "Mk1=Stimulus,S1,9223372036854775807,1,0\n", "outside the recording", 0},
      {"position beyond every integer", "Mk1=Stimulus,S1,99999999999999999999,1,0\n", "position is not an integer",
       0},
      {"largest size ends with the recording", "Mk1=Stimulus,S1,10,9223372036854775807,0\n", nullptr, kSamples - 1},
      {"smallest size is a point", "Mk1=Stimulus,S1,10,-9223372036854775808,0\n", nullptr, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const std::string p = Write("run.vmrk", sHead + c.sText);
    ecEventList list;
    if (c.sError == nullptr) {
      ecReadBrainVisionMarkers(p, kSamples, list);
      ASSERT_EQ(list.GetNumEvents(), 1);
      EXPECT_EQ(list.GetEvent(0).GetBeginSample(), 9);
      EXPECT_EQ(list.GetEvent(0).GetEndSample(), c.iEnd);
      continue;
    }
    try {
      ecReadBrainVisionMarkers(p, kSamples, list);
      FAIL() << "accepted";
    } catch (const ecError& e) {
      const std::string s = e.what();
      EXPECT_NE(s.find(c.sError), std::string::npos) << s;
      EXPECT_NE(s.find(p), std::string::npos) << s;
    }
  }
}

// "\1" stands for a comma; a long run of them (once a replacement of the whole
// rest of the text per comma) reads in one pass.
TEST_F(EventFilesBadInput, LongRunsOfEscapedCommas) {
  std::string sRun;
  for (int i = 0; i < 200000; ++i) sRun += "\\1";
  const std::string sCommas(200000, ',');
  {
    // After the run the file holds two backslashes, a 1 and a b. The first backslash stays as it
    // is and the second forms an escape with the 1, giving a backslash, a comma and b. A backslash
    // does not escape another one.
    const std::string p = Write("run.vmrk", "[Marker Infos]\nMk1=Stimulus,a" + sRun + "\\\\1b,10,1,0\n");
    ecEventList list;
    ecReadBrainVisionMarkers(p, kSamples, list);
    ASSERT_EQ(list.GetNumEvents(), 1);
    EXPECT_EQ(list.GetEvent(0).GetEventName(), "a" + sCommas + "\\,b");
  }
  // The same escape is used in channel names, so the long run is read through the header as well.
  const std::string sHeader = Write("run.vhdr",
                                    "Brain Vision Data Exchange Header File Version 1.0\n[Common Infos]\n"
                                    "DataFile=run.eeg\nDataFormat=BINARY\nDataOrientation=MULTIPLEXED\n"
                                    "NumberOfChannels=1\nSamplingInterval=1000\n[Binary Infos]\n"
                                    "BinaryFormat=INT_16\n[Channel Infos]\nCh1=E" + sRun + ",,1,uV\n");
  // Must exist before Open, since the header names it. Eight bytes of 16-bit values for one
  // channel make 4 samples.
  Write("run.eeg", std::string(8, '\0'));
  const auto src = ecBrainVisionSource::Open(sHeader);
  EXPECT_EQ(src->NumSamples(), 4);
  EXPECT_EQ(src->Label(0), "E" + sCommas);
}

}  // namespace
