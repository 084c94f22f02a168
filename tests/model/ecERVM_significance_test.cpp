// Significance testing and reconstruction on a small simulated model: one
// event type drives a strong response, the other none at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>

#include "ModelFixture.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"
#include "support/RecordingProgress.h"

using namespace modeltest;

namespace {

constexpr double kRate = 100.0;
constexpr int kSamples = 100 * 90;  // 90 s
constexpr int kOffset = -10;        // -0.1 s
// Both ends of the window count: samples -10 to 50 after the event make 50 + 10 + 1 = 61, so index
// t = 10 is the event itself.
constexpr int kLen = 61;            // -0.1 .. 0.5 s
constexpr int kChan = 2;

// A generator with its whole state in s, so a given seed yields the same recording in every run.
// The multiplication and addition wrap modulo 2^64, which unsigned arithmetic defines.
struct Lcg {
  std::uint64_t s;
  double Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the upper 53 bits, and the divisor is 2^53, so the result lies in [0, 1) and
    // can be 0 but not 1.
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  double Gauss() {
    // Next() can return 0, whose logarithm is infinite. The floor of 1e-12 keeps the deviate
    // finite, at most about sqrt(55.3) = 7.4. Each call takes two uniform draws, u1 before u2.
    const double u1 = std::max(Next(), 1e-12), u2 = Next();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

// Response to "A" on channel c at latency index t; "B" evokes nothing.
float Truth(int c, int t) {
  // Index 30 gives s = 0.2, the peak: 2.0 on channel 0 and -1.5 on channel 1. At both ends of the
  // window, s = -0.1 and s = 0.5, the envelope is exp(-12.5), about 4e-6, so cutting there loses
  // practically nothing.
  const double s = (t + kOffset) / kRate;
  const double env = std::exp(-((s - 0.2) * (s - 0.2)) / (2 * 0.06 * 0.06));
  return static_cast<float>((c == 0 ? 2.0 : -1.5) * env);
}

std::unique_ptr<ecContinuous<float>> MakeRecording(std::uint64_t nSeed) {
  Lcg rng{nSeed};
  std::vector<std::vector<float>> data(kChan, std::vector<float>(kSamples, 0.0f));
  // The noise takes the first draws of the generator, then the jitter of A, then that of B.
  // Changing this order or kSamples changes the event times too, although the seed stays the same.
  for (auto& row : data)
    for (float& x : row) x = static_cast<float>(0.5 * rng.Gauss());
  ecEventList ev;
  for (double t = 0.5; t < 88.5; t += 0.7) {
    // The jitter is at most 0.1 s, so e lies between about 40 and 8860. With -10 and +50 samples
    // around it the unchecked index below stays within 0 to 8999. Neighbouring A events can be as
    // close as 0.5 s, less than the 0.6 s window, so responses may overlap and are summed.
    const int e = static_cast<int>((t + 0.2 * (rng.Next() - 0.5)) * kRate);
    ev.AppendOneEvent(PointEvent("A", e));
    for (int i = 0; i < kLen; ++i)
      for (int c = 0; c < kChan; ++c)
        data[c][static_cast<std::size_t>(e + kOffset + i)] += Truth(c, i);
  }
  // B has its own spacing and jitter, so its lag to the A events keeps drifting and no fixed part
  // of the A response follows it. The B events are appended after the whole A series, not in order
  // of time.
  for (double t = 0.8; t < 88.5; t += 0.9)
    ev.AppendOneEvent(PointEvent("B", static_cast<int>((t + 0.3 * (rng.Next() - 0.5)) * kRate)));
  // The source takes over both the samples and the events; data and ev are spent after this.
  auto src = std::make_unique<ecMemorySource>(std::move(data), std::vector<std::string>{"C3", "C4"},
                                              1.0 / kRate, std::move(ev));
  return std::make_unique<ecContinuous<float>>(std::move(src));
}

// Kernels "K_A" and "K_B" at the stages given.
ecmlPar_Vtx_VolterraK Block(int nStageA, int nStageB, int nRepl, const std::string& sDir) {
  ecmlPar_Vtx_VolterraK p;
  AddInputs(p, {"A", "B"});
  Par_Vtx_BasisFunctions bf = Legendre("win", -0.1f, 0.5f, 6);
  bf.fThetaCR = 0.001f;
  bf.fThetaSNR = 0.0f;  // every direction of the reduced latencies is kept
  p.vBasisFunctions = {bf, bf};
  // The second basis has the same settings as the first but its own name and entry, so a test can
  // change the basis of K_B through vBasisFunctions[1] and leave K_A alone.
  p.vBasisFunctions[1].sName = "winB";
  p.vKernel = {FirstOrder("K_A", nStageA, "A", "win"), FirstOrder("K_B", nStageB, "B", "winB")};
  p.fPadding = 0.1f;
  p.bSubtractModel = true;
  p.fCriterionFDM = 1e-3f;
  p.nRepl = nRepl;
  p.sOutputDir = sDir;
  p.sOutputName = "sim";
  return p;
}

// Corrected p-values of one kernel: slot nRepl + 2, [k = 0][c][r].
std::vector<float> CorrectedP(const ecParamAvg& pa, int iChan) {
  std::vector<float> v;
  // The slot depends on the number of replications held by the engine, for example 102 after 100
  // of them. With m_nR = 0 the result is empty, so callers that take a minimum must first make
  // sure that there is a direction.
  for (int r = 0; r < pa.m_nR; ++r) v.push_back(pa.m_p4fAlphaDistrSum[pa.m_nRepl + 2][0][iChan][r]);
  return v;
}

template <class T>
class SignificanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The typed instances of a test share its name, so the size of T (4 or 8) keeps the float and
    // double runs in separate folders.
    dir = std::filesystem::temp_directory_path() /
          ("ervm_sig_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(sizeof(T)));
    // A folder left behind by an aborted run would upset the check of the file names, so it is
    // emptied before use.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    run = MakeRecording(7);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Estimate(int nStageA, int nStageB, int nRepl) {
    // The trailing slash makes the text a folder prefix to which the output name "sim" can be
    // joined.
    par = Block(nStageA, nStageB, nRepl, dir.string() + "/");
    model.Initialize(nullptr, &par, run.get());
    model.EstimateKernels();
    ASSERT_TRUE(model.m_bEstimated);
  }
  ecKernel01<T>* K(int i) {
    // The cast yields a null pointer for a kernel of another kind; both kernels that Block() sets
    // up are of first order.
    return dynamic_cast<ecKernel01<T>*>(model.m_vpKernel[static_cast<std::size_t>(i)]);
  }

  // The model works on par and run through pointers. Members are destroyed in reverse order, so
  // the model, declared last, goes before the two objects it refers to.
  std::filesystem::path dir;
  std::unique_ptr<ecContinuous<float>> run;
  ecmlPar_Vtx_VolterraK par;
  ecERVM<T> model;
};

using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SignificanceTest, Types);

TYPED_TEST(SignificanceTest, StrongResponseIsSignificantAndNoiseIsNot) {
  this->Estimate(1, 1, 100);
  RecordingProgress dlg;
  // The recorder is attached after the estimation, so the first status it holds comes from the
  // significance test.
  this->model.SetProgressDlg(&dlg);
  this->model.StatisticsForNonZeroKernels();
  EXPECT_EQ(dlg.vStatus.front(), "Statistical significance for kernel K_A");
  EXPECT_NE(
      std::find(dlg.vStatus.begin(), dlg.vStatus.end(), "Statistical significance for kernel K_B"),
      dlg.vStatus.end());

  const ecParamAvg& a = *this->K(0)->m_pParamAvg;
  const ecParamAvg& b = *this->K(1)->m_pParamAvg;
  ASSERT_EQ(a.m_nRepl, 100);
  ASSERT_GE(a.m_nR, 1);
  ASSERT_GE(b.m_nR, 1);
  for (int c = 0; c < kChan; ++c) {
    // The response lies on the leading latency basis vector.
    const std::vector<float> pa = CorrectedP(a, c);
    // One significant direction is enough, hence the minimum over r. The weaker directions of the
    // same kernel may carry little but noise.
    EXPECT_LT(*std::min_element(pa.begin(), pa.end()), 0.02f) << "channel " << c;
  }
  int nCells = 0, nSmall = 0;
  for (int c = 0; c < kChan; ++c)
    for (float p : CorrectedP(b, c)) {
      ++nCells;
      if (p < 0.05f) ++nSmall;
    }
  // At most one noise cell in five may fall below 0.05. The product avoids a division: with 12
  // cells two are accepted (10 <= 12) and three are not (15 > 12); with fewer than five cells none
  // is.
  EXPECT_LE(nSmall * 5, nCells) << nSmall << " of " << nCells << " noise cells below 0.05";

  // Reconstruction: the strong kernel keeps its response, the noise kernel
  // shrinks towards nothing; both are written under the "_RECON" base.
  this->model.ReconstructKernels();
  EXPECT_EQ(dlg.vStatus.back(), "Reconstructing kernel K_B");
  // The three sums run over the same 2 * 61 cells. The noise kernel is also measured against
  // dNorm, because its own true response is zero and offers no scale.
  double dErr = 0, dNorm = 0, dNoise = 0;
  for (int c = 0; c < kChan; ++c)
    for (int t = 0; t < kLen; ++t) {
      dErr += std::fabs(static_cast<double>(this->K(0)->m_p2HNew[c][t]) - Truth(c, t));
      dNorm += std::fabs(Truth(c, t));
      dNoise += std::fabs(static_cast<double>(this->K(1)->m_p2HNew[c][t]));
    }
  EXPECT_LT(dErr / dNorm, 0.25);
  EXPECT_LT(dNoise, 0.25 * dNorm);
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(this->dir))
    files.insert(e.path().filename().string());
  bool bA = false, bB = false;
  for (const std::string& s : files) {
    // Searching from position 0 backwards can match only at the start, so this is a prefix test.
    // It also shows that estimating and testing left no other file in the folder.
    if (s.rfind("sim_RECON", 0) != 0) {
      ADD_FAILURE() << "unexpected file " << s;
      continue;
    }
    bA = bA || s.find("K_A") != std::string::npos;
    bB = bB || s.find("K_B") != std::string::npos;
  }
  EXPECT_TRUE(bA);
  EXPECT_TRUE(bB);
}

