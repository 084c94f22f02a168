/*
 * Checks the arrays ecArray hands out, from one to four dimensions, whose elements lie in one
 * block behind tables of row pointers. The Check templates take an array through its whole life:
 * allocate, compare layout and zero fill, write, free, and free again. The tests run them over
 * several element types and extents, zero included, and add by hand the cases that must be
 * refused. The shared variants do their work on ecParallel's threads, so that test sets the thread
 * count and puts the old one back at its end.
 */
#include <gtest/gtest.h>

#include <climits>
#include <complex>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "host/ecArray.h"
#include "host/ecParallel.h"

namespace {

// An extent of 0 must still succeed and give a pointer that is not null; the loops then do
// nothing. Free has to set the caller's pointer to null, which is what makes the second call
// harmless.
template <class T>
void Check1D(int n) {
  T* p = reinterpret_cast<T*>(0x1);  // Alloc must overwrite whatever was there
  ASSERT_TRUE(ecArray::Alloc(p, n));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < n; ++i) EXPECT_EQ(p[i], T());
  for (int i = 0; i < n; ++i) p[i] = T(i + 1);  // every element writable
  ecArray::Free(p);
  EXPECT_EQ(p, nullptr);
  ecArray::Free(p);  // a second Free does nothing
  EXPECT_EQ(p, nullptr);
}

// With 4 x 5, row 3 must start 15 elements after row 0, and writing 0 to 19 through row 0 must
// leave 19 in p[3][4].
template <class T>
void Check2D(int n1, int n2) {
  T** p = nullptr;
  ASSERT_TRUE(ecArray::Alloc(p, n1, n2));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < n1; ++i) {
    // Rows follow each other in one block: one write from row 0 stores all.
    EXPECT_EQ(p[i], p[0] + static_cast<std::ptrdiff_t>(i) * n2);
    for (int j = 0; j < n2; ++j) EXPECT_EQ(p[i][j], T());
  }
  // With an extent of 0 there is no last element, and n1 - 1 or n2 - 1 would index before the
  // start.
  if (n1 > 0 && n2 > 0) {
    for (int k = 0; k < n1 * n2; ++k) p[0][k] = T(k);
    EXPECT_EQ(p[n1 - 1][n2 - 1], T(n1 * n2 - 1));
  }
  ecArray::Free(p);
  EXPECT_EQ(p, nullptr);
  ecArray::Free(p);
  EXPECT_EQ(p, nullptr);
}

// Runs the same checks on Alloc or, with bShared, on AllocShared, so both must give the same
// layout and zero fill.
template <class T>
void Check3D(int n1, int n2, int n3, bool bShared = false) {
  T*** p = nullptr;
  ASSERT_TRUE(bShared ? ecArray::AllocShared(p, n1, n2, n3) : ecArray::Alloc(p, n1, n2, n3));
  ASSERT_NE(p, nullptr);
  // p[0][0] exists only when both outer extents are above 0. Otherwise the loops below never reach
  // base.
  T* base = (n1 > 0 && n2 > 0) ? p[0][0] : nullptr;
  for (int i = 0; i < n1; ++i)
    for (int j = 0; j < n2; ++j) {
      // In a 2 x 3 x 4 array, p[1][2] must lie (1 * 3 + 2) * 4 = 20 elements after the start.
      EXPECT_EQ(p[i][j], base + (static_cast<std::ptrdiff_t>(i) * n2 + j) * n3);
      for (int k = 0; k < n3; ++k) {
        EXPECT_EQ(p[i][j][k], T());
        p[i][j][k] = T(i * 100 + j * 10 + k);
      }
    }
  // Reads back in a second pass, after the last write, so that a write which landed in another
  // element's place shows up.
  for (int i = 0; i < n1; ++i)
    for (int j = 0; j < n2; ++j)
      for (int k = 0; k < n3; ++k) EXPECT_EQ(p[i][j][k], T(i * 100 + j * 10 + k));
  ecArray::Free(p);
  EXPECT_EQ(p, nullptr);
  ecArray::Free(p);
  EXPECT_EQ(p, nullptr);
}

}  // namespace

