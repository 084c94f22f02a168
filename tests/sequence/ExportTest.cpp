// The four export formats of a sequence.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/ecEventList.h"
#include "sequence/SequenceFixture.h"

using namespace seqtest;

namespace {

// Events of the types "A" (0) and "B" (1) with the given types and SOAs;
// fDuration is their sum, as a generation would leave it.
struct Exporter {
  // The defaults give A at 1.0 s and B at 0.5 s, so fDuration ends at 1.5. An Exporter must stay
  // where it was built: gen points at the par member beside it, and a copy would still refer to
  // the first object's record.
  explicit Exporter(const std::string& sFileBase,
                    std::vector<std::pair<int, float>> events = {{0, 1.0f}, {1, 0.5f}}) {
    par = TwoTypes();
    par.sFileBase = sFileBase;
    for (const auto& [iType, fSOA] : events) {
      gen.vEvent.emplace_back(iType, fSOA);
      gen.fDuration += fSOA;
    }
    // The generator holds a pointer, so tests can go on editing x.par after construction and the
    // export sees the change.
    gen.pPar = &par;
  }
  Par_Vtx_S3Gen par;
  ecVtx_S3Gen gen;
};

std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    v.push_back(e.path().filename().string());
  // directory_iterator yields entries in an unspecified order; sorting lets callers compare
  // against a fixed list.
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// The last column is the running sum of the SOAs: 1.0, then 1.0 + 0.5 = 1.5. The exact rate would
// be 2 / 1.5 * 60 = 80, while the expected 79.999992 is the single-precision value just below it,
// so rearranging that arithmetic can change the text.
TEST(SequenceExport, EventListTextHasSummaryAndAlignedEventLines) {
  ScratchDir dir;
  Exporter x(dir / "run1");
  x.gen.WriteEvents();
  EXPECT_EQ(
      ReadAll(dir / "run1.EventList.txt"),
      "Total number of events = 2, Total duration = 1.500000 s, Events per minute = 79.999992\n"
      "                   A          1.00000          1.00000\n"
      "                   B          0.50000          1.50000\n");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"run1.EventList.txt"});
}

// The wait times are onsets accumulated over the sequence, not single SOAs: 1000 ms for A, then
// 1000 + 500 = 1500 ms for B.
TEST(SequenceExport, PresentationScriptWaitsForEachOnsetInMilliseconds) {
  ScratchDir dir;
  Exporter x(dir / "run1");
  x.gen.WritePresentationPCL();
  EXPECT_EQ(
      ReadAll(dir / "run1.EventList.pcl"),
      "#Total number of events = 2, Total duration = 1.500000 s, Events per minute = 79.999992\n\n"
      "loop until clock.time() >= 1000 begin end;\n"
      "A.present();\n\n"
      "loop until clock.time() >= 1500 begin end;\n"
      "B.present();\n\n");
  EXPECT_EQ(ReadAll(dir / "run1.sce"),
            "pcl_file = \"run1.EventList.pcl\";\n\n"
            "#Edit these values as needed\n"
            "scenario = \"scenario name\";\n"
            "no_logfile = true;\n"
            "default_picture_duration = 100;\n\nbegin;\n\n"
            "#define trial parameters below\n"
            "trial{\n#TODO\n}tA;\n\n"
            "trial{\n#TODO\n}tB;\n\n");
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"run1.EventList.pcl", "run1.sce"}));
}

// Types A and C share the trial name "standard", so three types yield two blocks, in the order in
// which the names first occur in vEventType.
TEST(SequenceExport, ScenarioDeclaresEachEventTypesTrialOnceWhateverTheTrialList) {
  ScratchDir dir;
  Exporter x(dir / "s");
  x.par.vEventType = {Type("A", "dA", "standard"), Type("B", "dB", "deviant"),
                      Type("C", "dA", "standard")};
  x.par.pfInitialCum = {0.3f, 0.6f, 1.0f};
  x.par.vTrial.resize(5);  // longer than the event-type list: irrelevant to the blocks
  x.gen.WritePresentationPCL();
  const std::string s = ReadAll(dir / "s.sce");
  const std::string sBlocks =
      "#define trial parameters below\ntrial{\n#TODO\n}standard;\n\ntrial{\n#TODO\n}deviant;\n\n";
  // This must stop the test when the text is too short, since the unsigned subtraction below would
  // wrap and substr would throw.
  ASSERT_GE(s.size(), sBlocks.size());
  EXPECT_EQ(s.substr(s.size() - sBlocks.size()), sBlocks);
}

struct ScriptNameCase {
  const char* sLeaf;  // sFileBase inside the scratch folder
  const char* sNamed;
};

