#pragma once
// Dense kernels of the host matrix library. Eigen and FFTW stay inside the .cpp.
#include <complex>
#include <functional>

#include "host/ecMatrix.h"

// Thin SVD of A (m x n): A is replaced by U (m x n), V (n x n) holds the right
// singular vectors as columns, W (n x 1) the singular values in descending
// order; V and W are resized. When m < n the trailing n - m singular values
// are 0, the matching columns of U are 0 and V is a full orthonormal basis.
// Returns 0 on success, nonzero on failure (an empty A, non-finite input or a
// decomposition that does not converge); A, V and W are then unchanged.
template <class T>
int SVD(ecMatrix<T>& A, ecMatrix<T>& V, ecMatrix<T>& W);

// The same decomposition of a symmetric A (n x n; only its lower triangle is
// read), through its eigenvectors: W holds |eigenvalue| in descending order,
// A becomes the eigenvectors in that order and V the same columns with the
// sign of their eigenvalue, so that A = U diag(W) V^T as from SVD. About
// twice as fast as SVD; falls back to it should the eigensolver fail.
template <class T>
int SVDSymmetric(ecMatrix<T>& A, ecMatrix<T>& V, ecMatrix<T>& W);

// For a symmetric A (n x n; only its lower triangle is read) and the rows
// x_0 .. x_{p-1} of X (p x n): A's smallest and largest eigenvalues dMin and
// dMax (from its tridiagonal form, by bisection in double) and, when A is
// positive definite, G (p x p) with G[i][j] = x_i^T A^{-1} x_j, through the
// same form (x_i rotated by its reflectors in T's precision, the tridiagonal
// system solved in double). G is left empty (0 x 0) when A is not positive
// definite. Returns 0 on success, nonzero for mismatching sizes or
// non-finite input. Much cheaper than the eigenvectors when p is small.
template <class T>
int SymmetricInverseForm(const ecMatrix<T>& A, const ecMatrix<T>& X, double& dMin, double& dMax,
                         ecMatrix<double>& G);

// For a symmetric A (n x n; only its lower triangle is read): its smallest
// and largest eigenvalues, as SymmetricInverseForm finds them. Returns 0 on
// success, nonzero for a matrix that is not square or not finite.
template <class T>
int SymmetricExtremeEigenvalues(const ecMatrix<T>& A, double& dMin, double& dMax);

// SVDSymmetric(A, V, W) unless skip(dMin, dMax) holds for A's extreme
// eigenvalues as SymmetricExtremeEigenvalues finds them: then bSkipped is
// set and A, V and W are left as they are. One tridiagonal form serves both,
// with the results of the two calls. Returns as they do (0 also when
// skipped).
template <class T>
int SVDSymmetricUnless(ecMatrix<T>& A, ecMatrix<T>& V, ecMatrix<T>& W,
                       const std::function<bool(double, double)>& skip, bool& bSkipped);

// Complex SVD A = U diag(S) V, where V holds the conjugate-transposed right
// singular vectors (row k is v_k^H). For A m x n: U m x n, S n x 1
// (descending), V n x n; the outputs are resized. Everything is sized by n so
// that callers may index k < n in every factor: when m < n the trailing
// singular values are 0, the matching columns of U are 0 and V is completed
// to a unitary matrix. Returns 0 on success, nonzero on failure (an empty A,
// non-finite input, no convergence); the outputs are then unchanged.
int svdMKL(const ecMatrix<std::complex<double>>& A, ecMatrix<std::complex<double>>& U,
           ecMatrix<double>& S, ecMatrix<std::complex<double>>& V);

// In-place FFT of n = 2^log2n points. direction -1: forward, unscaled,
// X[f] = sum_t x[t] e^{-2 pi i f t / n}; +1: inverse, scaled by 1/n, so forward
// then inverse gives the input back. Throws ecError on null arrays, log2n
// outside 0..30 or another direction. Safe to call from several threads.
void FFT(double* pReal, double* pImag, int log2n, int direction);
