// Isolated epochs in batches: the same values as one by one, whatever the
// buffer size (one load or a sliding window), the segments and the number
// of threads; whole estimations identical for any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "ModelFixture.h"
#include "host/ecParallel.h"
#include "kernels/ecKernel01.h"
#include "paramavg/ecParamAvg.h"

using namespace modeltest;

namespace {

constexpr double kRate = 250.0;
constexpr int kSamples = 250 * 100;  // 100 s
constexpr int kChan = 40;            // 4 MB of samples: more than a 1 MB buffer

struct Rng {
  std::uint64_t s;
  double Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// A memory recording that counts the samples read from it, read only
// through the buffer unless bShared (then also straight from several
// threads at once).
struct CountingSource : ecMemorySource {
  using ecMemorySource::ecMemorySource;
  long long* pnRead = nullptr;
  bool bShared = false;
  std::atomic<long long> nShared{0};  // samples read straight, from any thread
  bool ReadsConcurrently() const override { return bShared; }
  int ReadRowsShared(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                     int nSel) override {
    const int n = ecMemorySource::ReadRows(iFirst, nCount, ppRows, piChan, nSel);
    if (pnRead) std::atomic_ref<long long>(*pnRead) += n;
    nShared += n;
    return n;
  }
  int Read(int iFirst, int nCount, float* pOut) override {
    const int n = ecMemorySource::Read(iFirst, nCount, pOut);
    if (pnRead) *pnRead += n;
    return n;
  }
  int ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan, int nSel) override {
    const int n = ecMemorySource::ReadRows(iFirst, nCount, ppRows, piChan, nSel);
    if (pnRead) *pnRead += n;
    return n;
  }
};

// Responses of two event types at overlapping onsets in noise, with two
// excluded stretches that cut the recording into three segments; samples
// read are counted in *pnRead when given.
std::unique_ptr<ecContinuous<float>> Make(long long* pnRead = nullptr, bool bShared = false) {
  Rng rng{777};
  std::vector<std::vector<float>> data(kChan, std::vector<float>(kSamples));
  for (auto& row : data)
    for (float& x : row) x = static_cast<float>(rng.Next() - 0.5);
  ecEventList ev;
  auto place = [&](const char* s, int e, double a) {
    ev.AppendOneEvent(PointEvent(s, e));
    for (int t = 0; t < 150; ++t) {
      const int k = e - 25 + t;
      if (k < 0 || k >= kSamples) continue;
      for (int c = 0; c < kChan; ++c)
        data[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)] +=
            static_cast<float>(a * (1 + c % 5) * std::sin(0.07 * t));
    }
  };
  for (double t = 0.5; t < 99.0; t += 0.55) {
    const int e1 = static_cast<int>((t + 0.2 * (rng.Next() - 0.5)) * kRate);
    place("S1", e1, 1.0);
    place("S2", e1 + static_cast<int>((0.1 + 0.2 * rng.Next()) * kRate), -0.7);
  }
  for (int a : {30 * 250, 61 * 250}) {
    ecEvent x("bad", a, a + 400);
    x.SetExclusionLevel(0);
    ev.AppendOneEvent(x);
  }
  std::vector<std::string> vLabels;
  for (int c = 0; c < kChan; ++c) vLabels.push_back("E" + std::to_string(c + 1));
  auto src = std::make_unique<CountingSource>(std::move(data), std::move(vLabels), 1.0 / kRate,
                                              std::move(ev));
  src->pnRead = pnRead;
  src->bShared = bShared;
  return std::make_unique<ecContinuous<float>>(std::move(src));
}

ecmlPar_Vtx_VolterraK Block(int nBufferMB) {
  ecmlPar_Vtx_VolterraK p = TwoFirstOrderKernels(true, 1e-3f);
  p.nMaxMB_Buff = nBufferMB;
  p.nMaxMB_Read = 1;
  return p;
}

template <class T>
struct Opened : ecERVM<T> {
  using ecERVM<T>::IsolatedEpoch_Setup;
  using ecERVM<T>::IsolatedEpoch_GetNext;
  using ecERVM<T>::IsolatedEpoch_Batches;
  using ecERVM<T>::IsolatedEpoch_Rows;
  using ecERVM<T>::IsolatedEpoch_Blocks;
  using ecERVM<T>::IsolatedEpoch_Produced;
  using ecERVM<T>::IsolatedEpoch_Direct;
  using ecERVM<T>::EpochRows;
  using ecERVM<T>::ModelRowsByPieces;
};

struct ThreadSetting {
  ~ThreadSetting() { ecParallel::SetThreads(0); }
};

template <class T>
class BatchTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BatchTest, Types);

