// Dense kernels of the host matrix library: real and complex singular value
// decompositions on Eigen, the FFT on FFTW. Neither library leaks into our
// headers.
#include "host/ecLinAlg.h"

#include <fftw3.h>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecParallel.h"

namespace {

template <class T>
using RowMajor = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

template <class T>
bool AllFinite(const T* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}
bool AllFinite(const std::complex<double>* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(p[i].real()) || !std::isfinite(p[i].imag())) return false;
  return true;
}

// Decomposes a (m x n) into U (m x n), s (n) and V (n x n) with
// a = U diag(s) V^H. When m < n only m singular values can be nonzero: the
// trailing ones are 0, the trailing columns of U are 0 and V is completed to a
// full orthonormal basis, so that callers that size everything by n can index
// every factor without checking the shape. Returns 0 on success.
template <class S>
int Decompose(const S* pA, int m, int n, RowMajor<S>& U,
              Eigen::Matrix<typename Eigen::NumTraits<S>::Real, Eigen::Dynamic, 1>& s,
              RowMajor<S>& V) {
  using Real = typename Eigen::NumTraits<S>::Real;
  if (m < 1 || n < 1) return 1;
  const std::size_t nElem = static_cast<std::size_t>(m) * static_cast<std::size_t>(n);
  if (!AllFinite(pA, nElem)) return 2;
  Eigen::Map<const RowMajor<S>> a(pA, m, n);
  using Dense = Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic>;
  const int r = std::min(m, n);
  const unsigned nOptions =
      (m >= n ? Eigen::ComputeThinU : Eigen::ComputeFullU) | Eigen::ComputeFullV;
  auto take = [&](const auto& svd) {
    if (svd.info() != Eigen::Success) return 3;
    U = RowMajor<S>::Zero(m, n);
    U.leftCols(r) = svd.matrixU().leftCols(r);
    s = Eigen::Matrix<Real, Eigen::Dynamic, 1>::Zero(n);
    s.head(r) = svd.singularValues().head(r);
    V = svd.matrixV();
    if (!AllFinite(U.data(), static_cast<std::size_t>(U.size())) ||
        !AllFinite(V.data(), static_cast<std::size_t>(V.size())) ||
        !AllFinite(s.data(), static_cast<std::size_t>(n)))
      return 4;
    return 0;
  };
  // BDCSVD falls back to one-sided Jacobi for small blocks, so it is both
  // accurate on small matrices and fast on the tall ones of least squares.
  // Its single-precision divide and conquer can end in non-finite factors of
  // a perfectly finite matrix; Jacobi, slower but without that step, then
  // decomposes it instead.
  const int rc = take(Eigen::BDCSVD<Dense>(a, nOptions));
  if (rc == 0) return 0;
  return take(Eigen::JacobiSVD<Dense>(a, nOptions));
}

// FFTW's planner is not thread-safe, its executor is: plans are made once per
// (size, direction) under a lock and then run on each caller's own buffer.
class PlanCache {
 public:
  ~PlanCache() {
    for (auto& kv : m_Plans) fftw_destroy_plan(kv.second);
  }
  fftw_plan Get(int log2n, int sign) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto key = std::make_pair(log2n, sign);
    auto it = m_Plans.find(key);
    if (it != m_Plans.end()) return it->second;
    const int n = 1 << log2n;
    fftw_complex* buf = fftw_alloc_complex(static_cast<std::size_t>(n));
    if (!buf) return nullptr;
    fftw_plan p = fftw_plan_dft_1d(n, buf, buf, sign, FFTW_ESTIMATE);
    fftw_free(buf);
    if (p) m_Plans.emplace(key, p);
    return p;
  }

 private:
  std::mutex m_Mutex;
  std::map<std::pair<int, int>, fftw_plan> m_Plans;
};

PlanCache& Plans() {
  static PlanCache cache;
  return cache;
}

struct FftwFree {
  void operator()(fftw_complex* p) const { fftw_free(p); }
};

// The vector loops of the reduction, in one form for every processor: the
// wider registers where the processor has them (chosen when the program
// loads), the same operations in the same order - so the same results - in
// either. Eight running sums in a dot product: lane q of the vectors holds
// sum q, whatever the vector width.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ERVM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ERVM_VECTOR_CLONES
#endif
template <class T>
struct Lanes {
  // Eight Ts in one vector type, which the compiler splits into the
  // registers the processor has.
  typedef T V __attribute__((vector_size(8 * sizeof(T))));
};

