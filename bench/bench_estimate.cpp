// End-to-end estimation run on an EEG-sized recording: 64 channels at 500 Hz
// for 20 minutes, two event types of about 1800 events each with windows of
// -0.1 to 0.8 s that overlap heavily. Reports Initialize and EstimateKernels
// wall times, iterations, time per iteration, peak memory, and one plain
// averaging pass over the same epochs (no model subtraction) for comparison.
//
//   bench_estimate [criterion [float|double]]     (defaults 0.001, float)
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/ecArray.h"
#include "host/ecEvent.h"
#include "host/ecRecordingSource.h"
#include "host/ecRunData.h"
#include "kernels/ecKernel01.h"
#include "model/ecERVM.h"
#include "paramavg/ecParamAvg.h"

namespace {

constexpr double kRate = 500.0;
constexpr int kChan = 64;
// 600 000 samples per channel. The 500 repeats kRate, so the two must be changed together.
constexpr int kSamples = 500 * 60 * 20;
constexpr double kStart = -0.1, kStop = 0.8;

// A small generator with a fixed start value, so every run measures the same recording. The shift
// keeps the upper 53 bits, and dividing by 2^53 gives a number from 0 up to but not including 1.
struct Lcg {
  std::uint64_t s = 42;
  double Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// A sine under a Gaussian envelope centred at 0.25 s: 3 Hz for type 0, 4 Hz with reversed sign for
// type 1. Gain and phase change a little with the channel, so no two channels are equal.
double Response(int k, int c, double t) {
  const double env = std::exp(-((t - 0.25) * (t - 0.25)) / (2 * 0.1 * 0.1));
  return (k == 0 ? 1.0 : -0.7) * (1.0 + 0.01 * c) * env *
         std::sin(2 * M_PI * (3 + k) * t + 0.05 * c);
}

// Adds the response of every event to the data, so overlapping windows sum, and counts the events
// of each type in nEvents, which the caller must set to zero.
std::unique_ptr<ecContinuous<float>> MakeRecording(int nEvents[2]) {
  Lcg rng;
  std::vector<std::vector<float>> data(kChan, std::vector<float>(kSamples, 0.0f));
  ecEventList ev;
  // The casts cut towards zero: o is int(-50.5) = -50, and n is int(450.5) + 1 = 451, which counts
  // both ends of the window.
  const int o = static_cast<int>(kStart * kRate - 0.5),
            n = static_cast<int>((kStop - kStart) * kRate + 0.5) + 1;
  auto place = [&](int k, int e) {
    ecEvent x(k == 0 ? "S1" : "S2", e, e);
    x.SetType(ecEvent::kTypeUsable);
    ev.AppendOneEvent(x);
    ++nEvents[k];
    for (int t = 0; t < n; ++t) {
      const int s = e + o + t;
      // The last windows can run past the end of the recording; their outer samples are dropped.
      if (s < 0 || s >= kSamples) continue;
      const double lat = (o + t) / kRate;
      for (int c = 0; c < kChan; ++c)
        data[c][static_cast<std::size_t>(s)] += static_cast<float>(Response(k, c, lat));
    }
  };
  // One S1 about every 0.66 s, an S2 0.2 .. 0.45 s after it: ~1800 of each.
  for (double t = 0.5; t < 1199.0; t += 0.66) {
    // The jitter is at most 0.1 s either way, so S1 events lie at least about 0.46 s apart. S2
    // follows its S1 by less than 0.45 s, and the events are thus appended in time order.
    const int e1 = static_cast<int>((t + 0.2 * (rng.Next() - 0.5)) * kRate);
    place(0, e1);
    place(1, e1 + static_cast<int>((0.2 + 0.25 * rng.Next()) * kRate));
  }
  // Uniform noise between -0.25 and 0.25, drawn after all events are placed.
  for (auto& row : data)
    for (float& x : row) x += static_cast<float>(0.5 * (rng.Next() - 0.5));
  std::vector<std::string> labels;
  for (int c = 0; c < kChan; ++c) {
    char s[16];
    std::snprintf(s, sizeof s, "E%d", c + 1);
    labels.emplace_back(s);
  }
  auto src = std::make_unique<ecMemorySource>(std::move(data), std::move(labels), 1.0 / kRate,
                                              std::move(ev));
  return std::make_unique<ecContinuous<float>>(std::move(src));
}

// Sets up one first-order kernel per event type. The parts are linked by name, so "S1", "S2" and
// "win" must match the event names and the basis below. Both kernels share one Legendre basis of 8
// functions.
ecmlPar_Vtx_VolterraK Block(float fCriterion) {
  ecmlPar_Vtx_VolterraK p;
  for (const char* s : {"S1", "S2"}) {
    Par_Vtx_InputVariable iv;
    iv.sName = s;
    p.vInputVariable.push_back(iv);
    Par_Vtx_Kernel k;
    k.sName = std::string("K_") + s;
    k.nStage = 1;
    k.nOrder = 1;
    k.vsInputVariable = {s};
    k.vsBasisFunctions = {"win"};
    p.vKernel.push_back(k);
  }
  Par_Vtx_BasisFunctions bf;
  bf.sName = "win";
  bf.sType = "legendre";
  bf.fStartLatency = static_cast<float>(kStart);
  bf.fStopLatency = static_cast<float>(kStop);
  bf.nFunctions = 8;
  p.vBasisFunctions = {bf};
  p.fPadding = 0.1f;
  p.bSubtractModel = true;
  p.fCriterionFDM = fCriterion;
  return p;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// One plain averaging pass of every kernel over its full occasions: the
// epochs read from the data store and accumulated, nothing subtracted.
template <class T>
double PlainPass(ecERVM<T>& model) {
  // Allocation and setup fall inside the timed span, along with reading and accumulating.
  const auto t0 = std::chrono::steady_clock::now();
  for (ecKernel<T>* k : model.m_vpKernel) {
    const auto& occ = k->m_OccFull.vInterval;
    // The buffer is sized from the first occasion and reused, so the list must not be empty and
    // all occasions must have the same length.
    const int nLat = occ[0].i2 - occ[0].i1 + 1;
    ecParamAvg pa;
    pa.m_nN = static_cast<int>(occ.size());
    pa.m_nK = 1;
    pa.m_nChan = static_cast<int>(model.m_vChannel.size());
    pa.m_nLat = nLat;
    float** epoch = nullptr;
    ecArray::Alloc(epoch, pa.m_nChan, nLat);
    pa.AlphaSetup(false);
    for (const Int02& iv : occ) {
      model.m_Segments.GetEpoch(epoch, iv.i1, iv.i2);
      pa.AlphaAccumulate(epoch);
    }
    ecArray::Free(epoch);
  }
  return Seconds(t0, std::chrono::steady_clock::now());
}

template <class T>
void Run(const char* sType, float fCriterion) {
  int nEvents[2] = {0, 0};
  // The recording is made before the first clock reading, so its cost is in none of the times.
  auto run = MakeRecording(nEvents);
  ecmlPar_Vtx_VolterraK par = Block(fCriterion);
  ecERVM<T> model;
  const auto t0 = std::chrono::steady_clock::now();
  model.Initialize(nullptr, &par, run.get());
  const auto t1 = std::chrono::steady_clock::now();
  model.EstimateKernels();
  const auto t2 = std::chrono::steady_clock::now();
  // Needs the occasions found by the model, so it comes after t2 and stays out of the estimation
  // time.
  const double dPlain = PlainPass(model);

  // Taken from the convergence record of the first kernel; the time per iteration below is divided
  // by this count.
  const int nIter = static_cast<int>(model.m_vpKernel[0]->m_vfConvergence.size());
  const double dEst = Seconds(t1, t2);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "ecERVM<%s>: %d channels, %d samples at %.0f Hz, events %d + %d, window %.1f..%.1f s\n",
      sType, kChan, kSamples, kRate, nEvents[0], nEvents[1], kStart, kStop);
  std::printf("  full occasions        %zu + %zu\n",
              model.m_vpKernel[0]->m_OccFull.vInterval.size(),
              model.m_vpKernel[1]->m_OccFull.vInterval.size());
  std::printf("  Initialize            %.3f s\n", Seconds(t0, t1));
  std::printf(
      "  EstimateKernels       %.3f s, %d iterations (criterion %g, last measures %g, %g)\n", dEst,
      nIter, fCriterion, model.m_vpKernel[0]->m_vfConvergence.back(),
      model.m_vpKernel[1]->m_vfConvergence.empty() ? -1.0
                                                   : model.m_vpKernel[1]->m_vfConvergence.back());
  std::printf("  per iteration         %.3f s\n", dEst / nIter);
  std::printf("  plain averaging pass  %.3f s  (iteration / plain pass = %.2f)\n", dPlain,
              dEst / nIter / dPlain);
  // Linux gives ru_maxrss in kilobytes, hence the division. It is the peak of the whole process,
  // with the making of the recording and the plain pass included.
  std::printf("  peak memory (RSS)     %.1f MB\n", ru.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const float fCriterion = argc > 1 ? std::strtof(argv[1], nullptr) : 0.001f;
  // Any other second argument, or none, selects float.
  if (argc > 2 && std::string(argv[2]) == "double")
    Run<double>("double", fCriterion);
  else
    Run<float>("float", fCriterion);
  return 0;
}