TYPED_TEST(SignificanceTest, RefusesTooFewReplicationsAndAnUnestimatedModel) {
  // Nothing has been initialised at this point, so both tests must refuse before they touch a
  // kernel or a parameter.
  EXPECT_EQ(ErrorOf([&] { this->model.StatisticsForNonZeroKernels(); }),
            "[ecERVM::StatisticsForNonZeroKernels] Technical error: Kernels not estimated");
  EXPECT_EQ(ErrorOf([&] { this->model.StatisticsForNonZeroKernelsStaged(); }),
            "[ecERVM::StatisticsForNonZeroKernelsStaged] Technical error: Kernels not estimated");
  this->Estimate(1, 1, 1);
  EXPECT_EQ(ErrorOf([&] { this->model.StatisticsForNonZeroKernels(); }),
            "[ecERVM::StatisticsForNonZeroKernels] Insufficient randomizations for test");
  EXPECT_EQ(ErrorOf([&] { this->model.StatisticsForNonZeroKernelsStaged(); }),
            "[ecERVM::StatisticsForNonZeroKernelsStaged] Insufficient randomizations for test");
  // Two replications: the actual data and one sign-flipped copy.
  this->par.nRepl = 2;
  // The count is read from par when the test is called, so raising it there is enough and the
  // estimated kernels stay in use. Two is the smallest count that passes.
  this->model.StatisticsForNonZeroKernels();
  EXPECT_EQ(this->K(0)->m_pParamAvg->m_nRepl, 2);
  EXPECT_EQ(this->K(1)->m_pParamAvg->m_nRepl, 2);
}

