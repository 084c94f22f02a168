// The products of the latency reduction and the basis coefficients: every
// value the plain sum in its order, on any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "host/ecParallel.h"
#include "paramavg/EpochFixture.h"
#include "paramavg/ecParamAvg.h"

namespace {

// Each test iteration makes one of these in its own scope, so the pool returns to its default size
// (0) before the next count is set, also when a failed ASSERT or an early return leaves the scope.
struct ThreadsGuard {
  explicit ThreadsGuard(int n) { ecParallel::SetThreads(n); }
  ~ThreadsGuard() { ecParallel::SetThreads(0); }
};

// An engine with random reduction (nLR x nLat) and basis (nR x nLat) rows.
ecParamAvg WithBases(int nLat, int nLR, int nR, std::uint32_t seed) {
  // One noise stream fills the reduction rows first and the basis rows after them, so the basis
  // values depend on nLR as well as on the seed. The rows are plain noise, not orthonormal: the
  // tests here check arithmetic, not the quality of a basis.
  TestNoise noise(seed);
  ecParamAvg pa;
  pa.m_nN = 2;
  pa.m_nK = 1;
  pa.m_nChan = 1;
  pa.m_nLat = nLat;
  pa.m_nLatReduced = nLR;
  pa.m_LatReduce.resize(nLR, nLat);
  for (int i = 0; i < nLR; ++i)
    for (int l = 0; l < nLat; ++l) pa.m_LatReduce[i][l] = noise.Next();
  pa.m_nR = nR;
  pa.m_LatBasis.resize(nR, nLat);
  for (int r = 0; r < nR; ++r)
    for (int l = 0; l < nLat; ++l) pa.m_LatBasis[r][l] = noise.Next();
  return pa;
}

}  // namespace

TEST(ParamAvgLatencyProducts, ReducedCrossProductsAreThePlainDoubleSums) {
  // Y = L S L^T with S the symmetric matrix of an upper triangle: T = L S,
  // then T L^T, every element summed in double over its inner index in order
  // and rounded to float; Y symmetrized by halves.
  for (int nLat : {1, 5, 37, 130})
    for (int nLR : {1, 3, 9, 37, 130}) {
      // A reduction never has more rows than latencies here: 5 latencies run with 1 and 3 rows,
      // 130 with all five counts.
      if (nLR > nLat) continue;
      ecParamAvg pa = WithBases(nLat, nLR, 1, nLat * 100 + nLR);
      TestNoise noise(nLat + 7 * nLR);
      std::vector<float> x(std::size_t(nLat) * nLat);
      for (float& v : x) v = noise.Next();
      std::vector<float*> rows;
      for (int l = 0; l < nLat; ++l) rows.push_back(x.data() + std::size_t(l) * nLat);
      // Only the upper triangle is read, so S(3, 1) is rows[1][3]. The lower triangle of x holds
      // unrelated noise, and a reduction that read it would give other values.
      auto S = [&](int a, int b) { return a <= b ? rows[a][b] : rows[b][a]; };
      std::vector<float> T(std::size_t(nLR) * nLat), want(std::size_t(nLR) * nLR);
      for (int i = 0; i < nLR; ++i)
        for (int j = 0; j < nLat; ++j) {
          double d = 0.0;
          for (int k = 0; k < nLat; ++k) d += double(pa.m_LatReduce[i][k]) * S(k, j);
          // The first product is rounded to float before the second one uses it. Keeping T in
          // double would change the last bits and break the exact comparison below.
          T[std::size_t(i) * nLat + j] = float(d);
        }
      for (int i = 0; i < nLR; ++i)
        for (int j = 0; j < nLR; ++j) {
          double d = 0.0;
          for (int k = 0; k < nLat; ++k)
            d += double(T[std::size_t(i) * nLat + k]) * pa.m_LatReduce[j][k];
          want[std::size_t(i) * nLR + j] = float(d);
        }
      // Rounding can leave element (i, j) slightly different from (j, i), so both take their mean.
      // Starting at j = i + 1 visits each pair once and leaves the diagonal as summed.
      for (int i = 0; i < nLR; ++i)
        for (int j = i + 1; j < nLR; ++j)
          want[std::size_t(i) * nLR + j] = want[std::size_t(j) * nLR + i] =
              0.5f * (want[std::size_t(i) * nLR + j] + want[std::size_t(j) * nLR + i]);
      for (int nThreads : {1, 5}) {
        SCOPED_TRACE(testing::Message()
                     << "lat " << nLat << " reduced " << nLR << " threads " << nThreads);
        ThreadsGuard threads(nThreads);
        ecMatrix<float> Y;
        pa.LatReduce_Reduce(rows.data(), Y);
        // The sizes are asserted before Y is indexed, since a wrong shape would send the loops
        // below out of range.
        ASSERT_EQ(Y.nrow(), nLR);
        ASSERT_EQ(Y.ncol(), nLR);
        for (int i = 0; i < nLR; ++i)
          for (int j = 0; j < nLR; ++j) {
            EXPECT_EQ(Y[i][j], want[std::size_t(i) * nLR + j]) << i << "," << j;
            if (HasFailure()) return;
          }
      }
    }
}

