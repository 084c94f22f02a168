/*
 * Checks recordings held in memory, the containers that hold run data, and reads of selected
 * channels into caller-supplied rows. The sample values encode channel and position, so a
 * misplaced sample shows up as a wrong number. A source is handed to ecContinuous, ReadCntData
 * fills ReadMatrix from it, and the chain from GetPPM then turns ReadMatrix into WorkingData;
 * ApplyAll therefore has to follow the read. ReadRows takes a separate path that leaves both
 * matrices alone. Sources that log their requests let the tests check what was asked for as well
 * as what came back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/RowsMatchRead.h"
#include "foundation/ecError.h"
#include "host/ecRunData.h"

namespace {

// Channel c, sample k holds 1000 c + k.
std::vector<std::vector<float>> Ramp(int nChan, int nSamp) {
  // Channel 2, sample 5 holds 2005. Channels stay distinguishable up to 1000 samples, and values
  // of this size are exact in float, so the tests can compare with ==.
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
    // Logged before forwarding, so each pair holds the count that was requested, not the count the
    // base class returns after clamping.
    vReads.emplace_back(iFirst, nCount);
    return ecMemorySource::Read(iFirst, nCount, pOut);
  }
  std::vector<std::pair<int, int>> vReads;
};

std::unique_ptr<ecMemorySource> Source(int nChan, int nSamp, ecEventList ev = ecEventList()) {
  std::vector<std::string> labels;
  for (int c = 0; c < nChan; ++c) labels.push_back("E" + std::to_string(c));
  // An interval of 0.004 s corresponds to 250 samples per second, the rate the event list is later
  // expected to show.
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
  // The block of channel 0 comes first, then that of channel 1, each 4 samples long.
  EXPECT_EQ(out, (std::vector<float>{3, 4, 5, 6, 1003, 1004, 1005, 1006}));
  std::vector<float> tail(10, -1.0f);
  ASSERT_EQ(s->Read(8, 5, tail.data()), 2);  // packed for the 2 samples read
  EXPECT_EQ(tail[0], 8.0f);
  EXPECT_EQ(tail[1], 9.0f);
  // The stride between channels is the returned count 2, not the requested 5: channel 1 starts at
  // index 2. A caller must index with the return value.
  EXPECT_EQ(tail[2], 1008.0f);
  EXPECT_EQ(tail[3], 1009.0f);
  EXPECT_EQ(tail[4], -1.0f);  // nothing written beyond
  EXPECT_EQ(s->Read(10, 5, tail.data()), 0);
  // A negative start yields nothing, even though samples 0 to 3 of the range -1 to 3 exist; only
  // the end is clamped.
  EXPECT_EQ(s->Read(-1, 5, tail.data()), 0);
  EXPECT_EQ(s->Read(0, 0, tail.data()), 0);
}

TEST(MemorySource, RefusesInconsistentRecordings) {
  // Two channels with one label, then rows of unequal length, then intervals that are not
  // positive.
  EXPECT_THROW(ecMemorySource(Ramp(2, 5), {"a"}, 0.01), ecError);
  EXPECT_THROW(ecMemorySource({{1, 2}, {1}}, {"a", "b"}, 0.01), ecError);
  EXPECT_THROW(ecMemorySource(Ramp(1, 5), {"a"}, 0.0), ecError);
  EXPECT_THROW(ecMemorySource(Ramp(1, 5), {"a"}, -1.0), ecError);
  // No channels and no labels agree with each other, so an empty recording is valid and reports
  // zero samples.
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
  // Stops the test here on null, because the next lines dereference the pointer.
  ASSERT_NE(cnt.pFile, nullptr);
  EXPECT_EQ(cnt.pFile->GetNumSlices(), 50);
  EXPECT_EQ(cnt.pFile->GetInputFileName(), "mem://run1");
  EXPECT_EQ(cnt.WorkingData.nrow(), 3);
  // Attaching a source sets up the labelled rows but loads no samples, so there are no columns
  // yet.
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

TEST(Continuous, OneJoinMarkedTwiceByTheSourceIsOneBoundary) {
  ecEventList ev;
  // Both markers sit at sample 20 under different names, so merging them cannot depend on equal
  // names.
  for (const char* s : {"New Segment", "boundary"}) {
    ecEvent b(s, 20, 20);
    b.SetSegmentBoundaryDefaults();
    ev.AppendOneEvent(b);
  }
  ev.AppendOneEvent(ecEvent("stim", 30, 30));
  ecContinuous<float> cnt(Source(1, 50, ev));
  // Three events went in; one boundary at 20 and the stimulus at 30 remain. Which of the two
  // boundary names survives is not checked.
  ASSERT_EQ(cnt.EventList.GetNumEvents(), 2);
  EXPECT_TRUE(cnt.EventList.GetEvent(0).IsSegmentBoundary());
  EXPECT_EQ(cnt.EventList.GetEvent(0).GetBeginSample(), 20);
  EXPECT_EQ(cnt.EventList.GetEvent(1).GetEventName(), "stim");
}

TEST(Continuous, ReadCntDataReadsOnlyTheRequestedSamples) {
  std::vector<std::string> labels = {"Fz", "Cz"};
  auto src = std::make_unique<CountingSource>(Ramp(2, 1000), labels, 0.001);
  // Taken before the move, which leaves src null. The container owns the source from then on, so
  // this pointer is good only while cnt keeps that source.
  CountingSource* pSrc = src.get();
  ecContinuous<float> cnt(std::move(src));
  struct Case {
    int iFirst, nCount, nExpected;
  };
  // With 1000 samples, 50 from 990 on are cut to 1000 - 990 = 10. A start of -5 gives 0 rather
  // than the five samples that lie inside.
  const Case cases[] = {
      {0, 100, 100}, {500, 1, 1},  {990, 50, 10},  // clamped at the end
      {999, 1, 1},   {1000, 5, 0}, {-5, 10, 0},   {10, 0, 0},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so the size check below counts the reads of this one call.
    pSrc->vReads.clear();
    const int n = cnt.ReadCntData(cnt.ReadMatrix, c.iFirst, c.nCount);
    EXPECT_EQ(n, c.nExpected) << c.iFirst << "+" << c.nCount;
    ASSERT_EQ(cnt.ReadMatrix.nrow(), 2);
    // The matrix follows the returned count, shrinking to zero columns when nothing is read. A
    // mismatch ends the test before the loops index out of range.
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
  // Columns count from the start of the read, so column 19 is sample 119, which in channel 1 holds
  // 1119.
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
    // The later rows move up together with their labels, so row 0 now holds the former channel 1.
    // The loop below asks for nrow() after this and so sees the reduced count.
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
  // Row 0 is the old channel 1 and column 0 is sample 2, where the read began: 1002 doubled.
  EXPECT_EQ(cnt.WorkingData[0][0], 2.0f * 1002);
  EXPECT_EQ(cnt.WorkingData.GetRowLabeledState(0).GetLabel(), "E1");
  // A chain that was not given to a container has no matrices to work on, and applying it throws.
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
  // Default labels count from 1, while row indices count from 0.
  EXPECT_EQ(avg.WorkingData.GetRowLabeledState(0).GetLabel(), "1");
  EXPECT_EQ(avg.WorkingData.GetRowLabeledState(3).GetLabel(), "4");
  EXPECT_EQ(avg.pFile->GetNumSlices(), 250);
  EXPECT_THROW(avg.Initialize(-1, 10, 0.002, 0), ecError);
  EXPECT_THROW(avg.Initialize(2, 10, 0.0, 0), ecError);
}

namespace {
// A source that only knows Read: ReadRows goes through the default, which
// reads every channel into a temporary block. Records the reads.
class ReadOnlySource : public ecRecordingSource {
 public:
  ReadOnlySource(int nChan, int nSamp) : m_mem(Ramp(nChan, nSamp), Labels(nChan), 0.004) {}
  int NumChannels() const override { return m_mem.NumChannels(); }
  int NumSamples() const override { return m_mem.NumSamples(); }
  double SamplingInterval() const override { return m_mem.SamplingInterval(); }
  std::string Label(int c) const override { return m_mem.Label(c); }
  int Read(int iFirst, int nCount, float* pOut) override {
    // Records what the default ReadRows passes on, which shows whether it cut the request to the
    // recording first.
    vReads.emplace_back(iFirst, nCount);
    return m_mem.Read(iFirst, nCount, pOut);
  }
  std::vector<std::pair<int, int>> vReads;

 private:
  static std::vector<std::string> Labels(int n) {
    std::vector<std::string> v;
    for (int c = 0; c < n; ++c) v.push_back("E" + std::to_string(c));
    return v;
  }
  // Held as a member rather than a base, so that nothing ecMemorySource may do for ReadRows is
  // inherited and the calls end up in Read above.
  ecMemorySource m_mem;
};
}  // namespace

TEST(ReadRows, SelectedChannelsInAnyOrderLandInTheirRows) {
  ReadOnlySource viaRead(4, 50);
  auto mem = Source(4, 50);
  for (ecRecordingSource* src :
       {static_cast<ecRecordingSource*>(&viaRead), static_cast<ecRecordingSource*>(mem.get())}) {
    // Eight places for at most six samples; the -1 fill reveals writes past the returned count.
    std::vector<float> a(8, -1.0f), b(8, -1.0f), c(8, -1.0f);
    float* rows[] = {a.data(), b.data(), c.data()};
    // Entry i names the channel for rows[i]. Channel 3 appears twice and out of order, so a and c
    // must both receive it.
    const int chans[] = {3, 0, 3};
    // The end of the recording: 3 samples of the 6 asked for.
    ASSERT_EQ(src->ReadRows(47, 6, rows, chans, 3), 3);
    EXPECT_EQ(a, (std::vector<float>{3047, 3048, 3049, -1, -1, -1, -1, -1}));
    EXPECT_EQ(b, (std::vector<float>{47, 48, 49, -1, -1, -1, -1, -1}));
    EXPECT_EQ(c, a);
    EXPECT_EQ(src->ReadRows(50, 6, rows, chans, 3), 0);
    EXPECT_EQ(src->ReadRows(-1, 6, rows, chans, 3), 0);
    EXPECT_EQ(src->ReadRows(0, 0, rows, chans, 3), 0);
    EXPECT_EQ(src->ReadRows(45, 10, rows, chans, 0), 5);  // no channels: the samples inside
    // Valid channels are 0 to 3. These requests must be refused before any data is read, since the
    // log check at the end allows a single read for the whole sequence.
    const int bad[] = {4};
    EXPECT_THROW(src->ReadRows(0, 2, rows, bad, 1), ecError);
    const int neg[] = {-1};
    EXPECT_THROW(src->ReadRows(0, 2, rows, neg, 1), ecError);
    EXPECT_THROW(src->ReadRows(0, 2, nullptr, chans, 1), ecError);
    // The first row is usable and the second is null, so each row pointer has to be checked, not
    // just the array.
    float* holes[] = {a.data(), nullptr};
    EXPECT_THROW(src->ReadRows(0, 2, holes, chans, 2), ecError);
    EXPECT_THROW(src->ReadRows(0, 2, rows, chans, -1), ecError);
  }
  // The default reads the part inside the recording once, every channel.
  EXPECT_EQ(viaRead.vReads, (std::vector<std::pair<int, int>>{{47, 3}}));
}

TEST(ReadRows, DefaultAndMemorySourceMatchRead) {
  ReadOnlySource viaRead(5, 300);
  rowstest::ExpectRowsMatchReadEverywhere(viaRead);
  auto mem = Source(70, 1000);  // large enough for several threads
  rowstest::ExpectRowsMatchReadEverywhere(*mem);
}

TEST(Continuous, ReadRowsReadsOnlyThePartInsideTheRecording) {
  auto p = std::make_unique<ReadOnlySource>(3, 20);
  ReadOnlySource* src = p.get();
  ecContinuous<float> cnt(std::move(p));
  std::vector<float> a(10, -1.0f), b(10, -1.0f);
  float* rows[] = {a.data(), b.data()};
  const int chans[] = {2, 1};
  EXPECT_EQ(cnt.ReadRows(15, 10, rows, chans, 2), 5);
  // Row a takes channel 2, and its fifth sample is 15 + 4 = 19, hence 2019. Index 5 lies past the
  // five samples available and keeps its fill.
  EXPECT_EQ(a[4], 2019.0f);
  EXPECT_EQ(b[0], 1015.0f);
  EXPECT_EQ(a[5], -1.0f);
  EXPECT_EQ(cnt.ReadRows(20, 3, rows, chans, 2), 0);
  EXPECT_EQ(cnt.ReadRows(-2, 3, rows, chans, 2), 0);
  // A negative count returns 0 like an empty request, whereas an unknown channel throws.
  EXPECT_EQ(cnt.ReadRows(0, -3, rows, chans, 2), 0);
  // Outside requests never reach the source; the one inside was cut to 5.
  EXPECT_EQ(src->vReads, (std::vector<std::pair<int, int>>{{15, 5}}));
  // Nothing passes through the read matrix or the working data.
  EXPECT_EQ(cnt.ReadMatrix.ncol(), 0);
  EXPECT_EQ(cnt.WorkingData.ncol(), 0);
  const int bad[] = {3};
  EXPECT_THROW(cnt.ReadRows(0, 2, rows, bad, 1), ecError);
  ecContinuous<float> none;
  EXPECT_THROW(none.ReadRows(0, 2, rows, chans, 2), ecError);
}

TEST(Continuous, OnlyTheIdentityChainMayBeBypassed) {
  ecContinuous<float> cnt(Source(3, 10));
  EXPECT_TRUE(cnt.GetPPM().IsIdentity());
  cnt.SetPPM(std::make_unique<DropFirstAndDouble>());
  EXPECT_FALSE(cnt.GetPPM().IsIdentity());
  // A derived chain that changes nothing is still not the identity chain.
  struct Same : ecPPM {};
  cnt.SetPPM(std::make_unique<Same>());
  EXPECT_FALSE(cnt.GetPPM().IsIdentity());
  // The answer follows the chain now in place: a plain ecPPM restores it even after derived chains
  // were installed.
  cnt.SetPPM(std::make_unique<ecPPM>());
  EXPECT_TRUE(cnt.GetPPM().IsIdentity());
}
