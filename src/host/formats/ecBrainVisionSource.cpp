/*
 * Reads BrainVision recordings: a text header is parsed into sections and keys, the binary data
 * file it names is checked against it, and samples come out as floats scaled by each channel's
 * resolution. Open settles the sample format, byte order, layout and length, and every later read
 * relies on these. Read goes through a file stream and a buffer of the object, while the row reads
 * pass explicit file offsets and a chunk chosen by the caller, so they share no stream position.
 * The marker file is only located in Open and is parsed when events are asked for.
 */
#include "host/formats/ecBrainVisionSource.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include "foundation/ecError.h"
#include "host/ecParallel.h"
#include "host/formats/ecEventFiles.h"
#include "host/formats/ecSampleRows.h"

namespace {

// Stripping "\r" as well matters because the header is opened in binary mode, where lines ending
// in CR LF keep their CR. A string of blanks alone gives "".
std::string Trim(const std::string& s) {
  auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  auto b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// BrainVision writes "\1" for a comma inside a name or description. One pass,
// so a long run of them costs no more than its length.
std::string CommasRestored(const std::string& s) {
  // "A\1B" becomes "A,B"; a backslash followed by anything else, or standing last, is kept as it
  // is.
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '1') {
      r += ',';
      ++i;
    } else {
      r += s[i];
    }
  }
  return r;
}

// A file named in the header: beside the header, never elsewhere.
std::string Beside(const std::string& sHeader, const std::string& sName, const std::string& sPrefix) {
  // An empty name is refused too, which is what makes a header without DataFile fail.
  // "/data/a.vhdr" with "a.eeg" gives "/data/a.eeg"; a header path without a slash gives the bare
  // name.
  if (sName.empty() || sName.find('/') != std::string::npos || sName.find('\\') != std::string::npos ||
      sName == "." || sName == "..")
    throw ecError(sPrefix + sHeader + ": the header names an invalid file \"" + sName + "\"");
  auto slash = sHeader.find_last_of('/');
  return slash == std::string::npos ? sName : sHeader.substr(0, slash + 1) + sName;
}

// Reverses the bytes of every whole nWidth-byte value in p[0 .. nBytes).
void SwapValues(unsigned char* p, std::size_t nBytes, int nWidth) {
  // A remainder shorter than one value stays untouched: with width 2, the bytes 01 02 03 04 05
  // become 02 01 04 03 05.
  const std::size_t w = static_cast<std::size_t>(nWidth);
  for (std::size_t i = 0; i + w <= nBytes; i += w) std::reverse(p + i, p + i + w);
}

}  // namespace

