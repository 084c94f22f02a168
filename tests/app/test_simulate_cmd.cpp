// `ervm simulate` on a model estimated here by `ervm estimate`: every
// experiment's files, and a simulated recording estimated again.
#include <algorithm>

#include "ModelFixture.h"
#include "host/formats/ecAvgFileReader.h"

using namespace model_fixture;

namespace {

// Drives the program as a chain of commands that hand files to each other: a recording is
// estimated to a model, a generated event list and that model give a simulated recording, and this
// is estimated again for comparison with the simulated response. The order is fixed, since each
// command reads what the previous ones wrote. Runs share one log file, so a test reads it before
// starting the next command. In this sequence both types are equally likely after either one, and
// 500 SOAs averaging 0.225 s last about 112 s.
const char* kSequence = R"([sequence]
name = "seq"
seed = 5
events = 500
sample_rate = 200

[[soa]]
name = "s"
type = "uniform"
min = 0.15
max = 0.3

[[event]]
name = "A"
soa = "s"
initial = 0.5
next = { A = 0.5, B = 0.5 }

[[event]]
name = "B"
soa = "s"
initial = 0.5
next = { A = 0.5, B = 0.5 }
)";

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A model estimated from the generated recording, in out/t.
void EstimateModel(const Dir& d, bool bSecondOrder = true) {
  MakeRecording(d);
  Write(d / "a.toml", Config("rec.vhdr", "events.tsv", "out", bSecondOrder));
  // A failed assertion leaves only this helper, not the test that called it, so the test goes on
  // and its next command fails for want of a model.
  ASSERT_EQ(Ervm("estimate " + d / "a.toml" + " --quiet --no-report", d / "log"), 0)
      << ReadAll(d / "log");
}

// Mean of one channel over all points. The divisor is at least 1, so an average without points
// gives 0 instead of a division by zero.
double Mean(ecAverage<float>& a, int c) {
  double m = 0;
  for (int j = 0; j < a.GetNumPoints(); ++j) m += a.WorkingData[c][j];
  return m / std::max(1, a.GetNumPoints());
}

}  // namespace