TEST(Array, OneDimensionalArraysOfEveryTypeAreZeroFilled) {
  Check1D<float>(7);
  Check1D<double>(7);
  Check1D<int>(7);
  Check1D<float>(0);
  // Strings need their constructors and destructors run, which plain zeroed memory would not do.
  // One of them holds text when the array is freed.
  std::string* s = nullptr;
  ASSERT_TRUE(ecArray::Alloc(s, 3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s[i].empty());
  s[2] = "channel";
  ecArray::Free(s);
  EXPECT_EQ(s, nullptr);
}

TEST(Array, TwoDimensionalArraysAreContiguousRowAfterRow) {
  Check2D<float>(4, 5);
  Check2D<double>(3, 1);
  Check2D<int>(1, 6);
  Check2D<std::complex<double>>(3, 4);
  Check2D<float>(0, 5);
  Check2D<float>(5, 0);
  // Numbers cannot tell bool elements apart, so a single one is set: row 1, column 2 must be
  // element 1 * 3 + 2 = 5 counted from row 0.
  bool** b = nullptr;
  ASSERT_TRUE(ecArray::Alloc(b, 2, 3));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_FALSE(b[i][j]);
  b[1][2] = true;
  EXPECT_TRUE(b[0][5]);
  ecArray::Free(b);
  EXPECT_EQ(b, nullptr);
}

TEST(Array, ThreeAndFourDimensionalArraysHoldIndependentElements) {
  Check3D<float>(2, 3, 4);
  Check3D<std::complex<double>>(3, 2, 5);
  Check3D<float>(0, 3, 4);
  Check3D<float>(2, 0, 4);
  Check3D<float>(2, 3, 0);
  float**** p = nullptr;
  ASSERT_TRUE(ecArray::Alloc(p, 2, 3, 4, 5));
  float* base = p[0][0][0];
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(p[a][b][c], base + ((a * 3 + b) * 4 + c) * 5);
        for (int d = 0; d < 5; ++d) {
          EXPECT_EQ(p[a][b][c][d], 0.0f);
          // The digits spell the indices, so the last element is 1234. It is also number 2 * 3 * 4
          // * 5 - 1 = 119 in the block.
          p[a][b][c][d] = float(a * 1000 + b * 100 + c * 10 + d);
        }
      }
  EXPECT_EQ(p[1][2][3][4], 1234.0f);
  EXPECT_EQ(base[2 * 3 * 4 * 5 - 1], 1234.0f);
  ecArray::Free(p);
  EXPECT_EQ(p, nullptr);
  ecArray::Free(p);
  ASSERT_TRUE(ecArray::Alloc(p, 0, 0, 0, 0));
  ecArray::Free(p);
  EXPECT_EQ(p, nullptr);
}

TEST(Array, SharedArraysAreClearedAndLaidOutByThePool) {
  const int nThreads = ecParallel::GetThreads();
  // Asks for four threads so that the larger sizes can be split. The count found before is set
  // again at the end, since it would outlast this test.
  ecParallel::SetThreads(4);
  for (auto [n1, n2, n3] : {std::tuple{2, 3, 4}, std::tuple{0, 3, 4}, std::tuple{2, 0, 4},
                            std::tuple{2, 3, 0}, std::tuple{90, 30, 7}, std::tuple{700, 33, 3}}) {
    SCOPED_TRACE(std::to_string(n1) + "x" + std::to_string(n2) + "x" + std::to_string(n3));
    // Memory handed back dirty just before, as the heap may hand it out
    // again: room for the rows and the block, on the heap (90 x 30 x 7, in
    // two parts) or mapped afresh (700 x 33 x 3, in five).
    {
      // The two extra floats per row make room for its pointer, which is 8 bytes on a 64-bit
      // system. The inner braces matter: the memory must be freed before the allocation under test
      // for the heap to hand it out again.
      const std::size_t n = static_cast<std::size_t>(n1) * n2 * (n3 + 2) + 512;
      std::unique_ptr<float[]> dirty(new float[n]);
      for (std::size_t i = 0; i < n; ++i) dirty[i] = -1.0f;
    }
    Check3D<float>(n1, n2, n3, true);
  }
  for (auto [n1, n2, n3, n4] :
       {std::tuple{2, 3, 4, 5}, std::tuple{0, 3, 4, 5}, std::tuple{2, 3, 0, 5},
        std::tuple{2, 3, 4, 0}, std::tuple{30, 3, 30, 7}, std::tuple{1003, 1, 128, 3}}) {
    SCOPED_TRACE(std::to_string(n1) + "x" + std::to_string(n2) + "x" + std::to_string(n3) + "x" +
                 std::to_string(n4));
    {
      const std::size_t n = static_cast<std::size_t>(n1) * n2 * n3 * (n4 + 2) + 512;
      std::unique_ptr<float[]> dirty(new float[n]);
      for (std::size_t i = 0; i < n; ++i) dirty[i] = -1.0f;
    }
    float**** p = nullptr;
    ASSERT_TRUE(ecArray::AllocShared(p, n1, n2, n3, n4));
    for (int a = 0; a < n1; ++a)
      for (int b = 0; b < n2; ++b)
        for (int c = 0; c < n3; ++c) {
          // ASSERT rather than EXPECT, because the next loop writes through this pointer and a
          // wrong one must stop the test first.
          ASSERT_EQ(p[a][b][c], p[0][0][0] + ((std::size_t(a) * n2 + b) * n3 + c) * n4);
          for (int d = 0; d < n4; ++d) {
            ASSERT_EQ(p[a][b][c][d], 0.0f);
            p[a][b][c][d] = float(a + b + c + d + 1);
          }
        }
    ecArray::Free(p);
    EXPECT_EQ(p, nullptr);
  }
  // Starts from a junk address to show that a refusal sets the pointer to null instead of leaving
  // it alone.
  double*** q = reinterpret_cast<double***>(0x1);
  EXPECT_FALSE(ecArray::AllocShared(q, INT_MAX, INT_MAX, INT_MAX));
  EXPECT_FALSE(ecArray::AllocShared(q, 2, -1, 2));
  EXPECT_EQ(q, nullptr);
  float**** q4 = reinterpret_cast<float****>(0x1);
  // 65536 to the fourth power is 2^64, which wraps to exactly 0 in 64 bits. A plain product would
  // look like an empty array, so the overflow must be noticed while multiplying.
  EXPECT_FALSE(ecArray::AllocShared(q4, 65536, 65536, 65536, 65536));
  EXPECT_EQ(q4, nullptr);
  ecParallel::SetThreads(nThreads);
}

