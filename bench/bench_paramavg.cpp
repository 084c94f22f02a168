// Streaming passes of the averaging engines on an EEG-sized kernel:
// 2000 epochs of 64 channels by 500 latencies.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "host/ecParallel.h"
#include "paramavg/ecParamAvg.h"
#include "paramavg/ecParamAvgN.h"

namespace {

constexpr int kEpochs = 2000;
constexpr int kChan = 64;
constexpr int kLat = 500;
// Distinct epochs cycled through a pass (8 MB, more than the caches hold), so
// the pass reads its data from memory as the model's epochs would.
constexpr int kPool = 64;

struct EpochPool {
  EpochPool() : data(std::size_t(kPool) * kChan * kLat) {
    std::uint32_t s = 12345u;
    for (float& x : data) {
      s = s * 1664525u + 1013904223u;
      x = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    rows.resize(std::size_t(kPool) * kChan);
    for (int e = 0; e < kPool; ++e)
      for (int c = 0; c < kChan; ++c)
        rows[std::size_t(e) * kChan + c] = data.data() + (std::size_t(e) * kChan + c) * kLat;
  }
  float** Epoch(int n) { return rows.data() + std::size_t(n % kPool) * kChan; }
  std::vector<float> data;
  std::vector<float*> rows;
};

EpochPool& Pool() {
  static EpochPool pool;
  return pool;
}

ecParamAvg FirstOrderEngine() {
  ecParamAvg pa;
  pa.m_nN = kEpochs;
  pa.m_nK = 1;
  pa.m_nChan = kChan;
  pa.m_nLat = kLat;
  return pa;
}

ecParamAvg SecondOrderEngine(int nK) {
  ecParamAvg pa;
  pa.m_Rho.resize(kEpochs, 1);
  for (int n = 0; n < kEpochs; ++n) pa.m_Rho[n][0] = 0.05f + 0.001f * (n % 700);
  pa.m_bSetKfromB = true;
  pa.m_nK = nK;
  pa.m_nChan = kChan;
  pa.m_nLat = kLat;
  pa.Initialize();
  return pa;
}

void Pass(benchmark::State& state, ecParamAvg& pa, bool bSCP) {
  EpochPool& pool = Pool();
  for (auto _ : state) {
    pa.AlphaSetup(bSCP);
    for (int n = 0; n < kEpochs; ++n) pa.AlphaAccumulate(pool.Epoch(n));
    benchmark::DoNotOptimize(pa.m_p3fAlphaSum[0][0][0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kEpochs * kChan * kLat * 4);
  state.counters["epochs/s"] =
      benchmark::Counter(double(state.iterations()) * kEpochs, benchmark::Counter::kIsRate);
}

// One full pass with a single constant term: the first-order kernel's pass.
void BM_PassK1(benchmark::State& state) {
  ecParamAvg pa = FirstOrderEngine();
  Pass(state, pa, false);
}
BENCHMARK(BM_PassK1)->Unit(benchmark::kMillisecond);

// One full pass with three polynomial terms (second-order kernel).
void BM_PassK3(benchmark::State& state) {
  ecParamAvg pa = SecondOrderEngine(3);
  Pass(state, pa, false);
}
BENCHMARK(BM_PassK3)->Unit(benchmark::kMillisecond);

// One full pass with latency cross-products (the pass before the latency
// basis): a rank-64 update of a 500 x 500 upper triangle per epoch.
void BM_PassK1WithCrossProducts(benchmark::State& state) {
  ecParamAvg pa = FirstOrderEngine();
  Pass(state, pa, true);
}
BENCHMARK(BM_PassK1WithCrossProducts)->Unit(benchmark::kMillisecond);

// The cross-product update alone, per epoch, and the scalar triple loop it
// replaces, for comparison.
void BM_CrossProductsBlocked(benchmark::State& state) {
  EpochPool& pool = Pool();
  std::vector<float> c(std::size_t(kLat) * kLat);
  std::vector<float*> rows(kLat);
  for (int l = 0; l < kLat; ++l) rows[l] = c.data() + std::size_t(l) * kLat;
  int n = 0;
  for (auto _ : state) {
    ecParamAvg::AccumulateSCP(rows.data(), pool.Epoch(n++), kChan, kLat);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kChan * kLat * (kLat + 1) / 2);
}
BENCHMARK(BM_CrossProductsBlocked)->Unit(benchmark::kMicrosecond);

// The same at smaller sizes, where the tiles across the diagonal and at the
// edges are a large part of the matrix (argument: latencies).
void BM_CrossProductsBlockedSize(benchmark::State& state) {
  EpochPool& pool = Pool();
  const int nLat = static_cast<int>(state.range(0));
  std::vector<float> c(std::size_t(nLat) * nLat);
  std::vector<float*> rows(nLat);
  for (int l = 0; l < nLat; ++l) rows[l] = c.data() + std::size_t(l) * nLat;
  int n = 0;
  for (auto _ : state) {
    ecParamAvg::AccumulateSCP(rows.data(), pool.Epoch(n++), kChan, nLat);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kChan * nLat * (nLat + 1) / 2);
}
BENCHMARK(BM_CrossProductsBlockedSize)
    ->ArgName("lat")
    ->Arg(20)
    ->Arg(45)
    ->Arg(100)
    ->Arg(451)
    ->Unit(benchmark::kMicrosecond);

void BM_CrossProductsScalarLoop(benchmark::State& state) {
  EpochPool& pool = Pool();
  std::vector<float> c(std::size_t(kLat) * kLat);
  std::vector<float*> rows(kLat);
  for (int l = 0; l < kLat; ++l) rows[l] = c.data() + std::size_t(l) * kLat;
  int n = 0;
  for (auto _ : state) {
    float** y = pool.Epoch(n++);
    for (int ch = 0; ch < kChan; ++ch)
      for (int l = 0; l < kLat; ++l) {
        const float x = y[ch][l];
        for (int l2 = l; l2 < kLat; ++l2) rows[l][l2] += y[ch][l2] * x;
      }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kChan * kLat * (kLat + 1) / 2);
}
BENCHMARK(BM_CrossProductsScalarLoop)->Unit(benchmark::kMicrosecond);

// A pass fed in batches, as the estimation feeds it: 2000 epochs of 64
// channels by 450 latencies in batches of 250. Arguments: cross-products
// (0/1), terms K, threads (0: all cores).
constexpr int kBatchLat = 450;
constexpr int kBatch = 250;

struct BatchPool {
  BatchPool() : data(std::size_t(kPool) * kChan * kBatchLat) {
    std::uint32_t s = 54321u;
    for (float& x : data) {
      s = s * 1664525u + 1013904223u;
      x = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    rows.resize(std::size_t(kPool) * kChan);
    for (int e = 0; e < kPool; ++e)
      for (int c = 0; c < kChan; ++c)
        rows[std::size_t(e) * kChan + c] = data.data() + (std::size_t(e) * kChan + c) * kBatchLat;
  }
  float** Epoch(int n) { return rows.data() + std::size_t(n % kPool) * kChan; }
  std::vector<float> data;
  std::vector<float*> rows;
};

void BM_BatchPass(benchmark::State& state) {
  static BatchPool pool;
  const bool bSCP = state.range(0) != 0;
  const int nK = static_cast<int>(state.range(1));
  ecParallel::SetThreads(static_cast<int>(state.range(2)));
  ecParamAvg pa;
  pa.m_nChan = kChan;
  pa.m_nLat = kBatchLat;
  if (nK == 1) {
    pa.m_nN = kEpochs;
    pa.m_nK = 1;
  } else {
    pa.m_Rho.resize(kEpochs, 1);
    for (int n = 0; n < kEpochs; ++n) pa.m_Rho[n][0] = 0.05f + 0.001f * (n % 700);
    pa.m_bSetKfromB = true;
    pa.m_nK = nK;
    pa.Initialize();
  }
  std::vector<float**> batch(kBatch);
  for (auto _ : state) {
    pa.AlphaSetup(bSCP);
    for (int n0 = 0; n0 < kEpochs; n0 += kBatch) {
      for (int i = 0; i < kBatch; ++i) batch[i] = pool.Epoch(n0 + i);
      pa.AlphaAccumulateBatch(batch.data(), kBatch);
    }
    benchmark::DoNotOptimize(pa.m_p3fAlphaSum[0][0][0]);
  }
  ecParallel::SetThreads(0);
  state.counters["epochs/s"] =
      benchmark::Counter(double(state.iterations()) * kEpochs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchPass)
    ->ArgNames({"scp", "K", "threads"})
    ->Args({0, 1, 1})
    ->Args({0, 1, 0})
    ->Args({0, 3, 1})
    ->Args({0, 3, 0})
    ->Args({1, 1, 1})
    ->Args({1, 1, 0})
    ->Args({1, 1, 2})
    ->Args({1, 1, 4})
    ->Args({1, 1, 8})
    ->Args({1, 3, 1})
    ->Args({1, 3, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The data-driven latency basis after a pass with cross-products (three
// terms, 300 epochs of 64 channels by 450 latencies with a response that
// grows with the measure).
struct BasisEngine {
  BasisEngine() : data(std::size_t(kN) * kChan * kBatchLat), rows(std::size_t(kN) * kChan) {
    std::uint32_t s = 777u;
    for (int n = 0; n < kN; ++n)
      for (int c = 0; c < kChan; ++c) {
        float* p = data.data() + (std::size_t(n) * kChan + c) * kBatchLat;
        rows[std::size_t(n) * kChan + c] = p;
        for (int l = 0; l < kBatchLat; ++l) {
          s = s * 1664525u + 1013904223u;
          const float noise = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
          p[l] = noise + 0.5f * (1.0f + 0.01f * n) * std::sin(0.05f * l * (1 + c % 3));
        }
      }
    pa.m_Rho.resize(kN, 1);
    for (int n = 0; n < kN; ++n) pa.m_Rho[n][0] = 0.5f + 0.01f * n;
    pa.m_bSetKfromB = true;
    pa.m_nK = 3;
    pa.m_nChan = kChan;
    pa.m_nLat = kBatchLat;
    pa.Initialize();
    pa.AlphaSetup(true);
    std::vector<float**> v(kN);
    for (int n = 0; n < kN; ++n) v[n] = rows.data() + std::size_t(n) * kChan;
    pa.AlphaAccumulateBatch(v.data(), kN);
  }
  static constexpr int kN = 300;
  std::vector<float> data;
  std::vector<float*> rows;
  ecParamAvg pa;
};

BasisEngine& Basis() {
  static BasisEngine b;
  return b;
}

// Argument: threads (0: all cores).
void BM_LatencyBasis(benchmark::State& state) {
  BasisEngine& b = Basis();
  ecParallel::SetThreads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    b.pa.LatencyBasisPLSNR07(0.001f, 1.2f);
    benchmark::DoNotOptimize(b.pa.m_LatBasis[0][0]);
  }
  ecParallel::SetThreads(0);
  state.counters["R"] = b.pa.m_nR;
  state.counters["reduced"] = b.pa.m_nLatReduced;
}
BENCHMARK(BM_LatencyBasis)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Basis coefficients of every channel of the 300 epochs: row by row, and all
// rows in one call (argument: threads, 0 = all cores).
void BM_L2BRowByRow(benchmark::State& state) {
  BasisEngine& b = Basis();
  if (b.pa.m_nR < 1) b.pa.LatencyBasisPLSNR07(0.001f, 1.2f);
  std::vector<float> out(std::size_t(b.rows.size()) * b.pa.m_nR);
  for (auto _ : state) {
    for (std::size_t i = 0; i < b.rows.size(); ++i)
      b.pa.LatencyBasis_L2B(b.rows[i], out.data() + i * b.pa.m_nR);
    benchmark::DoNotOptimize(out[0]);
  }
  state.counters["R"] = b.pa.m_nR;
}
BENCHMARK(BM_L2BRowByRow)->Unit(benchmark::kMillisecond);

void BM_L2BRows(benchmark::State& state) {
  BasisEngine& b = Basis();
  if (b.pa.m_nR < 1) b.pa.LatencyBasisPLSNR07(0.001f, 1.2f);
  ecParallel::SetThreads(static_cast<int>(state.range(0)));
  std::vector<float> out(std::size_t(b.rows.size()) * b.pa.m_nR);
  std::vector<float*> outRows(b.rows.size());
  for (std::size_t i = 0; i < b.rows.size(); ++i) outRows[i] = out.data() + i * b.pa.m_nR;
  for (auto _ : state) {
    b.pa.LatencyBasis_L2B(b.rows.data(), outRows.data(), static_cast<int>(b.rows.size()));
    benchmark::DoNotOptimize(out[0]);
  }
  ecParallel::SetThreads(0);
}
BENCHMARK(BM_L2BRows)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The normal-equations engine's pass with one term.
void BM_PassNormalEquationsK1(benchmark::State& state) {
  ecParamAvgN pn;
  pn.m_Rho.resize(kEpochs, 1);
  for (int n = 0; n < kEpochs; ++n) pn.m_Rho[n][0] = 0.05f + 0.001f * (n % 700);
  pn.m_fKappaThresh = 1e6f;
  pn.m_nChan = kChan;
  pn.m_nLat = kLat;
  pn.Initialize();
  EpochPool& pool = Pool();
  for (auto _ : state) {
    pn.AccumulationSetup(false);
    for (int n = 0; n < kEpochs; ++n) pn.Accumulate(pool.Epoch(n));
    benchmark::DoNotOptimize(pn.m_p3fBeta[0][0][0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kEpochs * kChan * kLat * 4);
}
BENCHMARK(BM_PassNormalEquationsK1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
