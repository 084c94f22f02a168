// The normal-equations engine, and its agreement with the decomposition engine.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "paramavg/EpochFixture.h"
#include "paramavg/ecParamAvg.h"
#include "paramavg/ecParamAvgN.h"

namespace {

// A template because both engines, ecParamAvgN and ecParamAvg, take their measure through the same
// m_Rho member. The result is one column with one row per epoch, and it has to be in place before
// Initialize reads it.
template <class Engine>
void SetRho(Engine& pa, const std::vector<float>& rho) {
  pa.m_Rho.resize(static_cast<int>(rho.size()), 1);
  for (int n = 0; n < static_cast<int>(rho.size()); ++n) pa.m_Rho[n][0] = rho[n];
}

// The set-up comes first because Accumulate refuses to run without prepared sums. Epochs go in by
// position: the n-th call is weighted by row n of the design matrix, so their order must match the
// rows of m_Rho.
void RunPass(ecParamAvgN& pa, std::vector<TestEpoch>& epochs, bool bSCP = false) {
  pa.AccumulationSetup(bSCP);
  for (auto& e : epochs) pa.Accumulate(e.ptr());
}

}  // namespace

TEST(ParamAvgN, SingleTermIsThePlainAverage) {
  const int nN = 6, nChan = 3, nLat = 8;
  TestNoise noise(5);
  // The epoch index is ignored, so epochs differ by noise alone, while the offset c gives each
  // channel its own level and exposes swapped channels.
  auto epochs = MakeEpochs(nN, nChan, nLat, [&](int, int c, int) { return noise.Next() + c; });
  ecParamAvgN pa;
  SetRho(pa, {0.2f, 0.4f, 0.1f, 0.9f, 0.5f, 0.7f});
  pa.m_fKappaThresh = 100.0f;  // no second term can pass
  pa.m_nChan = nChan;
  pa.m_nLat = nLat;
  pa.Initialize();
  ASSERT_EQ(pa.m_nK, 1);
  RunPass(pa, epochs);
  pa.EvaluateA();
  for (int c = 0; c < nChan; ++c)
    for (int l = 0; l < nLat; ++l) {
      double avg = 0.0;
      for (auto& e : epochs) avg += e.at(c, l);
      avg /= nN;
      // With a single constant term the measure cannot matter, so 0.3 is arbitrary. The tolerance
      // grows with the size of the average because the engine works in float.
      EXPECT_NEAR(pa.EvaluateAverage(0.3f, c, l), avg, 1e-5 * (1.0 + std::fabs(avg)));
    }
}

TEST(ParamAvgN, TwoEpochsGetTwoTermsOnlyWhenTheIndexPasses) {
  // rho 0 and 1 standardize to -/+ 1/sqrt(2): P^T P = diag(2, 1), index 1/2.
  struct Case {
    float fThresh;
    int nK;
  };
  // The pair 0.49 and 0.5 fixes the boundary: an index of 0.5 passes the first but not the second,
  // so a value merely equal to the threshold is not enough for another term.
  for (const Case& tc : {Case{0.1f, 2}, Case{0.49f, 2}, Case{0.5f, 1}, Case{0.9f, 1}}) {
    ecParamAvgN pa;
    SetRho(pa, {0.0f, 1.0f});
    pa.m_fKappaThresh = tc.fThresh;
    pa.Initialize();
    EXPECT_EQ(pa.m_nK, tc.nK) << "threshold " << tc.fThresh;
    if (tc.nK == 2) {
      EXPECT_NEAR(pa.m_fKappa, 0.5f, 1e-6f);
    }
    // m_fKappa describes the number of terms that was kept. When the second term is rejected it
    // reads 1, the index of a one-term matrix, and not the rejected 1/2.
    if (tc.nK == 1) {
      EXPECT_NEAR(pa.m_fKappa, 1.0f, 1e-6f);
    }
  }
}

