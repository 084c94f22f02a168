// Reading real recording formats through BioSig and our own event parsers,
// on files with known content written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "foundation/ecError.h"
#include "host/formats/ecBiosigSource.h"
#include "host/formats/ecBrainVisionSource.h"
#include "host/formats/ecEventFiles.h"
#include "formats/RowsMatchRead.h"
#include "support/FreshProcess.h"

#ifdef ERVM_HAVE_EDFLIB
#include <edflib.h>
#endif

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path p;
  TempDir() {
    // A parameterised test's name holds a '/', which would make a nested
    // folder and leave its parent behind.
    std::string sName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(sName.begin(), sName.end(), '/', '_');
    p = fs::temp_directory_path() / ("ervm_rec_" + std::to_string(::getpid()) + "_" + sName);
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ~TempDir() { fs::remove_all(p); }
  std::string operator/(const std::string& s) const { return (p / s).string(); }
};

// Replaces what the file held. Binary mode keeps the \r\n line ends as given, and the temporary
// stream closes at the end of the statement, so the text is on disk before a reader opens the
// file.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A known signal: channel c, sample k.
float Signal(int c, int k) { return static_cast<float>(100.0 * std::sin(0.05 * k + c) + 10.0 * c); }

// BrainVision set of nChan float32 channels, multiplexed, with the given markers.
void WriteBrainVision(const std::string& dir, int nChan, int nSamp, double rate, const std::string& markers) {
  // SamplingInterval is in microseconds: 250 Hz is written as 4000.000000, which the reader must
  // turn into 0.004 s.
  WriteText(dir + "/rec.vhdr",
            "Brain Vision Data Exchange Header File Version 1.0\r\n\r\n[Common Infos]\r\n"
            "Codepage=UTF-8\r\nDataFile=rec.eeg\r\nMarkerFile=rec.vmrk\r\nDataFormat=BINARY\r\n"
            "DataOrientation=MULTIPLEXED\r\nNumberOfChannels=" + std::to_string(nChan) +
            "\r\nSamplingInterval=" + std::to_string(1e6 / rate) +
            "\r\n\r\n[Binary Infos]\r\nBinaryFormat=IEEE_FLOAT_32\r\n\r\n[Channel Infos]\r\n" +
            [&] {
              // One line per channel, numbered from 1 while the labels count from 0: channel 2
              // becomes Ch3=E2. The resolution is 1, so stored floats are already the physical
              // values, and the unit is a micro sign in UTF-8 followed by V.
              std::string s;
              for (int c = 0; c < nChan; ++c) s += "Ch" + std::to_string(c + 1) + "=E" + std::to_string(c) + ",,1,\xC2\xB5V\r\n";
              return s;
            }());
  std::vector<float> data(static_cast<std::size_t>(nChan) * nSamp);
  // Multiplexed order puts the values of one sample side by side: with 3 channels, channel 1 of
  // sample 2 is value 2 * 3 + 1 = 7.
  for (int k = 0; k < nSamp; ++k)
    for (int c = 0; c < nChan; ++c) data[static_cast<std::size_t>(k) * nChan + c] = Signal(c, k);
  std::ofstream(dir + "/rec.eeg", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
  WriteText(dir + "/rec.vmrk",
            "Brain Vision Data Exchange Marker File, Version 1.0\r\n\r\n[Common Infos]\r\n"
            "Codepage=UTF-8\r\nDataFile=rec.eeg\r\n\r\n[Marker Infos]\r\n" + markers);
}

// Reads a window that must lie wholly inside the recording and compares it with Signal. Read lays
// its result out channel after channel, so sample k of channel c is at c * nCount + k, unlike the
// multiplexed file. A failed ASSERT leaves this helper only; the calling test goes on.
void ExpectSamples(ecRecordingSource& src, int iFirst, int nCount, float tol) {
  // The fill value is far outside Signal's range, so a value that Read leaves unwritten fails the
  // comparison.
  std::vector<float> buf(static_cast<std::size_t>(src.NumChannels()) * nCount, -1e30f);
  ASSERT_EQ(src.Read(iFirst, nCount, buf.data()), nCount);
  for (int c = 0; c < src.NumChannels(); ++c)
    for (int k = 0; k < nCount; ++k)
      ASSERT_NEAR(buf[static_cast<std::size_t>(c) * nCount + k], Signal(c, iFirst + k), tol)
          << "channel " << c << " sample " << iFirst + k;
}

}  // namespace

// Checks header fields, samples and markers of one small set. Marker positions count from 1 in the
// file and events from 0, so position 101 must come out as sample 100.
TEST(BrainVision, SamplesLabelsAndOwnMarkerParser) {
  TempDir d;
  // The "New Segment" marker in the middle has no date field: every marker
  // after it must still be read.
  WriteBrainVision(d.p.string(), 3, 1000, 250.0,
                   "Mk1=New Segment,,1,1,0,20200101000000000000\r\n"
                   "Mk2=Stimulus,S  1,101,1,0\r\n"
                   "Mk3=New Segment,,400,1,0\r\n"
                   "Mk4=Stimulus,S  2,501,1,0\r\n"
                   "Mk5=Comment,BAD_motion,601,50,0\r\n");
  auto src = ecBrainVisionSource::Open(d / "rec.vhdr");
  EXPECT_EQ(src->NumChannels(), 3);
  EXPECT_EQ(src->NumSamples(), 1000);
  EXPECT_NEAR(src->SamplingInterval(), 0.004, 1e-9);
  EXPECT_EQ(src->Label(2), "E2");
  // The header spells the unit with a micro sign; the source must give it in plain ASCII.
  EXPECT_EQ(src->Unit(0), "uV");
  // Samples 997 to 999, the window that ends exactly at the last sample.
  ExpectSamples(*src, 997, 3, 1e-3f);
  ExpectSamples(*src, 0, 1000, 1e-3f);
  ExpectSamples(*src, 500, 7, 1e-3f);

  ecEventList ev;
  src->GetEvents(ev);
  // Five markers give four events: the New Segment at the very first sample is not reported, while
  // the one at 400 is, as a segment boundary.
  ASSERT_EQ(ev.GetNumEvents(), 4);
  EXPECT_EQ(ev.GetEvent(0).GetEventName(), "S  1");
  EXPECT_EQ(ev.GetEvent(0).GetBeginSample(), 100);
  EXPECT_EQ(ev.GetEvent(0).GetType(), 2);
  EXPECT_TRUE(ev.GetEvent(1).IsSegmentBoundary());
  EXPECT_EQ(ev.GetEvent(1).GetBeginSample(), 399);
  EXPECT_EQ(ev.GetEvent(2).GetEventName(), "S  2");
  EXPECT_EQ(ev.GetEvent(3).GetEventName(), "BAD_motion");
  EXPECT_GE(ev.GetEvent(3).ExclusionLevel(), 0);
  EXPECT_EQ(ev.GetEvent(3).GetBeginSample(), 600);
  // The end sample is inclusive: start 600 and length 50 end at 600 + 50 - 1 = 649.
  EXPECT_EQ(ev.GetEvent(3).GetEndSample(), 649);
}

// A window that runs over the end is shortened, and one that starts outside the recording gives 0
// samples without throwing.
TEST(BrainVision, ReadingPastTheEndIsShort) {
  TempDir d;
  WriteBrainVision(d.p.string(), 2, 100, 100.0, "");
  auto src = ecBrainVisionSource::Open(d / "rec.vhdr");
  std::vector<float> buf(2 * 50);
  // Of the 50 samples asked for from 80 on, 100 - 80 = 20 exist.
  EXPECT_EQ(src->Read(80, 50, buf.data()), 20);
  EXPECT_EQ(src->Read(100, 5, buf.data()), 0);
  EXPECT_EQ(src->Read(-1, 5, buf.data()), 0);
}

// Turns the float set into a channel-after-channel int16 set by editing its header and replacing
// its data, then checks that the resolution is applied per channel.
TEST(BrainVision, VectorizedInt16WithResolution) {
  TempDir d;
  WriteBrainVision(d.p.string(), 2, 10, 100.0, "");
  std::string h;
  {
    std::ifstream in(d / "rec.vhdr", std::ios::binary);
    h.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the first match only. The text must be there: when find fails, replace throws
  // std::out_of_range and the test ends instead of going on with an unchanged header.
  auto rep = [&](const std::string& a, const std::string& b) { h.replace(h.find(a), a.size(), b); };
  rep("MULTIPLEXED", "VECTORIZED");
  rep("IEEE_FLOAT_32", "INT_16");
  rep("Ch1=E0,,1,", "Ch1=E0,,0.5,");
  WriteText(d / "rec.vhdr", h);
  std::vector<int16_t> raw(20);
  // Channel 0 holds 0 to 9 and channel 1 holds 100 to 109, so a mix-up of channels or of the
  // storage order shows in the values.
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 10; ++k) raw[static_cast<std::size_t>(c) * 10 + k] = static_cast<int16_t>(100 * c + k);
  // 2 channels * 10 samples * 2 bytes = 40 bytes. Opening the stream truncates the longer float
  // data, which matters because the expected sample count has to fit the file's size.
  std::ofstream(d / "rec.eeg", std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), 40);
  auto src = ecBrainVisionSource::Open(d / "rec.vhdr");
  ASSERT_EQ(src->NumSamples(), 10);
  std::vector<float> buf(2 * 3);
  ASSERT_EQ(src->Read(4, 3, buf.data()), 3);
  // Raw values 4, 5, 6 times 0.5 give 2, 2.5, 3 for channel 0; channel 1 has resolution 1 and
  // keeps 104, 105, 106.
  EXPECT_EQ(buf, (std::vector<float>{2.0f, 2.5f, 3.0f, 104, 105, 106}));
}

