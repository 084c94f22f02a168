// Reading back the average files and continuous file sets the writers produce,
// and refusing malformed or truncated ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "formats/RowsMatchRead.h"
#include "host/formats/ecAvgFileReader.h"
#include "host/formats/ecCntFileSource.h"
#include "writers/ecAvgWriter.h"
#include "writers/ecAvgWriter2.h"
#include "writers/ecCntWriter.h"
#include "writers/ecTestFiles.h"

using ectest::ErrorOf;
using ectest::ReadAll;
using ectest::WriteAll;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

// Gives each cell a reproducible value, so a test can recompute what it expects instead of storing
// it. The amplitude is 1000 / (c + 1), so rows 0, 1 and 2 swing by about 1000, 500 and 333 and
// cannot be swapped unnoticed. Value(0, 0) is exactly 0, which matters to tests with a relative
// tolerance.
float Value(int c, int k) {
  return static_cast<float>(std::sin(0.37 * k + c) * 1e3 / (c + 1)) + 0.001f * k;
}

// An average file K.bin (or K.txt) of 3 channels x 5 samples.
std::string WriteAverage(const ectest::TempDir& dir, bool bBinary, const std::string& sBase = "K") {
  // The dimensions go to Initialize first; names and samples are stored through psChannel and
  // p2fData after that, indexed [channel][sample].
  ecAvgWriter w;
  w.bBinary = bBinary;
  w.Initialize(3, 5, 500.0f, -0.004f);
  // The names hold a space and the XML characters &, < and >, so they come back intact only if the
  // header escapes and unescapes them.
  const char* names[] = {"Fp1", "C3 ref", "O2&x<y>"};
  for (int c = 0; c < 3; ++c) {
    w.psChannel[c] = names[c];
    for (int k = 0; k < 5; ++k) w.p2fData[c][k] = Value(c, k);
  }
  w.Write(dir / sBase, false);
  // Write gets the base name without an extension; bBinary decides the extension. The header lies
  // beside the data file under the same name plus ".vexa_hdr".
  return dir / (sBase + (bBinary ? ".bin" : ".txt"));
}

// Both strings are pasted in unescaped, so a caller can build a malformed header on purpose but
// must pass valid XML text when a good one is wanted.
std::string Header(const std::string& sData, const std::string& sBody) {
  return "<VEXA_Header>\n<DataFileName>" + sData + "</DataFileName>\n" + sBody + "</VEXA_Header>\n";
}

// Describes 2 channels of 3 float samples, 2 * 3 * 4 = 24 bytes, which is what six floats from
// FloatsLE occupy. Tests edit this text by replacing the first match of a pattern, so a new
// element placed earlier must not contain "Float" or another searched pattern.
const char* kAvgBody =
    "<DataFormat>Float</DataFormat>\n<MatrixOrientation>Trace_Mode</MatrixOrientation>\n"
    "<NumChans>2</NumChans>\n<SampleRate>250</SampleRate>\n<RunType>SingleEpoch</RunType>\n"
    "<NumSlices>3</NumSlices>\n<PreStim>0</PreStim>\n<ChannelList>\n"
    "<Channel><Name>a</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"
    "<Channel><Name>b</Name><Type>1024</Type><Scale>1</Scale></Channel>\n</ChannelList>\n";

}  // namespace