TYPED_TEST(SignificanceTest, PlainTestExpandsEveryKernelStagedOneOnlyEarlierStages) {
  // One stage: the plain test expands both kernels, the staged test none.
  this->Estimate(1, 1, 20);
  // An expansion gives a kernel a new array, so a changed address shows that it took place. The
  // old addresses are compared and not followed.
  TypeParam** h0 = this->K(0)->m_p2HNew;
  TypeParam** h1 = this->K(1)->m_p2HNew;
  // The staged test has to come first: the plain one replaces both arrays, after which h0 and h1
  // could no longer show that the staged test left them alone.
  this->model.StatisticsForNonZeroKernelsStaged();
  EXPECT_EQ(this->K(0)->m_p2HNew, h0);
  EXPECT_EQ(this->K(1)->m_p2HNew, h1);
  // The stage counter ends one past the last stage, here 1 + 1.
  EXPECT_EQ(this->model.m_iStage, 2);
  this->model.StatisticsForNonZeroKernels();
  EXPECT_NE(this->K(0)->m_p2HNew, h0);
  EXPECT_NE(this->K(1)->m_p2HNew, h1);
}

TYPED_TEST(SignificanceTest, StagedTestExpandsAStageOnceItIsTested) {
  this->Estimate(1, 2, 20);
  TypeParam** h0 = this->K(0)->m_p2HNew;
  TypeParam** h1 = this->K(1)->m_p2HNew;
  RecordingProgress dlg;
  this->model.SetProgressDlg(&dlg);
  this->model.StatisticsForNonZeroKernelsStaged();
  EXPECT_NE(this->K(0)->m_p2HNew, h0);  // stage 1 of 2: expanded
  EXPECT_EQ(this->K(1)->m_p2HNew, h1);  // the last stage: not expanded
  EXPECT_EQ(this->model.m_iStage, 3);
  // Comparing the whole list also fixes the order of the stages and rules out a second pass over
  // either kernel.
  EXPECT_EQ(dlg.vStatus, (std::vector<std::string>{"Statistical significance for kernel K_A",
                                                   "Statistical significance for kernel K_B"}));
  // Both kernels were tested.
  EXPECT_EQ(this->K(0)->m_pParamAvg->m_nRepl, 20);
  EXPECT_EQ(this->K(1)->m_pParamAvg->m_nRepl, 20);
}

