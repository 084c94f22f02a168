// Stage-wise estimation: stage rules, convergence, progress positions, the
// iteration limit, cancellation and the isolated epochs.
#include <gtest/gtest.h>

#include <cmath>

#include "ModelFixture.h"
#include "support/RecordingProgress.h"

using namespace modeltest;

namespace {

// Two channels of 2000 samples at 100 Hz: a slow ramp per channel.
std::unique_ptr<ecContinuous<float>> Ramp() {
  // The value repeats every 97 samples, and 97 does not divide the 400 samples between the events
  // used below. Epochs therefore start at different heights: sample 200 is at step 6 of the ramp,
  // 600 at step 18, 1000 at step 30.
  return MakeRun(2000, 100.0, {"A", "B"},
                 [](int c, int k) { return static_cast<float>((c + 1) * (k % 97)) * 0.01f; });
}

// Fixture for all tests of the estimation. The model gets plain pointers to run and par, so it is
// declared after them: members are destroyed in reverse order, and the data and parameters outlive
// it.
template <class T>
class EstimateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripted measures in the tests are chosen around this criterion: 0.01 converges, 0.2 and
    // above do not.
    run = Ramp();
    par.fCriterionFDM = 0.05f;
  }
  // One stand-in kernel per stage given, with events spread over the run.
  StandInKernel<T>* Add(const std::string& sName, int nStage, std::vector<float> vfScript = {}) {
    // Offset 0 and length 30 give the occasions 200..229, 600..629 and so on. They lie far apart,
    // so kernels overlap only where a test moves the events.
    StandInKernel<T>* p = model.Add(sName, nStage, {200, 600, 1000, 1400}, 0, 30);
    // The script supplies one convergence measure per measurement. Once it is used up its last
    // value goes on, so {0.5f} stands for a kernel that stays above the criterion.
    p->vfScript = std::move(vfScript);
    return p;
  }
  // Kernels are added and par is changed before this call in the tests that use it.
  void Init(ecProgressDlg* pDlg) { model.InitializeStandIn(pDlg, &par, run.get()); }

  std::unique_ptr<ecContinuous<float>> run;
  ecmlPar_Vtx_VolterraK par;
  TestModel<T> model;
};

using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(EstimateTest, Types);

TYPED_TEST(EstimateTest, RefusesAModelThatIsNotInitialized) {
  EXPECT_EQ(ErrorOf([&] { this->model.EstimateKernels(); }),
            "[ecERVM::EstimateKernels02] Technical error: Not initialized");
  EXPECT_FALSE(this->model.m_bEstimated);
}

TYPED_TEST(EstimateTest, StageWithoutKernelsFailsWithItsNumber) {
  // Stages 1 and 3 leave a gap at 2. The stages are run in numeric order and an empty one is not
  // skipped, so the error comes only when stage 2 is reached.
  this->Add("k1", 1, {0.01f});
  this->Add("k3", 3, {0.01f});
  this->Init(nullptr);
  EXPECT_EQ(ErrorOf([&] { this->model.EstimateKernels(); }),
            "[ecERVM::EstimateKernels02] No kernels are assigned to stage 2");
  EXPECT_FALSE(this->model.m_bEstimated);
  EXPECT_TRUE(this->model.m_bInitialized);
  // Stage 1 was estimated before the failure.
  EXPECT_EQ(this->model.m_vpKernel[0]->m_vfConvergence.size(), 1u);
}

TYPED_TEST(EstimateTest, NoKernelsReturnsAtOnce) {
  this->Init(nullptr);
  RecordingProgress dlg;
  // The dialog is attached after Init so that it records only what EstimateKernels itself reports.
  this->model.m_pProgressDlg = &dlg;
  ASSERT_EQ(this->model.m_nStage, 0);
  this->model.EstimateKernels();
  // With a highest stage of 0 there is no iteration to run: no position is set and nothing is
  // polled, yet the model counts as estimated.
  EXPECT_TRUE(this->model.m_bEstimated);
  EXPECT_EQ(dlg.vCalls, std::vector<std::string>{"SetStatus(Estimating kernels (ERPA-OC)...)"});
}

