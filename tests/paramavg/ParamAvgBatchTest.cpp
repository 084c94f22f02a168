// A batch of epochs accumulated at once, on any number of threads, gives
// exactly the sums of adding the epochs one by one, whether the epochs are
// handed over whole or built on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/ecParallel.h"
#include "paramavg/EpochFixture.h"
#include "paramavg/ecParamAvg.h"

namespace {

// Restores the pool's default size however the test ends.
struct ThreadsGuard {
  explicit ThreadsGuard(int n) { ecParallel::SetThreads(n); }
  ~ThreadsGuard() { ecParallel::SetThreads(0); }
};

ecParamAvg Engine(int nK, int nN, int nChan, int nLat) { return PassEngine(nK, nN, nChan, nLat); }

std::vector<float**> Pointers(std::vector<TestEpoch>& epochs) {
  std::vector<float**> v;
  for (auto& e : epochs) v.push_back(e.ptr());
  return v;
}

// The epochs from ptrs[i0] on, built on demand part by part.
void AccumulateProduced(ecParamAvg& pa, const std::vector<float**>& ptrs, int i0, int n) {
  const int nLat = pa.m_nLat;
  pa.AlphaAccumulateProduced(n, [&](int i, int c0, int c1, float** rows) {
    for (int c = c0; c < c1; ++c) std::copy(ptrs[i0 + i][c], ptrs[i0 + i][c] + nLat, rows[c]);
  });
}

// Every weighted sum and every cross-product element (the lower triangle
// included) equal, and the same bookkeeping.
void ExpectSameSums(ecParamAvg& got, ecParamAvg& want) {
  ASSERT_EQ(got.AlphaGetNAccumulated(), want.AlphaGetNAccumulated());
  ASSERT_EQ(got.m_nAlphaSCP, want.m_nAlphaSCP);
  const int nK = want.m_nK, nChan = want.m_nChan, nLat = want.m_nLat;
  for (int k = 0; k < nK; ++k)
    for (int c = 0; c < nChan; ++c)
      for (int l = 0; l < nLat; ++l) {
        EXPECT_EQ(got.m_p3fAlphaSum[k][c][l], want.m_p3fAlphaSum[k][c][l])
            << "sum k " << k << " chan " << c << " lat " << l;
        if (testing::Test::HasFailure()) return;
      }
  for (int s = 0; s < want.m_nAlphaSCP; ++s)
    for (int i = 0; i < nLat; ++i)
      for (int j = 0; j < nLat; ++j) {
        EXPECT_EQ(got.m_p3fAlphaSCP[s][i][j], want.m_p3fAlphaSCP[s][i][j])
            << "cross-products slot " << s << " at " << i << "," << j;
        if (testing::Test::HasFailure()) return;
      }
}

}  // namespace