TEST(ParamAvgN, AccumulatedCountsOnlyACompletePass) {
  auto epochs = MakeEpochs(3, 1, 2, [](int n, int, int l) { return float(n - l); });
  ecParamAvgN pa;
  SetRho(pa, {1.0f, 2.0f, 4.0f});
  pa.m_nChan = 1;
  pa.m_nLat = 2;
  pa.Initialize();
  EXPECT_EQ(pa.Accumulated(), 0) << "no sums yet";
  pa.AccumulationSetup(false);
  pa.Accumulate(epochs[0].ptr());
  pa.Accumulate(epochs[1].ptr());
  // Two of three epochs still count as 0, so a caller cannot mistake a partial sum for a usable
  // one.
  EXPECT_EQ(pa.Accumulated(), 0);
  pa.Accumulate(epochs[2].ptr());
  EXPECT_EQ(pa.Accumulated(), 3);
  // A fourth epoch would need row 3 of a design matrix with rows 0 to 2, so it is refused. A new
  // pass has to begin with AccumulationSetup.
  EXPECT_EQ(ErrorOf([&] { pa.Accumulate(epochs[0].ptr()); }),
            "[ecParamAvgN::Accumulate] Technical error (indexing)");
}

TEST(ParamAvgN, LinearDependenceIsRecoveredAndMatchesTheOtherEngine) {
  const std::vector<float> rho = {0.5f, 0.8f, 1.1f, 1.6f, 2.0f, 2.9f, 3.5f};
  const int nN = static_cast<int>(rho.size()), nChan = 2, nLat = 4;
  // Linear in r, with an offset and a slope that vary by latency. For c = 1, l = 2, r = 2 it gives
  // 0.5 - 0.6 + 1.4 * 2 = 2.7.
  auto truth = [](float r, int c, int l) { return 0.5f * c - 0.3f * l + (1.0f + 0.2f * l) * r; };
  TestNoise noise(9);
  auto exact =
      MakeEpochs(nN, nChan, nLat, [&](int n, int c, int l) { return truth(rho[n], c, l); });
  auto noisy = MakeEpochs(nN, nChan, nLat,
                          [&](int n, int c, int l) { return truth(rho[n], c, l) + noise.Next(); });

  ecParamAvgN pn;
  SetRho(pn, rho);
  pn.m_nChan = nChan;
  pn.m_nLat = nLat;
  pn.Initialize();
  // One term can only hold a constant, so the slope needs at least two. More are harmless here,
  // since exact linear data leave the higher coefficients near zero.
  ASSERT_GE(pn.m_nK, 2);
  RunPass(pn, exact);
  pn.EvaluateA();
  // None of these measures belongs to an epoch, so the model has to interpolate and not just
  // return its input.
  for (float r : {0.6f, 1.7f, 3.0f})
    for (int c = 0; c < nChan; ++c)
      for (int l = 0; l < nLat; ++l)
        EXPECT_NEAR(pn.EvaluateAverage(r, c, l), truth(r, c, l), 2e-3f)
            << r << " " << c << " " << l;
  // At the mean measure the model is the constant coefficient.
  EXPECT_NEAR(pn.EvaluateAverage(pn.m_vRhoMean[0], 1, 2), pn.m_p3fA[0][1][2], 1e-6f);

  // Both engines fit the same polynomial to noisy epochs.
  ecParamAvgN n2;
  SetRho(n2, rho);
  n2.m_nChan = nChan;
  n2.m_nLat = nLat;
  n2.Initialize();
  RunPass(n2, noisy);
  n2.EvaluateA();
  ecParamAvg pa;
  SetRho(pa, rho);
  // Takes the number of terms from m_nK, so that both engines fit a polynomial of the same degree.
  // Without it the decomposition engine would be free to settle on another number and the curves
  // could differ.
  pa.m_bSetKfromB = true;
  pa.m_nK = n2.m_nK;
  pa.m_nChan = nChan;
  pa.m_nLat = nLat;
  pa.Initialize();
  pa.AlphaSetup(false);
  for (auto& e : noisy) pa.AlphaAccumulate(e.ptr());
  pa.EvaluateA();
  // The two ends and an inner point of the measured range. The engines reach the fit by different
  // float arithmetic, hence the wider tolerance.
  for (float r : {0.5f, 2.0f, 3.5f})
    for (int c = 0; c < nChan; ++c)
      for (int l = 0; l < nLat; ++l)
        EXPECT_NEAR(n2.EvaluateAverage(r, c, l), pa.EvaluateAverage(r, c, l), 5e-3f);
}

