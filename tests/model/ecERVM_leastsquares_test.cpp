// Least-squares estimation: the design from the kernels' regressors, the fit
// of overlapping first-order responses, the variants and their failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>

#include "ModelFixture.h"
#include "basis/ecBasisFunctions.h"
#include "kernels/ecKernel01.h"
#include "support/RecordingProgress.h"

using namespace modeltest;

namespace {

// Builds a synthetic recording whose answer is known and checks the least-squares estimation
// against it. Make sums two response shapes from the same basis the model will use, places them at
// overlapping event onsets and keeps the shapes as truth; Block describes the matching kernels,
// and RelError compares fitted with true shapes. The model tests initialize a model with a
// parameter block and a recording before estimating, except where the missing call is itself the
// case. Each test runs for float and double and works in a directory of its own.
constexpr double kRate = 100.0;
constexpr int kChan = 2;

Par_Vtx_BasisFunctions Window(int nFunctions, float fStop) {
  Par_Vtx_BasisFunctions bf = Legendre("win", 0.0f, fStop, nFunctions);
  bf.fThetaCR = 0.001f;  // for the data-driven latency basis of the iterated variant
  return bf;
}

// One kernel is made per entry of vnStage, and the entry is its stage. {1, 2} puts K_A in stage 1
// and K_B in stage 2, while {1} leaves K_B out altogether. The table of names covers two kernels
// only.
ecmlPar_Vtx_VolterraK Block(const Par_Vtx_BasisFunctions& bf, std::vector<int> vnStage,
                            const std::string& sDir) {
  ecmlPar_Vtx_VolterraK p;
  AddInputs(p, {"A", "B"});
  p.vBasisFunctions = {bf};
  // Both kernels refer to the one basis "win" by name, so that name must match the sName that
  // Window sets.
  for (std::size_t i = 0; i < vnStage.size(); ++i)
    p.vKernel.push_back(FirstOrder(i == 0 ? "K_A" : "K_B", vnStage[i], i == 0 ? "A" : "B", "win"));
  p.fPadding = 0.1f;
  p.dTheta = 1e-7;
  p.fCriterionFDM = 1e-4f;
  p.sOutputDir = sDir;
  p.sOutputName = "ls";
  return p;
}

// Noise-free recording: responses to A and B that lie in the span of the
// window's basis functions, at onsets whose windows overlap.
struct Simulated {
  std::unique_ptr<ecContinuous<float>> run;
  std::vector<std::vector<std::vector<double>>> truth;  // [kernel][chan][t]
};

// The basis is generated here with the same rate and the same theta (1e-7) as in Block. This puts
// the simulated responses inside the space the fit can reach, so that a noise-free fit can recover
// them; changing either value in one place only would undermine the tight error limits.
Simulated Make(const Par_Vtx_BasisFunctions& def) {
  Par_Vtx_BasisFunctions d = def;
  ecBasisFunctions bf;
  bf.pDef = &d;
  bf.SetTimingParameters(static_cast<float>(kRate));
  bf.SetTheta(1e-7);
  // Timing and theta are set first, because the number of columns read from B below depends on the
  // sampled window.
  bf.Generate();
  const int nLen = bf.B.ncol();
  Simulated s;
  s.truth.assign(2, std::vector<std::vector<double>>(kChan, std::vector<double>(nLen, 0.0)));
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c < kChan; ++c)
      for (int j = 0; j < bf.B.nrow(); ++j) {
        // The weights vary with function, channel and kernel, so a mix-up of any of these shows up
        // as a wrong shape. The divisor damps later functions: for j = 5 it is 2.5.
        const double w = std::sin(1.0 + j * 0.7 + c * 1.3 + k * 2.1) / (1.0 + 0.3 * j);
        for (int t = 0; t < nLen; ++t) s.truth[k][c][t] += w * bf.B[j][t];
      }
  const int nSamples = 6000;
  std::vector<std::vector<float>> data(kChan, std::vector<float>(nSamples, 0.0f));
  ecEventList ev;
  std::uint64_t r = 5;
  // A 64-bit linear congruential generator; the unsigned product wraps by definition. The upper 53
  // bits divided by 2^53 give a double in [0, 1). The fixed start value makes every run produce
  // the same recording.
  auto next = [&] {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(r >> 11) / 9007199254740992.0;
  };
  // Adds to the samples instead of assigning them, since neighbouring responses share samples and
  // the model has to separate the sum.
  auto place = [&](int k, int e) {
    ev.AppendOneEvent(PointEvent(k == 0 ? "A" : "B", e));
    for (int t = 0; t < nLen; ++t)
      for (int c = 0; c < kChan; ++c)
        data[c][static_cast<std::size_t>(e + t)] += static_cast<float>(s.truth[k][c][t]);
  };
  // A-onsets are 55 to 84 samples apart. With a 41-sample window the last B-onset can be 5799 + 32
  // = 5831, whose response ends at sample 5871, still inside the 6000 samples.
  for (int e = 100; e + 200 < nSamples; e += 55 + static_cast<int>(30 * next())) {
    place(0, e);
    // B follows its A by 8 to 32 samples, so their 41-sample windows always overlap. As 32 is less
    // than the smallest A-step of 55, events are also appended in ascending time order.
    place(1, e + 8 + static_cast<int>(25 * next()));
  }
  auto src = std::make_unique<ecMemorySource>(std::move(data), std::vector<std::string>{"C3", "C4"},
                                              1.0 / kRate, std::move(ev));
  s.run = std::make_unique<ecContinuous<float>>(std::move(src));
  return s;
}