// Both '/' and '\\' count as separators when the script name is cut out, whatever the platform.
// Under POSIX a backslash is an ordinary file-name character, so the first case creates one oddly
// named file directly in the scratch folder.
TEST(SequenceExport, ScenarioNamesTheScriptWithoutItsFolder) {
  const ScriptNameCase cases[] = {
      {"C:\\data\\run1", "run1.EventList.pcl"},
      {"sub/run2", "run2.EventList.pcl"},
      {"sub/deeper\\run3", "run3.EventList.pcl"},
  };
  for (const ScriptNameCase& c : cases) {
    ScratchDir dir;
    // Creating "sub" is enough for the third case too, because "deeper\\run3" is a single file
    // name there.
    std::filesystem::create_directories(dir.path() / "sub");
    Exporter x(dir / c.sLeaf);
    x.gen.WritePresentationPCL();
    // The files lie exactly where the base name puts them.
    const std::string sScene = ReadAll(dir / (std::string(c.sLeaf) + ".sce"));
    EXPECT_EQ(sScene.substr(0, sScene.find('\n')), std::string("pcl_file = \"") + c.sNamed + "\";")
        << c.sLeaf;
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string(c.sLeaf) + ".EventList.pcl")))
        << c.sLeaf;
  }
}

// SOAs are in seconds, before the offset is subtracted; sText is the whole file expected, also
// when bFails is set.
struct SuperLabCase {
  const char* sWhat;
  std::vector<float> vSOA;
  const char* sText;
  bool bFails;
};

TEST(SequenceExport, SuperLabListsOffsetCorrectedSoasAndFailsOnNegativeOnesAfterWriting) {
  // With an offset of 0.2 s, the rows fit adding 0.5 to the milliseconds and truncating toward
  // zero: -100 becomes -99.5 and then -99, -1.4 becomes -0.9 and then 0, -1.6 becomes -1.1 and
  // then -1. The sign is judged after rounding, so -1.4 ms passes.
  const SuperLabCase cases[] = {
      {"800 and -99", {1.0f, 0.1f}, "800,-99,", true},
      {"-1.4 ms rounds to 0", {0.1986f}, "0,", false},
      {"-1.6 ms rounds to -1", {0.1984f}, "-1,", true},
      {"exactly the offset", {0.2f, 0.7f}, "0,500,", false},
  };
  for (const SuperLabCase& c : cases) {
    ScratchDir dir;
    std::vector<std::pair<int, float>> events;
    for (float f : c.vSOA) events.emplace_back(0, f);
    Exporter x(dir / "run1", events);
    x.par.fSOAOffset = 0.2f;
    const std::string sFile = dir / "run1.CSV.txt";
    const std::string s = ErrorOf([&] { x.gen.WriteSuperLabCSV(); });
    EXPECT_EQ(
        s, c.bFails
               ? "[ecVtx_S3Gen::WriteSuperLabCSV] Negative SOA after offset correction in " + sFile
               : "")
        << c.sWhat;
    // Checked for failing rows as well: the error comes after the values are written, so the file
    // still holds the negative ones.
    EXPECT_EQ(ReadAll(sFile), c.sText) << c.sWhat;
  }
}

// The line break belongs in front of the next value, not behind the tenth. Ten events therefore
// end without a newline, and 11 events put "1100," on a second line.
TEST(SequenceExport, SuperLabWritesTenValuesPerLine) {
  const std::pair<int, std::string> cases[] = {
      {10, "100,200,300,400,500,600,700,800,900,1000,"},
      {11, "100,200,300,400,500,600,700,800,900,1000,\n1100,"},
      {21,
       "100,200,300,400,500,600,700,800,900,1000,\n1100,1200,1300,1400,1500,1600,1700,1800,1900,"
       "2000,\n2100,"},
  };
  for (const auto& [n, sText] : cases) {
    ScratchDir dir;
    std::vector<std::pair<int, float>> events;
    // Event k has an SOA of k * 100 ms, which makes its position readable in the output.
    // Alternating the type shows that it does not affect the list.
    for (int k = 1; k <= n; ++k) events.emplace_back(k % 2, 0.1f * static_cast<float>(k));
    Exporter x(dir / "run1", events);
    x.gen.WriteSuperLabCSV();
    EXPECT_EQ(ReadAll(dir / "run1.CSV.txt"), sText) << n << " events";
  }
}

// Samples are accumulated onsets times the rate: 1.0 s, 1.5 s and 1.5021 s at 1000 Hz give 1000,
// 1500 and 1502.1, rounded to 1502. Begin and end coincide, so an event marks a point in time.
TEST(SequenceExport, HostEventFileCarriesTypeNamesAtRoundedSamples) {
  ScratchDir dir;
  Exporter x(dir / "run1", {{0, 1.0f}, {1, 0.5f}, {0, 0.0021f}});
  x.par.fSampleRate = 1000.0f;
  x.gen.WriteVEXA_evt();
  ecEventList list;
  list.Read(dir / "run1.evt");
  ASSERT_EQ(list.GetNumEvents(), 3);
  const char* names[] = {"A", "B", "A"};
  const int samples[] = {1000, 1500, 1502};
  for (int i = 0; i < 3; ++i) {
    const ecEvent& e = list.GetEvent(i);
    EXPECT_EQ(e.GetEventName(), names[i]);
    EXPECT_EQ(e.GetBeginSample(), samples[i]);
    EXPECT_EQ(e.GetEndSample(), samples[i]);
    EXPECT_EQ(e.GetType(), 6);
    EXPECT_EQ(e.GetCode(), 16);
    EXPECT_EQ(e.GetMask(), 0xFFFF);
  }
}

