// `ervm sequence`: the configuration file onto the generator's record, the
// exports read back, and a message naming the file and key for every mistake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "Commands.h"
#include "SequenceConfig.h"
#include "foundation/ecError.h"
#include "host/ecEventList.h"
#include "sequence/ecVtx_S3Gen.h"

namespace fs = std::filesystem;

namespace {

// Runs the sequence command's configuration loader, generator and exports against small TOML texts
// written to a temporary folder. Each test joins the shared text pieces or a changed copy of them,
// writes the result with Write, and then loads it, runs the whole command on it or passes it to
// the built program. Successful runs are checked by generating the sequence again in memory and
// comparing it with the exported files. Failing ones are checked by the start and content of the
// error text. The fixture's folder is the shared state: it is emptied before a test and removed
// after it.
class SequenceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string sName = std::string(info->test_suite_name()) + "_" + info->name();
    // Parameterized tests have slashes in their names, which would turn one folder name into
    // nested folders.
    for (char& c : sName)
      if (c == '/') c = '_';
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir = fs::temp_directory_path() / ("ervm_sequence_" + std::to_string(getpid())) / sName;
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Removes the parent, so the folder named after the process id goes too. The next SetUp in the
  // same process creates it again.
  void TearDown() override { fs::remove_all(dir.parent_path()); }

  // Returns the full path of the written file. A second call with the same sRel replaces the
  // earlier text, and a folder named in sRel must already exist.
  std::string Write(const std::string& sText, const std::string& sRel = "cfg.toml") {
    const fs::path p = dir / sRel;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can open the path.
    std::ofstream(p, std::ios::binary) << sText;
    return p.string();
  }
  // Gives the text of the ecError that loading sText throws, or an empty string if it loads. The
  // text always goes to cfg.toml, which is why callers can predict the file name in the message.
  // Other exception types pass through and fail the test.
  std::string Error(const std::string& sText) {
    try {
      LoadSequenceConfig(Write(sText));
    } catch (const ecError& e) {
      return e.what();
    }
    return "";
  }

  fs::path dir;
};

// Two types: A may repeat, B is always followed by A.
const std::string kSequence = R"([sequence]
name = "run1"
seed = 11
events = 200
sample_rate = 250
)";
const std::string kSoa = R"(
[[soa]]
name = "short"
type = "uniform"
min = 0.5
max = 0.9

[[soa]]
name = "fixed"
type = "constant"
value = 1.25
)";
const std::string kEvents = R"(
[[event]]
name = "A"
soa = "short"
initial = 0.25
next = { A = 0.7, B = 0.3 }

[[event]]
name = "B"
trial = "tB"
soa = "fixed"
initial = 0.75
next = { A = 1.0 }
)";

TEST_F(SequenceCommandTest, ProbabilitiesBecomeTheCumulativeFormOfTheRecord) {
  const SequenceConfig cfg = LoadSequenceConfig(Write(kSequence + kSoa + kEvents));
  const Par_Vtx_S3Gen& par = cfg.par;
  EXPECT_EQ(par.ChainShapeProblem(), "");
  // Stops the test on a wrong size, because the following lines index both entries.
  ASSERT_EQ(par.pfInitialCum.size(), 2u);
  EXPECT_FLOAT_EQ(par.pfInitialCum[0], 0.25f);
  // Compared exactly, unlike the entry before it, because the last cumulative value has to be 1
  // itself and not merely close to it.
  EXPECT_EQ(par.pfInitialCum[1], 1.0f);
  // [next][current]: after A, A up to 0.7 then B up to 1; after B always A.
  EXPECT_FLOAT_EQ(par.p2fTransitionCum[0][0], 0.7f);
  EXPECT_EQ(par.p2fTransitionCum[1][0], 1.0f);
  // B's row gives A = 1.0 and does not mention B, which counts as 0. The running sum is therefore
  // 1 at A and still 1 at B.
  EXPECT_EQ(par.p2fTransitionCum[0][1], 1.0f);
  EXPECT_EQ(par.p2fTransitionCum[1][1], 1.0f);

  EXPECT_EQ(par.nSeed, 11);
  // The text gives events and no duration, so the length is a count of events.
  EXPECT_FALSE(par.bUseDuration);
  EXPECT_EQ(par.nMaxEvents, 200);
  EXPECT_EQ(par.fSampleRate, 250.0f);
  EXPECT_EQ(par.fSOAOffset, 0.0f);
  ASSERT_EQ(par.vEventType.size(), 2u);
  EXPECT_EQ(par.vEventType[0].sTrial, "A");  // the name when no trial is given
  EXPECT_EQ(par.vEventType[1].sTrial, "tB");
  EXPECT_EQ(par.vEventType[1].sSOADist, "fixed");
  ASSERT_EQ(par.vSOADist.size(), 2u);
  EXPECT_EQ(par.vSOADist[0].sType, "uniform");
  EXPECT_FLOAT_EQ(par.vSOADist[0].fMin, 0.5f);
  EXPECT_FLOAT_EQ(par.vSOADist[0].fMax, 0.9f);
  EXPECT_FLOAT_EQ(par.vSOADist[1].fConstant, 1.25f);
  ASSERT_EQ(par.vTrial.size(), 2u);
  EXPECT_EQ(par.vTrial[1].sName, "tB");
  // Output beside the configuration by default.
  EXPECT_EQ(fs::path(cfg.sOutDir), dir.lexically_normal());
  EXPECT_EQ(par.sFileBase, (dir / "run1").lexically_normal().string());
}

