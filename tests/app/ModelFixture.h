#pragma once
// A small recording with overlapping first-order responses, the analysis
// configuration of a model with first- and second-order kernels, and a way
// to run the ervm binary on them: inputs for the commands that start from a
// model file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "host/ecRandom.h"
#include "host/formats/ecAvgFileReader.h"

namespace model_fixture {

namespace fs = std::filesystem;

struct Dir {
  fs::path p;
  explicit Dir(const std::string& sTag) {
    p = fs::temp_directory_path() /
        ("ervm_" + sTag + "_" + std::to_string(::getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ~Dir() { fs::remove_all(p); }
  std::string operator/(const std::string& s) const { return (p / s).string(); }
};

inline void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `ervm ARGS`, its output into log; the exit status.
inline int Ervm(const std::string& args, const std::string& log) {
  const int rc =
      std::system((std::string(ERVM_BINARY) + " " + args + " > " + log + " 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs `ervm ARGS` as Ervm does, but no file it writes may grow beyond
// nMaxBytes: a write past the limit fails (EFBIG) as on a full disk.
inline int ErvmWithFileLimit(const std::string& args, const std::string& log, long nMaxBytes) {
  const std::string sCmd = std::string(ERVM_BINARY) + " " + args + " > " + log + " 2>&1";
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    const rlimit r{static_cast<rlim_t>(nMaxBytes), static_cast<rlim_t>(nMaxBytes)};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", sCmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file F of folder sDir that the one line of log, "ervm: [ecAvgWriter::Write]
// F: cannot write (File too large)", names; empty when log is anything else.
inline std::string FileTooLarge(const std::string& log, const std::string& sDir) {
  const std::string sHead = "ervm: [ecAvgWriter::Write] ";
  const std::string sTail = ": cannot write (" + std::generic_category().message(EFBIG) + ")\n";
  if (log.rfind(sHead + sDir + "/", 0) != 0 || log.size() <= sHead.size() + sTail.size() ||
      log.compare(log.size() - sTail.size(), sTail.size(), sTail) != 0 ||
      log.find('\n') != log.size() - 1)
    return "";
  return log.substr(sHead.size(), log.size() - sHead.size() - sTail.size());
}

// Every data file left in sDir has its header and every header reads back
// with all its data; returns the number of whole results.
inline int ExpectWholeAverageFiles(const std::string& sDir) {
  const std::string sHdr = ".vexa_hdr";
  int nWhole = 0;
  for (const auto& e : fs::directory_iterator(sDir)) {
    const std::string f = e.path().string();
    if (f.size() < sHdr.size() || f.compare(f.size() - sHdr.size(), sHdr.size(), sHdr) != 0) {
      EXPECT_TRUE(fs::exists(f + sHdr)) << "no header: " << f;
      continue;
    }
    ecAverage<float> a;
    EXPECT_NO_THROW(ecAvgFileReader::Read(f.substr(0, f.size() - sHdr.size()), a)) << f;
    ++nWhole;
  }
  return nWhole;
}

constexpr int kChan = 3, kRate = 200, kLat = 60;

// Events A and B 0.15 .. 0.3 s apart with overlapping responses; the
// recording is rec.vhdr with its events in events.tsv.
inline void MakeRecording(const Dir& d, unsigned nSeed = 11u, int nSeconds = 90) {
  const int n = nSeconds * kRate;
  std::vector<float> data(static_cast<std::size_t>(n) * kChan, 0.0f);
  ecRandom rng;
  rng.Initialize(nSeed);
  std::string tsv = "onset\tduration\ttrial_type\n";
  for (double t = 0.5; t < nSeconds - 1.0; t += rng.Uniform(0.15, 0.3)) {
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

// Kernels A, B (first order) and AB (second order); recording, events and
// output folder are filled in.
inline std::string Config(const std::string& sRecording, const std::string& sEvents,
                          const std::string& sOut, bool bSecondOrder = true) {
  std::string s = "[recording]\nfile = \"" + sRecording + "\"\n";
  if (!sEvents.empty()) s += "events = \"" + sEvents + "\"\n";
  s += "padding = 0.02\n[output]\nfolder = \"" + sOut + "\"\nname = \"t\"\n" +
       R"([estimation]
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
)";
  if (bSecondOrder)
    s += "[[kernel]]\nname = \"AB\"\ninputs = [\"A\", \"B\"]\nbases = [\"sep\", \"lat\"]\nstage = "
         "2\n";
  return s;
}

inline std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace model_fixture
