#pragma once
// Dense kernels of the host matrix library. Eigen and FFTW stay inside the .cpp.
#include <complex>

#include "host/ecMatrix.h"

// Thin SVD of A (m x n): A is replaced by U (m x n), V (n x n) holds the right
// singular vectors as columns, W (n x 1) the singular values in descending
// order. Returns 0 on success, nonzero on failure (bad shapes, non-finite input).
template <class T>
int SVD(ecMatrix<T>& A, ecMatrix<T>& V, ecMatrix<T>& W);

// Complex SVD A = U diag(S) V, where V holds the conjugate-transposed right
// singular vectors (rows are v_k^H). For A m x n and r = min(m, n): U m x r,
// S r x 1 (descending), V r x n. The outputs are resized. Returns 0 on success.
int svdMKL(const ecMatrix<std::complex<double>>& A, ecMatrix<std::complex<double>>& U,
           ecMatrix<double>& S, ecMatrix<std::complex<double>>& V);

// In-place FFT of n = 2^log2n points. direction -1: forward, unscaled;
// +1: inverse, scaled by 1/n, so forward then inverse gives the input back.
void FFT(double* pReal, double* pImag, int log2n, int direction);