template <class T>
__attribute__((always_inline)) inline T DotT(const T* x, const T* y, long n) {
  typedef typename Lanes<T>::V V;
  V acc = {};
  long k = 0;
  for (; k + 8 <= n; k += 8) {
    V a, b;
    std::memcpy(&a, x + k, sizeof(V));
    std::memcpy(&b, y + k, sizeof(V));
    acc += a * b;
  }
  T s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; k < n; ++k) s += x[k] * y[k];
  return s;
}
// c -= v wj + w vj (one column of a symmetric rank-2 update).
template <class T>
__attribute__((always_inline)) inline void Rank2T(T* c, const T* v, const T* w, T wj, T vj,
                                                  long n) {
  for (long k = 0; k < n; ++k) c[k] -= v[k] * wj + w[k] * vj;
}
// x -= r v.
template <class T>
__attribute__((always_inline)) inline void AxpyT(T* x, const T* v, T r, long n) {
  for (long k = 0; k < n; ++k) x[k] -= r * v[k];
}
ERVM_VECTOR_CLONES float Dot(const float* x, const float* y, long n) { return DotT(x, y, n); }
ERVM_VECTOR_CLONES double Dot(const double* x, const double* y, long n) { return DotT(x, y, n); }
ERVM_VECTOR_CLONES void Rank2(float* c, const float* v, const float* w, float wj, float vj,
                              long n) {
  Rank2T(c, v, w, wj, vj, n);
}
ERVM_VECTOR_CLONES void Rank2(double* c, const double* v, const double* w, double wj, double vj,
                              long n) {
  Rank2T(c, v, w, wj, vj, n);
}
ERVM_VECTOR_CLONES void Axpy(float* x, const float* v, float r, long n) { AxpyT(x, v, r, n); }
ERVM_VECTOR_CLONES void Axpy(double* x, const double* v, double r, long n) { AxpyT(x, v, r, n); }

// Columns per block that Tridiagonalize deals to one thread, the same at every step.
constexpr Eigen::Index kColBlock = 8;

// Householder reduction of the symmetric matrix a (both triangles) to
// tridiagonal form, a = Q T Q^T, as Eigen's tridiagonalization forms it (the
// reflectors of the columns below the diagonal, v0 = 1, tau and beta as
// makeHouseholder makes them), but on whole columns so that each step's
// product p = tau A v and rank-2 update A -= v w^T + w v^T split into
// columns: every value is computed by one task in one order, so nothing
// depends on the number of threads. Step i's update and step i + 1's product
// share one pass over the columns; the pivot column is brought up to date
// first, on the calling thread. a is overwritten, reflector i's v below its
// subdiagonal in column i (a(i + 1, i) = 1) and its tau in vTau[i]. The
// columns are dealt to the threads in blocks of kColBlock.
template <class T>
void Tridiagonalize(Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& a,
                    Eigen::Matrix<T, Eigen::Dynamic, 1>& diag,
                    Eigen::Matrix<T, Eigen::Dynamic, 1>& subdiag, std::vector<T>& vTau) {
  const Eigen::Index n = a.cols();
  diag.resize(n);
  subdiag.resize(n - 1);
  vTau.assign(static_cast<std::size_t>(n), T(0));
  // The reflector of step i: v (v0 = 1) over rows i + 1 .. n - 1; p and w of
  // the step indexed like v.
  std::vector<T> vV(static_cast<std::size_t>(n)), vP(static_cast<std::size_t>(n)),
      vW(static_cast<std::size_t>(n));
  std::vector<T> vVPrev(static_cast<std::size_t>(n)), vWPrev(static_cast<std::size_t>(n));
  // Reflector i's v kept in column i below the subdiagonal, as Eigen keeps it.
  const int nThreads = ecParallel::GetThreads();
  bool bPending = false;  // step i - 1's update still to be applied
  for (Eigen::Index i = 0; i + 1 < n; ++i) {
    const Eigen::Index m = n - i - 1;
    const Eigen::Index i1 = i + 1;
    T* col = &a(0, i);
    // The pivot column up to date (rows i .. n - 1 of step i - 1's update).
    if (bPending) {
      const T* v = vVPrev.data();
      const T* w = vWPrev.data();
      const T vj = v[0], wj = w[0];
      Rank2(col + i, v, w, wj, vj, m + 1);
    }
    diag[i] = col[i];
    // The reflector of x = column i, rows i + 1 .. n - 1.
    T* x = col + i1;
    T tailSq = T(0);
    for (Eigen::Index k = 1; k < m; ++k) tailSq += x[k] * x[k];
    const T c0 = x[0];
    T tau = T(0), beta = c0;
    T* v = vV.data();
    v[0] = T(1);
    if (tailSq <= (std::numeric_limits<T>::min)()) {
      for (Eigen::Index k = 1; k < m; ++k) v[k] = T(0);
    } else {
      beta = std::sqrt(c0 * c0 + tailSq);
      if (c0 >= T(0)) beta = -beta;
      const T d = c0 - beta;
      for (Eigen::Index k = 1; k < m; ++k) v[k] = x[k] / d;
      tau = (beta - c0) / beta;
    }
    subdiag[i] = beta;
    vTau[static_cast<std::size_t>(i)] = tau;
    x[0] = T(1);
    for (Eigen::Index k = 1; k < m; ++k) x[k] = v[k];

    // Columns i + 1 .. n - 1: step i - 1's update (rows i .. n - 1), then
    // p_j = tau (column j, rows i + 1 ..) . v.
    const T* vp = vVPrev.data();
    const T* wp = vWPrev.data();
    const bool bUpdate = bPending;
    auto columns = [&](Eigen::Index j0, Eigen::Index j1) {
      for (Eigen::Index j = j0; j < j1; ++j) {
        T* cj = &a(0, j);
        if (bUpdate) {
          // Column j of the previous step's block starts at row i; its index
          // in that step's vectors is j - i.
          const T vj = vp[j - i], wj = wp[j - i];
          Rank2(cj + i, vp, wp, wj, vj, m + 1);
        }
        vP[static_cast<std::size_t>(j - i1)] = tau * Dot(cj + i1, v, m);
      }
    };
    const double dWork = 3.0 * static_cast<double>(m) * m;
    if (dWork < 4e4 || nThreads <= 1) {
      columns(i1, n);
    } else {
      // Column block b (kColBlock columns) goes to task b mod nThreads at
      // every step, and each task to the same thread: a thread's columns
      // stay in its cache from step to step, where a split of the shrinking
      // trailing part moved them between threads at every step.
      ecParallel::ForFixed(nThreads, [&](int t) {
        for (Eigen::Index b0 = i1 / kColBlock, b = b0 + (t - b0 % nThreads + nThreads) % nThreads;
             b * kColBlock < n; b += nThreads)
          columns(std::max(i1, b * kColBlock), std::min(n, (b + 1) * kColBlock));
      });
    }
    // w = p - (tau / 2) (p . v) v.
    const T alpha = T(-0.5) * tau * Dot(vP.data(), v, m);
    for (Eigen::Index k = 0; k < m; ++k) vW[static_cast<std::size_t>(k)] = vP[k] + alpha * v[k];
    std::swap(vV, vVPrev);
    std::swap(vW, vWPrev);
    bPending = true;
  }
  {
    // The last diagonal element after the last step's update.
    T& last = a(n - 1, n - 1);
    if (bPending && n >= 2) last -= vVPrev[0] * vWPrev[0] + vWPrev[0] * vVPrev[0];
    diag[n - 1] = last;
  }
}

