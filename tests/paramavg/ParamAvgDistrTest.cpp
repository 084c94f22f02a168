// Randomization statistics of the averaging engine: sign-flip replications,
// uncorrected and family-wise corrected significance, and the shrinkage of
// the sums by the p-values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/ecRandom.h"
#include "paramavg/EpochFixture.h"
#include "paramavg/ecParamAvg.h"

namespace {

// An engine ready for statistics: K terms, nChan channels, R basis vectors
// over nLat latencies (rows of the identity, so basis and latencies match).
ecParamAvg StatsEngine(int nChan, int nR, int nLat = 0) {
  ecParamAvg pa;
  pa.m_nN = 10;
  pa.m_nK = 1;
  pa.m_nChan = nChan;
  pa.m_nR = nR;
  pa.m_nLat = nLat > 0 ? nLat : nR;
  pa.m_LatBasis.resize(nR, pa.m_nLat);
  for (int r = 0; r < nR; ++r) pa.m_LatBasis[r][r] = 1.0f;
  return pa;
}

float& Cell(ecParamAvg& pa, int slot, int c, int r, int k = 0) {
  return pa.m_p4fAlphaDistrSum[slot][k][c][r];
}

// Randomizations 1 .. nRepl-1 of every cell filled with deterministic noise.
void FillNull(ecParamAvg& pa, std::uint32_t seed) {
  TestNoise noise(seed);
  for (int i = 1; i < pa.m_nRepl; ++i)
    for (int k = 0; k < pa.m_nK; ++k)
      for (int c = 0; c < pa.m_nChan; ++c)
        for (int r = 0; r < pa.m_nR; ++r) pa.m_p4fAlphaDistrSum[i][k][c][r] = noise.Next();
}

TEST(ParamAvgDistr, SetupAllocatesZeroedSlotsAndChecksSizes) {
  ecParamAvg pa = StatsEngine(2, 3);
  pa.m_nAccumulated = 7;
  pa.AlphaDistrSetup(5);
  EXPECT_EQ(pa.m_nRepl, 5);
  EXPECT_TRUE(pa.m_b4fAlphaDistrSum);
  EXPECT_EQ(pa.m_nAccumulated, 0);
  for (int i = 0; i < 5 + 3; ++i)
    for (int c = 0; c < 2; ++c)
      for (int r = 0; r < 3; ++r) EXPECT_EQ(Cell(pa, i, c, r), 0.0f);
  const std::string sMsg =
      "[ecParamAvg::AlphaDistrSetup] Technical error (nRepl<1 || m_nK<1 || m_nChan<1 || m_nR<1)";
  EXPECT_EQ(ErrorOf([&] { pa.AlphaDistrSetup(0); }), sMsg);
  ecParamAvg noBasis = StatsEngine(2, 3);
  noBasis.m_nR = 0;
  EXPECT_EQ(ErrorOf([&] { noBasis.AlphaDistrSetup(4); }), sMsg);
}

TEST(ParamAvgDistr, AccumulateAddsSignedEpochsPerReplication) {
  ecParamAvg pa = StatsEngine(2, 2);
  pa.m_bBasisOrd0 = false;  // one term uses the sign alone whatever this flag says
  pa.AlphaDistrSetup(2);
  auto ep = MakeEpochs(3, 2, 2, [](int n, int c, int r) { return float(n + 1) * (c * 2 + r + 1); });
  for (int i = 0; i < 2; ++i) {
    pa.m_nAccumulated = 0;
    for (int n = 0; n < 3; ++n)
      pa.AlphaDistrAccumulate(i, ep[n].ptr(), (i == 1 && n == 1) ? -1.f : 1.f);
  }
  EXPECT_EQ(pa.m_nAccumulated, 3);
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < 2; ++r) {
      const float v = float(c * 2 + r + 1);
      EXPECT_FLOAT_EQ(Cell(pa, 0, c, r), 6.0f * v);  // (1 + 2 + 3) v
      EXPECT_FLOAT_EQ(Cell(pa, 1, c, r), 2.0f * v);  // (1 - 2 + 3) v
    }
  EXPECT_EQ(ErrorOf([&] { pa.AlphaDistrAccumulate(2, ep[0].ptr(), 1.f); }),
            "[ecParamAvg::AlphaAccumulate] Technical error (indexing)");
}

