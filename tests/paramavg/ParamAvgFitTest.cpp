// The parameterized average: the plain average for one constant term, the
// polynomial fit in the experimental measure, the choice of K and the
// transforms of the measure.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "paramavg/EpochFixture.h"
#include "paramavg/ecParamAvg.h"

namespace {

// Checks the averaging engine from its input measure to the fitted average. The helpers load an N
// x 1 measure and feed epochs through AlphaSetup and AlphaAccumulate; the tests then read the
// result through EvaluateA, EvaluateAverage or Expand. Where Initialize is used it has to come
// before the pass, because it settles K and replaces the raw measure in m_Rho by its transformed
// values. Tests that need no measure set the dimensions and K by hand instead. The rest covers the
// kappa threshold, the transforms and their inverses, and the exact error texts.
void SetRho(ecParamAvg& pa, const std::vector<float>& rho) {
  pa.m_Rho.resize(static_cast<int>(rho.size()), 1);
  for (int n = 0; n < static_cast<int>(rho.size()); ++n) pa.m_Rho[n][0] = rho[n];
}

// AlphaSetup comes first, then each epoch is accumulated once in vector order. bSCP asks for the
// cross products as well, which the fit itself does not need, so it is off by default.
void RunPass(ecParamAvg& pa, std::vector<TestEpoch>& epochs, bool bSCP = false) {
  pa.AlphaSetup(bSCP);
  for (auto& e : epochs) pa.AlphaAccumulate(e.ptr());
}

// Plain single-precision average in epoch order: what a single constant term
// must give back exactly.
std::vector<float> PlainAverage(std::vector<TestEpoch>& epochs) {
  // The dimensions come from the first epoch, so the vector must not be empty.
  const int nChan = epochs[0].nChan, nLat = epochs[0].nLat;
  std::vector<float> avg(std::size_t(nChan) * nLat, 0.0f);
  // The epoch loop is the outer one, so each cell adds its values in epoch order. Another order
  // could round differently and break the exact comparison in the caller.
  for (auto& e : epochs)
    for (std::size_t i = 0; i < avg.size(); ++i) avg[i] += e.data[i];
  // One division per cell, after the summing; scaling by a rounded reciprocal could differ in the
  // last bit.
  for (float& x : avg) x /= static_cast<float>(epochs.size());
  return avg;
}

}  // namespace

TEST(ParamAvgFit, SingleConstantTermExpandsToThePlainAverage) {
  // Without Initialize (as first-order kernels use it) and after an
  // Initialize that settles on one term.
  for (bool bInitialize : {false, true}) {
    SCOPED_TRACE(bInitialize ? "initialized" : "owner sets K = 1");
    const int nN = 7, nChan = 3, nLat = 11;
    TestNoise noise(42);
    auto epochs = MakeEpochs(nN, nChan, nLat, [&](int, int c, int l) {
      return 2.0f * noise.Next() + 0.3f * c - 0.05f * l;
    });
    ecParamAvg pa;
    pa.m_nChan = nChan;
    pa.m_nLat = nLat;
    if (bInitialize) {
      SetRho(pa, {0.3f, 0.5f, 0.2f, 0.9f, 1.4f, 0.6f, 0.35f});
      pa.m_fKappaThresh = 10.0f;  // no second term can pass
      pa.Initialize();
      ASSERT_EQ(pa.m_nK, 1);
      EXPECT_EQ(pa.m_V[0][0], 1.0f) << "the single right singular vector must be +1";
    } else {
      // With no measure loaded there are no rows to take N from, so N and K are both set by hand
      // before the pass.
      pa.m_nN = nN;
      pa.m_nK = 1;
    }
    RunPass(pa, epochs);
    EXPECT_EQ(pa.AlphaGetNAccumulated(), nN);
    ecMatrix<float> out;
    // The value 0.77 is arbitrary: a constant term has no dependence on the measure, so the result
    // must not change with it.
    pa.Expand(out, 0.77f);
    ASSERT_EQ(out.nrow(), nChan);
    ASSERT_EQ(out.ncol(), nLat);
    const auto avg = PlainAverage(epochs);
    // The comparison is bit for bit, not within a tolerance, so both branches must reproduce the
    // same float sums and the same division.
    for (int c = 0; c < nChan; ++c)
      for (int l = 0; l < nLat; ++l) ASSERT_EQ(out[c][l], avg[std::size_t(c) * nLat + l]);
  }
}

