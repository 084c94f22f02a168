// `ervm rndcorr` on a generated recording and `ervm compare` on two models
// estimated here from two such recordings.
#include <algorithm>

#include "ModelFixture.h"
#include "host/formats/ecAvgFileReader.h"

using namespace model_fixture;

namespace {

// Compares whole file names, so a longer name that merely contains s does not count.
bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Runs the commands in the order they depend on each other: a null distribution, two estimated
// models, then a comparison that reads all three. Each step asserts exit status 0, since the next
// one needs its files.
TEST(CompareCmd, NullDistributionThenSingleAndReducedComparisons) {
  Dir d("cmp");
  MakeRecording(d);
  // In these expressions / binds tighter than +, so each d / "name" becomes a full path string
  // before it is joined to the arguments.
  ASSERT_EQ(Ervm("rndcorr " + d / "rec.vhdr" + " --events " + d / "events.tsv" +
                     " --quiet --count 2000 --min-between 0.5 " + "--min-to-event 0 --text --out " +
                     d / "null",
                 d / "log"),
            0)
      << ReadAll(d / "log");
  std::string log = ReadAll(d / "log");
  for (const std::string f : {"rndcorr.rnd_corr.hdr", "rndcorr.rnd_corr", "rndcorr.rnd_corr.txt"}) {
    EXPECT_TRUE(fs::exists(d.p / "null" / f)) << f << "\n" << log;
    // The closing line break matters: without it "rndcorr.rnd_corr" would also be found inside the
    // longer names.
    EXPECT_NE(log.find("  " + f + "\n"), std::string::npos) << "not listed: " << f << "\n" << log;
  }
  // One float per requested correlation: --count 2000 gives 8000 bytes.
  EXPECT_EQ(fs::file_size(d.p / "null/rndcorr.rnd_corr"), 2000u * sizeof(float));
  std::cout << log;

  Write(d / "a.toml", Config("rec.vhdr", "events.tsv", "m1"));
  ASSERT_EQ(Ervm("estimate " + d / "a.toml" + " --quiet --no-report", d / "log"), 0)
      << ReadAll(d / "log");
  // The tag has to differ from the first one. Both folders carry the same process id and test
  // name, and the constructor empties an existing folder of the same name.
  Dir d2("cmp2");
  // Another seed changes event times, event order and noise but not the response shapes, so the
  // two models should agree.
  MakeRecording(d2, 23u);
  Write(d2 / "a.toml", Config("rec.vhdr", "events.tsv", d / "m2"));
  ASSERT_EQ(Ervm("estimate " + d2 / "a.toml" + " --quiet --no-report", d / "log"), 0)
      << ReadAll(d / "log");

  // One model is given by its base name and the other by its header file, so both forms are
  // exercised.
  ASSERT_EQ(Ervm("compare " + d / "m1/t" + " " + d / "m2/t.ervm.hdr" + " --rndcorr " +
                     d / "null/rndcorr" +
                     " --quiet --groups 200 --sigma 0.2 --sigma 0.25 --reduced --out " + d / "res",
                 d / "log"),
            0)
      << ReadAll(d / "log");
  log = ReadAll(d / "log");
  std::cout << log;
  const std::vector<std::string> files = FilesIn(d.p / "res");
  for (const std::string f :
       {"compare_A_R0K0_H1.bin", "compare_A_R0K0_H2.bin", "compare_A_R0K0_CORR.bin",
        "compare_A_R0K0_SIGCOR.bin", "compare_A_R0K0_SUMMARY.txt", "compare_B_R0K0_CORR.bin",
        "compare_AB_R0K0_CORR.bin"})
    EXPECT_TRUE(Has(files, f)) << f << "\n" << log;
  // The reduced grid: further cases of the second-order kernel only.
  int nReduced = 0;
  for (const std::string& f : files) {
    if (f.find("_SUMMARY.txt") == std::string::npos || f.find("_R0K0_") != std::string::npos)
      continue;
    // The position argument 0 makes this a prefix test: a summary for another grid case has to
    // belong to kernel AB.
    EXPECT_EQ(f.rfind("compare_AB_R", 0), 0u) << f;
    ++nReduced;
  }
  EXPECT_GT(nReduced, 0);
  // The same responses in both recordings: the first-order kernels correlate.
  ecAverage<float> corr;
  ecAvgFileReader::Read(d / "res/compare_A_R0K0_CORR.bin", corr);
  ASSERT_EQ(corr.WorkingData.nrow(), 1);
  // Starts at the lowest possible correlation, so the first valid sample replaces it. The peak may
  // lie at any latency.
  float fMax = -1.0f;
  for (int j = 0; j < corr.GetNumPoints(); ++j) fMax = std::max(fMax, corr.WorkingData[0][j]);
  EXPECT_GT(fMax, 0.9f);
  EXPECT_NE(ReadAll(d / "res/compare_A_R0K0_SUMMARY.txt").find("<nSignificant>"),
            std::string::npos);
}

TEST(CompareCmd, BadArgumentsGetOneLineAndWriteNothing) {
  Dir d("cmp");
  MakeRecording(d, 11u, 20);
  struct Case {
    std::string args, message;
  };
  const std::vector<Case> cases = {
      {"rndcorr " + d / "rec.vhdr" + " --name ../x --out " + d / "o",
       "--name: \"../x\" must be a plain file name"},
      {"rndcorr " + d / "rec.vhdr" + " --count 5 --out " + d / "o",
       "--count must lie in 10 .. 100000000"},
      {"rndcorr " + d / "rec.vhdr" + " --min-to-event -1 --out " + d / "o",
       "--min-to-event must be a time of 0 s or more"},
      {"compare " + d / "a" + " " + d / "b" + " --rndcorr " + d / "n" + " --out " + d / "o",
       "Unable to open file"},
      {"compare " + d / "a" + " " + d / "b" + " --rndcorr " + d / "n" + " --groups 0 --out " +
           d / "o",
       "--groups must lie in 1 .. 10000000"},
      {"compare " + d / "a" + " " + d / "b" + " --rndcorr " + d / "n" +
           " --sigma 0.25 --sigma 0.2504 --out " + d / "o",
       "--sigma 0.25 and 0.2504 both give the file label 250ms"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ervm(c.args + " --quiet", d / "log"), 1) << c.args;
    const std::string log = ReadAll(d / "log");
    EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(FilesIn(d.p / "o").empty()) << c.args;
  }
  EXPECT_FALSE(fs::exists(d.p / "x.rnd_corr"));
}

// A comparison whose files cannot be written whole (past the process's file
// size limit, as on a full disk) fails with the file named and leaves no part
// of it behind.
TEST(CompareCmd, AFailedWriteFailsTheComparisonWithTheFileNamed) {
  Dir d("cmp");
  MakeRecording(d, 11u, 40);
  ASSERT_EQ(Ervm("rndcorr " + d / "rec.vhdr" + " --events " + d / "events.tsv" +
                     " --quiet --count 500 --min-between 0.5 --min-to-event 0 --out " + d / "null",
                 d / "log"),
            0)
      << ReadAll(d / "log");
  for (const char* sModel : {"m1", "m2"}) {
    Write(d / "a.toml", Config("rec.vhdr", "events.tsv", sModel));
    ASSERT_EQ(Ervm("estimate " + d / "a.toml" + " --quiet --no-report", d / "log"), 0)
        << ReadAll(d / "log");
  }
  const std::string sOut = d / "res";
  const std::string sArgs = "compare " + d / "m1/t" + " " + d / "m2/t" + " --rndcorr " +
                            d / "null/rndcorr" + " --quiet --groups 50 --sigma 0.2 --out " + sOut;
  // The comparison's first file, a header of three channels, holds more than 600 bytes.
  EXPECT_EQ(ErvmWithFileLimit(sArgs, d / "log", 600), 1);
  const std::string log = ReadAll(d / "log");
  const std::string sFile = FileTooLarge(log, sOut);
  ASSERT_FALSE(sFile.empty()) << log;
  EXPECT_FALSE(fs::exists(sFile));
  ExpectWholeAverageFiles(sOut);
  EXPECT_EQ(Ervm(sArgs, d / "log"), 0) << ReadAll(d / "log");
}