TEST(AvgFileReader, BinaryAverageRoundTrip) {
  ectest::TempDir dir;
  const std::string D = WriteAverage(dir, true);
  // The reader takes either the data file or its header as the path and has to deliver the same
  // average from both.
  for (const std::string& sPath : {D, D + ".vexa_hdr"}) {
    ecAverage<float> avg;
    ecAvgFileReader::Read(sPath, avg);
    ASSERT_EQ(avg.WorkingData.nrow(), 3);
    ASSERT_EQ(avg.GetNumPoints(), 5);
    EXPECT_DOUBLE_EQ(avg.GetSamplingInterval(), 1.0 / 500.0);
    // The latency started as the float -0.004f, which is not exactly -0.004, hence a tolerance
    // here while the interval is compared as a double.
    EXPECT_NEAR(avg.GetFirstLatency(), -0.004, 1e-9);
    EXPECT_EQ(avg.WorkingData.GetRowLabeledState(0).GetLabel(), "Fp1");
    EXPECT_EQ(avg.WorkingData.GetRowLabeledState(1).GetLabel(), "C3 ref");
    EXPECT_EQ(avg.WorkingData.GetRowLabeledState(2).GetLabel(), "O2&x<y>");
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 5; ++k) EXPECT_EQ(avg.WorkingData[c][k], Value(c, k));  // bit for bit
  }
}

TEST(AvgFileReader, TextAverageRoundTripKeepsSevenDigits) {
  ectest::TempDir dir;
  const std::string D = WriteAverage(dir, false);
  ecAverage<float> avg;
  ecAvgFileReader::Read(D, avg);
  ASSERT_EQ(avg.WorkingData.nrow(), 3);
  // The bound is relative, about 0.00042 for Value(1, 0) = 420.7. The added 1e-12 keeps it above
  // zero for Value(0, 0), where the relative part vanishes.
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 5; ++k)
      EXPECT_NEAR(avg.WorkingData[c][k], Value(c, k), 1e-6 * std::fabs(Value(c, k)) + 1e-12);
}

TEST(AvgFileReader, AnAverageWriterCanReopenWhatItWrote) {
  ectest::TempDir dir;
  const std::string D = WriteAverage(dir, true);
  ecAverage<float> avg;
  ecAvgFileReader::Read(D, avg);
  ecAvgWriter w;
  // Here the writer takes its dimensions, names and samples from the average just read, so a loss
  // in either direction shows up in the byte comparison below.
  w.Initialize(&avg, true);
  w.Write(dir / "again", false);
  EXPECT_EQ(ReadAll(dir / "again.bin"), ReadAll(D));
  std::string h1 = ReadAll(D + ".vexa_hdr"), h2 = ReadAll(dir / "again.bin.vexa_hdr");
  // The comparison starts at <DataDomain>, leaving out the part before it, since the two sets have
  // different file names. If the element were absent, find would give npos and substr would throw,
  // so the test cannot pass by comparing nothing.
  EXPECT_EQ(h2.substr(h2.find("<DataDomain>")), h1.substr(h1.find("<DataDomain>")));
}

TEST(AvgFileReader, DataFileIsFoundBesideTheHeaderWhateverFolderItNames) {
  ectest::TempDir dir;
  WriteAll(dir / "m.bin", ectest::FloatsLE({1, 2, 3, 4, 5, 6}));
  // The folder named in the header does not matter; the last path component is looked up next to
  // the header. Channel 1 starts at the fourth float, so element [1][2] is value number 1 * 3 + 2
  // + 1 = 6.
  WriteAll(dir / "m.bin.vexa_hdr", Header("/somewhere/else/m.bin", kAvgBody));
  ecAverage<float> avg;
  ecAvgFileReader::Read(dir / "m.bin", avg);
  EXPECT_EQ(avg.WorkingData[1][2], 6.0f);
  // A name that is no file at all is refused.
  WriteAll(dir / "n.bin.vexa_hdr", Header("out/..", kAvgBody));
  // The last component of "out/.." is "..", which cannot be a file. No n.bin was written either,
  // so the expected message also shows that the name is judged before the data file is looked for.
  EXPECT_THAT(ErrorOf([&] { ecAvgFileReader::Read(dir / "n.bin", avg); }),
              HasSubstr("names no file"));
}