TEST(ParamAvgDistr, UncorrectedSignificanceOfExtremeAndCentralCells) {
  const int nRepl = 200;
  ecParamAvg pa = StatsEngine(1, 4);
  pa.AlphaDistrSetup(nRepl);
  FillNull(pa, 11);           // null values in [-1, 1)
  Cell(pa, 0, 0, 0) = 5.0f;   // above every randomized value
  Cell(pa, 0, 0, 1) = -5.0f;  // below every one
  Cell(pa, 0, 0, 2) = 0.0f;   // in the middle
  for (int i = 1; i < nRepl; ++i) Cell(pa, i, 0, 3) = 0.25f;
  Cell(pa, 0, 0, 3) = 0.25f;  // ties everywhere: g = s
  pa.AlphaDistrSignificanceUncorr();
  EXPECT_NEAR(Cell(pa, nRepl, 0, 0), 2.0f, 1e-6f);  // -log10(2 / 200)
  EXPECT_NEAR(Cell(pa, nRepl, 0, 1), -2.0f, 1e-6f);
  EXPECT_EQ(Cell(pa, nRepl, 0, 3), 0.0f);
  EXPECT_LT(std::fabs(Cell(pa, nRepl, 0, 2)), 0.3f);

  // Against the counts made here for the central cell.
  int g = 1, s = 1;
  for (int i = 1; i < nRepl; ++i) {
    g += Cell(pa, i, 0, 2) >= 0.0f;
    s += Cell(pa, i, 0, 2) <= 0.0f;
  }
  float want = 0.0f;
  if (g < s && g / double(nRepl) <= 0.5) want = float(-std::log10(2.0 * g / nRepl));
  if (s < g && s / double(nRepl) <= 0.5) want = float(std::log10(2.0 * s / nRepl));
  EXPECT_FLOAT_EQ(Cell(pa, nRepl, 0, 2), want);
}

TEST(ParamAvgDistr, CorrectedPValueExtremesAndNullSpread) {
  const int nRepl = 50;
  ecParamAvg pa = StatsEngine(2, 3);
  pa.AlphaDistrSetup(nRepl);
  FillNull(pa, 3);
  Cell(pa, 0, 0, 0) = 1000.0f;  // beyond every null statistic
  Cell(pa, 0, 1, 2) = 0.0f;     // below every one
  pa.AlphaDistrPValFWER(0.0f);
  EXPECT_FLOAT_EQ(Cell(pa, nRepl + 2, 0, 0), 1.0f / nRepl);
  EXPECT_FLOAT_EQ(Cell(pa, nRepl + 2, 1, 2), 1.0f);
  // The spread is the root mean square about zero of the randomizations.
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < 3; ++r) {
      double q = 0.0;
      for (int i = 1; i < nRepl; ++i) q += double(Cell(pa, i, c, r)) * Cell(pa, i, c, r);
      EXPECT_NEAR(Cell(pa, nRepl + 1, c, r), std::sqrt(q / (nRepl - 1)), 1e-5);
    }
}

// p-values as the generalized correction defines them, computed here from
// the spreads: the nG-th largest statistic of every randomization.
std::vector<float> ReferenceFWER(ecParamAvg& pa, int nG) {
  const int nRepl = pa.m_nRepl, M = pa.m_nK * pa.m_nChan * pa.m_nR;
  const float* sd = pa.m_p4fAlphaDistrSum[nRepl + 1][0][0];
  std::vector<float> nulls;
  for (int i = 1; i < nRepl; ++i) {
    std::vector<float> t;
    for (int j = 0; j < M; ++j) t.push_back(std::fabs(pa.m_p4fAlphaDistrSum[i][0][0][j] / sd[j]));
    std::sort(t.begin(), t.end(), std::greater<float>());
    nulls.push_back(t[nG - 1]);
  }
  std::vector<float> p;
  for (int j = 0; j < M; ++j) {
    const float t0 = std::fabs(pa.m_p4fAlphaDistrSum[0][0][0][j] / sd[j]);
    int count = 1;
    for (float v : nulls) count += v >= t0;
    p.push_back(float(count) / float(nRepl));
  }
  return p;
}

