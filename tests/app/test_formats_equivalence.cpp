// One simulated recording written in every format ervm reads gives the same
// kernels through `ervm estimate`, up to the quantization of each format. The
// events come from the recording itself (markers, annotations, event tables),
// so a format that loses or moves an event shows up as a different kernel or
// a different number of occasions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Recording.h"
#include "data/ecDataSegments.h"
#include "host/ecRandom.h"
#include "host/formats/ecAvgFileReader.h"
#include "host/formats/ecBiosigSource.h"
#include "writers/ecCntWriter.h"

#ifdef ERVM_HAVE_EDFLIB
#include <edflib.h>
#endif

namespace fs = std::filesystem;

namespace {

struct Dir {
  fs::path p;
  Dir() {
    p = fs::temp_directory_path() / ("ervm_fmt_" + std::to_string(::getpid()) + "_" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ~Dir() { fs::remove_all(p); }
  std::string operator/(const std::string& s) const { return (p / s).string(); }
};

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

constexpr int kChan = 4, kRate = 200, kSeconds = 90, kLat = 60;  // responses 0.3 s long
constexpr int kSamples = kSeconds * kRate;

double Truth(int t, int c, int l) {
  const double x = l / double(kRate);
  const double g = t == 0 ? std::exp(-0.5 * std::pow((x - 0.1) / 0.03, 2)) : -std::exp(-0.5 * std::pow((x - 0.18) / 0.04, 2));
  return (1.0 + 0.5 * c) * g * std::sin(M_PI * l / (kLat - 1));
}

struct Recording {
  std::vector<float> data;                      // sample-major, kSamples x kChan
  std::vector<std::pair<int, int>> events;      // (sample, type 0 = A, 1 = B)
  std::vector<double> lo = std::vector<double>(kChan, 0.0), hi = std::vector<double>(kChan, 0.0);
};

// Events A and B 0.2 .. 0.4 s apart, so their responses overlap, plus noise.
Recording Simulate() {
  Recording r;
  r.data.assign(static_cast<std::size_t>(kSamples) * kChan, 0.0f);
  ecRandom rng;
  rng.Initialize(11u);
  for (double t = 0.5; t < kSeconds - 1.0; t += rng.Uniform(0.2, 0.4)) {
    const int s = static_cast<int>(std::lround(t * kRate));
    const int type = rng.FlipCoin(0.5) ? 1 : 0;
    for (int l = 0; l < kLat; ++l)
      for (int c = 0; c < kChan; ++c)
        r.data[static_cast<std::size_t>(s + l) * kChan + c] += static_cast<float>(Truth(type, c, l));
    r.events.emplace_back(s, type);
  }
  for (auto& v : r.data) v += static_cast<float>(rng.Gaussian(0.0, 0.2));
  for (int k = 0; k < kSamples; ++k)
    for (int c = 0; c < kChan; ++c) {
      const double v = r.data[static_cast<std::size_t>(k) * kChan + c];
      r.lo[c] = std::min(r.lo[c], v);
      r.hi[c] = std::max(r.hi[c], v);
    }
  return r;
}

const char* Name(int type) { return type == 0 ? "A" : "B"; }

void WriteBrainVision(const Dir& d, const Recording& r) {
  std::string h =
      "Brain Vision Data Exchange Header File Version 1.0\r\n[Common Infos]\r\nDataFile=rec.eeg\r\nMarkerFile=rec.vmrk\r\n"
      "DataFormat=BINARY\r\nDataOrientation=MULTIPLEXED\r\nNumberOfChannels=" + std::to_string(kChan) +
      "\r\nSamplingInterval=5000\r\n[Binary Infos]\r\nBinaryFormat=IEEE_FLOAT_32\r\n[Channel Infos]\r\n";
  for (int c = 0; c < kChan; ++c) h += "Ch" + std::to_string(c + 1) + "=E" + std::to_string(c) + ",,1,uV\r\n";
  Write(d / "rec.vhdr", h);
  std::string m = "Brain Vision Data Exchange Marker File, Version 1.0\r\n[Marker Infos]\r\n"
                  "Mk1=New Segment,,1,1,0,20200101000000000000\r\n";
  int i = 2;
  for (const auto& [s, t] : r.events)
    m += "Mk" + std::to_string(i++) + "=Stimulus," + Name(t) + "," + std::to_string(s + 1) + ",1,0\r\n";
  Write(d / "rec.vmrk", m);
  std::ofstream(d / "rec.eeg", std::ios::binary)
      .write(reinterpret_cast<const char*>(r.data.data()), static_cast<std::streamsize>(r.data.size() * 4));
}

void WriteNative(const Dir& d, const Recording& r) {
  ecCntWriter w;
  w.EventList.SetSamplingRate(static_cast<float>(kRate));
  w.Initialize(kChan, kSamples, static_cast<float>(kRate));
  for (int c = 0; c < kChan; ++c) w.psChannel[c] = "E" + std::to_string(c);
  for (int k = 0; k < kSamples; ++k)
    for (int c = 0; c < kChan; ++c) w.p2fData[k][c] = r.data[static_cast<std::size_t>(k) * kChan + c];
  for (const auto& [s, t] : r.events) {
    ecEvent e(Name(t), s, s);
    e.SetType(ecEvent::kTypeUsable);
    w.EventList.AppendOneEvent(e);
  }
  w.Write(d / "rec_native");  // rec_native.bin and its header
}

#ifdef ERVM_HAVE_EDFLIB
// EDF+ or BDF+ in records of one second, physical range of each channel just
// around its data, events as annotations of duration 0.
void WriteEdfPlus(const std::string& path, const Recording& r, bool bBdf) {
  const int h = edfopen_file_writeonly(path.c_str(), bBdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS, kChan);
  ASSERT_GE(h, 0) << path;
  // Several events per record: room for them in the annotation signals.
  ASSERT_EQ(edf_set_number_of_annotation_signals(h, 8), 0);
  for (int c = 0; c < kChan; ++c) {
    edf_set_samplefrequency(h, c, kRate);
    edf_set_physical_maximum(h, c, r.hi[c] + 0.01);
    edf_set_physical_minimum(h, c, r.lo[c] - 0.01);
    edf_set_digital_maximum(h, c, bBdf ? 8388607 : 32767);
    edf_set_digital_minimum(h, c, bBdf ? -8388608 : -32768);
    edf_set_label(h, c, ("E" + std::to_string(c)).c_str());
    edf_set_physical_dimension(h, c, "uV");
  }
  std::vector<double> buf(kRate);
  for (int rec = 0; rec < kSeconds; ++rec)
    for (int c = 0; c < kChan; ++c) {
      for (int k = 0; k < kRate; ++k) buf[k] = r.data[static_cast<std::size_t>(rec * kRate + k) * kChan + c];
      ASSERT_EQ(edfwrite_physical_samples(h, buf.data()), 0);
    }
  for (const auto& [s, t] : r.events) edfwrite_annotation_utf8(h, s * (10000 / kRate), 0, Name(t));
  ASSERT_EQ(edfclose_file(h), 0);
}

// The same samples as a discontinuous EDF+ file: records from kGapRecord on
// start kGapSeconds later than the records before them end, and the events
// there are annotated at those later times. EDFlib writes continuous files
// only, so the header and the records' time-keeping annotations are changed
// afterwards (same lengths: two-digit onsets stay two-digit).
constexpr int kGapRecord = 45, kGapSeconds = 10;

// vExtra: further annotations (onset in units of 100 us of the file's own
// time, after the gap, and text).
void WriteEdfPlusD(const std::string& path, const Recording& r,
                   const std::vector<std::pair<long long, std::string>>& vExtra = {}) {
  const int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, kChan);
  ASSERT_GE(h, 0) << path;
  ASSERT_EQ(edf_set_number_of_annotation_signals(h, 8), 0);
  for (int c = 0; c < kChan; ++c) {
    edf_set_samplefrequency(h, c, kRate);
    edf_set_physical_maximum(h, c, r.hi[c] + 0.01);
    edf_set_physical_minimum(h, c, r.lo[c] - 0.01);
    edf_set_digital_maximum(h, c, 32767);
    edf_set_digital_minimum(h, c, -32768);
    edf_set_label(h, c, ("E" + std::to_string(c)).c_str());
  }
  std::vector<double> buf(kRate);
  for (int rec = 0; rec < kSeconds; ++rec)
    for (int c = 0; c < kChan; ++c) {
      for (int k = 0; k < kRate; ++k) buf[k] = r.data[static_cast<std::size_t>(rec * kRate + k) * kChan + c];
      ASSERT_EQ(edfwrite_physical_samples(h, buf.data()), 0);
    }
  for (const auto& [s, t] : r.events) {
    const long long shift = s >= kGapRecord * kRate ? kGapSeconds * 10000LL : 0;
    edfwrite_annotation_utf8(h, s * (10000 / kRate) + shift, 0, Name(t));
  }
  for (const auto& [onset, text] : vExtra) edfwrite_annotation_utf8(h, onset, 0, text.c_str());
  ASSERT_EQ(edfclose_file(h), 0);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(bytes.compare(192, 5, "EDF+C"), 0);
  bytes.replace(192, 5, "EDF+D");
  std::size_t at = 0;  // records in order: each search starts after the last change
  for (int rec = kGapRecord; rec < kSeconds; ++rec) {
    const std::string from = "+" + std::to_string(rec) + "\x14\x14", to = "+" + std::to_string(rec + kGapSeconds) + "\x14\x14";
    ASSERT_EQ(from.size(), to.size());
    at = bytes.find(from, at);
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, from.size(), to);
    at += to.size();
  }
  std::ofstream(path, std::ios::binary) << bytes;
}
#endif

std::string Config(const std::string& sRecording) {
  return "[recording]\nfile = \"" + sRecording +
         "\"\npadding = 0.02\n[output]\nfolder = \"out\"\nname = \"t\"\n[estimation]\ncriterion = 0.001\n"
         "[test]\nreplications = 0\n"
         "[[input]]\nname = \"A\"\n[[input]]\nname = \"B\"\n"
         "[[basis]]\nname = \"lat\"\ntype = \"legendre\"\nstart = 0.0\nstop = 0.3\nfunctions = 16\n"
         "[[kernel]]\nname = \"A\"\ninputs = [\"A\"]\nbases = [\"lat\"]\nstage = 1\n"
         "[[kernel]]\nname = \"B\"\ninputs = [\"B\"]\nbases = [\"lat\"]\nstage = 1\n";
}

struct Result {
  std::vector<std::vector<float>> kernel[2];  // [type][channel][latency]
  int occasions[2] = {0, 0};
};

// Estimates from the recording in the folder `sub` of d.
Result Estimate(const Dir& d, const std::string& sRecording) {
  Result res;
  fs::remove_all(d.p / "out");
  Write(d / "a.toml", Config(sRecording));
  const std::string log = d / "log";
  const int rc = Shell(std::string(ERVM_BINARY) + " estimate " + (d / "a.toml") + " --quiet > " + log + " 2>&1");
  EXPECT_EQ(rc, 0) << sRecording << ": " << ReadAll(log);
  if (rc != 0) return res;
  const nlohmann::json j = nlohmann::json::parse(ReadAll(d / "out/summary.json"));
  for (const auto& k : j["kernels"]) {
    const std::string name = k["name"];
    for (int t = 0; t < 2; ++t)
      if (name.find(Name(t)) != std::string::npos && k["stage"].get<int>() > 0) res.occasions[t] = k["occasions"];
  }
  for (int t = 0; t < 2; ++t) {
    ecAverage<float> avg;
    ecAvgFileReader::Read(d / (std::string("out/t_Kernel01_") + Name(t) + ".bin"), avg);
    for (int c = 0; c < avg.WorkingData.nrow(); ++c) {
      std::vector<float> v(static_cast<std::size_t>(avg.GetNumPoints()));
      for (int l = 0; l < avg.GetNumPoints(); ++l) v[l] = avg.WorkingData[c][l];
      res.kernel[t].push_back(v);
    }
  }
  return res;
}

// Largest difference between two results relative to the largest value.
double RelativeDifference(const Result& a, const Result& b) {
  double dMax = 0, dRef = 0;
  for (int t = 0; t < 2; ++t) {
    if (a.kernel[t].size() != b.kernel[t].size()) return 1e30;
    for (std::size_t c = 0; c < a.kernel[t].size(); ++c) {
      if (a.kernel[t][c].size() != b.kernel[t][c].size()) return 1e30;
      for (std::size_t l = 0; l < a.kernel[t][c].size(); ++l) {
        dMax = std::max(dMax, static_cast<double>(std::fabs(a.kernel[t][c][l] - b.kernel[t][c][l])));
        dRef = std::max(dRef, static_cast<double>(std::fabs(a.kernel[t][c][l])));
      }
    }
  }
  return dRef > 0 ? dMax / dRef : 1e30;
}

}  // namespace

