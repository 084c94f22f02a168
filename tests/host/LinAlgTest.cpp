#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecLinAlg.h"
#include "host/ecParallel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

template <class T>
ecMatrix<T> MakeMatrix(int m, int n, std::vector<double> v) {
  ecMatrix<T> a(m, n, 0, 0, true);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) a[i][j] = static_cast<T>(v[static_cast<std::size_t>(i * n + j)]);
  return a;
}

// Checks A = U diag(W) V^T, U^T U = I on the nonzero part, V^T V = I and
// W descending.
template <class T>
void CheckRealSVD(const ecMatrix<T>& a0, double tol) {
  const int m = a0.nrow(), n = a0.ncol();
  ecMatrix<T> u = a0, v(n, n, 0, 0, true), w(n, 1, 0, 0, true);
  ASSERT_EQ(SVD(u, v, w), 0);
  ASSERT_EQ(u.nrow(), m);
  ASSERT_EQ(u.ncol(), n);
  ASSERT_EQ(v.nrow(), n);
  ASSERT_EQ(v.ncol(), n);
  ASSERT_EQ(w.nrow(), n);
  ASSERT_EQ(w.ncol(), 1);
  for (int k = 0; k + 1 < n; ++k) EXPECT_GE(w[k][0], w[k + 1][0]);
  EXPECT_GE(w[n - 1][0], T(0));
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += double(u[i][k]) * w[k][0] * v[j][k];
      EXPECT_NEAR(s, a0[i][j], tol) << i << "," << j;
    }
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      double vv = 0, uu = 0;
      for (int k = 0; k < n; ++k) vv += double(v[k][a]) * v[k][b];
      for (int k = 0; k < m; ++k) uu += double(u[k][a]) * u[k][b];
      EXPECT_NEAR(vv, a == b ? 1.0 : 0.0, tol);
      if (w[a][0] > tol && w[b][0] > tol) {
        EXPECT_NEAR(uu, a == b ? 1.0 : 0.0, tol);
      }
    }
}

}  // namespace

TEST(SVD, ReconstructsTallMatrixInDoubleAndFloat) {
  const std::vector<double> v = {4, 1, -2, 3, 0, 5, -1, 2, 2, 7, 1, -3, 0.5, -4, 6};
  CheckRealSVD(MakeMatrix<double>(5, 3, v), 1e-12);
  CheckRealSVD(MakeMatrix<float>(5, 3, v), 2e-5);
}

TEST(SVD, KnownSingularValuesOfDiagonalAndRankOneMatrices) {
  ecMatrix<double> a = MakeMatrix<double>(3, 3, {0, 0, 2, 0, 5, 0, 1, 0, 0}), v, w;
  ASSERT_EQ(SVD(a, v, w), 0);
  EXPECT_NEAR(w[0][0], 5, 1e-14);
  EXPECT_NEAR(w[1][0], 2, 1e-14);
  EXPECT_NEAR(w[2][0], 1, 1e-14);
  // x y^T with |x| = 3, |y| = 5: one singular value 15, the others 0.
  ecMatrix<double> r = MakeMatrix<double>(3, 2, {1 * 3, 1 * 4, 2 * 3, 2 * 4, 2 * 3, 2 * 4});
  CheckRealSVD(r, 1e-12);
  ecMatrix<double> v2, w2;
  ASSERT_EQ(SVD(r, v2, w2), 0);
  EXPECT_NEAR(w2[0][0], 15, 1e-12);
  EXPECT_NEAR(w2[1][0], 0, 1e-12);
}