// Two kinds of damage: data that ends inside a frame, and a header whose data file lies outside
// the set's own directory.
TEST(BrainVision, DamagedSetsAreRefused) {
  TempDir d;
  WriteBrainVision(d.p.string(), 3, 100, 100.0, "");
  // A frame is 3 channels * 4 bytes = 12 bytes, so 1195 bytes are 99 whole frames and 7 bytes of
  // another.
  std::filesystem::resize_file(d / "rec.eeg", 100 * 12 - 5);  // cut short
  EXPECT_THROW(ecBrainVisionSource::Open(d / "rec.vhdr"), ecError);
  WriteText(d / "rec.vhdr", "Brain Vision Data Exchange Header File Version 1.0\r\n[Common Infos]\r\nDataFile=../x.eeg\r\n"
                            "DataFormat=BINARY\r\nDataOrientation=MULTIPLEXED\r\nNumberOfChannels=1\r\nSamplingInterval=1000\r\n"
                            "[Binary Infos]\r\nBinaryFormat=IEEE_FLOAT_32\r\n[Channel Infos]\r\nCh1=A,,1,uV\r\n");
  try {
    ecBrainVisionSource::Open(d / "rec.vhdr");
    FAIL();
  } catch (const ecError& e) {
    // The message is checked too, so that an error with another cause does not pass for the
    // refusal of the path.
    EXPECT_NE(std::string(e.what()).find("invalid file"), std::string::npos) << e.what();
  }
}

// A missing file and one with unusable content must both throw an ecError that contains the path,
// so that the user can tell which file failed.
TEST(Recordings, BadFilesAreRefusedWithTheirName) {
  TempDir d;
  WriteText(d / "junk.edf", "this is not a recording at all");
  for (const std::string& path : {d / "missing.edf", d / "junk.edf"}) {
    try {
      ecBiosigSource::Open(path);
      FAIL() << path << " was accepted";
    } catch (const ecError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  // A file of a format no reader knows gets one line saying so.
  WriteText(d / "text.dat", std::string(4000, 'x'));
  try {
    ecBiosigSource::Open(d / "text.dat");
    FAIL() << "accepted";
  } catch (const ecError& e) {
    // The whole message is compared, so nothing may be added before or after this one line.
    EXPECT_EQ(std::string(e.what()), "[ecBiosigSource::Open] " + (d / "text.dat") + ": unknown recording format");
  }
}

#ifdef ERVM_HAVE_EDFLIB
namespace {
// EDF+ or BDF+ file with 2 channels at 200 Hz, 5 records of 1 s, annotations.
void WriteEdfPlus(const std::string& path, int filetype) {
  // EDFlib returns a negative number instead of a handle on failure. The signal parameters below
  // have to be set before the first samples are written.
  int h = edfopen_file_writeonly(path.c_str(), filetype, 2);
  ASSERT_GE(h, 0);
  const bool bdf = filetype == EDFLIB_FILETYPE_BDFPLUS;
  for (int s = 0; s < 2; ++s) {
    edf_set_samplefrequency(h, s, 200);
    edf_set_physical_maximum(h, s, 200.0);
    edf_set_physical_minimum(h, s, -200.0);
    // BDF stores samples in 24 bits and EDF in 16, hence the two digital ranges over the same
    // physical range of -200 to 200.
    edf_set_digital_maximum(h, s, bdf ? 8388607 : 32767);
    edf_set_digital_minimum(h, s, bdf ? -8388608 : -32768);
    edf_set_label(h, s, s == 0 ? "Cz" : "Pz");
    edf_set_physical_dimension(h, s, "uV");
  }
  std::vector<double> buf(200);
  // EDFlib takes one record's worth of one signal per call, 200 samples here, and expects the
  // signals in order within a record, so the signal loop must be the inner one.
  for (int r = 0; r < 5; ++r)
    for (int s = 0; s < 2; ++s) {
      for (int k = 0; k < 200; ++k) buf[k] = Signal(s, r * 200 + k);
      edfwrite_physical_samples(h, buf.data());
    }
  // Onsets and durations are in units of 100 microseconds: 5000 is 0.5 s, and times 200 Hz that is
  // sample 100.
  edfwrite_annotation_utf8(h, 5000, 0, "A");       // 0.5 s -> sample 100
  edfwrite_annotation_utf8(h, 12500, 0, "B");      // 1.25 s -> sample 250
  edfwrite_annotation_utf8(h, 30000, 5000, "BAD_eyes");  // 3.0 s for 0.5 s
  edfwrite_annotation_utf8(h, 40000, 0, "boundary");
  // Closing completes the file, so it must come before the file is opened for reading.
  edfclose_file(h);
}
}  // namespace

// The parameter is the EDFlib file type, so one test body covers both the 16-bit and the 24-bit
// format.
class EdfPlus : public ::testing::TestWithParam<int> {};

TEST_P(EdfPlus, SamplesUnitsAndAnnotations) {
  TempDir d;
  const std::string path = d / (GetParam() == EDFLIB_FILETYPE_BDFPLUS ? "rec.bdf" : "rec.edf");
  WriteEdfPlus(path, GetParam());
  auto src = ecBiosigSource::Open(path);
  ASSERT_EQ(src->NumChannels(), 2);  // the annotation signal is not a channel
  EXPECT_EQ(src->NumSamples(), 1000);
  EXPECT_NEAR(1.0 / src->SamplingInterval(), 200.0, 1e-9);
  EXPECT_EQ(src->Label(0), "Cz");
  EXPECT_EQ(src->Unit(1), "uV");
  // One digital step is 400 / 65535, about 0.006, in EDF and 400 / 16777215, about 0.00002, in
  // BDF; the tolerances lie above these.
  const float q = GetParam() == EDFLIB_FILETYPE_BDFPLUS ? 1e-3f : 0.01f;  // quantization
  ExpectSamples(*src, 0, 1000, q);
  // Samples 190 to 209, with the first record ending at 199.
  ExpectSamples(*src, 190, 20, q);  // across a record boundary

  ecEventList ev;
  src->GetEvents(ev);
  // The names only serve the failure message, to show which events came when the count is wrong.
  std::vector<std::string> names;
  for (const ecEvent& e : ev.Events()) names.push_back(e.GetEventName());
  ASSERT_EQ(ev.GetNumEvents(), 4) << ::testing::PrintToString(names);
  EXPECT_EQ(ev.GetEvent(0).GetEventName(), "A");
  EXPECT_EQ(ev.GetEvent(0).GetBeginSample(), 100);
  EXPECT_EQ(ev.GetEvent(0).GetType(), 2);
  EXPECT_EQ(ev.GetEvent(1).GetBeginSample(), 250);
  EXPECT_EQ(ev.GetEvent(2).GetEventName(), "BAD_eyes");
  EXPECT_EQ(ev.GetEvent(2).GetBeginSample(), 600);
  // 0.5 s at 200 Hz is 100 samples, so the inclusive end is 600 + 100 - 1 = 699.
  EXPECT_EQ(ev.GetEvent(2).GetEndSample(), 699);
  EXPECT_GE(ev.GetEvent(2).ExclusionLevel(), 0);
  EXPECT_TRUE(ev.GetEvent(3).IsSegmentBoundary());
  EXPECT_EQ(ev.GetEvent(3).GetBeginSample(), 800);
}

// Applies to the whole suite, including the TEST_P bodies further down: a new EdfPlus test runs
// for both formats without another line here.
INSTANTIATE_TEST_SUITE_P(Formats, EdfPlus, ::testing::Values(EDFLIB_FILETYPE_EDFPLUS, EDFLIB_FILETYPE_BDFPLUS));

// Shortens one file step by step. The sizes are worked out before the first cut and go downwards,
// so each step really removes bytes from what the last one left.
TEST_P(EdfPlus, FilesCutShortAreRefused) {
  TempDir d;
  const std::string path = d / (GetParam() == EDFLIB_FILETYPE_BDFPLUS ? "rec.bdf" : "rec.edf");
  WriteEdfPlus(path, GetParam());
  // Cut inside the data, inside the signal headers, inside the first 256 bytes.
  for (std::uintmax_t n : {fs::file_size(path) - 1, fs::file_size(path) / 2, std::uintmax_t{300}, std::uintmax_t{100},
                           std::uintmax_t{0}}) {
    SCOPED_TRACE(n);
    fs::resize_file(path, n);
    try {
      ecBiosigSource::Open(path);
      FAIL() << "accepted";
    } catch (const ecError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      // With the headers whole, the error has to speak of truncation. For the cuts at 300 bytes
      // and below, naming the file is enough.
      if (n > 300) {
        EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
      }
    }
  }
}

// Several annotation signals and reads that jump about the file, as the data
// store's buffer reads.
TEST(EdfPlusRecords, ManyAnnotationSignalsAndJumpingReads) {
  TempDir d;
  const std::string path = d / "rec.edf";
  const int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, 2);
  ASSERT_GE(h, 0);
  // 70 annotations go into 20 records, more than one per record, so the file gets extra signals to
  // hold them. The number has to be set before any samples are written.
  ASSERT_EQ(edf_set_number_of_annotation_signals(h, 8), 0);
  for (int s = 0; s < 2; ++s) {
    edf_set_samplefrequency(h, s, 200);
    edf_set_physical_maximum(h, s, 200.0);
    edf_set_physical_minimum(h, s, -200.0);
    edf_set_digital_maximum(h, s, 32767);
    edf_set_digital_minimum(h, s, -32768);
    edf_set_label(h, s, s == 0 ? "Cz" : "Pz");
  }
  std::vector<double> buf(200);
  for (int r = 0; r < 20; ++r)
    for (int s = 0; s < 2; ++s) {
      for (int k = 0; k < 200; ++k) buf[k] = Signal(s, r * 200 + k);
      edfwrite_physical_samples(h, buf.data());
    }
  // Annotations are 500 units, 0.05 s or 10 samples, apart, the first at sample 10. Together they
  // span the first 3.5 s of the 20 s file.
  for (int i = 0; i < 70; ++i) edfwrite_annotation_utf8(h, 500 + i * 500, 0, i % 2 ? "B" : "A");
  edfclose_file(h);
  auto src = ecBiosigSource::Open(path);
  ASSERT_EQ(src->NumSamples(), 4000);
  // The starts go back and forth, so a reader that relies on the position left by the previous
  // read fails. Some windows cross a record boundary, such as 150 to 249, and 3900 ends at the
  // last sample.
  for (int iFirst : {2000, 150, 3900, 10, 1999, 3000}) ExpectSamples(*src, iFirst, 100, 0.01f);
  ecEventList ev;
  src->GetEvents(ev);
  ASSERT_EQ(ev.GetNumEvents(), 70);
  // Annotation 69 starts at 500 + 69 * 500 = 35000 units, which is 3.5 s, and 3.5 * 200 gives
  // sample 700.
  EXPECT_EQ(ev.GetEvent(69).GetBeginSample(), 10 * (500 + 69 * 500) / 50 / 10);
}

namespace {
// A discontinuous EDF+ file: 2 channels at 200 Hz, 5 records of 1 s that
// start at 0, 1, 2, 8 and 9 s. EDFlib writes continuous files only, so its
// file is turned discontinuous: the header says EDF+D and the time-keeping
// annotations of records 4 and 5 name their later onsets.
void WriteEdfPlusD(const std::string& path) {
  const int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, 2);
  ASSERT_GE(h, 0);
  for (int s = 0; s < 2; ++s) {
    edf_set_samplefrequency(h, s, 200);
    edf_set_physical_maximum(h, s, 200.0);
    edf_set_physical_minimum(h, s, -200.0);
    edf_set_digital_maximum(h, s, 32767);
    edf_set_digital_minimum(h, s, -32768);
    edf_set_label(h, s, s == 0 ? "Cz" : "Pz");
  }
  std::vector<double> buf(200);
  for (int r = 0; r < 5; ++r)
    for (int s = 0; s < 2; ++s) {
      for (int k = 0; k < 200; ++k) buf[k] = Signal(s, r * 200 + k);
      edfwrite_physical_samples(h, buf.data());
    }
  edfwrite_annotation_utf8(h, 5000, 0, "A");         // 0.5 s: sample 100
  edfwrite_annotation_utf8(h, 40000, 0, "in_gap");   // 4 s: no samples
  edfwrite_annotation_utf8(h, 85000, 0, "B");        // 8.5 s: record 4, sample 700
  edfwrite_annotation_utf8(h, 92500, 0, "C");        // 9.25 s: sample 850
  // Written last though its onset comes second, while the test expects events in sample order.
  edfwrite_annotation_utf8(h, 20000, 10000, "BAD_x");  // 2 s for 1 s: samples 400..599
  edfclose_file(h);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Byte 192 starts the header's reserved field, where EDF+ states whether the records are
  // continuous. The check stops the edit if the library writes something else there.
  ASSERT_EQ(bytes.compare(192, 5, "EDF+C"), 0);
  bytes.replace(192, 5, "EDF+D");
  // Records 3 and 4, counted from 0, move from 3 and 4 s to 8 and 9 s. The old and new texts are
  // equally long, so no later byte shifts and the record size stays right.
  for (int r = 3; r < 5; ++r) {
    // Two \x14 bytes straight after the onset mark a time-keeping entry. An annotation with text
    // has the text between them, so the one at 4 s cannot match.
    const std::string from = "+" + std::to_string(r) + "\x14\x14", to = "+" + std::to_string(r + 5) + "\x14\x14";
    const auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, from.size(), to);
  }
  std::ofstream(path, std::ios::binary) << bytes;
}
}  // namespace

