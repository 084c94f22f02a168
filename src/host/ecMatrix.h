#pragma once
// Host vectors and matrices: contiguous, row-major, indexed v[i] and m[i][j].
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numeric>
#include <type_traits>
#include <vector>

template <class T>
class ecVBase {
 public:
  ecVBase() = default;
  // (length, 0, null): the two trailing arguments are the host's and unused.
  explicit ecVBase(int n, int = 0, const T* pInit = nullptr) { resize(n, 0, pInit); }
  virtual ~ecVBase() = default;
  ecVBase(const ecVBase&) = default;
  ecVBase& operator=(const ecVBase&) = default;

  void resize(int n, int = 0, const T* pInit = nullptr) {
    m_v.assign(static_cast<std::size_t>(std::max(n, 0)), T());
    if (pInit) std::copy(pInit, pInit + m_v.size(), m_v.begin());
  }
  int dim(int = 0) const { return static_cast<int>(m_v.size()); }
  void zero() { std::fill(m_v.begin(), m_v.end(), T()); }
  T& operator[](int i) { return m_v[static_cast<std::size_t>(i)]; }
  const T& operator[](int i) const { return m_v[static_cast<std::size_t>(i)]; }
  T* data() { return m_v.data(); }
  const T* data() const { return m_v.data(); }

 protected:
  std::vector<T> m_v;
};

template <class T>
class ecVector : public ecVBase<T> {
 public:
  using ecVBase<T>::ecVBase;
  ecVector() = default;

  double norm() const {
    double s = 0.0;
    for (const T& x : this->m_v) s += static_cast<double>(x) * static_cast<double>(x);
    return std::sqrt(s);
  }
  // Sorted in place, decreasing; returns the original index of every element.
  // Equal elements keep their order; NaN elements go last.
  ecVector<int> sort() {
    return order([](const T& a, const T& b) { return !IsNaN(a) && (IsNaN(b) || a > b); });
  }
  // Sorted in place, ascending; returns the original index of every element.
  // Equal elements keep their order; NaN elements go last.
  ecVector<int> hpsort() {
    return order([](const T& a, const T& b) { return !IsNaN(a) && (IsNaN(b) || a < b); });
  }

 private:
  // NaN would break the ordering the sort relies on.
  static bool IsNaN(const T& x) {
    if constexpr (std::is_floating_point_v<T>)
      return std::isnan(x);
    else
      return false;
  }
  template <class Cmp>
  ecVector<int> order(Cmp cmp) {
    ecVector<int> idx(this->dim());
    std::iota(idx.data(), idx.data() + idx.dim(), 0);
    std::stable_sort(idx.data(), idx.data() + idx.dim(),
                     [&](int a, int b) { return cmp(this->m_v[a], this->m_v[b]); });
    std::vector<T> sorted(this->m_v.size());
    for (int i = 0; i < idx.dim(); ++i) sorted[i] = this->m_v[idx[i]];
    this->m_v.swap(sorted);
    return idx;
  }
};

template <class T>
class ecMatrix {
 public:
  ecMatrix() = default;
  // (rows, columns, 0, 0, true): the trailing arguments are the host's and unused.
  ecMatrix(int nRows, int nCols, int = 0, int = 0, bool = true) { resize(nRows, nCols); }
  virtual ~ecMatrix() = default;
  ecMatrix(const ecMatrix&) = default;
  ecMatrix& operator=(const ecMatrix&) = default;

  void resize(int nRows, int nCols, int = 0, int = 0) {
    m_nRows = std::max(nRows, 0);
    m_nCols = std::max(nCols, 0);
    m_v.assign(static_cast<std::size_t>(m_nRows) * static_cast<std::size_t>(m_nCols), T());
  }
  int nrow(int = 0) const { return m_nRows; }
  int ncol(int = 0) const { return m_nCols; }
  void zero() { std::fill(m_v.begin(), m_v.end(), T()); }
  T* operator[](int i) { return m_v.data() + static_cast<std::size_t>(i) * m_nCols; }
  const T* operator[](int i) const { return m_v.data() + static_cast<std::size_t>(i) * m_nCols; }
  T* data() { return m_v.data(); }
  const T* data() const { return m_v.data(); }

  // Removes row i; later rows move up.
  void DeleteRow(int i) {
    if (i < 0 || i >= m_nRows) return;
    auto first = m_v.begin() + static_cast<std::ptrdiff_t>(i) * m_nCols;
    m_v.erase(first, first + m_nCols);
    --m_nRows;
  }

 protected:
  int m_nRows = 0;
  int m_nCols = 0;
  std::vector<T> m_v;
};

// C = A B (C sized by the caller).
template <class T>
void mxm(ecMatrix<T>& C, const ecMatrix<T>& A, const ecMatrix<T>& B) {
  const int n = A.nrow(), m = A.ncol(), p = B.ncol();
  for (int i = 0; i < n; ++i) {
    T* c = C[i];
    std::fill(c, c + p, T());
    for (int k = 0; k < m; ++k) {
      const T a = A[i][k];
      const T* b = B[k];
      for (int j = 0; j < p; ++j) c[j] += a * b[j];
    }
  }
}
// c = A b.
template <class T>
void mxm(ecVector<T>& c, const ecMatrix<T>& A, const ecVector<T>& b) {
  for (int i = 0; i < A.nrow(); ++i) {
    T s = T();
    for (int k = 0; k < A.ncol(); ++k) s += A[i][k] * b[k];
    c[i] = s;
  }
}
// C = transpose(A) B.
template <class T>
void mTxm(ecMatrix<T>& C, const ecMatrix<T>& A, const ecMatrix<T>& B) {
  const int n = A.ncol(), m = A.nrow(), p = B.ncol();
  for (int i = 0; i < n; ++i) std::fill(C[i], C[i] + p, T());
  for (int k = 0; k < m; ++k) {
    const T* a = A[k];
    const T* b = B[k];
    for (int i = 0; i < n; ++i) {
      const T ai = a[i];
      T* c = C[i];
      for (int j = 0; j < p; ++j) c[j] += ai * b[j];
    }
  }
}
// c = transpose(A) b.
template <class T>
void mTxm(ecVector<T>& c, const ecMatrix<T>& A, const ecVector<T>& b) {
  for (int i = 0; i < A.ncol(); ++i) c[i] = T();
  for (int k = 0; k < A.nrow(); ++k)
    for (int i = 0; i < A.ncol(); ++i) c[i] += A[k][i] * b[k];
}
// C = A transpose(B).
template <class T>
void mxmT(ecMatrix<T>& C, const ecMatrix<T>& A, const ecMatrix<T>& B) {
  const int n = A.nrow(), m = A.ncol(), p = B.nrow();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) {
      T s = T();
      for (int k = 0; k < m; ++k) s += A[i][k] * B[j][k];
      C[i][j] = s;
    }
}
