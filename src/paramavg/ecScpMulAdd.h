#pragma once
// How the cross-product kernels add a product to a sum. The tiles take one
// of these as a parameter, so that the same loops either multiply and add
// (two roundings) or, on processors that have them, fuse the two (one
// rounding) - the choice that ecParamAvg::SCPFused reports, made the same
// way for every path so that all of them give the same sums. The fused forms
// use the instructions explicitly: they do not depend on the compiler
// contracting a multiply and an add.
#if defined(__GNUC__)
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ecScp {

typedef float F4 __attribute__((vector_size(16)));
#if defined(__x86_64__) || defined(__i386__)
typedef float F8 __attribute__((vector_size(32)));
#endif

// acc += a * b, rounded after the product and after the sum. (Through
// references: the same code serves vectors wider than the default
// instruction set, whose passing by value would depend on it.)
struct MulAdd {
  template <class V>
  __attribute__((always_inline)) static inline void Do(V& acc, const V& a, const V& b) {
    acc += a * b;
  }
};

#if defined(__x86_64__) || defined(__i386__)
#define ERVM_SCP_FUSED 1
// acc = a * b + acc rounded once, 8 and 4 floats at a time (inside
// functions compiled for these instructions only).
struct FusedMulAdd8 {
  __attribute__((target("avx2,fma"))) static inline void Do(F8& acc, const F8& a, const F8& b) {
    acc = reinterpret_cast<F8>(_mm256_fmadd_ps(
        reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), reinterpret_cast<__m256>(acc)));
  }
};
struct FusedMulAdd4 {
  __attribute__((target("fma"))) static inline void Do(F4& acc, const F4& a, const F4& b) {
    acc = reinterpret_cast<F4>(_mm_fmadd_ps(
        reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b), reinterpret_cast<__m128>(acc)));
  }
};
#endif

}  // namespace ecScp
#endif
