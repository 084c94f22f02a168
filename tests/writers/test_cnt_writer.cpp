/*
 * Checks ecCntWriter, which holds a continuous recording as a sample-by-channel matrix and writes
 * it as a set of three files: data (.bin), header (.bin.vexa_hdr) and events (.bin.evt). The event
 * list carries its own sampling rate, which has to be set before Initialize because Initialize
 * compares the two. The matrix is either allocated by the writer or handed in by the caller, and
 * the tests pin down who releases it. The last tests make single files of the set fail, to fix the
 * error messages and what remains on disk.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "writers/ecCntWriter.h"
#include "writers/ecTestFiles.h"

using ectest::ErrorOf;
using ectest::Exists;
using ectest::FloatsLE;
using ectest::ReadAll;

namespace {
void MakeSmall(ecCntWriter& w) {
  // This has to come before Initialize, which throws when the event list's rate differs from the
  // one it is given.
  w.EventList.SetSamplingRate(250.0f);
  w.Initialize(2, 3, 250.0f);
  w.psChannel[0] = "EEG1";
  w.psChannel[1] = "EEG2";
  // value = 10 * sample + channel
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 2; ++c) w.p2fData[k][c] = static_cast<float>(10 * k + c);
}
}  // namespace

TEST(CntWriter, WriteCreatesDataHeaderAndEventFiles) {
  ectest::TempDir dir;
  ecCntWriter w;
  MakeSmall(w);
  ecEvent e("Stim", 1, 1);
  e.SetType(2);
  w.EventList.AppendOneEvent(e);
  const std::string K = dir / "K";
  w.Write(K);
  // slice order: (0,0) (0,1) (1,0) (1,1) (2,0) (2,1)
  EXPECT_EQ(ReadAll(K + ".bin"), FloatsLE({0, 1, 10, 11, 20, 21}));
  // The header is compared as a whole, so a change in the order of the tags, the number format or
  // the line ends fails here.
  EXPECT_EQ(ReadAll(K + ".bin.vexa_hdr"),
            "<VEXA_Header>\n"
            "<DataFileName>" +
                K +
                ".bin</DataFileName>\n"
                "<DataDomain>TimeDomain</DataDomain>\n"
                "<DataFormat>Float</DataFormat>\n"
                "<MatrixOrientation>Slice_Mode</MatrixOrientation>\n"
                "<NumChans>2</NumChans>\n"
                "<SampleRate>250</SampleRate>\n"
                "<NumSlices>3</NumSlices>\n"
                "<RunType>Continuous</RunType>\n"
                "<PValues>NA</PValues>\n"
                "<ChannelList>\n"
                "<Channel><Name>EEG1</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"
                "<Channel><Name>EEG2</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"
                "</ChannelList>\n"
                "</VEXA_Header>\n");
  // The event file is checked by reading it back with ecEventList, so this covers the round trip
  // and not the exact text of the file.
  ecEventList back;
  back.Read(K + ".bin.evt");
  ASSERT_EQ(back.GetNumEvents(), 1);
  EXPECT_EQ(back.GetEvent(0).GetEventName(), "Stim");
  EXPECT_EQ(back.GetEvent(0).GetBeginSample(), 1);
  EXPECT_FLOAT_EQ(back.GetSamplingRate(), 250.0f);
}

TEST(CntWriter, InitializeChecksSizesAndTheEventListRate) {
  ecCntWriter w;
  w.EventList.SetSamplingRate(250.0f);
  w.Initialize(2, 100, 250.0f);
  EXPECT_EQ(w.psChannel[1], "2");
  for (int k = 0; k < 100; ++k)
    for (int c = 0; c < 2; ++c) ASSERT_EQ(w.p2fData[k][c], 0.0f);
  // Rows are samples, so the second row starts nChan = 2 floats after the first. Write's slice
  // order is the same as this memory order.
  EXPECT_EQ(w.p2fData[1], w.p2fData[0] + 2);  // sample-major, contiguous

  ecCntWriter v;
  v.EventList.SetSamplingRate(500.0f);
  EXPECT_EQ(ErrorOf([&] { v.Initialize(2, 100, 250.0f); }),
            "[ecCntWriter::Initialize] Technical error (sample rate mismatch)");
  const std::string sSize =
      "[ecCntWriter::Initialize] Technical error (nchan<1 || nsamp<1 || samplerate<=0)";
  // The event list of v is still at 500 Hz, so the rate is wrong in these calls too. Getting the
  // size message shows that sizes are checked first.
  EXPECT_EQ(ErrorOf([&] { v.Initialize(0, 100, 250.0f); }), sSize);
  EXPECT_EQ(ErrorOf([&] { v.Initialize(2, 0, 250.0f); }), sSize);
  EXPECT_EQ(ErrorOf([&] { v.Initialize(2, 100, 0.0f); }), sSize);
}

TEST(CntWriter, SetExternDataNullReleasesTheOwnMatrixAndThrows) {
  ecCntWriter w;
  w.EventList.SetSamplingRate(250.0f);
  w.Initialize(2, 3, 250.0f);
  // The own matrix is given up before the null pointer is refused, so after the exception the
  // writer has no data at all, neither its own nor the caller's.
  EXPECT_EQ(ErrorOf([&] { w.SetExternData(nullptr); }),
            "[ecCntWriter::SetExternData] Technical error (p2fData == NULL)");
  EXPECT_EQ(w.p2fData, nullptr);
  EXPECT_FALSE(w.bExternData);
}

TEST(CntWriter, ExternDataIsWrittenAndNeverReleased) {
  ectest::TempDir dir;
  // The matrix lives on the stack, so a writer that tried to free it in its destructor, at the end
  // of the inner block, would corrupt memory.
  float block[4] = {1, 2, 3, 4};
  float* rows[2] = {block, block + 2};
  {
    ecCntWriter w;
    w.EventList.SetSamplingRate(100.0f);
    w.SetExternData(rows);  // before Initialize: Initialize then allocates no matrix
    w.Initialize(2, 2, 100.0f);
    // The caller's row pointers are used as they are, without a copy, so they must outlive the
    // writer's use of them.
    EXPECT_EQ(w.p2fData, rows);
    w.Write(dir / "X");
  }
  EXPECT_EQ(ReadAll(dir / "X.bin"), FloatsLE({1, 2, 3, 4}));
}

TEST(CntWriter, UnopenableFilesAreReported) {
  ectest::TempDir dir;
  ecCntWriter w;
  MakeSmall(w);
  // The parent directory does not exist, so every open would fail. The message names the header,
  // which is therefore opened first.
  const std::string M = dir / "missing/K";
  EXPECT_EQ(ErrorOf([&] { w.Write(M); }),
            "[ecCntWriter::Write] Unable to open " + M + ".bin.vexa_hdr for output");
  const std::string K = dir / "K";
  // A directory in the place of the data file lets the header open and makes the data file fail.
  std::filesystem::create_directory(K + ".bin");
  EXPECT_EQ(ErrorOf([&] { w.Write(K); }),
            "[ecCntWriter::Write] Unable to open " + K + ".bin for output");
  // After a failed open the header already created stays, and the event file is never started.
  // Failed writes, tested below, behave differently.
  EXPECT_TRUE(Exists(K + ".bin.vexa_hdr"));
  EXPECT_FALSE(Exists(K + ".bin.evt"));
}

// "/dev/full" opens but fails every write with ENOSPC, as a full disk does:
// linked in as one file of the set, it makes that file's write fail. The
// error names the file, and no part of the set stays behind.
TEST(CntWriter, FailedWritesAreReportedAndLeaveNoPartOfTheSet) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The system's own text for ENOSPC is looked up, as its wording may differ between platforms.
  const std::string sFull = std::generic_category().message(ENOSPC);
  struct Case {
    const char* sFailing;         // the file that is /dev/full
    std::string sBefore, sAfter;  // the message around that file's path
  };
  const std::string sCannot = ": cannot write (" + sFull + ")";
  // One case per file of the set. For ".bin" the path ends the message; for the other two it is
  // followed by the system's reason.
  const Case cases[] = {
      {".bin.vexa_hdr", "", sCannot},
      {".bin", "Data incompletely written to ", ""},
      {".bin.evt", "", sCannot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sFailing);
    ectest::TempDir dir;
    ecCntWriter w;
    MakeSmall(w);
    w.EventList.AppendOneEvent(ecEvent("Stim", 1, 1));
    const std::string F = dir / "F";
    // The link is in place before Write, so opening that file succeeds and only the writing fails.
    std::filesystem::create_symlink("/dev/full", F + c.sFailing);
    EXPECT_EQ(ErrorOf([&] { w.Write(F); }),
              "[ecCntWriter::Write] " + c.sBefore + F + c.sFailing + c.sAfter);
    // symlink_status looks at the link itself, so a link left behind is found without following it
    // to the device.
    for (const char* s : {".bin", ".bin.vexa_hdr", ".bin.evt"})
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(F + s))) << s;
  }
  // Removing the set must delete the link and not the device it points to.
  EXPECT_TRUE(Exists("/dev/full"));
}