TYPED_TEST(BatchTest, BatchedEpochsEqualTheEpochsOneByOne) {
  ThreadSetting restore;
  // Through the buffer, and where the source allows it straight from the
  // recording.
  for (bool bShared : {false, true})
    for (int nBuffer : {1, 650}) {
      SCOPED_TRACE(bShared ? "read directly" : "through the buffer");
      auto run = Make(nullptr, bShared);
      ecmlPar_Vtx_VolterraK par = Block(nBuffer);
      par.fCriterionFDM = 0.5f;  // a couple of iterations: both models non-zero
      Opened<TypeParam> model;
      model.m_Segments.nMB_Baseline = 0;  // the window may then be smaller than its default
      model.Initialize(nullptr, &par, run.get());
      ASSERT_GE(model.m_Segments.nSeg, 3);
      model.EstimateKernels();
      model.IsolatedEpoch_Setup(model.m_vpKernel[0]);
      EXPECT_EQ(model.IsolatedEpoch_Direct(), bShared);
      for (ecKernel<TypeParam>* k : model.m_vpKernel) {
        ASSERT_NE(dynamic_cast<ecKernel01<TypeParam>*>(k)->m_p2HNew, nullptr);
        const int nSlice = k->GetNumSamplesPerOccasion();
        // One by one, the literal walk.
        std::vector<float> vOne;
        model.IsolatedEpoch_Setup(k);
        while (model.IsolatedEpoch_GetNext())
          for (int c = 0; c < kChan; ++c)
            vOne.insert(vOne.end(), model.m_pIsolatedEpoch[c], model.m_pIsolatedEpoch[c] + nSlice);
        const std::size_t nOcc = k->m_OccFull.vInterval.size();
        ASSERT_EQ(vOne.size(), nOcc * kChan * nSlice);
        for (int nThreads : {1, 3, 0}) {
          ecParallel::SetThreads(nThreads);
          model.IsolatedEpoch_Setup(k);
          std::vector<float> vBatch;
          int nNext = 0, nCalls = 0;
          model.IsolatedEpoch_Batches([&](float*** ppp, int iFirst, int n, bool bPadded) {
            EXPECT_EQ(iFirst, nNext);
            // Padded rows end in zeros, as the cross-products read them.
            if (bPadded) {
              for (int e = 0; e < n; ++e)
                for (int c = 0; c < kChan; ++c)
                  for (int l = nSlice; l < ecParamAvg::AlphaRowLength(nSlice); ++l) {
                    ASSERT_EQ(ppp[e][c][l], 0.0f);
                  }
            }
            nNext += n;
            ++nCalls;
            for (int e = 0; e < n; ++e)
              for (int c = 0; c < kChan; ++c)
                vBatch.insert(vBatch.end(), ppp[e][c], ppp[e][c] + nSlice);
          });
          EXPECT_EQ(nNext, static_cast<int>(nOcc));
          // A 1 MB buffer holds a fraction of the recording: several loads.
          if (nBuffer == 1) {
            EXPECT_GT(nCalls, 2);
          }
          ASSERT_EQ(vBatch.size(), vOne.size());
          EXPECT_EQ(std::memcmp(vBatch.data(), vOne.data(), vOne.size() * sizeof(float)), 0)
              << "buffer " << nBuffer << " MB, " << nThreads << " threads";
          EXPECT_FALSE(model.IsolatedEpoch_GetNext());

          // Row by row: every row once, at its place, each channel in epoch order.
          model.IsolatedEpoch_Setup(k);
          std::vector<float> vRows(vOne.size(), -12345.0f);
          std::vector<int> vSeen(nOcc * kChan, 0), vLast(kChan, -1);
          std::mutex lock;
          int nDone = 0;
          bool bOrdered = true;
          model.IsolatedEpoch_Rows(
              [&](int iEpoch, int iOffset, int c, float* pRow) {
                std::memcpy(vRows.data() + (static_cast<std::size_t>(iEpoch) * kChan + c) * nSlice,
                            pRow, sizeof(float) * nSlice);
                std::lock_guard<std::mutex> lk(lock);
                ++vSeen[static_cast<std::size_t>(iEpoch) * kChan + c];
                if (iEpoch <= vLast[static_cast<std::size_t>(c)] || iOffset != iEpoch - nDone)
                  bOrdered = false;
                vLast[static_cast<std::size_t>(c)] = iEpoch;
              },
              [&](int iFirst, int n) {
                EXPECT_EQ(iFirst, nDone);
                nDone += n;
              });
          EXPECT_TRUE(bOrdered);
          EXPECT_EQ(nDone, static_cast<int>(nOcc));
          EXPECT_EQ(std::count(vSeen.begin(), vSeen.end(), 1), static_cast<long>(vSeen.size()));
          EXPECT_EQ(std::memcmp(vRows.data(), vOne.data(), vOne.size() * sizeof(float)), 0)
              << "rows: buffer " << nBuffer << " MB, " << nThreads << " threads";

          // In any order, starting where the buffer stands after that walk:
          // still every row once, at its place, and batches that cover the
          // epochs exactly once.
          std::fill(vRows.begin(), vRows.end(), -12345.0f);
          std::fill(vSeen.begin(), vSeen.end(), 0);
          std::vector<int> vBatchCover(nOcc, 0);
          model.IsolatedEpoch_Setup(k);
          model.IsolatedEpoch_Rows(
              [&](int iEpoch, int, int c, float* pRow) {
                std::memcpy(vRows.data() + (static_cast<std::size_t>(iEpoch) * kChan + c) * nSlice,
                            pRow, sizeof(float) * nSlice);
                std::lock_guard<std::mutex> lk(lock);
                ++vSeen[static_cast<std::size_t>(iEpoch) * kChan + c];
              },
              [&](int iFirst, int n) {
                for (int e = iFirst; e < iFirst + n; ++e)
                  ++vBatchCover[static_cast<std::size_t>(e)];
              },
              true);
          EXPECT_EQ(std::count(vSeen.begin(), vSeen.end(), 1), static_cast<long>(vSeen.size()));
          EXPECT_EQ(std::count(vBatchCover.begin(), vBatchCover.end(), 1), static_cast<long>(nOcc));
          EXPECT_EQ(std::memcmp(vRows.data(), vOne.data(), vOne.size() * sizeof(float)), 0)
              << "rows in any order: buffer " << nBuffer << " MB, " << nThreads << " threads";

          // Blocks of channels in any order, and epochs produced block by
          // block where they are used: the same rows.
          std::fill(vRows.begin(), vRows.end(), -12345.0f);
          model.IsolatedEpoch_Setup(k);
          model.IsolatedEpoch_Blocks(
              [&](int iEpoch, int c0, int c1, float** pRows) {
                for (int c = c0; c < c1; ++c)
                  std::memcpy(
                      vRows.data() + (static_cast<std::size_t>(iEpoch) * kChan + c) * nSlice,
                      pRows[c], sizeof(float) * nSlice);
              },
              true);
          EXPECT_EQ(std::memcmp(vRows.data(), vOne.data(), vOne.size() * sizeof(float)), 0)
              << "blocks: buffer " << nBuffer << " MB, " << nThreads << " threads";
          std::fill(vRows.begin(), vRows.end(), -12345.0f);
          model.IsolatedEpoch_Setup(k);
          int nProduced = 0;
          model.IsolatedEpoch_Produced(
              [&](int iFirst, int n, const ecParamAvg::EpochProducer& produce) {
                EXPECT_EQ(iFirst, nProduced);
                ecParallel::For(n * 3, [&](int t) {
                  const int e = t / 3, c0 = kChan * (t % 3) / 3, c1 = kChan * (t % 3 + 1) / 3;
                  std::vector<float> buf(static_cast<std::size_t>(kChan) * nSlice);
                  std::vector<float*> rows(kChan, nullptr);
                  for (int c = c0; c < c1; ++c)
                    rows[c] = buf.data() + static_cast<std::size_t>(c) * nSlice;
                  produce(e, c0, c1, rows.data());
                  for (int c = c0; c < c1; ++c)
                    std::memcpy(
                        vRows.data() + (static_cast<std::size_t>(iFirst + e) * kChan + c) * nSlice,
                        rows[c], sizeof(float) * nSlice);
                });
                nProduced += n;
              });
          EXPECT_EQ(nProduced, static_cast<int>(nOcc));
          EXPECT_EQ(std::memcmp(vRows.data(), vOne.data(), vOne.size() * sizeof(float)), 0)
              << "produced: buffer " << nBuffer << " MB, " << nThreads << " threads";
        }
      }
    }
}