// Q = H_0 H_1 ... H_{n-2} of Tridiagonalize's reflectors (in a and vTau),
// column by column: column j starts as e_j and takes H_{j-1}, ..., H_0 in
// turn (x -= tau (v . x) v over rows i + 1 ..). Columns are independent; a
// block of kQCols of them at a time reads each reflector once. Block b
// (0 .. QBlocks(n) - 1) of q, which is n x n and zero.
constexpr Eigen::Index kQCols = 16;
inline int QBlocks(Eigen::Index n) { return static_cast<int>((n + kQCols - 1) / kQCols); }
template <class T>
void FormQBlock(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& a,
                const std::vector<T>& vTau, Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& q,
                int b) {
  const Eigen::Index n = a.cols();
  const Eigen::Index j0 = b * kQCols, j1 = std::min(n, j0 + kQCols);
  for (Eigen::Index j = j0; j < j1; ++j) q(j, j) = T(1);
  for (Eigen::Index i = std::min(j1 - 1, n - 1) - 1; i >= 0; --i) {
    const T tau = vTau[static_cast<std::size_t>(i)];
    if (tau == T(0)) continue;
    const Eigen::Index m = n - i - 1;
    const T* v = &a(i + 1, i);  // v0 = 1 stored in place
    for (Eigen::Index j = std::max(j0, i + 1); j < j1; ++j) {
      T* x = &q(i + 1, j);
      const T r = tau * Dot(v, x, m);
      Axpy(x, v, r, m);
    }
  }
}

// One round of waiting on another thread's progress: the processor's pause
// at first, then the core given up each round, so that a waiting thread does
// not hold a core the thread it waits on may need.
class Waiter {
 public:
  void operator()() {
#if defined(__x86_64__) || defined(__i386__)
    if (++m_nRounds < 2000) {
      __builtin_ia32_pause();
      return;
    }
#endif
    std::this_thread::yield();
  }

 private:
  int m_nRounds = 0;
};

// The rotations of the implicit QR steps, written by one thread and read by
// others while it goes on: chunks that never move once made, their number
// fixed before the steps start (enough for Eigen's limit of 30 n
// iterations), published by count. Kept from matrix to matrix on each
// thread (made, and their pages touched, once rather than for every matrix;
// given back when they grew past 64 MB).
template <class T>
class RotationLog {
 public:
  struct Rotation {
    int k;
    T c, t;
  };
  static RotationLog& OfThisThread() {
    static thread_local RotationLog log;
    return log;
  }
  void Start(Eigen::Index n) {
    const std::size_t nMax = 30 * static_cast<std::size_t>(n) * static_cast<std::size_t>(n) + 1;
    const std::size_t nChunks = (nMax + kChunk - 1) / kChunk;
    if (m_vChunks.size() < nChunks) m_vChunks.resize(nChunks);
    m_nWritten = 0;
    m_nPublished.store(0, std::memory_order_relaxed);
    m_nState.store(0, std::memory_order_relaxed);
  }
  void Push(const Rotation& r) {
    std::unique_ptr<Rotation[]>& chunk = m_vChunks[m_nWritten / kChunk];
    if (!chunk) chunk.reset(new Rotation[kChunk]);
    chunk[m_nWritten % kChunk] = r;
    ++m_nWritten;
    if (m_nWritten % kPublishEvery == 0) m_nPublished.store(m_nWritten, std::memory_order_release);
  }
  // 1: the steps converged, 2: they did not.
  void Finish(bool bConverged) {
    m_nPublished.store(m_nWritten, std::memory_order_release);
    m_nState.store(bConverged ? 1 : 2, std::memory_order_release);
  }
  std::size_t Published() const { return m_nPublished.load(std::memory_order_acquire); }
  int State() const { return m_nState.load(std::memory_order_acquire); }
  const Rotation& operator[](std::size_t i) const { return m_vChunks[i / kChunk][i % kChunk]; }
  void TrimIfLarge() {
    std::size_t nMade = 0;
    for (const auto& c : m_vChunks) nMade += c ? 1 : 0;
    if (nMade * kChunk * sizeof(Rotation) > (std::size_t(64) << 20)) m_vChunks.clear();
  }

