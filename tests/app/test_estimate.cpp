// `ervm estimate` run as a user runs it: on a small BrainVision recording made
// here with known overlapping responses, and on a table of bad inputs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "foundation/ecError.h"
#include "host/ecEventList.h"
#include "host/ecRandom.h"
#include "host/formats/ecAvgFileReader.h"

namespace fs = std::filesystem;

namespace {

// Runs the `ervm` binary as a child process on small recordings made on the spot, then judges it
// by its exit code, its log and the files it leaves. A test makes its own temporary folder, fills
// it with a recording whose true responses are known, writes a configuration derived from one
// template, and starts the program. The recording and the configuration must exist before the run,
// and the log is overwritten by the next run. One test skips the process and calls the
// configuration check directly, to try sampling rates without writing recordings for them.
struct Dir {
  fs::path p;
  Dir() {
    // Process id and test name keep test processes running at the same time apart.
    // current_test_info() is null outside a running test, so a Dir must be created inside a test
    // body.
    p = fs::temp_directory_path() /
        ("ervm_est_" + std::to_string(::getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run may have left a folder of the same name; its files could otherwise pass for
    // results of this run.
    fs::remove_all(p);
    fs::create_directories(p);
  }
  // Runs also when a failed ASSERT returns early from the test, so the log has to be printed in
  // the failure message to be seen.
  ~Dir() { fs::remove_all(p); }
  std::string operator/(const std::string& s) const { return (p / s).string(); }
};

// The temporary stream is closed at the end of the statement, so the text is on disk before a
// following RunErvm starts. Binary mode keeps line ends and bytes as given.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Gives an empty string when the file is missing or cannot be opened, so comparing two results
// needs a separate check that they are not empty.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the exit code, or -1 when the command did not end by a normal exit. The arguments go
// through the shell unquoted: a path with special characters must be quoted by the caller. Output
// and errors share the one log file.
int RunErvm(const std::string& args, const std::string& log) {
  int rc = std::system((std::string(ERVM_BINARY) + " estimate " + args + " > " + log + " 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The template and the recording headers repeat these numbers as text: 3 channels, 5000 us per
// sample (1/200 s) and a basis ending at 0.3 s (60/200). Change them together.
constexpr int kChan = 3, kRate = 200, kSeconds = 120, kLat = 60;  // responses 0.3 s long

// Response of event type t in channel c, l samples after the event. Type 0 is a positive bump
// around 0.1 s, type 1 a wider negative one around 0.18 s, and channel c scales it by 1 + c. The
// sine brings both ends to zero, so the response fits its window without a step. For example t =
// 0, c = 2, l = 20 gives x = 0.1, g = 1 and 3 * sin(20 pi / 59), about 2.62.
double Truth(int t, int c, int l) {
  const double x = l / double(kRate);
  const double g = t == 0 ? std::exp(-0.5 * std::pow((x - 0.1) / 0.03, 2)) : -std::exp(-0.5 * std::pow((x - 0.18) / 0.04, 2));
  return (1.0 + c) * g * std::sin(M_PI * l / (kLat - 1));
}

// A recording with events A and B 0.15 .. 0.3 s apart, so their responses overlap.
void MakeRecording(const Dir& d) {
  const int n = kSeconds * kRate;
  // Sample-major: the kChan values of one sample lie together, which is what MULTIPLEXED in the
  // header declares.
  std::vector<float> data(static_cast<std::size_t>(n) * kChan, 0.0f);
  ecRandom rng;
  // The fixed seed gives the tests the same events and noise, so the error limits are checked
  // against one known recording.
  rng.Initialize(7u);
  std::string tsv = "onset\tduration\ttrial_type\n";
  // Stopping a second before the end keeps the last response inside the data: s is at most 23800,
  // and 23800 + 60 is below the 24000 samples.
  for (double t = 0.5; t < kSeconds - 1.0; t += rng.Uniform(0.15, 0.3)) {
    const int s = static_cast<int>(std::lround(t * kRate));
    const int type = rng.FlipCoin(0.5) ? 1 : 0;
    for (int l = 0; l < kLat; ++l)
      for (int c = 0; c < kChan; ++c) data[static_cast<std::size_t>(s + l) * kChan + c] += static_cast<float>(Truth(type, c, l));
    // The onset is written from the rounded sample, not from t, so the table names exactly the
    // sample where the response was added: t = 0.7531 gives s = 151 and the onset 0.755.
    tsv += std::to_string(s / double(kRate)) + "\t0\t" + (type == 0 ? "A" : "B") + "\n";
  }
  // Noise is drawn after the event loop, so changing its size leaves event times and types as they
  // are.
  for (auto& v : data) v += static_cast<float>(rng.Gaussian(0.0, 0.2));
  Write(d / "rec.vhdr",
        "Brain Vision Data Exchange Header File Version 1.0\n[Common Infos]\nDataFile=rec.eeg\nMarkerFile=rec.vmrk\n"
        "DataFormat=BINARY\nDataOrientation=MULTIPLEXED\nNumberOfChannels=3\nSamplingInterval=5000\n"
        "[Binary Infos]\nBinaryFormat=IEEE_FLOAT_32\n[Channel Infos]\nCh1=C1,,1,uV\nCh2=C2,,1,uV\nCh3=C3,,1,uV\n");
  // No markers here, so the events can come from events.tsv alone.
  Write(d / "rec.vmrk", "Brain Vision Data Exchange Marker File, Version 1.0\n[Marker Infos]\n");
  std::ofstream(d / "rec.eeg", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
  Write(d / "events.tsv", tsv);
}

const char* kConfig = R"([recording]
file = "rec.vhdr"
events = "events.tsv"
padding = 0.02
[output]
folder = "out"
name = "t"
[estimation]
criterion = 0.001
[test]
replications = %REPL%
[[input]]
name = "A"
[[input]]
name = "B"
[[basis]]
name = "lat"
type = "legendre"
start = 0.0
stop = 0.3
functions = 16
[[kernel]]
name = "A"
inputs = ["A"]
bases = ["lat"]
stage = 1
[[kernel]]
name = "B"
inputs = ["B"]
bases = ["lat"]
stage = 1
)";

// The recording's header again, naming the channels otherwise (same data file).
void WriteHeader(const Dir& d, const std::string& sFile, const std::vector<std::string>& vsLabel,
                 int nIntervalUs = 5000) {
  std::string s =
      "Brain Vision Data Exchange Header File Version 1.0\n"
      "[Common Infos]\nDataFile=rec.eeg\nMarkerFile=rec.vmrk\n"
      "DataFormat=BINARY\nDataOrientation=MULTIPLEXED\nNumberOfChannels=3\nSamplingInterval=" +
      std::to_string(nIntervalUs) +
      "\n"
      "[Binary Infos]\nBinaryFormat=IEEE_FLOAT_32\n[Channel Infos]\n";
  // The header states three channels whatever the list holds, so vsLabel needs three labels.
  // Channel numbers in the file start at 1.
  for (std::size_t c = 0; c < vsLabel.size(); ++c)
    s += "Ch" + std::to_string(c + 1) + "=" + vsLabel[c] + ",,1,uV\n";
  Write(d / sFile, s);
}

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets two listings be compared with ==. Names alone are
  // compared, so a test that cares about contents reads the files too.
  std::sort(v.begin(), v.end());
  return v;
}

std::string Config(int nRepl) {
  std::string s = kConfig;
  // The 6 is the length of the placeholder. Without the placeholder find() gives npos and
  // replace() throws.
  s.replace(s.find("%REPL%"), 6, std::to_string(nRepl));
  return s;
}

}  // namespace

TEST(Estimate, RecoversOverlappingResponsesAndWritesEveryResult) {
  Dir d;
  MakeRecording(d);
  Write(d / "a.toml", Config(20));
  // An ASSERT, since everything below reads files that a failed run would not have written.
  ASSERT_EQ(RunErvm(d / "a.toml", d / "log"), 0) << ReadAll(d / "log");
  // The listing of what was written reaches a redirected output in full
  // (the process ends without unwinding once everything is written).
  const std::string sLog = ReadAll(d / "log");
  EXPECT_NE(sLog.find("2 kernels estimated in"), std::string::npos) << sLog;
  EXPECT_NE(sLog.find("  summary.json\n"), std::string::npos) << sLog;
  for (const char* f : {"t.ervm.hdr", "t.ervm", "summary.json", "t_Kernel01_A.bin", "t_Kernel01_A.bin.vexa_hdr",
                        "t_Kernel01_B.bin", "t_RECON_Kernel01_A.bin"})
    EXPECT_TRUE(fs::exists(d.p / "out" / f)) << f << "\n" << ReadAll(d / "log");
  const std::string summary = ReadAll(d / "out/summary.json");
  EXPECT_NE(summary.find("\"occasions\""), std::string::npos);
  EXPECT_NE(summary.find("\"convergence\""), std::string::npos);

  for (int t = 0; t < 2; ++t) {
    ecAverage<float> avg;
    ecAvgFileReader::Read(d / (t == 0 ? "out/t_Kernel01_A.bin" : "out/t_Kernel01_B.bin"), avg);
    // Checked before the loops, which index WorkingData by channel.
    ASSERT_EQ(avg.WorkingData.nrow(), kChan);
    // e sums the squared error and n the squared true response over channels and latencies, so
    // sqrt(e / n) is an error relative to the response size. The limit 0.1 allows squared errors
    // of 1 % of the true sum.
    double e = 0, n = 0;
    for (int c = 0; c < kChan; ++c)
      for (int l = 0; l < std::min(kLat, avg.GetNumPoints()); ++l) {
        const double x = avg.WorkingData[c][l] - Truth(t, c, l);
        e += x * x;
        n += Truth(t, c, l) * Truth(t, c, l);
      }
    EXPECT_LT(std::sqrt(e / n), 0.1) << "kernel " << t;  // plain averaging is far off here
  }
}

TEST(Estimate, ResultsAreTheSameForAnyNumberOfThreads) {
  Dir d;
  MakeRecording(d);
  Write(d / "a.toml", Config(50));
  const char* kFiles[] = {"t_Kernel01_A.bin", "t_Kernel01_B.bin", "t_RECON_Kernel01_A.bin",
                          "t_RECON_Kernel01_B.bin", "t.ervm"};
  std::vector<std::string> vFirst;
  // The run with one thread comes first and becomes the reference. Separate output folders keep a
  // run from being compared with files left by another.
  for (const char* sThreads : {"1", "3", "0"}) {
    const std::string sOut = d / (std::string("out") + sThreads);
    ASSERT_EQ(RunErvm(d / "a.toml" + " --quiet --no-report --threads " + sThreads + " --out " + sOut,
                      d / "log"),
              0)
        << ReadAll(d / "log");
    std::vector<std::string> v;
    for (const char* f : kFiles) v.push_back(ReadAll(sOut + "/" + f));
    // Missing files read as empty strings and would compare equal, so emptiness is a failure of
    // its own.
    for (const std::string& s : v) EXPECT_FALSE(s.empty());
    // The files are compared byte for byte, not within a tolerance. EXPECT_TRUE on the comparison
    // keeps binary contents out of the failure message.
    if (vFirst.empty())
      vFirst = v;
    else
      for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_TRUE(v[i] == vFirst[i]) << kFiles[i] << " differs with --threads " << sThreads;
  }
  EXPECT_NE(RunErvm(d / "a.toml" + " --threads -1", d / "log"), 0);
}

TEST(Estimate, BadInputsGetOneClearLineAndLeaveNoResult) {
  Dir d;
  MakeRecording(d);
  struct Case {
    const char* name;
    std::string config;
    const char* message;
  };
  std::string good = Config(0);
  // Replaces the first occurrence in a copy of the good configuration, so a case differs from a
  // working file by one mistake. Text that does not occur makes replace() throw, so the cases must
  // follow the template's exact spelling.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<Case> cases = {
      {"missing recording", with("rec.vhdr", "none.vhdr"), "none.vhdr"},
      {"unknown format", with("rec.vhdr", "junk.dat"), "junk.dat"},
      {"events past the end", with("events.tsv", "late.tsv"), "outside the recording"},
      {"bad events columns", with("events.tsv", "cols.tsv"), "trial_type"},
      {"unknown key", with("padding = 0.02", "pading = 0.02"), "pading"},
      {"undefined input", with("inputs = [\"B\"]", "inputs = [\"C\"]"), "kernel[2].inputs"},
      {"unknown channel", with("padding = 0.02", "padding = 0.02\nchannels = [\"Cz\"]"), "Cz"},
  };
  Write(d / "junk.dat", "not a recording");
  // 5000 s lies far beyond the 120 s of the recording.
  Write(d / "late.tsv", "onset\tduration\ttrial_type\n5000\t0\tA\n");
  Write(d / "cols.tsv", "onset\tduration\ttype\n1\t0\tA\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without the folder means that a result found below was written by this case.
    fs::remove_all(d.p / "out");
    Write(d / "c.toml", c.config);
    EXPECT_EQ(RunErvm(d / "c.toml", d / "log"), 1);
    const std::string log = ReadAll(d / "log");
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find("ervm: "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(d.p / "out" / "summary.json"));
    EXPECT_FALSE(fs::exists(d.p / "out" / "t.ervm.hdr"));
  }
  // An output folder that cannot be written.
  Write(d / "c.toml", good);
  // A regular file stands where a parent folder would be needed, so creating file/sub fails
  // whatever rights the user has; a read-only folder would not stop root.
  Write(d / "file", "x");
  // The division binds before the plus: the first path ends in " --out " and the second is
  // appended to it, giving one argument string.
  EXPECT_EQ(RunErvm(d / "c.toml --out " + d / "file/sub", d / "log"), 1);
  EXPECT_NE(ReadAll(d / "log").find("output folder"), std::string::npos) << ReadAll(d / "log");
}

// Mistakes that only the recording reveals are found before the model is set
// up, and reported like any other mistake of the file: one line with the
// file, the line and the key; the folder's earlier result stays as it was.
TEST(Estimate, ConfigMistakesFoundInTheRecordingNameFileLineAndKey) {
  Dir d;
  MakeRecording(d);
  // Two different labels that become the same part of a file name, C_1, once the slash is
  // replaced.
  WriteHeader(d, "coll.vhdr", {"C/1", "C_1", "C3"});
  WriteHeader(d, "fast.vhdr", {"C1", "C2", "C3"}, 500);  // the same samples at 2000 Hz
  // At 2000 Hz the 24000 samples last 12 s, so most onsets of events.tsv would lie outside. These
  // three fit, and the A at 1.0 and B at 1.2 form a pair 0.2 s apart, inside the 0.1 to 0.35 s
  // window used with them.
  Write(d / "fast.tsv", "onset\tduration\ttrial_type\n1.0\t0\tA\n1.2\t0\tB\n2.0\t0\tA\n");
  const std::string good = Config(0);
  // Takes the text by value and returns it, so edits can be nested when a case needs two changes.
  auto edit = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  auto with = [&](const std::string& from, const std::string& to) { return edit(good, from, to); };
  // Appended from line 32 on.
  const std::string sPairKernel =
      "[[kernel]]\nname = \"AB\"\ninputs = [\"A\", \"B\"]\nbases = [\"sep\", \"lat\"]\nstage = 2\n";
  auto sepBasis = [](const char* sStart, const char* sStop) {
    return std::string("[[basis]]\nname = \"sep\"\ntype = \"legendre\"\nstart = ") + sStart +
           "\nstop = " + sStop + "\nfunctions = 3\n";
  };
  struct Case {
    const char* name;
    std::string config;
    std::string message;  // the line after "ervm: c.toml" (the file is named by its path)
  };
  const std::vector<Case> cases = {
      {"unknown channel in the list",
       with("padding = 0.02", "padding = 0.02\nchannels = [\"C1\",\n  \"Qz\"]"),
       ":6: recording.channels[2]: no channel \"Qz\" in the recording; "
       "channels: \"C1\", \"C2\" and \"C3\""},
      {"unknown channel as a string", with("padding = 0.02", "padding = 0.02\nchannels = \"C4\""),
       ":5: recording.channels: no channel \"C4\" in the recording (did you mean \"C1\"?); "
       "channels: \"C1\", \"C2\" and \"C3\""},
      {"unknown channel of a channel input",
       good + "[[input]]\nname = \"D\"\nkind = \"channel\"\nchannel = \"Nope\"\n"
              "baseline = 0.1\nsignal = 0.1\nthreshold = 5\n"
              "[[kernel]]\nname = \"D\"\ninputs = \"D\"\nbases = \"lat\"\n",
       ":35: input[3].channel: no channel \"Nope\" in the recording; "
       "channels: \"C1\", \"C2\" and \"C3\""},
      {"events pattern matching no event",
       with("name = \"B\"\n[[basis]]", "name = \"B\"\nevents = \"Z*\"\n[[basis]]"),
       ":16: input[2].events: no point event of the recording matches \"Z*\"; "
       "point events: \"A\" and \"B\""},
      {"input name matching no event",
       edit(with("name = \"B\"\n[[basis]]", "name = \"Bx\"\n[[basis]]"), "inputs = [\"B\"]",
            "inputs = [\"Bx\"]"),
       ":15: input[2].name: no point event of the recording is named \"Bx\" (did you mean "
       "\"B\"?); point events: \"A\" and \"B\"; without an events key an input takes the "
       "events named like it"},
      {"no pair inside the sigma window", good + sepBasis("0.0", "0.05") + sPairKernel,
       ":38: kernel[3]: kernel \"AB\": none of its event pairs with a separation inside its "
       "sigma window leaves room for a whole epoch in the usable data (inside the recording, "
       "and clear of excluded stretches and segment boundaries by the padding)"},
      {"channels sharing a file name part",
       with("rec.vhdr", "coll.vhdr") + sepBasis("0.1", "0.35") + sPairKernel,
       ":38: kernel[3].write_mode: \"channel\" writes one file per channel, named after the "
       "channel, but channels 1 (\"C/1\") and 2 (\"C_1\") of the recording would share the "
       "name part \"C_1\"; use write_mode \"lambda\" or \"sigma\", or leave one of them out "
       "of recording.channels"},
      {"files named by milliseconds above 1000 Hz",
       edit(with("rec.vhdr", "fast.vhdr"), "events.tsv", "fast.tsv") + sepBasis("0.1", "0.35") +
           sPairKernel + "write_mode = \"lambda\"\n",
       ":43: kernel[3].write_mode: \"lambda\" names one file per latency sample by its whole "
       "milliseconds, but at 2000 Hz two samples share a millisecond; use write_mode "
       "\"channel\""},
  };
  // An earlier complete result in the output folder.
  fs::create_directories(d.p / "out");
  // The name equals the configuration's output name, so the folder is not refused for holding
  // another result and the intended mistake is the one reported.
  Write(d / "out/summary.json", "{\"name\": \"t\"}\n");
  Write(d / "out/t_Kernel01_A.bin", "earlier");
  const std::vector<std::string> vsBefore = FilesIn(d.p / "out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(d / "c.toml", c.config);
    EXPECT_EQ(RunErvm(d / "c.toml --quiet", d / "log"), 1);
    // The message is the first line (a sanitizer build may add its report after it).
    const std::string log = ReadAll(d / "log");
    // The whole first line is compared, so a change of wording in these messages must be made here
    // too.
    EXPECT_EQ(log.substr(0, log.find('\n')), "ervm: " + d / "c.toml" + c.message) << log;
    // The listing shows that nothing was added or removed; the two reads below show that the old
    // files were not rewritten.
    EXPECT_EQ(FilesIn(d.p / "out"), vsBefore);
    EXPECT_EQ(ReadAll(d / "out/summary.json"), "{\"name\": \"t\"}\n");
    EXPECT_EQ(ReadAll(d / "out/t_Kernel01_A.bin"), "earlier");
  }
  // Kernels of stage 0 are not part of the model: their inputs are not checked.
  Write(d / "c.toml", good +
                          "[[input]]\nname = \"Z\"\n"
                          "[[kernel]]\nname = \"Z\"\ninputs = \"Z\"\nbases = \"lat\"\nstage = 0\n");
  EXPECT_EQ(RunErvm(d / "c.toml --quiet --no-report", d / "log"), 0) << ReadAll(d / "log");
}

// Files named by whole milliseconds: refused above 1000 Hz, where two samples
// share one, but not at 1000 Hz given a hair above by a sampling interval.
TEST(Estimate, MillisecondFileNamesAreRefusedOnlyAbove1000Hz) {
  Dir d;
  MakeRecording(d);
  Write(d / "c.toml", Config(0) +
                          "[[basis]]\nname = \"sep\"\ntype = \"legendre\"\nstart = 0.1\n"
                          "stop = 0.35\nfunctions = 3\n"
                          "[[kernel]]\nname = \"AB\"\ninputs = [\"A\", \"B\"]\n"
                          "bases = [\"sep\", \"lat\"]\nstage = 2\nwrite_mode = \"sigma\"\n");
  const AnalysisConfig cfg = LoadAnalysisConfig(d / "c.toml");
  ecEventList events;
  // One usable event for each input name, so that the inputs find their events and the write mode
  // decides the outcome.
  for (const char* s : {"A", "B"}) {
    ecEvent e(s, 100, 100);
    e.SetType(ecEvent::kTypeUsable);
    events.AppendOneEvent(e);
  }
  const std::vector<std::string> vsLabel = {"C1", "C2", "C3"};
  // At these rates samples are 2 ms or practically 1 ms apart. The third is a hair above 1000; the
  // last is about 999.99995, because 0.001f is slightly larger than 0.001. An exact comparison
  // with 1000 would refuse the third.
  for (double dRate : {500.0, 1000.0, 1000.0 + 1e-7, 1.0 / static_cast<double>(0.001f)})
    EXPECT_NO_THROW(CheckAgainstRecording(cfg, vsLabel, events, dRate)) << dRate;
  try {
    // The window from 0.1 to 0.35 s spans 256 sample steps at 1024 Hz but 250 ms, so some samples
    // must share a whole millisecond.
    CheckAgainstRecording(cfg, vsLabel, events, 1024.0);
    ADD_FAILURE() << "1024 Hz accepted";
  } catch (const ecError& e) {
    EXPECT_NE(std::string(e.what()).find("kernel[3].write_mode: \"sigma\" names one file per "
                                         "separation sample by its whole milliseconds, but at "
                                         "1024 Hz two samples share a millisecond"),
              std::string::npos)
        << e.what();
  }
}

// summary.json and report.html belong to the folder: a second analysis with
// another output name is refused before anything of the first is removed.
TEST(Estimate, AnotherOutputNameIsRefusedInAFolderHoldingAResult) {
  Dir d;
  MakeRecording(d);
  const std::string good = Config(0);
  std::string other = good;
  // The first match is the name under [output], the 10 characters of name = "t"; inputs and
  // kernels have other names.
  other.replace(other.find("name = \"t\""), 10, "name = \"u\"");
  Write(d / "t.toml", good);
  Write(d / "u.toml", other);
  ASSERT_EQ(RunErvm(d / "t.toml --quiet", d / "log"), 0) << ReadAll(d / "log");
  const nlohmann::json j = nlohmann::json::parse(ReadAll(d / "out/summary.json"));
  EXPECT_EQ(j.at("name"), "t");
  // Taken after the first run and before the refused one, to show below that the refusal changed
  // nothing.
  const std::vector<std::string> vsBefore = FilesIn(d.p / "out");
  const std::string sSummary = ReadAll(d / "out/summary.json"),
                    sReport = ReadAll(d / "out/report.html");
  // Without this, a report missing both before and after would compare equal as two empty strings.
  ASSERT_FALSE(sReport.empty());

  EXPECT_EQ(RunErvm(d / "u.toml --quiet", d / "log"), 1);
  const std::string log = ReadAll(d / "log");
  EXPECT_EQ(log.substr(0, log.find('\n')),
            "ervm: [ervm estimate] the output folder " + d / "out" +
                " holds the result \"t\": its summary.json and report.html would be replaced "
                "by those of \"u\"; use another output folder, or name = \"t\" to replace that "
                "result")
      << log;
  EXPECT_EQ(FilesIn(d.p / "out"), vsBefore);
  EXPECT_EQ(ReadAll(d / "out/summary.json"), sSummary);
  EXPECT_EQ(ReadAll(d / "out/report.html"), sReport);

  // The same name replaces its own result.
  EXPECT_EQ(RunErvm(d / "t.toml --quiet --no-report", d / "log"), 0) << ReadAll(d / "log");
  EXPECT_TRUE(fs::exists(d.p / "out/summary.json"));
  // A summary without a name (an earlier version's) is replaced as it always was.
  Write(d / "out/summary.json", "{\"config\": \"old.toml\"}\n");
  EXPECT_EQ(RunErvm(d / "u.toml --quiet --no-report", d / "log"), 0) << ReadAll(d / "log");
  // The new summary carries a name, so from here on the folder counts as holding the result "u".
  EXPECT_EQ(nlohmann::json::parse(ReadAll(d / "out/summary.json")).at("name"), "u");
  EXPECT_TRUE(fs::exists(d.p / "out/u.ervm.hdr"));
}

// Paths are bytes: one that is not UTF-8 is written with U+FFFD, and the
// finished result is kept.
TEST(Estimate, PathThatIsNotUtf8KeepsTheResult) {
  Dir d;
  MakeRecording(d);
  // The byte E9 with no continuation bytes after it is not valid UTF-8, yet it is a legal file
  // name byte on Linux.
  const fs::path sub = d.p / "lat\xe9";
  fs::create_directories(sub);
  // The configuration and the header name their files without a folder, so the whole set is copied
  // next to a.toml.
  for (const char* f : {"rec.vhdr", "rec.vmrk", "rec.eeg", "events.tsv"})
    fs::copy_file(d.p / f, sub / f);
  Write((sub / "a.toml").string(), Config(20));
  // Single quotes hand the unusual byte to the program unchanged by the shell. The log stays in
  // the parent folder, whose path is plain.
  ASSERT_EQ(RunErvm("'" + (sub / "a.toml").string() + "' --quiet", d / "log"), 0)
      << ReadAll(d / "log");
  const std::string sSummary = ReadAll((sub / "out/summary.json").string());
  nlohmann::json j;
  // The parser rejects invalid UTF-8, so a raw path byte in the summary would fail here.
  ASSERT_NO_THROW(j = nlohmann::json::parse(sSummary)) << sSummary;
  // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character in what is
  // shown, while files are still opened under the real path.
  const std::string sShown = (d.p / "lat\xef\xbf\xbd").string();
  EXPECT_EQ(j.at("config"), sShown + "/a.toml");
  EXPECT_EQ(j.at("recording").at("file"), sShown + "/rec.vhdr");
  EXPECT_EQ(j.at("recording").at("events_from"), sShown + "/events.tsv");
  EXPECT_NE(ReadAll((sub / "out/report.html").string()).find(sShown + "/a.toml"),
            std::string::npos);
  // Looked up under the original bytes: the replacement is for display and must not change where
  // results are written.
  for (const char* f : {"t.ervm.hdr", "t.ervm", "t_Kernel01_A.bin", "t_RECON_Kernel01_A.bin"})
    EXPECT_TRUE(fs::exists(sub / "out" / f)) << f;
}
