#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecPolyDetrend1.h"

namespace {
// Fits every index of [first, last] with f and returns the largest error of
// the fitted values.
template <class F>
double MaxFitError(int nDegree, int iFirst, int iLast, F f, int nStep = 1) {
  ecPolyDetrend1 d;
  d.Initialize(nDegree, iFirst, iLast);
  for (int i = iFirst; i <= iLast; i += nStep) d.Accumulate(i, f(i));
  d.Solve();
  double e = 0;
  for (int i = iFirst; i <= iLast; i += nStep) e = std::max(e, std::fabs(d.Evaluate(i) - f(i)));
  return e;
}

double Legendre(int n, double t) {
  double p0 = 1, p1 = t;
  if (n == 0) return 1;
  for (int k = 1; k < n; ++k) {
    const double p2 = ((2 * k + 1) * t * p1 - k * p0) / (k + 1);
    p0 = p1;
    p1 = p2;
  }
  return p1;
}
}  // namespace

TEST(PolyDetrend, ConstantAndLineAreFittedExactly) {
  EXPECT_LT(MaxFitError(0, 0, 9, [](int) { return 4.25; }), 1e-14);
  EXPECT_LT(MaxFitError(1, 0, 99, [](int i) { return 3.0 - 0.5 * i; }), 1e-12);
  // A line fitted with degree 0 gives its mean.
  ecPolyDetrend1 d;
  d.Initialize(0, 0, 4);
  for (int i = 0; i <= 4; ++i) d.Accumulate(i, i);
  d.Solve();
  EXPECT_NEAR(d.Evaluate(0), 2.0, 1e-14);
  EXPECT_NEAR(d.Evaluate(4), 2.0, 1e-14);
}

TEST(PolyDetrend, CubicIsRecoveredOverAMillionSamples) {
  // In raw powers this needs i^6 ~ 1e36 in the normal equations.
  auto f = [](int i) {
    const double x = i;
    return 5.0 + 2e-3 * x - 3e-9 * x * x + 1.5e-15 * x * x * x;
  };
  EXPECT_LT(MaxFitError(3, 0, 1000000, f), 1e-9);
  // Away from zero too.
  EXPECT_LT(MaxFitError(3, 2000000, 3000000, [&](int i) { return f(i - 2000000); }), 1e-9);
}

TEST(PolyDetrend, DegreeTenIsRecoveredOverALongRange) {
  const int iFirst = 100000, iLast = 600000;
  const double c[11] = {1.0, -2.0, 0.5, 3.0, -1.5, 0.25, 2.0, -0.75, 1.25, -0.5, 0.8};
  auto f = [&](int i) {
    const double t = 2.0 * (i - iFirst) / double(iLast - iFirst) - 1.0;
    double s = 0;
    for (int k = 0; k <= 10; ++k) s += c[k] * Legendre(k, t);
    return s;
  };
  EXPECT_LT(MaxFitError(10, iFirst, iLast, f), 1e-9);
  // The same polynomial sampled at every 7th index only.
  EXPECT_LT(MaxFitError(10, iFirst, iLast, f, 7), 1e-9);
  // A degree-10 polynomial in plain powers of i / 1e6 over 0 .. 1e6.
  auto g = [](int i) {
    const double t = i / 1e6;
    double s = 0, p = 1;
    for (int k = 0; k <= 10; ++k, p *= t) s += (k % 2 ? 1.0 : -1.0) * (1 + 0.1 * k) * p;
    return s;
  };
  EXPECT_LT(MaxFitError(10, 0, 1000000, g, 3), 1e-10);
}

TEST(PolyDetrend, NoiseAroundATrendLeavesZeroMeanResiduals) {
  // Residuals of a least-squares fit are orthogonal to the basis: their sum
  // and their first moment vanish.
  ecPolyDetrend1 d;
  const int n = 1000;
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = 0.01 * i + std::sin(0.7 * i) + ((i * 7919) % 13) * 0.1;
  d.Initialize(2, 0, n - 1);
  for (int i = 0; i < n; ++i) d.Accumulate(i, y[i]);
  d.Solve();
  double s0 = 0, s1 = 0;
  for (int i = 0; i < n; ++i) {
    const double r = y[i] - d.Evaluate(i);
    s0 += r;
    s1 += r * i;
  }
  EXPECT_NEAR(s0, 0.0, 1e-9);
  EXPECT_NEAR(s1, 0.0, 1e-5);
}

TEST(PolyDetrend, TooFewPointsStillGiveAFiniteFit) {
  // Two points for a cubic: an exact, finite interpolation, no division by zero.
  ecPolyDetrend1 d;
  d.Initialize(3, 0, 10);
  d.Accumulate(0, 1.0);
  d.Accumulate(10, 3.0);
  d.Solve();
  EXPECT_NEAR(d.Evaluate(0), 1.0, 1e-9);
  EXPECT_NEAR(d.Evaluate(10), 3.0, 1e-9);
  EXPECT_TRUE(std::isfinite(d.Evaluate(5)));
  // A single index range with nothing accumulated fits zero.
  ecPolyDetrend1 e;
  e.Initialize(2, 7, 7);
  e.Solve();
  EXPECT_EQ(e.Evaluate(7), 0.0);
}

TEST(PolyDetrend, RejectsBadDegreeRangeAndUseBeforeInitialize) {
  ecPolyDetrend1 d;
  EXPECT_THROW(d.Initialize(-1, 0, 10), ecError);
  EXPECT_THROW(d.Initialize(65, 0, 10), ecError);
  EXPECT_THROW(d.Initialize(2, 10, 9), ecError);
  ecPolyDetrend1 fresh;
  EXPECT_THROW(fresh.Accumulate(0, 2.0), ecError);
  EXPECT_THROW(fresh.Solve(), ecError);
  EXPECT_EQ(fresh.Evaluate(0), 0.0);
}