 private:
  static constexpr std::size_t kChunk = std::size_t(1) << 16;
  static constexpr std::size_t kPublishEvery = 256;
  // The readers' polling kept off the lines the writer works on.
  alignas(64) std::vector<std::unique_ptr<Rotation[]>> m_vChunks;
  alignas(64) std::size_t m_nWritten = 0;
  alignas(64) std::atomic<std::size_t> m_nPublished{0};
  std::atomic<int> m_nState{0};
  char m_pad[64];  // and nothing after them on their line
};

// Below this size EigenSymmetric leaves a matrix to Eigen's solver.
constexpr Eigen::Index kMinParallelEigen = 64;

template <class T>
bool EigenFromTridiagonal(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& h,
                          Eigen::Matrix<T, Eigen::Dynamic, 1>& diag,
                          Eigen::Matrix<T, Eigen::Dynamic, 1>& subdiag, const std::vector<T>& vTau,
                          T scale, Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& q);

// Eigen's SelfAdjointEigenSolver, step for step, with the two expensive
// parts spread over the worker pool: the reduction to tridiagonal form
// (Tridiagonalize above) and the eigenvector update of the implicit QR
// steps. The rotations of those steps depend on the tridiagonal matrix
// alone, so they are logged as they are made and applied, in their order,
// to blocks of rows on the other threads: each element goes through the
// same operations as in Eigen's update (x' = c x + t y, y' = c y - t x, with
// t the sine of the transposed rotation; identity rotations skipped),
// whatever the number of threads. Small matrices go to Eigen's solver itself. Returns
// false where the QR steps do not converge.
template <class T>
bool EigenSymmetric(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& a,
                    Eigen::Matrix<T, Eigen::Dynamic, 1>& diag,
                    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& q) {
  using Dense = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using Vec = Eigen::Matrix<T, Eigen::Dynamic, 1>;
  const Eigen::Index n = a.cols();
  if (n < kMinParallelEigen) {
    Eigen::SelfAdjointEigenSolver<Dense> es(a);
    if (es.info() != Eigen::Success) return false;
    diag = es.eigenvalues();
    q = es.eigenvectors();
    return true;
  }
  // As SelfAdjointEigenSolver::compute: scaled into [-1, 1] (from the lower
  // triangle, mirrored), then tridiagonalized.
  Dense h = a.template triangularView<Eigen::Lower>();
  T scale = h.cwiseAbs().maxCoeff();
  if (scale == T(0)) scale = T(1);
  h /= scale;
  for (Eigen::Index j = 1; j < n; ++j)
    for (Eigen::Index i = 0; i < j; ++i) h(i, j) = h(j, i);
  Vec subdiag;
  std::vector<T> vTau;
  Tridiagonalize(h, diag, subdiag, vTau);
  return EigenFromTridiagonal(h, diag, subdiag, vTau, scale, q);
}

