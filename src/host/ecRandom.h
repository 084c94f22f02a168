#pragma once
// Seeded, reproducible random numbers: the same values on every platform,
// because every transform from the raw generator output is our own.
#include <cstdint>

class ecRandom {
public:
  ecRandom() { Initialize(); }
  void Initialize(std::uint32_t nSeed);
  void Initialize();  // seed 0

  std::uint64_t Raw();                    // next raw 64-bit output
  double Uniform();                       // [0, 1)
  double Uniform(double dLow, double dHigh);  // [low, high)
  double Gaussian(double dMean, double dSD);
  // Drawn by rejection until the value lies in [min, max].
  double Gaussian(double dMean, double dSD, double dMin, double dMax);
  int Poisson(double dLambda);
  // Drawn by rejection until the value lies in [min, max].
  int Poisson(double dLambda, double dMin, double dMax);
  int IntegerRange(int nLow, int nHigh);  // inclusive at both ends
  bool FlipCoin(double dP);               // true with probability p

private:
  std::uint64_t m_s[4] = {0, 0, 0, 0};
};
