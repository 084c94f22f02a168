// Figures and report.html of an estimation: made by `ervm estimate` on a
// small recording with first- and second-order kernels, every image the page
// shows exists, nothing is fetched from elsewhere, and a report that cannot
// be written leaves no complete-looking result.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Report.h"
#include "foundation/ecError.h"
#include "host/ecParallel.h"
#include "host/ecRandom.h"
#include "writers/ecAvgWriter.h"

namespace fs = std::filesystem;

namespace {

struct Dir {
  fs::path p;
  Dir() {
    p = fs::temp_directory_path() /
        ("ervm_report_" + std::to_string(::getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ~Dir() { fs::remove_all(p); }
  std::string operator/(const std::string& s) const { return (p / s).string(); }
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int RunErvm(const std::string& args, const std::string& log) {
  int rc =
      std::system((std::string(ERVM_BINARY) + " estimate " + args + " > " + log + " 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The images a page shows (src of every <img>), and whether every link and
// image is a plain relative name.
std::vector<std::string> ImageSources(const std::string& html) {
  std::vector<std::string> v;
  const std::regex re("<img[^>]*\\ssrc=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
       ++it)
    v.push_back((*it)[1]);
  return v;
}

bool IsPng(const std::string& path) {
  const std::string s = ReadAll(path);
  return s.size() > 100 && s.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

constexpr int kChan = 3, kRate = 200, kSeconds = 90, kLat = 60;

// Two event types 0.15 .. 0.3 s apart with overlapping responses, and a
// response to the pair that depends on their separation.
void MakeRecording(const Dir& d) {
  const int n = kSeconds * kRate;
  std::vector<float> data(static_cast<std::size_t>(n) * kChan, 0.0f);
  ecRandom rng;
  rng.Initialize(11u);
  std::string tsv = "onset\tduration\ttrial_type\n";
  for (double t = 0.5; t < kSeconds - 1.0; t += rng.Uniform(0.15, 0.3)) {
    const int s = static_cast<int>(std::lround(t * kRate));
    const int type = rng.FlipCoin(0.5) ? 1 : 0;
    for (int l = 0; l < kLat; ++l) {
      const double x = l / double(kRate);
      const double g = type == 0 ? std::exp(-0.5 * std::pow((x - 0.1) / 0.03, 2))
                                 : -std::exp(-0.5 * std::pow((x - 0.18) / 0.04, 2));
      for (int c = 0; c < kChan; ++c)
        data[static_cast<std::size_t>(s + l) * kChan + c] +=
            static_cast<float>((1.0 + c) * g * std::sin(M_PI * l / (kLat - 1)));
    }
    tsv += std::to_string(s / double(kRate)) + "\t0\t" + (type == 0 ? "A" : "B") + "\n";
  }
  for (auto& v : data) v += static_cast<float>(rng.Gaussian(0.0, 0.2));
  Write(d / "rec.vhdr",
        "Brain Vision Data Exchange Header File Version 1.0\n[Common Infos]\nDataFile=rec.eeg\n"
        "MarkerFile=rec.vmrk\nDataFormat=BINARY\nDataOrientation=MULTIPLEXED\n"
        "NumberOfChannels=3\nSamplingInterval=5000\n[Binary Infos]\nBinaryFormat=IEEE_FLOAT_32\n"
        "[Channel Infos]\nCh1=C1,,1,uV\nCh2=C2,,1,uV\nCh3=C3,,1,uV\n");
  Write(d / "rec.vmrk", "Brain Vision Data Exchange Marker File, Version 1.0\n[Marker Infos]\n");
  std::ofstream(d / "rec.eeg", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()),
             static_cast<std::streamsize>(data.size() * 4));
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
replications = 20
[[input]]
name = "A"
[[input]]
name = "B"
[[basis]]
name = "lat"
type = "legendre"
start = 0.0
stop = 0.3
functions = 12
[[basis]]
name = "sep"
type = "legendre"
start = 0.1
stop = 0.35
functions = 3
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
[[kernel]]
name = "AB"
inputs = ["A", "B"]
bases = ["sep", "lat"]
stage = 2
)";

std::set<std::string> FigureFiles(const fs::path& dir) {
  std::set<std::string> s;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.find("_figure_") != std::string::npos) s.insert(n);
  }
  return s;
}

// The page of a result: every image it shows is in the folder, every figure
// in the folder is shown, nothing comes from elsewhere.
void ExpectPageShows(const fs::path& out, const std::vector<std::string>& vsFigures) {
  const std::string html = ReadAll((out / "report.html").string());
  const std::vector<std::string> src = ImageSources(html);
  const std::set<std::string> shown(src.begin(), src.end());
  for (const std::string& f : vsFigures) {
    EXPECT_TRUE(IsPng((out / f).string())) << f;
    EXPECT_EQ(shown.count(f), 1u) << f;
  }
  for (const std::string& s : src) {
    EXPECT_EQ(s.find('/'), std::string::npos) << s;
    EXPECT_TRUE(fs::is_regular_file(out / s)) << s;
  }
  EXPECT_EQ(FigureFiles(out).size(), vsFigures.size());
  EXPECT_EQ(src.size(), vsFigures.size());
  for (const char* s : {"<script", "http:", "https:", "//", "@import", "url("})
    EXPECT_EQ(html.find(s), std::string::npos) << s;
}

std::string WithoutSecondOrder() {
  std::string cfg = kConfig;
  cfg.erase(cfg.find("[[kernel]]\nname = \"AB\""));
  return cfg;
}

}  // namespace

TEST(Report, EstimationWritesFiguresOfEveryKernelAndAPageShowingThem) {
  Dir d;
  MakeRecording(d);
  Write(d / "a.toml", WithoutSecondOrder());
  ASSERT_EQ(RunErvm(d / "a.toml", d / "log"), 0) << ReadAll(d / "log");
  const fs::path out = d.p / "out";
  ASSERT_TRUE(fs::exists(out / "report.html")) << ReadAll(d / "log");
  ASSERT_TRUE(fs::exists(out / "summary.json"));
  ExpectPageShows(out, {"t_figure_A_estimate.png", "t_figure_A_reconstruction.png",
                        "t_figure_A_convergence.png", "t_figure_B_estimate.png",
                        "t_figure_B_reconstruction.png", "t_figure_B_convergence.png"});
  // The summary, the kernels and the test's results are on the page.
  const std::string html = ReadAll((out / "report.html").string());
  for (const char* s :
       {"rec.vhdr", "BrainVision", "20 replications", "<td>A</td>", "<td>B</td>",
        "Smallest corrected p", "mark no significant latencies", "href=\"summary.json\""})
    EXPECT_NE(html.find(s), std::string::npos) << s;
  // The files written are listed on the terminal.
  EXPECT_NE(ReadAll(d / "log").find("report.html"), std::string::npos);
}

TEST(Report, SecondOrderKernelIsDrawnAsASurfaceOverSeparationAndLatency) {
  Dir d;
  MakeRecording(d);
  std::string cfg = kConfig;
  cfg.replace(cfg.find("[estimation]\n"), 13, "[estimation]\nmethod = \"least_squares\"\n");
  Write(d / "a.toml", cfg);
  ASSERT_EQ(RunErvm(d / "a.toml", d / "log"), 0) << ReadAll(d / "log");
  const fs::path out = d.p / "out";
  // The one-pass fit has no convergence history and writes no estimate
  // before the test: the page says so instead of showing a figure.
  ExpectPageShows(out, {"t_figure_A_reconstruction.png", "t_figure_B_reconstruction.png",
                        "t_figure_AB_surface.png"});
  const std::string html = ReadAll((out / "report.html").string());
  for (const char* s : {"<td>AB</td>", "fitted in one pass", "was not written as a file",
                        "(the channel of greatest absolute value)"})
    EXPECT_NE(html.find(s), std::string::npos) << s;
}

// The threads of this process (its entries in /proc/self/task).
std::size_t ProcessThreads() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Figures drawn in processes of their own: each tells how it ended, and
// every one is reaped in the end, also those whose figure was written and
// which are left to be reaped later.
TEST(Report, FigureProcessesTellHowTheyEndedAndAreAllReaped) {
  const int nThreadsBefore = ecParallel::GetThreads();
  ecParallel::SetThreads(2);  // processes of their own even on one core
  // Nothing of this process runs beside the next figures' forks: a thread
  // that starts or ends meanwhile may leave a child with a lock it never gets.
  const std::size_t nTasks = ProcessThreads();
  Dir d;
  auto written = [&](int k) {
    return [&d, k] { std::ofstream(d.p / ("f" + std::to_string(k))) << k; };
  };
  struct Case {
    const char* sName;
    std::function<void()> job;
    std::string sError;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"written", written(1), ""},
      {"throws", [] { throw ecError("[ervm report] no room for the legend"); },
       "[ervm report] no room for the legend"},
      {"killed", [] { ::raise(SIGKILL); }, "figure 2 failed (signal 9)"},
      {"ends without a word", [] { ::_exit(0); }, "figure 2 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    // The second job of two, the first one always written.
    try {
      DrawFigures({written(0), c.job}, {true, false});
      EXPECT_EQ(c.sError, "");
    } catch (const ecError& e) {
      EXPECT_NE(c.sError, "");
      EXPECT_NE(std::string(e.what()).find(c.sError), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::exists(d.p / "f0"));
    EXPECT_EQ(ProcessThreads(), nTasks) << "threads left running after the figures";
  }
  EXPECT_TRUE(fs::exists(d.p / "f1"));
  WaitForFigureProcesses();
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ecParallel::SetThreads(nThreadsBefore);
}

TEST(Report, NoReportOptionAndAFailedReportLeaveNoFiguresBehind) {
  Dir d;
  MakeRecording(d);
  Write(d / "a.toml", WithoutSecondOrder());
  const fs::path out = d.p / "out";

  ASSERT_EQ(RunErvm(d / "a.toml --no-report", d / "log"), 0) << ReadAll(d / "log");
  EXPECT_TRUE(fs::exists(out / "summary.json"));
  EXPECT_FALSE(fs::exists(out / "report.html"));
  EXPECT_TRUE(FigureFiles(out).empty());

  // A page that cannot be put in place fails the job: no summary.json, no
  // figures, nothing that looks complete.
  fs::create_directories(out / "report.html" / "blocked");
  EXPECT_EQ(RunErvm(d / "a.toml", d / "log"), 1) << ReadAll(d / "log");
  EXPECT_NE(ReadAll(d / "log").find("report.html"), std::string::npos) << ReadAll(d / "log");
  EXPECT_FALSE(fs::exists(out / "summary.json"));
  EXPECT_TRUE(FigureFiles(out).empty());
  EXPECT_FALSE(fs::exists(out / ".report.html.tmp"));
  EXPECT_FALSE(fs::exists(out / "t.ervm.hdr"));

  // So does a figure that cannot be written (the figures are drawn together,
  // in separate processes): its name in the message, no other figure left.
  fs::remove_all(out / "report.html");
  fs::create_directories(out / "t_figure_B_estimate.png" / "blocked");
  for (const char* sThreads : {"1", "4"}) {
    EXPECT_EQ(RunErvm(d / "a.toml --threads " + sThreads, d / "log"), 1) << ReadAll(d / "log");
    EXPECT_NE(ReadAll(d / "log").find("t_figure_B_estimate.png"), std::string::npos)
        << ReadAll(d / "log");
    EXPECT_EQ(FigureFiles(out), std::set<std::string>{"t_figure_B_estimate.png"});
    EXPECT_FALSE(fs::exists(out / "summary.json"));
    EXPECT_FALSE(fs::exists(out / "report.html"));
  }
  fs::remove_all(out / "t_figure_B_estimate.png");

  // A report of an earlier run is not left beside a result without one.
  ASSERT_EQ(RunErvm(d / "a.toml", d / "log"), 0) << ReadAll(d / "log");
  ASSERT_TRUE(fs::exists(out / "report.html"));
  ASSERT_EQ(RunErvm(d / "a.toml --no-report", d / "log"), 0) << ReadAll(d / "log");
  EXPECT_FALSE(fs::exists(out / "report.html"));
}

TEST(Report, NamesFromFilesCannotBecomeMarkupOrLinksElsewhere) {
  struct Case {
    std::string in, html, url;
  };
  const std::vector<Case> cases = {
      {"t_figure_A_estimate.png", "t_figure_A_estimate.png", "t_figure_A_estimate.png"},
      {"<script>\"x\"&'", "&lt;script&gt;&quot;x&quot;&amp;&#39;", "%3Cscript%3E%22x%22%26%27"},
      {"a b/../c?d#e", "a b/../c?d#e", "a%20b%2F..%2Fc%3Fd%23e"},
      {"http://x", "http://x", "http%3A%2F%2Fx"},
      {"..", "..", "%2E%2E"},
      {std::string("bad\x01\xff"
                   "u\xc2\xb5V"),
       "bad??u\xc2\xb5V", "bad%01%FFu%C2%B5V"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HtmlText(c.in), c.html) << c.in;
    EXPECT_EQ(RelativeUrl(c.in), c.url) << c.in;
  }
}

TEST(Report, MarksSignificantLatenciesOnlyWhereGivenAndDrawsWhatItNames) {
  Dir d;
  // A first-order result with awkward names, written as the kernels write theirs.
  ecAvgWriter w;
  w.Initialize(2, 40, 100.0f, -0.1f);
  w.psChannel[0] = "Cz<b>";
  w.psChannel[1] = "Pz";
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < 40; ++t) w.p2fData[c][t] = static_cast<float>((c + 1) * std::sin(t / 5.0));
  w.Write(d / "r_Kernel01_K&1", false);
  w.Free();

  ReportInput in;
  in.sOutDir = d.p.string();
  in.sName = "r";
  in.summary = {{"method", "averaging"}, {"test", {{"replications", 0}, {"staged", false}}}};
  in.sUnit = "uV";
  ReportKernel k;
  k.sName = "K&1";
  k.sEstimateFile = "r_Kernel01_K&1.bin";
  k.vdConvergence = {1.0, 0.1, 0.004};
  k.dCriterion = 0.01;
  k.vdPLatency.assign(40, 0.5);
  for (int t = 10; t < 15; ++t) k.vdPLatency[static_cast<std::size_t>(t)] = 0.01;
  in.vKernels.push_back(k);
  ReportKernel k0;  // stage 0: listed, not drawn
  k0.sName = "Z";
  k0.nStage = 0;
  in.vKernels.push_back(k0);

  const std::vector<std::string> written = WriteReport(in);
  const std::vector<std::string> expected = {"r_figure_K&1_estimate.png",
                                             "r_figure_K&1_convergence.png", "report.html"};
  EXPECT_EQ(written, expected);
  const std::string html = ReadAll(d / "report.html");
  EXPECT_EQ(ImageSources(html), (std::vector<std::string>{"r_figure_K%261_estimate.png",
                                                          "r_figure_K%261_convergence.png"}));
  for (const std::string& f : written) EXPECT_TRUE(fs::is_regular_file(d.p / f)) << f;
  EXPECT_NE(html.find("K&amp;1"), std::string::npos);
  EXPECT_EQ(html.find("K&1"), std::string::npos);
  EXPECT_NE(html.find("Stage 0"), std::string::npos);
  // Latency p-values were given, so no note that marks are missing.
  EXPECT_EQ(html.find("mark no significant latencies"), std::string::npos);

  // A kernel file that is not there fails with its name, and no page is written.
  fs::remove(d.p / "report.html");
  in.vKernels[0].sEstimateFile = "r_Kernel01_missing.bin";
  try {
    WriteReport(in);
    ADD_FAILURE() << "no error";
  } catch (const ecError& e) {
    EXPECT_NE(std::string(e.what()).find("r_Kernel01_missing.bin"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(d.p / "report.html"));
}

TEST(Report, ConvergenceValuesAreDatedByTheIterationsOfTheirStage) {
  struct Case {
    const char* name;
    std::vector<int> stage;
    std::vector<std::vector<double>> change;
    std::vector<std::vector<int>> iteration;
  };
  const std::vector<double> crit3 = {0.1, 0.1, 0.1};
  const std::vector<Case> cases = {
      // B measured once A is below the criterion, C once B is too.
      {"one stage",
       {1, 1, 1},
       {{1.0, 0.5, 0.05, 0.01}, {0.2, 0.05}, {0.01}},
       {{1, 2, 3, 4}, {3, 4}, {4}}},
      // A rises above the criterion again: B has a gap.
      {"gap",
       {1, 1, 1},
       {{1.0, 0.05, 0.3, 0.02}, {0.5, 0.04}, {0.01}},
       {{1, 2, 3, 4}, {2, 4}, {4}}},
      {"two stages", {1, 2, 2}, {{1.0, 0.01}, {1.0, 0.05}, {0.02}}, {{1, 2}, {1, 2}, {2}}},
      // Histories that cannot come from that loop are not dated.
      {"too many values", {1, 1, 2}, {{1.0, 0.5}, {0.2, 0.05}, {0.5, 0.01}}, {{}, {}, {1, 2}}},
      {"no values (one pass)", {1, 1, 1}, {{}, {}, {}}, {{}, {}, {}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConvergenceIterations(c.stage, c.change, crit3), c.iteration) << c.name;
}

TEST(Report, ConvergenceFigureTakesIterationNumbersAndRefusesOnesThatDoNotFit) {
  Dir d;
  ConvergenceFigureData c;
  c.sTitle = "stage 1";
  c.dCriterion = 0.1;
  c.vSeries = {{"A", {1.0, 0.05, 0.3, 0.02}, {}}, {"B", {0.5, 0.04}, {2, 4}}};
  PlotConvergence(c, d / "ok.png", FigureStyle{});
  EXPECT_TRUE(IsPng(d / "ok.png"));
  for (const std::vector<int>& bad : {std::vector<int>{2}, {0, 4}, {4, 2}, {3, 3}}) {
    c.vSeries[1].vnIteration = bad;
    EXPECT_THROW(PlotConvergence(c, d / "bad.png", FigureStyle{}), ecError);
    EXPECT_FALSE(fs::exists(d / "bad.png"));
  }
}

TEST(Report, SummaryTextThatIsNotUtf8IsShownWithReplacementCharacters) {
  Dir d;
  ReportInput in;
  in.sOutDir = d.p.string();
  in.sName = "r";
  // A path is bytes: Latin-1 "laté".
  in.summary = {{"config", "lat\xe9/a.toml"},
                {"recording", {{"file", "lat\xe9/rec.vhdr"}}},
                {"method", "averaging"}};
  std::vector<std::string> written;
  ASSERT_NO_THROW(written = WriteReport(in));
  EXPECT_EQ(written, std::vector<std::string>{"report.html"});
  const std::string html = ReadAll(d / "report.html");
  EXPECT_NE(html.find("lat\xef\xbf\xbd/a.toml"), std::string::npos);  // the summary as written
  EXPECT_NE(html.find("lat?/rec.vhdr"), std::string::npos);           // the table's text
  EXPECT_EQ(html.find("lat\xe9"), std::string::npos);
}