TEST(ParamAvgDistr, GammaSetsWhichLargestStatisticFormsTheNull) {
  // M = 100 cells: gamma 0 takes the maximum (nG = 1), gamma 0.05 the 6th largest.
  struct Case {
    float fGamma;
    int nG;
  };
  for (const Case& tc : {Case{0.0f, 1}, Case{0.05f, 6}}) {
    SCOPED_TRACE(tc.fGamma);
    const int nRepl = 40;
    ecParamAvg pa = StatsEngine(10, 10);
    pa.AlphaDistrSetup(nRepl);
    FillNull(pa, 5);
    TestNoise noise(9);
    for (int c = 0; c < 10; ++c)
      for (int r = 0; r < 10; ++r) Cell(pa, 0, c, r) = 2.0f * noise.Next();
    pa.AlphaDistrPValFWER(tc.fGamma);
    const std::vector<float> want = ReferenceFWER(pa, tc.nG);
    const float* p = pa.m_p4fAlphaDistrSum[nRepl + 2][0][0];
    for (int j = 0; j < 100; ++j) EXPECT_EQ(p[j], want[j]) << "cell " << j;
  }
  // The two corrections differ on these data (the test tells them apart).
  ecParamAvg a = StatsEngine(10, 10);
  a.AlphaDistrSetup(40);
  FillNull(a, 5);
  TestNoise noise(9);
  for (int c = 0; c < 10; ++c)
    for (int r = 0; r < 10; ++r) Cell(a, 0, c, r) = 2.0f * noise.Next();
  a.AlphaDistrPValFWER(0.0f);
  EXPECT_NE(ReferenceFWER(a, 1), ReferenceFWER(a, 6));
}

TEST(ParamAvgDistr, CorrectedPValueFailures) {
  ecParamAvg one = StatsEngine(1, 2);
  one.AlphaDistrSetup(1);
  EXPECT_EQ(ErrorOf([&] { one.AlphaDistrPValFWER(0.05f); }),
            "[ecParamAvg::AlphaDistrPValFWER] Fewer than two randomizations");

  ecParamAvg zero = StatsEngine(1, 2);
  zero.AlphaDistrSetup(10);
  FillNull(zero, 1);
  for (int i = 1; i < 10; ++i) Cell(zero, i, 0, 1) = 0.0f;  // a cell whose data are all zero
  EXPECT_EQ(ErrorOf([&] { zero.AlphaDistrPValFWER(0.05f); }),
            "[ecParamAvg::AlphaDistrPValFWER] Null distribution for a cell has zero variance");

  for (float g : {0.5f, -0.01f, 0.7f}) {
    ecParamAvg pa = StatsEngine(1, 2);
    pa.AlphaDistrSetup(10);
    FillNull(pa, 2);
    EXPECT_EQ(ErrorOf([&] { pa.AlphaDistrPValFWER(g); }),
              "[ecParamAvg::AlphaDistrPValFWER] Invalid gamma parameter specified for "
              "generalized FWER correction")
        << g;
  }
}

TEST(ParamAvgDistr, ReconstructionWeightsCoefficientsByOneMinusP) {
  // Two basis vectors over four latencies, two channels.
  ecParamAvg pa = StatsEngine(2, 2, 4);
  pa.m_LatBasis.zero();
  pa.m_LatBasis[0][0] = pa.m_LatBasis[0][1] = std::sqrt(0.5f);
  pa.m_LatBasis[1][2] = 1.0f;
  pa.m_bLatBasis = true;
  pa.AlphaSetup(false);
  pa.m_p3fAlphaSum[0][0][3] = 9.0f;  // to be replaced
  const int nRepl = 4;
  pa.AlphaDistrSetup(nRepl);
  const float p[2][2] = {{1.0f, 0.0f}, {0.25f, 0.5f}};
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < 2; ++r) {
      Cell(pa, 0, c, r) = float(10 * (c + 1) + r);
      Cell(pa, nRepl + 2, c, r) = p[c][r];
    }
  pa.EvaluateA();
  ASSERT_TRUE(pa.m_bAEvaluated);
  pa.AlphaDistrReconSum02(0.05f, 0, 0);
  EXPECT_FALSE(pa.m_bAEvaluated);
  EXPECT_EQ(pa.m_p3fAlphaSumPrev, nullptr);
  ASSERT_EQ(pa.m_p3fAlphaSum, pa.m_p3fAlphaSum1);
  for (int c = 0; c < 2; ++c) {
    for (int l = 0; l < 4; ++l) {
      float want = 0.0f;
      for (int r = 0; r < 2; ++r)
        want += pa.m_LatBasis[r][l] * (1.0f - p[c][r]) * Cell(pa, 0, c, r);
      EXPECT_FLOAT_EQ(pa.m_p3fAlphaSum[0][c][l], want) << c << "," << l;
    }
  }
  // p = 1 contributes nothing, p = 0 fully: channel 0 keeps only vector 1.
  EXPECT_FLOAT_EQ(pa.m_p3fAlphaSum[0][0][2], 11.0f);
  EXPECT_FLOAT_EQ(pa.m_p3fAlphaSum[0][0][0], 0.0f);
  // The coefficients follow the new sums.
  pa.EvaluateA();
  EXPECT_FLOAT_EQ(pa.m_p3fA[0][0][2], 11.0f / pa.m_nN);
}