// The rest of EigenSymmetric, from the scaled matrix's tridiagonal form
// (Tridiagonalize: the reflectors in h and vTau, T's diagonal in diag and
// off-diagonal in subdiag; diag becomes the eigenvalues times scale).
template <class T>
bool EigenFromTridiagonal(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& h,
                          Eigen::Matrix<T, Eigen::Dynamic, 1>& diag,
                          Eigen::Matrix<T, Eigen::Dynamic, 1>& subdiag, const std::vector<T>& vTau,
                          T scale, Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& q) {
  const Eigen::Index n = h.cols();

  // As computeFromTridiagonal_impl and tridiagonal_qr_step, the rotations
  // kept instead of applied. The steps need the tridiagonal matrix alone:
  // they run as one task, publishing their rotations as they go, while the
  // other tasks form Q from the reflectors and then apply the rotations, in
  // their order, to a block of Q's rows each, as far as they are published.
  // Each element goes through the same operations whatever the blocks.
  RotationLog<T>& rots = RotationLog<T>::OfThisThread();
  rots.Start(n);
  struct GiveBack {
    RotationLog<T>& r;
    ~GiveBack() { r.TrimIfLarge(); }
  } giveBack{rots};
  auto steps = [&]() -> bool {
    constexpr Eigen::Index kMaxIterations = 30;  // Eigen's m_maxIterations
    const T considerAsZero = (std::numeric_limits<T>::min)();
    const T precision_inv = T(1) / Eigen::NumTraits<T>::epsilon();
    Eigen::Index end = n - 1, start = 0, iter = 0;
    while (end > 0) {
      for (Eigen::Index i = start; i < end; ++i) {
        if (std::abs(subdiag[i]) < considerAsZero) {
          subdiag[i] = T(0);
        } else {
          const T scaled = precision_inv * subdiag[i];
          if (scaled * scaled <= (std::abs(diag[i]) + std::abs(diag[i + 1]))) subdiag[i] = T(0);
        }
      }
      while (end > 0 && subdiag[end - 1] == T(0)) end--;
      if (end <= 0) break;
      iter++;
      if (iter > kMaxIterations * n) return false;
      start = end - 1;
      while (start > 0 && subdiag[start - 1] != 0) start--;
      // One implicit QR step with Wilkinson's shift.
      const T td = (diag[end - 1] - diag[end]) * T(0.5);
      const T e = subdiag[end - 1];
      T mu = diag[end];
      if (td == T(0)) {
        mu -= std::abs(e);
      } else if (e != T(0)) {
        const T e2 = Eigen::numext::abs2(e);
        const T h = Eigen::numext::hypot(td, e);
        if (e2 == T(0))
          mu -= e / ((td + (td > T(0) ? h : -h)) / e);
        else
          mu -= e2 / (td + (td > T(0) ? h : -h));
      }
      T x = diag[start] - mu;
      T z = subdiag[start];
      for (Eigen::Index k = start; k < end && z != T(0); ++k) {
        Eigen::JacobiRotation<T> rot;
        rot.makeGivens(x, z);
        const T sdk = rot.s() * diag[k] + rot.c() * subdiag[k];
        const T dkp1 = rot.s() * subdiag[k] + rot.c() * diag[k + 1];
        diag[k] = rot.c() * (rot.c() * diag[k] - rot.s() * subdiag[k]) -
                  rot.s() * (rot.c() * subdiag[k] - rot.s() * diag[k + 1]);
        diag[k + 1] = rot.s() * sdk + rot.c() * dkp1;
        subdiag[k] = rot.c() * sdk - rot.s() * dkp1;
        if (k > start) subdiag[k - 1] = rot.c() * subdiag[k - 1] - rot.s() * z;
        x = subdiag[k];
        if (k < end - 1) {
          z = -rot.s() * subdiag[k + 1];
          subdiag[k + 1] = rot.c() * subdiag[k + 1];
        }
        const Eigen::JacobiRotation<T> tr = rot.transpose();
        if (!(tr.c() == T(1) && tr.s() == T(0))) rots.Push({static_cast<int>(k), tr.c(), tr.s()});
      }
    }
    return true;
  };
  q.setZero(n, n);
  const int nQBlocks = QBlocks(n);
  const int nWorkers = static_cast<int>(
      std::max<Eigen::Index>(1, std::min<Eigen::Index>(n / 16, ecParallel::GetThreads() - 1)));
  std::atomic<int> nQNext{0}, nQDone{0};
  ecParallel::For(1 + nWorkers, [&](int t) {
    if (t == 0) {
      // The others wait on the log: it is closed whatever happens here.
      try {
        rots.Finish(steps());
      } catch (...) {
        rots.Finish(false);
        throw;
      }
      return;
    }
    for (int b; (b = nQNext.fetch_add(1, std::memory_order_relaxed)) < nQBlocks;) {
      FormQBlock(h, vTau, q, b);
      nQDone.fetch_add(1, std::memory_order_release);
    }
    Waiter wait;
    while (nQDone.load(std::memory_order_acquire) < nQBlocks) wait();
    const Eigen::Index r0 = ecParallel::PartBegin(static_cast<int>(n), nWorkers, t - 1);
    const Eigen::Index r1 = ecParallel::PartBegin(static_cast<int>(n), nWorkers, t);
    const Eigen::Index m = r1 - r0;
    // The block copied so that its columns lie side by side.
    std::vector<T> vBlock(static_cast<std::size_t>(m * n));
    for (Eigen::Index j = 0; j < n; ++j) std::copy(&q(r0, j), &q(r0, j) + m, vBlock.data() + j * m);
    std::size_t i = 0;
    for (;;) {
      std::size_t nAvail = rots.Published();
      if (i == nAvail) {
        const int state = rots.State();
        if (state == 0) {
          wait();
          continue;
        }
        nAvail = rots.Published();
        if (i == nAvail) {
          if (state != 1) return;  // not converged: q is not used
          break;
        }
      }
      for (; i < nAvail; ++i) {
        const typename RotationLog<T>::Rotation& r = rots[i];
        T* px = vBlock.data() + r.k * m;
        T* py = px + m;
        const T c = r.c, s = r.t;
        for (Eigen::Index l = 0; l < m; ++l) {
          const T xl = px[l], yl = py[l];
          px[l] = c * xl + s * yl;
          py[l] = c * yl - s * xl;
        }
      }
    }
    for (Eigen::Index j = 0; j < n; ++j)
      std::copy(vBlock.data() + j * m, vBlock.data() + (j + 1) * m, &q(r0, j));
  });
  if (rots.State() != 1) return false;

  // Ascending order, as Eigen sorts them.
  for (Eigen::Index i = 0; i < n - 1; ++i) {
    Eigen::Index k;
    diag.segment(i, n - i).minCoeff(&k);
    if (k > 0) {
      std::swap(diag[i], diag[k + i]);
      q.col(i).swap(q.col(k + i));
    }
  }
  diag *= scale;
  return true;
}

