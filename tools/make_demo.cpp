// Writes the demo recording in examples/demo/: a 16-channel, 250 Hz, 4-minute
// GDF recording (through BioSig's writer) with known responses to two event
// types whose responses overlap heavily, plus noise; its events.tsv; and the
// true responses (truth_A.tsv, truth_B.tsv: one row per latency, one column
// per channel) that the demo compares the estimated kernels with.
//
// usage: make_demo OUTDIR
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecRandom.h"
#include "host/formats/ecBiosigSource.h"

namespace {
const char* kLabels[] = {"Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "C3",
                         "Cz",  "C4",  "P3", "Pz", "P4", "O1", "Oz", "O2"};
constexpr int kChan = 16;
constexpr double kRate = 250.0;
constexpr int kSeconds = 240;
constexpr double kWindow = 0.6;  // response length, s
constexpr int kLat = static_cast<int>(kWindow * kRate);

// Response of type t at channel c and latency l (samples), in microvolts:
// a few Gaussian components with smooth topographies; 0 at both window ends.
double Truth(int t, int c, int l) {
  const double x = l / kRate;
  const double front = 1.0 - c / double(kChan - 1);  // 1 at Fp1, 0 at O2
  const double back = 1.0 - front;
  auto g = [&](double mu, double sd) { return std::exp(-0.5 * (x - mu) * (x - mu) / (sd * sd)); };
  double v = 0;
  if (t == 0) {
    v = 3.0 * back * g(0.10, 0.02) - 4.0 * (0.3 + front) * g(0.17, 0.03) + 5.0 * (0.2 + back) * g(0.33, 0.06);
  } else {
    v = -3.0 * front * g(0.12, 0.025) + 4.0 * (0.5 + back) * g(0.22, 0.04) - 2.5 * g(0.42, 0.05);
  }
  const double taper = std::sin(M_PI * l / (kLat - 1));  // exact 0 at the ends
  return v * taper;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_demo OUTDIR\n";
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path out = argv[1];
  fs::create_directories(out);
  const int nSamp = static_cast<int>(kSeconds * kRate);

  ecRandom rng;
  rng.Initialize(20261222u);
  // Events: A or B with equal probability, onsets 0.25 .. 0.55 s apart, so
  // every response overlaps with the next one or two.
  std::vector<std::pair<int, int>> events;  // (sample, type)
  for (double t = 1.0; t < kSeconds - 1.0 - kWindow; t += rng.Uniform(0.25, 0.55))
    events.emplace_back(static_cast<int>(std::floor(t * kRate + 0.5)), rng.FlipCoin(0.5) ? 1 : 0);

  std::vector<float> data(static_cast<std::size_t>(nSamp) * kChan, 0.0f);  // multiplexed
  for (auto [s, t] : events)
    for (int l = 0; l < kLat && s + l < nSamp; ++l)
      for (int c = 0; c < kChan; ++c) data[static_cast<std::size_t>(s + l) * kChan + c] += static_cast<float>(Truth(t, c, l));
  // Noise: AR(1) background (slow drift-like) plus white noise, per channel.
  for (int c = 0; c < kChan; ++c) {
    double ar = 0;
    for (int k = 0; k < nSamp; ++k) {
      ar = 0.95 * ar + rng.Gaussian(0.0, 1.0);
      data[static_cast<std::size_t>(k) * kChan + c] += static_cast<float>(0.6 * ar + rng.Gaussian(0.0, 2.0));
    }
  }

  // BrainVision in a scratch folder, then GDF through BioSig's writer.
  const fs::path tmp = out / ".make_demo_tmp";
  fs::create_directories(tmp);
  {
    std::ofstream h(tmp / "demo.vhdr", std::ios::binary);
    h << "Brain Vision Data Exchange Header File Version 1.0\r\n\r\n[Common Infos]\r\nCodepage=UTF-8\r\n"
         "DataFile=demo.eeg\r\nMarkerFile=demo.vmrk\r\nDataFormat=BINARY\r\nDataOrientation=MULTIPLEXED\r\n"
      << "NumberOfChannels=" << kChan << "\r\nSamplingInterval=" << 1e6 / kRate
      << "\r\n\r\n[Binary Infos]\r\nBinaryFormat=IEEE_FLOAT_32\r\n\r\n[Channel Infos]\r\n";
    for (int c = 0; c < kChan; ++c) h << "Ch" << c + 1 << "=" << kLabels[c] << ",,1,\xC2\xB5V\r\n";
    std::ofstream m(tmp / "demo.vmrk", std::ios::binary);
    m << "Brain Vision Data Exchange Marker File, Version 1.0\r\n\r\n[Common Infos]\r\nCodepage=UTF-8\r\n"
         "DataFile=demo.eeg\r\n\r\n[Marker Infos]\r\nMk1=New Segment,,1,1,0,20261222000000000000\r\n";
    std::ofstream(tmp / "demo.eeg", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
  }
  try {
    ecBiosigConvertToGdf((tmp / "demo.vhdr").string(), (out / "demo.gdf").string());
  } catch (const ecError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  fs::remove_all(tmp);

  std::ofstream ev(out / "events.tsv");
  ev << "onset\tduration\ttrial_type\tsample\n";
  char buf[64];
  for (auto [s, t] : events) {
    std::snprintf(buf, sizeof buf, "%.4f", s / kRate);
    ev << buf << "\t0\t" << (t == 0 ? "A" : "B") << "\t" << s << "\n";
  }
  for (int t = 0; t < 2; ++t) {
    std::ofstream tr(out / (t == 0 ? "truth_A.tsv" : "truth_B.tsv"));
    tr << "latency_s";
    for (int c = 0; c < kChan; ++c) tr << "\t" << kLabels[c];
    tr << "\n";
    for (int l = 0; l < kLat; ++l) {
      std::snprintf(buf, sizeof buf, "%.3f", l / kRate);
      tr << buf;
      for (int c = 0; c < kChan; ++c) {
        std::snprintf(buf, sizeof buf, "\t%.5f", Truth(t, c, l));
        tr << buf;
      }
      tr << "\n";
    }
  }
  std::cout << "wrote " << (out / "demo.gdf").string() << " with " << events.size() << " events\n";
  return 0;
}
