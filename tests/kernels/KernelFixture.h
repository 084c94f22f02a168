#pragma once
// Small recordings made in code for the kernel tests, and a kernel whose
// occasions the tests set directly.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecRecordingSource.h"
#include "host/ecRunData.h"
#include "kernels/ecKernel.h"

namespace kerneltest {

// A continuous run of vLabels.size() channels and nSamp samples at dRate Hz;
// channel c at sample k holds f(c, k).
inline std::unique_ptr<ecContinuous<float>> MakeRun(int nSamp, double dRate,
                                                    std::vector<std::string> vLabels,
                                                    const std::function<float(int, int)>& f,
                                                    ecEventList events = ecEventList()) {
  std::vector<std::vector<float>> data(vLabels.size(),
                                       std::vector<float>(static_cast<std::size_t>(nSamp)));
  for (std::size_t c = 0; c < data.size(); ++c)
    for (int k = 0; k < nSamp; ++k)
      data[c][static_cast<std::size_t>(k)] = f(static_cast<int>(c), k);
  auto src = std::make_unique<ecMemorySource>(std::move(data), std::move(vLabels), 1.0 / dRate,
                                              std::move(events));
  return std::make_unique<ecContinuous<float>>(std::move(src));
}

inline ecIntervals Intervals(int iMax, int nPadding, std::vector<std::pair<int, int>> v) {
  ecIntervals iv(iMax);
  iv.nPadding = nPadding;
  for (auto [a, b] : v) iv.vInterval.emplace_back(a, b);
  return iv;
}

// The message of the ecError that f throws; fails the test if none.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const ecError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ecError thrown";
  return "";
}

// A kernel whose full occasions are a preset list and whose convergence
// measure can be fixed by the test (otherwise the base measure).
template <class T>
struct TestKernel : ecKernel<T> {
  std::vector<Int02> vPresetFull;
  int nFindComplete = 0;
  bool bFixedMeasure = false;
  float fMeasure = 0.0f;
  bool bSetLatReduceCalled = false;
  bool bLatReduceOverride = false;

  void FindCompleteOccasions() override {
    ++nFindComplete;
    this->m_OccFull.vInterval = vPresetFull;
  }
  float Converge_FDM(bool bExpanded) override {
    return bFixedMeasure ? fMeasure : ecKernel<T>::Converge_FDM(bExpanded);
  }
  void ParamAvg_SetLatReduce() override {
    bSetLatReduceCalled = true;
    if (!bLatReduceOverride) ecKernel<T>::ParamAvg_SetLatReduce();
  }
  using ecKernel<T>::Free;
  using ecKernel<T>::m_nMapOccFIP;
};

}  // namespace kerneltest