TYPED_TEST(EstimateTest, MeasureEqualToTheCriterionIsNotConverged) {
  // Convergence needs a measure strictly below the criterion. 0.05f against 0.05f fails and forces
  // a second pass, and 0.0499f then ends the stage.
  auto* k = this->Add("k", 1, {0.05f, 0.0499f});
  this->Init(nullptr);
  this->model.EstimateKernels();
  EXPECT_EQ(k->m_vfConvergence, (std::vector<float>{0.05f, 0.0499f}));
  EXPECT_EQ(k->nSetup, 2);
  EXPECT_TRUE(this->model.m_bEstimated);
}

TYPED_TEST(EstimateTest, KernelAfterAnUnconvergedOneIsAveragedButNotMeasured) {
  auto* a = this->Add("a", 1, {0.5f, 0.3f, 0.01f});
  // Within a pass the kernels are measured in order, and the first one that fails ends the
  // measuring. Kernel a fails with 0.5 and 0.3, so b's first value, 0.02, is used in pass 3. That
  // value converges, and b's 0.01 is left over.
  auto* b = this->Add("b", 1, {0.02f, 0.01f});
  this->Init(nullptr);
  this->model.EstimateKernels();
  EXPECT_EQ(a->nSetup, 3);
  EXPECT_EQ(b->nSetup, 3);
  EXPECT_EQ(a->m_vfConvergence, (std::vector<float>{0.5f, 0.3f, 0.01f}));
  // Measured only in the iteration in which the first kernel converged.
  EXPECT_EQ(b->m_vfConvergence, std::vector<float>{0.02f});
  EXPECT_EQ(b->nExpand, 3);  // first-order kernels expand every pass
}

TYPED_TEST(EstimateTest, SecondKernelCanHoldTheStageOpen) {
  auto* a = this->Add("a", 1, {0.01f});
  auto* b = this->Add("b", 1, {0.2f, 0.01f});
  this->Init(nullptr);
  this->model.EstimateKernels();
  // Kernel a passes in the first iteration but is measured again in the second, because the whole
  // stage repeats until all its kernels pass in the same iteration.
  EXPECT_EQ(a->m_vfConvergence.size(), 2u);
  EXPECT_EQ(b->m_vfConvergence, (std::vector<float>{0.2f, 0.01f}));
}

struct PosCase {
  std::vector<float> vfMeasures;
  std::vector<int> viPos;  // after SetPos(0)
};

// The expected positions fit 100 * ln(measure) / ln(criterion), rounded: for 0.5 against 0.05 that
// is 100 * 0.693 / 2.996 = 23. Results are held between 20 and 100, so 0.01, which would give 154,
// shows as 100.
TYPED_TEST(EstimateTest, ProgressPositionsFollowTheBestMeasure) {
  const std::vector<PosCase> cases = {
      // 0.9 gives 4, raised to 20; 0.5 gives 23; 0.06 gives 94; 0.05 reaches 100
      // without converging.
      {{0.9f, 0.5f, 0.06f, 0.05f, 0.01f}, {20, 23, 94, 100, 100}},
      // A worse iteration never moves the bar back.
      {{0.5f, 0.9f, 0.01f}, {23, 23, 100}},
      {{0.01f}, {100}},
  };
  for (const PosCase& c : cases) {
    // Each case needs its own model, since kernels and their measures would otherwise carry over
    // from the case before.
    TestModel<TypeParam> model;
    auto run = Ramp();
    auto* k = model.Add("k", 1, {200, 600}, 0, 30);
    k->vfScript = c.vfMeasures;
    model.InitializeStandIn(nullptr, &this->par, run.get());
    RecordingProgress dlg;
    model.m_pProgressDlg = &dlg;
    model.EstimateKernels();
    // The bar is set to 0 once, before the first iteration.
    std::vector<int> viExpected{0};
    viExpected.insert(viExpected.end(), c.viPos.begin(), c.viPos.end());
    EXPECT_EQ(dlg.vPos, viExpected);
    EXPECT_EQ(dlg.nLow, 0);
    EXPECT_EQ(dlg.nHigh, 100);
  }
}

