// Export of a data store's estimation intervals as a continuous file set.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "data/DataStoreFixture.h"
#include "host/ecArray.h"
#include "host/formats/ecCntFileSource.h"
#include "writers/ecTestFiles.h"

using datatest::Value;
using ectest::Exists;
using ectest::ReadAll;

namespace {

// Padding 10; padded segments start at recording samples 1000 and 2000; the
// estimation intervals (1010, 1089) and (2010, 2059) give the unpad entries
// (0, 10, 89) and (1, 10, 59): 80 + 50 = 130 exported slices.
struct Export : ::testing::Test {
  // Runs anew for each test, so a test may alter ds, as some below do, without touching the
  // others.
  void SetUp() override {
    ecEventList ev;
    ev.SetSamplingRate(250.0f);
    auto add = [&](const char* name, int a, int b, long type) {
      ecEvent e(name, a, b);
      e.SetType(type);
      e.SetCode(7);
      ev.AppendOneEvent(e);
    };
    // Events are added out of time order on purpose. The exported list is expected sorted by
    // position, with the boundary in its place among them.
    add("in second", 2015, 2015, 2);   // moves to 80 + 5 = 85
    add("in padding", 1005, 1005, 2);  // dropped
    add("spanning", 1085, 1095, 0);    // ends after the interval: dropped
    add("first", 1010, 1010, 2);       // 0
    add("last", 1089, 1089, 2);        // 79
    add("between", 1500, 1500, 2);     // dropped
    add("stretch", 2050, 2059, 0);     // 120 .. 129
    events = ev;
    run = datatest::MakeRun(3, 3000, 250.0);
    iv = datatest::Intervals(3000, 10, {{1010, 1089}, {2010, 2059}});
    ds.InitializeData(run.pCnt.get(), &ch, &iv);
  }
  // The exported slice k of channel c (channels 2 and 0 of the recording).
  float Exported(int c, int k) const {
    const int iSamp = k < 80 ? 1010 + k : 2010 + (k - 80);
    return Value(ch[static_cast<std::size_t>(c)], iSamp);
  }
  datatest::TestRun run;
  ecIntervals iv;
  // Neither sorted nor starting at 0, so mixing up an exported row with a recording channel gives
  // wrong values and labels.
  std::vector<int> ch{2, 0};
  ecEventList events;
  datatest::TestStore ds;
  ectest::TempDir dir;
};

// The index counts floats, not bytes. Copying the bytes avoids reading a float through a char
// pointer that may be misaligned.
float FloatAt(const std::string& bytes, std::size_t i) {
  float f;
  std::memcpy(&f, bytes.data() + 4 * i, 4);
  return f;
}

}  // namespace

TEST_F(Export, UnpaddedStretchesAreWrittenEndToEnd) {
  // Fatal, because the next lines index the second entry.
  ASSERT_EQ(ds.vUnpadTable.size(), 2u);
  EXPECT_EQ(ds.vUnpadTable[1].i2, 10);
  EXPECT_EQ(ds.vUnpadTable[1].i3, 59);
  // Set on the second exported row, so the -5 must appear in the header beside C1, recording
  // channel 0, and not beside C3.
  ds.vChanLabState[1].SetState(-5);  // types are the signed state words
  const std::string B = dir / "X";
  ds.WriteVEXA(B, &events, nullptr);
  const std::string data = ReadAll(B + ".bin");
  ASSERT_EQ(data.size(), 130u * 2u * 4u);
  // Data is stored slice by slice with the channels side by side, so channel c of slice k is float
  // 2 * k + c.
  for (int k = 0; k < 130; ++k)
    for (int c = 0; c < 2; ++c)
      ASSERT_EQ(FloatAt(data, 2 * k + c), Exported(c, k)) << k << " " << c;
  // The whole text is compared, so tag order, line ends and number format all count. Changing any
  // of them in the writer fails here.
  EXPECT_EQ(ReadAll(B + ".bin.vexa_hdr"),
            "<VEXA_Header>\n"
            "<DataFileName>" +
                B +
                ".bin</DataFileName>\n"
                "<DataDomain>TimeDomain</DataDomain>\n"
                "<DataFormat>Float</DataFormat>\n"
                "<MatrixOrientation>Slice_Mode</MatrixOrientation>\n"
                "<NumChans>2</NumChans>\n"
                "<SampleRate>250</SampleRate>\n"
                "<NumSlices>130</NumSlices>\n"
                "<RunType>Continuous</RunType>\n"
                "<PValues>NA</PValues>\n"
                "<ChannelList>\n"
                "<Channel><Name>C3</Name><Type>0</Type><Scale>1</Scale></Channel>\n"
                "<Channel><Name>C1</Name><Type>-5</Type><Scale>1</Scale></Channel>\n"
                "</ChannelList>\n"
                "</VEXA_Header>\n");
}

