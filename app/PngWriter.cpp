#include "PngWriter.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kStripRows = 64;
constexpr std::size_t kWindow = 32768;  // deflate's window: the dictionary of a strip

// One image row as a filtered PNG row: the filter type (1, Sub), then every
// byte of R, G, B less the same byte of the pixel to its left.
void FilterRow(const unsigned char* pSrc, int nWidth, unsigned char* pOut) {
  pOut[0] = 1;
  unsigned char r0 = 0, g0 = 0, b0 = 0;
  unsigned char* p = pOut + 1;
  for (int x = 0; x < nWidth; ++x) {
    std::uint32_t v;
    std::memcpy(&v, pSrc + 4 * static_cast<std::size_t>(x), 4);
    const auto r = static_cast<unsigned char>(v >> 16), g = static_cast<unsigned char>(v >> 8),
               b = static_cast<unsigned char>(v);
    p[0] = static_cast<unsigned char>(r - r0);
    p[1] = static_cast<unsigned char>(g - g0);
    p[2] = static_cast<unsigned char>(b - b0);
    r0 = r;
    g0 = g;
    b0 = b;
    p += 3;
  }
}

struct Strip {
  std::vector<unsigned char> vOut;  // raw deflate data, ending on a byte boundary
  uLong adler = 1;                  // Adler-32 of the strip's filtered rows
  std::size_t nIn = 0;              // bytes of filtered rows
  bool bFailed = false;
};

// What a thread compresses its strips with, one after the other: the
// filtered rows, the dictionary, the output and deflate's own state, made
// once. Fresh ones for every strip were megabytes per image, every page of
// them faulted in (and in a figure's process, forked, many of them copied
// from the parent's) for a few kilobytes of output each.
class Compressor {
 public:
  Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (m_bInit) deflateEnd(&m_z);
  }

  // Filters and compresses rows [j0, j1); the last strip ends the stream.
  void Compress(const unsigned char* pData, int nStride, int nWidth, int j0, int j1, bool bLast,
                Strip& s) {
    const std::size_t nRow = 3 * static_cast<std::size_t>(nWidth) + 1;
    auto row = [&](int j) { return pData + static_cast<std::ptrdiff_t>(j) * nStride; };
    const std::size_t nIn = nRow * static_cast<std::size_t>(j1 - j0);
    unsigned char* pIn = Room(m_in, m_nIn, nIn);
    for (int j = j0; j < j1; ++j) FilterRow(row(j), nWidth, pIn + nRow * (j - j0));
    s.nIn = nIn;
    s.adler = adler32(adler32(0L, Z_NULL, 0), pIn, static_cast<uInt>(nIn));

    // The same state as a fresh stream's.
    if (m_bInit ? deflateReset(&m_z) != Z_OK
                : deflateInit2(&m_z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      s.bFailed = true;
      return;
    }
    m_bInit = true;
    if (j0 > 0) {
      // The filtered rows just before the strip, their last 32 KiB.
      const int nBack = static_cast<int>(
          std::min<std::size_t>(static_cast<std::size_t>(j0), (kWindow + nRow - 1) / nRow));
      const std::size_t nAll = nRow * static_cast<std::size_t>(nBack);
      unsigned char* pDict = Room(m_dict, m_nDict, nAll);
      for (int k = 0; k < nBack; ++k) FilterRow(row(j0 - nBack + k), nWidth, pDict + nRow * k);
      const std::size_t nDict = std::min(kWindow, nAll);
      if (deflateSetDictionary(&m_z, pDict + (nAll - nDict), static_cast<uInt>(nDict)) != Z_OK) {
        s.bFailed = true;
        return;
      }
    }
    std::size_t nOut = deflateBound(&m_z, static_cast<uLong>(nIn)) + 64;
    unsigned char* pOut = Room(m_out, m_nOut, nOut);
    m_z.next_in = pIn;
    m_z.avail_in = static_cast<uInt>(nIn);
    m_z.next_out = pOut;
    m_z.avail_out = static_cast<uInt>(nOut);
    for (;;) {
      const int rc = deflate(&m_z, bLast ? Z_FINISH : Z_SYNC_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        s.bFailed = true;
        return;
      }
      if (bLast ? rc == Z_STREAM_END : (m_z.avail_in == 0 && m_z.avail_out > 0)) break;
      // Out of room (not expected within the bound): more, keeping what is done.
      const std::size_t nDone = nOut - m_z.avail_out;
      std::unique_ptr<unsigned char[]> pMore(new unsigned char[2 * nOut]);
      std::memcpy(pMore.get(), pOut, nDone);
      m_out = std::move(pMore);
      m_nOut = nOut = 2 * nOut;
      pOut = m_out.get();
      m_z.next_out = pOut + nDone;
      m_z.avail_out = static_cast<uInt>(nOut - nDone);
    }
    s.vOut.assign(pOut, pOut + (nOut - m_z.avail_out));
  }

 private:
  // A buffer of at least n bytes, its contents left as they are.
  static unsigned char* Room(std::unique_ptr<unsigned char[]>& p, std::size_t& nHave,
                             std::size_t n) {
    if (n > nHave) {
      p.reset();
      nHave = 0;
      p.reset(new unsigned char[n]);
      nHave = n;
    }
    return p.get();
  }

  z_stream m_z{};
  bool m_bInit = false;
  std::unique_ptr<unsigned char[]> m_in, m_dict, m_out;
  std::size_t m_nIn = 0, m_nDict = 0, m_nOut = 0;
};