TYPED_TEST(EstimateTest, StatusAndPollingOncePerIteration) {
  this->Add("a", 1, {0.5f, 0.01f});
  this->Add("b", 2, {0.01f});
  this->Init(nullptr);
  RecordingProgress dlg;
  this->model.m_pProgressDlg = &dlg;
  this->model.EstimateKernels();
  EXPECT_EQ(dlg.vStatus,
            (std::vector<std::string>{"Estimating kernels (ERPA-OC)...", "Stage 1, Iteration 1",
                                      "Stage 1, Iteration 2", "Stage 2, Iteration 1"}));
  // Two iterations in stage 1 and one in stage 2 make three polls, one per iteration and not one
  // per kernel or stage.
  EXPECT_EQ(dlg.nPolls, 3);
  EXPECT_EQ(this->model.m_iStage, 2);
  // The stage list is refilled for each stage, so after the run it holds just the kernel of stage
  // 2.
  ASSERT_EQ(this->model.m_vpKernelStage.size(), 1u);
  EXPECT_EQ(this->model.m_vpKernelStage[0], this->model.m_vpKernel[1]);
}

TYPED_TEST(EstimateTest, StageThatNeverConvergesStopsAfterExactly100Iterations) {
  auto* k = this->Add("k", 1, {0.5f});
  this->Init(nullptr);
  RecordingProgress dlg;
  this->model.m_pProgressDlg = &dlg;
  this->model.EstimateKernels();
  // Reaching the iteration limit is not an error: the stage ends and the model is marked as
  // estimated.
  EXPECT_TRUE(this->model.m_bEstimated);
  EXPECT_EQ(k->nSetup, 100);
  EXPECT_EQ(k->m_vfConvergence.size(), 100u);
  EXPECT_EQ(dlg.nPolls, 100);
  EXPECT_EQ(dlg.vStatus.back(), "Stage 1, Iteration 100");
}

TYPED_TEST(EstimateTest, CancelStopsTheEstimationAndLeavesTheModelEstimable) {
  auto* k = this->Add("k", 1, {0.5f, 0.4f, 0.3f, 0.2f, 0.01f});
  this->Init(nullptr);
  RecordingProgress dlg(3);
  this->model.m_pProgressDlg = &dlg;
  EXPECT_EQ(ErrorOf([&] { this->model.EstimateKernels(); }),
            "[ecERVM::EstimateKernels02] Estimation canceled by user.");
  // Three averaging passes for a cancel at the third poll: the poll comes after the kernel has
  // been set up in that iteration.
  EXPECT_EQ(k->nSetup, 3);
  EXPECT_FALSE(this->model.m_bEstimated);
  EXPECT_TRUE(this->model.m_bInitialized);

  // Zero turns cancelling off. The model is still initialized, so the second call needs no new
  // Init.
  dlg.nCancelAtPoll = 0;
  this->model.EstimateKernels();
  EXPECT_TRUE(this->model.m_bEstimated);
  EXPECT_EQ(k->nSetup, 5);
}

TYPED_TEST(EstimateTest, WithoutADialogNothingCancels) {
  auto* k = this->Add("k", 1, {0.5f, 0.4f, 0.01f});
  this->Init(nullptr);
  this->model.EstimateKernels();
  EXPECT_TRUE(this->model.m_bEstimated);
  EXPECT_EQ(k->nSetup, 3);
}

TYPED_TEST(EstimateTest, AveragingPassFailures) {
  auto* k = this->Add("k", 1, {0.01f});
  this->Init(nullptr);
  EXPECT_EQ(ErrorOf([&] { this->model.ParamAvg(nullptr, false); }),
            "[ecERVM::ParamAvg] Technical error (pKernel==NULL)");
  EXPECT_EQ(ErrorOf([&] { this->model.IsolatedEpoch_Setup(nullptr); }),
            "[ecERVM<T>::IsolatedEpoch_Setup] Technical error (pKernel==NULL)");
  // The number of epochs is the number of full occasions. With none left the average has nothing
  // to divide by, so the pass must refuse.
  k->m_OccFull.vInterval.clear();
  EXPECT_EQ(ErrorOf([&] { this->model.ParamAvg(k, true); }),
            "[ecERVM::ParamAvg] Technical error (nEpoch<1)");
}