TEST(SVD, ZeroMatrixSucceedsWithZeroSingularValues) {
  // Callers detect the singular case from W[0][0] == 0 and report it themselves.
  ecMatrix<double> a(3, 2, 0, 0, true), v, w;
  ASSERT_EQ(SVD(a, v, w), 0);
  EXPECT_EQ(w[0][0], 0.0);
  EXPECT_EQ(w[1][0], 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_TRUE(std::isfinite(a[i][j]));
}

TEST(SVD, WideMatrixPadsWithZeroSingularValues) {
  const ecMatrix<double> a = MakeMatrix<double>(2, 4, {1, 2, 3, 4, -1, 0, 2, 5});
  CheckRealSVD(a, 1e-12);
  ecMatrix<double> u = a, v, w;
  ASSERT_EQ(SVD(u, v, w), 0);
  EXPECT_GT(w[1][0], 0.1);
  EXPECT_EQ(w[2][0], 0.0);
  EXPECT_EQ(w[3][0], 0.0);
}

// The symmetric form gives a decomposition SVD would give: the same singular
// values, A = U diag(W) V^T with orthonormal factors, V = U up to the signs
// of negative eigenvalues; definite, indefinite and singular matrices, below
// and above the size from which our own reduction takes over from Eigen's.
TEST(SVD, SymmetricFormMatchesTheGeneralOne) {
  for (int n : {1, 2, 7, 40, 97}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> b(static_cast<std::size_t>(n * n));
      for (int i = 0; i < n * n; ++i)
        b[static_cast<std::size_t>(i)] = std::sin(1.7 * i + 0.3 * kind);
      // kind 0: B B^T (definite); 1: B + B^T (indefinite); 2: rank one.
      std::vector<double> a(static_cast<std::size_t>(n * n));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          double x = 0;
          if (kind == 0)
            for (int k = 0; k < n; ++k) x += b[i * n + k] * b[j * n + k];
          else if (kind == 1)
            x = b[i * n + j] + b[j * n + i];
          else
            x = b[i] * b[j];
          a[static_cast<std::size_t>(i * n + j)] = x;
        }
      ecMatrix<double> u = MakeMatrix<double>(n, n, a), v, w;
      ASSERT_EQ(SVDSymmetric(u, v, w), 0);
      ecMatrix<double> u2 = MakeMatrix<double>(n, n, a), v2, w2;
      ASSERT_EQ(SVD(u2, v2, w2), 0);
      double dScale = 1.0;
      for (double x : a) dScale = std::max(dScale, std::fabs(x));
      const double tol = 1e-9 * dScale * n;
      for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(w[k][0], w2[k][0], tol) << "n " << n << " kind " << kind << " k " << k;
        if (k + 1 < n) {
          EXPECT_GE(w[k][0], w[k + 1][0]);
        }
        EXPECT_GE(w[k][0], 0.0);
      }
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          double x = 0, uu = 0, vv = 0;
          for (int k = 0; k < n; ++k) {
            x += u[i][k] * w[k][0] * v[j][k];
            uu += u[k][i] * u[k][j];
            vv += v[k][i] * v[k][j];
          }
          EXPECT_NEAR(x, a[static_cast<std::size_t>(i * n + j)], tol);
          EXPECT_NEAR(uu, i == j ? 1.0 : 0.0, 1e-9);
          EXPECT_NEAR(vv, i == j ? 1.0 : 0.0, 1e-9);
          EXPECT_NEAR(std::fabs(u[i][j]), std::fabs(v[i][j]), 1e-12);
        }
    }
  }
  // Float too, and the refusals of the general form.
  ecMatrix<float> f = MakeMatrix<float>(2, 2, {2, 1, 1, 2}), vf, wf;
  ASSERT_EQ(SVDSymmetric(f, vf, wf), 0);
  EXPECT_NEAR(wf[0][0], 3.0f, 1e-6f);
  EXPECT_NEAR(wf[1][0], 1.0f, 1e-6f);
  {
    // A larger float matrix, indefinite: rebuilt from its factors, which
    // are orthonormal, to float precision.
    const int n = 130;
    std::vector<double> a(static_cast<std::size_t>(n * n));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        a[static_cast<std::size_t>(i * n + j)] = a[static_cast<std::size_t>(j * n + i)] =
            std::sin(0.9 * i * j + 0.2 * (i + j)) + (i == j ? 0.5 * (i % 5) : 0.0);
    ecMatrix<float> u = MakeMatrix<float>(n, n, a), v, w;
    ASSERT_EQ(SVDSymmetric(u, v, w), 0);
    double dMax = 0.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double x = 0, uu = 0;
        for (int k = 0; k < n; ++k) {
          x += double(u[i][k]) * w[k][0] * v[j][k];
          uu += double(u[k][i]) * u[k][j];
        }
        dMax = std::max(dMax, std::fabs(x - a[static_cast<std::size_t>(i * n + j)]));
        EXPECT_NEAR(uu, i == j ? 1.0 : 0.0, 1e-4) << i << "," << j;
      }
    EXPECT_LT(dMax, 1e-4 * n);
  }
  ecMatrix<double> rect(2, 3, 0, 0, true), vr, wr;
  EXPECT_NE(SVDSymmetric(rect, vr, wr), 0);
  ecMatrix<double> bad =
      MakeMatrix<double>(2, 2, {1, std::numeric_limits<double>::quiet_NaN(), 0, 1});
  EXPECT_NE(SVDSymmetric(bad, vr, wr), 0);
}