TYPED_TEST(SignificanceTest, FailureStopsAtTheFailingKernel) {
  this->Estimate(1, 1, 20);
  // Without a kept direction the second kernel has no latency basis: the
  // first stays tested, the second is not.
  this->par.vBasisFunctions[1].fThetaSNR = 1e30f;
  const std::string s = ErrorOf([&] { this->model.StatisticsForNonZeroKernels(); });
  // The text is searched for the engine's own prefix, so the error must come through the model
  // with its origin intact.
  EXPECT_NE(s.find("[ecParamAvg::LatencyBasisPLSNR07]"), std::string::npos) << s;
  EXPECT_TRUE(this->K(0)->m_pParamAvg->m_b4fAlphaDistrSum);
  EXPECT_FALSE(this->K(1)->m_pParamAvg->m_b4fAlphaDistrSum);
}

TYPED_TEST(SignificanceTest, ReconstructionWithoutATestFailsInTheEngine) {
  this->Estimate(1, 1, 20);
  const std::string s = ErrorOf([&] { this->model.ReconstructKernels(); });
  // Just the class prefix is required here; which engine method refuses first is left open.
  EXPECT_NE(s.find("[ecParamAvg::"), std::string::npos) << s;
}

TYPED_TEST(SignificanceTest, DataDrivenBasisRefusesAMissingKernel) {
  struct Open : ecERVM<TypeParam> {
    using ecERVM<TypeParam>::GenerateBasisDataDriven;
  } m;
  // The using-declaration makes the method callable from outside. The model is
  // default-constructed, so the null check has to precede any use of its parameters.
  EXPECT_EQ(ErrorOf([&] { m.GenerateBasisDataDriven(nullptr); }),
            "[ecERVM::GenerateBasisDataDriven] Technical error (pKernel==NULL)");
}

// A first-order kernel of "A" and a second-order kernel of (A, B) whose
// second latency axis is aligned as vfAnchor says.
template <class T>
struct AlignedModel : ecERVM<T> {
  using ecERVM<T>::GenerateBasisDataDriven;
  ecmlPar_Vtx_VolterraK par;
  AlignedModel(ecContinuous<float>* pRun, float fAnchor, float fLambdaStart) {
    // Block() supplies two kernels and two bases. Dropping the last kernel leaves K_A on "win", to
    // which the aligned kernel is added below.
    par = Block(1, 1, 20, "");
    par.vKernel.pop_back();
    par.bUseAlignedBasisFunctions = true;
    Par_Vtx_BasisFunctions sig;
    sig.sName = "sig";
    sig.sType = "legendre";
    sig.fStartLatency = 0.05f;
    sig.fStopLatency = 0.5f;
    sig.nFunctions = 2;
    sig.fKappaThresh = 0.01f;
    // A copy of the basis of K_A, so with a start of -0.1 s both windows agree. The thresholds are
    // then made stricter, so a basis computed from these settings can be told from a borrowed one.
    Par_Vtx_BasisFunctions lam = par.vBasisFunctions[0];
    lam.sName = "lam";
    lam.fStartLatency = fLambdaStart;
    lam.fThetaSNR = 3.0f;  // two polynomial terms: not every direction of both
    lam.fThetaCR = 0.01f;
    par.vBasisFunctions.push_back(sig);
    par.vBasisFunctions.push_back(lam);
    Par_Vtx_Kernel k2;
    k2.sName = "K_AB";
    k2.nStage = 1;
    k2.nOrder = 2;
    k2.vsInputVariable = {"A", "B"};
    // The order matters: the basis along the separation of the two events comes first, the one
    // along the latency second.
    k2.vsBasisFunctions = {"sig", "lam"};
    k2.vfAnchor = {fAnchor};
    par.vKernel.push_back(k2);
    this->Initialize(nullptr, &par, pRun);
  }
};

