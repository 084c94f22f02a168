#pragma once
// Seeded, reproducible random numbers: the same values on every platform,
// because every transform from the raw generator output is our own.
#include <cstdint>

class ecRandom {
 public:
  ecRandom() { Initialize(); }
  void Initialize(std::uint32_t nSeed);
  void Initialize();  // seed 0

  std::uint64_t Raw();                        // next raw 64-bit output (xoshiro256**)
  double Uniform();                           // [0, 1), from the top 53 bits
  double Uniform(double dLow, double dHigh);  // [low, high)
  // Normal (polar method). A negative SD gives the same distribution as |SD|;
  // a non-finite mean or SD throws ecError.
  double Gaussian(double dMean, double dSD);
  // Drawn by rejection until the value lies in [min, max]. Throws ecError when
  // min > max, when the window is out of reach (beyond 12 SD) or when a
  // million draws miss it, rather than running for ever.
  double Gaussian(double dMean, double dSD, double dMin, double dMax);
  // Poisson count; lambda in [0, 1e9], else ecError.
  int Poisson(double dLambda);
  // Drawn by rejection until the value lies in [min, max]; fails like the
  // bounded Gaussian, and when no integer lies in [min, max].
  int Poisson(double dLambda, double dMin, double dMax);
  // Inclusive at both ends, every value equally likely; low > high throws ecError.
  int IntegerRange(int nLow, int nHigh);
  bool FlipCoin(double dP);  // true with probability p (never for p <= 0, always for p >= 1)

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t m_s[4] = {0, 0, 0, 0};
};

// Here, so that loops drawing millions of values keep the state in registers.
inline std::uint64_t ecRandom::Raw() {
  const std::uint64_t result = Rotl(m_s[1] * 5, 7) * 9;
  const std::uint64_t t = m_s[1] << 17;
  m_s[2] ^= m_s[0];
  m_s[3] ^= m_s[1];
  m_s[1] ^= m_s[2];
  m_s[0] ^= m_s[3];
  m_s[2] ^= t;
  m_s[3] = Rotl(m_s[3], 45);
  return result;
}