// On several threads the symmetric form computes the reduction to
// tridiagonal form and the eigenvectors' rotations in parts; its factors are
// those of one thread to the last bit: definite, indefinite and low-rank
// matrices with repeated eigenvalues, float and double, sizes above and below
// the parallel limit.
template <class T>
void ExpectSymmetricFactorsIndependentOfThreads() {
  struct Restore {
    ~Restore() { ecParallel::SetThreads(0); }
  } restore;
  for (int n : {30, 97, 260}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> a(static_cast<std::size_t>(n * n));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
          double x;
          if (kind == 0)  // definite: diagonally dominant
            x = std::cos(0.37 * i - 0.11 * j) + (i == j ? n : 0);
          else if (kind == 1)  // indefinite
            x = std::sin(1.3 * i * j + 0.7 * (i + j));
          else  // rank 3: most eigenvalues zero
            x = std::sin(0.1 * i) * std::sin(0.1 * j) + std::cos(0.2 * i) * std::cos(0.2 * j) +
                0.5 * (i % 3 == j % 3);
          a[static_cast<std::size_t>(i * n + j)] = a[static_cast<std::size_t>(j * n + i)] = x;
        }
      std::vector<std::vector<T>> vRef;
      for (int nThreads : {1, 4, 0}) {
        ecParallel::SetThreads(nThreads);
        ecMatrix<T> u = MakeMatrix<T>(n, n, a), v, w;
        ASSERT_EQ(SVDSymmetric(u, v, w), 0);
        std::vector<T> got(u.data(), u.data() + static_cast<std::size_t>(n) * n);
        got.insert(got.end(), v.data(), v.data() + static_cast<std::size_t>(n) * n);
        got.insert(got.end(), w.data(), w.data() + n);
        if (vRef.empty()) {
          vRef.push_back(got);
          continue;
        }
        ASSERT_EQ(got.size(), vRef[0].size());
        EXPECT_EQ(std::memcmp(got.data(), vRef[0].data(), got.size() * sizeof(T)), 0)
            << "n " << n << " kind " << kind << ", " << nThreads << " threads";
      }
    }
  }
}

TEST(SVD, SymmetricFormIsIndependentOfTheThreadCount) {
  ExpectSymmetricFactorsIndependentOfThreads<float>();
  ExpectSymmetricFactorsIndependentOfThreads<double>();
}