std::unique_ptr<ecBrainVisionSource> ecBrainVisionSource::Open(const std::string& sHeader) {
  static const std::string sPrefix = "[ecBrainVisionSource::Open] ";
  std::ifstream in(sHeader, std::ios::binary);
  if (!in) throw ecError(sPrefix + sHeader + ": cannot open the recording");
  // Sections are keyed with their brackets, because the whole "[...]" line is stored as the name.
  // A key repeated within a section keeps its last value.
  std::map<std::string, std::map<std::string, std::string>> ini;
  std::string line, section;
  bool bFirst = true;
  while (std::getline(in, line)) {
    if (bFirst && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (bFirst && line.find("Brain Vision") == std::string::npos && line.find("BrainVision") == std::string::npos)
      throw ecError(sPrefix + sHeader + ": not a BrainVision header");
    bFirst = false;
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    // Only the first "=" splits the line, so a value may itself contain "=". Lines without one,
    // such as a plain title line, are dropped.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    ini[section][Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  // Still true only if getline never delivered a line.
  if (bFirst) throw ecError(sPrefix + sHeader + ": the header is empty");
  // The reference stays valid while other sections are looked up below, since inserting into a
  // std::map does not move its elements. A missing section is created empty, so its keys then read
  // as "".
  auto& common = ini["[Common Infos]"];
  auto get = [&](const std::string& key) -> std::string {
    auto it = common.find(key);
    return it == common.end() ? "" : it->second;
  };
  std::unique_ptr<ecBrainVisionSource> p(new ecBrainVisionSource());
  p->m_sHeader = sHeader;
  if (get("DataFormat") != "BINARY")
    throw ecError(sPrefix + sHeader + ": only binary BrainVision data are supported (DataFormat=" + get("DataFormat") + ")");
  const std::string orient = get("DataOrientation");
  if (orient == "VECTORIZED") p->m_bVectorized = true;
  else if (orient != "MULTIPLEXED") throw ecError(sPrefix + sHeader + ": unsupported DataOrientation \"" + orient + "\"");
  // m_iFormat selects the conversion in Read and ReadRowsInto, and m_nBytes is the width of one
  // stored value; the two must be set together.
  const std::string fmt = ini["[Binary Infos]"]["BinaryFormat"];
  if (fmt == "IEEE_FLOAT_32") { p->m_iFormat = 0; p->m_nBytes = 4; }
  else if (fmt == "INT_16") { p->m_iFormat = 1; p->m_nBytes = 2; }
  else if (fmt == "UINT_16") { p->m_iFormat = 2; p->m_nBytes = 2; }
  else if (fmt == "INT_32") { p->m_iFormat = 3; p->m_nBytes = 4; }
  else throw ecError(sPrefix + sHeader + ": unsupported BinaryFormat \"" + fmt + "\"");
  // Little-endian unless the header says otherwise; samples in the other
  // order than this machine's are turned round as they are read.
  std::string sOrder = ini["[Binary Infos]"]["UseBigEndianOrder"];
  // toupper needs a value in the range of unsigned char, hence the lambda's parameter type. The
  // error below quotes the header's own spelling, not the upper-case copy.
  std::transform(sOrder.begin(), sOrder.end(), sOrder.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (sOrder != "" && sOrder != "YES" && sOrder != "NO")
    throw ecError(sPrefix + sHeader + ": invalid UseBigEndianOrder \"" +
                  ini["[Binary Infos]"]["UseBigEndianOrder"] + "\" (YES or NO)");
  // True when file and machine differ: "YES" on a little-endian machine gives true != false, so
  // values are swapped; "YES" on a big-endian one gives true != true, so they are not.
  p->m_bSwap = (sOrder == "YES") != (std::endian::native == std::endian::big);
  char* end = nullptr;
  const std::string sN = get("NumberOfChannels");
  // The whole text must be a number: "32x" leaves end on the "x" and is refused. A number too
  // large for long comes back as LONG_MAX and fails the upper limit.
  long nChan = std::strtol(sN.c_str(), &end, 10);
  if (sN.empty() || *end != '\0' || nChan < 1 || nChan > 100000)
    throw ecError(sPrefix + sHeader + ": invalid NumberOfChannels \"" + sN + "\"");
  const std::string sI = get("SamplingInterval");
  // Written as !(dUs > 0) so that NaN is refused along with zero and negative values.
  double dUs = std::strtod(sI.c_str(), &end);
  if (sI.empty() || *end != '\0' || !(dUs > 0) || !std::isfinite(dUs))
    throw ecError(sPrefix + sHeader + ": invalid SamplingInterval \"" + sI + "\"");
  // The header gives microseconds: 2000 becomes 0.002 s, that is 500 Hz.
  p->m_dInterval = dUs * 1e-6;
  auto& chans = ini["[Channel Infos]"];
  // The header counts channels from 1, the vectors from 0: Ch1 fills index 0, which is also the
  // channel's place in the data file.
  for (long c = 1; c <= nChan; ++c) {
    auto it = chans.find("Ch" + std::to_string(c));
    if (it == chans.end()) throw ecError(sPrefix + sHeader + ": Ch" + std::to_string(c) + " is missing in [Channel Infos]");
    // name,reference,resolution,unit  ("\1" stands for a comma in the name)
    std::vector<std::string> f;
    std::string::size_type a = 0;
    // Empty fields are kept, so "Fp1,,0.1" gives three fields with the resolution at index 2.
    // Commas within names must be restored after this split, not before, or they would cut the
    // name apart. At least one field always results, so f[0] exists.
    for (;;) {
      auto b = it->second.find(',', a);
      f.push_back(it->second.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) break;
      a = b + 1;
    }
    const std::string name = CommasRestored(f[0]);
    double res = 1.0;
    const std::string sRes = f.size() > 2 ? Trim(f[2]) : "";
    if (!sRes.empty()) {
      res = std::strtod(sRes.c_str(), &end);
      if (*end != '\0' || !std::isfinite(res))
        throw ecError(sPrefix + sHeader + ": invalid resolution for Ch" + std::to_string(c));
    }
    // Only a missing fourth field defaults to microvolts; one that is present but empty stays
    // empty. The micro sign is matched both as UTF-8 and as a single Latin-1 byte.
    std::string unit = f.size() > 3 ? Trim(f[3]) : "\xC2\xB5V";
    if (unit == "\xC2\xB5V" || unit == "\xB5V" || unit == "µV") unit = "uV";
    p->m_vLabels.push_back(name);
    p->m_vUnits.push_back(unit);
    p->m_vResolution.push_back(res);
  }
  p->m_sData = Beside(sHeader, get("DataFile"), sPrefix);
  if (!get("MarkerFile").empty()) p->m_sMarkers = Beside(sHeader, get("MarkerFile"), sPrefix);
  // With the error code, a file that cannot be examined ends in an ecError naming it instead of a
  // filesystem exception.
  std::error_code ec;
  const auto nFileBytes = std::filesystem::file_size(p->m_sData, ec);
  if (ec) throw ecError(sPrefix + p->m_sData + ": cannot open the data file");
  // Bytes of one sample across all channels: 32 channels of INT_16 make 64, so a file of 6400
  // bytes holds 100 samples. The count is the same for both orientations.
  const std::uintmax_t nFrame = static_cast<std::uintmax_t>(nChan) * p->m_nBytes;
  if (nFileBytes % nFrame != 0)
    throw ecError(sPrefix + p->m_sData + ": the data file size (" + std::to_string(nFileBytes) +
                  " bytes) is not a whole number of samples of " + std::to_string(nChan) + " channels (truncated?)");
  if (nFileBytes / nFrame > static_cast<std::uintmax_t>(std::numeric_limits<int>::max()))
    throw ecError(sPrefix + p->m_sData + ": the recording is longer than 2^31 samples");
  p->m_nSamples = static_cast<int>(nFileBytes / nFrame);
  if (p->m_nSamples < 1) throw ecError(sPrefix + p->m_sData + ": the data file holds no samples");
  p->m_File.open(p->m_sData, std::ios::binary);
  if (!p->m_File || !p->m_Data.Open(p->m_sData)) throw ecError(sPrefix + p->m_sData + ": cannot open the data file");
  return p;
}

// Requests past the end are shortened, and the rows in pOut lie the shortened count apart: 100
// samples asked for at 950 of 1000 give rows 50 apart. The stream and m_vRaw are shared by all
// calls, so calls on one object must not overlap.
int ecBrainVisionSource::Read(int iFirst, int nCount, float* pOut) {
  if (iFirst < 0 || nCount <= 0 || iFirst >= m_nSamples) return 0;
  nCount = std::min(nCount, m_nSamples - iFirst);
  const int nChan = NumChannels();
  // memcpy is used because a value in the byte buffer need not be aligned for its type. Scaling is
  // done in double, which holds every 32-bit integer exactly, and is rounded to float once.
  auto convert = [&](const char* src, int c) -> float {
    double v = 0;
    switch (m_iFormat) {
      case 0: { float f; std::memcpy(&f, src, 4); v = f; break; }
      case 1: { int16_t i; std::memcpy(&i, src, 2); v = i; break; }
      case 2: { uint16_t i; std::memcpy(&i, src, 2); v = i; break; }
      default: { int32_t i; std::memcpy(&i, src, 4); v = i; break; }
    }
    return static_cast<float>(v * m_vResolution[static_cast<std::size_t>(c)]);
  };
  // A read that ran into the end of the file leaves the stream in a failed state, in which the
  // next seek would fail.
  m_File.clear();
  if (!m_bVectorized) {
    const std::size_t nFrame = static_cast<std::size_t>(nChan) * m_nBytes;
    m_vRaw.resize(nFrame * static_cast<std::size_t>(nCount));
    m_File.seekg(static_cast<std::streamoff>(nFrame) * iFirst);
    m_File.read(m_vRaw.data(), static_cast<std::streamsize>(m_vRaw.size()));
    // The division drops a sample that was only partly read.
    const int nGot = static_cast<int>(m_File.gcount() / static_cast<std::streamsize>(nFrame));
    if (m_bSwap)
      SwapValues(reinterpret_cast<unsigned char*>(m_vRaw.data()),
                 static_cast<std::size_t>(nGot) * nFrame, m_nBytes);
    for (int k = 0; k < nGot; ++k)
      for (int c = 0; c < nChan; ++c)
        pOut[static_cast<std::size_t>(c) * nCount + k] = convert(m_vRaw.data() + k * nFrame + c * m_nBytes, c);
    return nGot;
  }
  m_vRaw.resize(static_cast<std::size_t>(nCount) * m_nBytes);
  // Each channel's samples lie together, so every channel needs its own seek: channel 2 of
  // 1000-sample runs, from sample 50 at 2 bytes, starts at (2000 + 50) * 2 = 4100. The smallest
  // count wins, so the returned number holds for all channels.
  int nGot = nCount;
  for (int c = 0; c < nChan; ++c) {
    m_File.clear();
    m_File.seekg((static_cast<std::streamoff>(c) * m_nSamples + iFirst) * m_nBytes);
    m_File.read(m_vRaw.data(), static_cast<std::streamsize>(m_vRaw.size()));
    nGot = std::min(nGot, static_cast<int>(m_File.gcount() / m_nBytes));
    if (m_bSwap)
      SwapValues(reinterpret_cast<unsigned char*>(m_vRaw.data()),
                 static_cast<std::size_t>(nGot) * static_cast<std::size_t>(m_nBytes), m_nBytes);
    for (int k = 0; k < nGot; ++k) pOut[static_cast<std::size_t>(c) * nCount + k] = convert(m_vRaw.data() + k * m_nBytes, c);
  }
  return nGot;
}

// Uses the object's own chunk, so two of these calls must not run at once on one object.
int ecBrainVisionSource::ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                                  int nSel) {
  return ReadRowsInto(iFirst, nCount, ppRows, piChan, nSel, m_RowChunk);
}

int ecBrainVisionSource::ReadRowsShared(int iFirst, int nCount, float* const* ppRows,
                                        const int* piChan, int nSel) {
  // One chunk per calling thread lets several threads read the same object at once; it is kept
  // between calls for reuse.
  thread_local ecRawChunk tl_chunk;
  return ReadRowsInto(iFirst, nCount, ppRows, piChan, nSel, tl_chunk);
}

int ecBrainVisionSource::ReadRowsInto(int iFirst, int nCount, float* const* ppRows,
                                      const int* piChan, int nSel, ecRawChunk& chunk) {
  static const std::string sPrefix = "[ecBrainVisionSource::ReadRows] ";
  const int n = CheckRowRequest(iFirst, nCount, ppRows, piChan, nSel, sPrefix);
  if (n == 0 || nSel == 0) return n;
  ecSampleRows::ScaledRun fRun = nullptr;
  switch (m_iFormat) {
    case 0:
      fRun = &ecSampleRows::ScaledRunOf<float>;
      break;
    case 1:
      fRun = &ecSampleRows::ScaledRunOf<std::int16_t>;
      break;
    case 2:
      fRun = &ecSampleRows::ScaledRunOf<std::uint16_t>;
      break;
    default:
      fRun = &ecSampleRows::ScaledRunOf<std::int32_t>;
      break;
  }
  const std::size_t nS = static_cast<std::size_t>(nSel);
  const std::size_t nBytes = static_cast<std::size_t>(m_nBytes);
  // A file has one sample format, so every row gets the same conversion; Demultiplex takes one per
  // row.
  std::vector<ecSampleRows::ScaledRun> vRun(nS, fRun);
  std::vector<double> vScale(nS);
  std::vector<std::size_t> vByte(nS);
  for (std::size_t i = 0; i < nS; ++i)
    vScale[i] = m_vResolution[static_cast<std::size_t>(piChan[i])];
  // Float samples at unit resolution are taken as they stand: a float times
  // 1 in double precision is the float itself.
  const bool bUnitScale =
      std::all_of(vScale.begin(), vScale.end(), [](double d) { return d == 1.0; });
  if (!m_bVectorized) {
    // Channels are interleaved, so whole frames are read even when few channels are selected.
    // vByte is each selected channel's place within a frame: channel 3 of INT_16 lies at byte 6.
    const std::size_t nFrame = static_cast<std::size_t>(NumChannels()) * nBytes;
    unsigned char* raw = chunk.Get(nFrame * static_cast<std::size_t>(n), m_sData);
    for (std::size_t i = 0; i < nS; ++i) vByte[i] = static_cast<std::size_t>(piChan[i]) * nBytes;
    const int fd = m_Data.Fd();
    return ecSampleRows::ReadAndConvert(
        n, nFrame, raw,
        [&](int k0, int nK, unsigned char* dst) {
          const std::uint64_t iAt = static_cast<std::uint64_t>(iFirst + k0) * nFrame;
          const int nGot = static_cast<int>(
              ecPreadFile::ReadAt(fd, dst, static_cast<std::size_t>(nK) * nFrame, iAt) / nFrame);
          // Swapping here, before the conversion step, lets that step treat all values as native.
          if (m_bSwap && nGot > 0)
            SwapValues(dst, static_cast<std::size_t>(nGot) * nFrame, m_nBytes);
          return nGot;
        },
        [&](int k0, int k1) {
          if (m_iFormat == 0)
            ecSampleRows::DemultiplexFloat(raw, nFrame, vByte.data(), ppRows,
                                           bUnitScale ? nullptr : vScale.data(), 0, nSel, k0, k1);
          else
            ecSampleRows::Demultiplex(raw, nFrame, vByte.data(), ppRows, vRun.data(),
                                      vScale.data(), 0, nSel, k0, k1);
        });
  }
  // Vectorized: every selected channel's run is read into its own part of
  // the chunk and converted by one task, the tasks spread over the pool when
  // the block is large.
  const std::size_t nRun = nBytes * static_cast<std::size_t>(n);
  unsigned char* raw = chunk.Get(nRun * nS, m_sData);
  // Each task writes only its own slot, so no lock is needed.
  std::vector<int> vGot(nS, 0);
  const int fd = m_Data.Fd();
  // Large starts at 4 MiB of raw data, reached exactly by 64 channels of 32768 two-byte samples.
  const bool bLarge = nRun * nS >= (std::size_t{1} << 22);
  ecParallel::For(
      nSel,
      [&](int i) {
        const std::size_t j = static_cast<std::size_t>(i);
        // The factors are widened before multiplying, since channel times samples can exceed 32
        // bits: 100 * 50,000,000 is 5,000,000,000.
        const std::uint64_t iAt =
            (static_cast<std::uint64_t>(piChan[i]) * static_cast<std::uint64_t>(m_nSamples) +
             static_cast<std::uint64_t>(iFirst)) *
            nBytes;
        unsigned char* run = raw + j * nRun;
        const int nK = static_cast<int>(ecPreadFile::ReadAt(fd, run, nRun, iAt) / nBytes);
        if (m_bSwap && nK > 0) SwapValues(run, static_cast<std::size_t>(nK) * nBytes, m_nBytes);
        vGot[j] = nK;
        fRun(run, nBytes, ppRows[i], nK, vScale[j]);
      },
      bLarge ? 0 : 1);
  // The early return for nSel == 0 guarantees an element here. Some rows may hold more converted
  // samples than the count returned.
  return *std::min_element(vGot.begin(), vGot.end());
}

// The list is emptied and given its rate even when the header names no marker file. The marker
// file is parsed again on each call.
void ecBrainVisionSource::GetEvents(ecEventList& list) {
  list.Clear();
  list.SetSamplingRate(static_cast<float>(1.0 / m_dInterval));
  if (!m_sMarkers.empty()) ecReadBrainVisionMarkers(m_sMarkers, m_nSamples, list);
}