TYPED_TEST(BatchTest, EstimationIsIdenticalForAnyThreadCountAndBuffer) {
  ThreadSetting restore;
  // A source read through the buffer, and one also read straight from the
  // recording.
  auto run = Make();
  auto runShared = Make(nullptr, true);
  auto* pShared = dynamic_cast<CountingSource*>(runShared->GetSource());
  ASSERT_NE(pShared, nullptr);
  std::vector<std::vector<TypeParam>> vRef;
  std::vector<std::vector<float>> vRefConv;
  for (bool bShared : {false, true})
    for (int nBuffer : {650, 1})
      for (int nThreads : {1, 4, 0}) {
        SCOPED_TRACE(bShared ? "read directly where it can" : "through the buffer");
        ecParallel::SetThreads(nThreads);
        ecmlPar_Vtx_VolterraK par = Block(nBuffer);
        ecERVM<TypeParam> model;
        model.m_Segments.nMB_Baseline = 0;
        model.Initialize(nullptr, &par, bShared ? runShared.get() : run.get());
        pShared->nShared = 0;
        model.EstimateKernels();
        // 40 channels of 100 s at 250 Hz: 4 MB, more than 1 MB, less than
        // 650. A source that reads concurrently is read straight from the
        // recording by the data's pass whether the buffer holds it whole or
        // not, in blocks of one read (1 MB: several batches of epochs); the
        // other one through the buffer.
        if (bShared) {
          EXPECT_GT(pShared->nShared.load(), 0) << nBuffer << " MB";
        }
        std::vector<std::vector<TypeParam>> vH;
        std::vector<std::vector<float>> vConv;
        for (ecKernel<TypeParam>* k : model.m_vpKernel) {
          auto* p = dynamic_cast<ecKernel01<TypeParam>*>(k);
          ASSERT_NE(p->m_p2HNew, nullptr);
          const int n = k->GetNumSamplesPerOccasion();
          std::vector<TypeParam> v;
          for (int c = 0; c < kChan; ++c) v.insert(v.end(), p->m_p2HNew[c], p->m_p2HNew[c] + n);
          vH.push_back(v);
          vConv.push_back(k->m_vfConvergence);
        }
        EXPECT_GT(vConv[0].size(), 2u);
        if (vRef.empty()) {
          vRef = vH;
          vRefConv = vConv;
          continue;
        }
        for (std::size_t k = 0; k < vH.size(); ++k) {
          EXPECT_EQ(vH[k], vRef[k])
              << "kernel " << k << ", buffer " << nBuffer << " MB, " << nThreads << " threads";
          EXPECT_EQ(vConv[k], vRefConv[k]);
        }
      }
}

