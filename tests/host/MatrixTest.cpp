/*
 * Exercises the matrix and vector templates and their labeled variant on small inputs with known
 * answers. Matrix literals go in as flat row-major lists: M turns one into a matrix, the operation
 * under test runs, and ExpectMatrix compares shape and elements with a second list. Comparison is
 * mostly exact, which works because the inputs are small integers whose sums and products float
 * and double represent without rounding. Each test builds its own objects, so the tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/ecLabeledMatrix.h"
#include "host/ecMatrix.h"

namespace {
// The list must hold at least m * n values, since the index is not checked. Taking doubles
// whatever T is lets the same literals serve float and double matrices.
template <class T>
ecMatrix<T> M(int m, int n, std::vector<double> v) {
  ecMatrix<T> a(m, n, 0, 0, true);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) a[i][j] = static_cast<T>(v[static_cast<std::size_t>(i * n + j)]);
  return a;
}
template <class T>
void ExpectMatrix(const ecMatrix<T>& a, int m, int n, std::vector<double> v) {
  // A failed ASSERT returns from this helper before the loop can index outside a matrix of the
  // wrong shape; the calling test still carries on with its next statement.
  ASSERT_EQ(a.nrow(), m);
  ASSERT_EQ(a.ncol(), n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j)
      EXPECT_EQ(a[i][j], static_cast<T>(v[static_cast<std::size_t>(i * n + j)])) << i << "," << j;
}
}  // namespace

TEST(Matrix, ConstructionResizeAndZeroGiveZeroElementsRowMajor) {
  ecMatrix<double> a(2, 3, 0, 0, true);
  EXPECT_EQ(a.nrow(0), 2);
  EXPECT_EQ(a.ncol(0), 3);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(a[i][j], 0.0);
  a[1][2] = 5;
  // With 3 columns, element [1][2] sits at offset 1 * 3 + 2 = 5.
  EXPECT_EQ(a.data()[5], 5.0);  // row after row
  a.zero();
  EXPECT_EQ(a[1][2], 0.0);
  a.resize(4, 1, 0, 0);
  EXPECT_EQ(a.nrow(), 4);
  EXPECT_EQ(a.ncol(), 1);
  ecVector<float> v(5, 0, nullptr);
  EXPECT_EQ(v.dim(0), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], 0.0f);
  const float init[3] = {1, 2, 3};
  // Resizing with a source pointer fills the vector from it, here while shrinking from 5 elements
  // to 3.
  v.resize(3, 0, init);
  EXPECT_EQ(v[2], 3.0f);
  v.zero();
  EXPECT_EQ(v[2], 0.0f);
}

TEST(Matrix, CopiesAreDeep) {
  ecMatrix<float> a = M<float>(2, 2, {1, 2, 3, 4});
  // Covers both the copy constructor and assignment to a default-constructed matrix, which has to
  // take over the source's shape as well.
  ecMatrix<float> b(a), c;
  c = a;
  a[0][0] = 9;
  EXPECT_EQ(b[0][0], 1.0f);
  EXPECT_EQ(c[0][0], 1.0f);
  ecVector<double> v(2), w;
  v[0] = 1;
  w = v;
  v[0] = 2;
  EXPECT_EQ(w[0], 1.0);
}

TEST(Matrix, ProductsAndTransposedProducts) {
  const ecMatrix<double> A = M<double>(2, 3, {1, 2, 3, 4, 5, 6});
  const ecMatrix<double> B = M<double>(3, 2, {7, 8, 9, 10, 11, 12});
  ecMatrix<double> C(2, 2, 0, 0, true);
  C[0][0] = 99;  // overwritten, not accumulated
  mxm(C, A, B);
  // First element: 1*7 + 2*9 + 3*11 = 58.
  ExpectMatrix(C, 2, 2, {58, 64, 139, 154});
  // transpose(A) A2 with A2 2 x 2.
  const ecMatrix<double> A2 = M<double>(2, 2, {1, -1, 2, 0});
  ecMatrix<double> D(3, 2, 0, 0, true);
  mTxm(D, A, A2);  // A^T (3 x 2) times A2 (2 x 2)
  // First row: column (1, 4) of A times A2 gives 1*1 + 4*2 = 9 and 1*(-1) + 4*0 = -1.
  ExpectMatrix(D, 3, 2, {9, -1, 12, -2, 15, -3});
  // A2 (2 x 2) times transpose(F) with F 3 x 2.
  ecMatrix<double> E(2, 3, 0, 0, true);
  const ecMatrix<double> F = M<double>(3, 2, {1, 0, 0, 1, 1, 1});
  mxmT(E, A2, F);
  ExpectMatrix(E, 2, 3, {1, -1, 0, 2, 0, 2});
  // Float and complex instantiations.
  ecMatrix<float> Cf(2, 2, 0, 0, true);
  mxm(Cf, M<float>(2, 3, {1, 2, 3, 4, 5, 6}), M<float>(3, 2, {7, 8, 9, 10, 11, 12}));
  ExpectMatrix(Cf, 2, 2, {58, 64, 139, 154});
  using Cx = std::complex<double>;
  ecMatrix<Cx> X(1, 2, 0, 0, true), Y(2, 1, 0, 0, true), Z(1, 1, 0, 0, true);
  X[0][0] = Cx(1, 1);
  X[0][1] = Cx(0, 2);
  Y[0][0] = Cx(2, 0);
  Y[1][0] = Cx(0, 1);
  mxm(Z, X, Y);
  EXPECT_EQ(Z[0][0], Cx(0, 2));  // (1+i)2 + (2i)(i) = 2 + 2i - 2
}

TEST(Matrix, VectorProducts) {
  const ecMatrix<double> A = M<double>(2, 3, {1, 2, 3, 4, 5, 6});
  ecVector<double> x(3), y(2), z(3);
  x[0] = 1;
  x[1] = 0;
  x[2] = -1;
  mxm(y, A, x);
  EXPECT_EQ(y[0], -2.0);
  EXPECT_EQ(y[1], -2.0);
  y[0] = 1;
  y[1] = 2;
  z[0] = 42;  // overwritten
  // The transposed product swaps the lengths: y has A's 2 rows, z its 3 columns, and z[0] = 1*1 +
  // 4*2 = 9.
  mTxm(z, A, y);
  EXPECT_EQ(z[0], 9.0);
  EXPECT_EQ(z[1], 12.0);
  EXPECT_EQ(z[2], 15.0);
}

TEST(Matrix, SortIsDecreasingAndHpsortAscendingWithOriginalIndices) {
  const float vals[6] = {3, -1, 7, 3, 0, 2};
  ecVector<float> v(6, 0, vals);
  // Sorting works in place and returns, for each new position, the index the value had before: the
  // 7 now at 0 came from index 2.
  const ecVector<int> idx = v.sort();
  const float dec[6] = {7, 3, 3, 2, 0, -1};
  const int decIdx[6] = {2, 0, 3, 5, 4, 1};  // equal values keep their order
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(v[i], dec[i]);
    EXPECT_EQ(idx[i], decIdx[i]);
  }
  ecVector<float> w(6, 0, vals);
  const ecVector<int> idx2 = w.hpsort();
  const float asc[6] = {-1, 0, 2, 3, 3, 7};
  // Ties stay in input order here too, so the two 3s report 0 then 3; this list is therefore not
  // simply decIdx reversed.
  const int ascIdx[6] = {1, 4, 5, 0, 3, 2};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(w[i], asc[i]);
    EXPECT_EQ(idx2[i], ascIdx[i]);
  }
  ecVector<float> empty;
  EXPECT_EQ(empty.sort().dim(), 0);
  EXPECT_EQ(empty.hpsort().dim(), 0);
}

// NaN compares false with everything, so a plain less-than is not a valid sort order once one is
// present. NaNs belong at the end in both directions, which means the ascending result is not the
// descending one reversed.
TEST(Matrix, SortPutsNaNLastInsteadOfBreakingTheOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float vals[5] = {1, nan, 4, nan, 2};
  ecVector<float> v(5, 0, vals), w(5, 0, vals);
  v.sort();
  EXPECT_EQ(v[0], 4.0f);
  EXPECT_EQ(v[1], 2.0f);
  EXPECT_EQ(v[2], 1.0f);
  EXPECT_TRUE(std::isnan(v[3]) && std::isnan(v[4]));
  w.hpsort();
  EXPECT_EQ(w[0], 1.0f);
  EXPECT_EQ(w[1], 2.0f);
  EXPECT_EQ(w[2], 4.0f);
  EXPECT_TRUE(std::isnan(w[3]) && std::isnan(w[4]));
}

TEST(Matrix, NormIsEuclideanInDouble) {
  const float vals[2] = {3, 4};
  ecVector<float> v(2, 0, vals);
  EXPECT_DOUBLE_EQ(v.norm(), 5.0);
  // 1e20 squared overflows float but not the double accumulation.
  const float big[2] = {1e20f, 1e20f};
  ecVector<float> b(2, 0, big);
  // The expected value starts from the float nearest 1e20, as that is what the vector stores. The
  // tolerance of 1e6 is tiny beside a result near 1.4e20, where neighbouring doubles already lie
  // 16384 apart.
  EXPECT_NEAR(b.norm(), std::sqrt(2.0) * double(1e20f), 1e6);
  EXPECT_EQ(ecVector<float>().norm(), 0.0);
}

TEST(Matrix, DeleteRowMovesLaterRowsUp) {
  struct Case {
    int iRow;
    std::vector<double> vAfter;
    int nRows;
  };
  const Case cases[] = {
      {0, {3, 4, 5, 6}, 2},        {1, {1, 2, 5, 6}, 2},
      {2, {1, 2, 3, 4}, 2},        {3, {1, 2, 3, 4, 5, 6}, 3},  // out of range: unchanged
      {-1, {1, 2, 3, 4, 5, 6}, 3},                              // out of range: unchanged
  };
  for (const Case& c : cases) {
    ecMatrix<double> a = M<double>(3, 2, {1, 2, 3, 4, 5, 6});
    a.DeleteRow(c.iRow);
    ExpectMatrix(a, c.nRows, 2, c.vAfter);
  }
  ecMatrix<double> one = M<double>(1, 3, {1, 2, 3});
  one.DeleteRow(0);
  // Removing the last remaining row leaves a 0 x 3 matrix: the column count survives.
  EXPECT_EQ(one.nrow(), 0);
  EXPECT_EQ(one.ncol(), 3);
}

TEST(LabeledMatrix, RowsCarryLabelledStatesThroughResizeAndCopy) {
  ecLabeledMatrix<float> m(2, 3, 0, 0, true);
  ecLabeledState s;
  s.SetLabel("Cz");
  s.SetDataUnit("uV");
  m.SetRowLabeledState(1, s);
  EXPECT_EQ(m.GetRowLabeledState(1).GetLabel(), "Cz");
  EXPECT_EQ(m.GetRowLabeledState(1).GetDataUnit(), "uV");
  EXPECT_EQ(m.GetRowLabeledState(0).GetLabel(), "");
  // By value: changing the copy leaves the row alone.
  ecLabeledState t = m.GetRowLabeledState(1);
  t.SetLabel("Pz");
  EXPECT_EQ(m.GetRowLabeledState(1).GetLabel(), "Cz");
  m.resize(3, 5);
  EXPECT_EQ(m.GetRowLabeledState(1).GetLabel(), "Cz");
  EXPECT_EQ(m.ncol(), 5);
  ecLabeledMatrix<float> c = m;
  // Row 1 of m becomes "Pz" only after c was copied, so c still reading "Cz" shows that labels are
  // copied deeply, like the elements.
  m.SetRowLabeledState(1, t);
  EXPECT_EQ(c.GetRowLabeledState(1).GetLabel(), "Cz");
  // Index 3 is one past the end, as the resize left 3 rows.
  EXPECT_THROW(m.GetRowLabeledState(3), std::out_of_range);
}

TEST(LabeledMatrix, DeleteRowRemovesTheRowsLabelToo) {
  ecLabeledMatrix<float> m(3, 2, 0, 0, true);
  for (int i = 0; i < 3; ++i) {
    ecLabeledState s;
    s.SetLabel("E" + std::to_string(i));
    m.SetRowLabeledState(i, s);
    m[i][0] = float(i);
  }
  m.DeleteRow(1);
  ASSERT_EQ(m.nrow(), 2);
  // Old row 2 is now row 1, and its value and label must move together or data would appear under
  // the wrong name.
  EXPECT_EQ(m[1][0], 2.0f);
  EXPECT_EQ(m.GetRowLabeledState(0).GetLabel(), "E0");
  EXPECT_EQ(m.GetRowLabeledState(1).GetLabel(), "E2");
  // Index 2 was valid before the deletion; the throw shows that the label list shrinks along with
  // the rows.
  EXPECT_THROW(m.GetRowLabeledState(2), std::out_of_range);
}
