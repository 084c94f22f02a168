#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecRunData.h"

namespace {

// Channel c, sample k holds 1000 c + k.
std::vector<std::vector<float>> Ramp(int nChan, int nSamp) {
  std::vector<std::vector<float>> v(static_cast<std::size_t>(nChan),
                                    std::vector<float>(static_cast<std::size_t>(nSamp)));
  for (int c = 0; c < nChan; ++c)
    for (int k = 0; k < nSamp; ++k) v[c][k] = float(1000 * c + k);
  return v;
}

// A source that records every read it is asked for.
class CountingSource : public ecMemorySource {
 public:
  using ecMemorySource::ecMemorySource;
  int Read(int iFirst, int nCount, float* pOut) override {
    vReads.emplace_back(iFirst, nCount);
    return ecMemorySource::Read(iFirst, nCount, pOut);
  }
  std::vector<std::pair<int, int>> vReads;
};

std::unique_ptr<ecMemorySource> Source(int nChan, int nSamp, ecEventList ev = ecEventList()) {
  std::vector<std::string> labels;
  for (int c = 0; c < nChan; ++c) labels.push_back("E" + std::to_string(c));
  return std::make_unique<ecMemorySource>(Ramp(nChan, nSamp), labels, 0.004, std::move(ev),
                                          "mem://run1");
}

}  // namespace

TEST(MemorySource, ReadsChannelMajorAndClampsAtTheEnd) {
  auto s = Source(2, 10);
  EXPECT_EQ(s->NumChannels(), 2);
  EXPECT_EQ(s->NumSamples(), 10);
  EXPECT_EQ(s->SamplingInterval(), 0.004);
  EXPECT_EQ(s->Label(1), "E1");
  EXPECT_EQ(s->Path(), "mem://run1");
  std::vector<float> out(8, -1.0f);
  ASSERT_EQ(s->Read(3, 4, out.data()), 4);
  EXPECT_EQ(out, (std::vector<float>{3, 4, 5, 6, 1003, 1004, 1005, 1006}));
  std::vector<float> tail(10, -1.0f);
  ASSERT_EQ(s->Read(8, 5, tail.data()), 2);  // packed for the 2 samples read
  EXPECT_EQ(tail[0], 8.0f);
  EXPECT_EQ(tail[1], 9.0f);
  EXPECT_EQ(tail[2], 1008.0f);
  EXPECT_EQ(tail[3], 1009.0f);
  EXPECT_EQ(tail[4], -1.0f);  // nothing written beyond
  EXPECT_EQ(s->Read(10, 5, tail.data()), 0);
  EXPECT_EQ(s->Read(-1, 5, tail.data()), 0);
  EXPECT_EQ(s->Read(0, 0, tail.data()), 0);
}

TEST(MemorySource, RefusesInconsistentRecordings) {
  EXPECT_THROW(ecMemorySource(Ramp(2, 5), {"a"}, 0.01), ecError);
  EXPECT_THROW(ecMemorySource({{1, 2}, {1}}, {"a", "b"}, 0.01), ecError);
  EXPECT_THROW(ecMemorySource(Ramp(1, 5), {"a"}, 0.0), ecError);
  EXPECT_THROW(ecMemorySource(Ramp(1, 5), {"a"}, -1.0), ecError);
  const ecMemorySource empty({}, {}, 0.01);
  EXPECT_EQ(empty.NumChannels(), 0);
  EXPECT_EQ(empty.NumSamples(), 0);
}

TEST(Continuous, TakesRateFileObjectLabelsAndEventsFromTheSource) {
  ecEventList ev;
  ev.AppendOneEvent(ecEvent("stim", 3, 3));
  ev.SetSamplingRate(100.0f);  // a wrong rate is replaced by the recording's
  ecContinuous<float> cnt(Source(3, 50, ev));
  EXPECT_TRUE(cnt.IsContinuous());
  EXPECT_DOUBLE_EQ(cnt.GetSamplingInterval(), 0.004);
  ASSERT_NE(cnt.pFile, nullptr);
  EXPECT_EQ(cnt.pFile->GetNumSlices(), 50);
  EXPECT_EQ(cnt.pFile->GetInputFileName(), "mem://run1");
  EXPECT_EQ(cnt.WorkingData.nrow(), 3);
  EXPECT_EQ(cnt.WorkingData.ncol(), 0);
  EXPECT_EQ(cnt.WorkingData.GetRowLabeledState(2).GetLabel(), "E2");
  EXPECT_EQ(cnt.ReadMatrix.GetRowLabeledState(0).GetLabel(), "E0");
  ASSERT_EQ(cnt.GetEventList().GetNumEvents(), 1);
  EXPECT_EQ(cnt.EventList.GetEvent(0).GetEventName(), "stim");
  EXPECT_FLOAT_EQ(cnt.EventList.GetSamplingRate(), 250.0f);
  ecContinuous<float> none;
  EXPECT_THROW(none.SetSource(nullptr), ecError);
  EXPECT_THROW(none.ReadCntData(none.ReadMatrix, 0, 1), ecError);
}