TEST(Array, RefusesNegativeAndOverflowingExtentsWithANullPointer) {
  float* p1 = nullptr;
  EXPECT_FALSE(ecArray::Alloc(p1, -1));
  EXPECT_EQ(p1, nullptr);
  double** p2 = nullptr;
  EXPECT_FALSE(ecArray::Alloc(p2, -2, 3));
  EXPECT_FALSE(ecArray::Alloc(p2, 3, -2));
  // The number of elements, about 2^62, still fits 64 bits, but at 8 bytes each the size does not.
  // Checking the count alone would miss this.
  EXPECT_FALSE(ecArray::Alloc(p2, INT_MAX, INT_MAX));
  EXPECT_EQ(p2, nullptr);
  float*** p3 = nullptr;
  EXPECT_FALSE(ecArray::Alloc(p3, INT_MAX, INT_MAX, INT_MAX));
  EXPECT_FALSE(ecArray::Alloc(p3, 2, -1, 2));
  EXPECT_EQ(p3, nullptr);
  float**** p4 = nullptr;
  EXPECT_FALSE(ecArray::Alloc(p4, 65536, 65536, 65536, 65536));
  // One negative extent in the last place is enough for a refusal, even when the others are valid.
  EXPECT_FALSE(ecArray::Alloc(p4, 1, 1, 1, -1));
  EXPECT_EQ(p4, nullptr);
  // A null pointer may be freed.
  ecArray::Free(p1);
  ecArray::Free(p2);
  ecArray::Free(p3);
  ecArray::Free(p4);
}

// Makes no check for zeros, as the contents are unspecified until written. Layout, extents of 0
// and refusals must match Alloc.
TEST(Array, UninitializedTableHasTheSameLayoutAndRefusals) {
  for (auto [n1, n2] : {std::pair{3, 5}, std::pair{1, 1}, std::pair{0, 4}, std::pair{4, 0}}) {
    SCOPED_TRACE(std::to_string(n1) + "x" + std::to_string(n2));
    float** p = reinterpret_cast<float**>(0x1);
    ASSERT_TRUE(ecArray::AllocUninitialized(p, n1, n2));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < n1; ++i) EXPECT_EQ(p[i], p[0] + static_cast<std::ptrdiff_t>(i) * n2);
    // Every element writable, and reads back what was written.
    for (int i = 0; i < n1; ++i)
      for (int j = 0; j < n2; ++j) p[i][j] = static_cast<float>(i * 100 + j);
    for (int i = 0; i < n1; ++i)
      for (int j = 0; j < n2; ++j) EXPECT_EQ(p[i][j], static_cast<float>(i * 100 + j));
    ecArray::Free(p);
    EXPECT_EQ(p, nullptr);
  }
  float** q = reinterpret_cast<float**>(0x1);
  EXPECT_FALSE(ecArray::AllocUninitialized(q, -1, 3));
  EXPECT_EQ(q, nullptr);
  // For floats the block would take 2^64 - 2^34 + 4 bytes, which just fits 64 bits. The refusal
  // must therefore also hold where the multiplication does not overflow.
  EXPECT_FALSE(ecArray::AllocUninitialized(q, INT_MAX, INT_MAX));
  EXPECT_EQ(q, nullptr);
}