// The samples are counted as if the gap were not there, and annotation times have to be mapped
// through the record onsets: 8.5 s lies 0.5 s into the record that starts at sample 600, hence
// sample 700.
TEST(EdfPlusDiscontinuous, GapIsTheOnlySegmentBoundaryAndAnnotationsFollowTheRecords) {
  TempDir d;
  WriteEdfPlusD(d / "rec.edf");
  auto src = ecBiosigSource::Open(d / "rec.edf");
  ASSERT_EQ(src->NumSamples(), 1000);
  ExpectSamples(*src, 550, 100, 0.01f);  // the records end to end, across the gap
  ecEventList ev;
  src->GetEvents(ev);
  std::vector<std::string> got;
  // Packs name, start and boundary flag into one string, so a single comparison covers order,
  // count and content and prints the whole list on failure.
  for (const ecEvent& e : ev.Events())
    got.push_back(e.GetEventName() + "@" + std::to_string(e.GetBeginSample()) + (e.IsSegmentBoundary() ? "|" : ""));
  // The boundary sits at 3 records * 200 = 600, the first sample after the gap. The annotation at
  // 4 s falls where nothing was recorded and must be left out.
  EXPECT_EQ(got, (std::vector<std::string>{"A@100", "BAD_x@400", "boundary@600|", "B@700", "C@850"}));
  EXPECT_EQ(ev.GetEvent(1).GetEndSample(), 599);
  EXPECT_GE(ev.GetEvent(1).ExclusionLevel(), 0);
}
#endif