TEST(ParamAvgDistr, ReconstructionLimitsTermsAndVectors) {
  ecParamAvg pa = StatsEngine(1, 2, 2);
  pa.m_nK = 2;
  pa.m_W.resize(2, 1);
  pa.m_bLatBasis = true;
  pa.AlphaSetup(false);
  pa.AlphaDistrSetup(3);
  for (int k = 0; k < 2; ++k)
    for (int r = 0; r < 2; ++r) Cell(pa, 0, 0, r, k) = float(1 + r + 2 * k);
  // kMax 1, rMax 1: only term 0, vector 0 survive (p = 0 everywhere).
  pa.AlphaDistrReconSum02(0.0f, 1, 1);
  EXPECT_FLOAT_EQ(pa.m_p3fAlphaSum[0][0][0], 1.0f);
  EXPECT_FLOAT_EQ(pa.m_p3fAlphaSum[0][0][1], 0.0f);
  EXPECT_FLOAT_EQ(pa.m_p3fAlphaSum[1][0][0], 0.0f);
  EXPECT_FLOAT_EQ(pa.m_p3fAlphaSum[1][0][1], 0.0f);
  // Out-of-range limits mean all.
  pa.AlphaDistrReconSum02(0.0f, 7, -1);
  EXPECT_FLOAT_EQ(pa.m_p3fAlphaSum[1][0][1], 4.0f);
}

TEST(ParamAvgDistr, ReconstructionMessages) {
  ecParamAvg none = StatsEngine(1, 1);
  EXPECT_EQ(
      ErrorOf([&] { none.AlphaDistrReconSum02(0.0f, 0, 0); }),
      "[ecParamAvg::AlphaDistrReconSum02] Technical error (!m_bLatBasis, m_p3fAlphaSum == NULL)");
  none.AlphaSetup(false);
  none.m_p3fAlphaSum[0][0][0] = 3.0f;
  EXPECT_EQ(ErrorOf([&] { none.AlphaDistrReconSum02(0.0f, 0, 0); }), "");  // no basis: unchanged
  EXPECT_EQ(none.m_p3fAlphaSum[0][0][0], 3.0f);

  for (float p : {-0.1f, 1.5f}) {
    ecParamAvg pa = StatsEngine(1, 1);
    pa.m_bLatBasis = true;
    pa.AlphaSetup(false);
    pa.m_p3fAlphaSum[0][0][0] = 3.0f;
    pa.AlphaDistrSetup(2);
    Cell(pa, 2 + 2, 0, 0) = p;
    EXPECT_EQ(ErrorOf([&] { pa.AlphaDistrReconSum02(0.0f, 0, 0); }),
              p < 0 ? "w out of range, <0" : "w out of range, >1");
    EXPECT_EQ(pa.m_p3fAlphaSum[0][0][0], 3.0f);  // the sums survive a refused weight
  }
}

TEST(ParamAvgDistr, UncorrectedReconstructionUsesTwoSidedP) {
  ecParamAvg pa = StatsEngine(1, 2);
  pa.AlphaSetup(false);
  const int nRepl = 5;
  pa.AlphaDistrSetup(nRepl);
  Cell(pa, 0, 0, 0) = 4.0f;
  Cell(pa, 0, 0, 1) = 8.0f;
  Cell(pa, nRepl, 0, 0) = -1.0f;  // p = 0.1
  Cell(pa, nRepl, 0, 1) = 0.0f;   // p = 1: nothing
  pa.AlphaDistrReconSum01(0.0f);
  EXPECT_NEAR(pa.m_p3fAlphaSum[0][0][0], 0.9f * 4.0f, 1e-5f);
  EXPECT_FLOAT_EQ(pa.m_p3fAlphaSum[0][0][1], 0.0f);
}

// Three terms from a design (or the one unit term), nR basis vectors; the
// epochs already reduced.
struct Reduced {
  Reduced(int nN, int nChan, int nR, int nK = 3)
      : epochs(MakeEpochs(nN, nChan, nR,
                          [](int n, int c, int r) { return std::sin(0.3f * n + c) + 0.1f * r; })) {
    pa.m_nChan = nChan;
    pa.m_nLat = nR;
    pa.m_nR = nR;
    if (nK == 1) {
      pa.m_nN = nN;
      pa.m_nK = 1;
    } else {
      pa.m_Rho.resize(nN, 1);
      for (int n = 0; n < nN; ++n) pa.m_Rho[n][0] = 0.5f + 0.01f * n + 0.002f * float(n * n % 7);
      pa.m_bSetKfromB = true;
      pa.m_nK = nK;
      pa.Initialize();
    }
    for (auto& e : epochs) ptrs.push_back(e.ptr());
  }
  ecParamAvg pa;
  std::vector<TestEpoch> epochs;
  std::vector<float**> ptrs;
};