TYPED_TEST(SignificanceTest, AlignedSecondOrderKernelBorrowsOnlyAMatchingBasis) {
  struct Case {
    float fAnchor, fLambdaStart;
    bool bBorrowed;
  };
  // The second case moves the anchor halfway between the events; the third starts the window at 0
  // s, which leaves 51 samples instead of 61. Either difference alone must prevent the borrowing.
  for (const Case& c :
       {Case{1.0f, -0.1f, true}, Case{0.5f, -0.1f, false}, Case{1.0f, 0.0f, false}}) {
    AlignedModel<TypeParam> m(this->run.get(), c.fAnchor, c.fLambdaStart);
    ASSERT_EQ(m.m_vpKernel.size(), 2u);
    ecKernel<TypeParam>* k1 = m.m_vpKernel[0];
    ecKernel<TypeParam>* k2 = m.m_vpKernel[1];
    ASSERT_NE(dynamic_cast<ecKernel02<TypeParam>*>(k2), nullptr);
    k1->FindZOccasions();  // as a stage's set-up does
    k2->FindZOccasions();
    // K_A has to go first, since its finished basis is what the second-order kernel may borrow.
    m.GenerateBasisDataDriven(k1);
    ASSERT_GE(k1->m_pParamAvg->m_nR, 1);
    m.GenerateBasisDataDriven(k2);
    const ecParamAvg& a = *k1->m_pParamAvg;
    const ecParamAvg& b = *k2->m_pParamAvg;
    ASSERT_GE(b.m_nR, 1) << c.fAnchor;
    // The sizes are compared first, which keeps the element loops within both matrices. Exact
    // equality is meant: a borrowed basis agrees to the last bit.
    bool bSame = a.m_nR == b.m_nR && a.m_LatBasis.nrow() == b.m_LatBasis.nrow() &&
                 a.m_LatBasis.ncol() == b.m_LatBasis.ncol();
    for (int r = 0; bSame && r < a.m_LatBasis.nrow(); ++r)
      for (int l = 0; bSame && l < a.m_LatBasis.ncol(); ++l)
        bSame = a.m_LatBasis[r][l] == b.m_LatBasis[r][l];
    EXPECT_EQ(bSame, c.bBorrowed) << "anchor " << c.fAnchor << ", start " << c.fLambdaStart;
  }
}

TYPED_TEST(SignificanceTest, AlignedKernelBeforeItsFirstOrderPartnerComputesItsOwnBasis) {
  AlignedModel<TypeParam> m(this->run.get(), 1.0f, -0.1f);
  ecKernel<TypeParam>* k1 = m.m_vpKernel[0];
  ecKernel<TypeParam>* k2 = m.m_vpKernel[1];
  k1->FindZOccasions();
  k2->FindZOccasions();
  k1->ParamAvg_SetupDesignMatrix();  // an engine, but no latency basis yet
  // An engine alone is not enough for borrowing: with m_nR = 0 there is no direction to take over,
  // so the second-order kernel must work out its own.
  ASSERT_EQ(k1->m_pParamAvg->m_nR, 0);
  m.GenerateBasisDataDriven(k2);
  EXPECT_GE(k2->m_pParamAvg->m_nR, 1);
  EXPECT_EQ(k2->m_pParamAvg->m_LatBasis.nrow(), k2->m_pParamAvg->m_nR);
}

}  // namespace