TEST(SVD, FailsOnEmptyOrNonFiniteInputAndLeavesArgumentsAlone) {
  ecMatrix<double> empty(0, 3, 0, 0, true), v, w;
  EXPECT_NE(SVD(empty, v, w), 0);
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    ecMatrix<double> a = MakeMatrix<double>(2, 2, {1, 2, bad, 4});
    ecMatrix<double> v2(2, 2, 0, 0, true), w2(2, 1, 0, 0, true);
    v2[0][0] = 7;
    EXPECT_NE(SVD(a, v2, w2), 0);
    EXPECT_EQ(a[0][1], 2.0);
    EXPECT_EQ(v2[0][0], 7.0);
  }
  ecMatrix<float> f = MakeMatrix<float>(1, 2, {1, std::numeric_limits<double>::infinity()}), vf, wf;
  EXPECT_NE(SVD(f, vf, wf), 0);
}

// The inverse form x_i^T A^{-1} x_j and the extreme eigenvalues against the
// symmetric decomposition, for definite matrices (float and double, below
// and above the sizes where the reduction runs on threads, one badly
// conditioned); an indefinite or singular matrix has no form; wrong sizes
// and non-finite values are refused.
template <class T>
void ExpectInverseFormOfTheDecomposition(int n, int p, double dCond, double tol) {
  SCOPED_TRACE(testing::Message() << "n " << n << " p " << p << " cond " << dCond);
  // A = U diag(d) U^T with d from 1 down to 1 / dCond, U the eigenvectors of
  // a fixed symmetric matrix.
  std::vector<double> b(static_cast<std::size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      b[static_cast<std::size_t>(i * n + j)] = b[static_cast<std::size_t>(j * n + i)] =
          std::sin(0.7 * i * j + 0.1 * (i + j));
  ecMatrix<double> u = MakeMatrix<double>(n, n, b), v, w;
  ASSERT_EQ(SVDSymmetric(u, v, w), 0);
  std::vector<double> d(static_cast<std::size_t>(n)), a(static_cast<std::size_t>(n * n), 0.0);
  for (int k = 0; k < n; ++k) d[k] = std::pow(dCond, -double(k) / std::max(1, n - 1));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k)
        a[static_cast<std::size_t>(i * n + j)] += u[i][k] * d[k] * u[j][k];
  std::vector<double> x(static_cast<std::size_t>(p * n));
  for (int i = 0; i < p * n; ++i) x[static_cast<std::size_t>(i)] = std::cos(1.3 * i + 0.4);
  ecMatrix<T> A = MakeMatrix<T>(n, n, a), X = MakeMatrix<T>(p, n, x);
  double dMin = 0, dMax = 0;
  ecMatrix<double> G;
  ASSERT_EQ(SymmetricInverseForm(A, X, dMin, dMax, G), 0);
  const double eps = std::numeric_limits<T>::epsilon();
  EXPECT_NEAR(dMax, 1.0, 20 * eps * n);
  EXPECT_NEAR(dMin, 1.0 / dCond, 20 * eps * n);
  // The extreme eigenvalues alone: the same, from the same form.
  double dMinAlone = 0, dMaxAlone = 0;
  ASSERT_EQ(SymmetricExtremeEigenvalues(A, dMinAlone, dMaxAlone), 0);
  EXPECT_EQ(dMinAlone, dMin);
  EXPECT_EQ(dMaxAlone, dMax);
  ASSERT_EQ(G.nrow(), p);
  ASSERT_EQ(G.ncol(), p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      // x_i^T U diag(1/d) U^T x_j, from the matrix as T holds it.
      double s = 0, sAbs = 0;
      for (int k = 0; k < n; ++k) {
        double ui = 0, uj = 0;
        for (int l = 0; l < n; ++l) {
          ui += u[l][k] * static_cast<double>(X[i][l]);
          uj += u[l][k] * static_cast<double>(X[j][l]);
        }
        s += ui * uj / d[k];
        sAbs += std::fabs(ui * uj / d[k]);
      }
      EXPECT_NEAR(G[i][j], s, tol * sAbs) << i << "," << j;
      EXPECT_EQ(G[i][j], G[j][i]);
    }
}