TEST(ParamAvgDistr, BatchReplicationsEqualTheEpochByEpochProcedureForAnyThreadCount) {
  // 2, 4 and 11 basis vectors: groups of three coefficients with and
  // without a remainder of one or two; 21, 40 and 53 replications: groups
  // of blocks of eight, whole and partial, the last block partial or whole.
  // Three terms (weighted products) and the one unit term.
  struct Case {
    int nR, nRepl, nK;
  };
  for (const Case& cs : {Case{2, 21, 3}, Case{4, 21, 3}, Case{11, 21, 3}, Case{4, 40, 3},
                         Case{11, 53, 3}, Case{2, 53, 1}, Case{4, 40, 1}, Case{11, 21, 1}}) {
    const int nR = cs.nR, nRepl = cs.nRepl;
    SCOPED_TRACE(testing::Message() << "R " << nR << " replications " << nRepl << " K " << cs.nK);
    const int nN = 37, nChan = 3, nK = cs.nK;
    Reduced ref(nN, nChan, nR, nK);
    ecRandom random;
    random.Initialize(0);
    ref.pa.AlphaDistrSetup(nRepl);
    for (int i = 0; i < nRepl; ++i) {
      ref.pa.m_nAccumulated = 0;
      for (int n = 0; n < nN; ++n) {
        float fSign = 1.0f;
        if (i > 0 && random.FlipCoin(0.5)) fSign = -1.0f;
        ref.pa.AlphaDistrAccumulate(i, ref.ptrs[n], fSign);
      }
    }
    const std::size_t nValues = std::size_t(nRepl + 3) * nK * nChan * nR;
    for (int nThreads : {1, 2, 5, 0}) {
      SCOPED_TRACE(nThreads);
      Reduced batch(nN, nChan, nR, nK);
      batch.pa.AlphaDistrRandomize(nRepl, batch.ptrs.data(), nN, nThreads);
      EXPECT_EQ(batch.pa.m_nAccumulated, nN);
      EXPECT_EQ(std::memcmp(batch.pa.m_p4fAlphaDistrSum[0][0][0],
                            ref.pa.m_p4fAlphaDistrSum[0][0][0], nValues * sizeof(float)),
                0);
    }
    // Coins drawn ahead are taken over when drawn for these numbers; drawn
    // for others, they are left and the call draws its own.
    for (int nEpochsDrawn : {nN, nN - 1}) {
      Reduced batch(nN, nChan, nR, nK);
      ecParamAvg::DistrSigns signs = ecParamAvg::AlphaDistrDrawSigns(nRepl, nEpochsDrawn);
      ASSERT_TRUE(signs.p);
      batch.pa.AlphaDistrRandomize(nRepl, batch.ptrs.data(), nN, 0, &signs);
      EXPECT_EQ(signs.p == nullptr, nEpochsDrawn == nN);
      EXPECT_EQ(std::memcmp(batch.pa.m_p4fAlphaDistrSum[0][0][0],
                            ref.pa.m_p4fAlphaDistrSum[0][0][0], nValues * sizeof(float)),
                0)
          << "drawn for " << nEpochsDrawn << " epochs";
    }
    EXPECT_FALSE(ecParamAvg::AlphaDistrDrawSigns(0, nN).p);
    // Replication 0 holds the weighted sums of the actual epochs.
    float want = 0.0f;
    for (int n = 0; n < nN; ++n)
      want +=
          ref.ptrs[n][1][0] * (nK == 1 ? 1.0f : float(nN) * ref.pa.m_U[n][2] / ref.pa.m_W[2][0]);
    EXPECT_NEAR(ref.pa.m_p4fAlphaDistrSum[0][nK - 1][1][0], want, 1e-3f * (1.0f + std::fabs(want)));
    // Randomizations differ from the actual sums and from one another.
    EXPECT_NE(ref.pa.m_p4fAlphaDistrSum[1][0][0][0], ref.pa.m_p4fAlphaDistrSum[0][0][0][0]);
    EXPECT_NE(ref.pa.m_p4fAlphaDistrSum[1][0][0][0], ref.pa.m_p4fAlphaDistrSum[2][0][0][0]);
  }
}

}  // namespace