TEST(ParamAvgN, CrossProductsAreTheUpperTriangle) {
  const int nN = 4, nChan = 3, nLat = 19;
  TestNoise noise(1);
  auto epochs = MakeEpochs(nN, nChan, nLat, [&](int, int, int) { return noise.Next(); });
  ecParamAvgN pa;
  SetRho(pa, {1.0f, 2.0f, 3.0f, 5.0f});
  // A low threshold lets higher powers in, so the loop below can cover slots beyond the constant
  // one.
  pa.m_fKappaThresh = 0.05f;
  pa.m_nChan = nChan;
  pa.m_nLat = nLat;
  pa.Initialize();
  RunPass(pa, epochs, true);
  ASSERT_NE(pa.m_p3fBetaSCP, nullptr);
  for (int k = 0; k < pa.m_nK; ++k)
    for (int l = 0; l < nLat; ++l)
      for (int l2 = 0; l2 < nLat; ++l2) {
        // Stays zero when l2 < l, which makes the comparison also demand an empty lower triangle.
        // Above it the weight m_P[n][k] multiplies both factors and so enters squared.
        double want = 0.0;
        if (l2 >= l)
          for (int n = 0; n < nN; ++n)
            for (int c = 0; c < nChan; ++c)
              want +=
                  double(pa.m_P[n][k] * epochs[n].at(c, l)) * (pa.m_P[n][k] * epochs[n].at(c, l2));
        ASSERT_NEAR(pa.m_p3fBetaSCP[k][l][l2], want, 1e-4 * (1.0 + std::fabs(want)));
      }
}

TEST(ParamAvgN, CopiesOwnTheirArrays) {
  auto epochs = MakeEpochs(3, 2, 3, [](int n, int c, int l) { return float(n + c + l); });
  // Lives on the heap so that it can be destroyed while its copy is still in use. A copy sharing
  // the arrays would then read freed memory.
  auto* pa = new ecParamAvgN;
  SetRho(*pa, {1.0f, 2.0f, 3.0f});
  pa->m_nChan = 2;
  pa->m_nLat = 3;
  pa->Initialize();
  RunPass(*pa, epochs, true);
  pa->EvaluateA();
  ecParamAvgN copy(*pa);
  EXPECT_NE(copy.m_p3fBeta, pa->m_p3fBeta);
  EXPECT_NE(copy.m_p3fBetaSCP, pa->m_p3fBetaSCP);
  EXPECT_NE(copy.m_p3fA, pa->m_p3fA);
  const float want = pa->EvaluateAverage(2.5f, 1, 2);
  delete pa;
  EXPECT_EQ(copy.EvaluateAverage(2.5f, 1, 2), want);
  ecParamAvgN other;
  other = copy;
  // Self-assignment has to keep the arrays: releasing the target's storage before copying would
  // destroy the source as well.
  other = other;
  EXPECT_EQ(other.m_p3fBeta[0][1][2], copy.m_p3fBeta[0][1][2]);
  EXPECT_NE(other.m_p3fBeta, copy.m_p3fBeta);
  // Solves again from the copied sums and design, which shows that the copy carries the inputs of
  // the fit and not only its result. Equal floats through equal steps allow an exact comparison.
  other.EvaluateA();
  EXPECT_EQ(other.EvaluateAverage(2.5f, 1, 2), want);
}