// Gives null when kernel i is not a first-order kernel of type T. The index is not checked and
// must be below the number of kernels.
template <class T>
ecKernel01<T>* K(ecERVM<T>& m, std::size_t i) {
  return dynamic_cast<ecKernel01<T>*>(m.m_vpKernel[i]);
}

// Sum of absolute differences over the sum of absolute true values, taken across both kernels and
// all channels. It reads m_p2HNew, so the fitted kernels must have been expanded to time courses
// beforehand.
template <class T>
double RelError(ecERVM<T>& m, const Simulated& s) {
  double dErr = 0, dNorm = 0;
  for (std::size_t k = 0; k < 2; ++k) {
    ecKernel01<T>* p = K(m, k);
    // A huge error instead of a crash: a kernel that is missing or not expanded then fails the
    // caller's EXPECT_LT.
    if (p == nullptr || p->m_p2HNew == nullptr) return 1e9;
    for (int c = 0; c < kChan; ++c)
      for (std::size_t t = 0; t < s.truth[k][c].size(); ++t) {
        dErr += std::fabs(static_cast<double>(p->m_p2HNew[c][t]) - s.truth[k][c][t]);
        dNorm += std::fabs(s.truth[k][c][t]);
      }
  }
  return dErr / dNorm;
}

template <class T>
class LeastSquaresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name is the same for both type instantiations; sizeof(T), 4 or 8, keeps their
    // directories apart.
    dir =
        std::filesystem::temp_directory_path() /
        ("ervm_ls_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
         "_" + std::to_string(sizeof(T)));
    // Clears what an aborted earlier run may have left, because some tests judge by which files
    // are present.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::vector<std::string> Files() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      v.push_back(e.path().filename().string());
    return v;
  }
  std::filesystem::path dir;
};

using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LeastSquaresTest, Types);

TYPED_TEST(LeastSquaresTest, RecoversOverlappingResponsesOfANoiseFreeRecording) {
  const Par_Vtx_BasisFunctions bf = Window(6, 0.4f);
  Simulated s = Make(bf);
  ecmlPar_Vtx_VolterraK par = Block(bf, {1, 1}, this->dir.string() + "/");
  ecERVM<TypeParam> m;
  // The model gets plain pointers to the block and the recording. Both are declared before it, so
  // they are destroyed after it.
  m.Initialize(nullptr, &par, s.run.get());
  RecordingProgress dlg;
  m.SetProgressDlg(&dlg);
  m.EstimateKernels01();
  EXPECT_TRUE(m.m_bEstimated);
  EXPECT_EQ(dlg.vStatus, std::vector<std::string>{"Estimating kernels..."});
  EXPECT_EQ(m.m_vpKernelStage.size(), 2u);
  // Two kernels with six basis functions each in the same stage: 2 x 6 = 12 parameters fitted
  // jointly.
  EXPECT_EQ(m.m_OLS.m_nP, 12);
  K(m, 0)->Expand();
  K(m, 1)->Expand();
  // The samples are stored as float for both types, so even the double fit carries their rounding;
  // hence 1e-6 and not something near double precision.
  EXPECT_LT(RelError(m, s), (std::is_same_v<TypeParam, float> ? 1e-3 : 1e-6));
  // No basis files unless asked for.
  EXPECT_TRUE(this->Files().empty());
}