TEST(SymmetricInverseForm, IsTheFormOfTheDecompositionAndItsExtremeEigenvalues) {
  ExpectInverseFormOfTheDecomposition<double>(1, 2, 1.0, 1e-12);
  ExpectInverseFormOfTheDecomposition<double>(9, 3, 10.0, 1e-12);
  ExpectInverseFormOfTheDecomposition<double>(150, 5, 1e3, 1e-9);
  ExpectInverseFormOfTheDecomposition<float>(40, 4, 10.0, 1e-5);
  ExpectInverseFormOfTheDecomposition<float>(150, 6, 1e3, 2e-3);

  // Indefinite (eigenvalues 3 and -1) and singular matrices: no form.
  ecMatrix<double> G;
  double dMin = 0, dMax = 0;
  ecMatrix<double> X = MakeMatrix<double>(1, 2, {1, 2});
  ASSERT_EQ(SymmetricInverseForm(MakeMatrix<double>(2, 2, {1, 2, 2, 1}), X, dMin, dMax, G), 0);
  EXPECT_NEAR(dMin, -1.0, 1e-12);
  EXPECT_NEAR(dMax, 3.0, 1e-12);
  EXPECT_EQ(G.nrow(), 0);
  ASSERT_EQ(SymmetricInverseForm(MakeMatrix<double>(2, 2, {1, 1, 1, 1}), X, dMin, dMax, G), 0);
  EXPECT_NEAR(dMin, 0.0, 1e-12);
  EXPECT_EQ(G.nrow(), 0);

  ASSERT_EQ(SymmetricExtremeEigenvalues(MakeMatrix<double>(2, 2, {1, 2, 2, 1}), dMin, dMax), 0);
  EXPECT_NEAR(dMin, -1.0, 1e-12);
  EXPECT_NEAR(dMax, 3.0, 1e-12);

  EXPECT_NE(SymmetricInverseForm(MakeMatrix<double>(2, 2, {2, 0, 0, 2}),
                                 MakeMatrix<double>(1, 3, {1, 2, 3}), dMin, dMax, G),
            0);
  EXPECT_NE(SymmetricExtremeEigenvalues(MakeMatrix<double>(2, 3, {1, 2, 3, 4, 5, 6}), dMin, dMax),
            0);
  EXPECT_NE(
      SymmetricExtremeEigenvalues(
          MakeMatrix<double>(2, 2, {2, 0, std::numeric_limits<double>::infinity(), 2}), dMin, dMax),
      0);
  EXPECT_NE(SymmetricInverseForm(
                MakeMatrix<double>(2, 2, {2, 0, std::numeric_limits<double>::quiet_NaN(), 2}), X,
                dMin, dMax, G),
            0);
}

