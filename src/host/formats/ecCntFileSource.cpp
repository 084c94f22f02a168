/*
 * Serves a continuous float data set as channel rows, taking the layout from the header and the
 * samples from one binary file. Open checks header, file size and event rate before handing out a
 * source, so the read functions turn sample indices into byte offsets without checking the layout
 * again. Read seeks on the shared stdio stream and goes through m_vBuf, while ReadRows issues
 * positioned reads on the same descriptor into m_RowChunk. Both reuse member buffers, so one
 * object can serve only one call at a time. Both treat missing data inside the announced range as
 * an error, not as a shorter result.
 */
#include "host/formats/ecCntFileSource.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/ecError.h"
#include "host/formats/ecPreadFile.h"
#include "host/formats/ecSampleRows.h"

namespace {
// Slices read per file access: about 1 MiB whatever the channel count.
constexpr std::size_t kChunkBytes = 1u << 20;
}  // namespace

// The object exists from the start and is filled step by step. When a check throws, the unique_ptr
// destroys it, and the destructor closes the file if it was already open.
std::unique_ptr<ecCntFileSource> ecCntFileSource::Open(const std::string& sPath) {
  static const std::string sPrefix = "[ecCntFileSource::Open] ";
  std::unique_ptr<ecCntFileSource> p(new ecCntFileSource());
  p->m_Header = ecVexaHeader::Read(sPath);
  const ecVexaHeader& h = p->m_Header;
  auto fail = [&](const std::string& sFile, const std::string& s) {
    return ecError(sPrefix + sFile + ": " + s);
  };
  if (!h.bSliceMode)
    throw fail(h.sHeaderPath, "an average (Trace_Mode), not a continuous file set (Slice_Mode)");
  if (!h.bBinary)
    throw fail(h.sHeaderPath, "continuous data must be float binary (<DataFormat>Float)");
  if (!h.sRunType.empty() && h.sRunType != "Continuous")
    throw fail(h.sHeaderPath, "<RunType> \"" + h.sRunType + "\" is not continuous");

  // The error_code overloads keep the filesystem calls from throwing their own exception type, so
  // a failure here reaches the caller as an ecError with the path.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(h.sDataPath, ec))
    throw fail(h.sDataPath, "data file not found");
  const std::uintmax_t nHave = std::filesystem::file_size(h.sDataPath, ec);
  if (ec) throw fail(h.sDataPath, "cannot determine the file size");
  // Exact equality, not a minimum: a surplus shows as much as a shortage that the announced counts
  // do not describe this file, and the offsets computed from them would hit wrong values.
  if (nHave != h.BinaryBytes())
    throw fail(h.sDataPath, "holds " + std::to_string(nHave) + " bytes, the header announces " +
                                std::to_string(h.nSlices) + " samples x " +
                                std::to_string(h.nChan) +
                                " channels = " + std::to_string(h.BinaryBytes()) + " bytes");
  p->m_fp = std::fopen(h.sDataPath.c_str(), "rb");
  if (!p->m_fp) throw fail(h.sDataPath, "cannot be opened");

  const std::string sEvents = h.sDataPath + ".evt";
  if (std::filesystem::exists(sEvents, ec)) {
    p->m_Events.Read(sEvents);  // names the file and line of anything malformed
    const float fFile = p->m_Events.GetSamplingRate();
    // A rate of 0 counts as not stated and passes. The tolerance is relative because the list
    // holds its rate as a float: at 1000 Hz a difference of up to 0.01 Hz is accepted.
    if (fFile != 0.0f && std::fabs(fFile - h.dSampleRate) > 1e-5 * h.dSampleRate)
      throw fail(sEvents, "event positions are samples at " + std::to_string(fFile) +
                              " Hz, the data are sampled at " + std::to_string(h.dSampleRate) +
                              " Hz");
  }
  // Set on every path, so the list also carries the data's rate when there is no event file or the
  // file states none.
  p->m_Events.SetSamplingRate(static_cast<float>(h.dSampleRate));
  return p;
}

// m_fp is still null when Open threw before the data file was opened.
ecCntFileSource::~ecCntFileSource() {
  if (m_fp) std::fclose(m_fp);
}