TEST(ParamAvgLatencyProducts, BasisCoefficientsAreThePlainSumsRowByRowAndInOneCall) {
  for (int nLat : {1, 7, 33, 451})
    for (int nR : {1, 2, 3, 4, 6, 7, 9, 33, 40}) {
      if (nR > nLat) continue;
      ecParamAvg pa = WithBases(nLat, 1, nR, nLat * 31 + nR);
      const int nRows = 50;
      TestNoise noise(nR);
      TestEpoch in(nRows, nLat);
      for (float& v : in.data) v = noise.Next();
      std::vector<float> want(std::size_t(nRows) * nR);
      for (int i = 0; i < nRows; ++i)
        for (int r = 0; r < nR; ++r) {
          // Unlike the cross-products above, this sum runs in float, so its result depends on the
          // order of the latencies. The calls below must add in the same order to match bit for
          // bit.
          float s = 0.0f;
          for (int l = 0; l < nLat; ++l) s += pa.m_LatBasis[r][l] * in.at(i, l);
          want[std::size_t(i) * nR + r] = s;
        }
      SCOPED_TRACE(testing::Message() << "lat " << nLat << " R " << nR);
      std::vector<float> one(std::size_t(nRows) * nR);
      for (int i = 0; i < nRows; ++i) pa.LatencyBasis_L2B(in.rows[i], one.data() + i * nR);
      EXPECT_EQ(one, want);
      for (int nThreads : {1, 2, 5, 0}) {
        ThreadsGuard threads(nThreads);
        // The fill of -7 makes an element that the call leaves unwritten show up as a mismatch.
        std::vector<float> all(std::size_t(nRows) * nR, -7.0f);
        std::vector<float*> out;
        for (int i = 0; i < nRows; ++i) out.push_back(all.data() + i * nR);
        pa.LatencyBasis_L2B(in.rows.data(), out.data(), nRows);
        EXPECT_EQ(all, want) << "threads " << nThreads;
      }
      // A few rows at a time with the basis transposed once: every count of
      // rows side by side, from every starting row.
      const ecParamAvg::TransposedBasis bt = pa.LatencyBasis_Transposed();
      // With 50 rows, 17 at a time gives calls of 17, 17 and 16 rows, and 8 at a time gives six
      // full calls and one of 2. The std::min keeps the last call within the row pointers.
      for (int nAtOnce : {1, 2, 3, 4, 5, 7, 8, 9, 17}) {
        std::vector<float> all(std::size_t(nRows) * nR, -7.0f);
        std::vector<float*> out;
        for (int i = 0; i < nRows; ++i) out.push_back(all.data() + i * nR);
        for (int i = 0; i < nRows; i += nAtOnce)
          pa.LatencyBasis_L2BOn(bt, in.rows.data() + i, out.data() + i,
                                std::min(nAtOnce, nRows - i));
        EXPECT_EQ(all, want) << nAtOnce << " rows at a time";
      }
    }
}

// The using-declaration makes the inherited static member publicly callable under this name, so
// the test can run the shared update directly without an engine object.
struct SharedProbe : ecParamAvg {
  using ecParamAvg::AccumulateSCPShared;
};