TEST(SimulateCmd, WritesKernelsPairExperimentsAndASimulatedRecordingThatEstimatesAgain) {
  Dir d("sim");
  EstimateModel(d);
  Write(d / "seq.toml", kSequence);
  ASSERT_EQ(Ervm("sequence " + d / "seq.toml" + " --out " + d / "seq", d / "log"), 0)
      << ReadAll(d / "log");
  // The separation of 0.2 s appears as 200ms in the names of the pair files, and it lies within
  // the SOA range of 0.15 to 0.3 s used for the sequence.
  ASSERT_EQ(Ervm("simulate " + d / "out/t.ervm.hdr" + " --quiet --rho 0.2 --measured " +
                     d / "out/t_Kernel01_A.bin" + " --events " + d / "seq/seq.EventList.txt",
                 d / "log"),
            0)
      << ReadAll(d / "log");
  const std::string log = ReadAll(d / "log");
  const std::vector<std::string> files = FilesIn(d.p / "out/simulation");
  for (const std::string f :
       {"t_A.bin", "t_B.bin", "t_LB_A.bin", "t_LB_AB.bin", "t_AB_200ms.bin", "t_PAIR_200ms.bin",
        "t_200ms_GDW.bin", "t_200ms_NOS_GDW.bin", "t_200ms_MODEL.bin", "t_200ms_CORR.bin"}) {
    EXPECT_TRUE(Has(files, f)) << f << "\n" << log;
    EXPECT_TRUE(Has(files, f + ".vexa_hdr")) << f;
    // The two blanks in front and the line end make this match a whole entry: t_A.bin is not found
    // inside t_LB_A.bin, nor in the name of its header file.
    EXPECT_NE(log.find("  " + f + "\n"), std::string::npos) << "not listed: " << f;
  }
  // The kernels keep their channels: the latency bases do not replace them.
  ecAverage<float> a;
  ecAvgFileReader::Read(d / "out/simulation/t_A.bin", a);
  EXPECT_EQ(a.WorkingData.nrow(), kChan);
  ecAverage<float> pair;
  ecAvgFileReader::Read(d / "out/simulation/t_PAIR_200ms.bin", pair);
  EXPECT_EQ(pair.WorkingData.nrow(), kChan);
  EXPECT_EQ(pair.GetNumPoints(), 200);
  // Nothing written beside the model.
  EXPECT_FALSE(fs::exists(d.p / "out/t_LB_A.bin"));

  std::vector<std::string> sims;
  for (const std::string& f : files)
    if (f.find("t_SIM") == 0) sims.push_back(f);
  ASSERT_TRUE(Has(sims, "t_SIM.bin") && Has(sims, "t_SIM.bin.vexa_hdr")) << log;

  // The simulated recording carries its events and estimates like a measured one.
  Write(d / "b.toml", Config(d / "out/simulation/t_SIM.bin", "", "again"));
  ASSERT_EQ(Ervm("estimate " + d / "b.toml" + " --quiet --no-report", d / "log"), 0)
      << ReadAll(d / "log");
  EXPECT_TRUE(fs::exists(d.p / "again/t.ervm.hdr"));
  ecAverage<float> again, orig;
  ecAvgFileReader::Read(d / "again/t_Kernel01_A.bin", again);
  ecAvgFileReader::Read(d / "out/simulation/t_A.bin", orig);
  // The loops below index both averages with the sizes of one, so unequal sizes have to end the
  // test here.
  ASSERT_EQ(again.WorkingData.nrow(), kChan);
  ASSERT_EQ(again.GetNumPoints(), orig.GetNumPoints());
  // The noise-free simulation gives back the response to A it was made of
  // (compared without the mean of each channel, which the estimate keeps).
  double e = 0, n = 0;
  for (int c = 0; c < kChan; ++c)
    for (int j = 0; j < orig.GetNumPoints(); ++j) {
      // Subtracting each channel's own mean cancels a constant offset between the two, so only a
      // difference in shape or size counts.
      const double x =
          (again.WorkingData[c][j] - Mean(again, c)) - (orig.WorkingData[c][j] - Mean(orig, c));
      e += x * x;
      n += std::pow(orig.WorkingData[c][j] - Mean(orig, c), 2);
    }
  // Root of the summed squared differences over the summed squares of the original, across all
  // channels. A response 1.04 times too large gives 0.04 and passes; 1.06 times gives 0.06 and
  // fails.
  EXPECT_LT(std::sqrt(e / n), 0.05);
  std::cout << "relative difference of kernel A after re-estimation: " << std::sqrt(e / n) << "\n";
}

