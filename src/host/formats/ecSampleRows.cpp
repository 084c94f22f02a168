/*
 * Spreads blocks of interleaved 32-bit floats into one row per selected channel, with optional
 * scaling. DemultiplexFloat walks the frames in short runs and, within a run, the selected
 * channels; where eight neighbours allow it, Transpose8 handles them together, and otherwise one
 * channel is converted at a time. Both paths write row element k from frame k, so callers can
 * split the work by frames or channels without overlapping writes.
 */
#include "host/formats/ecSampleRows.h"

#include "host/ecCpuFeatures.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define EC_SAMPLEROWS_AVX2 1
#endif

namespace ecSampleRows {

namespace {

// Eight selected channels whose values lie side by side in every frame.
bool EightSideBySide(const std::size_t* pnChanByte, int i) {
  // Reads entries i to i + 7, so the caller must check that they exist. Offsets 12, 16, ... 40
  // pass; a gap, a repeated channel or a descending order fails.
  for (int j = 1; j < 8; ++j)
    if (pnChanByte[i + j] != pnChanByte[i] + 4 * static_cast<std::size_t>(j)) return false;
  return true;
}

#ifdef EC_SAMPLEROWS_AVX2
bool HaveAvx2() { return ecCpu::kAvx2; }

// Eight values of one channel as float(double(value) * dScale): the same
// operations, in the same precision, as ScaledRunOf<float>.
__attribute__((target("avx2"))) inline __m256 Scaled(__m256 v, double dScale) {
  const __m256d s = _mm256_set1_pd(dScale);
  // Each half is widened to four doubles, multiplied, and rounded to float only once; multiplying
  // in float could give different last bits.
  const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), s));
  const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), s));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// Frames [k0, k1) of eight side-by-side channels whose first value of frame k
// lies at src + k * nFrameBytes, transposed eight frames at a time into
// ppRows[0..7]; frames left over are converted one by one.
__attribute__((target("avx2"))) void Transpose8(const unsigned char* src, std::size_t nFrameBytes,
                                                float* const* ppRows, const double* pdScale, int k0,
                                                int k1) {
  int k = k0;
  for (; k + 8 <= k1; k += 8) {
    const unsigned char* p = src + static_cast<std::size_t>(k) * nFrameBytes;
    __m256 r[8];
    for (int j = 0; j < 8; ++j)
      r[j] = _mm256_loadu_ps(reinterpret_cast<const float*>(p + j * nFrameBytes));
    // The unpacks and shuffles work within 128-bit halves: u0 ends up with channel 0 of frames 0-3
    // in its low half and channel 4 of the same frames in its high half. Joining the low halves of
    // u0 and u4 (0x20) gives channel 0 for frames 0-7, and joining the high halves (0x31) gives
    // channel 4.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    __m256 c[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                   _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                   _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                   _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
    for (int j = 0; j < 8; ++j) {
      if (pdScale) c[j] = Scaled(c[j], pdScale[j]);
      _mm256_storeu_ps(ppRows[j] + k, c[j]);
    }
  }
  // With 20 frames, two vector rounds leave k at 16 and four frames for this loop; another round
  // would load frames beyond k1.
  if (k < k1)
    for (int j = 0; j < 8; ++j) {
      const unsigned char* s = src + 4 * static_cast<std::size_t>(j);
      if (pdScale)
        ScaledRunOf<float>(s + static_cast<std::size_t>(k) * nFrameBytes, nFrameBytes,
                           ppRows[j] + k, k1 - k, pdScale[j]);
      else
        FloatCopyRun(s + static_cast<std::size_t>(k) * nFrameBytes, nFrameBytes, ppRows[j] + k,
                     k1 - k, 1.0);
    }
}
#endif

}  // namespace

void DemultiplexFloat(const unsigned char* raw, std::size_t nFrameBytes,
                      const std::size_t* pnChanByte, float* const* ppRows, const double* pdScale,
                      int iSel0, int iSel1, int k0, int k1) {
  const ScaledRun fRun = pdScale ? &ScaledRunOf<float> : &FloatCopyRun;
  constexpr int kFrames = 256;
#ifdef EC_SAMPLEROWS_AVX2
  const bool bAvx2 = HaveAvx2();
#else
  const bool bAvx2 = false;
#endif
  // Frames 0 to 600 are handled as 0-256, 256-512 and 512-600.
  for (int b0 = k0; b0 < k1; b0 += kFrames) {
    const int b1 = std::min(k1, b0 + kFrames);
    const unsigned char* frames = raw + static_cast<std::size_t>(b0) * nFrameBytes;
    int i = iSel0;
    while (i < iSel1) {
#ifdef EC_SAMPLEROWS_AVX2
      // The bound is tested first because EightSideBySide reads seven entries past i. After a
      // miss, i advances by one, so a group starting later in the selection is still found.
      if (bAvx2 && i + 8 <= iSel1 && EightSideBySide(pnChanByte, i)) {
        // Passes raw, not frames: Transpose8 adds the offset of frame b0 itself.
        Transpose8(raw + pnChanByte[i], nFrameBytes, ppRows + i, pdScale ? pdScale + i : nullptr,
                   b0, b1);
        i += 8;
        continue;
      }
#endif
      (void)bAvx2;
      fRun(frames + pnChanByte[i], nFrameBytes, ppRows[i] + b0, b1 - b0,
           pdScale ? pdScale[i] : 1.0);
      ++i;
    }
  }
}

}  // namespace ecSampleRows