TEST_F(SequenceCommandTest, CumulativeProbabilitiesEndAtExactlyOne) {
  // 0.1 + 0.2 + 0.7 is 0.9999999999999999 in doubles: a draw above the float
  // sum would find no type.
  std::vector<float> v = CumulativeProbabilities({0.1, 0.2, 0.7});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_FLOAT_EQ(v[0], 0.1f);
  EXPECT_FLOAT_EQ(v[1], 0.3f);
  EXPECT_EQ(v[2], 1.0f);
  // Types of probability 0 after the last possible one stay unreachable.
  v = CumulativeProbabilities({0.5, 0.5, 0.0});
  // The third type adds nothing to the sum, so its entry equals the one before it and no draw can
  // fall between the two.
  EXPECT_EQ(v, (std::vector<float>{0.5f, 1.0f, 1.0f}));
  v = CumulativeProbabilities({0.0, 1.0});
  EXPECT_EQ(v, (std::vector<float>{0.0f, 1.0f}));
}

TEST_F(SequenceCommandTest, ExportedSequenceReadsBackAsGenerated) {
  const std::string sCfg = Write(kSequence + kSoa + kEvents);
  std::ostringstream out;
  ASSERT_EQ(RunSequence(sCfg, (dir / "out").string(), out), 0);
  const std::string sBase = (dir / "out" / "run1").string();
  for (const std::string& s : SequenceFiles(sBase)) {
    ASSERT_TRUE(fs::is_regular_file(s)) << s;
    EXPECT_GT(fs::file_size(s), 0u) << s;
    EXPECT_NE(out.str().find(s), std::string::npos) << "not listed: " << s;
  }

  // The same configuration generates the same sequence again.
  SequenceConfig cfg = LoadSequenceConfig(sCfg);
  ecVtx_S3Gen gen;
  // The generator works through a pointer to cfg.par, so cfg has to outlive gen.
  gen.pPar = &cfg.par;
  gen.GenerateEvents();
  ASSERT_EQ(gen.vEvent.size(), 200u);

  ecVtx_S3Gen back;
  back.ReadEventList(sBase + ".EventList.txt");
  ASSERT_EQ(back.vEvent.size(), gen.vEvent.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < gen.vEvent.size(); ++i) {
    const Vtx_Event& g = gen.vEvent[i];
    // iType is an index into vEventType, 0 for A and 1 for B, while the exported list carries the
    // name.
    EXPECT_EQ(back.vEvent[i].sName, cfg.par.vEventType[static_cast<std::size_t>(g.iType)].sName)
        << i;
    // The SOA has been through a text file, so it is compared within a tolerance and not bit for
    // bit.
    EXPECT_NEAR(back.vEvent[i].fSOA, g.fSOA, 1e-5) << i;
    seen.insert(back.vEvent[i].sName);
    if (i > 0 && gen.vEvent[i - 1].iType == 1) {
      EXPECT_EQ(g.iType, 0) << "B is always followed by A";
    }
    if (g.iType == 1) {
      EXPECT_FLOAT_EQ(g.fSOA, 1.25f);
    } else {
      EXPECT_GE(g.fSOA, 0.5f);
      EXPECT_LT(g.fSOA, 0.9f);
    }
  }
  // Without this, a sequence made of A alone would pass the loop with its checks on B never
  // reached.
  EXPECT_EQ(seen, (std::set<std::string>{"A", "B"}));

  // The event file holds the same events at the configured rate.
  ecEventList list;
  list.Read(sBase + ".evt");
  ASSERT_EQ(list.GetNumEvents(), 200);
  EXPECT_EQ(list.GetSamplingRate(), 250.0f);
  float fTime = 0;
  for (int i = 0; i < 200; ++i) {
    // The SOA is added before the position is checked, so the first event lies at its own SOA and
    // not at time 0. The sum is kept in float and rounded to the nearest sample: a time of 1.25 s
    // at 250 Hz gives 312.5 + 0.5, sample 313.
    fTime += gen.vEvent[static_cast<std::size_t>(i)].fSOA;
    EXPECT_EQ(list.GetEvent(i).GetBeginSample(), static_cast<int>(fTime * 250.0f + 0.5f)) << i;
  }

  // The scenario declares the trials of both types.
  std::ifstream sce(sBase + ".sce");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string sScene((std::istreambuf_iterator<char>(sce)), std::istreambuf_iterator<char>());
  EXPECT_NE(sScene.find("}A;"), std::string::npos);
  EXPECT_NE(sScene.find("}tB;"), std::string::npos);
  // The scenario refers to the list by bare file name, without the output folder.
  EXPECT_NE(sScene.find("pcl_file = \"run1.EventList.pcl\";"), std::string::npos);
}

