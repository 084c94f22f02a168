// The kernels' occasion searches and their Model on a long recording with
// 20 000 events: 2 channels at 250 Hz, events every 0.3 .. 0.7 s, a segment
// boundary every 1000 events.
//
// Model is called once per epoch of every kernel in every iteration of the
// estimation, for the epoch's own window and excluding its own piece, as the
// Model benchmarks do.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/ecRecordingSource.h"
#include "host/ecRunData.h"
#include "kernels/ecInputVariable.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"

namespace {

constexpr int kEvents = 20000;
constexpr double kRate = 250.0;
constexpr int kChan = 2;

// The using declaration makes the pair search public in this struct, so that a benchmark can time
// it by itself.
template <class T>
struct Pairs02 : ecKernel02<T> {
  using ecKernel02<T>::MakeCandidateEventPairs;
};

// Holds the data and every definition the kernels point to. segments keeps working with the
// addresses of vChannel and estimation, so the object has to stay where it was built.
struct Recording {
  Recording() {
    std::uint32_t s = 2024u;
    auto next = [&s]() {
      // The 32-bit product wraps by design. The upper 24 bits divided by 2^24 give a number from 0
      // up to but not including 1, the same series in every run.
      s = s * 1664525u + 1013904223u;
      return static_cast<double>(s >> 8) / static_cast<double>(1u << 24);
    };
    ecEventList list;
    double t = 1.0;
    for (int i = 0; i < kEvents; ++i) {
      // The mean step is 0.5 s, so 20 000 events span about 10 000 s, or 2.5 million samples per
      // channel.
      t += 0.3 + 0.4 * next();
      ecEvent e("A", int(t * kRate), int(t * kRate));
      e.SetType(ecEvent::kTypeUsable);
      list.AppendOneEvent(e);
      // True for i = 999, 1999 and so on, which gives 20 boundaries. Each lies 0.05 s after its
      // event and the next event is at least 0.3 s away, so the list stays in time order.
      if (i % 1000 == 999) {
        ecEvent b("Boundary", int((t + 0.05) * kRate), int((t + 0.05) * kRate));
        b.SetSegmentBoundaryDefaults();
        list.AppendOneEvent(b);
      }
    }
    // The 2 s tail leaves room for the windows of the last event.
    nSamp = int((t + 2.0) * kRate);
    std::vector<std::vector<float>> data(kChan, std::vector<float>(std::size_t(nSamp)));
    for (int c = 0; c < kChan; ++c)
      for (int k = 0; k < nSamp; ++k) data[c][k] = float(std::sin(0.01 * k * (c + 1)));
    auto src = std::make_unique<ecMemorySource>(
        std::move(data), std::vector<std::string>{"C1", "C2"}, 1.0 / kRate, std::move(list));
    run = std::make_unique<ecContinuous<float>>(std::move(src));
    available = ecIntervals(nSamp);
    available.nPadding = 0;
    // Interval ends are inclusive, hence nSamp - 1. The whole recording is one interval, used for
    // both available and estimation.
    available.vInterval.emplace_back(0, nSamp - 1);
    estimation = available;
    vChannel = {0, 1};
    segments.InitializeData(run.get(), &vChannel, &estimation);
    ivPar.sName = "A";
    iv.m_pPar = &ivPar;
    lambda = {};
    lambda.sName = "lam";
    lambda.sType = "legendre";
    lambda.fStartLatency = -0.1f;
    lambda.fStopLatency = 0.5f;
    lambda.nFunctions = 4;
    // Starts as a copy of lambda, so only the fields that differ are set below.
    sigma = lambda;
    sigma.sName = "sig";
    sigma.fStartLatency = 0.1f;
    sigma.fStopLatency = 1.0f;
    sigma.nFunctions = 2;
    sigma.fKappaThresh = 0.01f;
  }
  std::unique_ptr<ecContinuous<float>> run;
  int nSamp = 0;
  ecIntervals available, estimation;
  std::vector<int> vChannel;
  ecDataSegments segments;
  Par_Vtx_InputVariable ivPar;
  ecInputVariable iv;
  Par_Vtx_BasisFunctions lambda, sigma;
};

// Built on the first call and then shared. The benchmarks reach it while setting up, before their
// timed loops start.
Recording& Rec() {
  static Recording r;
  return r;
}

struct First {
  First() {
    Recording& r = Rec();
    par.sName = "K1";
    par.nStage = 1;
    par.nOrder = 1;
    k.m_pIV = &r.iv;
    // The definition has to be in place before the timing is set, and the timing before the sample
    // count is read. Initialize comes last, when all of these are known.
    k.m_BasisFunctions.pDef = &r.lambda;
    k.m_BasisFunctions.SetTimingParameters(float(kRate));
    k.m_nSamp = k.m_BasisFunctions.GetTotalSamples();
    k.Initialize(&par, r.run.get(), &r.available, &r.vChannel, &r.segments);
  }
  Par_Vtx_Kernel par;
  ecKernel01<float> k;
};

struct Second {
  Second() {
    Recording& r = Rec();
    par.sName = "K2";
    par.nStage = 1;
    par.nOrder = 2;
    par.vfAnchor = {0.5f};
    k.m_pIV1 = k.m_pIV2 = &r.iv;
    // Points to this object's own sigma, which is filled two lines further down, before anything
    // reads it. A copy of the struct would still point into the original.
    k.m_SigmaBasis.pDef = &sigma;
    k.m_LambdaBasis.pDef = &r.lambda;
    sigma = r.sigma;
    k.m_SigmaBasis.SetTimingParameters(float(kRate));
    k.m_LambdaBasis.SetTimingParameters(float(kRate));
    k.m_nSampSigma = k.m_SigmaBasis.GetTotalSamples();
    k.m_nSampLambda = k.m_LambdaBasis.GetTotalSamples();
    k.Initialize(&par, r.run.get(), &r.available, &r.vChannel, &r.segments);
  }
  Par_Vtx_Kernel par;
  Par_Vtx_BasisFunctions sigma;
  Pairs02<float> k;
};

// One epoch model per call: the window of full occasion n, its own piece left out.
template <class K>
void RunModel(benchmark::State& state, K& k) {
  const int nF = int(k.m_OccFull.vInterval.size());
  const int nLat = k.m_OccFull.vInterval[0].i2 - k.m_OccFull.vInterval[0].i1 + 1;
  std::vector<float> buf(std::size_t(kChan) * nLat);
  // One pointer per channel into a single block; the list is written out for kChan = 2 and must
  // grow with it.
  float* rows[kChan] = {buf.data(), buf.data() + nLat};
  int n = 0;
  for (auto _ : state) {
    const Int02& occ = k.m_OccFull.vInterval[std::size_t(n)];
    // n is both the occasion whose window is modelled and the index of the piece to leave out.
    k.Model(rows, true, occ.i1, occ.i2, n);
    benchmark::DoNotOptimize(buf.data());
    // Goes through the occasions in turn and wraps, so the time is an average over the recording
    // and not that of one window.
    n = (n + 1) % nF;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Kernel01_FindZOccasions(benchmark::State& state) {
  First f;
  // Setup lies outside the loop, so only the search is timed.
  for (auto _ : state) f.k.FindZOccasions();
  state.counters["pieces"] = double(f.k.m_vOccZ.size());
}
BENCHMARK(BM_Kernel01_FindZOccasions)->Unit(benchmark::kMillisecond);

void BM_Kernel01_Model(benchmark::State& state) {
  First f;
  f.k.FindZOccasions();
  f.k.GenerateBasisFunctions();
  f.k.FindZOccasions();
  for (int c = 0; c < kChan; ++c) {
    ecVector<float> v(f.k.m_nBasis);
    // Weights 1, 1/2, 1/3 and so on give a kernel that is not zero without running an estimation.
    for (int b = 0; b < f.k.m_nBasis; ++b) v[b] = 1.0f / float(1 + b);
    f.k.SetParameters(c, v);
  }
  // Must follow SetParameters, so that the expanded kernel reflects the weights just set.
  f.k.Expand();
  RunModel(state, f.k);
}
BENCHMARK(BM_Kernel01_Model)->Unit(benchmark::kMicrosecond);

// For comparison: the same calls answered by a walk over every piece.
void BM_Kernel01_ModelWalkAllPieces(benchmark::State& state) {
  First f;
  f.k.GenerateBasisFunctions();
  f.k.FindZOccasions();
  for (int c = 0; c < kChan; ++c) {
    ecVector<float> v(f.k.m_nBasis);
    for (int b = 0; b < f.k.m_nBasis; ++b) v[b] = 1.0f / float(1 + b);
    f.k.SetParameters(c, v);
  }
  f.k.Expand();
  auto& k = f.k;
  const int nF = int(k.m_OccFull.vInterval.size());
  const int nLat = k.m_nSamp;
  std::vector<float> buf(std::size_t(kChan) * nLat);
  float* rows[kChan] = {buf.data(), buf.data() + nLat};
  int n = 0;
  for (auto _ : state) {
    const Int02& occ = k.m_OccFull.vInterval[std::size_t(n)];
    // The piece that belongs to occasion n, skipped in the loop below just as Model leaves it out.
    const int x = k.GetMapOccFIP(n);
    const int ps = k.m_pSegments->Samp_to_Padded(occ.i1);
    const int pe = k.m_pSegments->Samp_to_Padded(occ.i2);
    // Every call visits every piece, so its cost grows with the length of the recording even
    // though few pieces overlap the window.
    for (int j = 0; j < int(k.m_vOccZ.size()); ++j) {
      if (j == x) continue;
      const OccZ& o = k.m_vOccZ[std::size_t(j)];
      // Both intervals are in padded samples with inclusive ends, hence the - 1. A negative i1
      // means that they do not overlap.
      const Int02 ov =
          k.OverlapInterval(Int02(o.iPadded, o.iPadded + o.nSamples - 1), Int02(ps, pe));
      if (ov.i1 < 0) continue;
      // Sample p is column p - ps of the window and latency iLatIndex + p - iPadded of the kernel.
      // With iPadded 1000, iLatIndex 0 and ps 1100, p = 1100 takes latency 100 into column 0.
      for (int p = ov.i1; p <= ov.i2; ++p)
        for (int c = 0; c < kChan; ++c)
          rows[c][p - ps] -= k.m_p2HNew[c][o.iLatIndex + p - o.iPadded];
    }
    benchmark::DoNotOptimize(buf.data());
    n = (n + 1) % nF;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Kernel01_ModelWalkAllPieces)->Unit(benchmark::kMicrosecond);

void BM_Kernel02_CandidatePairs(benchmark::State& state) {
  Second s;
  std::vector<Int02> v;
  for (auto _ : state) s.k.MakeCandidateEventPairs(v, true);
  // v is reused from call to call; the counter shows its size after the last one.
  state.counters["pairs"] = double(v.size());
}
BENCHMARK(BM_Kernel02_CandidatePairs)->Unit(benchmark::kMillisecond);

void BM_Kernel02_FindZOccasions(benchmark::State& state) {
  Second s;
  for (auto _ : state) s.k.FindZOccasions();
  state.counters["pieces"] = double(s.k.m_vOccZ.size());
}
BENCHMARK(BM_Kernel02_FindZOccasions)->Unit(benchmark::kMillisecond);

void BM_Kernel02_Model(benchmark::State& state) {
  Second s;
  Recording& r = Rec();
  // The steps build on each other: the occasions, the design matrix from them, then one pass that
  // accumulates the epochs. Only after that does the kernel have averages to model with.
  s.k.FindZOccasions();
  s.k.ParamAvg_SetupDesignMatrix();
  ecParamAvg* pa = s.k.m_pParamAvg;
  pa->AlphaSetup(false);
  const int nLat = s.k.m_nSampLambda;
  std::vector<float> ep(std::size_t(kChan) * nLat);
  float* rows[kChan] = {ep.data(), ep.data() + nLat};
  // An epoch counts only if GetEpoch reports success, so rows left over from the previous occasion
  // are not added twice.
  for (const Int02& occ : s.k.m_OccFull.vInterval)
    if (r.segments.GetEpoch(rows, occ.i1, occ.i2)) pa->AlphaAccumulate(rows);
  RunModel(state, s.k);
}
BENCHMARK(BM_Kernel02_Model)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above; --benchmark_filter picks some of them
// by name.
BENCHMARK_MAIN();