TEST(FormatsEquivalence, EveryFormatGivesTheSameKernels) {
  Dir d;
  const Recording r = Simulate();
  int nA = 0;
  for (const auto& e : r.events) nA += e.second == 0;
  WriteBrainVision(d, r);
  WriteNative(d, r);
  ecBiosigConvertToGdf(d / "rec.vhdr", d / "rec_own.gdf");

  const Result ref = Estimate(d, "rec.vhdr");
  ASSERT_EQ(ref.kernel[0].size(), static_cast<std::size_t>(kChan));
  EXPECT_EQ(ref.occasions[0], nA);
  EXPECT_EQ(ref.occasions[1], static_cast<int>(r.events.size()) - nA);
  // The reference itself recovers the responses the recording was made with.
  for (int t = 0; t < 2; ++t) {
    double e = 0, n = 0;
    for (int c = 0; c < kChan; ++c)
      for (int l = 0; l < std::min<int>(kLat, static_cast<int>(ref.kernel[t][c].size())); ++l) {
        e += std::pow(ref.kernel[t][c][l] - Truth(t, c, l), 2);
        n += Truth(t, c, l) * Truth(t, c, l);
      }
    EXPECT_LT(std::sqrt(e / n), 0.15) << Name(t);
  }

  struct Case {
    std::string file;
    double tol;  // relative, from the format's quantization
  };
  std::vector<Case> cases = {{"rec_native.bin", 1e-5}, {"rec_own.gdf", 1e-5}};
  if (Shell("command -v save2gdf >/dev/null 2>&1") == 0) {
    ASSERT_EQ(Shell("save2gdf -f=GDF " + (d / "rec.vhdr") + " " + (d / "rec_biosig.gdf") + " >/dev/null 2>&1"), 0);
    cases.push_back({"rec_biosig.gdf", 1e-5});
  } else {
    ADD_FAILURE() << "save2gdf (biosig-tools) is not installed";
  }
#ifdef ERVM_HAVE_EDFLIB
  WriteEdfPlus(d / "rec.edf", r, false);
  WriteEdfPlus(d / "rec.bdf", r, true);
  cases.push_back({"rec.edf", 2e-3});  // 16 bits over the data's range
  cases.push_back({"rec.bdf", 1e-4});  // 24 bits
#else
  ADD_FAILURE() << "built without EDFlib: EDF+ and BDF+ not compared";
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Result res = Estimate(d, c.file);
    EXPECT_EQ(res.occasions[0], ref.occasions[0]);
    EXPECT_EQ(res.occasions[1], ref.occasions[1]);
    EXPECT_LT(RelativeDifference(ref, res), c.tol);
  }

