#pragma once
// Small recordings made in code for the data-store tests, a source that
// counts and can fail its reads, and a store that opens its protected steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/ecDataSegments.h"
#include "foundation/ecError.h"
#include "host/ecRecordingSource.h"
#include "host/ecRunData.h"

namespace datatest {

// Sample value of channel c at recording sample k: unique and exact in float.
inline float Value(int c, int k) {
  return static_cast<float>(c * 1000003 % 4099 + k) + 0.25f * static_cast<float>(c % 4);
}

struct ReadStats {
  int nReads = 0;
  int nMaxCount = 0;
  bool bFail = false;  // the next reads return one sample short
};

// Delegates to an in-memory recording and records every read.
class CountingSource : public ecRecordingSource {
 public:
  CountingSource(std::unique_ptr<ecMemorySource> p, std::shared_ptr<ReadStats> stats)
      : m_p(std::move(p)), m_stats(std::move(stats)) {}
  int NumChannels() const override { return m_p->NumChannels(); }
  int NumSamples() const override { return m_p->NumSamples(); }
  double SamplingInterval() const override { return m_p->SamplingInterval(); }
  std::string Label(int iChan) const override { return m_p->Label(iChan); }
  std::string Path() const override { return m_p->Path(); }
  int Read(int iFirst, int nCount, float* pOut) override {
    ++m_stats->nReads;
    if (nCount > m_stats->nMaxCount) m_stats->nMaxCount = nCount;
    const int n = m_p->Read(iFirst, nCount, pOut);
    return m_stats->bFail && n > 0 ? n - 1 : n;
  }
  void GetEvents(ecEventList& list) override { m_p->GetEvents(list); }

 private:
  std::unique_ptr<ecMemorySource> m_p;
  std::shared_ptr<ReadStats> m_stats;
};

struct TestRun {
  std::unique_ptr<ecContinuous<float>> pCnt;
  std::shared_ptr<ReadStats> stats = std::make_shared<ReadStats>();
};

// A continuous run of nChan channels and nSamp samples at fRate Hz, labelled
// "C1", "C2", ... unless labels are given.
inline TestRun MakeRun(int nChan, int nSamp, double dRate = 100.0,
                       ecEventList events = ecEventList(), std::vector<std::string> vLabels = {}) {
  std::vector<std::vector<float>> data(static_cast<std::size_t>(nChan),
                                       std::vector<float>(static_cast<std::size_t>(nSamp)));
  for (int c = 0; c < nChan; ++c)
    for (int k = 0; k < nSamp; ++k)
      data[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)] = Value(c, k);
  if (vLabels.empty())
    for (int c = 0; c < nChan; ++c) vLabels.push_back("C" + std::to_string(c + 1));
  TestRun r;
  auto mem = std::make_unique<ecMemorySource>(std::move(data), std::move(vLabels), 1.0 / dRate,
                                              std::move(events));
  r.pCnt = std::make_unique<ecContinuous<float>>(
      std::make_unique<CountingSource>(std::move(mem), r.stats));
  return r;
}

inline ecIntervals Intervals(int iMax, int nPadding, std::vector<std::pair<int, int>> v) {
  ecIntervals iv(iMax);
  iv.nPadding = nPadding;
  for (auto [a, b] : v) iv.vInterval.emplace_back(a, b);
  return iv;
}

inline std::vector<int> AllChannels(int n) {
  std::vector<int> v;
  for (int c = 0; c < n; ++c) v.push_back(c);
  return v;
}

// Opens the protected set-up and buffer steps to the tests.
struct TestStore : ecDataSegments {
  using ecDataSegments::AllocateData;
  using ecDataSegments::ConfirmDataBuffer;
  using ecDataSegments::Free;
  using ecDataSegments::LoadDataBuffer;
  using ecDataSegments::SetMaxSamp;
  using ecDataSegments::SetUnpadTable;
  // Shrinks the buffer to a few samples so that small recordings reload.
  void UseSmallBuffer(int nSamp, int nBaseline) {
    nMaxSampBuff = nSamp;
    nSampBaseline = nBaseline;
    AllocateData();
  }
};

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

}  // namespace datatest