// The decomposition unless the extreme eigenvalues say it is not needed:
// exactly SymmetricExtremeEigenvalues' values and SVDSymmetric's results, on
// either side of the size where the eigensolver takes its own steps.
template <class T>
void ExpectSVDUnlessEqualsTheTwoCalls(int n) {
  SCOPED_TRACE(testing::Message() << "n " << n);
  std::vector<double> b(static_cast<std::size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      b[static_cast<std::size_t>(i * n + j)] = b[static_cast<std::size_t>(j * n + i)] =
          std::sin(0.7 * i * j + 0.1 * (i + j)) + (i == j ? 0.5 * n : 0.0);
  const ecMatrix<T> A0 = MakeMatrix<T>(n, n, b);
  double dMin = 0, dMax = 0;
  ASSERT_EQ(SymmetricExtremeEigenvalues(A0, dMin, dMax), 0);
  ecMatrix<T> A1 = A0, V1, W1;
  ASSERT_EQ(SVDSymmetric(A1, V1, W1), 0);
  for (bool bSkip : {false, true}) {
    ecMatrix<T> A2 = A0, V2, W2;
    bool bSkipped = !bSkip;
    double dSeenMin = 0, dSeenMax = 0;
    ASSERT_EQ(SVDSymmetricUnless(
                  A2, V2, W2,
                  [&](double lo, double hi) {
                    dSeenMin = lo;
                    dSeenMax = hi;
                    return bSkip;
                  },
                  bSkipped),
              0);
    EXPECT_EQ(bSkipped, bSkip);
    EXPECT_EQ(dSeenMin, dMin);
    EXPECT_EQ(dSeenMax, dMax);
    if (bSkip) {
      EXPECT_EQ(std::memcmp(A2.data(), A0.data(), sizeof(T) * n * n), 0);
      EXPECT_EQ(V2.nrow(), 0);
      continue;
    }
    ASSERT_EQ(W2.nrow(), n);
    EXPECT_EQ(std::memcmp(A2.data(), A1.data(), sizeof(T) * n * n), 0);
    EXPECT_EQ(std::memcmp(V2.data(), V1.data(), sizeof(T) * n * n), 0);
    EXPECT_EQ(std::memcmp(W2.data(), W1.data(), sizeof(T) * n), 0);
  }
}

TEST(SymmetricExtremeEigenvalues, DecompositionUnlessTheyAllowItIsTheSameAsTheTwoCalls) {
  ExpectSVDUnlessEqualsTheTwoCalls<double>(7);
  ExpectSVDUnlessEqualsTheTwoCalls<float>(70);
  ExpectSVDUnlessEqualsTheTwoCalls<double>(130);
  ecMatrix<double> V, W;
  ecMatrix<double> bad =
      MakeMatrix<double>(2, 2, {2, 0, std::numeric_limits<double>::infinity(), 2});
  bool bSkipped = true;
  EXPECT_NE(SVDSymmetricUnless(
                bad, V, W, [](double, double) { return true; }, bSkipped),
            0);
  EXPECT_FALSE(bSkipped);
}

namespace {
using C = std::complex<double>;

// Checks A = U diag(S) V (V holding conjugated right vectors as rows) and that
// V is unitary.
void CheckComplexSVD(const ecMatrix<C>& a, double tol) {
  const int m = a.nrow(), n = a.ncol();
  ecMatrix<C> u, v;
  ecMatrix<double> s;
  ASSERT_EQ(svdMKL(a, u, s, v), 0);
  ASSERT_EQ(u.nrow(), m);
  ASSERT_EQ(u.ncol(), n);
  ASSERT_EQ(s.nrow(), n);
  ASSERT_EQ(s.ncol(), 1);
  ASSERT_EQ(v.nrow(), n);
  ASSERT_EQ(v.ncol(), n);
  for (int k = 0; k + 1 < n; ++k) EXPECT_GE(s[k][0], s[k + 1][0]);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      C x = 0;
      for (int k = 0; k < n; ++k) x += u[i][k] * s[k][0] * v[k][j];
      EXPECT_NEAR(std::abs(x - a[i][j]), 0.0, tol) << i << "," << j;
    }
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) {
      C x = 0;
      for (int k = 0; k < n; ++k) x += v[p][k] * std::conj(v[q][k]);
      EXPECT_NEAR(std::abs(x - (p == q ? C(1) : C(0))), 0.0, tol);
    }
}
}  // namespace

TEST(ComplexSVD, ReconstructsFromFactorsForTallAndWideMatrices) {
  ecMatrix<C> tall(4, 3, 0, 0, true);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j)
      tall[i][j] = C(std::cos(i + 2.0 * j), std::sin(3.0 * i - j) + 0.1 * i);
  CheckComplexSVD(tall, 1e-12);
  ecMatrix<C> wide(2, 3, 0, 0, true);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) wide[i][j] = C(i + 1.0, j - 1.0);
  CheckComplexSVD(wide, 1e-12);
}

