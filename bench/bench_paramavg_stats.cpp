// Randomization test of the averaging engine on an EEG-sized second-order
// kernel: 1000 replications of 2000 epochs, 64 channels, 8 latency basis
// vectors, 3 polynomial terms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "host/ecRandom.h"
#include "paramavg/ecParamAvg.h"

namespace {

constexpr int kRepl = 1000;
constexpr int kEpochs = 2000;
constexpr int kChan = 64;
constexpr int kR = 8;
constexpr int kK = 3;

// The epochs as the kernel hands them over: already reduced to the basis.
struct Reduced {
  Reduced() : data(std::size_t(kEpochs) * kChan * kR) {
    std::uint32_t s = 2468u;
    for (float& x : data) {
      s = s * 1664525u + 1013904223u;
      x = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    rows.resize(std::size_t(kEpochs) * kChan);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = data.data() + i * kR;
    for (int n = 0; n < kEpochs; ++n) epochs.push_back(rows.data() + std::size_t(n) * kChan);
  }
  std::vector<float> data;
  std::vector<float*> rows;
  std::vector<float**> epochs;
};

Reduced& Data() {
  static Reduced d;
  return d;
}

ecParamAvg Engine() {
  ecParamAvg pa;
  pa.m_nChan = kChan;
  pa.m_nLat = 2 * kR;
  pa.m_nR = kR;
  pa.m_Rho.resize(kEpochs, 1);
  for (int n = 0; n < kEpochs; ++n) pa.m_Rho[n][0] = 0.2f + 0.001f * float(n % 700);
  pa.m_bSetKfromB = true;
  pa.m_nK = kK;
  pa.Initialize();
  return pa;
}

// The calling sequence one epoch at a time, as a kernel drives it.
void BM_ReplicationsEpochByEpoch(benchmark::State& state) {
  Reduced& d = Data();
  ecParamAvg pa = Engine();
  for (auto _ : state) {
    ecRandom random;
    random.Initialize(0);
    pa.AlphaDistrSetup(kRepl);
    for (int i = 0; i < kRepl; ++i) {
      pa.m_nAccumulated = 0;
      for (int n = 0; n < kEpochs; ++n) {
        float fSign = 1.0f;
        if (i > 0 && random.FlipCoin(0.5)) fSign = -1.0f;
        pa.AlphaDistrAccumulate(i, d.epochs[n], fSign);
      }
    }
    benchmark::DoNotOptimize(pa.m_p4fAlphaDistrSum[kRepl - 1][0][0][0]);
  }
}
BENCHMARK(BM_ReplicationsEpochByEpoch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same replications in one call: blocked, on 1 thread or one per processor (0).
void BM_ReplicationsBatch(benchmark::State& state) {
  Reduced& d = Data();
  ecParamAvg pa = Engine();
  const int nThreads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    pa.AlphaDistrRandomize(kRepl, d.epochs.data(), kEpochs, nThreads);
    benchmark::DoNotOptimize(pa.m_p4fAlphaDistrSum[kRepl - 1][0][0][0]);
  }
}
BENCHMARK(BM_ReplicationsBatch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uncorrected significance and the gamma-FWER p-values of the 1536 cells.
void BM_SignificanceAndFWER(benchmark::State& state) {
  Reduced& d = Data();
  ecParamAvg pa = Engine();
  pa.AlphaDistrRandomize(kRepl, d.epochs.data(), kEpochs, 0);
  for (auto _ : state) {
    pa.AlphaDistrSignificanceUncorr();
    pa.AlphaDistrPValFWER(0.05f);
    benchmark::DoNotOptimize(pa.m_p4fAlphaDistrSum[kRepl + 2][0][0][0]);
  }
}
BENCHMARK(BM_SignificanceAndFWER)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
