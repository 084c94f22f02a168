// Compares the demo's estimated first-order kernels with the responses the
// demo recording was made with, and with the plain average of the same
// epochs (no overlap correction), so a user sees what the correction buys.
//
// usage: demo_score RESULTS_DIR NAME DEMO_DIR
// Reads DEMO_DIR/truth_<K>.tsv, DEMO_DIR/demo.gdf and DEMO_DIR/events.tsv,
// and RESULTS_DIR/NAME_Kernel01_<K> for K = A, B.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecRunData.h"
#include "host/formats/ecAvgFileReader.h"
#include "host/formats/ecBiosigSource.h"
#include "host/formats/ecEventFiles.h"

namespace {

struct Truth {
  std::vector<std::string> vsChannel;
  std::vector<std::vector<double>> v;  // [latency][channel]
  double dStep = 0;                    // s between rows
};

Truth ReadTruth(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ecError("[demo_score] cannot open " + path);
  Truth t;
  std::string line, cell;
  std::getline(in, line);
  std::stringstream hs(line);
  std::getline(hs, cell, '\t');
  while (std::getline(hs, cell, '\t')) t.vsChannel.push_back(cell);
  std::vector<double> lat;
  while (std::getline(in, line)) {
    std::stringstream ls(line);
    std::getline(ls, cell, '\t');
    lat.push_back(std::stod(cell));
    std::vector<double> row;
    while (std::getline(ls, cell, '\t')) row.push_back(std::stod(cell));
    t.v.push_back(row);
  }
  t.dStep = lat.size() > 1 ? lat[1] - lat[0] : 0;
  return t;
}

// Relative error ||x - t|| / ||t|| over channels and the truth's latencies.
double RelError(const Truth& t, const std::vector<std::vector<double>>& x) {
  double e = 0, n = 0;
  for (std::size_t l = 0; l < t.v.size(); ++l)
    for (std::size_t c = 0; c < t.v[l].size(); ++c) {
      e += (x[l][c] - t.v[l][c]) * (x[l][c] - t.v[l][c]);
      n += t.v[l][c] * t.v[l][c];
    }
  return std::sqrt(e / n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: demo_score RESULTS_DIR NAME DEMO_DIR\n";
    return 2;
  }
  const std::string res = argv[1], name = argv[2], demo = argv[3];
  try {
    auto src = ecBiosigSource::Open(demo + "/demo.gdf");
    const double rate = 1.0 / src->SamplingInterval();
    ecEventList events;
    ecReadBidsEvents(demo + "/events.tsv", rate, src->NumSamples(), events);
    const int nChan = src->NumChannels();
    std::vector<float> all(static_cast<std::size_t>(nChan) * src->NumSamples());
    src->Read(0, src->NumSamples(), all.data());

    std::printf("%-8s %22s %22s\n", "kernel", "error of the kernel", "error of plain average");
    for (const std::string k : {"A", "B"}) {
      Truth t = ReadTruth(demo + "/truth_" + k + ".tsv");
      ecAverage<float> avg;
      ecAvgFileReader::Read(res + "/" + name + "_Kernel01_" + k + ".bin", avg);
      const double first = avg.GetFirstLatency();
      const double step = avg.GetSamplingInterval();
      std::vector<std::vector<double>> est(t.v.size(), std::vector<double>(t.vsChannel.size(), 0.0));
      std::vector<std::vector<double>> plain = est;
      // Estimated kernel at the truth's latencies, channels matched by label.
      for (std::size_t c = 0; c < t.vsChannel.size(); ++c) {
        int row = -1;
        for (int r = 0; r < avg.WorkingData.nrow(); ++r)
          if (avg.WorkingData.GetRowLabeledState(r).GetLabel() == t.vsChannel[c]) row = r;
        if (row < 0) throw ecError("[demo_score] channel " + t.vsChannel[c] + " missing in the kernel of " + k);
        for (std::size_t l = 0; l < t.v.size(); ++l) {
          const long i = std::lround((l * t.dStep - first) / step);
          if (i >= 0 && i < avg.GetNumPoints()) est[l][c] = avg.WorkingData[row][i];
        }
      }
      // Plain average of the epochs at every event of this type.
      int n = 0;
      for (const ecEvent& e : events.Events()) {
        if (e.GetEventName() != k) continue;
        const int s = e.GetBeginSample();
        if (s + static_cast<int>(t.v.size()) > src->NumSamples()) continue;
        ++n;
        for (std::size_t l = 0; l < t.v.size(); ++l)
          for (std::size_t c = 0; c < t.vsChannel.size(); ++c)
            plain[l][c] += all[c * static_cast<std::size_t>(src->NumSamples()) + s + l];
      }
      for (auto& row : plain)
        for (double& v : row) v /= n > 0 ? n : 1;
      std::printf("%-8s %21.1f%% %21.1f%%\n", k.c_str(), 100 * RelError(t, est), 100 * RelError(t, plain));
    }
    std::printf("(relative RMS difference from the true responses, over all channels and 0 .. 0.6 s)\n");
  } catch (const ecError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