TEST(ParamAvgFit, SingleConstantTermIgnoresASignFlippedSingularVector) {
  // A decomposition may return -1; the unit-weight sums still mean +1.
  ecParamAvg pa;
  pa.m_nN = 2;
  pa.m_nK = 1;
  pa.m_nChan = 1;
  pa.m_nLat = 2;
  pa.m_V.resize(1, 1);
  pa.m_V[0][0] = -1.0f;
  // Epoch 0 holds (1, 2) and epoch 1 holds (2, 4), so the averages are 1.5 and 3. Had the planted
  // -1 been applied, they would come out negative.
  auto epochs = MakeEpochs(2, 1, 2, [](int n, int, int l) { return float(n + 1) * float(l + 1); });
  RunPass(pa, epochs);
  pa.EvaluateA();
  EXPECT_FLOAT_EQ(pa.m_p3fA[0][0][0], 1.5f);
  EXPECT_FLOAT_EQ(pa.m_p3fA[0][0][1], 3.0f);
}

// The data are an exact straight line in the regressor, without noise, so the fit must return that
// line at measured values, between them and beyond them.
TEST(ParamAvgFit, LinearDependenceOnRhoIsRecoveredAtAnyRho) {
  struct Case {
    const char* name;
    bool bLogShift;
    bool bSetK;
  };
  const Case cases[] = {{"K chosen", false, false},
                        {"K = 2 from the owner", false, true},
                        {"log-shifted measure", true, true}};
  const std::vector<float> rho = {0.4f, 0.55f, 0.7f, 0.9f, 1.2f, 1.5f, 1.9f, 2.4f, 3.0f};
  const int nN = static_cast<int>(rho.size()), nChan = 2, nLat = 5;
  auto intercept = [](int c, int l) { return 1.0f + 0.5f * c - 0.2f * l; };
  auto slope = [](int c, int l) { return -2.0f + 0.75f * l + 0.1f * c; };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ecParamAvg pa;
    pa.m_bLogShift = tc.bLogShift;
    pa.m_bSetKfromB = tc.bSetK;
    // When the engine chooses K, the starting value 0 is replaced during Initialize; with
    // m_bSetKfromB the 2 is an input and must be set beforehand.
    pa.m_nK = tc.bSetK ? 2 : 0;
    pa.m_nChan = nChan;
    pa.m_nLat = nLat;
    SetRho(pa, rho);
    pa.Initialize();
    // A line needs a constant and a linear term. A larger K does no harm here, since the higher
    // terms have nothing left to fit.
    ASSERT_GE(pa.m_nK, 2);
    // The regressor is rho itself, or its shifted logarithm.
    auto x = [&](float r) { return tc.bLogShift ? std::log(r - pa.m_vShift[0]) : r; };
    // The epochs are made after Initialize because in the log-shifted case x reads m_vShift, which
    // does not exist before.
    auto epochs = MakeEpochs(nN, nChan, nLat, [&](int n, int c, int l) {
      return intercept(c, l) + slope(c, l) * x(rho[n]);
    });
    RunPass(pa, epochs);
    pa.EvaluateA();
    // 5.0 lies outside the measured range of 0.4 to 3.0 and tests extrapolation. The smallest
    // value, 0.45, is still above the measured minimum, so the shifted logarithm stays defined.
    for (float r : {0.45f, 1.0f, 2.2f, 5.0f}) {
      for (int c = 0; c < nChan; ++c)
        for (int l = 0; l < nLat; ++l) {
          const float want = intercept(c, l) + slope(c, l) * x(r);
          // The tolerance grows with the size of the expected value: 2e-4 near zero, 1e-3 at a
          // magnitude of 4.
          EXPECT_NEAR(pa.EvaluateAverage(r, c, l), want, 2e-4f * (1.0f + std::fabs(want)))
              << "rho " << r << " chan " << c << " lat " << l;
        }
      ecMatrix<float> out;
      pa.Expand(out, r);
      // Expand and EvaluateAverage must agree exactly, whatever the fit error is; one cell off the
      // first row and column also shows up swapped indices.
      EXPECT_EQ(out[1][3], pa.EvaluateAverage(r, 1, 3));
    }
  }
}