TEST_F(SequenceCommandTest, LengthByDurationStopsOnceTheSOAsReachIt) {
  const std::string sText = R"([sequence]
duration = 20
sample_rate = 100
[[soa]]
name = "one"
type = "constant"
value = 1.0
[[event]]
name = "X"
soa = "one"
initial = 1
next = { X = 1 }
)";
  // Saved under another name than the default cfg.toml, so that the fallback name checked below is
  // recognisable.
  SequenceConfig cfg = LoadSequenceConfig(Write(sText, "timed.toml"));
  EXPECT_TRUE(cfg.par.bUseDuration);
  EXPECT_EQ(cfg.par.fMaxDuration, 20.0f);
  EXPECT_EQ(cfg.sName, "timed");  // the file's name when none is given
  ecVtx_S3Gen gen;
  gen.pPar = &cfg.par;
  gen.GenerateEvents();
  // Every SOA is 1 s: after 19 events the total is 19 s, still short of 20, and the 20th event
  // reaches it.
  EXPECT_EQ(gen.vEvent.size(), 20u);
  EXPECT_FLOAT_EQ(gen.fDuration, 20.0f);
}

TEST_F(SequenceCommandTest, FilesBeforeANegativeOffsetSOAStayWritten) {
  // An offset longer than every SOA: the spreadsheet list cannot hold them.
  std::string sText = kSequence + kSoa + kEvents;
  // Inserted in front of sample_rate so that the new key still belongs to the [sequence] table.
  // The longest SOA is 1.25 s, so an offset of 2 s leaves even that one at -0.75 s.
  sText.replace(sText.find("sample_rate"), 0, "soa_offset = 2.0\n");
  std::ostringstream out;
  try {
    // With an empty output folder the files go beside the configuration, which is where the loop
    // below looks for them.
    RunSequence(Write(sText), "", out);
    FAIL() << "negative SOAs accepted";
  } catch (const ecError& e) {
    EXPECT_NE(std::string(e.what()).find("Negative SOA after offset correction"), std::string::npos)
        << e.what();
  }
  for (const std::string& s : SequenceFiles((dir / "run1").string()))
    EXPECT_TRUE(fs::is_regular_file(s)) << s;
}

