// End to end: a continuous recording built from known first-order responses
// to two event types at jittered, heavily overlapping onsets, estimated by
// the stage-wise averaging and compared with the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ModelFixture.h"
#include "kernels/ecKernel01.h"

using namespace modeltest;

namespace {

constexpr double kRate = 250.0;
constexpr int kSamples = 250 * 80;  // 80 s
constexpr int kOffset = -25;        // -0.1 s
constexpr int kLen = 151;           // -0.1 .. 0.5 s
constexpr int kChan = 3;

// Reproducible uniform numbers in [0, 1).
struct Lcg {
  std::uint64_t s;
  double Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  double Gauss() {
    const double u1 = std::max(Next(), 1e-12), u2 = Next();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

// The true response of type k on channel c at latency index t.
float Truth(int k, int c, int t) {
  const double s = (t + kOffset) / kRate;  // seconds after the event
  const double env = std::exp(-((s - 0.15) * (s - 0.15)) / (2 * 0.08 * 0.08));
  if (k == 0) return static_cast<float>((c + 1) * env * std::sin(2 * M_PI * 4 * s + 0.3 * c));
  return static_cast<float>((1.5 - 0.5 * c) * env * std::cos(2 * M_PI * 6 * s) + 0.2);
}

struct Recording {
  std::unique_ptr<ecContinuous<float>> run;
  int nEvents[2] = {0, 0};
};

// S1 about every 0.6 s (jittered by +-0.15 s); S2 0.12 .. 0.36 s after each S1,
// so that every window overlaps two to three others.
Recording Make(double dNoise) {
  Lcg rng{12345};
  std::vector<std::vector<float>> data(kChan, std::vector<float>(kSamples, 0.0f));
  ecEventList ev;
  Recording r;
  auto place = [&](int k, int e) {
    ev.AppendOneEvent(PointEvent(k == 0 ? "S1" : "S2", e));
    ++r.nEvents[k];
    for (int t = 0; t < kLen; ++t) {
      const int s = e + kOffset + t;
      if (s < 0 || s >= kSamples) continue;
      for (int c = 0; c < kChan; ++c) data[c][static_cast<std::size_t>(s)] += Truth(k, c, t);
    }
  };
  for (double t = 0.5; t < 79.0; t += 0.6) {
    const int e1 = static_cast<int>((t + 0.3 * (rng.Next() - 0.5)) * kRate);
    const int e2 = e1 + static_cast<int>((0.12 + 0.24 * rng.Next()) * kRate);
    place(0, e1);
    place(1, e2);
  }
  if (dNoise > 0)
    for (auto& row : data)
      for (float& x : row) x += static_cast<float>(dNoise * rng.Gauss());
  auto src = std::make_unique<ecMemorySource>(
      std::move(data), std::vector<std::string>{"Fz", "Cz", "Pz"}, 1.0 / kRate, std::move(ev));
  r.run = std::make_unique<ecContinuous<float>>(std::move(src));
  return r;
}

// Relative L1 error of both kernels' waveforms against the truth.
template <class T>
double RelError(ecERVM<T>& model) {
  double dErr = 0, dNorm = 0;
  for (int k = 0; k < 2; ++k) {
    auto* p = dynamic_cast<ecKernel01<T>*>(model.m_vpKernel[static_cast<std::size_t>(k)]);
    EXPECT_NE(p, nullptr);
    EXPECT_NE(p->m_p2HNew, nullptr);
    if (p == nullptr || p->m_p2HNew == nullptr) return 1e9;
    for (int c = 0; c < kChan; ++c)
      for (int t = 0; t < kLen; ++t) {
        dErr += std::fabs(static_cast<double>(p->m_p2HNew[c][t]) - Truth(k, c, t));
        dNorm += std::fabs(Truth(k, c, t));
      }
  }
  return dErr / dNorm;
}

template <class T>
class EndToEndTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(EndToEndTest, Types);

TYPED_TEST(EndToEndTest, WithoutNoiseTheEstimatesConvergeToTheTrueResponses) {
  Recording r = Make(0.0);
  ASSERT_GT(r.nEvents[0], 100);
  ecmlPar_Vtx_VolterraK par = TwoFirstOrderKernels(true, 1e-4f);
  ecERVM<TypeParam> model;
  model.Initialize(nullptr, &par, r.run.get());
  model.EstimateKernels();
  ASSERT_TRUE(model.m_bEstimated);
  EXPECT_LT(RelError(model), 1e-3);
  // Stopped by convergence, well before the iteration limit.
  const std::size_t nIter = model.m_vpKernel[0]->m_vfConvergence.size();
  EXPECT_LT(nIter, 50u);
  EXPECT_LT(model.m_vpKernel[0]->m_vfConvergence.back(), 1e-4f);
  EXPECT_LT(model.m_vpKernel[1]->m_vfConvergence.back(), 1e-4f);
}

TYPED_TEST(EndToEndTest, WithNoiseModelSubtractionBeatsPlainAveraging) {
  Recording r = Make(0.5);
  ecmlPar_Vtx_VolterraK parSub = TwoFirstOrderKernels(true, 1e-3f);
  ecERVM<TypeParam> sub;
  sub.Initialize(nullptr, &parSub, r.run.get());
  sub.EstimateKernels();
  EXPECT_LT(sub.m_vpKernel[0]->m_vfConvergence.size(), 50u);

  // Without subtraction the first pass is the plain average and nothing
  // changes after it.
  ecmlPar_Vtx_VolterraK parPlain = TwoFirstOrderKernels(false, 1e-3f);
  ecERVM<TypeParam> plain;
  plain.Initialize(nullptr, &parPlain, r.run.get());
  plain.EstimateKernels();
  EXPECT_EQ(plain.m_vpKernel[0]->m_vfConvergence.size(), 2u);

  const double dSub = RelError(sub), dPlain = RelError(plain);
  EXPECT_LT(dSub, 0.4 * dPlain) << "subtraction " << dSub << ", plain " << dPlain;
  EXPECT_LT(dSub, 0.2);
}

}  // namespace
