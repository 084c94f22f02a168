// Random numbers that are the same on every platform.
//
// The raw generator is xoshiro256** (Blackman and Vigna), its state filled
// from the seed by splitmix64. Every transform from raw output to a
// distribution is ours and uses only IEEE-754 basic arithmetic (+ - * / and
// sqrt, all correctly rounded) and exact operations (frexp, ldexp, floor), so
// the values do not depend on the C library's log and exp, which may differ in
// the last bit between platforms. (This assumes the compiler does not fuse
// multiply-adds, true of the x86-64 baseline.)
#include "host/ecRandom.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "foundation/ecError.h"

namespace {

std::uint64_t SplitMix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr double kLn2Hi = 6.93147180369123816490e-01;  // ln 2 split so that e * kLn2Hi is exact
constexpr double kLn2Lo = 1.90821492927058770002e-10;

// Natural logarithm of a positive finite x, to a few ulp.
double Ln(double x) {
  int e = 0;
  double m = std::frexp(x, &e);  // x = m 2^e, m in [0.5, 1)
  if (m < 0.70710678118654752440) {
    m *= 2.0;
    --e;
  }
  // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172
  const double s = (m - 1.0) / (m + 1.0);
  const double s2 = s * s;
  double term = s, sum = 0.0;
  for (int k = 1; k <= 31; k += 2) {
    sum += term / k;
    term *= s2;
  }
  return (e * kLn2Lo + 2.0 * sum) + e * kLn2Hi;
}

// e^x for x <= 0 (all we need), to a few ulp; 0 for very negative x.
double ExpNeg(double x) {
  if (x < -745.0) return 0.0;
  const double k = std::floor(x / 0.69314718055994530942 + 0.5);
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;  // |r| <= ln2 / 2 (about)
  double term = 1.0, sum = 1.0;
  for (int i = 1; i <= 24; ++i) {
    term *= r / i;
    sum += term;
  }
  return std::ldexp(sum, static_cast<int>(k));
}

// ln(k!) for k >= 0.
double LnFactorial(int k) {
  if (k < 20) {
    double f = 1.0;
    for (int i = 2; i <= k; ++i) f *= i;  // exact up to 22!
    return Ln(f);
  }
  // Stirling series for ln Gamma(x), x = k + 1 >= 21: error below 1e-16 relative.
  const double x = k + 1.0;
  const double ix = 1.0 / x, ix2 = ix * ix;
  const double series =
      ix * (1.0 / 12 - ix2 * (1.0 / 360 - ix2 * (1.0 / 1260 - ix2 * (1.0 / 1680))));
  return (x - 0.5) * Ln(x) - x + 0.91893853320467274178 + series;
}

std::string Num(double d) {
  std::ostringstream os;
  os << d;
  return os.str();
}

constexpr long kMaxAttempts = 1000000;

}  // namespace

void ecRandom::Initialize(std::uint32_t nSeed) {
  std::uint64_t x = nSeed;
  for (auto& s : m_s) s = SplitMix64(x);
}

void ecRandom::Initialize() { Initialize(0u); }

double ecRandom::Uniform() { return static_cast<double>(Raw() >> 11) * 0x1.0p-53; }

double ecRandom::Uniform(double dLow, double dHigh) {
  const double d = dLow + (dHigh - dLow) * Uniform();
  // Rounding may land on the open end; stay inside [low, high).
  return (d >= dHigh && dHigh > dLow) ? std::nextafter(dHigh, dLow) : d;
}