TEST_F(SequenceCommandTest, DistributionThatCannotGiveValuesNamesTheFile) {
  // Valid keys, but the window lies 100 SD from the mean.
  const std::string sText = kSequence + R"(
[[soa]]
name = "far"
type = "gaussian"
mean = 1.0
sd = 0.01
min = 2.0
max = 3.0
[[event]]
name = "X"
soa = "far"
initial = 1
next = { X = 1 }
)";
  const std::string sCfg = Write(sText);
  std::ostringstream out;
  try {
    RunSequence(sCfg, "", out);
    FAIL() << "no error";
  } catch (const ecError& e) {
    const std::string s = e.what();
    // A search from the end limited to position 0 matches only at the start, so the message has to
    // begin with the configuration's path.
    EXPECT_EQ(s.rfind(sCfg + ": the sequence cannot be generated: ", 0), 0u) << s;
    EXPECT_NE(s.find("out of reach"), std::string::npos) << s;
  }
  // The generator fails before the export, so no event list may be left behind.
  EXPECT_FALSE(fs::exists(dir / "run1.EventList.txt"));
}

struct BadCase {
  // Names the case in failure output and takes no part in the comparison.
  const char* sWhat;
  std::string sText;
  std::string sMessage;  // expected after "<file>:"
};

// Replaces the first occurrence of sFrom in s by sTo.
std::string With(std::string s, const std::string& sFrom, const std::string& sTo) {
  // s is a copy, so the caller's text stays intact and calls can be nested to make several
  // changes.
  const std::size_t i = s.find(sFrom);
  // A pattern that no longer occurs fails the test here; otherwise the case would go on with an
  // unchanged, valid text.
  if (i == std::string::npos)
    ADD_FAILURE() << "fixture lacks " << sFrom;
  else
    s.replace(i, sFrom.size(), sTo);
  return s;
}