// A kept event moves by the same amount as its stretch: in the second one, sample 2015 becomes
// 2015 - 2010 + 80 = 85. The boundary sits on slice 80, the first slice after the join. Events not
// wholly inside one estimation interval are left out, which leaves four of the seven plus the
// boundary.
TEST_F(Export, EventsMoveWithTheirStretchAndABoundaryMarksTheJoin) {
  const std::string B = dir / "X";
  ds.WriteVEXA(B, &events, nullptr);
  ecEventList out;
  out.Read(B + ".bin.evt");
  EXPECT_FLOAT_EQ(out.GetSamplingRate(), 250.0f);
  struct Want {
    const char* name;
    int a, b;
  } want[] = {{"first", 0, 0},
              {"last", 79, 79},
              {"Boundary", 80, 80},
              {"in second", 85, 85},
              {"stretch", 120, 129}};
  ASSERT_EQ(out.GetNumEvents(), 5);
  for (int i = 0; i < 5; ++i) {
    const ecEvent& e = out.GetEvent(i);
    EXPECT_EQ(e.GetEventName(), want[i].name);
    EXPECT_EQ(e.GetBeginSample(), want[i].a) << want[i].name;
    EXPECT_EQ(e.GetEndSample(), want[i].b) << want[i].name;
  }
  EXPECT_TRUE(out.GetEvent(2).IsSegmentBoundary());
  EXPECT_EQ(out.GetEvent(2).ExclusionLevel(), 0);
  // A moved event keeps everything but its position.
  EXPECT_EQ(out.GetEvent(3).GetType(), 2);
  EXPECT_EQ(out.GetEvent(3).GetCode(), 7);
  // Only the inserted event is a boundary; a moved one does not turn into one.
  EXPECT_FALSE(out.GetEvent(3).IsSegmentBoundary());
}

// A null event list is allowed. The event file is still written, and the join at slice 80 is still
// marked.
TEST_F(Export, WithoutAnEventListOnlyBoundariesAreWritten) {
  const std::string B = dir / "X";
  ds.WriteVEXA(B, nullptr, nullptr);
  ecEventList out;
  out.Read(B + ".bin.evt");
  ASSERT_EQ(out.GetNumEvents(), 1);
  EXPECT_EQ(out.GetEvent(0).GetBeginSample(), 80);
}

TEST_F(Export, TheCallersUnpaddedMatrixReplacesTheRecording) {
  float** p = nullptr;
  ASSERT_TRUE(ecArray::Alloc(p, 2, 130));
  // Rows are exported channels and columns are exported slices, without padding. Each value is
  // unique, as k stays below 1000: p[1][5] is -1005. A swapped row or shifted column therefore
  // shows.
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 130; ++k) p[c][k] = static_cast<float>(-1000 * c - k);
  const std::string B = dir / "E";
  ds.WriteVEXA(B, nullptr, p);
  const std::string data = ReadAll(B + ".bin");
  ASSERT_EQ(data.size(), 130u * 2u * 4u);
  for (int k = 0; k < 130; ++k)
    for (int c = 0; c < 2; ++c) ASSERT_EQ(FloatAt(data, 2 * k + c), p[c][k]);
  // The matrix still belongs to the caller after WriteVEXA, which is why it can be compared above
  // and is freed here.
  ecArray::Free(p);
}