// ---------------------------------------------------------------------------
// Isolated epochs

TYPED_TEST(EstimateTest, IsolatedEpochsAreRawDataWithoutModelSubtraction) {
  auto* a = this->Add("a", 1, {0.01f});
  auto* b = this->Add("b", 1, {0.01f});
  // b now covers 205..234 and 610..639 and so reaches into a's epochs at 200..229 and 600..629.
  // Subtraction, if it ran, would change those samples.
  b->viEvent = {205, 610};  // overlapping the occasions of a
  this->par.bSubtractModel = false;
  this->Init(nullptr);
  this->model.EstimateKernels();  // gives both kernels a waveform
  ASSERT_FALSE(b->vH.empty());
  this->model.IsolatedEpoch_Setup(a);
  int n = 0;
  // Setup starts a new walk over a's occasions. Each GetNext fills m_pIsolatedEpoch with the next
  // one and returns false after the last, also when called again.
  while (this->model.IsolatedEpoch_GetNext()) {
    const Int02& occ = a->m_OccFull.vInterval[static_cast<std::size_t>(n)];
    for (int c = 0; c < 2; ++c)
      for (int t = 0; t < 30; ++t)
        ASSERT_EQ(this->model.m_pIsolatedEpoch[c][t],
                  static_cast<float>((c + 1) * ((occ.i1 + t) % 97)) * 0.01f);
    ++n;
  }
  EXPECT_EQ(n, 4);
  EXPECT_FALSE(this->model.IsolatedEpoch_GetNext());
}

TYPED_TEST(EstimateTest, IsolatedEpochsLoseTheOtherKernelsButNotTheirOwnOccasion) {
  // Kernel a: events 200 and 215 (its own occasions overlap); kernel b at
  // stage 1 overlaps a's first occasion; kernel c at stage 2 is never removed
  // while stage 1 is estimated.
  auto* a = this->model.Add("a", 1, {200, 215}, 0, 30);
  auto* b = this->model.Add("b", 1, {210}, 0, 30);
  auto* c = this->model.Add("c", 2, {205}, 0, 30);
  this->par.bSubtractModel = true;
  this->Init(nullptr);
  // EstimateKernels is not run here, so occasions and waveforms are prepared by hand. vH holds
  // channel after channel: 2 channels of 30 samples, with channel B from index 30.
  for (auto* k : {a, b, c}) {
    k->FindZOccasions();
    k->vH.assign(60, 0.0f);
  }
  for (int t = 0; t < 30; ++t) {
    // The heights 1, 10 and 100 differ so much that a wrong epoch value shows which kernel was
    // removed or left in.
    a->vH[static_cast<std::size_t>(t)] = 1.0f;        // channel A
    b->vH[static_cast<std::size_t>(30 + t)] = 10.0f;  // channel B
    c->vH[static_cast<std::size_t>(t)] = 100.0f;
  }
  // The stage is set by hand because it decides which kernels are removed: those up to the current
  // stage.
  this->model.m_iStage = 1;
  this->model.IsolatedEpoch_Setup(a);
  ASSERT_TRUE(this->model.IsolatedEpoch_GetNext());  // occasion at 200..229
  auto raw = [](int ch, int s) { return static_cast<float>((ch + 1) * (s % 97)) * 0.01f; };
  for (int t = 0; t < 30; ++t) {
    const int s = 200 + t;
    // a's other occasion (215..244) and b (210..239) are removed, c is not.
    const float fA = raw(0, s) - (s >= 215 ? 1.0f : 0.0f);
    const float fB = raw(1, s) - (s >= 210 ? 10.0f : 0.0f);
    EXPECT_FLOAT_EQ(this->model.m_pIsolatedEpoch[0][t], fA) << t;
    EXPECT_FLOAT_EQ(this->model.m_pIsolatedEpoch[1][t], fB) << t;
  }
  ASSERT_TRUE(this->model.IsolatedEpoch_GetNext());  // occasion at 215..244
  for (int t = 0; t < 30; ++t) {
    const int s = 215 + t;
    // In the second epoch the roles swap: a's first occasion, 200..229, is now the one removed and
    // covers the first 15 samples.
    const float fA = raw(0, s) - (s <= 229 ? 1.0f : 0.0f);
    EXPECT_FLOAT_EQ(this->model.m_pIsolatedEpoch[0][t], fA) << t;
  }
  EXPECT_FALSE(this->model.IsolatedEpoch_GetNext());

  // At stage 2 the stage-2 kernel is removed as well.
  this->model.m_iStage = 2;
  this->model.IsolatedEpoch_Setup(a);
  ASSERT_TRUE(this->model.IsolatedEpoch_GetNext());
  // Sample 210 lies before a's second occasion, and b acts on channel B only, so c's 100 is the
  // whole change: 0.16 - 100 = -99.84.
  EXPECT_FLOAT_EQ(this->model.m_pIsolatedEpoch[0][10], raw(0, 210) - 100.0f);
}