namespace {
// EDF/BDF files made by hand, for layouts and annotation lists that writers
// do not make. Every signal's physical range is its digital range, so its
// samples read back as written: signal s, its sample k, holds HandValue(s, k)
// unless the signal gives values of its own. With an EDF+/BDF+ kind an
// annotation signal is added (last, or first), and every record's
// annotations start with the record's onset.
int HandValue(int s, int k) { return 1000 * (s + 1) + k; }

struct HandSignal {
  std::string sLabel;
  int nSPR;
  std::vector<int> vValue;  // all records' samples; empty: HandValue
};

struct HandEdf {
  bool bBdf = false;
  std::string sKind = "EDF+C";  // "EDF+C", "EDF+D" ("BDF+..." for BDF), or "" for plain EDF/BDF
  int nRec = 3;
  std::vector<HandSignal> vSignal;
  std::vector<std::string> vOnset;  // per record; default "+r" (1 s records), "" none
  std::vector<std::string> vTal;    // per record, after the onset's
  bool bAnnotationFirst = false;
  int nAnnotationSPR = 60;
};

// One time-stamped annotation list: onset [0x15 duration] 0x14 text 0x14 0.
std::string Tal(const std::string& sOnset, const std::string& sText,
                const std::string& sDuration = "") {
  std::string s = sOnset;
  if (!sDuration.empty()) s += '\x15' + sDuration;
  s += '\x14';
  s += sText;
  s += '\x14';
  s += '\0';
  return s;
}

void WriteHandEdf(const std::string& path, const HandEdf& f) {
  auto field = [](const std::string& s, std::size_t n) {
    EXPECT_LE(s.size(), n) << s;
    return s + std::string(n - std::min(n, s.size()), ' ');
  };
  const bool bAnn = !f.sKind.empty();
  const int nBytes = f.bBdf ? 3 : 2;
  const long long dMin = f.bBdf ? -8388608 : -32768, dMax = f.bBdf ? 8388607 : 32767;
  struct Sig {
    std::string sLabel;
    int nSPR;
    long long nMin, nMax;
    const HandSignal* p;  // nullptr: the annotation signal
  };
  std::vector<Sig> vSig;
  for (const HandSignal& s : f.vSignal) vSig.push_back({s.sLabel, s.nSPR, dMin, dMax, &s});
  if (bAnn) {
    const Sig ann{f.bBdf ? "BDF Annotations" : "EDF Annotations", f.nAnnotationSPR, dMin, dMax,
                  nullptr};
    vSig.insert(f.bAnnotationFirst ? vSig.begin() : vSig.end(), ann);
  }
  const std::size_t ns = vSig.size();
  std::string h = f.bBdf ? std::string("\xFF") + "BIOSEMI" : field("0", 8);
  h += field("X X X X", 80) + field("Startdate 01-JAN-2020 X X X", 80) + field("01.01.20", 8) +
       field("00.00.00", 8) + field(std::to_string(256 * (ns + 1)), 8) +
       field(bAnn ? f.sKind : (f.bBdf ? "24BIT" : ""), 44) + field(std::to_string(f.nRec), 8) +
       field("1", 8) + field(std::to_string(ns), 4);
  for (const Sig& s : vSig) h += field(s.sLabel, 16);
  for (std::size_t i = 0; i < ns; ++i) h += field("", 80);
  for (const Sig& s : vSig) h += field(s.p ? "uV" : "", 8);
  for (const Sig& s : vSig) h += field(std::to_string(s.p ? s.nMin : -1), 8);
  for (const Sig& s : vSig) h += field(std::to_string(s.p ? s.nMax : 1), 8);
  for (const Sig& s : vSig) h += field(std::to_string(s.nMin), 8);
  for (const Sig& s : vSig) h += field(std::to_string(s.nMax), 8);
  for (std::size_t i = 0; i < ns; ++i) h += field("", 80);
  for (const Sig& s : vSig) h += field(std::to_string(s.nSPR), 8);
  for (std::size_t i = 0; i < ns; ++i) h += field("", 32);
  ASSERT_EQ(h.size(), 256 * (ns + 1));
  std::string body;
  for (int r = 0; r < f.nRec; ++r)
    for (const Sig& s : vSig) {
      if (s.p == nullptr) {
        std::string a =
            (r < static_cast<int>(f.vOnset.size()) ? f.vOnset[r] : "+" + std::to_string(r));
        if (!a.empty()) a += std::string("\x14\x14") + '\0';
        if (r < static_cast<int>(f.vTal.size())) a += f.vTal[r];
        const std::size_t n = static_cast<std::size_t>(s.nSPR * nBytes);
        ASSERT_LE(a.size(), n) << "annotations of record " << r;
        body += a + std::string(n - a.size(), '\0');
        continue;
      }
      const int iSig = static_cast<int>(s.p - f.vSignal.data());
      for (int k = r * s.nSPR; k < (r + 1) * s.nSPR; ++k) {
        const int v =
            s.p->vValue.empty() ? HandValue(iSig, k) : s.p->vValue[static_cast<std::size_t>(k)];
        for (int b = 0; b < nBytes; ++b)
          body += static_cast<char>((static_cast<unsigned>(v) >> (8 * b)) & 0xFF);
      }
    }
  std::ofstream(path, std::ios::binary) << h << body;
}

// "name@begin-end" of every event, "|" after a segment boundary.
std::vector<std::string> EventsOf(ecRecordingSource& src) {
  ecEventList ev;
  src.GetEvents(ev);
  std::vector<std::string> v;
  for (const ecEvent& e : ev.Events())
    v.push_back(e.GetEventName() + "@" + std::to_string(e.GetBeginSample()) + "-" +
                std::to_string(e.GetEndSample()) + (e.IsSegmentBoundary() ? "|" : ""));
  return v;
}

struct RateCase {
  std::vector<int> vSPR;  // samples per 1 s record of signals A, B, ...
  bool bAnnotationFirst;
  std::vector<int> vKept;  // signals that are data channels
};
}  // namespace

// Channels at another rate than the first data channel are left out; the
// first data channel's rate is the recording's, whatever the common multiple
// of all rates is. Samples and annotations follow that rate.
TEST(EdfMixedRates, TheFirstDataChannelsRateDecides) {
  const RateCase cases[] = {
      {{100, 200}, false, {0}},       {{100, 150}, false, {0}},         {{200, 100}, false, {0}},
      {{100, 100, 1}, false, {0, 1}}, {{100, 300, 100}, false, {0, 2}}, {{100, 100}, true, {0, 1}},
  };
  for (bool bBdf : {false, true})
    for (const RateCase& c : cases) {
      SCOPED_TRACE(std::string(bBdf ? "BDF+" : "EDF+") + " rates " +
                   ::testing::PrintToString(c.vSPR) +
                   (c.bAnnotationFirst ? ", annotation signal first" : ""));
      TempDir d;
      HandEdf f;
      f.bBdf = bBdf;
      f.sKind = bBdf ? "BDF+C" : "EDF+C";
      f.bAnnotationFirst = c.bAnnotationFirst;
      for (std::size_t i = 0; i < c.vSPR.size(); ++i)
        f.vSignal.push_back({std::string(1, char('A' + i)), c.vSPR[i], {}});
      f.vTal = {"", Tal("+1.5", "Stim"), Tal("+2.25", "BAD_x", "0.1")};
      const std::string path = d / (bBdf ? "rec.bdf" : "rec.edf");
      WriteHandEdf(path, f);
      auto src = ecBiosigSource::Open(path);
      const int nSPR = c.vSPR[0];
      std::vector<std::string> labels, want;
      for (int i = 0; i < src->NumChannels(); ++i) labels.push_back(src->Label(i));
      for (int i : c.vKept) want.push_back(std::string(1, char('A' + i)));
      ASSERT_EQ(labels, want);
      EXPECT_EQ(1.0 / src->SamplingInterval(), nSPR);
      EXPECT_EQ(src->NumSamples(), 3 * nSPR);
      // A read across the first record boundary.
      const int iFirst = nSPR - 3, n = 6;
      std::vector<float> buf(static_cast<std::size_t>(src->NumChannels()) * n, -1.0f);
      ASSERT_EQ(src->Read(iFirst, n, buf.data()), n);
      for (std::size_t ch = 0; ch < c.vKept.size(); ++ch)
        for (int k = 0; k < n; ++k)
          EXPECT_EQ(buf[ch * n + static_cast<std::size_t>(k)], HandValue(c.vKept[ch], iFirst + k))
              << "channel " << ch << " sample " << iFirst + k;
      rowstest::ExpectRowsMatchReadEverywhere(*src);
      const int iStim = 3 * nSPR / 2, iBad = 9 * nSPR / 4;
      EXPECT_EQ(EventsOf(*src),
                (std::vector<std::string>{
                    "Stim@" + std::to_string(iStim) + "-" + std::to_string(iStim),
                    "BAD_x@" + std::to_string(iBad) + "-" + std::to_string(iBad + nSPR / 10 - 1)}));
    }
}

// The first record's onset is when the first sample was taken: annotations
// of a continuous file count from it, not from 0 s. One before the first
// sample belongs to no sample.
TEST(EdfContinuous, AnnotationsCountFromTheFirstRecordsOnset) {
  for (bool bBdf : {false, true})
    for (const char* sFirst : {"+0", "+0.5"}) {
      const bool bHalf = std::string(sFirst) == "+0.5";
      SCOPED_TRACE(std::string(bBdf ? "BDF+C" : "EDF+C") + ", first onset " + sFirst);
      TempDir d;
      HandEdf f;
      f.bBdf = bBdf;
      f.sKind = bBdf ? "BDF+C" : "EDF+C";
      f.vSignal = {{"A", 100, {}}, {"B", 100, {}}};
      f.vOnset = bHalf ? std::vector<std::string>{"+0.5", "+1.5", "+2.5"}
                       : std::vector<std::string>{"+0", "+1", "+2"};
      f.vTal = {Tal("+0.2", "Early") + Tal("+1.0", "Stim"), Tal("+1.5", "BAD_x", "0.2"), ""};
      const std::string path = d / (bBdf ? "rec.bdf" : "rec.edf");
      WriteHandEdf(path, f);
      auto src = ecBiosigSource::Open(path);
      ASSERT_EQ(src->NumSamples(), 300);
      const std::vector<std::string> want =
          bHalf ? std::vector<std::string>{"Stim@50-50", "BAD_x@100-119"}
                : std::vector<std::string>{"Early@20-20", "Stim@100-100", "BAD_x@150-169"};
      EXPECT_EQ(EventsOf(*src), want);
    }
}