#ifdef ERVM_HAVE_EDFLIB
  // Discontinuous: the gap is a segment boundary, so the few events whose
  // epochs would span it are not used; the kernels barely change.
  WriteEdfPlusD(d / "rec_d.edf", r);
  {
    auto run = OpenRecording(d / "rec_d.edf", "");
    std::vector<int> boundaries;
    int nPoints = 0;
    for (const ecEvent& e : run->EventList.Events()) {
      if (e.IsSegmentBoundary()) boundaries.push_back(e.GetBeginSample());
      else ++nPoints;
    }
    EXPECT_EQ(boundaries, std::vector<int>{kGapRecord * kRate});
    EXPECT_EQ(nPoints, static_cast<int>(r.events.size()));
  }
  const Result gap = Estimate(d, "rec_d.edf");
  const int nLost = ref.occasions[0] + ref.occasions[1] - gap.occasions[0] - gap.occasions[1];
  EXPECT_GE(nLost, 1);  // at least the event just before the gap
  EXPECT_LE(nLost, 4);
  EXPECT_LT(RelativeDifference(ref, gap), 0.1);
#endif
}

// An events file replaces the recording's events, but not the boundaries
// between its segments: those belong to the samples.
TEST(RecordingEvents, EventsFileTakesPrecedenceAndSegmentBoundariesStay) {
  Dir d;
  const Recording r = Simulate();
  WriteBrainVision(d, r);
  // A second segment starts at sample 6000 (marker position 6001).
  {
    std::ofstream m(d / "rec.vmrk", std::ios::app | std::ios::binary);
    m << "Mk9999=New Segment,,6001,1,0\r\n";
  }
  Write(d / "events.tsv", "onset\tduration\ttrial_type\n1.0\t0\tX\n40.0\t0\tX\n50.0\t2.0\tBAD_move\n");
  RecordingInfo info;
  auto run = OpenRecording(d / "rec.vhdr", d / "events.tsv", &info);
  EXPECT_EQ(info.sFormat, "BrainVision");
  std::vector<std::string> got;
  for (const ecEvent& e : run->EventList.Events())
    got.push_back(e.GetEventName() + "@" + std::to_string(e.GetBeginSample()) + (e.IsSegmentBoundary() ? "|" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"X@200", "New Segment@6000|", "X@8000", "BAD_move@10000"}));

  // Without the events file the markers count.
  auto own = OpenRecording(d / "rec.vhdr", "", &info);
  EXPECT_EQ(own->EventList.GetNumEvents(), static_cast<int>(r.events.size()) + 1);
}