TEST(AvgFileReader, TruncatedOrOversizedBinaryDataAreRefused) {
  ectest::TempDir dir;
  const std::string D = WriteAverage(dir, true);
  const std::string bytes = ReadAll(D);
  // 3 channels * 5 samples * 4 bytes = 60, the size the messages below have to quote.
  ASSERT_EQ(bytes.size(), 60u);
  // One byte short, one byte over and empty: the size has to match exactly, so surplus data are
  // refused just as missing data are.
  for (const std::string& b : {bytes.substr(0, 59), bytes + "x", std::string()}) {
    WriteAll(D, b);
    ecAverage<float> avg;
    EXPECT_THAT(ErrorOf([&] { ecAvgFileReader::Read(D, avg); }),
                AllOf(HasSubstr(D), HasSubstr("holds " + std::to_string(b.size()) + " bytes"),
                      HasSubstr("60 bytes")));
    EXPECT_EQ(avg.WorkingData.nrow(), 0);  // left as it was
  }
  // The header stays in place, so the error has to be about the data file and name it.
  std::filesystem::remove(D);
  ecAverage<float> avg;
  EXPECT_THAT(ErrorOf([&] { ecAvgFileReader::Read(D, avg); }),
              AllOf(HasSubstr(D), HasSubstr("data file not found")));
}

TEST(AvgFileReader, HugeAnnouncedSizesAreRefusedBeforeAllocating) {
  ectest::TempDir dir;
  WriteAll(dir / "h.bin", ectest::FloatsLE({1, 2}));
  std::string body = kAvgBody;
  // 2000000000 still fits a 32-bit int and so passes as a whole number, but 2 channels *
  // 2000000000 * 4 bytes = 16000000000 does not. The expected size must be computed in a wider
  // type, or it would wrap and the message would be wrong.
  body.replace(body.find("<NumSlices>3"), 12, "<NumSlices>2000000000");
  WriteAll(dir / "h.bin.vexa_hdr", Header("h.bin", body));
  ecAverage<float> avg;
  EXPECT_THAT(ErrorOf([&] { ecAvgFileReader::Read(dir / "h.bin", avg); }),
              HasSubstr("16000000000 bytes"));
  // The text form checks that the file can hold that many values at all.
  body.replace(body.find("Float"), 5, "ASCII");
  // The body still announces 2000000000 slices, while this text file has 8 bytes.
  WriteAll(dir / "h.txt", "1 2\n3 4\n");
  WriteAll(dir / "h.txt.vexa_hdr", Header("h.txt", body));
  EXPECT_THAT(ErrorOf([&] { ecAvgFileReader::Read(dir / "h.txt", avg); }), HasSubstr("too few"));
}