// Passes that take the data's share of their sums from the kernel's first
// pass give the kernels and the convergence history of passes that sum the
// isolated epochs themselves, to float rounding, and read the recording once
// when the buffer cannot hold it; identical for any thread count.
TYPED_TEST(BatchTest, KeptDataSumsGiveTheKernelsOfFullPasses) {
  ThreadSetting restore;
  long long nRead = 0;
  auto run = Make(&nRead);
  struct Result {
    std::vector<std::vector<TypeParam>> vH;
    std::vector<std::vector<float>> vConv;
    long long nRead = 0;
  };
  auto estimate = [&](int nBuffer, bool bReuse, int nThreads) {
    ecParallel::SetThreads(nThreads);
    ecmlPar_Vtx_VolterraK par = Block(nBuffer);
    ecERVM<TypeParam> model;
    model.m_Segments.nMB_Baseline = 0;
    model.SetReuseDataSums(bReuse);
    model.Initialize(nullptr, &par, run.get());
    nRead = 0;
    model.EstimateKernels();
    Result r;
    r.nRead = nRead;
    for (ecKernel<TypeParam>* k : model.m_vpKernel) {
      auto* p = dynamic_cast<ecKernel01<TypeParam>*>(k);
      const int n = k->GetNumSamplesPerOccasion();
      std::vector<TypeParam> v;
      for (int c = 0; c < kChan; ++c) v.insert(v.end(), p->m_p2HNew[c], p->m_p2HNew[c] + n);
      r.vH.push_back(v);
      r.vConv.push_back(k->m_vfConvergence);
    }
    return r;
  };
  for (int nBuffer : {650, 1}) {
    SCOPED_TRACE("buffer " + std::to_string(nBuffer) + " MB");
    const Result full = estimate(nBuffer, false, 0);
    const Result kept = estimate(nBuffer, true, 0);
    ASSERT_EQ(kept.vH.size(), 2u);
    for (std::size_t k = 0; k < kept.vH.size(); ++k) {
      ASSERT_EQ(kept.vH[k].size(), full.vH[k].size());
      double dMax = 0;
      for (TypeParam x : full.vH[k]) dMax = std::max(dMax, std::fabs(static_cast<double>(x)));
      ASSERT_GT(dMax, 0.1);
      for (std::size_t i = 0; i < full.vH[k].size(); ++i)
        ASSERT_NEAR(kept.vH[k][i], full.vH[k][i], 1e-5 * dMax) << "kernel " << k << " value " << i;
      ASSERT_EQ(kept.vConv[k].size(), full.vConv[k].size()) << "kernel " << k;
      ASSERT_GT(full.vConv[k].size(), 2u);
      for (std::size_t i = 0; i < full.vConv[k].size(); ++i)
        EXPECT_NEAR(kept.vConv[k][i], full.vConv[k][i], 1e-4 * full.vConv[k][i] + 1e-7)
            << "kernel " << k << " iteration " << i + 1;
    }
    if (nBuffer == 1) {
      // Every full pass reads the whole recording again; the kept sums of
      // both kernels come from one reading.
      const long long nWhole = full.nRead / static_cast<long long>(2 * full.vConv[0].size());
      EXPECT_GE(nWhole, kSamples / 2);
      EXPECT_LE(kept.nRead, nWhole + kSamples / 10);
    }
    const Result one = estimate(nBuffer, true, 1);
    EXPECT_EQ(one.vH, kept.vH);
    EXPECT_EQ(one.vConv, kept.vConv);
  }
}