TEST(ParamAvgLatencyProducts, SharedRankUpdateGivesTheSumsOfTheOneThreadUpdate) {
  // Large enough to be split into ranges of rows, the last range short.
  for (auto [nLat, nChan] : {std::pair{451, 37}, std::pair{129, 150}, std::pair{34, 2000}}) {
    TestNoise noise(nLat + nChan);
    TestEpoch x(nChan, nLat);
    for (float& v : x.data) v = noise.Next();
    std::vector<float> init(std::size_t(nLat) * nLat);
    for (float& v : init) v = noise.Next();
    // Runs one update on a fresh copy of init and returns the whole matrix. Starting from noise
    // rather than zeros shows that the products are added to what is there, and comparing all nLat
    // x nLat values also covers elements the one-thread update leaves alone.
    auto update = [&](bool bShared) {
      std::vector<float> c = init;
      std::vector<float*> rows;
      for (int l = 0; l < nLat; ++l) rows.push_back(c.data() + std::size_t(l) * nLat);
      if (bShared)
        SharedProbe::AccumulateSCPShared(rows.data(), x.ptr(), nChan, nLat);
      else
        ecParamAvg::AccumulateSCP(rows.data(), x.ptr(), nChan, nLat);
      return c;
    };
    const std::vector<float> want = update(false);
    for (int nThreads : {1, 2, 5, 0}) {
      ThreadsGuard threads(nThreads);
      EXPECT_EQ(update(true), want)
          << "lat " << nLat << " chan " << nChan << " threads " << nThreads;
    }
  }
}

TEST(ParamAvgLatencyProducts, BasisCoefficientsInOneCallRefuseWhatRowByRowRefuses) {
  ecParamAvg pa = WithBases(5, 1, 2, 1);
  TestEpoch in(2, 5);
  std::vector<float> o(4);
  float* out[2] = {o.data(), o.data() + 2};
  const std::string sErr = "[ecParamAvg::LatencyBasis_L2B] Technical error (indexing)";
  // The first row is valid and the second is null, so the check has to look beyond the first
  // pointer.
  float* missing[2] = {in.rows[0], nullptr};
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasis_L2B(missing, out, 2); }), sErr);
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasis_L2B(in.rows.data(), out, -1); }), sErr);
  // Zero rows is a valid request that does nothing, unlike the negative count above.
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasis_L2B(in.rows.data(), out, 0); }), "");
  // A transposed basis of another size is refused.
  const ecParamAvg::TransposedBasis other = WithBases(5, 1, 1, 2).LatencyBasis_Transposed();
  // Both bases span 5 latencies; they differ only in their number of vectors, 1 against 2.
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasis_L2BOn(other, in.rows.data(), out, 2); }), sErr);
  // The matrix still has 2 rows while the count says 3. This case comes last because it leaves pa
  // unusable for the calls above.
  pa.m_nR = 3;  // no longer the basis rows
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasis_L2B(in.rows.data(), out, 2); }), sErr);
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasis_L2B(in.rows[0], out[0]); }), sErr);
}

TEST(ParamAvgLatencyProducts, LatencyBasisIsTheSameOnAnyNumberOfThreads) {
  // Large enough for the products and the background roots to be split.
  const int nN = 80, nChan = 6, nLat = 128;
  TestNoise noise(11);
  // The sine's amplitude grows from 1 at epoch 0 to 2.58 at epoch 79, twice the rho that run()
  // gives the same epoch, so the signal follows the design. The epochs are made once, and every
  // run sees the same data.
  auto epochs = MakeEpochs(nN, nChan, nLat, [&](int n, int c, int l) {
    return noise.Next() + (1.0f + 0.02f * n) * std::sin(0.1f * l * (1 + c % 3));
  });
  // Performs a full pass in the order the engine needs: setup with cross-products, all nN epochs,
  // then the basis from the completed sums. The guard ends with the call, so the comparisons run
  // at the default pool size.
  auto run = [&](int nThreads) {
    ThreadsGuard threads(nThreads);
    ecParamAvg pa = PassEngine(3, nN, nChan, nLat, [](int n) { return 0.5f + 0.01f * n; });
    pa.AlphaSetup(true);
    for (auto& e : epochs) pa.AlphaAccumulate(e.ptr());
    pa.LatencyBasisPLSNR07(0.001f, 2.0f);
    return pa;
  };
  ecParamAvg one = run(1);
  // Without at least one basis vector the loop below would compare nothing and the test would pass
  // emptily.
  ASSERT_GE(one.m_nR, 1);
  for (int nThreads : {5}) {
    SCOPED_TRACE(testing::Message() << "threads " << nThreads);
    ecParamAvg pa = run(nThreads);
    ASSERT_EQ(pa.m_nLatReduced, one.m_nLatReduced);
    // Equal counts are required first, because the loop indexes both engines' rows up to pa.m_nR.
    ASSERT_EQ(pa.m_nR, one.m_nR);
    for (int r = 0; r < pa.m_nR; ++r) {
      EXPECT_EQ(pa.m_vSnrLatReduce[r], one.m_vSnrLatReduce[r]);
      for (int l = 0; l < nLat; ++l) ASSERT_EQ(pa.m_LatBasis[r][l], one.m_LatBasis[r][l]);
    }
  }
}