TEST(AvgFileReader, MalformedHeadersAreRefusedWithTheReason) {
  // Each case makes one replacement in kAvgBody and names a part of the expected message. With two
  // channels listed, a count of 3 is found wrong at the end of the list and a count of 1 as soon
  // as the list goes beyond it. Slice_Mode and Continuous get a different message from Sideways:
  // they are known values, but not those of an average.
  struct Case {
    std::string from, to, reason;
  } cases[] = {
      {"<NumChans>2</NumChans>\n", "", "missing <NumChans>"},
      {"<NumChans>2<", "<NumChans>two<", "<NumChans> must be a whole number"},
      {"<NumChans>2<", "<NumChans>0<", "<NumChans> must be a whole number"},
      {"<NumChans>2<", "<NumChans>2x<", "<NumChans> must be a whole number"},
      {"<NumChans>2<", "<NumChans>3<", "holds 2 channels, <NumChans> says 3"},
      {"<NumChans>2<", "<NumChans>1<", "holds more than the 1 channels"},
      {"<NumSlices>3<", "<NumSlices>99999999999<", "<NumSlices> must be a whole number"},
      {"<SampleRate>250<", "<SampleRate>-250<", "<SampleRate> must be positive"},
      {"<SampleRate>250<", "<SampleRate>nan<", "<SampleRate> is not a number"},
      {"<PreStim>0<", "<PreStim>x<", "<PreStim> is not a number"},
      {"Float", "Int16", "unsupported <DataFormat>"},
      {"Trace_Mode", "Sideways", "unsupported <MatrixOrientation>"},
      {"Trace_Mode", "Slice_Mode", "not an average"},
      {"SingleEpoch", "Continuous", "not an average"},
      {"<Name>b</Name>", "", "channel 2 has no <Name>"},
      {"<Type>1024</Type><Scale>1</Scale></Channel>\n</ChannelList>",
       "<Type>q</Type></Channel>\n</ChannelList>", "bad <Type>"},
  };
  ectest::TempDir dir;
  // The data file is correct for the unedited header, so a refusal comes from the edit alone.
  WriteAll(dir / "m.bin", ectest::FloatsLE({1, 2, 3, 4, 5, 6}));
  for (const Case& c : cases) {
    std::string body = kAvgBody;
    const std::size_t i = body.find(c.from);
    // Catches a pattern that no longer occurs in kAvgBody; replace at npos would throw and hide
    // which case was at fault.
    ASSERT_NE(i, std::string::npos) << c.from;
    // Replaces the first match. The last case therefore includes </ChannelList> in its pattern, so
    // that the second channel is edited and not the first.
    body.replace(i, c.from.size(), c.to);
    WriteAll(dir / "m.bin.vexa_hdr", Header("m.bin", body));
    ecAverage<float> avg;
    // The message has to name the header, although the data file was the path passed in.
    EXPECT_THAT(ErrorOf([&] { ecAvgFileReader::Read(dir / "m.bin", avg); }),
                AllOf(HasSubstr(dir / "m.bin.vexa_hdr"), HasSubstr(c.reason)))
        << c.to;
  }
  WriteAll(dir / "m.bin.vexa_hdr", "just some text\n");
  ecAverage<float> avg;
  EXPECT_THAT(ErrorOf([&] { ecAvgFileReader::Read(dir / "m.bin", avg); }),
              HasSubstr("no <VEXA_Header> element"));
  // Neither file exists here. The header is what gets reported, so it is looked for before the
  // data.
  EXPECT_THAT(ErrorOf([&] { ecAvgFileReader::Read(dir / "none.bin", avg); }),
              AllOf(HasSubstr(dir / "none.bin.vexa_hdr"), HasSubstr("no such header file")));
}

TEST(AvgFileReader, MalformedTextDataAreRefusedWithTheLine) {
  std::string body = kAvgBody;
  body.replace(body.find("Float"), 5, "ASCII");
  // In the text form a line holds one channel. A line that is too short, too long or unreadable is
  // reported with its number, counted from 1, whereas too few lines can only be noticed at the end
  // of the file and is reported as a count.
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"1.000 2.000 3.000\n", "1 lines of values, the header announces 2 channels"},
      {"1.000 2.000 3.000\n4 5\n", "line 2: 2 values, the header announces 3"},
      {"1 2 3\n4 5 6 7\n", "line 2: more than the 3 values"},
      {"1 2 3\n4 five 6\n", "line 2: \"five\" is not a number"},
      {"1 2 3\n4 5 6\n7 8 9\n", "line 3: more lines of values than the 2 channels"},
  };
  ectest::TempDir dir;
  WriteAll(dir / "t.txt.vexa_hdr", Header("t.txt", body));
  for (const Case& c : cases) {
    WriteAll(dir / "t.txt", c.text);
    ecAverage<float> avg;
    EXPECT_THAT(ErrorOf([&] { ecAvgFileReader::Read(dir / "t.txt", avg); }),
                AllOf(HasSubstr(dir / "t.txt"), HasSubstr(c.reason)))
        << c.text;
  }
  // Blank lines and CR line ends are fine.
  WriteAll(dir / "t.txt", "1 2 3\r\n\n  4 5 6  \r\n\n");
  ecAverage<float> avg;
  ecAvgFileReader::Read(dir / "t.txt", avg);
  EXPECT_EQ(avg.WorkingData[1][0], 4.0f);
}

// ---------------------------------------------------------------- continuous