TEST(ParamAvgBatch, BatchesGiveTheSumsOfOneByOneOnAnyNumberOfThreads) {
  struct Case {
    int nK;
    bool bSCP;
    int nChan, nLat;
  };
  // Latency counts below, inside and across the update's tile sizes and
  // panels of 16 latencies (96: whole panels only; the last panel holding
  // at most one vector's latencies, 451 and 7, or more, 45).
  const Case cases[] = {{1, false, 1, 1},  {1, false, 37, 451}, {1, true, 1, 7},
                        {1, true, 37, 33}, {1, true, 37, 451},  {1, true, 37, 96},
                        {1, true, 37, 45}, {3, false, 37, 451}, {3, true, 1, 1},
                        {3, true, 1, 33},  {3, true, 37, 7},    {3, true, 37, 451},
                        {2, true, 37, 33}};
  const int nN = 11;
  // Batches of uneven sizes, so that later batches start inside the design.
  const int batches[] = {4, 1, 6};
  for (const Case& tc : cases) {
    TestNoise noise(tc.nLat * 7 + tc.nChan + tc.nK);
    auto epochs = MakeEpochs(nN, tc.nChan, tc.nLat, [&](int, int, int) { return noise.Next(); });
    ecParamAvg one = Engine(tc.nK, nN, tc.nChan, tc.nLat);
    one.AlphaSetup(tc.bSCP);
    for (auto& e : epochs) one.AlphaAccumulate(e.ptr());
    auto ptrs = Pointers(epochs);
    for (int nThreads : {1, 2, 5, 0}) {
      SCOPED_TRACE(testing::Message() << "K " << tc.nK << " cross-products " << tc.bSCP << " chan "
                                      << tc.nChan << " lat " << tc.nLat << " threads " << nThreads);
      ThreadsGuard threads(nThreads);
      ecParamAvg batch = Engine(tc.nK, nN, tc.nChan, tc.nLat);
      ecParamAvg produced = Engine(tc.nK, nN, tc.nChan, tc.nLat);
      batch.AlphaSetup(tc.bSCP);
      produced.AlphaSetup(tc.bSCP);
      int n = 0;
      for (int nB : batches) {
        batch.AlphaAccumulateBatch(ptrs.data() + n, nB);
        AccumulateProduced(produced, ptrs, n, nB);
        n += nB;
      }
      ASSERT_EQ(n, nN);
      ExpectSameSums(batch, one);
      ExpectSameSums(produced, one);
      if (HasFailure()) return;
      // The pass is complete: the coefficients follow from these sums.
      batch.EvaluateA();
      one.EvaluateA();
      EXPECT_EQ(batch.m_p3fA[tc.nK - 1][tc.nChan - 1][tc.nLat - 1],
                one.m_p3fA[tc.nK - 1][tc.nChan - 1][tc.nLat - 1]);
    }
  }
}

TEST(ParamAvgBatch, BatchLongerThanOnePackOfEpochsGivesTheSameSums) {
  // With cross-products the epochs are packed a few tens at a time (fewer
  // the more slots the terms take): 75 epochs make several packs in one call.
  const int nN = 75, nChan = 37, nLat = 451;
  TestNoise noise(3);
  auto epochs = MakeEpochs(nN, nChan, nLat, [&](int, int, int) { return noise.Next(); });
  auto ptrs = Pointers(epochs);
  ThreadsGuard threads(5);
  for (int nK : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "K " << nK);
    ecParamAvg one = Engine(nK, nN, nChan, nLat), batch = Engine(nK, nN, nChan, nLat),
               produced = Engine(nK, nN, nChan, nLat);
    for (ecParamAvg* p : {&one, &batch, &produced}) p->AlphaSetup(true);
    for (auto* e : ptrs) one.AlphaAccumulate(e);
    batch.AlphaAccumulateBatch(ptrs.data(), nN);
    AccumulateProduced(produced, ptrs, 0, nN);
    ExpectSameSums(batch, one);
    ExpectSameSums(produced, one);
  }
}

TEST(ParamAvgBatch, EmptyBatchChangesNothing) {
  ThreadsGuard threads(2);
  ecParamAvg pa = Engine(1, 3, 2, 5);
  pa.AlphaSetup(false);
  pa.AlphaAccumulateBatch(nullptr, 0);
  EXPECT_EQ(pa.AlphaGetNAccumulated(), 0);
  EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulateBatch(nullptr, 2); }),
            "[ecParamAvg::AlphaAccumulate] Technical error (indexing)");
  EXPECT_EQ(pa.AlphaGetNAccumulated(), 0);
}