TYPED_TEST(LeastSquaresTest, Variants01And04GiveIdenticalCoefficients) {
  const Par_Vtx_BasisFunctions bf = Window(5, 0.3f);
  Simulated s = Make(bf);
  ecmlPar_Vtx_VolterraK par = Block(bf, {1, 2}, this->dir.string() + "/");
  par.bWriteInitialBasis = true;
  ecERVM<TypeParam> m1, m4;
  m1.Initialize(nullptr, &par, s.run.get());
  m4.Initialize(nullptr, &par, s.run.get());
  m1.EstimateKernels01();
  m4.EstimateKernels04();
  // Compared with EXPECT_EQ, without tolerance: the two variants must agree to the last bit, which
  // holds only while they do the same arithmetic in the same order.
  for (std::size_t k = 0; k < 2; ++k)
    for (int c = 0; c < kChan; ++c)
      for (int j = 0; j < 5; ++j) EXPECT_EQ(K(m1, k)->m_p2W[c][j], K(m4, k)->m_p2W[c][j]);
  // The last stage's kernels stay in the stage list.
  ASSERT_EQ(m1.m_vpKernelStage.size(), 1u);
  EXPECT_EQ(m1.m_vpKernelStage[0], m1.m_vpKernel[1]);
  // The generated bases were written under the "_initial" name.
  bool bInitial = false;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const std::string& f : this->Files()) bInitial = bInitial || f.rfind("ls_initial", 0) == 0;
  EXPECT_TRUE(bInitial);
}

TYPED_TEST(LeastSquaresTest, DesignColumnsAreTheUnpaddedRegressorsInKernelOrder) {
  const Par_Vtx_BasisFunctions bf = Window(6, 0.4f);
  Simulated s = Make(bf);
  ecmlPar_Vtx_VolterraK par = Block(bf, {1, 1}, this->dir.string() + "/");
  ecERVM<TypeParam> m;
  m.Initialize(nullptr, &par, s.run.get());
  m.EstimateKernels01();  // sets up the stage
  m.MakeDesignMatrix(false);
  const int nT = m.m_Segments.GetNumSamplesUnpadded();
  ASSERT_EQ(m.m_OLS.m_X.nrow(), nT);
  ASSERT_EQ(m.m_OLS.m_X.ncol(), 12);
  // The convolution works on the padded length and UnpadVector(target, source) cuts it to the rows
  // of the design, hence two buffers of different size.
  std::vector<TypeParam> pad(static_cast<std::size_t>(m.m_Segments.GetNumSamplesPadded()));
  std::vector<TypeParam> unpad(static_cast<std::size_t>(nT));
  int col = 0, nNonZero = 0;
  // col runs on across kernels: function j of kernel k is column 6 * k + j, for example column 8
  // for j = 2 of the second kernel.
  for (std::size_t k = 0; k < 2; ++k)
    for (int j = 0; j < 6; ++j, ++col) {
      m.m_vpKernelStage[k]->ConvolveBasisFunctions(j, pad.data());
      m.m_Segments.UnpadVector(unpad.data(), pad.data());
      for (int t = 0; t < nT; ++t) {
        ASSERT_EQ(m.m_OLS.m_X[t][col], unpad[static_cast<std::size_t>(t)]) << col << " " << t;
        if (unpad[static_cast<std::size_t>(t)] != 0) ++nNonZero;
      }
    }
  // Keeps the comparison above from passing on two all-zero matrices: on average more than one
  // column per row must be non-zero.
  EXPECT_GT(nNonZero, nT);
}

TYPED_TEST(LeastSquaresTest, IteratedVariantConvergesToTheSameFitAndWrites) {
  const Par_Vtx_BasisFunctions bf = Window(6, 0.4f);
  Simulated s = Make(bf);
  ecmlPar_Vtx_VolterraK par = Block(bf, {1, 1}, this->dir.string() + "/");
  ecERVM<TypeParam> m;
  m.Initialize(nullptr, &par, s.run.get());
  m.EstimateKernels03();
  EXPECT_TRUE(m.m_bEstimated);
  // The fit does not change between iterations: converged in the second.
  EXPECT_EQ(K(m, 0)->m_vfConvergence.size(), 2u);
  // Expand is not called here, so the comparison also requires that the iterated variant leaves
  // m_p2HNew filled by itself.
  EXPECT_LT(RelError(m, s), (std::is_same_v<TypeParam, float> ? 1e-3 : 1e-6));
  bool bA = false, bB = false;
  for (const std::string& f : this->Files()) {
    bA = bA || (f.rfind("ls", 0) == 0 && f.find("K_A") != std::string::npos);
    bB = bB || (f.rfind("ls", 0) == 0 && f.find("K_B") != std::string::npos);
  }
  EXPECT_TRUE(bA);
  EXPECT_TRUE(bB);
}

