#pragma once
// Small epoch sets made in code for the averaging engines.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "paramavg/ecParamAvg.h"

// One epoch [chan][lat] with the float** view the engines take.
struct TestEpoch {
  TestEpoch(int nChan, int nLat) : nChan(nChan), nLat(nLat), data(std::size_t(nChan) * nLat) {
    for (int c = 0; c < nChan; ++c) rows.push_back(data.data() + std::size_t(c) * nLat);
  }
  TestEpoch(const TestEpoch&) = delete;  // the row pointers must see this object's data
  TestEpoch& operator=(const TestEpoch&) = delete;
  TestEpoch(TestEpoch&&) noexcept = default;
  TestEpoch& operator=(TestEpoch&&) noexcept = default;
  float& at(int c, int l) { return rows[c][l]; }
  float** ptr() { return rows.data(); }
  int nChan, nLat;
  std::vector<float> data;
  std::vector<float*> rows;
};

// Deterministic values in [-1, 1) (a small LCG, the same on every platform).
class TestNoise {
 public:
  explicit TestNoise(std::uint32_t seed) : m_s(seed) {}
  float Next() {
    m_s = m_s * 1664525u + 1013904223u;
    return static_cast<float>(m_s >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }

 private:
  std::uint32_t m_s;
};

// N epochs, epoch n filled by f(n, c, l).
inline std::vector<TestEpoch> MakeEpochs(int nN, int nChan, int nLat,
                                         const std::function<float(int, int, int)>& f) {
  std::vector<TestEpoch> v;
  for (int n = 0; n < nN; ++n) {
    v.emplace_back(nChan, nLat);
    for (int c = 0; c < nChan; ++c)
      for (int l = 0; l < nLat; ++l) v.back().at(c, l) = f(n, c, l);
  }
  return v;
}

// Runs f and returns the message of the ecError it throws ("" if none).
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const ecError& e) {
    return e.what();
  }
  return "";
}

// An engine sized for one pass of nN epochs of nChan x nLat: nK = 1 a single
// constant term (unit weights), otherwise a K-term design over a spread of rho
// (fRho(n) for epoch n when given).
inline ecParamAvg PassEngine(int nK, int nN, int nChan, int nLat, float (*fRho)(int) = nullptr) {
  ecParamAvg pa;
  pa.m_nChan = nChan;
  pa.m_nLat = nLat;
  if (nK == 1) {
    pa.m_nN = nN;
    pa.m_nK = 1;
  } else {
    pa.m_Rho.resize(nN, 1);
    for (int n = 0; n < nN; ++n) pa.m_Rho[n][0] = fRho ? fRho(n) : 0.3f + 0.7f * n + 0.05f * n * n;
    pa.m_bSetKfromB = true;
    pa.m_nK = nK;
    pa.Initialize();
  }
  return pa;
}