// BioSig's events of a BDF+ file's Status channel (its triggers, at their
// own samples) are kept beside the annotations placed by time.
TEST(EdfContinuous, StatusTriggersOfBdfAreKept) {
  TempDir d;
  HandEdf f;
  f.bBdf = true;
  f.sKind = "BDF+C";
  std::vector<int> status(300, 0);
  status[20] = status[21] = 300;
  f.vSignal = {{"A", 100, {}}, {"Status", 100, status}};
  f.vOnset = {"+0.5", "+1.5", "+2.5"};
  f.vTal = {"", Tal("+1.5", "Stim"), ""};
  WriteHandEdf(d / "rec.bdf", f);
  auto src = ecBiosigSource::Open(d / "rec.bdf");
  EXPECT_EQ(EventsOf(*src), (std::vector<std::string>{"300@20-20", "Stim@100-100"}));
}

// Annotation lists that cannot be read refuse the file, naming it and the
// record. Of a continuous file only the first record's onset is needed.
TEST(EdfAnnotations, UnreadableListsAreRefusedWithTheFileAndRecord) {
  struct Case {
    bool bBdf;
    std::vector<std::string> vOnset, vTal;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {false, {}, {"", Tal("1.5", "X")}, "data record 2 holds a malformed annotation"},
      {true, {}, {"", "", "+1.5\x14X"}, "data record 3 holds an unfinished annotation"},
      {false,
       {},
       {"", Tal("+1.5", "X", "-1")},
       "data record 2 holds a malformed annotation duration"},
      {false, {"", "+1", "+2"}, {}, "data record 1 does not start with its onset"},
      {true, {"+0", "", "+2"}, {"", Tal("+1.5", "X")}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.vOnset) + " " + ::testing::PrintToString(c.vTal));
    TempDir d;
    HandEdf f;
    f.bBdf = c.bBdf;
    f.sKind = c.bBdf ? "BDF+C" : "EDF+C";
    f.vSignal = {{"A", 100, {}}};
    f.vOnset = c.vOnset;
    f.vTal = c.vTal;
    const std::string path = d / (c.bBdf ? "rec.bdf" : "rec.edf");
    WriteHandEdf(path, f);
    if (c.error == nullptr) {
      auto src = ecBiosigSource::Open(path);
      EXPECT_EQ(EventsOf(*src), (std::vector<std::string>{"X@150-150"}));
      continue;
    }
    try {
      ecBiosigSource::Open(path);
      ADD_FAILURE() << "accepted";
    } catch (const ecError& e) {
      EXPECT_EQ(std::string(e.what()), "[ecBiosigSource::Open] " + path + ": " + c.error);
    }
  }
}

// Annotation times are any number the file writes: those far outside the
// recording, or in a gap, belong to no sample and are left out; durations
// end at the recording's end.
TEST(EdfAnnotations, TimesFarOutsideTheRecordingAreLeftOut) {
  struct Case {
    std::string sTal;
    std::vector<std::string> vWantD, vWantC;  // beside the gap's boundary in EDF+D
  };
  const Case cases[] = {
      {Tal("+1e300", "Far"), {}, {}},
      {Tal("+1e15", "Far"), {}, {}},
      {Tal("-1e300", "Far"), {}, {}},
      {Tal("+1e300", "Far", "1e300"), {}, {}},
      {Tal("+3", "InGap"), {}, {}},
      {Tal("+1.5", "BAD_long", "1e300"), {"BAD_long@150-299"}, {"BAD_long@150-299"}},
      {Tal("+5.5", "Late", "1e15"), {"Late@250-299"}, {}},
  };
  for (bool bDiscontinuous : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(bDiscontinuous ? "EDF+D " : "EDF+C ") +
                   ::testing::PrintToString(c.sTal));
      TempDir d;
      HandEdf f;
      f.sKind = bDiscontinuous ? "EDF+D" : "EDF+C";
      f.vSignal = {{"A", 100, {}}};
      if (bDiscontinuous) f.vOnset = {"+0", "+1", "+5"};  // a gap from 2 to 5 s
      f.vTal = {"", "", c.sTal};
      WriteHandEdf(d / "rec.edf", f);
      auto src = ecBiosigSource::Open(d / "rec.edf");
      std::vector<std::string> want = bDiscontinuous ? c.vWantD : c.vWantC;
      if (bDiscontinuous) {
        want.push_back("boundary@200-200|");
        std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
          return std::stoi(a.substr(a.find('@') + 1)) < std::stoi(b.substr(b.find('@') + 1));
        });
      }
      EXPECT_EQ(EventsOf(*src), want);
    }
}

// Headers that break the EDF/BDF rules are refused before BioSig reads
// them (it crashes on many of them), naming the file and the field; files
// that keep to the rules in ways writers differ (an unknown number of
// records, right-justified numbers, exponents) still open. Every file is
// a valid EDF+C or BDF+C file of signal A (100 samples per record, 3
// records) and its annotation signal (signal 2), with the given fields
// overwritten.
TEST(EdfHeader, DamagedHeadersAreRefusedWithTheField) {
  struct Patch {
    std::size_t iAt;    // byte in the file
    std::string sText;  // written blank-padded to nLen bytes
    std::size_t nLen;
  };
  // Offsets in a file of two signals: fixed part, then each field of all
  // signals side by side.
  auto sig = [](std::size_t iFieldAt, std::size_t nLen, int iSignal) {
    return 256 + iFieldAt * 2 + nLen * static_cast<std::size_t>(iSignal);
  };
  const std::size_t kPhysMin = 104, kDigMin = 120, kDigMax = 128, kSPR = 216;
  struct Case {
    bool bBdf;
    std::vector<Patch> vPatch;
    const char* error;  // nullptr: opens with 300 samples
  };
  const Case cases[] = {
      {false, {{252, "0", 4}}, "the header is damaged (number of signals: 0)"},
      {false,
       {{184, "1-14", 8}},
       "the header is damaged (header length: \"1-14\" is not a whole number)"},
      {true,
       {{184, "1024", 8}},
       "the header is damaged (header length: 1024 bytes, 2 signals take 768)"},
      {false,
       {{236, "x", 8}},
       "the header is damaged (number of data records: \"x\" is not a whole number)"},
      {false, {{244, "", 8}}, "the header is damaged (duration of a data record: blank)"},
      {false,
       {{sig(kPhysMin, 8, 0), "HA-TRACE", 8}},
       "the header is damaged (physical minimum of signal 1: \"HA-TRACE\" is not a number)"},
      {true,
       {{sig(kDigMax, 8, 0), "", 8}},
       "the header is damaged (digital maximum of signal 1: blank)"},
      {false,
       {{sig(kDigMin, 8, 0), "5", 8}, {sig(kDigMax, 8, 0), "5", 8}},
       "the header is damaged (digital range of signal 1: the minimum 5 is not below the maximum "
       "5)"},
      {false,
       {{sig(kSPR, 8, 0), "0", 8}},
       "the header is damaged (samples per record of signal 1: 0)"},
      // BioSig divides by the bytes of a record when the number of records
      // is not known.
      {true,
       {{236, "-1", 8}, {sig(kSPR, 8, 0), "", 8}, {sig(kSPR, 8, 1), "", 8}},
       "the header is damaged (samples per record of signal 1: blank)"},
      {false,
       {{sig(kSPR, 8, 1), "2", 8}},
       "the header is damaged (annotation signal 2: 4 bytes per record, too few for its "
       "time-keeping "
       "annotation)"},
      {true,
       {{sig(kSPR, 8, 1), "1", 8}},
       "the header is damaged (annotation signal 2: 3 bytes per record, too few for its "
       "time-keeping "
       "annotation)"},
      // The last byte of record 2's annotations (records of 200 + 120
      // bytes after a header of 768).
      {false, {{768 + 320 + 319, "x", 1}}, "data record 2 holds an unfinished annotation"},
      {false,
       {{88, "Startdate 01-JAN", 80}},
       "the header is damaged (recording field: the start date \"01-JAN\" is not dd-MMM-yyyy)"},
      {false, {{88, "Startdate", 80}}, "the header is damaged (recording field: no start date)"},
      {false, {{8, "X M", 80}}, "the header is damaged (patient field: no birthdate)"},
      {false,
       {{8, "X M 0123456789A X", 80}},
       "the header is damaged (patient field: the birthdate \"0123456789A\" is not dd-MMM-yyyy)"},
      {true,
       {{88, "Startdate 01-JAN-2020 X X ALPHA-TRACE-MEDICAL", 80}},
       "BioSig would read this file as another format (it holds the text ALPHA-TRACE-MEDICAL near "
       "its start)"},
      // Kept to the rules: these open as before.
      {false, {{236, "-1", 8}}, nullptr},
      {true, {{236, "-1", 8}}, nullptr},
      {false, {{sig(kSPR, 8, 0), "     100", 8}, {252, "   2", 4}}, nullptr},
      {true, {{sig(kPhysMin, 8, 0), "-8.4e6", 8}}, nullptr},
      {false, {{88, "Startdate X X X X", 80}, {8, "X X X X", 80}}, nullptr},
  };
  for (const Case& c : cases) {
    std::string sTrace = c.bBdf ? "BDF:" : "EDF:";
    for (const Patch& p : c.vPatch) sTrace += " @" + std::to_string(p.iAt) + "=\"" + p.sText + "\"";
    SCOPED_TRACE(sTrace);
    TempDir d;
    HandEdf f;
    f.bBdf = c.bBdf;
    f.sKind = c.bBdf ? "BDF+C" : "EDF+C";
    f.vSignal = {{"A", 100, {}}};
    const std::string path = d / (c.bBdf ? "rec.bdf" : "rec.edf");
    WriteHandEdf(path, f);
    {
      std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
      for (const Patch& p : c.vPatch) {
        ASSERT_LE(p.sText.size(), p.nLen);
        io.seekp(static_cast<std::streamoff>(p.iAt));
        io << p.sText + std::string(p.nLen - p.sText.size(), ' ');
      }
      ASSERT_TRUE(io.good());
    }
    if (c.error == nullptr) {
      auto src = ecBiosigSource::Open(path);
      EXPECT_EQ(src->NumSamples(), 300);
      EXPECT_EQ(src->NumChannels(), 1);
      continue;
    }
    try {
      ecBiosigSource::Open(path);
      ADD_FAILURE() << "accepted";
    } catch (const ecError& e) {
      EXPECT_EQ(std::string(e.what()), "[ecBiosigSource::Open] " + path + ": " + c.error);
    }
  }
}