TEST(SimulateCmd, RefusesWhatTheModelCannotDoWithOneLine) {
  Dir d("sim");
  // Estimated without the second-order kernel, so that asking for a pair separation is something
  // this model cannot do.
  EstimateModel(d, false);
  struct Case {
    std::string args, message;
  };
  // The model may be named without its extension, which the first message shows completed. In the
  // last case x.bin does not exist either, but the complaint must be about the absent --rho.
  const std::vector<Case> cases = {
      {d / "nothing", "nothing.ervm.hdr: model file not found"},
      {d / "out/t --rho 0.2", "the model has no second-order kernel"},
      {d / "out/t --samples 0", "--samples must lie in 1 .. 1000000"},
      {d / "out/t --order 3", "--order must be 1 or 2"},
      {d / "out/t --measured x.bin", "--measured needs at least one --rho"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ervm("simulate --quiet " + c.args, d / "log"), 1) << c.args;
    const std::string log = ReadAll(d / "log");
    EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
    // Exactly one line break means the message is the entire output, with no usage text or second
    // error after it.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  EXPECT_FALSE(fs::exists(d.p / "out/simulation/t_A.bin"));
}

// Kernels whose names make one of their files another result's file are
// refused before anything is written; without the check one result would
// silently replace the other.
TEST(SimulateCmd, RefusesResultsThatWouldShareAFileBeforeWritingAnything) {
  Dir d("sim");
  MakeRecording(d);
  Write(d / "seq.toml", kSequence);
  ASSERT_EQ(Ervm("sequence " + d / "seq.toml" + " --out " + d / "seq", d / "log"), 0)
      << ReadAll(d / "log");
  struct Case {
    const char* name;
    std::string from, to;  // a kernel renamed in the configuration
    std::string args, message;
  };
  const std::string kAB = "name = \"AB\"\ninputs", kB = "name = \"B\"\ninputs";
  const std::vector<Case> cases = {
      {"second-order kernel named like the pair average", kAB, "name = \"PAIR\"\ninputs",
       "--rho 0.25",
       "kernel \"PAIR\" at 250 ms and the pair average at 250 ms would both be written to " +
           d / "sim/t_PAIR_250ms.bin"},
      {"first-order kernel named like a latency basis", kB, "name = \"LB_A\"\ninputs", "",
       "kernel \"LB_A\" and the latency basis of kernel \"A\" would both be written to " +
           d / "sim/t_LB_A.bin"},
      {"first-order kernel named like a difference wave", kB, "name = \"250ms_GDW\"\ninputs",
       "--rho 0.25",
       "kernel \"250ms_GDW\" and the difference wave at 250 ms would both be written to " +
           d / "sim/t_250ms_GDW.bin"},
      {"first-order kernel named like the simulated recording", kB, "name = \"SIM\"\ninputs",
       "--events " + d / "seq/seq.EventList.txt",
       "kernel \"SIM\" and the simulated recording would both be written to " +
           d / "sim/t_SIM.bin"},
      {"two separations with one label", kB, kB, "--rho 0.25 --rho 0.2504",
       "--rho 0.25 and 0.2504 both give the file label 250ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cfg = Config("rec.vhdr", "events.tsv", "out");
    cfg.replace(cfg.find(c.from), c.from.size(), c.to);
    Write(d / "a.toml", cfg);
    fs::remove_all(d.p / "out");
    ASSERT_EQ(Ervm("estimate " + d / "a.toml" + " --quiet --no-report", d / "log"), 0)
        << ReadAll(d / "log");
    EXPECT_EQ(Ervm("simulate " + d / "out/t" + " --quiet --out " + d / "sim " + c.args, d / "log"),
              1);
    const std::string log = ReadAll(d / "log");
    EXPECT_NE(log.find("ervm: simulate: " + c.message), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_FALSE(fs::exists(d.p / "sim"));
  }
}

// A result that cannot be written whole (here: past the process's file size
// limit, as on a full disk) stops the run with the file named, and leaves no
// part of that result behind; what was written before it is complete.
TEST(SimulateCmd, AFailedWriteStopsTheRunWithTheFileNamed) {
  Dir d("sim");
  EstimateModel(d);
  const std::string sOut = d / "full";
  EXPECT_EQ(ErvmWithFileLimit("simulate " + d / "out/t" + " --quiet --rho 0.2 --out " + sOut,
                              d / "log", 2000),
            1);
  const std::string log = ReadAll(d / "log");
  const std::string sFile = FileTooLarge(log, sOut);
  ASSERT_FALSE(sFile.empty()) << log;
  EXPECT_FALSE(fs::exists(sFile)) << sFile;
  EXPECT_FALSE(fs::exists(sFile + ".vexa_hdr")) << sFile;
  const int nWhole = ExpectWholeAverageFiles(sOut);
  // The kernels' files are smaller than the limit; the pair average is not.
  EXPECT_GE(nWhole, 2) << log;
  // Without the limit the same run succeeds.
  EXPECT_EQ(Ervm("simulate " + d / "out/t" + " --quiet --rho 0.2 --out " + sOut, d / "log"), 0)
      << ReadAll(d / "log");
}