TEST_F(SequenceCommandTest, MistakesAreReportedWithFileLineAndKey) {
  const std::string kAll = kSequence + kSoa + kEvents;
  const std::vector<BadCase> cases = {
      {"transition row", With(kAll, "next = { A = 1.0 }", "next = { A = 0.9 }"),
       "29: event[2].next: the probabilities of the event types that follow \"B\" sum to 0.9, not "
       "1"},
      {"initial row", With(kAll, "initial = 0.75", "initial = 0.25"),
       "21: event[1].initial: the initial probabilities (initial of every [[event]]) sum to 0.5, "
       "not 1"},
      {"no initial at all", With(With(kAll, "initial = 0.75\n", ""), "initial = 0.25\n", ""),
       "event[1].initial: the initial probabilities (initial of every [[event]]) sum to 0, not 1"},
      {"probability above 1", With(kAll, "A = 0.7, B = 0.3", "A = 1.7, B = -0.7"),
       "22: event[1].next.A: must be >= 0 and <= 1 (found 1.7)"},
      {"unknown type in a row", With(kAll, "A = 0.7, B = 0.3", "A = 0.7, C = 0.3"),
       "22: event[1].next.C: unknown key"},
      {"row missing", With(kAll, "next = { A = 1.0 }", ""), "event[2].next: missing (required)"},
      {"undefined distribution", With(kAll, "soa = \"fixed\"", "soa = \"fxed\""),
       "27: event[2].soa: no [[soa]] distribution is named \"fxed\" (did you mean \"fixed\"?)"},
      {"unknown distribution type", With(kAll, "type = \"uniform\"", "type = \"Uniform\""),
       "9: soa[1].type: \"Uniform\" is not one of"},
      {"key of another type", With(kAll, "value = 1.25", "value = 1.25\nmean = 2"),
       "17: soa[2].mean: not used by a distribution of type \"constant\""},
      {"empty window", With(kAll, "max = 0.9", "max = 0.5"),
       "11: soa[1].max: must be greater than min (0.5)"},
      {"missing bound", With(kAll, "max = 0.9\n", ""), "soa[1].max: missing (required)"},
      {"negative SOA", With(kAll, "value = 1.25", "value = -1"), "16: soa[2].value: must be > 0"},
      {"two distributions of one name", With(kAll, "name = \"fixed\"", "name = \"short\""),
       "soa[2].name: \"short\" is already the name of soa[1]"},
      {"poisson without whole seconds",
       With(kAll, "type = \"uniform\"", "type = \"poisson\"\nlambda = 1"),
       "soa[1].max: no whole number of seconds lies between min (0.5) and max (0.9)"},
      {"both lengths", With(kAll, "events = 200", "events = 200\nduration = 60"),
       "sequence.duration: give either events or duration, not both"},
      {"no length", With(kAll, "events = 200\n", ""), "sequence.events: missing"},
      {"one event", With(kAll, "events = 200", "events = 1"),
       "4: sequence.events: must be between 2 and"},
      {"no sample rate", With(kAll, "sample_rate = 250\n", ""),
       "sequence.sample_rate: missing (required)"},
      {"unknown key", With(kAll, "seed = 11", "sed = 11"),
       "3: sequence.sed: unknown key (did you mean \"seed\"?)"},
      {"name leaving the folder", With(kAll, "name = \"run1\"", "name = \"../run1\""),
       "2: sequence.name: \"../run1\" cannot be used"},
      {"name of a dot", With(kAll, "name = \"run1\"", "name = \".\""),
       "2: sequence.name: \".\" cannot be used"},
      {"blank in a type name", With(kAll, "name = \"A\"", "name = \"S 1\""),
       "event[1].name: \"S 1\" is not a valid name"},
      {"bad trial name", With(kAll, "trial = \"tB\"", "trial = \"t-B\""),
       "event[2].trial: \"t-B\" is not a valid name"},
      {"two types of one name", With(kAll, "name = \"B\"", "name = \"A\""),
       "event[2].name: \"A\" is already the name of event[1]"},
      {"no events", kSequence + kSoa, "event: missing (required)"},
      {"no distributions", kSequence + kEvents, "soa: missing (required)"},
      {"no [sequence]", kSoa + kEvents, "sequence: missing (required)"},
      {"syntax error", With(kAll, "seed = 11", "seed = = 11"), "3: syntax error"},
  };
  const std::string sFile = (dir / "cfg.toml").string();
  for (const BadCase& c : cases) {
    const std::string s = Error(c.sText);
    // Setting SHOWMSG in the environment prints every message, for reading the wording as a whole.
    if (std::getenv("SHOWMSG")) std::cerr << s << "\n";
    // Also catches a mistake that was accepted, since Error then returns an empty string, which
    // cannot start with the file name.
    EXPECT_EQ(s.rfind(sFile + ":", 0), 0u) << c.sWhat << ": " << s;
    EXPECT_NE(s.find(c.sMessage), std::string::npos)
        << c.sWhat << ":\n  got      " << s << "\n  expected " << c.sMessage;
  }
}

TEST_F(SequenceCommandTest, CommandLineWritesTheFilesOrExitsWithTheMessage) {
  const std::string sCfg = Write(kSequence + kSoa + kEvents);
  const std::string sOut = (dir / "cli").string();
  const std::string sLog = (dir / "log.txt").string();
  // Standard output is redirected first and standard error joined to it, so the log receives both.
  int rc = std::system(
      (std::string(ERVM_BINARY) + " sequence " + sCfg + " --out " + sOut + " > " + sLog + " 2>&1")
          .c_str());
  EXPECT_EQ(rc, 0);
  for (const std::string& s : SequenceFiles(sOut + "/run1"))
    EXPECT_TRUE(fs::is_regular_file(s)) << s;

  const std::string sBad = Write(
      With(kSequence + kSoa + kEvents, "next = { A = 1.0 }", "next = { A = 0.5 }"), "bad.toml");
  // The redirection empties the log again, so the text read below comes from this run alone.
  rc = std::system(
      (std::string(ERVM_BINARY) + " sequence " + sBad + " > " + sLog + " 2>&1").c_str());
  // Compared only with 0, because the value std::system returns for a failed command is
  // platform-dependent and need not be the program's own exit code.
  EXPECT_NE(rc, 0);
  std::ifstream in(sLog);
  const std::string sText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(sText.find("event[2].next: the probabilities of the event types that follow \"B\" sum "
                       "to 0.5, not 1"),
            std::string::npos)
      << sText;
}

}  // namespace