TEST(Gdf, ConvertedFromBrainVisionKeepsSamplesAndEvents) {
  // The converter is an external program, so its absence skips the test instead of failing it.
  if (std::system("command -v save2gdf >/dev/null 2>&1") != 0) GTEST_SKIP() << "save2gdf not installed";
  TempDir d;
  WriteBrainVision(d.p.string(), 2, 500, 250.0, "Mk1=Stimulus,S  7,51,1,0\r\n");
  const std::string cmd = "save2gdf -f=GDF " + (d / "rec.vhdr") + " " + (d / "rec.gdf") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto src = ecBiosigSource::Open(d / "rec.gdf");
  EXPECT_EQ(src->NumSamples(), 500);
  ExpectSamples(*src, 0, 500, 1e-3f);
  ecEventList ev;
  src->GetEvents(ev);
  ASSERT_GE(ev.GetNumEvents(), 1);
  bool found = false;
  // Marker position 51 is sample 50. Just one event at this place is asked for; names and further
  // events from the converter are not checked.
  for (const ecEvent& e : ev.Events()) found |= e.GetBeginSample() == 50;
  EXPECT_TRUE(found);
}

// One table for the reader: the file's whole text and either a fragment the error message must
// contain or nullptr when it must be read.
struct TsvCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: accepted
};

TEST(BidsEvents, TableOfFiles) {
  const std::vector<TsvCase> cases = {
      {"plain", "onset\tduration\ttrial_type\n0.5\t0\tA\n1.0\tn/a\tB\n", nullptr},
      {"sample column wins", "onset\tduration\ttrial_type\tsample\n0.5\t0\tA\t7\n", nullptr},
      {"missing trial_type", "onset\tduration\n0.5\t0\n", "no \"trial_type\" column"},
      {"missing onset", "duration\ttrial_type\n0\tA\n", "no \"onset\" column"},
      {"bad number", "onset\tduration\ttrial_type\nabc\t0\tA\n", "line 2: \"onset\" is not a number"},
      {"short row", "onset\tduration\ttrial_type\n0.5\tA\n", "line 2: expected 3"},
      {"past the end", "onset\tduration\ttrial_type\n100\t0\tA\n", "outside the recording"},
      {"negative duration", "onset\tduration\ttrial_type\n1\t-1\tA\n", "negative"},
      {"empty", "", "empty"},
  };
  TempDir d;
  for (const TsvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is overwritten for each case, and a refusal must name it as well as the
    // reason.
    WriteText(d / "events.tsv", c.text);
    ecEventList ev;
    if (c.error == nullptr) {
      ecReadBidsEvents(d / "events.tsv", 100.0, 1000, ev);
      ASSERT_GE(ev.GetNumEvents(), 1);
    } else {
      try {
        ecReadBidsEvents(d / "events.tsv", 100.0, 1000, ev);
        FAIL() << "accepted";
      } catch (const ecError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("events.tsv"), std::string::npos) << e.what();
      }
    }
  }
  // The first row has both times: sample 7 must win over 0.5 s * 100 Hz = 50. The second has n/a
  // as sample and falls back to its onset, sample 100, and 0.5 s more ends at 149.
  WriteText(d / "events.tsv", "onset\tduration\ttrial_type\tsample\n0.5\t0\tA\t7\n1.0\t0.5\tBAD_x\tn/a\n");
  ecEventList ev;
  ecReadBidsEvents(d / "events.tsv", 100.0, 1000, ev);
  ASSERT_EQ(ev.GetNumEvents(), 2);
  EXPECT_EQ(ev.GetEvent(0).GetBeginSample(), 7);
  EXPECT_EQ(ev.GetEvent(1).GetBeginSample(), 100);
  EXPECT_EQ(ev.GetEvent(1).GetEndSample(), 149);
  EXPECT_GE(ev.GetEvent(1).ExclusionLevel(), 0);
}

namespace {
bool BiosigMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libbiosig") != std::string::npos) return true;
  return false;
}
}  // namespace

// BioSig is opened the first time a recording needs it: a BrainVision set is
// read by our own reader without it, and the BioSig reader loads it. Checked
// in a process of its own (the test below), where no other test has read
// anything yet.
TEST(RecordingsInFreshProcess, DISABLED_BiosigIsLoadedOnlyWhenAReaderNeedsIt) {
  TempDir d;
  WriteBrainVision(d.p.string(), 2, 500, 250.0, "Mk1=Stimulus,S  1,101,1,0\r\n");
  ASSERT_FALSE(BiosigMapped()) << "loaded at start";
  auto own = ecBrainVisionSource::Open(d / "rec.vhdr");
  EXPECT_EQ(own->NumSamples(), 500);
  EXPECT_FALSE(BiosigMapped()) << "loaded for a BrainVision set read by our own reader";
  auto bs = ecBiosigSource::Open(d / "rec.vhdr");
  EXPECT_EQ(bs->NumSamples(), 500);
  EXPECT_TRUE(BiosigMapped()) << "not mapped while its reader reads";
}

TEST(Recordings, BiosigIsLoadedOnlyWhenAReaderNeedsIt) {
  ExpectPassInFreshProcess("RecordingsInFreshProcess.*");
}

// The same path as the external converter's test, but with ecBiosigConvertToGdf, so it runs
// without other programs and with a tighter tolerance.
TEST(Gdf, OwnConversionKeepsFloatSamplesAndMarkers) {
  TempDir d;
  WriteBrainVision(d.p.string(), 3, 600, 250.0,
                   "Mk1=New Segment,,1,1,0,20200101000000000000\r\nMk2=Stimulus,A,51,1,0\r\nMk3=Stimulus,B,301,1,0\r\n");
  ecBiosigConvertToGdf(d / "rec.vhdr", d / "rec.gdf");
  auto src = ecBiosigSource::Open(d / "rec.gdf");
  EXPECT_EQ(src->FormatName(), "GDF");
  EXPECT_EQ(src->NumSamples(), 600);
  EXPECT_EQ(src->Label(1), "E1");
  ExpectSamples(*src, 0, 600, 1e-4f);
  // Reads that jump about the file, as the data store's buffer does.
  ExpectSamples(*src, 317, 50, 1e-4f);
  ExpectSamples(*src, 20, 3, 1e-4f);
  ExpectSamples(*src, 590, 10, 1e-4f);
  ecEventList ev;
  src->GetEvents(ev);
  std::vector<int> begins;
  for (const ecEvent& e : ev.Events()) begins.push_back(e.GetBeginSample());
  // Searches for the two stimuli at 51 - 1 = 50 and 301 - 1 = 300 instead of comparing lists, so
  // extra events do not fail the test.
  EXPECT_NE(std::find(begins.begin(), begins.end(), 50), begins.end()) << ::testing::PrintToString(begins);
  EXPECT_NE(std::find(begins.begin(), begins.end(), 300), begins.end()) << ::testing::PrintToString(begins);
}