// Boundaries mark joins, so one interval yields none. The event file must still be readable, with
// no events. The 5 padding samples on either side stay out: 100 slices of 2 floats are 800 bytes.
TEST(ExportSingle, OneEstimationIntervalHasNoBoundaryEvent) {
  auto run = datatest::MakeRun(2, 500, 100.0);
  ecIntervals iv = datatest::Intervals(500, 5, {{100, 199}});
  std::vector<int> ch{0, 1};
  datatest::TestStore ds;
  ds.InitializeData(run.pCnt.get(), &ch, &iv);
  ectest::TempDir dir;
  ds.WriteVEXA(dir / "S", nullptr, nullptr);
  ecEventList out;
  out.Read(dir / "S.bin.evt");
  EXPECT_EQ(out.GetNumEvents(), 0);
  EXPECT_EQ(ReadAll(dir / "S.bin").size(), 100u * 2u * 4u);
}

TEST_F(Export, InconsistentStoresFailBeforeAnyFileIsCreated) {
  const std::string B = dir / "F";
  // Leaves one channel state for two channels.
  ds.vChanLabState.pop_back();
  EXPECT_EQ(datatest::ErrorOf([&] { ds.WriteVEXA(B, &events, nullptr); }),
            "[ecDataSegments::WriteVEXA] Technical error (inconsistent number of channels)");
  // The channel mismatch from above is still in place, so this also fixes the order of the checks:
  // the sample rate is tested before the channel count.
  ds.fSampRate = 0.0f;
  EXPECT_EQ(datatest::ErrorOf([&] { ds.WriteVEXA(B, &events, nullptr); }),
            "[ecDataSegments::WriteVEXA] Technical error (invalid sample rate)");
  // Both checks must come before the first file is opened, or a failed export would leave a
  // partial set behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The two failures pin the order of writing: header, data, events. In a missing directory the
// header is the first to fail.
TEST_F(Export, UnopenableFilesAreReported) {
  const std::string M = dir / "missing/X";
  EXPECT_EQ(datatest::ErrorOf([&] { ds.WriteVEXA(M, &events, nullptr); }),
            "[ecDataSegments::WriteVEXA] Unable to open " + M + ".bin.vexa_hdr for output");
  const std::string B = dir / "X";
  // A directory of that name cannot be opened for writing, so the export stops at the data file,
  // with the header already written and the events not yet begun.
  std::filesystem::create_directory(B + ".bin");
  EXPECT_EQ(datatest::ErrorOf([&] { ds.WriteVEXA(B, &events, nullptr); }),
            "[ecDataSegments::WriteVEXA] Write access failed for " + B + ".bin");
  EXPECT_TRUE(Exists(B + ".bin.vexa_hdr"));
  EXPECT_FALSE(Exists(B + ".bin.evt"));
}

TEST_F(Export, AShortDataWriteIsReported) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // This device can be opened but refuses every write as if the disk were full, so the error has
  // to be found when writing, not when opening.
  std::filesystem::create_symlink("/dev/full", dir / "F.bin");
  EXPECT_EQ(datatest::ErrorOf([&] { ds.WriteVEXA(dir / "F", &events, nullptr); }),
            "[ecDataSegments::WriteVEXA] Data incompletely written to " + (dir / "F") + ".bin");
}

// Round trip through the reader: labels, rate, samples and events must all survive. The rate of
// 250 comes back as an interval of 0.004 seconds.
TEST_F(Export, TheExportedSetReopensAsAContinuousRun) {
  const std::string B = dir / "R";
  ds.WriteVEXA(B, &events, nullptr);
  ecContinuous<float> back(ecCntFileSource::Open(B + ".bin"));
  ASSERT_EQ(back.pFile->GetNumSlices(), 130);
  ASSERT_EQ(back.WorkingData.nrow(), 2);
  EXPECT_EQ(back.WorkingData.GetRowLabeledState(0).GetLabel(), "C3");
  EXPECT_DOUBLE_EQ(back.GetSamplingInterval(), 1.0 / 250.0);
  ecLabeledMatrix<float> m;
  ASSERT_EQ(back.ReadCntData(m, 0, 130), 130);
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 130; ++k) ASSERT_EQ(m[c][k], Exported(c, k)) << c << " " << k;
  // The test names only the .bin file, so the events must have been found beside it by the reader.
  ecEventList& ev = back.GetEventList();
  ASSERT_EQ(ev.GetNumEvents(), 5);
  EXPECT_TRUE(ev.GetEvent(2).IsSegmentBoundary());
  EXPECT_EQ(ev.GetEvent(2).GetBeginSample(), 80);
  EXPECT_EQ(ev.GetEvent(3).GetBeginSample(), 85);
}