// One join marked twice, by the recording itself or by the recording and an
// events file, is one segment boundary: the usable data are found on both
// sides of it, as with a single marker.
TEST(RecordingEvents, OneJoinMarkedTwiceIsOneBoundary) {
  const Recording r = Simulate();
  struct Case {
    std::string name;
    std::string sMarkers;  // appended to the BrainVision marker file
    std::string sTsv;      // rows of an events file, none when empty
    bool bNative = false;  // the native file set with two boundary events instead
    bool bEdfD = false;    // the discontinuous EDF+ file with a boundary annotation at its gap
    int iBoundary = 6000;
  };
  std::vector<Case> cases = {
      {"BrainVision New Segment and boundary comment",
       "Mk9998=New Segment,,6001,1,0\r\nMk9999=Comment,boundary,6001,1,0\r\n", ""},
      {"native set with two boundaries", "", "", true},
      {"events file boundary and recording New Segment", "Mk9999=New Segment,,6001,1,0\r\n",
       "30.0\t0\tboundary\n"},
      {"events file with two boundaries", "", "30.0\t0\tboundary\n30.0\t0\tBoundary\n"},
  };
#ifdef ERVM_HAVE_EDFLIB
  cases.push_back({"EDF+D gap and boundary annotation", "", "", false, true, kGapRecord * kRate});
#else
  ADD_FAILURE() << "built without EDFlib: EDF+D not checked";
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    std::string sRec = d / "rec.vhdr";
    if (c.bNative) {
      WriteNative(d, r);
      // Written again with the two boundaries, as a native set may hold them.
      ecEventList ev;
      ev.SetSamplingRate(static_cast<float>(kRate));
      for (int k = 0; k < 2; ++k) {
        ecEvent b("Boundary", c.iBoundary, c.iBoundary);
        b.SetSegmentBoundaryDefaults();
        ev.AppendOneEvent(b);
      }
      ASSERT_TRUE(ev.Write(d / "rec_native.bin.evt"));
      sRec = d / "rec_native.bin";
    } else if (c.bEdfD) {
#ifdef ERVM_HAVE_EDFLIB
      sRec = d / "rec_d.edf";
      WriteEdfPlusD(sRec, r, {{(kGapRecord + kGapSeconds) * 10000LL, "boundary"}});
#endif
    } else {
      WriteBrainVision(d, r);
      std::ofstream(d / "rec.vmrk", std::ios::app | std::ios::binary) << c.sMarkers;
    }
    std::string sTsv;
    if (!c.sTsv.empty()) {
      sTsv = d / "events.tsv";
      Write(sTsv, "onset\tduration\ttrial_type\n1.0\t0\tA\n" + c.sTsv);
    }
    auto run = OpenRecording(sRec, sTsv);
    std::vector<int> boundaries;
    for (const ecEvent& e : run->EventList.Events())
      if (e.IsSegmentBoundary()) boundaries.push_back(e.GetBeginSample());
    EXPECT_EQ(boundaries, std::vector<int>{c.iBoundary});

    ecDataSegments ds;
    try {
      ds.FindAvailableIntervals(run.get(), 0.02f);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    const std::vector<Int02>& v = ds.intAvailable.vInterval;
    EXPECT_EQ(v.size(), 2u);
    if (v.size() != 2u) continue;
    EXPECT_EQ(v[0].i1, 4);
    EXPECT_EQ(v[0].i2, c.iBoundary - 1);
    EXPECT_FALSE(v[0].bFlag);
    EXPECT_EQ(v[1].i1, c.iBoundary + 1);
    EXPECT_EQ(v[1].i2, kSamples - 5);
    EXPECT_TRUE(v[1].bFlag);
  }
}