namespace {
// A continuous set of nChan x nSamp with value 0.5 * k + 1000 * c and two events.
std::string WriteContinuous(const ectest::TempDir& dir, int nChan, int nSamp,
                            const std::string& sBase = "C") {
  ecCntWriter w;
  // The event list carries its own sampling rate. It has to agree with the rate given to
  // Initialize below, because opening a set whose two rates differ is refused.
  w.EventList.SetSamplingRate(250.0f);
  ecEvent e("Stim", 3, 3);
  e.SetType(2);
  w.EventList.AppendOneEvent(e);
  ecEvent b("Boundary", 7, 7);
  b.SetSegmentBoundaryDefaults();
  w.EventList.AppendOneEvent(b);
  w.Initialize(nChan, nSamp, 250.0f);
  for (int c = 0; c < nChan; ++c) w.psChannel[c] = "ch" + std::to_string(c);
  // Here p2fData is indexed [sample][channel], the reverse of the average writer, so the sample
  // loop is the outer one.
  for (int k = 0; k < nSamp; ++k)
    for (int c = 0; c < nChan; ++c) w.p2fData[k][c] = 0.5f * k + 1000.0f * c;
  // Produces the data file, its ".vexa_hdr" header and an ".evt" event file, the latter two named
  // after the data file with its extension kept.
  w.Write(dir / sBase);
  return dir / (sBase + ".bin");
}
}  // namespace

TEST(CntFileSource, ContinuousSetRoundTripWithEvents) {
  ectest::TempDir dir;
  const std::string D = WriteContinuous(dir, 3, 20);
  ecContinuous<float> run(ecCntFileSource::Open(D));
  EXPECT_EQ(run.pFile->GetNumSlices(), 20);
  EXPECT_DOUBLE_EQ(run.GetSamplingInterval(), 1.0 / 250.0);
  ASSERT_EQ(run.WorkingData.nrow(), 3);
  EXPECT_EQ(run.WorkingData.GetRowLabeledState(2).GetLabel(), "ch2");
  ecLabeledMatrix<float> m;
  // Asks for 4 samples from sample 5 on. Columns of m count from the first requested sample, so
  // m[c][0] is sample 5, for instance 1002.5 in channel 1.
  ASSERT_EQ(run.ReadCntData(m, 5, 4), 4);
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(m[c][k], 0.5f * (5 + k) + 1000.0f * c);
  EXPECT_EQ(run.ReadCntData(m, 18, 10), 2);  // only what the recording holds
  // Samples 18 and 19 were left to read, so column 1 is sample 19 and channel 1 holds 9.5 + 1000 =
  // 1009.5.
  EXPECT_EQ(m[1][1], 0.5f * 19 + 1000.0f);
  // Starting exactly at the end is not an error; it gives a count of 0.
  EXPECT_EQ(run.ReadCntData(m, 20, 10), 0);
  ecEventList& ev = run.GetEventList();
  ASSERT_EQ(ev.GetNumEvents(), 2);
  EXPECT_EQ(ev.GetEvent(0).GetEventName(), "Stim");
  EXPECT_EQ(ev.GetEvent(0).GetType(), 2);
  EXPECT_TRUE(ev.GetEvent(1).IsSegmentBoundary());
  EXPECT_EQ(ev.GetEvent(1).GetBeginSample(), 7);
  EXPECT_FLOAT_EQ(ev.GetSamplingRate(), 250.0f);
}