TEST(Continuous, ReadCntDataReadsOnlyTheRequestedSamples) {
  std::vector<std::string> labels = {"Fz", "Cz"};
  auto src = std::make_unique<CountingSource>(Ramp(2, 1000), labels, 0.001);
  CountingSource* pSrc = src.get();
  ecContinuous<float> cnt(std::move(src));
  struct Case {
    int iFirst, nCount, nExpected;
  };
  const Case cases[] = {
      {0, 100, 100}, {500, 1, 1},  {990, 50, 10},  // clamped at the end
      {999, 1, 1},   {1000, 5, 0}, {-5, 10, 0},   {10, 0, 0},
  };
  for (const Case& c : cases) {
    pSrc->vReads.clear();
    const int n = cnt.ReadCntData(cnt.ReadMatrix, c.iFirst, c.nCount);
    EXPECT_EQ(n, c.nExpected) << c.iFirst << "+" << c.nCount;
    ASSERT_EQ(cnt.ReadMatrix.nrow(), 2);
    ASSERT_EQ(cnt.ReadMatrix.ncol(), n);
    for (int ch = 0; ch < 2; ++ch)
      for (int k = 0; k < n; ++k) ASSERT_EQ(cnt.ReadMatrix[ch][k], float(1000 * ch + c.iFirst + k));
    EXPECT_EQ(cnt.ReadMatrix.GetRowLabeledState(1).GetLabel(), "Cz");
    if (n > 0) {
      ASSERT_EQ(pSrc->vReads.size(), 1u);
      EXPECT_EQ(pSrc->vReads[0], std::make_pair(c.iFirst, n));  // never more than needed
    } else {
      EXPECT_TRUE(pSrc->vReads.empty());
    }
  }
}

TEST(Continuous, IdentityChainCopiesReadMatrixIntoWorkingData) {
  ecContinuous<float> cnt(Source(2, 300));
  ASSERT_EQ(cnt.ReadCntData(cnt.ReadMatrix, 100, 20), 20);
  cnt.GetPPM().ApplyAll(false);
  ASSERT_EQ(cnt.WorkingData.nrow(), 2);
  ASSERT_EQ(cnt.WorkingData.ncol(), 20);
  EXPECT_EQ(cnt.WorkingData[0][0], 100.0f);
  EXPECT_EQ(cnt.WorkingData[1][19], 1119.0f);
  EXPECT_EQ(cnt.WorkingData.GetRowLabeledState(1).GetLabel(), "E1");
  // The working data is a copy: a later read does not change it.
  ASSERT_EQ(cnt.ReadCntData(cnt.ReadMatrix, 0, 5), 5);
  EXPECT_EQ(cnt.WorkingData.ncol(), 20);
  EXPECT_EQ(cnt.WorkingData[0][0], 100.0f);
}

namespace {
// A conditioning step: drops channel 0 and doubles the rest.
class DropFirstAndDouble : public ecPPM {
 public:
  void ApplyAll(bool) override {
    *m_pWorking = *m_pRead;
    m_pWorking->DeleteRow(0);
    for (int c = 0; c < m_pWorking->nrow(); ++c)
      for (int k = 0; k < m_pWorking->ncol(); ++k) (*m_pWorking)[c][k] *= 2;
  }
};
}  // namespace

TEST(Continuous, ConditioningChainCanBeReplaced) {
  ecContinuous<float> cnt(Source(3, 10));
  cnt.SetPPM(std::make_unique<DropFirstAndDouble>());
  ASSERT_EQ(cnt.ReadCntData(cnt.ReadMatrix, 2, 3), 3);
  cnt.GetPPM().ApplyAll(false);
  ASSERT_EQ(cnt.WorkingData.nrow(), 2);
  EXPECT_EQ(cnt.WorkingData[0][0], 2.0f * 1002);
  EXPECT_EQ(cnt.WorkingData.GetRowLabeledState(0).GetLabel(), "E1");
  ecPPM detached;
  EXPECT_THROW(detached.ApplyAll(false), ecError);
}

TEST(Average, InitializeSizesAndLabelsTheWorkingData) {
  ecAverage<float> avg;
  EXPECT_FALSE(avg.IsContinuous());
  avg.Initialize(4, 250, 0.002, -0.1);
  EXPECT_EQ(avg.GetNumPoints(), 250);
  EXPECT_EQ(avg.WorkingData.nrow(), 4);
  EXPECT_DOUBLE_EQ(avg.GetFirstLatency(), -0.1);
  EXPECT_DOUBLE_EQ(avg.GetSamplingInterval(), 0.002);
  EXPECT_EQ(avg.WorkingData[3][249], 0.0f);
  EXPECT_EQ(avg.WorkingData.GetRowLabeledState(0).GetLabel(), "1");
  EXPECT_EQ(avg.WorkingData.GetRowLabeledState(3).GetLabel(), "4");
  EXPECT_EQ(avg.pFile->GetNumSlices(), 250);
  EXPECT_THROW(avg.Initialize(-1, 10, 0.002, 0), ecError);
  EXPECT_THROW(avg.Initialize(2, 10, 0.0, 0), ecError);
}