// The model-only rows of an iteration summed from each epoch's model pieces
// are those of the walk over zeroed rows, summed in the same order: the same
// sums to the bit, for any thread count.
TYPED_TEST(BatchTest, ModelRowsFromPiecesAreTheWalkedRows) {
  ThreadSetting restore;
  auto run = Make();
  ecmlPar_Vtx_VolterraK par = Block(650);
  Opened<TypeParam> model;
  model.Initialize(nullptr, &par, run.get());
  model.EstimateKernels();  // kernels that overlap each other's epochs
  auto sums = [](ecParamAvg* pAvg) {
    std::vector<float> v;
    for (int c = 0; c < pAvg->m_nChan; ++c)
      v.insert(v.end(), pAvg->m_p3fAlphaSum[0][c], pAvg->m_p3fAlphaSum[0][c] + pAvg->m_nLat);
    return v;
  };
  for (ecKernel<TypeParam>* k : model.m_vpKernel) {
    ecParamAvg* pAvg = k->m_pParamAvg;
    ASSERT_NE(pAvg, nullptr);
    model.IsolatedEpoch_Setup(k);
    for (int nThreads : {1, 4, 0}) {
      SCOPED_TRACE(std::string("kernel ") + k->GetID() + ", " + std::to_string(nThreads) +
                   " threads");
      ecParallel::SetThreads(nThreads);
      pAvg->AlphaSetup(false);
      model.EpochRows([pAvg](int, int iOffset, int c,
                             float* pRow) { pAvg->AlphaAccumulateRow(iOffset, c, pRow); },
                      [pAvg](int, int n) { pAvg->AlphaAccumulateRowsDone(n); }, false, true);
      const std::vector<float> vWalked = sums(pAvg);
      const int nWalked = pAvg->AlphaGetNAccumulated();
      pAvg->AlphaSetup(false);
      ASSERT_TRUE(model.ModelRowsByPieces(pAvg));
      EXPECT_EQ(pAvg->AlphaGetNAccumulated(), nWalked);
      EXPECT_EQ(sums(pAvg), vWalked);
      double dMax = 0;
      for (float x : vWalked) dMax = std::max(dMax, std::fabs(static_cast<double>(x)));
      EXPECT_GT(dMax, 1.0) << "no model to sum";
    }
  }
}

}  // namespace

// A walk in any order after one in order starts with the epochs the buffer
// still holds: with a buffer smaller than the recording it reads less than
// a second walk in order, which reads everything again.
TYPED_TEST(BatchTest, AWalkInAnyOrderReadsLessAfterAnother) {
  ThreadSetting restore;
  long long nRead = 0;
  auto run = Make(&nRead);
  ecmlPar_Vtx_VolterraK par = Block(1);
  par.fCriterionFDM = 0.5f;
  Opened<TypeParam> model;
  model.m_Segments.nMB_Baseline = 0;
  model.Initialize(nullptr, &par, run.get());
  model.EstimateKernels();
  ecKernel<TypeParam>* k = model.m_vpKernel[0];
  auto walk = [&](bool bAnyOrder) {
    model.IsolatedEpoch_Setup(k);
    nRead = 0;
    model.IsolatedEpoch_Rows([](int, int, int, float*) {}, [](int, int) {}, bAnyOrder);
    return nRead;
  };
  const long long nFirst = walk(false);
  const long long nAgain = walk(false);
  const long long nAny = walk(true);
  // 40 channels of 100 s at 250 Hz: 4 MB, four times the buffer.
  EXPECT_GT(nFirst, 0);
  EXPECT_GE(nAgain, nFirst - nFirst / 10);
  EXPECT_LT(nAny, nAgain - nAgain / 10);
}