TEST(ComplexSVD, ThirdFactorIsConjugateTransposedRightVectors) {
  // A = diag(2, 1) * [[1, i], [i, 1]] / sqrt 2 has right singular vectors
  // (1, -i)/sqrt2 and (-i, 1)/sqrt2 up to phase; the rows of V are their
  // conjugates, so A times conj(V[k]) (as a column) is s_k u_k.
  const double r = 1 / std::sqrt(2.0);
  ecMatrix<C> a(2, 2, 0, 0, true);
  a[0][0] = 2 * r;
  a[0][1] = C(0, 2 * r);
  a[1][0] = C(0, r);
  a[1][1] = r;
  ecMatrix<C> u, v;
  ecMatrix<double> s;
  ASSERT_EQ(svdMKL(a, u, s, v), 0);
  EXPECT_NEAR(s[0][0], 2, 1e-14);
  EXPECT_NEAR(s[1][0], 1, 1e-14);
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 2; ++i) {
      C x = a[i][0] * std::conj(v[k][0]) + a[i][1] * std::conj(v[k][1]);
      EXPECT_NEAR(std::abs(x - s[k][0] * u[i][k]), 0.0, 1e-13);
    }
  // Right vector of the largest value is (1, -i)/sqrt 2 up to phase: |v[0][1]| = r and
  // v[0][1] / v[0][0] = conj(-i) = i.
  EXPECT_NEAR(std::abs(v[0][1] / v[0][0] - C(0, 1)), 0.0, 1e-13);
}

TEST(ComplexSVD, PseudoInverseSolvesOverdeterminedSystem) {
  // The use the frequency estimator makes of it: x = V^H diag(1/s) U^H y.
  ecMatrix<C> q(5, 2, 0, 0, true);
  const C x0[2] = {C(1, -2), C(0.5, 3)};
  std::vector<C> y(5);
  for (int j = 0; j < 5; ++j) {
    q[j][0] = std::polar(1.0, -2 * kPi * 0.1 * j);
    q[j][1] = std::polar(1.0, -2 * kPi * 0.37 * j * j);
    y[static_cast<std::size_t>(j)] = q[j][0] * x0[0] + q[j][1] * x0[1];
  }
  ecMatrix<C> u, v;
  ecMatrix<double> s;
  ASSERT_EQ(svdMKL(q, u, s, v), 0);
  for (int a = 0; a < 2; ++a) {
    C x = 0;
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 5; ++j)
        x += std::conj(v[k][a]) / s[k][0] * std::conj(u[j][k]) * y[static_cast<std::size_t>(j)];
    EXPECT_NEAR(std::abs(x - x0[a]), 0.0, 1e-12);
  }
}