// Eigenvalues of a symmetric tridiagonal matrix (diagonal a, squared
// off-diagonal b2) below x: the negative pivots of its LDL^T factorization
// (Sturm's count), a pivot too small to divide by taken as a small negative
// one.
int CountBelow(const std::vector<double>& a, const std::vector<double>& b2, double x,
               double dPivMin) {
  int nBelow = 0;
  double q = 1.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    q = a[i] - x - (i > 0 ? b2[i - 1] / q : 0.0);
    if (std::abs(q) < dPivMin) q = -dPivMin;
    if (q < 0.0) ++nBelow;
  }
  return nBelow;
}

// Eigenvalue k (0: the smallest) of that matrix by bisection of [lo, hi],
// down to the spacing of doubles.
double Bisect(const std::vector<double>& a, const std::vector<double>& b2, int k, double lo,
              double hi, double dPivMin) {
  for (int it = 0; it < 256; ++it) {
    const double mid = 0.5 * (lo + hi);
    if (!(mid > lo && mid < hi)) break;
    if (CountBelow(a, b2, mid, dPivMin) > k)
      hi = mid;
    else
      lo = mid;
  }
  return 0.5 * (lo + hi);
}

// A symmetric matrix (its lower triangle) divided by its largest magnitude,
// scale, in tridiagonal form Q T Q^T: the reflectors in h and vTau, T's
// diagonal and off-diagonal, and in double its diagonal a and squared
// off-diagonal b2; and T's extreme eigenvalues times scale, by bisection.
template <class T>
struct TridiagonalForm {
  Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> h;
  Eigen::Matrix<T, Eigen::Dynamic, 1> diag, subdiag;
  std::vector<T> vTau;
  T scale = T(1);
  std::vector<double> a, b2;
  double dMin = 0.0, dMax = 0.0;

  explicit TridiagonalForm(const ecMatrix<T>& A) {
    const int n = A.nrow();
    h.resize(n, n);
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) h(i, j) = h(j, i) = A[i][j];
    scale = h.cwiseAbs().maxCoeff();
    if (scale == T(0)) scale = T(1);
    h /= scale;
    Tridiagonalize(h, diag, subdiag, vTau);
    a.assign(static_cast<std::size_t>(n), 0.0);
    b2.assign(static_cast<std::size_t>(n), 0.0);
    double lo = 0.0, hi = 0.0, dB2Max = 1.0;
    for (int i = 0; i < n; ++i) {
      a[i] = diag[i];
      const double bl = i > 0 ? std::abs(static_cast<double>(subdiag[i - 1])) : 0.0;
      const double br = i + 1 < n ? std::abs(static_cast<double>(subdiag[i])) : 0.0;
      if (i + 1 < n) b2[i] = br * br;
      dB2Max = std::max(dB2Max, br * br);
      lo = i == 0 ? a[i] - bl - br : std::min(lo, a[i] - bl - br);
      hi = i == 0 ? a[i] + bl + br : std::max(hi, a[i] + bl + br);
    }
    // Gershgorin's interval, widened so that its ends count as outside.
    const double dWiden = 2.0 * std::numeric_limits<double>::epsilon() * std::max(1.0, hi - lo);
    lo -= dWiden;
    hi += dWiden;
    const double dPivMin = (std::numeric_limits<double>::min)() * dB2Max;
    dMin = Bisect(a, b2, 0, lo, hi, dPivMin) * scale;
    dMax = Bisect(a, b2, n - 1, lo, hi, dPivMin) * scale;
  }
};

}  // namespace

template <class T>
int SymmetricExtremeEigenvalues(const ecMatrix<T>& A, double& dMin, double& dMax) {
  const int n = A.nrow();
  if (n < 1 || A.ncol() != n) return 1;
  if (!AllFinite(A.data(), static_cast<std::size_t>(n) * n)) return 2;
  const TridiagonalForm<T> form(A);
  dMin = form.dMin;
  dMax = form.dMax;
  return 0;
}

template int SymmetricExtremeEigenvalues<float>(const ecMatrix<float>&, double&, double&);
template int SymmetricExtremeEigenvalues<double>(const ecMatrix<double>&, double&, double&);