TEST(CntFileSource, ReadsOnlyTheRequestedSamplesAcrossChunks) {
  ectest::TempDir dir;
  const int nChan = 300, nSamp = 2000;  // more than one chunk of slices
  auto src = ecCntFileSource::Open(WriteContinuous(dir, nChan, nSamp));
  // 123 + 1800 = 1923 lies within the 2000 samples, so the full count must come back.
  const int iFirst = 123, nCount = 1800;
  // The writer stores no negative values in this set, so a cell that Read failed to fill would
  // still show -1. Read puts the channels one after the other, nCount values each: channel 1
  // begins at out[1800] with 0.5 * 123 + 1000 = 1061.5.
  std::vector<float> out(static_cast<std::size_t>(nChan) * nCount, -1.0f);
  ASSERT_EQ(src->Read(iFirst, nCount, out.data()), nCount);
  for (int c : {0, 1, 150, 299})
    for (int k : {0, 1, 872, 873, 874, 1000, 1799})
      ASSERT_EQ(out[static_cast<std::size_t>(c) * nCount + k], 0.5f * (iFirst + k) + 1000.0f * c)
          << c << " " << k;
  // A negative start or a zero count is answered with 0 rather than an exception.
  EXPECT_EQ(src->Read(-1, 5, out.data()), 0);
  EXPECT_EQ(src->Read(0, 0, out.data()), 0);
}

TEST(CntFileSource, ASetWithoutEventFileHasNoEvents) {
  ectest::TempDir dir;
  const std::string D = WriteContinuous(dir, 2, 10);
  std::filesystem::remove(D + ".evt");
  ecContinuous<float> run(ecCntFileSource::Open(D + ".vexa_hdr"));
  EXPECT_EQ(run.GetEventList().GetNumEvents(), 0);
  // With the event file gone, the rate of the empty list has to come from the header.
  EXPECT_FLOAT_EQ(run.GetEventList().GetSamplingRate(), 250.0f);
}

TEST(CntFileSource, TruncatedOrInconsistentSetsAreRefused) {
  ectest::TempDir dir;
  const std::string D = WriteContinuous(dir, 2, 10);
  const std::string bytes = ReadAll(D);
  // Cuts off one float of the last slice: 2 channels * 10 samples * 4 bytes = 80 becomes 76.
  WriteAll(D, bytes.substr(0, bytes.size() - 4));
  EXPECT_THAT(ErrorOf([&] { ecCntFileSource::Open(D); }),
              AllOf(HasSubstr(D), HasSubstr("holds 76 bytes"), HasSubstr("80 bytes")));
  // The data are put back first, so that the event file is the one thing wrong in the next two
  // checks.
  WriteAll(D, bytes);
  const std::string evt = ReadAll(D + ".evt");
  WriteAll(D + ".evt", "not an event file\n");
  EXPECT_THAT(ErrorOf([&] { ecCntFileSource::Open(D); }), HasSubstr(D + ".evt"));
  std::string other = evt;
  // Changes the first "250" in the event file, making its sampling rate disagree with the 250 in
  // the header.
  other.replace(other.find("250"), 3, "500");
  WriteAll(D + ".evt", other);
  EXPECT_THAT(ErrorOf([&] { ecCntFileSource::Open(D); }),
              AllOf(HasSubstr(D + ".evt"), HasSubstr("500")));
  WriteAll(D + ".evt", evt);
  // With every edit undone the set opens again, so the refusals above were caused by the edits.
  EXPECT_NO_THROW(ecCntFileSource::Open(D));
}

TEST(CntFileSource, AveragesAndContinuousSetsAreNotConfused) {
  ectest::TempDir dir;
  const std::string A = WriteAverage(dir, true);
  EXPECT_THAT(ErrorOf([&] { ecCntFileSource::Open(A); }),
              AllOf(HasSubstr(A), HasSubstr("not a continuous file set")));
  const std::string C = WriteContinuous(dir, 2, 10);
  ecAverage<float> avg;
  EXPECT_THAT(ErrorOf([&] { ecAvgFileReader::Read(C, avg); }),
              AllOf(HasSubstr(C), HasSubstr("not an average")));
}