TEST(ComplexSVD, FailsOnNonFiniteOrEmptyInput) {
  ecMatrix<C> a(2, 2, 0, 0, true), u, v;
  ecMatrix<double> s;
  a[1][1] = C(0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_NE(svdMKL(a, u, s, v), 0);
  EXPECT_NE(svdMKL(ecMatrix<C>(0, 0, 0, 0, true), u, s, v), 0);
}

namespace {
void NaiveDFT(const std::vector<double>& re, const std::vector<double>& im, int sign,
              std::vector<double>& ore, std::vector<double>& oim) {
  const std::size_t n = re.size();
  ore.assign(n, 0);
  oim.assign(n, 0);
  for (std::size_t f = 0; f < n; ++f)
    for (std::size_t t = 0; t < n; ++t) {
      const double th = sign * 2 * kPi * double(f * t % n) / double(n);
      ore[f] += re[t] * std::cos(th) - im[t] * std::sin(th);
      oim[f] += re[t] * std::sin(th) + im[t] * std::cos(th);
    }
}
}  // namespace

TEST(FFT, ForwardMatchesNaiveDftUnscaledAndInverseIsScaled) {
  for (int log2n : {0, 1, 3, 6}) {
    const int n = 1 << log2n;
    std::vector<double> re(n), im(n);
    for (int t = 0; t < n; ++t) {
      re[t] = std::sin(0.3 * t) + 0.1 * t;
      im[t] = t % 3 == 0 ? 1.0 : -0.25 * t;
    }
    std::vector<double> ere, eim;
    NaiveDFT(re, im, -1, ere, eim);
    std::vector<double> fre = re, fim = im;
    FFT(fre.data(), fim.data(), log2n, -1);
    for (int f = 0; f < n; ++f) {
      EXPECT_NEAR(fre[f], ere[f], 1e-10) << "n=" << n << " f=" << f;
      EXPECT_NEAR(fim[f], eim[f], 1e-10) << "n=" << n << " f=" << f;
    }
    // Inverse = conjugate-sign DFT divided by n.
    std::vector<double> ire, iim;
    NaiveDFT(re, im, +1, ire, iim);
    std::vector<double> bre = re, bim = im;
    FFT(bre.data(), bim.data(), log2n, +1);
    for (int f = 0; f < n; ++f) {
      EXPECT_NEAR(bre[f], ire[f] / n, 1e-12);
      EXPECT_NEAR(bim[f], iim[f] / n, 1e-12);
    }
    // Forward then inverse gives the input back.
    FFT(fre.data(), fim.data(), log2n, +1);
    for (int t = 0; t < n; ++t) {
      EXPECT_NEAR(fre[t], re[t], 1e-12);
      EXPECT_NEAR(fim[t], im[t], 1e-12);
    }
  }
}

TEST(FFT, DelayedImpulseHasLinearPhase) {
  // x[t] = delta(t - d): X[f] = e^{-2 pi i f d / n}, the phase factor the
  // frequency estimator models.
  const int n = 16, d = 3;
  std::vector<double> re(n, 0.0), im(n, 0.0);
  re[d] = 1;
  FFT(re.data(), im.data(), 4, -1);
  for (int f = 0; f < n; ++f) {
    EXPECT_NEAR(re[f], std::cos(-2 * kPi * f * d / n), 1e-14);
    EXPECT_NEAR(im[f], std::sin(-2 * kPi * f * d / n), 1e-14);
  }
}

TEST(FFT, RejectsBadArguments) {
  std::vector<double> re(4), im(4);
  EXPECT_THROW(FFT(nullptr, im.data(), 2, -1), ecError);
  EXPECT_THROW(FFT(re.data(), im.data(), -1, -1), ecError);
  EXPECT_THROW(FFT(re.data(), im.data(), 31, -1), ecError);
  EXPECT_THROW(FFT(re.data(), im.data(), 2, 0), ecError);
}

TEST(FFT, ConcurrentCallsGiveTheSameResultsAsOneThread) {
  // Plans are shared between threads; every caller must still get its own result.
  auto run = [](int seed, int log2n, std::vector<double>& re, std::vector<double>& im) {
    const int n = 1 << log2n;
    re.assign(n, 0);
    im.assign(n, 0);
    for (int t = 0; t < n; ++t) re[t] = std::sin(0.01 * seed * t) + seed;
    for (int k = 0; k < 20; ++k) {
      FFT(re.data(), im.data(), log2n, -1);
      FFT(re.data(), im.data(), log2n, +1);
    }
    FFT(re.data(), im.data(), log2n, -1);
  };
  const int nThreads = 4;
  std::vector<std::vector<double>> re1(nThreads), im1(nThreads), re2(nThreads), im2(nThreads);
  for (int i = 0; i < nThreads; ++i) run(i + 1, 8 + i % 2, re1[i], im1[i]);
  std::vector<std::thread> threads;
  for (int i = 0; i < nThreads; ++i)
    threads.emplace_back([&, i] { run(i + 1, 8 + i % 2, re2[i], im2[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < nThreads; ++i) {
    EXPECT_EQ(re1[i], re2[i]);
    EXPECT_EQ(im1[i], im2[i]);
  }
}
