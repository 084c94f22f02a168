#pragma once
// Turning a block of raw samples into channel rows: the loops shared by the
// file sources' ReadRows. The conversion of a channel is picked once per call
// (a function per sample type and scaling), never per value; multiplexed
// blocks are transposed in short runs of frames so that the frames a run
// touches stay in cache. The work is spread over the worker pool in parts of
// the block, each read and converted by one task; every value is converted on
// its own, so the split cannot change a result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/ecParallel.h"

namespace ecSampleRows {

// Reads a block of nUnits units (frames or data records) of nUnitBytes each
// into raw and converts it, in parts worked on by the pool: part p reads its
// units itself, fRead(iUnit, nUnits, pDst) returning the complete units read,
// and converts them at once, fConvert(iUnit0, iUnit1), while other parts still
// read. A large block thus neither waits for one thread to copy all of it out
// of the file nor for all of it before converting. A part is read and
// converted in steps of about kStepBytes, so that what a step read is still in
// the core's cache when it is converted. Returns the units read before the
// first one missing (as one read of the whole block would).
template <class FRead, class FConvert>
int ReadAndConvert(int nUnits, std::size_t nUnitBytes, unsigned char* raw, const FRead& fRead,
                   const FConvert& fConvert) {
  if (nUnits <= 0) return 0;
  constexpr std::size_t kMinPartBytes = std::size_t{1} << 18;
  constexpr std::size_t kStepBytes = std::size_t{1} << 18;
  const int nStepUnits =
      static_cast<int>(std::max<std::size_t>(1, kStepBytes / std::max<std::size_t>(1, nUnitBytes)));
  const std::size_t nBytes = static_cast<std::size_t>(nUnits) * nUnitBytes;
  const int nThreads = nBytes < 2 * kMinPartBytes ? 1 : ecParallel::GetThreads();
  int nParts = nThreads <= 1 ? 1
                             : static_cast<int>(std::min<std::size_t>(
                                   static_cast<std::size_t>(2 * nThreads), nBytes / kMinPartBytes));
  nParts = std::max(1, std::min(nParts, nUnits));
  std::vector<int> vGot(static_cast<std::size_t>(nParts), 0);
  ecParallel::For(
      nParts,
      [&](int p) {
        const int u0 = ecParallel::PartBegin(nUnits, nParts, p),
                  u1 = ecParallel::PartBegin(nUnits, nParts, p + 1);
        int nGot = 0;
        for (int u = u0; u < u1;) {
          const int nWant = std::min(nStepUnits, u1 - u);
          const int n = fRead(u, nWant, raw + static_cast<std::size_t>(u) * nUnitBytes);
          if (n > 0) fConvert(u, u + n);
          nGot += std::max(n, 0);
          if (n < nWant) break;
          u += n;
        }
        vGot[static_cast<std::size_t>(p)] = nGot;
      },
      nThreads);
  int nDone = 0;
  for (int p = 0; p < nParts; ++p) {
    const int nPart =
        ecParallel::PartBegin(nUnits, nParts, p + 1) - ecParallel::PartBegin(nUnits, nParts, p);
    nDone += vGot[static_cast<std::size_t>(p)];
    if (vGot[static_cast<std::size_t>(p)] < nPart) break;
  }
  return nDone;
}

// One value of type Raw at p, in the machine's byte order, as a double.
template <class Raw>
inline double Load(const unsigned char* p) {
  Raw x;
  std::memcpy(&x, p, sizeof x);
  return static_cast<double>(x);
}

// Converts n values of one channel, dStep bytes apart, from src into dst:
// float(value * dScale), or float(value) when the scale is exactly 1 (the
// same number: multiplying by 1 changes nothing).
using ScaledRun = void (*)(const unsigned char* src, std::size_t nStep, float* dst, int n,
                           double dScale);

template <class Raw>
void ScaledRunOf(const unsigned char* src, std::size_t nStep, float* dst, int n, double dScale) {
  if (nStep == sizeof(Raw)) {  // values side by side: a loop the compiler vectorizes
    if (dScale == 1.0) {
      for (int k = 0; k < n; ++k) dst[k] = static_cast<float>(Load<Raw>(src + k * sizeof(Raw)));
    } else {
      for (int k = 0; k < n; ++k)
        dst[k] = static_cast<float>(Load<Raw>(src + k * sizeof(Raw)) * dScale);
    }
  } else if (dScale == 1.0) {
    for (int k = 0; k < n; ++k, src += nStep) dst[k] = static_cast<float>(Load<Raw>(src));
  } else {
    for (int k = 0; k < n; ++k, src += nStep) dst[k] = static_cast<float>(Load<Raw>(src) * dScale);
  }
}

// Float values taken over bit for bit (the scale is not used).
inline void FloatCopyRun(const unsigned char* src, std::size_t nStep, float* dst, int n, double) {
  for (int k = 0; k < n; ++k, src += nStep) std::memcpy(dst + k, src, sizeof(float));
}

// Rows [iSel0, iSel1) of a multiplexed block, samples [k0, k1): sample k of
// selected channel i lies at raw + k * nFrameBytes + pnChanByte[i].
inline void Demultiplex(const unsigned char* raw, std::size_t nFrameBytes,
                        const std::size_t* pnChanByte, float* const* ppRows, const ScaledRun* pfRun,
                        const double* pdScale, int iSel0, int iSel1, int k0, int k1) {
  constexpr int kFrames = 256;
  for (int b0 = k0; b0 < k1; b0 += kFrames) {
    const int b1 = std::min(k1, b0 + kFrames);
    const unsigned char* frames = raw + static_cast<std::size_t>(b0) * nFrameBytes;
    for (int i = iSel0; i < iSel1; ++i)
      pfRun[i](frames + pnChanByte[i], nFrameBytes, ppRows[i] + b0, b1 - b0, pdScale[i]);
  }
}

// Demultiplex for blocks of 32-bit floats: with pdScale every value becomes
// float(value * pdScale[i]) as ScaledRunOf<float> makes it, without it the
// values are taken over bit for bit as FloatCopyRun does. Where eight selected
// channels lie side by side in the frame they are transposed together on the
// vector unit (when the processor has one); the results are the same either way.
void DemultiplexFloat(const unsigned char* raw, std::size_t nFrameBytes,
                      const std::size_t* pnChanByte, float* const* ppRows, const double* pdScale,
                      int iSel0, int iSel1, int k0, int k1);

}  // namespace ecSampleRows