TEST(ParamAvgFit, KStopsAtTheFirstKappaNotAboveTheThreshold) {
  const std::vector<float> rho = {1.0f, 2.0f, 3.0f, 4.0f};
  ecParamAvg probe;
  SetRho(probe, rho);
  probe.Initialize();  // default threshold 0.1
  ASSERT_GE(probe.m_nK, 1);
  ASSERT_EQ(static_cast<int>(probe.m_vfKappa.size()), probe.m_nK);
  EXPECT_EQ(probe.m_vfKappa[0], 1.0f);
  for (int k = 1; k < probe.m_nK; ++k) {
    // Entry k belongs to K = k + 1, so entry 0 is the constant term, whose kappa is 1.
    EXPECT_EQ(probe.m_vfKappa[k], probe.Kappa(k + 1));
    EXPECT_GT(probe.m_vfKappa[k], 0.1f);
  }
  // With K = 4 the four epochs are used up and there is no next kappa to ask for; Kappa(5) would
  // be refused.
  if (probe.m_nK < 4) {
    EXPECT_LE(probe.Kappa(probe.m_nK + 1), 0.1f);
  }
  EXPECT_EQ(probe.m_fKappa, probe.Kappa(probe.m_nK));

  // Thresholds placed around the kappa of each K pin the count down.
  const float k2 = probe.Kappa(2), k3 = probe.Kappa(3);
  // The cases below need a falling kappa, otherwise no threshold between the two would separate K
  // = 1 from K = 2.
  ASSERT_GT(k2, k3);
  struct Case {
    float fThresh;
    int nK;
  };
  // A term is kept while its kappa is strictly above the threshold. A threshold equal to k2
  // therefore stops at K = 1, and one equal to k3 keeps the second term and stops at K = 2.
  const Case cases[] = {{k2 * 1.01f, 1}, {k2, 1}, {k3, 2}, {(k2 + k3) / 2.0f, 2}};
  for (const Case& tc : cases) {
    ecParamAvg pa;
    SetRho(pa, rho);
    pa.m_fKappaThresh = tc.fThresh;
    pa.Initialize();
    EXPECT_EQ(pa.m_nK, tc.nK) << "threshold " << tc.fThresh;
    EXPECT_EQ(static_cast<int>(pa.m_vfKappa.size()), tc.nK);
  }
}

TEST(ParamAvgFit, OwnerGivenKGetsUnitKappas) {
  ecParamAvg pa;
  SetRho(pa, {1.0f, 2.0f, 4.0f, 8.0f, 9.0f});
  pa.m_bSetKfromB = true;
  pa.m_nK = 3;
  pa.Initialize();
  EXPECT_EQ(pa.m_nK, 3);
  // No threshold decides here, so the kappa list is filled with ones, while m_fKappa still
  // receives a positive value.
  EXPECT_EQ(pa.m_vfKappa, std::vector<float>(3, 1.0f));
  // Five epochs and three terms give a 5 x 3 left factor, with three rows each in W and V.
  EXPECT_EQ(pa.m_U.nrow(), 5);
  EXPECT_EQ(pa.m_U.ncol(), 3);
  EXPECT_EQ(pa.m_W.nrow(), 3);
  EXPECT_EQ(pa.m_V.nrow(), 3);
  EXPECT_GT(pa.m_fKappa, 0.0f);
}

TEST(ParamAvgFit, StandardizationAndLogShiftTransforms) {
  ecParamAvg pa;
  const std::vector<float> rho = {2.0f, 3.0f, 5.0f, 9.0f};
  SetRho(pa, rho);
  pa.m_bLogShift = true;
  pa.m_fShiftFrac = 0.5f;
  pa.Initialize();
  EXPECT_FLOAT_EQ(pa.m_vShift[0], 1.0f);  // minimum 2 times 0.5
  double mean = 0.0;
  // With the shift of 1 the arguments are 1, 2, 4 and 8, so the logs are 0, 1, 2 and 3 times ln 2
  // and their mean is 1.5 ln 2, about 1.04.
  for (float r : rho) mean += std::log(r - 1.0);
  mean /= rho.size();
  EXPECT_NEAR(pa.m_vRhoMean[0], mean, 1e-6);
  for (int n = 0; n < 4; ++n) {
    // Initialize has overwritten m_Rho, so the forward transform of the raw value is compared with
    // what is stored there, and the inverse must lead back to the raw value.
    EXPECT_FLOAT_EQ(pa.RhoTransformForward(rho[n], 0), pa.m_Rho[n][0]);
    EXPECT_NEAR(pa.RhoTransformInverse(pa.m_Rho[n][0], 0), rho[n], 1e-5);
  }
  // The standardized values have mean 0 and standard deviation 1.
  double s = 0.0, ss = 0.0;
  for (int n = 0; n < 4; ++n) {
    s += pa.m_Rho[n][0];
    ss += double(pa.m_Rho[n][0]) * pa.m_Rho[n][0];
  }
  EXPECT_NEAR(s, 0.0, 1e-5);
  // The divisor is N - 1 = 3, the sample variance. The standardized values are about -1.16, -0.39,
  // 0.39 and 1.16, whose squares sum to 3.
  EXPECT_NEAR(ss / 3.0, 1.0, 1e-5);
  EXPECT_FLOAT_EQ(pa.LogShiftToRho(pa.RhoToLogShift(7.5f, 0), 0), 7.5f);
  EXPECT_FLOAT_EQ(pa.StandardToRho(pa.RhoToStandard(0.25f, 0), 0), 0.25f);
}