void Be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A chunk made of the given pieces of data.
bool WriteChunk(std::FILE* fp, const char* sType,
                std::initializer_list<std::pair<const unsigned char*, std::size_t>> pieces) {
  std::size_t n = 0;
  for (const auto& [p, k] : pieces) n += k;
  unsigned char head[8];
  Be32(head, static_cast<std::uint32_t>(n));
  std::memcpy(head + 4, sType, 4);
  uLong crc = crc32(crc32(0L, Z_NULL, 0), head + 4, 4);
  if (std::fwrite(head, 1, 8, fp) != 8) return false;
  for (const auto& [p, k] : pieces) {
    if (k == 0) continue;
    crc = crc32(crc, p, static_cast<uInt>(k));
    if (std::fwrite(p, 1, k, fp) != k) return false;
  }
  unsigned char tail[4];
  Be32(tail, static_cast<std::uint32_t>(crc));
  return std::fwrite(tail, 1, 4, fp) == 4;
}

}  // namespace

std::string WritePngRgb24(const char* sFile, const unsigned char* pData, int nStride, int nWidth,
                          int nHeight, int nThreads) {
  if (nWidth < 1 || nHeight < 1) return "has no pixels";
  const int nStrips = (nHeight + kStripRows - 1) / kStripRows;
  std::vector<Strip> vStrip(static_cast<std::size_t>(nStrips));
  std::atomic<int> next{0};
  std::atomic<bool> bNoMemory{false};
  auto work = [&] {
    try {
      Compressor c;
      for (int s; (s = next.fetch_add(1)) < nStrips;)
        c.Compress(pData, nStride, nWidth, s * kStripRows, std::min(nHeight, (s + 1) * kStripRows),
                   s + 1 == nStrips, vStrip[static_cast<std::size_t>(s)]);
    } catch (const std::bad_alloc&) {
      bNoMemory = true;
    }
  };
  {
    std::vector<std::thread> vThread;
    const int nExtra = std::min(std::max(1, nThreads), nStrips) - 1;
    for (int t = 0; t < nExtra; ++t) {
      try {
        vThread.emplace_back(work);
      } catch (const std::exception&) {
        break;  // no more threads to be had: fewer do it
      }
    }
    work();
    for (std::thread& t : vThread) t.join();
  }
  if (bNoMemory) return "out of memory for the PNG encoder";
  uLong adler = vStrip[0].adler;
  for (std::size_t s = 0; s < vStrip.size(); ++s) {
    if (vStrip[s].bFailed) return "PNG encoding failed";
    if (s > 0) adler = adler32_combine(adler, vStrip[s].adler, static_cast<z_off_t>(vStrip[s].nIn));
  }

  std::FILE* fp = std::fopen(sFile, "wb");
  if (fp == nullptr) return "cannot be written";
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  unsigned char ihdr[13];
  Be32(ihdr, static_cast<std::uint32_t>(nWidth));
  Be32(ihdr + 4, static_cast<std::uint32_t>(nHeight));
  ihdr[8] = 8;   // bits per sample
  ihdr[9] = 2;   // RGB
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering (each row names its filter)
  ihdr[12] = 0;  // not interlaced
  // zlib's header for a 32 KiB window at the fastest level, and its trailer.
  static const unsigned char kZlibHeader[2] = {0x78, 0x01};
  unsigned char trailer[4];
  Be32(trailer, static_cast<std::uint32_t>(adler));
  bool bOk = std::fwrite(kSignature, 1, 8, fp) == 8 && WriteChunk(fp, "IHDR", {{ihdr, 13}});
  for (std::size_t s = 0; bOk && s < vStrip.size(); ++s) {
    const bool bFirst = s == 0, bLast = s + 1 == vStrip.size();
    bOk = WriteChunk(fp, "IDAT",
                     {{kZlibHeader, bFirst ? 2 : 0},
                      {vStrip[s].vOut.data(), vStrip[s].vOut.size()},
                      {trailer, bLast ? 4 : 0}});
  }
  bOk = bOk && WriteChunk(fp, "IEND", {});
  if (!bOk || std::fflush(fp) != 0 || std::ferror(fp)) {
    std::fclose(fp);
    return "cannot be written completely (disk full?)";
  }
  if (std::fclose(fp) != 0) return "cannot be written completely (disk full?)";
  return {};
}