// The empty folder shows that the rate is checked before the output file is created.
TEST(SequenceExport, HostEventFileNeedsAPositiveSampleRateAndFailsBeforeWriting) {
  for (float fRate : {0.0f, -500.0f}) {
    ScratchDir dir;
    Exporter x(dir / "run1");
    x.par.fSampleRate = fRate;
    EXPECT_EQ(ErrorOf([&] { x.gen.WriteVEXA_evt(); }),
              "[ecVtx_S3Gen::WriteVEXA_evt] Sample rate (fSampleRate) not set to a positive value");
    EXPECT_TRUE(FilesIn(dir.path()).empty());
  }
}

TEST(SequenceExport, UnwritableFolderFailsWithTheFileName) {
  ScratchDir dir;
  Exporter x(dir / "no/such/folder/run1");
  // Without a positive rate, WriteVEXA_evt would stop at its rate check and never reach the
  // failing write.
  x.par.fSampleRate = 250.0f;
  const std::string sBase = x.par.sFileBase;
  EXPECT_EQ(ErrorOf([&] { x.gen.WriteEvents(); }),
            "[ecVtx_S3Gen::WriteEvents] Failed to open output file " + sBase + ".EventList.txt");
  // The script is the first of the two presentation files to fail, so its name is the one
  // reported, not that of the .sce file.
  EXPECT_EQ(
      ErrorOf([&] { x.gen.WritePresentationPCL(); }),
      "[ecVtx_S3Gen::WritePresentation] Failed to open output file " + sBase + ".EventList.pcl");
  EXPECT_EQ(ErrorOf([&] { x.gen.WriteSuperLabCSV(); }),
            "[ecVtx_S3Gen::WriteSuperLabCSV] Failed to open output file " + sBase + ".CSV.txt");
  EXPECT_EQ(ErrorOf([&] { x.gen.WriteVEXA_evt(); }),
            "[ecVtx_S3Gen::WriteVEXA_evt] Failed to write VEXA events to " + sBase + ".evt");
}

TEST(SequenceExport, ReadSequenceExportsEveryEventUnderTheFirstTypesName) {
  ScratchDir dir;
  WriteAll(dir / "in.txt", "header\nTone 1.0 1.0\nNoise 0.5 1.5\n");
  // The empty list replaces the default events, so the exported ones come from in.txt alone. The
  // names Tone and Noise are not looked up among the event types; both lines print as A, the name
  // of type 0.
  Exporter x(dir / "out", {});
  x.gen.ReadEventList(dir / "in.txt");
  x.gen.fDuration = 1.5f;
  x.gen.WriteEvents();
  EXPECT_EQ(
      ReadAll(dir / "out.EventList.txt"),
      "Total number of events = 2, Total duration = 1.500000 s, Events per minute = 79.999992\n"
      "                   A          1.00000          1.00000\n"
      "                   A          0.50000          1.50000\n");
}

// TwoTypes defines types 0 and 1, so the second event is the bad one. Since no file appears
// although the first event is valid, the types must be checked before any output is opened.
TEST(SequenceExport, EventsWithoutAnEventTypeRecordFailBeforeWriting) {
  ScratchDir dir;
  Exporter x(dir / "run1", {{0, 1.0f}, {2, 0.5f}});
  x.par.fSampleRate = 100.0f;
  const char* prefixes[] = {"[ecVtx_S3Gen::WriteEvents] ", "[ecVtx_S3Gen::WriteVEXA_evt] ",
                            "[ecVtx_S3Gen::WritePresentation] "};
  const std::function<void()> calls[] = {[&] { x.gen.WriteEvents(); },
                                         [&] { x.gen.WriteVEXA_evt(); },
                                         [&] { x.gen.WritePresentationPCL(); }};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ErrorOf(calls[i]),
              std::string(prefixes[i]) + "Technical error (event type 2 has no event-type record)");
  EXPECT_TRUE(FilesIn(dir.path()).empty());
  ecVtx_S3Gen unattached;
  EXPECT_EQ(ErrorOf([&] { unattached.WriteSuperLabCSV(); }),
            "[ecVtx_S3Gen::WriteSuperLabCSV] Technical error (pPar==NULL)");
}