// The terms are powers of the standardized measure, so at 0 the linear and quadratic terms vanish
// and the constant coefficient remains. Pure noise as data makes the other coefficients nonzero,
// so the check is not trivial.
TEST(ParamAvgFit, AverageAtTheMeanMeasureIsTheConstantCoefficient) {
  for (bool bLogShift : {false, true}) {
    SCOPED_TRACE(bLogShift ? "log shift" : "plain");
    const std::vector<float> rho = {1.0f, 1.5f, 2.5f, 3.0f, 4.5f, 6.0f};
    ecParamAvg pa;
    SetRho(pa, rho);
    pa.m_bLogShift = bLogShift;
    pa.m_bSetKfromB = true;
    pa.m_nK = 3;
    pa.m_nChan = 2;
    pa.m_nLat = 3;
    pa.Initialize();
    TestNoise noise(7);
    auto epochs = MakeEpochs(6, 2, 3, [&](int, int, int) { return noise.Next(); });
    RunPass(pa, epochs);
    pa.EvaluateA();
    // The mean of the (shifted) measure, back on the raw scale.
    const float atMean = pa.RhoTransformInverse(0.0f, 0);
    for (int c = 0; c < 2; ++c)
      for (int l = 0; l < 3; ++l)
        EXPECT_NEAR(pa.EvaluateAverage(atMean, c, l), pa.m_p3fA[0][c][l], 1e-5f);
  }
}

