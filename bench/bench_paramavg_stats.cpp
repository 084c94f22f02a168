// Randomization test of the averaging engine on an EEG-sized second-order
// kernel: 1000 replications of 2000 epochs, 64 channels, 8 latency basis
// vectors, 3 polynomial terms.
#include <benchmark/benchmark.h>

#include <cmath>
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

// The data-driven latency basis of the same kernel at 500 latencies, from
// the sums and cross-products of one pass over 300 epochs.
void BM_LatencyBasis(benchmark::State& state) {
  constexpr int kLat = 500, kN = 300;
  ecParamAvg pa;
  pa.m_nChan = kChan;
  pa.m_nLat = kLat;
  pa.m_Rho.resize(kN, 1);
  for (int n = 0; n < kN; ++n) pa.m_Rho[n][0] = 0.2f + 0.003f * float(n % 200);
  pa.m_bSetKfromB = true;
  pa.m_nK = kK;
  pa.Initialize();
  std::vector<float> epoch(std::size_t(kChan) * kLat);
  std::vector<float*> rows(kChan);
  for (int c = 0; c < kChan; ++c) rows[c] = epoch.data() + std::size_t(c) * kLat;
  std::uint32_t s = 99u;
  pa.AlphaSetup(true);
  for (int n = 0; n < kN; ++n) {
    for (int c = 0; c < kChan; ++c)
      for (int l = 0; l < kLat; ++l) {
        s = s * 1664525u + 1013904223u;
        const float noise = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
        const float t = static_cast<float>(l) / kLat;
        rows[c][l] = (1.0f + pa.m_Rho[n][0]) * std::sin(12.0f * t) * (1.0f + 0.01f * c) + noise;
      }
    pa.AlphaAccumulate(rows.data());
  }
  for (auto _ : state) {
    pa.LatencyBasisPLSNR();
    benchmark::DoNotOptimize(pa.m_LatBasis[0][0]);
  }
  state.counters["R"] = pa.m_nR;
}
BENCHMARK(BM_LatencyBasis)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
