/*
 * Tests ecRandom at three levels: exact sequences for fixed seeds, statistics of many draws, and
 * the errors for bad arguments. Seeds are fixed, so the statistical tests give the same result on
 * each run, and their tolerances, mostly about five standard errors, only need rethinking when the
 * generator or a transform changes. Measure supplies the moments that are compared with theory.
 * Draws advance the state of the generator, so the order and number of calls after Initialize are
 * part of what a stored sequence means.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecRandom.h"

// The stored sequences below pin the generator down on every platform: the raw
// outputs were computed from the published splitmix64 and xoshiro256**
// definitions by a separate implementation, the transformed values were
// recorded once from this one. A change to any of them changes every
// simulation and randomization result, so it must be deliberate.

TEST(Random, RawOutputMatchesPublishedGenerator) {
  struct Case {
    std::uint32_t nSeed;
    std::uint64_t vExpected[6];
  };
  const Case cases[] = {
      {0u,
       {0x99ec5f36cb75f2b4ull, 0xbf6e1f784956452aull, 0x1a5f849d4933e6e0ull, 0x6aa594f1262d2d2cull,
        0xbba5ad4a1f842e59ull, 0xffef8375d9ebcacaull}},
      {12345u,
       {0xbe6a36374160d49bull, 0x214aaa0637a688c6ull, 0xf69d16de9954d388ull, 0x0c60048c4e96e033ull,
        0x8e2076aeed51c648ull, 0x02bbcc1c1fc50f84ull}},
  };
  for (const Case& c : cases) {
    ecRandom r;
    r.Initialize(c.nSeed);
    for (std::uint64_t e : c.vExpected) EXPECT_EQ(r.Raw(), e) << "seed " << c.nSeed;
  }
}

TEST(Random, SameSeedGivesSameValuesAndDefaultSeedIsZero) {
  ecRandom a, b, c;
  a.Initialize(77u);
  b.Initialize(77u);
  c.Initialize(78u);
  int nDiffer = 0;
  for (int i = 0; i < 100; ++i) {
    const double x = a.Uniform();
    EXPECT_EQ(x, b.Uniform());
    // Adds 1 when the neighbouring seed gives another value. The limit of 95 out of 100 leaves
    // room for chance matches while still catching seeds that lead to the same sequence.
    nDiffer += x != c.Uniform();
  }
  EXPECT_GT(nDiffer, 95);
  // Re-initializing restarts the sequence.
  a.Initialize(77u);
  b.Initialize(77u);
  EXPECT_EQ(a.Gaussian(0, 1), b.Gaussian(0, 1));
  // Three ways to reach seed 0: no call to Initialize at all, an explicit 0, and the default
  // argument. The value v is drawn once per round because a second call to zero.Raw() would move
  // on to the next output.
  ecRandom fresh, zero, none;
  zero.Initialize(0u);
  none.Initialize();
  for (int i = 0; i < 10; ++i) {
    const std::uint64_t v = zero.Raw();
    EXPECT_EQ(fresh.Raw(), v);
    EXPECT_EQ(none.Raw(), v);
  }
}

TEST(Random, TransformsMatchStoredSequences) {
  ecRandom r;
  r.Initialize(12345u);
  for (double e :
       {0.7438081631565894, 0.13004553462783452, 0.9633344930128545, 0.048340114836345816})
    EXPECT_EQ(r.Uniform(), e);
  // Seeding again before each block keeps the blocks independent: a transform that starts using
  // more raw values breaks its own list and not the ones after it.
  r.Initialize(12345u);
  // EXPECT_DOUBLE_EQ accepts a difference of up to 4 units in the last place, whereas the uniform
  // values above must match to the bit.
  for (double e : {0.38264563425510895, 0.027694542068353228, -0.8245283486377718,
                   -0.21394329608105755, 1.4899047994828611, -0.13283173605170692})
    EXPECT_DOUBLE_EQ(r.Gaussian(0, 1), e);
  r.Initialize(12345u);
  for (int e : {3, 1, 2, 7, 3, 2, 0, 0}) EXPECT_EQ(r.Poisson(3.5), e);
  r.Initialize(12345u);
  for (int e : {262, 293, 252, 232, 245, 264, 230, 248}) EXPECT_EQ(r.Poisson(250.0), e);
  r.Initialize(12345u);
  for (int e : {4, 5, 5, 6, 5, 5, 2, 5, 5, 4}) EXPECT_EQ(r.IntegerRange(1, 6), e);
  r.Initialize(12345u);
  // The list agrees with a coin that is true when a uniform draw lies below p: the first four
  // uniforms for this seed, 0.74, 0.13, 0.96 and 0.05, go with 0, 1, 0, 1.
  for (int e : {0, 1, 0, 1, 0, 1, 1, 1, 1, 0}) EXPECT_EQ(r.FlipCoin(0.5) ? 1 : 0, e);
  r.Initialize(12345u);
  for (double e :
       {1.0138472710341766, 0.89302835195947128, 0.93358413197414658, 0.98734803903343871})
    EXPECT_DOUBLE_EQ(r.Gaussian(1.0, 0.5, 0.8, 1.1), e);
}

namespace {
struct Moments {
  double mean = 0, var = 0, skew = 0, kurt = 0;
};
// Takes the mean in a first pass and the central moments about it in a second, dividing by n and
// not n - 1. For {0, 0, 0, 4} the mean is 1, the variance 3, the skewness 6 / 3^1.5 = 1.15 and the
// kurtosis 21 / 9 = 2.33. The kurtosis is not reduced by 3, so a normal distribution gives 3. The
// input must not be empty, and equal values make skewness and kurtosis 0 / 0.
Moments Measure(const std::vector<double>& v) {
  Moments m;
  for (double x : v) m.mean += x;
  m.mean /= double(v.size());
  double m2 = 0, m3 = 0, m4 = 0;
  for (double x : v) {
    const double d = x - m.mean;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  m2 /= double(v.size());
  m3 /= double(v.size());
  m4 /= double(v.size());
  m.var = m2;
  m.skew = m3 / std::pow(m2, 1.5);
  m.kurt = m4 / (m2 * m2);
  return m;
}
// Sets how tight the tolerances can be. The mean of this many uniforms has a standard error of
// 0.289 / sqrt(200000) = 0.00065, so a band of 0.004 is about six of them. Fewer draws would call
// for wider bands.
constexpr int kDraws = 200000;
}  // namespace

TEST(Random, UniformHasFlatMoments) {
  ecRandom r;
  r.Initialize(1u);
  std::vector<double> v(kDraws), w(kDraws);
  for (int i = 0; i < kDraws; ++i) {
    v[i] = r.Uniform();
    ASSERT_GE(v[i], 0.0);
    ASSERT_LT(v[i], 1.0);
    w[i] = r.Uniform(-2.0, 6.0);
    ASSERT_GE(w[i], -2.0);
    ASSERT_LT(w[i], 6.0);
  }
  const Moments m = Measure(v), mw = Measure(w);
  EXPECT_NEAR(m.mean, 0.5, 0.004);
  EXPECT_NEAR(m.var, 1.0 / 12, 0.001);
  EXPECT_NEAR(m.skew, 0.0, 0.02);
  EXPECT_NEAR(mw.mean, 2.0, 0.03);
  // A uniform of width w has variance w * w / 12, here with w = 6 - (-2) = 8.
  EXPECT_NEAR(mw.var, 64.0 / 12, 0.06);
}

TEST(Random, GaussianHasNormalMoments) {
  ecRandom r;
  r.Initialize(2u);
  std::vector<double> v(kDraws);
  for (double& x : v) x = r.Gaussian(2.0, 3.0);
  const Moments m = Measure(v);
  EXPECT_NEAR(m.mean, 2.0, 0.03);
  // The standard error of the variance is 9 * sqrt(2 / 200000) = 0.028, so 0.15 is a little over
  // five of them.
  EXPECT_NEAR(m.var, 9.0, 0.15);
  EXPECT_NEAR(m.skew, 0.0, 0.03);
  EXPECT_NEAR(m.kurt, 3.0, 0.06);
  // A negative SD (as log-scale callers may pass) gives the same distribution.
  for (double& x : v) x = r.Gaussian(-1.0, -0.5);
  const Moments n = Measure(v);
  EXPECT_NEAR(n.mean, -1.0, 0.005);
  EXPECT_NEAR(n.var, 0.25, 0.005);
}

TEST(Random, PoissonHasMeanAndVarianceLambdaInBothRegimes) {
  // 3.5 uses the product-of-uniforms method, 10.5, 30 and 250 the rejection method.
  for (double lambda : {0.2, 3.5, 9.99, 10.5, 30.0, 250.0, 1e6}) {
    // A new generator per mean, so that each rate can be studied alone and adding a rate to the
    // list leaves the draws of the others unchanged.
    ecRandom r;
    r.Initialize(3u);
    std::vector<double> v(kDraws);
    int nZero = 0;
    for (double& x : v) {
      const int k = r.Poisson(lambda);
      ASSERT_GE(k, 0);
      nZero += k == 0;
      x = k;
    }
    const Moments m = Measure(v);
    // A Poisson count has variance lambda, so the error of the mean grows with its root: for 250
    // it is 0.035 and the band 0.18.
    const double se = std::sqrt(lambda / kDraws);
    EXPECT_NEAR(m.mean, lambda, 5 * se) << lambda;
    EXPECT_NEAR(m.var / lambda, 1.0, 0.025) << lambda;
    EXPECT_NEAR(m.skew, 1.0 / std::sqrt(lambda), 0.03) << lambda;
    // The share of zeros is exp(-lambda), 0.82 for 0.2 and 0.03 for 3.5. For larger means it sinks
    // below the tolerance and the check would say nothing.
    if (lambda < 5) {
      EXPECT_NEAR(double(nZero) / kDraws, std::exp(-lambda), 0.005) << lambda;
    }
  }
  ecRandom r;
  EXPECT_EQ(r.Poisson(0.0), 0);
}

TEST(Random, IntegerRangeIsInclusiveAndUnbiased) {
  ecRandom r;
  r.Initialize(4u);
  const int n = 60000;
  int count[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    const int k = r.IntegerRange(1, 6);
    ASSERT_GE(k, 1);
    ASSERT_LE(k, 6);
    ++count[k - 1];
  }
  // Each face is expected 10000 times with a binomial standard deviation of 91, so the band is
  // about 456 counts either way.
  for (int c : count) EXPECT_NEAR(c, n / 6.0, 5 * std::sqrt(n * (1.0 / 6) * (5.0 / 6)));
  EXPECT_EQ(r.IntegerRange(5, 5), 5);
  EXPECT_EQ(r.IntegerRange(-3, -3), -3);
  bool bSawLow = false, bSawHigh = false;
  for (int i = 0; i < 200; ++i) {
    const int k = r.IntegerRange(-1, 1);
    bSawLow |= k == -1;
    bSawHigh |= k == 1;
  }
  EXPECT_TRUE(bSawLow && bSawHigh);
  // The full int range neither overflows nor leaves its bounds.
  long long sum = 0;
  // The width of this range, 2^32, does not fit an int. Half of the values are negative, so about
  // 500 of 1000 are counted, with a standard deviation of 16.
  for (int i = 0; i < 1000; ++i) sum += r.IntegerRange(INT_MIN, INT_MAX) < 0;
  EXPECT_NEAR(double(sum), 500.0, 80.0);
}

TEST(Random, FlipCoinIsTrueWithProbabilityP) {
  ecRandom r;
  r.Initialize(5u);
  for (double p : {0.0, 0.3, 0.5, 1.0}) {
    int nTrue = 0;
    for (int i = 0; i < 100000; ++i) nTrue += r.FlipCoin(p);
    EXPECT_NEAR(nTrue / 100000.0, p, 0.007) << p;
    // The ends must hold exactly: the tolerance above would let a few hundred wrong results
    // through.
    if (p == 0.0) {
      EXPECT_EQ(nTrue, 0);
    }
    if (p == 1.0) {
      EXPECT_EQ(nTrue, 100000);
    }
  }
}

TEST(Random, BoundedDrawsStayInsideTheirWindow) {
  ecRandom r;
  r.Initialize(6u);
  // Both start far outside the window, so the first draw replaces them.
  double dMinSeen = 1e9, dMaxSeen = -1e9;
  for (int i = 0; i < 20000; ++i) {
    const double g = r.Gaussian(1.0, 0.5, 0.8, 1.1);
    ASSERT_GE(g, 0.8);
    ASSERT_LE(g, 1.1);
    dMinSeen = std::min(dMinSeen, g);
    dMaxSeen = std::max(dMaxSeen, g);
    const int k = r.Poisson(4.0, 2.0, 5.0);
    ASSERT_GE(k, 2);
    ASSERT_LE(k, 5);
  }
  // Staying inside is not enough: the draws must also come near both edges, or a window that had
  // been narrowed would pass.
  EXPECT_LT(dMinSeen, 0.81);
  EXPECT_GT(dMaxSeen, 1.09);
  // A one-point window is allowed.
  EXPECT_EQ(r.Poisson(4.0, 3.0, 3.0), 3);
  // A count of exactly 250 has a probability of only about 0.025 at this mean, so a single
  // unbounded draw would rarely hit it.
  EXPECT_EQ(r.Poisson(250.0, 250.0, 250.0), 250);
}

TEST(Random, ImpossibleOrHopelessWindowsFailClearly) {
  ecRandom r;
  struct Case {
    const char* sWhat;
    std::function<void()> f;
    const char* sMessage;
  };
  // The expected messages tell apart bad arguments, windows refused as out of reach, and windows
  // given up after many draws. A normal value falls in [6, 7] about once in 10^9 draws, so a
  // million tries are expected to fail.
  const Case cases[] = {
      {"gaussian min > max", [&] { r.Gaussian(0, 1, 2, 1); },
       "[ecRandom::Gaussian] Invalid bounds"},
      {"gaussian far window", [&] { r.Gaussian(0, 1, 50, 60); }, "[ecRandom::Gaussian] The window"},
      {"gaussian zero SD outside", [&] { r.Gaussian(0, 0, 1, 2); },
       "[ecRandom::Gaussian] The window"},
      {"gaussian unlikely window", [&] { r.Gaussian(0, 1, 6, 7); },
       "[ecRandom::Gaussian] No value in [6, 7] after 1000000 draws"},
      {"gaussian NaN", [&] { r.Gaussian(std::nan(""), 1); },
       "[ecRandom::Gaussian] Mean and SD must be finite"},
      {"poisson min > max", [&] { r.Poisson(3, 5, 4); }, "[ecRandom::Poisson] Invalid bounds"},
      {"poisson no integer", [&] { r.Poisson(3, 2.2, 2.8); },
       "[ecRandom::Poisson] No possible count"},
      {"poisson negative window", [&] { r.Poisson(3, -5, -1); },
       "[ecRandom::Poisson] No possible count"},
      {"poisson far window", [&] { r.Poisson(3, 100, 200); }, "[ecRandom::Poisson] The window"},
      {"poisson unlikely window", [&] { r.Poisson(0.0, 1, 2); },
       "[ecRandom::Poisson] No value in [1, 2]"},
      {"poisson negative lambda", [&] { r.Poisson(-1.0); }, "[ecRandom::Poisson] Invalid mean"},
      {"poisson NaN lambda", [&] { r.Poisson(std::nan("")); }, "[ecRandom::Poisson] Invalid mean"},
      {"integer range reversed", [&] { r.IntegerRange(3, 2); },
       "[ecRandom::IntegerRange] Invalid range (3 > 2)"},
      {"coin NaN", [&] { r.FlipCoin(std::nan("")); }, "[ecRandom::FlipCoin]"},
  };
  for (const Case& c : cases) {
    try {
      c.f();
      ADD_FAILURE() << c.sWhat << ": no error";
    } catch (const ecError& e) {
      // Searching backwards from position 0 can only match at the start, so this compares the
      // prefix and leaves the rest of the message free to change.
      EXPECT_EQ(std::string(e.what()).rfind(c.sMessage, 0), 0u) << c.sWhat << ": " << e.what();
    }
  }
}