TEST(AvgFileReader, TwoIndexFilesReopenSliceBySlice) {
  ectest::TempDir dir;
  ecAvgWriter2 w;
  // The sizes are 2 separations, 3 channels and 4 samples, the index order of p3fData.
  w.Initialize(2, 3, 4, 250.0f, -0.008f);
  // The values are in seconds and turn up in the file names as milliseconds: 0.1 gives K_100ms.bin
  // and 0.25 gives K_250ms.bin.
  w.pfSigma[0] = 0.1f;
  w.pfSigma[1] = 0.25f;
  // The offset of 100 per separation makes the two files differ, so reading the wrong one would be
  // noticed.
  for (int s = 0; s < 2; ++s)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 4; ++k) w.p3fData[s][c][k] = Value(c, k) + 100.0f * s;
  w.Write(dir / "K");
  const char* labels[] = {"100ms", "250ms"};
  for (int s = 0; s < 2; ++s) {
    ecAverage<float> avg;
    ecAvgFileReader::Read(dir / ("K_" + std::string(labels[s]) + ".bin"), avg);
    ASSERT_EQ(avg.WorkingData.nrow(), 3);
    ASSERT_EQ(avg.GetNumPoints(), 4);
    EXPECT_NEAR(avg.GetFirstLatency(), -0.008, 1e-9);
    // No channel names were set, so the channels are numbered from 1 and row 2 is called "3".
    EXPECT_EQ(avg.WorkingData.GetRowLabeledState(2).GetLabel(), "3");
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(avg.WorkingData[c][k], w.p3fData[s][c][k]);
  }
  // One channel: the separations are the rows of one file.
  ecAvgWriter2 one;
  // With a single channel there is one file without a suffix, and the separation labels become row
  // names. Row 1, sample 3 holds 10 * 1 + 3 = 13.
  one.Initialize(2, 1, 4, 250.0f, 0.0f);
  one.pfSigma[0] = 0.1f;
  one.pfSigma[1] = 0.25f;
  for (int s = 0; s < 2; ++s)
    for (int k = 0; k < 4; ++k) one.p3fData[s][0][k] = static_cast<float>(10 * s + k);
  one.Write(dir / "S");
  ecAverage<float> avg;
  ecAvgFileReader::Read(dir / "S.bin", avg);
  ASSERT_EQ(avg.WorkingData.nrow(), 2);
  EXPECT_EQ(avg.WorkingData.GetRowLabeledState(1).GetLabel(), "250ms");
  EXPECT_EQ(avg.WorkingData[1][3], 13.0f);
}

TEST(CntFileSource, ReadRowsMatchesReadBitForBit) {
  ectest::TempDir dir;
  const int nChan = 40, nSamp = 2100;  // large enough to convert on several threads
  const std::string D = WriteContinuous(dir, nChan, nSamp);
  // Any bit pattern a float file may hold, NaN payloads included.
  std::string bytes = ReadAll(D);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(nChan) * nSamp * 4);
  for (std::size_t i = 0; i < bytes.size() / 4; ++i) {
    // The unsigned product wraps modulo 2^32, which spreads neighbouring indices over the whole
    // range of bit patterns.
    std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
    h ^= h >> 13;
    // An exponent of all ones with a nonzero mantissa is a NaN; the added 0 to 6 varies the
    // payload. A NaN is unequal to itself, so ordinary float comparison could not tell whether it
    // was preserved.
    if (i % 101 == 0) h = 0x7F800001u + static_cast<std::uint32_t>(i % 7);  // NaNs with payloads
    // The bits are copied as an integer, since passing them through a float could alter a NaN
    // payload.
    std::memcpy(&bytes[4 * i], &h, 4);
  }
  WriteAll(D, bytes);
  auto src = ecCntFileSource::Open(D);
  rowstest::ExpectRowsMatchReadEverywhere(*src);
}

TEST(CntFileSource, LongReadRowsMatchRead) {
  ectest::TempDir dir;
  // 64 channels * 21000 samples * 4 bytes come to 5376000 bytes.
  auto src = ecCntFileSource::Open(WriteContinuous(dir, 64, 21000));  // several MB
  rowstest::ExpectLongRowsMatchRead(*src);
}