TEST(ParamAvgN, FailuresNameTheProblem) {
  // Each case receives a fresh engine, drives it into one failure, and is matched against the
  // complete message text.
  struct Case {
    const char* name;
    std::function<void(ecParamAvgN&)> run;
    const char* message;
  };
  const Case cases[] = {
      {"no rows", [](ecParamAvgN& pa) { pa.Initialize(); },
       "[ecParamAvgN::Initialize] No data provided"},
      {"no columns",
       [](ecParamAvgN& pa) {
         pa.m_Rho.resize(2, 0);
         pa.Initialize();
       },
       "[ecParamAvgN::Initialize] No parameters specified"},
      {"two columns",
       [](ecParamAvgN& pa) {
         pa.m_Rho.resize(2, 2);
         pa.Initialize();
       },
       "[ecParamAvgN::Initialize] Multiple parameters currently unimplemented"},
      {"negative threshold",
       [](ecParamAvgN& pa) {
         // The measure itself is valid, so the threshold is the only thing left to object to.
         SetRho(pa, {1, 2});
         pa.m_fKappaThresh = -1.0f;
         pa.Initialize();
       },
       "[ecParamAvgN::Initialize] Invalid threshold for singularity index"},
      {"equal values",
       [](ecParamAvgN& pa) {
         SetRho(pa, {0.3f, 0.3f, 0.3f});
         pa.Initialize();
       },
       "[ecParamAvgN::StandardizeRho] No variance in the experimental measure"},
      {"one epoch",
       [](ecParamAvgN& pa) {
         SetRho(pa, {1.0f});
         pa.Initialize();
       },
       "[ecParamAvgN::StandardizeRho] Technical error (m_nN<2)"},
      {"singular normal matrix",
       [](ecParamAvgN& pa) {
         // Two terms on a measure that is 0 for every epoch.
         pa.m_Rho.resize(4, 1);
         // Sizes are set by hand because Initialize would already stop at the missing variance.
         // The second column of the design is zero, which leaves the normal matrix without an
         // inverse.
         pa.m_nN = 4;
         pa.m_nRho = 1;
         pa.m_nK = 2;
         pa.Kappa();
       },
       "[ecParamAvgN::Kappa(2)] Singular design matrix"},
      {"K out of range",
       [](ecParamAvgN& pa) {
         SetRho(pa, {1, 2});
         pa.Initialize();
         pa.Kappa(3);
       },
       "[ecParamAvgN::Kappa(1)] Technical error (nK<1 || nK>m_nN)"},
      {"final K out of range",
       [](ecParamAvgN& pa) {
         SetRho(pa, {1, 2});
         pa.Initialize();
         // The argument-free Kappa works on the m_nK member and reports as Kappa(2); the overload
         // taking a number reports as Kappa(1).
         pa.m_nK = 0;
         pa.Kappa();
       },
       "[ecParamAvgN::Kappa(2)] Technical error (m_nK<1 || m_nK>m_nN)"},
      {"other basis",
       [](ecParamAvgN& pa) {
         SetRho(pa, {1, 2, 3});
         pa.m_bSimpleBasis = false;
         pa.Initialize();
       },
       "[ecParamAvgN::Kappa(1)] Other than simple polynomial basis unimplemented"},
      {"set-up without latencies",
       [](ecParamAvgN& pa) {
         pa.m_nK = 1;
         pa.m_nChan = 1;
         pa.AccumulationSetup(false);
       },
       "[ecParamAvgN::AccumulationSetup] Technical error (m_nK<1 || m_nChan<1 || m_nLat<1)"},
      {"first-order use without a design",
       [](ecParamAvgN& pa) {
         // The sizes satisfy AccumulationSetup, but Initialize never built a design matrix, so
         // Accumulate has no weight to use. This engine needs the design even for one term.
         pa.m_nN = 2;
         pa.m_nK = 1;
         pa.m_nChan = 1;
         pa.m_nLat = 2;
         pa.AccumulationSetup(false);
         TestEpoch e(1, 2);
         pa.Accumulate(e.ptr());
       },
       "[ecParamAvgN::Accumulate] Technical error (indexing)"},
      {"coefficients without sums",
       [](ecParamAvgN& pa) {
         SetRho(pa, {1, 2, 3});
         pa.m_nChan = 1;
         pa.m_nLat = 1;
         // Initialize prepares the design only. Without AccumulationSetup there are no sums to
         // solve from.
         pa.Initialize();
         pa.EvaluateA();
       },
       "[ecParamAvgN::EvaluateA] Out of memory or indexing error"},
  };
  for (const Case& tc : cases) {
    ecParamAvgN pa;
    EXPECT_EQ(ErrorOf([&] { tc.run(pa); }), tc.message) << tc.name;
  }
  // An engine without terms evaluates to zero and raises no error.
  ecParamAvgN empty;
  EXPECT_EQ(empty.EvaluateAverage(1.0f, 0, 0), 0.0f) << "no terms";
}