// ---------------------------------------------------------------------------
// Reading straight into rows gives exactly what Read gives

namespace {

// One way of storing the samples: the number type as spelled in the header, and whether whole
// channels follow one another or whole frames do.
struct BvLayout {
  const char* format;  // BinaryFormat
  bool bVectorized;
};

// Raw sample c, k of the given BinaryFormat: spread over the whole range of
// the type, with its extremes (and for floats -0, NaN, infinities and a
// denormal) among them.
std::vector<unsigned char> BvSample(const std::string& fmt, int c, int k) {
  // Multiplying and folding spreads neighbouring samples over the whole 32-bit range without a
  // random generator. The same c and k give the same bytes, which lets a test work out the
  // expected value again.
  std::uint32_t h = static_cast<std::uint32_t>(c * 7919 + k) * 2654435761u;
  h ^= h >> 15;
  std::vector<unsigned char> b;
  // Takes the byte count from the argument's type, so the branches below cast each alternative to
  // the exact stored type; a plain int would write 4 bytes for a 16-bit sample.
  auto put = [&](const auto& v) {
    b.resize(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
  };
  // The first few of every 97 steps along c + k are special values: channel 2, sample 96 gives 98
  // % 97 = 1, which is NaN for floats and the maximum for signed integers.
  const int special = (c + k) % 97;
  if (fmt == "IEEE_FLOAT_32") {
    const float sp[] = {-0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 1e-40f, 3e38f};
    put(special < 6 ? sp[special] : static_cast<float>(static_cast<std::int32_t>(h)) * 1e-5f);
  } else if (fmt == "INT_16") {
    put(special == 0 ? std::int16_t{-32768} : special == 1 ? std::int16_t{32767} : static_cast<std::int16_t>(h));
  } else if (fmt == "UINT_16") {
    put(special == 0 ? std::uint16_t{0} : special == 1 ? std::uint16_t{65535} : static_cast<std::uint16_t>(h));
  } else {
    put(special == 0   ? std::numeric_limits<std::int32_t>::min()
        : special == 1 ? std::numeric_limits<std::int32_t>::max()
                       : static_cast<std::int32_t>(h));
  }
  return b;
}

// A BrainVision set of any supported layout; channel resolutions cycle
// through exact 1 (written three ways) and other factors, or are all 1.
// sOrder, when given, is written as UseBigEndianOrder; any case of "yes"
// writes the samples big-endian.
void WriteBrainVisionLayout(const std::string& dir, const BvLayout& L, int nChan, int nSamp,
                            bool bAllUnit = false, const std::string& sOrder = "") {
  std::string sUpper = sOrder;
  for (char& ch : sUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const bool bBig = sUpper == "YES";
  const char* res[] = {"1", "0.1", "", "0.048828125", "1.0", "-2.5", "3e-7"};
  std::string ch;
  for (int c = 0; c < nChan; ++c)
    ch += "Ch" + std::to_string(c + 1) + "=E" + std::to_string(c) + ",," + (bAllUnit ? "1" : res[c % 7]) +
          ",\xC2\xB5V\r\n";
  WriteText(
      dir + "/rec.vhdr",
      std::string("Brain Vision Data Exchange Header File Version 1.0\r\n[Common Infos]\r\n") +
          "DataFile=rec.eeg\r\nDataFormat=BINARY\r\nDataOrientation=" +
          (L.bVectorized ? "VECTORIZED" : "MULTIPLEXED") +
          "\r\nNumberOfChannels=" + std::to_string(nChan) +
          "\r\nSamplingInterval=2000\r\n[Binary Infos]\r\nBinaryFormat=" + L.format +
          (sOrder.empty() ? "" : "\r\nUseBigEndianOrder=" + sOrder) + "\r\n[Channel Infos]\r\n" +
          ch);
  std::string bytes;
  for (int i = 0; i < nChan * nSamp; ++i) {
    const int c = L.bVectorized ? i / nSamp : i % nChan, k = L.bVectorized ? i % nSamp : i / nChan;
    auto b = BvSample(L.format, c, k);
    if (bBig) std::reverse(b.begin(), b.end());  // the test machines are little-endian
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  WriteText(dir + "/rec.eeg", bytes);
}

}  // namespace

TEST(ReadRows, BrainVisionEveryLayoutAndSampleTypeMatchesRead) {
  const BvLayout layouts[] = {{"IEEE_FLOAT_32", false}, {"INT_16", false}, {"UINT_16", false}, {"INT_32", false},
                              {"IEEE_FLOAT_32", true},  {"INT_16", true},  {"UINT_16", true},  {"INT_32", true}};
  // A small set, and one large enough to be converted on several threads.
  for (auto [nChan, nSamp] : {std::pair{7, 1001}, std::pair{24, 6000}})
    for (const BvLayout& L : layouts) {
      SCOPED_TRACE(std::string(L.format) + (L.bVectorized ? " vectorized " : " multiplexed ") + std::to_string(nChan));
      TempDir d;
      WriteBrainVisionLayout(d.p.string(), L, nChan, nSamp);
      auto src = ecBrainVisionSource::Open(d / "rec.vhdr");
      ASSERT_EQ(src->NumSamples(), nSamp);
      rowstest::ExpectRowsMatchReadEverywhere(*src);
    }
  // Float samples whose channels all have unit resolution are taken as they
  // stand, eight side-by-side channels at a time.
  TempDir d;
  WriteBrainVisionLayout(d.p.string(), {"IEEE_FLOAT_32", false}, 20, 3000, true);
  auto src = ecBrainVisionSource::Open(d / "rec.vhdr");
  rowstest::ExpectRowsMatchReadEverywhere(*src);
  std::vector<std::vector<float>> v(20, std::vector<float>(100));
  std::vector<float*> rows;
  std::vector<int> chans;
  for (int c = 0; c < 20; ++c) {
    rows.push_back(v[static_cast<std::size_t>(c)].data());
    chans.push_back(c);
  }
  ASSERT_EQ(src->ReadRows(1234, 100, rows.data(), chans.data(), 20), 100);
  for (int c = 0; c < 20; ++c)
    for (int k = 0; k < 100; ++k) {
      // Bit for bit: the NaNs, infinities, -0 and denormals of the file too.
      std::uint32_t a, b;
      std::memcpy(&a, &v[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)], 4);
      std::memcpy(&b, BvSample("IEEE_FLOAT_32", c, 1234 + k).data(), 4);
      ASSERT_EQ(a, b) << "channel " << c << ", sample " << 1234 + k;
    }
}

TEST(BrainVision, BigEndianSamplesReadAsTheSameSamplesLittleEndian) {
  const BvLayout layouts[] = {{"IEEE_FLOAT_32", false}, {"INT_16", false},       {"UINT_16", false},
                              {"INT_32", false},        {"IEEE_FLOAT_32", true}, {"INT_16", true},
                              {"UINT_16", true},        {"INT_32", true}};
  // Bits of every sample Read gives, so that NaNs compare too.
  auto samples = [](ecRecordingSource& src) {
    std::vector<float> v(static_cast<std::size_t>(src.NumChannels()) * src.NumSamples());
    EXPECT_EQ(src.Read(0, src.NumSamples(), v.data()), src.NumSamples());
    std::vector<std::uint32_t> bits(v.size());
    std::memcpy(bits.data(), v.data(), v.size() * 4);
    return bits;
  };
  TempDir d;
  // A small set, and one large enough to be converted on several threads.
  for (auto [nChan, nSamp] : {std::pair{7, 1001}, std::pair{24, 6000}})
    for (const BvLayout& L : layouts) {
      SCOPED_TRACE(std::string(L.format) + (L.bVectorized ? " vectorized " : " multiplexed ") +
                   std::to_string(nChan));
      WriteBrainVisionLayout(d.p.string(), L, nChan, nSamp);
      const std::vector<std::uint32_t> ref = samples(*ecBrainVisionSource::Open(d / "rec.vhdr"));
      for (const char* sOrder : {"NO", "YES", "yes"}) {
        SCOPED_TRACE(sOrder);
        const fs::path sub = d.p / sOrder;
        fs::create_directories(sub);
        WriteBrainVisionLayout(sub.string(), L, nChan, nSamp, false, sOrder);
        auto src = ecBrainVisionSource::Open((sub / "rec.vhdr").string());
        ASSERT_EQ(src->NumSamples(), nSamp);
        EXPECT_EQ(samples(*src), ref);
        rowstest::ExpectRowsMatchReadEverywhere(*src);
      }
    }
  WriteBrainVisionLayout(d.p.string(), {"INT_16", false}, 2, 10, false, "maybe");
  try {
    ecBrainVisionSource::Open(d / "rec.vhdr");
    FAIL() << "accepted";
  } catch (const ecError& e) {
    EXPECT_EQ(std::string(e.what()), "[ecBrainVisionSource::Open] " + (d / "rec.vhdr") +
                                         ": invalid UseBigEndianOrder \"maybe\" (YES or NO)");
  }
}

// The other ReadRows tests compare with Read and would miss an error common to both; this one
// works out the values from the raw samples.
TEST(ReadRows, BrainVisionRowsHoldThePhysicalValues) {
  TempDir d;
  WriteBrainVisionLayout(d.p.string(), {"INT_16", false}, 3, 50);
  auto src = ecBrainVisionSource::Open(d / "rec.vhdr");
  std::vector<float> r0(4), r1(4);
  // Row i receives channel chans[i], so the first pointer gets channel 1 and the second channel 0.
  // Swapping them shows that rows follow the selection and not the file.
  float* rows[] = {r1.data(), r0.data()};
  const int chans[] = {1, 0};
  ASSERT_EQ(src->ReadRows(10, 4, rows, chans, 2), 4);
  for (int k = 0; k < 4; ++k) {
    std::int16_t a, b;
    std::memcpy(&a, BvSample("INT_16", 0, 10 + k).data(), 2);
    std::memcpy(&b, BvSample("INT_16", 1, 10 + k).data(), 2);
    EXPECT_EQ(r0[static_cast<std::size_t>(k)], static_cast<float>(a));
    // Exact equality: the raw value is multiplied by the resolution in double and rounded to float
    // once. A product in float could differ in the last bit.
    EXPECT_EQ(r1[static_cast<std::size_t>(k)], static_cast<float>(b * 0.1));
  }
  // The set has channels 0 to 2, so 3 and -1 are the nearest numbers outside on either side and
  // both must throw.
  const int bad[] = {3};
  EXPECT_THROW(src->ReadRows(0, 4, rows, bad, 1), ecError);
  const int neg[] = {-1};
  EXPECT_THROW(src->ReadRows(0, 4, rows, neg, 1), ecError);
}

TEST(ReadRows, OwnGdfConversionMatchesRead) {
  TempDir d;
  WriteBrainVision(d.p.string(), 17, 4100, 250.0, "Mk1=Stimulus,A,51,1,0\r\n");
  ecBiosigConvertToGdf(d / "rec.vhdr", d / "rec.gdf");
  auto src = ecBiosigSource::Open(d / "rec.gdf");
  ASSERT_EQ(src->NumSamples(), 4100);
  rowstest::ExpectRowsMatchReadEverywhere(*src);
}

#ifdef ERVM_HAVE_EDFLIB
namespace {
// EDF+ or BDF+ with nSig channels of 200 samples per 1 s record. Channel 0
// has the digital range as physical range (scale exactly 1, no offset), the
// others scales and offsets of their own.
void WriteEdfPlusWide(const std::string& path, int filetype, int nSig, int nRec) {
  const int h = edfopen_file_writeonly(path.c_str(), filetype, nSig);
  ASSERT_GE(h, 0);
  const bool bdf = filetype == EDFLIB_FILETYPE_BDFPLUS;
  const int dmax = bdf ? 8388607 : 32767, dmin = bdf ? -8388608 : -32768;
  for (int s = 0; s < nSig; ++s) {
    edf_set_samplefrequency(h, s, 200);
    // The ranges have to contain the written signal, which lies within 100 of 10 * s. For s = 19
    // they run from 59 to 803 around values of 90 to 290. The lower limit holds up to s = 50, so
    // more channels than that need other numbers.
    edf_set_physical_maximum(h, s, s == 0 ? dmax : 100.0 + 37 * s);
    edf_set_physical_minimum(h, s, s == 0 ? dmin : -150.0 + 11 * s);
    edf_set_digital_maximum(h, s, dmax);
    edf_set_digital_minimum(h, s, dmin);
    edf_set_label(h, s, ("S" + std::to_string(s)).c_str());
  }
  std::vector<double> buf(200);
  for (int r = 0; r < nRec; ++r)
    for (int s = 0; s < nSig; ++s) {
      for (int k = 0; k < 200; ++k) buf[static_cast<std::size_t>(k)] = s == 0 ? 1000.0 * std::sin(0.01 * (r * 200 + k)) : Signal(s, r * 200 + k);
      edfwrite_physical_samples(h, buf.data());
    }
  edfwrite_annotation_utf8(h, 5000, 0, "A");
  edfclose_file(h);
}
}  // namespace

TEST_P(EdfPlus, ReadRowsMatchesRead) {
  TempDir d;
  const std::string path = d / (GetParam() == EDFLIB_FILETYPE_BDFPLUS ? "rec.bdf" : "rec.edf");
  WriteEdfPlus(path, GetParam());
  auto src = ecBiosigSource::Open(path);
  rowstest::ExpectRowsMatchReadEverywhere(*src);
  // Many channels: converted on several threads, records cut at odd places.
  const std::string wide = d / (GetParam() == EDFLIB_FILETYPE_BDFPLUS ? "wide.bdf" : "wide.edf");
  // 20 channels and 21 records of 200 samples make 4200 samples per channel.
  WriteEdfPlusWide(wide, GetParam(), 20, 21);
  auto src2 = ecBiosigSource::Open(wide);
  ASSERT_EQ(src2->NumChannels(), 20);
  rowstest::ExpectRowsMatchReadEverywhere(*src2);
}

TEST(EdfPlusDiscontinuous, ReadRowsMatchesReadAcrossTheGap) {
  TempDir d;
  WriteEdfPlusD(d / "rec.edf");
  auto src = ecBiosigSource::Open(d / "rec.edf");
  rowstest::ExpectRowsMatchReadEverywhere(*src);
  // Samples 550 to 649 with the channels swapped, a window the common table does not have.
  rowstest::ExpectRowsMatchRead(*src, 550, 100, {1, 0});  // across the gap at 600
}
#endif

// Reads of several MB are read and converted in parts on several threads.
TEST(ReadRows, LongBrainVisionReadsMatchRead) {
  for (const BvLayout& L : {BvLayout{"IEEE_FLOAT_32", false}, BvLayout{"INT_16", false},
                            BvLayout{"IEEE_FLOAT_32", true}}) {
    SCOPED_TRACE(std::string(L.format) + (L.bVectorized ? " vectorized" : " multiplexed"));
    TempDir d;
    // 64 channels * 21000 samples are about 5.4 MB as floats and 2.7 MB as int16.
    WriteBrainVisionLayout(d.p.string(), L, 64, 21000);
    auto src = ecBrainVisionSource::Open(d / "rec.vhdr");
    rowstest::ExpectLongRowsMatchRead(*src);
  }
}

// A data file cut short after it was opened: the rows hold what the file
// still has, and the count says how much, as Read does.
TEST(ReadRows, ADataFileCutShortAfterOpeningReadsShortAsRead) {
  TempDir d;
  const int nChan = 64, nSamp = 21000;
  WriteBrainVisionLayout(d.p.string(), {"IEEE_FLOAT_32", false}, nChan, nSamp);
  auto src = ecBrainVisionSource::Open(d / "rec.vhdr");
  // A frame is 64 * 4 = 256 bytes. The cut leaves frames 0 to 13000 and 17 bytes of the next, in
  // which channels 0 to 3 still have their value.
  fs::resize_file(d / "rec.eeg", static_cast<std::uintmax_t>(nChan) * 4 * 13001 + 17);
  // ExpectRowsMatchRead leaves the thread count alone, unlike the helpers that run whole tables,
  // so it is set here and put back to 0 afterwards.
  ecParallel::SetThreads(4);
  rowstest::ExpectRowsMatchRead(*src, 0, nSamp, {0, 63, 5});
  // Starts before the cut and ends after it: 13001 - 12000 = 1001 of the 3000 samples are left.
  rowstest::ExpectRowsMatchRead(*src, 12000, 3000, {7});
  ecParallel::SetThreads(0);
  std::vector<float> r(10);
  float* rows[] = {r.data()};
  const int ch[] = {0};
  // Channel 0 of sample 13001 is still in the file, but its frame is incomplete and must not
  // count.
  EXPECT_EQ(src->ReadRows(13001, 10, rows, ch, 1), 0);
}

#ifdef ERVM_HAVE_EDFLIB
TEST_P(EdfPlus, LongReadRowsMatchRead) {
  TempDir d;
  const std::string wide = d / (GetParam() == EDFLIB_FILETYPE_BDFPLUS ? "wide.bdf" : "wide.edf");
  // 700 records of 20 * 200 samples are 5.6 MB in EDF at 2 bytes each and 8.4 MB in BDF at 3.
  WriteEdfPlusWide(wide, GetParam(), 20, 700);  // several MB
  auto src = ecBiosigSource::Open(wide);
  rowstest::ExpectLongRowsMatchRead(*src);
}
#endif