TYPED_TEST(LeastSquaresTest, IteratedVariantStopsAfterFiveHundredIterations) {
  const Par_Vtx_BasisFunctions bf = Window(4, 0.2f);
  Simulated s = Make(bf);
  ecmlPar_Vtx_VolterraK par = Block(bf, {1}, this->dir.string() + "/");
  par.fCriterionFDM = 0.0f;  // an unchanged fit (measure 0) is not below it
  ecERVM<TypeParam> m;
  m.Initialize(nullptr, &par, s.run.get());
  m.EstimateKernels03();
  EXPECT_TRUE(m.m_bEstimated);
  // One convergence entry is kept per iteration, so the size of the vector counts the iterations.
  EXPECT_EQ(K(m, 0)->m_vfConvergence.size(), 500u);
}

TYPED_TEST(LeastSquaresTest, FailuresOfTheVariants) {
  const Par_Vtx_BasisFunctions bf = Window(6, 0.4f);
  Simulated s = Make(bf);
  {
    ecERVM<TypeParam> m;
    EXPECT_EQ(ErrorOf([&] { m.EstimateKernels01(); }),
              "[ecERVM::EstimateKernels01] Technical error: Not initialized");
    EXPECT_EQ(ErrorOf([&] { m.EstimateKernels03(); }),
              "[ecERVM::EstimateKernels03] Technical error: Not initialized");
    EXPECT_EQ(ErrorOf([&] { m.EstimateKernels04(); }),
              "[ecERVM::EstimateKernels04] Technical error: Not initialized");
  }
  {
    // Stage numbers must run without a gap: with kernels in stages 1 and 3, each variant has to
    // stop at the empty stage 2.
    ecmlPar_Vtx_VolterraK par = Block(bf, {1, 3}, this->dir.string() + "/");
    ecERVM<TypeParam> m;
    m.Initialize(nullptr, &par, s.run.get());
    EXPECT_EQ(ErrorOf([&] { m.EstimateKernels01(); }),
              "[ecERVM::EstimateKernels01] No kernels are assigned to stage 2");
    EXPECT_EQ(ErrorOf([&] { m.EstimateKernels04(); }),
              "[ecERVM::EstimateKernels04] No kernels are assigned to stage 2");
    EXPECT_EQ(ErrorOf([&] { m.EstimateKernels03(); }),
              "[ecERVM::EstimateKernels03] No kernels are assigned to stage 2");
    // Stage 1 does have a kernel, but a run that fails at a later stage must not count as
    // estimated.
    EXPECT_FALSE(m.m_bEstimated);
  }
  {
    ecmlPar_Vtx_VolterraK par = Block(bf, {1, 1}, this->dir.string() + "/");
    ecERVM<TypeParam> m;
    m.Initialize(nullptr, &par, s.run.get());
    m.EstimateKernels01();
    m.m_vpKernelStage.push_back(nullptr);
    EXPECT_EQ(ErrorOf([&] { m.MakeDesignMatrix(false); }),
              "[ecERVM::MakeDesignMatrix] Technical error (pKernel == NULL)");
    // The null entry is taken out again so that the next check fails on the sizes alone.
    m.m_vpKernelStage.pop_back();
    // The kernel has six basis functions; a recorded count of 5 makes the bookkeeping disagree
    // with it.
    m.m_OLS.m_vnParams[0] = 5;
    EXPECT_EQ(ErrorOf([&] { m.SortEstimatedParameters(0); }),
              "[ecERVM::SortEstimatedParameters] Technical error (inconsistent parameter sizes)");
  }
}

TYPED_TEST(LeastSquaresTest, MoreParametersThanSamplesFailsInThePseudoinverse) {
  // One occasion of each kernel, at the same onset: 21 samples, 2 x 12 parameters.
  const Par_Vtx_BasisFunctions bf = Window(12, 0.2f);
  std::vector<std::vector<float>> data(kChan, std::vector<float>(600, 1.0f));
  ecEventList ev;
  ev.AppendOneEvent(PointEvent("A", 300));
  ev.AppendOneEvent(PointEvent("B", 300));
  auto run = std::make_unique<ecContinuous<float>>(std::make_unique<ecMemorySource>(
      std::move(data), std::vector<std::string>{"C3", "C4"}, 1.0 / kRate, std::move(ev)));
  ecmlPar_Vtx_VolterraK par = Block(bf, {1, 1}, this->dir.string() + "/");
  ecERVM<TypeParam> m;
  m.Initialize(nullptr, &par, run.get());
  // Confirms the premise: the two windows coincide, so they contribute 21 samples together and not
  // 42, fewer than the 24 parameters.
  ASSERT_EQ(m.m_Segments.GetNumSamplesUnpadded(), 21);
  EXPECT_EQ(ErrorOf([&] { m.EstimateKernels01(); }),
            "[ecOLS::Pseudoinverse] More parameters than time samples");
  EXPECT_FALSE(m.m_bEstimated);
}

}  // namespace