template <class T>
int SymmetricInverseForm(const ecMatrix<T>& A, const ecMatrix<T>& X, double& dMin, double& dMax,
                         ecMatrix<double>& G) {
  const int n = A.nrow(), p = X.nrow();
  if (n < 1 || A.ncol() != n || p < 1 || X.ncol() != n) return 1;
  if (!AllFinite(A.data(), static_cast<std::size_t>(n) * n) ||
      !AllFinite(X.data(), static_cast<std::size_t>(p) * n))
    return 2;
  // A / scale = Q T Q^T, A read from its lower triangle and scaled as for
  // its eigenvectors.
  const TridiagonalForm<T> form(A);
  const auto& h = form.h;
  const auto& subdiag = form.subdiag;
  const std::vector<T>& vTau = form.vTau;
  const std::vector<double>& a = form.a;
  const T scale = form.scale;
  dMin = form.dMin;
  dMax = form.dMax;
  G.resize(0, 0);
  if (!(dMin > 0.0)) return 0;

  // T = L diag(d) L^T, L unit lower bidiagonal; a pivot that is not
  // positive leaves A without the form.
  std::vector<double> vD(static_cast<std::size_t>(n)), vL(static_cast<std::size_t>(n), 0.0);
  vD[0] = a[0];
  for (int i = 1; i < n; ++i) {
    if (!(vD[i - 1] > 0.0)) return 0;
    vL[i - 1] = static_cast<double>(subdiag[i - 1]) / vD[i - 1];
    vD[i] = a[i] - vL[i - 1] * static_cast<double>(subdiag[i - 1]);
  }
  if (!(vD[n - 1] > 0.0)) return 0;

  // Every row x: w = Q^T x (the reflectors in turn), y = T^{-1} w.
  std::vector<double> vW(static_cast<std::size_t>(p) * n), vY(static_cast<std::size_t>(p) * n);
  ecParallel::For(p, [&](int r) {
    std::vector<T> x(X[r], X[r] + n);
    for (int i = 0; i + 1 < n; ++i) {
      const T tau = vTau[static_cast<std::size_t>(i)];
      if (tau == T(0)) continue;
      const long m = n - i - 1;
      const T* v = &h(i + 1, i);
      T* xi = x.data() + i + 1;
      Axpy(xi, v, tau * Dot(v, xi, m), m);
    }
    double* w = vW.data() + static_cast<std::size_t>(r) * n;
    double* y = vY.data() + static_cast<std::size_t>(r) * n;
    for (int i = 0; i < n; ++i) w[i] = x[i];
    // L z = w, then L^T y = diag(d)^{-1} z.
    y[0] = w[0];
    for (int i = 1; i < n; ++i) y[i] = w[i] - vL[i - 1] * y[i - 1];
    y[n - 1] /= vD[n - 1];
    for (int i = n - 2; i >= 0; --i) y[i] = y[i] / vD[i] - vL[i] * y[i + 1];
  });
  G.resize(p, p);
  ecParallel::For(p, [&](int i) {
    const double* w = vW.data() + static_cast<std::size_t>(i) * n;
    for (int j = i; j < p; ++j) {
      const double* y = vY.data() + static_cast<std::size_t>(j) * n;
      double s = 0.0;
      for (int l = 0; l < n; ++l) s += w[l] * y[l];
      G[i][j] = s / scale;
    }
  });
  for (int i = 0; i < p; ++i)
    for (int j = i + 1; j < p; ++j) G[j][i] = G[i][j];
  return 0;
}

template int SymmetricInverseForm<float>(const ecMatrix<float>&, const ecMatrix<float>&, double&,
                                         double&, ecMatrix<double>&);
template int SymmetricInverseForm<double>(const ecMatrix<double>&, const ecMatrix<double>&, double&,
                                          double&, ecMatrix<double>&);

template <class T>
int SVD(ecMatrix<T>& A, ecMatrix<T>& V, ecMatrix<T>& W) {
  const int m = A.nrow(), n = A.ncol();
  RowMajor<T> u, v;
  Eigen::Matrix<T, Eigen::Dynamic, 1> s;
  const int rc = Decompose<T>(A.data(), m, n, u, s, v);
  if (rc != 0) return rc;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) A[i][j] = u(i, j);
  V.resize(n, n);
  W.resize(n, 1);
  for (int i = 0; i < n; ++i) {
    W[i][0] = s(i);
    for (int j = 0; j < n; ++j) V[i][j] = v(i, j);
  }
  return 0;
}

template int SVD<float>(ecMatrix<float>&, ecMatrix<float>&, ecMatrix<float>&);
template int SVD<double>(ecMatrix<double>&, ecMatrix<double>&, ecMatrix<double>&);

namespace {
// SVDSymmetric's result from the eigenvalues (ascending) and eigenvectors,
// or from SVD where the eigensolver failed (bOK false) or gave non-finite
// values.
template <class T>
int SymmetricSVDFromEigen(ecMatrix<T>& A, ecMatrix<T>& V, ecMatrix<T>& W, bool bOK,
                          const Eigen::Matrix<T, Eigen::Dynamic, 1>& lambda,
                          const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& q);
}  // namespace

template <class T>
int SVDSymmetric(ecMatrix<T>& A, ecMatrix<T>& V, ecMatrix<T>& W) {
  const int n = A.nrow();
  if (n < 1 || A.ncol() != n) return 1;
  const std::size_t nElem = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  if (!AllFinite(A.data(), nElem)) return 2;
  using Dense = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  const Dense a = Eigen::Map<const RowMajor<T>>(A.data(), n, n);
  Eigen::Matrix<T, Eigen::Dynamic, 1> lambda;  // ascending
  Dense q;
  const bool bOK = EigenSymmetric(a, lambda, q);
  return SymmetricSVDFromEigen(A, V, W, bOK, lambda, q);
}