double ecRandom::Gaussian(double dMean, double dSD) {
  if (!std::isfinite(dMean) || !std::isfinite(dSD))
    throw ecError("[ecRandom::Gaussian] Mean and SD must be finite (mean " + Num(dMean) + ", SD " +
                  Num(dSD) + ")");
  // Marsaglia's polar method; one of the pair is used so that the state is
  // the raw generator's alone.
  double u, v, s;
  do {
    u = 2.0 * Uniform() - 1.0;
    v = 2.0 * Uniform() - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double z = u * std::sqrt(-2.0 * Ln(s) / s);
  // A negative SD (log-scale callers may pass one) is the same distribution.
  return dMean + dSD * z;
}

double ecRandom::Gaussian(double dMean, double dSD, double dMin, double dMax) {
  static const std::string sPrefix = "[ecRandom::Gaussian] ";
  if (!(dMin <= dMax))
    throw ecError(sPrefix + "Invalid bounds (min " + Num(dMin) + " > max " + Num(dMax) + ")");
  const double sd = std::fabs(dSD);
  // Windows beyond 12 SD on one side have probability below 1e-32: fail at once.
  if ((sd == 0.0 && (dMean < dMin || dMean > dMax)) || (dMin > dMean + 12.0 * sd) ||
      (dMax < dMean - 12.0 * sd))
    throw ecError(sPrefix + "The window [" + Num(dMin) + ", " + Num(dMax) +
                  "] is out of reach of mean " + Num(dMean) + " with SD " + Num(dSD));
  for (long i = 0; i < kMaxAttempts; ++i) {
    const double g = Gaussian(dMean, dSD);
    if (g >= dMin && g <= dMax) return g;
  }
  throw ecError(sPrefix + "No value in [" + Num(dMin) + ", " + Num(dMax) + "] after " +
                std::to_string(kMaxAttempts) + " draws (mean " + Num(dMean) + ", SD " + Num(dSD) +
                "): the window is too unlikely");
}

int ecRandom::Poisson(double dLambda) {
  if (!(dLambda >= 0.0) || dLambda > 1e9)
    throw ecError("[ecRandom::Poisson] Invalid mean (lambda " + Num(dLambda) +
                  "; 0 <= lambda <= 1e9)");
  if (dLambda == 0.0) return 0;
  if (dLambda < 10.0) {
    // Knuth: count uniforms until their product falls below e^-lambda.
    const double limit = ExpNeg(-dLambda);
    int k = 0;
    double p = Uniform();
    while (p > limit) {
      ++k;
      p *= Uniform();
    }
    return k;
  }
  // Hörmann's transformed rejection with squeeze (PTRS), exact for lambda >= 10.
  const double slam = std::sqrt(dLambda);
  const double loglam = Ln(dLambda);
  const double b = 0.931 + 2.53 * slam;
  const double a = -0.059 + 0.02483 * b;
  const double invalpha = 1.1239 + 1.1328 / (b - 3.4);
  const double vr = 0.9277 - 3.6224 / (b - 2.0);
  const double lninvalpha = Ln(invalpha);
  for (;;) {
    const double U = Uniform() - 0.5;
    const double V = Uniform();
    const double us = 0.5 - std::fabs(U);
    const double kd = std::floor((2.0 * a / us + b) * U + dLambda + 0.43);
    if (us >= 0.07 && V <= vr) return static_cast<int>(kd);
    if (kd < 0.0 || (us < 0.013 && V > us)) continue;
    if (kd > 2e9) continue;  // far tail, probability nil; keeps the int conversion defined
    const int k = static_cast<int>(kd);
    if (V > 0.0 &&
        Ln(V) + lninvalpha - Ln(a / (us * us) + b) <= -dLambda + k * loglam - LnFactorial(k))
      return k;
  }
}

int ecRandom::Poisson(double dLambda, double dMin, double dMax) {
  static const std::string sPrefix = "[ecRandom::Poisson] ";
  if (!(dMin <= dMax))
    throw ecError(sPrefix + "Invalid bounds (min " + Num(dMin) + " > max " + Num(dMax) + ")");
  if (std::ceil(dMin) > std::floor(dMax) || dMax < 0.0)
    throw ecError(sPrefix + "No possible count in [" + Num(dMin) + ", " + Num(dMax) + "]");
  if (!(dLambda >= 0.0) || dLambda > 1e9)
    throw ecError(sPrefix + "Invalid mean (lambda " + Num(dLambda) + "; 0 <= lambda <= 1e9)");
  // Windows this far into a tail have probability below 1e-30: fail at once.
  const double spread = 12.0 * std::sqrt(dLambda) + 30.0;
  if (dMin > dLambda + spread || dMax < dLambda - spread)
    throw ecError(sPrefix + "The window [" + Num(dMin) + ", " + Num(dMax) +
                  "] is out of reach of lambda " + Num(dLambda));
  for (long i = 0; i < kMaxAttempts; ++i) {
    const int k = Poisson(dLambda);
    if (k >= dMin && k <= dMax) return k;
  }
  throw ecError(sPrefix + "No value in [" + Num(dMin) + ", " + Num(dMax) + "] after " +
                std::to_string(kMaxAttempts) + " draws (lambda " + Num(dLambda) +
                "): the window is too unlikely");
}

int ecRandom::IntegerRange(int nLow, int nHigh) {
  if (nLow > nHigh)
    throw ecError("[ecRandom::IntegerRange] Invalid range (" + std::to_string(nLow) + " > " +
                  std::to_string(nHigh) + ")");
  const std::uint64_t range =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(nHigh) - nLow) + 1;  // <= 2^32
  // Reject the top partial block of the 2^64 outputs so that every value is
  // equally likely.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  std::uint64_t r;
  do {
    r = Raw();
  } while (r >= limit);
  return static_cast<int>(static_cast<std::int64_t>(nLow) + static_cast<std::int64_t>(r % range));
}

bool ecRandom::FlipCoin(double dP) {
  if (std::isnan(dP)) throw ecError("[ecRandom::FlipCoin] Probability is not a number");
  return Uniform() < dP;
}