// Returns the samples delivered, fewer than nCount at the end of the recording. A start outside
// the recording or a count of 0 or less gives 0 before pOut is looked at. After a shortened read
// the tail of each channel's row is left untouched.
int ecCntFileSource::Read(int iFirst, int nCount, float* pOut) {
  static const std::string sPrefix = "[ecCntFileSource::Read] ";
  const int nSamples = m_Header.nSlices;
  if (iFirst < 0 || iFirst >= nSamples || nCount <= 0) return 0;
  if (!pOut) throw ecError(sPrefix + "Technical error (pOut==NULL)");
  const int n = static_cast<int>(
      std::min<std::int64_t>(nCount, static_cast<std::int64_t>(nSamples) - iFirst));
  const std::size_t nChan = static_cast<std::size_t>(m_Header.nChan);
  const std::size_t nSliceBytes = nChan * sizeof(float);
  // At least one slice, even if a single slice exceeds the chunk size. With 64 channels a slice is
  // 256 bytes, and 4096 slices go into one access.
  const std::size_t nChunk = std::max<std::size_t>(1, kChunkBytes / nSliceBytes);
  // Computed in 64 bits, since the byte offset can exceed the int range although the sample index
  // fits it.
  const std::int64_t iOffset =
      static_cast<std::int64_t>(iFirst) * static_cast<std::int64_t>(nSliceBytes);
  if (fseeko(m_fp, static_cast<off_t>(iOffset), SEEK_SET) != 0)
    throw ecError(sPrefix + m_Header.sDataPath + ": cannot seek to sample " +
                  std::to_string(iFirst));
  for (int k0 = 0; k0 < n;) {
    const std::size_t m = std::min<std::size_t>(nChunk, static_cast<std::size_t>(n - k0));
    m_vBuf.resize(m * nChan);
    // The item size is a whole slice, so an incomplete slice is not counted and ends in the error
    // below. Successive chunks follow each other in the file, which is why one seek before the
    // loop is enough.
    if (std::fread(m_vBuf.data(), nSliceBytes, m, m_fp) != m)
      throw ecError(sPrefix + m_Header.sDataPath + ": cannot read samples " +
                    std::to_string(iFirst + k0) + " to " +
                    std::to_string(iFirst + k0 + static_cast<int>(m) - 1) +
                    " (file changed or truncated?)");
    // Only a big-endian host swaps, as the file is little-endian: 0x11223344 becomes 0x44332211.
    if constexpr (std::endian::native == std::endian::big) {
      for (float& f : m_vBuf) {
        std::uint32_t w;
        std::memcpy(&w, &f, 4);
        w = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
        std::memcpy(&f, &w, 4);
      }
    }
    // Slice order in the file, channel-major in the caller's block.
    for (std::size_t c = 0; c < nChan; ++c) {
      // Rows are spaced by the requested nCount, not by the clipped n: with nCount 100, channel 2
      // starts at pOut + 200 even if only 10 samples are left.
      float* out = pOut + c * static_cast<std::size_t>(nCount) + static_cast<std::size_t>(k0);
      const float* in = m_vBuf.data() + c;
      for (std::size_t k = 0; k < m; ++k) out[k] = in[k * nChan];
    }
    k0 += static_cast<int>(m);
  }
  return n;
}

int ecCntFileSource::ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                              int nSel) {
  static const std::string sPrefix = "[ecCntFileSource::ReadRows] ";
  const int n = CheckRowRequest(iFirst, nCount, ppRows, piChan, nSel, sPrefix);
  if (n == 0 || nSel == 0) return n;
  const std::size_t nChan = static_cast<std::size_t>(m_Header.nChan);
  const std::size_t nSliceBytes = nChan * sizeof(float);
  unsigned char* raw =
      m_RowChunk.Get(static_cast<std::size_t>(n) * nSliceBytes, m_Header.sDataPath);
  const std::size_t nS = static_cast<std::size_t>(nSel);
  std::vector<std::size_t> vByte(nS);
  // Byte position of each selected channel within a slice: channel 3 lies at byte 12.
  for (std::size_t i = 0; i < nS; ++i)
    vByte[i] = static_cast<std::size_t>(piChan[i]) * sizeof(float);
  // The descriptor still belongs to m_fp and must not be closed here. Tasks can share it because
  // each read brings its own offset.
  const int fd = fileno(m_fp);
  const int nGot = ecSampleRows::ReadAndConvert(
      n, nSliceBytes, raw,
      [&](int k0, int nK, unsigned char* dst) {
        // k0 counts from iFirst, so the file offset needs both. The division below drops an
        // incomplete last slice: 1000 bytes at 128 bytes per slice count as 7 slices.
        const std::uint64_t iAt = static_cast<std::uint64_t>(iFirst + k0) * nSliceBytes;
        const int nSlices = static_cast<int>(
            ecPreadFile::ReadAt(fd, dst, static_cast<std::size_t>(nK) * nSliceBytes, iAt) /
            nSliceBytes);
        if constexpr (std::endian::native == std::endian::big) {
          for (std::size_t i = 0; i < static_cast<std::size_t>(nSlices) * nChan; ++i) {
            std::uint32_t w;
            std::memcpy(&w, dst + 4 * i, 4);
            w = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
            std::memcpy(dst + 4 * i, &w, 4);
          }
        }
        return nSlices;
      },
      [&](int k0, int k1) {
        // The file holds physical values: taken over as they are.
        ecSampleRows::DemultiplexFloat(raw, nSliceBytes, vByte.data(), ppRows, nullptr, 0, nSel,
                                       k0, k1);
      });
  // The count stops at the first missing slice, so a gap in one part shows here even if later
  // parts were read. Some rows may already be written when this throws.
  if (nGot != n)
    throw ecError(sPrefix + m_Header.sDataPath + ": cannot read samples " + std::to_string(iFirst) +
                  " to " + std::to_string(iFirst + n - 1) + " (file changed or truncated?)");
  return n;
}

void ecCntFileSource::GetEvents(ecEventList& list) {
  list = m_Events;
  list.ResetReadPosition();
}