TEST(ParamAvgFit, InitializeFailuresNameTheProblem) {
  struct Case {
    const char* name;
    std::function<void(ecParamAvg&)> setup;
    const char* message;
  };
  // Builds a setup function that holds its own copy of the values, so the table can keep it after
  // the braced list is gone.
  auto rho = [](std::vector<float> v) { return [v](ecParamAvg& pa) { SetRho(pa, v); }; };
  const Case cases[] = {
      {"no rows", [](ecParamAvg&) {}, "[ecParamAvg::Initialize] No data provided"},
      {"no columns", [](ecParamAvg& pa) { pa.m_Rho.resize(3, 0); },
       "[ecParamAvg::Initialize] No parameters specified"},
      {"two columns", [](ecParamAvg& pa) { pa.m_Rho.resize(3, 2); },
       "[ecParamAvg::Initialize] Multiple parameters currently unimplemented"},
      {"negative threshold",
       [&](ecParamAvg& pa) {
         // A valid measure is loaded first, so that the earlier checks on rows and columns pass
         // and the threshold is what fails.
         rho({1, 2, 3})(pa);
         pa.m_fKappaThresh = -0.5f;
       },
       "[ecParamAvg::Initialize] Invalid threshold for singularity index"},
      {"one epoch", rho({1.0f}), "[ecParamAvg::StandardizeRho] Technical error (m_nN<2)"},
      {"equal values", rho({2.0f, 2.0f, 2.0f, 2.0f}),
       "[ecParamAvg::StandardizeRho] No variance in the experimental measure"},
      // 0.3 is not exact in binary: the one-pass formula leaves a residue.
      {"equal inexact values", rho({0.3f, 0.3f, 0.3f}),
       "[ecParamAvg::StandardizeRho] No variance in the experimental measure"},
      {"log shift with zero",
       [&](ecParamAvg& pa) {
         rho({0.0f, 1.0f, 2.0f})(pa);
         pa.m_bLogShift = true;
       },
       "[ecParamAvg::LogShiftRho] Log shift requires positive minimum"},
      {"log shift with negative",
       [&](ecParamAvg& pa) {
         rho({-1.0f, 1.0f, 2.0f})(pa);
         pa.m_bLogShift = true;
       },
       "[ecParamAvg::LogShiftRho] Log shift requires positive minimum"},
      {"shift fraction 1",
       [&](ecParamAvg& pa) {
         rho({1.0f, 2.0f, 3.0f})(pa);
         pa.m_bLogShift = true;
         // The shift becomes the whole minimum, 1, which leaves the logarithm of 0 for the first
         // epoch.
         pa.m_fShiftFrac = 1.0f;
       },
       "[ecParamAvg::LogShiftRho] Log requires positive argument"},
      {"owner K of zero",
       [&](ecParamAvg& pa) {
         rho({1, 2, 3})(pa);
         pa.m_bSetKfromB = true;
         pa.m_nK = 0;
       },
       "[ecParamAvg::Initialize] User setting bSetKfromB requires nB>0 for sigma basis functions"},
      {"owner K above N",
       [&](ecParamAvg& pa) {
         rho({1, 2, 3})(pa);
         pa.m_bSetKfromB = true;
         // Three epochs cannot carry four terms; the error comes from the overload of Kappa that
         // works on m_nK, hence the (2) in its text.
         pa.m_nK = 4;
       },
       "[ecParamAvg::Kappa(2)] Technical error (m_nK<1 || m_nK>m_nN)"},
      {"other basis",
       [&](ecParamAvg& pa) {
         rho({1, 2, 3})(pa);
         pa.m_bSimpleBasis = false;
       },
       "[ecParamAvg::Kappa(1)] Other than simple polynomial basis unimplemented"},
  };
  for (const Case& tc : cases) {
    // Each case gets a new engine, so settings from one setup cannot reach the next.
    ecParamAvg pa;
    tc.setup(pa);
    EXPECT_EQ(ErrorOf([&] { pa.Initialize(); }), tc.message) << tc.name;
  }
}

TEST(ParamAvgFit, TransformAndDesignFailures) {
  ecParamAvg pa;
  SetRho(pa, {2.0f, 4.0f, 6.0f});
  pa.m_bLogShift = true;
  pa.Initialize();
  // The shift is a fraction of the minimum 2, and the raw value 1.0 does not exceed it. Below, the
  // forward transform reports the same function name because it passes through this step.
  EXPECT_EQ(ErrorOf([&] { pa.RhoToLogShift(1.0f, 0); }),
            "[ecParamAvg::RhoToLogShift] Log requires positive argument");
  EXPECT_EQ(ErrorOf([&] { pa.RhoTransformForward(0.5f, 0); }),
            "[ecParamAvg::RhoToLogShift] Log requires positive argument");
  EXPECT_EQ(ErrorOf([&] { pa.Kappa(0); }),
            "[ecParamAvg::Kappa(1)] Technical error (nK<1 || nK>m_nN)");
  // K may run from 1 to the number of epochs, here 3, so 0 and 4 are the nearest values outside
  // the range.
  EXPECT_EQ(ErrorOf([&] { pa.Kappa(4); }),
            "[ecParamAvg::Kappa(1)] Technical error (nK<1 || nK>m_nN)");
  EXPECT_EQ(ErrorOf([&] { pa.RhoToStandard(1.0f, 1); }),
            "[ecParamAvg::RhoToStandard] Technical error (indexing)");
  // Set by hand because Initialize refuses two columns and would never get this far.
  pa.m_nRho = 2;
  EXPECT_EQ(ErrorOf([&] { pa.Kappa(2); }),
            "[ecParamAvg::Kappa(1)] Unimplemented for other than 1-parameter case");

  ecParamAvg fresh;  // never initialized: no transform is known
  EXPECT_EQ(ErrorOf([&] { fresh.RhoTransformForward(1.0f, 0); }),
            "[ecParamAvg::RhoToStandard] Technical error (indexing)");
  EXPECT_EQ(ErrorOf([&] { fresh.StandardizeRho(); }),
            "[ecParamAvg::StandardizeRho] Technical error (m_nRho<1)");
  EXPECT_EQ(ErrorOf([&] { fresh.LogShiftRho(); }),
            "[ecParamAvg::LogShiftRho] Technical error (m_nRho<1)");
}
