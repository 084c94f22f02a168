// Scores the first-order kernels of an `ervm estimate` result against the
// true responses of a simulated recording: the relative RMS error
// ||estimate - truth|| / ||truth|| per event type, over every channel and
// every latency of the truth, and over all types together.
//
// usage: score_kernels RESULTS_DIR NAME SIM_DIR
// SIM_DIR holds info.json and truth.f32 (little-endian float32,
// [type][channel][latency], latency l at sample window_samples[0] + l from
// the event); the kernel of type T is RESULTS_DIR/NAME_Kernel01_T.bin.
// Prints one JSON line: {"rel_err": {T: e, ...}, "rel_err_all": e, "uncovered": n}
// where "uncovered" counts truth latencies that the kernel does not reach
// (scored as 0 there).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecRunData.h"
#include "host/formats/ecAvgFileReader.h"

namespace {

std::vector<float> ReadTruth(const std::string& path, std::size_t nExpected) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw ecError("[score_kernels] cannot read " + path);
  if (size != nExpected * sizeof(float))
    throw ecError("[score_kernels] " + path + " has " + std::to_string(size) + " bytes, info.json says " +
                  std::to_string(nExpected * sizeof(float)));
  std::vector<float> v(nExpected);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(size));
  if (!in) throw ecError("[score_kernels] cannot read " + path);
  return v;  // the machines we run on are little-endian, like the file
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: score_kernels RESULTS_DIR NAME SIM_DIR\n";
    return 2;
  }
  const std::string res = argv[1], name = argv[2], sim = argv[3];
  try {
    std::ifstream jf(sim + "/info.json");
    if (!jf) throw ecError("[score_kernels] cannot open " + sim + "/info.json");
    const nlohmann::json info = nlohmann::json::parse(jf);
    const double rate = info.at("rate").get<double>();
    const int nChan = info.at("n_channels").get<int>();
    const int nLat = info.at("n_latencies").get<int>();
    const int latMin = info.at("window_samples").at(0).get<int>();
    const auto names = info.at("type_names").get<std::vector<std::string>>();
    const auto labels = info.at("channel_names").get<std::vector<std::string>>();
    if (nChan <= 0 || nLat <= 0 || rate <= 0 || labels.size() != static_cast<std::size_t>(nChan) ||
        names.empty() || nChan > 100000 || nLat > 10000000)
      throw ecError("[score_kernels] " + sim + "/info.json: inconsistent sizes");
    const std::size_t perType = static_cast<std::size_t>(nChan) * nLat;
    const std::vector<float> truth = ReadTruth(sim + "/truth.f32", names.size() * perType);

    nlohmann::json out;
    double eAll = 0, nAll = 0;
    long uncovered = 0;
    for (std::size_t t = 0; t < names.size(); ++t) {
      ecAverage<float> avg;
      ecAvgFileReader::Read(res + "/" + name + "_Kernel01_" + names[t] + ".bin", avg);
      const double first = avg.GetFirstLatency();
      const double step = avg.GetSamplingInterval();
      double e = 0, n = 0;
      for (int c = 0; c < nChan; ++c) {
        int row = -1;
        for (int r = 0; r < avg.WorkingData.nrow(); ++r)
          if (avg.WorkingData.GetRowLabeledState(r).GetLabel() == labels[c]) row = r;
        if (row < 0) throw ecError("[score_kernels] channel " + labels[c] + " missing in the kernel of " + names[t]);
        const float* tr = truth.data() + t * perType + static_cast<std::size_t>(c) * nLat;
        for (int l = 0; l < nLat; ++l) {
          const long i = std::lround(((latMin + l) / rate - first) / step);
          double x = 0;
          if (i >= 0 && i < avg.GetNumPoints()) x = avg.WorkingData[row][i];
          else ++uncovered;
          e += (x - tr[l]) * (x - tr[l]);
          n += double(tr[l]) * tr[l];
        }
      }
      out["rel_err"][names[t]] = std::sqrt(e / n);
      eAll += e;
      nAll += n;
    }
    out["rel_err_all"] = std::sqrt(eAll / nAll);
    out["uncovered"] = uncovered;
    std::cout << out.dump() << "\n";
  } catch (const ecError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "[score_kernels] " << e.what() << "\n";
    return 1;
  }
  return 0;
}