TEST(ParamAvgBatch, RefusedEpochStopsTheBatchWhereOneByOneWouldStop) {
  const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
  const int nN = 6, nChan = 37, nLat = 33;
  TestNoise noise(5);
  auto epochs = MakeEpochs(nN + 2, nChan, nLat, [&](int, int, int) { return noise.Next(); });
  auto ptrs = Pointers(epochs);
  for (int nThreads : {1, 5}) {
    SCOPED_TRACE(testing::Message() << "threads " << nThreads);
    ThreadsGuard threads(nThreads);
    // A missing epoch inside the batch: the ones before it are added.
    {
      ecParamAvg one = Engine(1, nN, nChan, nLat), batch = Engine(1, nN, nChan, nLat);
      one.AlphaSetup(true);
      batch.AlphaSetup(true);
      for (int i = 0; i < 3; ++i) one.AlphaAccumulate(ptrs[i]);
      EXPECT_EQ(ErrorOf([&] { one.AlphaAccumulate(nullptr); }), sErr);
      std::vector<float**> v(ptrs.begin(), ptrs.begin() + 5);
      v[3] = nullptr;
      EXPECT_EQ(ErrorOf([&] { batch.AlphaAccumulateBatch(v.data(), 5); }), sErr);
      ExpectSameSums(batch, one);
    }
    // More epochs than the design has rows: the pass is filled, then refused.
    {
      ecParamAvg one = Engine(3, nN, nChan, nLat), batch = Engine(3, nN, nChan, nLat);
      one.AlphaSetup(true);
      batch.AlphaSetup(true);
      for (int i = 0; i < nN; ++i) one.AlphaAccumulate(ptrs[i]);
      EXPECT_EQ(ErrorOf([&] { one.AlphaAccumulate(ptrs[nN]); }), sErr);
      EXPECT_EQ(ErrorOf([&] { batch.AlphaAccumulateBatch(ptrs.data(), nN + 2); }), sErr);
      ExpectSameSums(batch, one);
      ecParamAvg produced = Engine(3, nN, nChan, nLat);
      produced.AlphaSetup(true);
      EXPECT_EQ(ErrorOf([&] { AccumulateProduced(produced, ptrs, 0, nN + 2); }), sErr);
      ExpectSameSums(produced, one);
    }
  }
}

TEST(ParamAvgBatch, BatchThatCompletesASecondPassClosesIt) {
  // While a pass is open the coefficients come from the previous one; a batch
  // that adds the last epochs must close the pass as one by one does.
  const int nN = 8, nChan = 37, nLat = 33;
  TestNoise noise(9);
  auto first = MakeEpochs(nN, nChan, nLat, [&](int, int, int) { return noise.Next(); });
  auto second = MakeEpochs(nN, nChan, nLat, [&](int, int, int) { return 2.0f + noise.Next(); });
  auto ptrs1 = Pointers(first), ptrs2 = Pointers(second);
  ThreadsGuard threads(5);
  ecParamAvg one = Engine(3, nN, nChan, nLat), batch = Engine(3, nN, nChan, nLat);
  for (ecParamAvg* p : {&one, &batch}) {
    p->AlphaSetup(false);
    for (auto* e : ptrs1) p->AlphaAccumulate(e);
    p->AlphaSetup(false);
  }
  for (auto* e : ptrs2) one.AlphaAccumulate(e);
  batch.AlphaAccumulateBatch(ptrs2.data(), 5);
  batch.AlphaAccumulateBatch(ptrs2.data() + 5, nN - 5);
  one.EvaluateA();
  batch.EvaluateA();
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < nChan; ++c)
      for (int l = 0; l < nLat; ++l) ASSERT_EQ(batch.m_p3fA[k][c][l], one.m_p3fA[k][c][l]);
  // And they are the second pass's: its epochs are about 2 larger.
  EXPECT_GT(batch.EvaluateAverage(0.5f, 0, 0), 1.0f);
}

TEST(ParamAvgBatch, BatchBeforeSetupIsRefused) {
  ThreadsGuard threads(2);
  ecParamAvg pa = Engine(1, 3, 2, 5);
  TestEpoch e(2, 5);
  float** p = e.ptr();
  EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulateBatch(&p, 1); }),
            "[ecParamAvg::AlphaAccumulate] Technical error (indexing)");
}