template <class T>
int SVDSymmetricUnless(ecMatrix<T>& A, ecMatrix<T>& V, ecMatrix<T>& W,
                       const std::function<bool(double, double)>& skip, bool& bSkipped) {
  bSkipped = false;
  const int n = A.nrow();
  if (n < 1 || A.ncol() != n) return 1;
  const std::size_t nElem = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  if (!AllFinite(A.data(), nElem)) return 2;
  TridiagonalForm<T> form(A);
  if (skip(form.dMin, form.dMax)) {
    bSkipped = true;
    return 0;
  }
  // Below EigenSymmetric's size for its own steps, Eigen's solver as there.
  if (n < kMinParallelEigen) return SVDSymmetric(A, V, W);
  Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> q;
  const bool bOK = EigenFromTridiagonal(form.h, form.diag, form.subdiag, form.vTau, form.scale, q);
  return SymmetricSVDFromEigen(A, V, W, bOK, form.diag, q);
}

template int SVDSymmetricUnless<float>(ecMatrix<float>&, ecMatrix<float>&, ecMatrix<float>&,
                                       const std::function<bool(double, double)>&, bool&);
template int SVDSymmetricUnless<double>(ecMatrix<double>&, ecMatrix<double>&, ecMatrix<double>&,
                                        const std::function<bool(double, double)>&, bool&);

namespace {
template <class T>
int SymmetricSVDFromEigen(ecMatrix<T>& A, ecMatrix<T>& V, ecMatrix<T>& W, bool bOK,
                          const Eigen::Matrix<T, Eigen::Dynamic, 1>& lambda,
                          const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& q) {
  const int n = A.nrow();
  const std::size_t nElem = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  if (!bOK) return SVD(A, V, W);
  if (!AllFinite(lambda.data(), static_cast<std::size_t>(n)) || !AllFinite(q.data(), nElem))
    return SVD(A, V, W);
  // Descending |eigenvalue|; of equal magnitudes the larger value first.
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = n - 1 - i;
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return std::abs(lambda(x)) > std::abs(lambda(y)); });
  V.resize(n, n);
  W.resize(n, 1);
  for (int k = 0; k < n; ++k) {
    const int j = order[static_cast<std::size_t>(k)];
    const T sign = lambda(j) < 0 ? T(-1) : T(1);
    W[k][0] = std::abs(lambda(j));
    for (int i = 0; i < n; ++i) {
      A[i][k] = q(i, j);
      V[i][k] = sign * q(i, j);
    }
  }
  return 0;
}

}  // namespace

template int SVDSymmetric<float>(ecMatrix<float>&, ecMatrix<float>&, ecMatrix<float>&);
template int SVDSymmetric<double>(ecMatrix<double>&, ecMatrix<double>&, ecMatrix<double>&);

int svdMKL(const ecMatrix<std::complex<double>>& A, ecMatrix<std::complex<double>>& U,
           ecMatrix<double>& S, ecMatrix<std::complex<double>>& V) {
  using C = std::complex<double>;
  const int m = A.nrow(), n = A.ncol();
  RowMajor<C> u, v;
  Eigen::VectorXd s;
  const int rc = Decompose<C>(A.data(), m, n, u, s, v);
  if (rc != 0) return rc;
  U.resize(m, n);
  S.resize(n, 1);
  V.resize(n, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) U[i][j] = u(i, j);
  // The third factor is V^H: row k holds the conjugate of right singular vector k.
  for (int k = 0; k < n; ++k) {
    S[k][0] = s(k);
    for (int j = 0; j < n; ++j) V[k][j] = std::conj(v(j, k));
  }
  return 0;
}

void FFT(double* pReal, double* pImag, int log2n, int direction) {
  static const std::string sPrefix = "[ecLinAlg::FFT] ";
  if (!pReal || !pImag) throw ecError(sPrefix + "Technical error (pReal==NULL || pImag==NULL)");
  if (log2n < 0 || log2n > 30)
    throw ecError(sPrefix + "Transform size out of range (log2n=" + std::to_string(log2n) + ")");
  if (direction != -1 && direction != 1)
    throw ecError(sPrefix + "Invalid direction " + std::to_string(direction) +
                  " (-1 forward, +1 inverse)");
  const int n = 1 << log2n;
  fftw_plan plan = Plans().Get(log2n, direction < 0 ? FFTW_FORWARD : FFTW_BACKWARD);
  std::unique_ptr<fftw_complex, FftwFree> buf(fftw_alloc_complex(static_cast<std::size_t>(n)));
  if (!plan || !buf)
    throw ecError(sPrefix + "Out of memory (transform of " + std::to_string(n) + " points)");
  fftw_complex* b = buf.get();
  for (int i = 0; i < n; ++i) {
    b[i][0] = pReal[i];
    b[i][1] = pImag[i];
  }
  fftw_execute_dft(plan, b, b);
  const double scale = direction < 0 ? 1.0 : 1.0 / static_cast<double>(n);
  for (int i = 0; i < n; ++i) {
    pReal[i] = b[i][0] * scale;
    pImag[i] = b[i][1] * scale;
  }
}