TYPED_TEST(EstimateTest, AveragingWithModelSubtractionSeparatesOverlappingResponses) {
  // Two stand-in kernels with known responses at overlapping onsets: the
  // iteration removes the overlap that plain averaging keeps.
  const int nLen = 20;
  auto shapeA = [](int t) { return std::sin(0.3f * static_cast<float>(t)); };
  auto shapeB = [](int t) { return 0.5f * static_cast<float>(t % 7); };
  std::vector<int> ea, eb;
  for (int i = 0; i < 40; ++i) {
    // Onsets of a are 41 or 52 samples apart and b follows after 8 to 16. Each pair overlaps by 4
    // to 12 samples but stays clear of the next pair. The lag must vary: with a fixed lag the
    // overlapping parts of the two responses could not be told apart.
    ea.push_back(100 + 45 * i + (i * 7) % 11);
    eb.push_back(ea.back() + 8 + (i * 5) % 9);
  }
  std::vector<float> sig(2000, 0.0f);
  // No range check is needed: the last b onset is 1878, and its window ends at 1897 of 2000
  // samples.
  for (int e : ea)
    for (int t = 0; t < nLen; ++t) sig[static_cast<std::size_t>(e + t)] += shapeA(t);
  for (int e : eb)
    for (int t = 0; t < nLen; ++t) sig[static_cast<std::size_t>(e + t)] += shapeB(t);
  auto run =
      MakeRun(2000, 100.0, {"A"}, [&](int, int k) { return sig[static_cast<std::size_t>(k)]; });
  this->par.bSubtractModel = true;
  // Far below the allowed error of 1e-3, so that the iteration does not stop while overlap is
  // still left in the estimates.
  this->par.fCriterionFDM = 1e-5f;
  auto* a = this->model.Add("a", 1, ea, 0, nLen);
  auto* b = this->model.Add("b", 1, eb, 0, nLen);
  this->model.InitializeStandIn(nullptr, &this->par, run.get());
  this->model.EstimateKernels();
  double dErr = 0, dNorm = 0;
  for (int t = 0; t < nLen; ++t) {
    dErr += std::fabs(a->vH[static_cast<std::size_t>(t)] - shapeA(t)) +
            std::fabs(b->vH[static_cast<std::size_t>(t)] - shapeB(t));
    dNorm += std::fabs(shapeA(t)) + std::fabs(shapeB(t));
  }
  EXPECT_LT(dErr / dNorm, 1e-3);
  // Fewer than 100 measures means the stage ended by convergence and not at the iteration limit.
  EXPECT_LT(a->m_vfConvergence.size(), 100u);
}

}  // namespace
