/*
 * Checks the least-squares engine and its kernel-aware variant, mostly in both float and double.
 * The usual path is Initialize to set the sizes, then filling m_X and m_y, then Pseudoinverse,
 * then EstimateParameters, which leaves the result in m_beta. Pseudoinverse works through either
 * the normal equations or the design itself, as m_bNormalEquations selects, and returns how many
 * singular values it dropped. The variant sizes the same engine from a list of kernels and hands
 * back each kernel's slice of m_beta. Failures are compared by their exact message text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "basis/ecOLS.h"
#include "basis/ecVolterraOLS.h"
#include "writers/ecTestFiles.h"

using ectest::ErrorOf;

namespace {

// Absolute tolerance on a fitted parameter. The 4-byte type gets 2e-3 because its design and data
// are rounded to single precision before the fit.
template <class T>
double Tol() {
  return sizeof(T) == 4 ? 2e-3 : 1e-9;
}

// Design 1, t, t^2 over t = 0 .. nT-1 scaled into [0, 1].
template <class T>
void PolyDesign(ecOLS<T>& ols, int nT) {
  // m_X must already have at least nT rows and 3 columns, so Initialize comes first.
  for (int t = 0; t < nT; ++t) {
    // Dividing by a double avoids integer division, which would give 0 for every row but the last.
    // With nT = 20 the rows run 0, 1/19, ... 1. nT must be at least 2, or this is 0/0.
    const double s = t / double(nT - 1);
    ols.m_X[t][0] = T(1);
    ols.m_X[t][1] = static_cast<T>(s);
    ols.m_X[t][2] = static_cast<T>(s * s);
  }
}

}  // namespace

// The fixture holds no state. It only carries the element type, so each typed test builds its own
// engine.
template <class T>
class OLS : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(OLS, Types);

TYPED_TEST(OLS, ExactFitOfAKnownDesignOnBothPaths) {
  using T = TypeParam;
  for (bool bNormal : {true, false}) {
    ecOLS<T> ols;
    ols.m_bNormalEquations = bNormal;
    ols.Initialize(20, 3, 1e-7);
    PolyDesign(ols, 20);
    EXPECT_EQ(ols.Pseudoinverse(), 0);
    const double beta[3] = {2.0, -1.0, 0.5};
    // The data are built from the stored, already rounded design values rather than from the exact
    // s, so in float the only mismatch left is the rounding of y itself.
    for (int t = 0; t < 20; ++t)
      ols.m_y[t] = static_cast<T>(beta[0] * ols.m_X[t][0] + beta[1] * ols.m_X[t][1] +
                                  beta[2] * ols.m_X[t][2]);
    ols.EstimateParameters();
    ASSERT_EQ(ols.m_beta.dim(), 3);
    for (int p = 0; p < 3; ++p)
      EXPECT_NEAR(ols.m_beta[p], beta[p], Tol<T>()) << bNormal << " " << p;
    // Each path fills its own matrix: the normal path a 3 x 3 inverse of X^T X, the other a
    // pseudo-inverse with one column per time sample, hence 20.
    EXPECT_EQ(bNormal ? ols.m_XtXinv.nrow() : ols.m_Xpinv.ncol(), bNormal ? 3 : 20);
  }
}

TYPED_TEST(OLS, NoisyDataGiveTheLeastSquaresSolution) {
  using T = TypeParam;
  // y = 3 - 2 s + e with e orthogonal to the design gives back exactly 3, -2.
  const int nT = 4;
  ecOLS<T> ols;
  ols.Initialize(nT, 2, 1e-7);
  // Both sums vanish: 1 - 1 - 1 + 1 = 0 against the constant column, and -1.5 + 0.5 - 0.5 + 1.5 =
  // 0 against s. The residual therefore cannot shift either parameter.
  const double s[nT] = {-1.5, -0.5, 0.5, 1.5}, e[nT] = {1, -1, -1, 1};
  for (int t = 0; t < nT; ++t) {
    ols.m_X[t][0] = T(1);
    ols.m_X[t][1] = static_cast<T>(s[t]);
    ols.m_y[t] = static_cast<T>(3 - 2 * s[t] + e[t]);
  }
  ols.Pseudoinverse();
  ols.EstimateParameters();
  EXPECT_NEAR(ols.m_beta[0], 3.0, Tol<T>());
  EXPECT_NEAR(ols.m_beta[1], -2.0, Tol<T>());
}

TYPED_TEST(OLS, AZeroColumnIsDiscardedAndItsParameterIsZero) {
  using T = TypeParam;
  for (bool bNormal : {true, false}) {
    ecOLS<T> ols;
    ols.m_bNormalEquations = bNormal;
    ols.Initialize(20, 4, 1e-7);
    for (int t = 0; t < 20; ++t) {
      const double s = t / 19.0;
      ols.m_X[t][0] = T(1);
      ols.m_X[t][1] = static_cast<T>(s);
      ols.m_X[t][2] = T(0);  // never excited
      ols.m_X[t][3] = static_cast<T>(s * s);
      ols.m_y[t] = static_cast<T>(1 + 2 * s - 3 * s * s);
    }
    // The zero column gives one singular value of zero, below any positive ratio, so exactly one
    // is dropped and the other three parameters are still recovered.
    EXPECT_EQ(ols.Pseudoinverse(), 1) << bNormal;
    EXPECT_EQ(ols.m_nZeroed, 1);
    ols.EstimateParameters();
    EXPECT_NEAR(ols.m_beta[0], 1.0, Tol<T>());
    EXPECT_NEAR(ols.m_beta[1], 2.0, Tol<T>());
    EXPECT_NEAR(ols.m_beta[2], 0.0, Tol<T>());
    EXPECT_NEAR(ols.m_beta[3], -3.0, Tol<T>());
  }
}

TYPED_TEST(OLS, TheConditionRatioAppliesToSquaredValuesOnTheNormalPath) {
  using T = TypeParam;
  // Orthogonal columns of norms 1 and 1e-3: X has the ratio 1e-3, X^T X 1e-6.
  for (bool bNormal : {true, false}) {
    ecOLS<T> ols;
    ols.m_bNormalEquations = bNormal;
    ols.Initialize(4, 2, 1e-7);
    const double u1[4] = {0.5, 0.5, 0.5, 0.5}, u2[4] = {0.5, -0.5, 0.5, -0.5};
    for (int t = 0; t < 4; ++t) {
      ols.m_X[t][0] = static_cast<T>(u1[t]);
      ols.m_X[t][1] = static_cast<T>(1e-3 * u2[t]);
    }
    EXPECT_EQ(ols.Pseudoinverse(), 0) << bNormal;
    // The normal path compares 1e-6 with 1e-4 and drops the small column; the other compares 1e-3
    // with 1e-4 and keeps it. At the earlier 1e-7 both kept it. The second call reuses m_X, so
    // Pseudoinverse must leave the design intact.
    ols.SetMinCondRatio(1e-4);  // between 1e-6 and 1e-3
    EXPECT_EQ(ols.Pseudoinverse(), bNormal ? 1 : 0) << bNormal;
  }
}

TYPED_TEST(OLS, FailuresCarryTheirMessages) {
  using T = TypeParam;
  ecOLS<T> ols;
  EXPECT_EQ(ErrorOf([&] { ols.Initialize(0, 3, 1e-7); }),
            "[ecOLS::Initialize] Technical error (nT<=0 || nP<=0)");
  EXPECT_EQ(ErrorOf([&] { ols.Initialize(3, 0, 1e-7); }),
            "[ecOLS::Initialize] Technical error (nT<=0 || nP<=0)");
  // Equal counts are refused too: three samples for three parameters already raise this error.
  ols.Initialize(3, 3, 1e-7);
  EXPECT_EQ(ErrorOf([&] { ols.Pseudoinverse(); }),
            "[ecOLS::Pseudoinverse] More parameters than time samples");
  ols.Initialize(5, 2, 1e-7);
  // Resizing behind the engine's back leaves 3 columns where Initialize recorded 2 parameters.
  ols.m_X.resize(5, 3);
  EXPECT_EQ(ErrorOf([&] { ols.Pseudoinverse(); }),
            "[ecOLS::Pseudoinverse] Technical inconsistency (1)");
  ols.Initialize(5, 2, 1e-7);  // a zero design
  EXPECT_EQ(ErrorOf([&] { ols.Pseudoinverse(); }),
            "[ecOLS::Pseudoinverse] Technical error: [ecOLS::Pseudoinverse] Maximum singular value "
            "is zero (1)");
  // The path can be switched without a new Initialize. The trailing (1) or (2) in the message
  // tells which path failed.
  ols.m_bNormalEquations = false;
  EXPECT_EQ(ErrorOf([&] { ols.Pseudoinverse(); }),
            "[ecOLS::Pseudoinverse] Technical error: [ecOLS::Pseudoinverse] Maximum singular value "
            "is zero (2)");
  // One NaN is enough to fail the decomposition. It stays in m_X for the check on the normal path
  // below.
  ols.m_X[0][0] = std::numeric_limits<T>::quiet_NaN();
  EXPECT_EQ(ErrorOf([&] { ols.Pseudoinverse(); }),
            "[ecOLS::Pseudoinverse] Technical error: [ecOLS::Pseudoinverse] SVD failed (2)");
  ols.m_bNormalEquations = true;
  EXPECT_EQ(ErrorOf([&] { ols.Pseudoinverse(); }),
            "[ecOLS::Pseudoinverse] Technical error: [ecOLS::Pseudoinverse] SVD failed (1)");
  // No Pseudoinverse call on this object has succeeded, so there is nothing to estimate with.
  EXPECT_EQ(ErrorOf([&] { ols.EstimateParameters(); }),
            "[ecOLS::EstimateParameters] Technical error: [ecOLS::EstimateParameters] Technical "
            "error (no pseudo-inverse)");
}

TYPED_TEST(OLS, AFailedDecompositionKeepsThePreviousPseudoinverse) {
  using T = TypeParam;
  ecOLS<T> ols;
  ols.Initialize(20, 3, 1e-7);
  PolyDesign(ols, 20);
  ols.Pseudoinverse();
  // Taken before the design is zeroed, as the reference for the exact comparison below. The test
  // relies on the normal path being the default, since that is the one filling m_XtXinv.
  const ecMatrix<T> before = ols.m_XtXinv;
  ols.m_X.zero();
  EXPECT_NE(ErrorOf([&] { ols.Pseudoinverse(); }), "(no error)");
  ASSERT_EQ(ols.m_XtXinv.nrow(), 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(ols.m_XtXinv[i][j], before[i][j]);
}

TYPED_TEST(OLS, ModelDataOnlySizesAndFreeShrinks) {
  using T = TypeParam;
  ecOLS<T> ols;
  ols.Initialize(7, 2, 1e-7);
  ols.ModelData(nullptr);
  EXPECT_EQ(ols.m_model.dim(), 7);
  ols.Free();
  // Free leaves every array with one element rather than none.
  EXPECT_EQ(ols.m_y.dim(), 1);
  EXPECT_EQ(ols.m_beta.dim(), 1);
  EXPECT_EQ(ols.m_model.dim(), 1);
  EXPECT_EQ(ols.m_X.nrow(), 1);
  EXPECT_EQ(ols.m_X.ncol(), 1);
  EXPECT_EQ(ols.m_XtXinv.nrow(), 1);
  EXPECT_EQ(ols.m_Xpinv.ncol(), 1);
}

TYPED_TEST(OLS, BlockedNormalMatrixMatchesTheProductAndIgnoresTheThreadCount) {
  using T = TypeParam;
  const int nT = 1000, nP = 37;  // neither a multiple of the panel height
  ecMatrix<T> X(nT, nP);
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int t = 0; t < nT; ++t)
    for (int i = 0; i < nP; ++i) X[t][i] = static_cast<T>(u(gen));
  // The product is accumulated in double even when the design is float.
  ecMatrix<double> G1, G3;
  ecOLS<T>::FormNormalMatrix(X, G1, 1);
  ecOLS<T>::FormNormalMatrix(X, G3, 3);
  ASSERT_EQ(G1.nrow(), nP);
  ASSERT_EQ(G1.ncol(), nP);
  for (int i = 0; i < nP; ++i)
    for (int j = 0; j < nP; ++j) {
      double s = 0;
      for (int t = 0; t < nT; ++t) s += static_cast<double>(X[t][i]) * static_cast<double>(X[t][j]);
      EXPECT_NEAR(G1[i][j], s, 1e-9 * nT) << i << " " << j;
      // Exact equality requires the order of summation not to depend on the thread count, since
      // floating-point addition is not associative.
      EXPECT_EQ(G1[i][j], G3[i][j]);  // bit for bit
      EXPECT_EQ(G1[i][j], G1[j][i]);
    }
}

TEST(OLSLarge, ManyRowsFitOnTheNormalPath) {
  // A tall design of the kind the model builds: many samples, sparse columns.
  const int nT = 20000, nP = 40;
  ecOLS<double> ols;
  ols.Initialize(nT, nP, 1e-7);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> beta(nP);
  for (int i = 0; i < nP; ++i) beta[static_cast<std::size_t>(i)] = u(gen);
  for (int t = 0; t < nT; ++t) {
    double y = 0;
    for (int i = 0; i < nP; ++i) {
      // Each row has 8 nonzeros out of 40, and each column 4000 out of 20000. Columns whose
      // indices differ modulo 5 never overlap, so X^T X falls into five independent 8 x 8 blocks.
      ols.m_X[t][i] = (t + i) % 5 == 0 ? u(gen) : 0.0;
      y += ols.m_X[t][i] * beta[static_cast<std::size_t>(i)];
    }
    ols.m_y[t] = y;
  }
  EXPECT_EQ(ols.Pseudoinverse(), 0);
  ols.EstimateParameters();
  for (int i = 0; i < nP; ++i) EXPECT_NEAR(ols.m_beta[i], beta[static_cast<std::size_t>(i)], 1e-9);
}

// ---------------------------------------------------------------- kernels

namespace {
// The least a kernel must offer the least-squares engine.
struct StandInKernel {
  // Returned unchecked, so the tests can also offer zero and negative counts.
  int n;
  int GetNumParams() { return n; }
};
}  // namespace

TYPED_TEST(OLS, ThreeKernelsShareTheParameterVectorInListOrder) {
  using T = TypeParam;
  StandInKernel k1{4}, k2{6}, k3{2};
  std::vector<StandInKernel*> list{&k1, &k2, &k3};
  ecVolterraOLS<T> ols;
  ols.Initialize(30, 1e-6, list);
  EXPECT_EQ(ols.m_nKernels, 3);
  EXPECT_EQ(ols.m_vnParams, (std::vector<int>{4, 6, 2}));
  EXPECT_EQ(ols.m_nP, 12);
  EXPECT_EQ(ols.m_nT, 30);
  EXPECT_DOUBLE_EQ(ols.m_dMinCondRatio, 1e-6);
  EXPECT_EQ(ols.m_X.ncol(), 12);
  // Each parameter is marked with its own index, so no fit is needed to see which slice comes
  // back. The kernels start at 0, 4 and 10, so kernel 2 begins at 110.
  for (int p = 0; p < 12; ++p) ols.m_beta[p] = static_cast<T>(100 + p);
  ecVector<T> v;
  ols.GetParameterVector(2, v);
  ASSERT_EQ(v.dim(), 2);
  EXPECT_EQ(v[0], T(110));
  EXPECT_EQ(v[1], T(111));
  // The same vector is reused with lengths 2, 6 and 4, so it must be resized both up and down.
  ols.GetParameterVector(1, v);
  ASSERT_EQ(v.dim(), 6);
  EXPECT_EQ(v[0], T(104));
  EXPECT_EQ(v[5], T(109));
  ols.GetParameterVector(0, v);
  ASSERT_EQ(v.dim(), 4);
  EXPECT_EQ(v[3], T(103));
  EXPECT_EQ(ErrorOf([&] { ols.GetParameterVector(3, v); }),
            "[ecVolterraOLS::GetParameterVector] Technical error (kernel index out of range)");
}

TYPED_TEST(OLS, KernelFitRecoversEachKernelsSlice) {
  using T = TypeParam;
  // The first kernel owns columns 0 and 1 of the polynomial design, the second owns the squared
  // term.
  StandInKernel a{2}, b{1};
  std::vector<StandInKernel*> list{&a, &b};
  ecVolterraOLS<T> ols;
  ols.Initialize(20, 1e-7, list);
  PolyDesign(ols, 20);
  for (int t = 0; t < 20; ++t)
    ols.m_y[t] = static_cast<T>(1 - 2 * ols.m_X[t][1] + 4 * ols.m_X[t][2]);
  ols.Pseudoinverse();
  ols.EstimateParameters();
  ecVector<T> va, vb;
  ols.GetParameterVector(0, va);
  ols.GetParameterVector(1, vb);
  EXPECT_NEAR(va[0], 1.0, Tol<T>());
  EXPECT_NEAR(va[1], -2.0, Tol<T>());
  EXPECT_NEAR(vb[0], 4.0, Tol<T>());
}

TYPED_TEST(OLS, KernelListsAreChecked) {
  using T = TypeParam;
  ecVolterraOLS<T> ols;
  std::vector<StandInKernel*> none;
  EXPECT_EQ(ErrorOf([&] { ols.Initialize(10, 1e-7, none); }),
            "[ecVolterraOLS::Initialize] Technical error (no kernels in list)");
  StandInKernel zero{0};
  // A zero count passes the kernel checks; the total of 0 is then refused by the base Initialize.
  std::vector<StandInKernel*> zeros{&zero};
  EXPECT_EQ(ErrorOf([&] { ols.Initialize(10, 1e-7, zeros); }),
            "[ecOLS::Initialize] Technical error (nT<=0 || nP<=0)");
  // The null entry follows a zero-parameter kernel, so its error must come before the total is
  // checked.
  std::vector<StandInKernel*> withNull{&zero, nullptr};
  EXPECT_EQ(ErrorOf([&] { ols.Initialize(10, 1e-7, withNull); }),
            "[ecVolterraOLS::Initialize] Technical error (pKernel == NULL)");
  StandInKernel neg{-3}, pos{5};
  // The total is 5 - 3 = 2, which looks valid, so only a check on each kernel can catch this.
  std::vector<StandInKernel*> negative{&pos, &neg};
  EXPECT_EQ(ErrorOf([&] { ols.Initialize(10, 1e-7, negative); }),
            "[ecVolterraOLS::Initialize] Technical error (negative parameter count)");
}
