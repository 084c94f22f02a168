/*
 * Loads an average from a header and its data file into an ecAverage. The parsed header decides
 * between the binary and the text path, and both fill the same channel-major vector of nChan x
 * nSlices floats. Only once that vector is complete is the average sized, filled and labelled, so
 * errors in the files surface before it is touched. Failures are ecErrors that name the file
 * concerned.
 */
#include "host/formats/ecAvgFileReader.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/ecError.h"

namespace {

const std::string kPrefix = "[ecAvgFileReader::Read] ";

// Returns the exception instead of throwing it, so the throw stays visible at the place of the
// failure.
ecError Fail(const std::string& sFile, const std::string& s) {
  return ecError(kPrefix + sFile + ": " + s);
}

std::uintmax_t FileSize(const std::string& sFile) {
  std::error_code ec;
  // The error_code overloads report through ec instead of throwing, so a missing file and a folder
  // both end in this message.
  if (!std::filesystem::is_regular_file(sFile, ec)) throw Fail(sFile, "data file not found");
  const std::uintmax_t n = std::filesystem::file_size(sFile, ec);
  if (ec) throw Fail(sFile, "cannot determine the file size");
  return n;
}

void ReadBytes(const std::string& sFile, char* p, std::size_t n) {
  std::ifstream is(sFile, std::ios::binary);
  if (!is) throw Fail(sFile, "cannot be opened");
  if (n > 0 && !is.read(p, static_cast<std::streamsize>(n)))
    throw Fail(sFile, "cannot be read whole");
}

// Channel-major float binary: exactly nChan x nSlices little-endian floats.
void ReadBinary(const ecVexaHeader& h, std::vector<float>& v) {
  const std::uintmax_t nHave = FileSize(h.sDataPath);
  const std::uint64_t nWant = h.BinaryBytes();
  // A longer file is refused as well as a shorter one: 2 channels x 100 samples must be exactly
  // 800 bytes.
  if (nHave != nWant)
    throw Fail(h.sDataPath, "holds " + std::to_string(nHave) + " bytes, the header announces " +
                                std::to_string(h.nChan) + " channels x " +
                                std::to_string(h.nSlices) + " samples = " + std::to_string(nWant) +
                                " bytes");
  v.resize(static_cast<std::size_t>(nWant / 4));
  ReadBytes(h.sDataPath, reinterpret_cast<char*>(v.data()), static_cast<std::size_t>(nWant));
  if constexpr (std::endian::native == std::endian::big) {
    // Reverses the four bytes of each value, 0x11223344 becoming 0x44332211. The swap works on an
    // integer copy, because a half-swapped pattern should not pass through a float.
    for (float& f : v) {
      std::uint32_t w;
      std::memcpy(&w, &f, 4);
      w = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
      std::memcpy(&f, &w, 4);
    }
  }
}

// ASCII: one line per channel, nSlices numbers separated by blanks.
void ReadText(const ecVexaHeader& h, std::vector<float>& v) {
  const std::uintmax_t nHave = FileSize(h.sDataPath);
  // Every value takes at least one character and one separator.
  const std::uint64_t nValues =
      static_cast<std::uint64_t>(h.nChan) * static_cast<std::uint64_t>(h.nSlices);
  // Halving the size avoids doubling nValues, which could overflow. A file of 10 bytes can hold at
  // most 5 values.
  if (nHave / 2 < nValues)
    throw Fail(h.sDataPath, "holds " + std::to_string(nHave) + " bytes, too few for the " +
                                std::to_string(h.nChan) + " x " + std::to_string(h.nSlices) +
                                " values the header announces");
  std::string text(static_cast<std::size_t>(nHave), '\0');
  ReadBytes(h.sDataPath, text.data(), text.size());
  v.assign(static_cast<std::size_t>(nValues), 0.0f);
  std::string_view rest(text);
  // iLine counts blank lines too, so messages give the line as an editor shows it, while iChan
  // counts only lines with values.
  int iLine = 0, iChan = 0;
  while (!rest.empty()) {
    const std::size_t iEol = rest.find('\n');
    std::string_view line = rest.substr(0, iEol);
    rest = iEol == std::string_view::npos ? std::string_view() : rest.substr(iEol + 1);
    ++iLine;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;  // blank line
    // Tested before the row pointer is formed, since one more row would lie past the end of v.
    if (iChan == h.nChan)
      throw Fail(h.sDataPath, "line " + std::to_string(iLine) + ": more lines of values than the " +
                                  std::to_string(h.nChan) + " channels of the header");
    float* out = v.data() + static_cast<std::size_t>(iChan) * static_cast<std::size_t>(h.nSlices);
    int k = 0;
    std::size_t i = 0;
    for (;;) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      if (i == line.size()) break;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      std::string_view tok = line.substr(i, j - i);
      // std::from_chars accepts a minus sign but no plus sign, so "+1.5" is parsed as "1.5".
      if (!tok.empty() && tok.front() == '+') tok.remove_prefix(1);
      float f = 0.0f;
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), f);
      // The whole token must be consumed: "1.5x" stops at the x and is refused, as is a number
      // outside the range of a float.
      if (ec != std::errc() || p != tok.data() + tok.size())
        throw Fail(h.sDataPath, "line " + std::to_string(iLine) + ": \"" +
                                    std::string(line.substr(i, j - i)) + "\" is not a number");
      // Checked before the store, so a long line cannot spill into the next channel's row.
      if (k == h.nSlices)
        throw Fail(h.sDataPath, "line " + std::to_string(iLine) + ": more than the " +
                                    std::to_string(h.nSlices) +
                                    " values per channel of the header");
      out[k++] = f;
      i = j;
    }
    if (k != h.nSlices)
      throw Fail(h.sDataPath, "line " + std::to_string(iLine) + ": " + std::to_string(k) +
                                  " values, the header announces " + std::to_string(h.nSlices));
    ++iChan;
  }
  if (iChan != h.nChan)
    throw Fail(h.sDataPath, std::to_string(iChan) + " lines of values, the header announces " +
                                std::to_string(h.nChan) + " channels (truncated file?)");
}

}  // namespace

void ecAvgFileReader::Read(const std::string& sPath, ecAverage<float>& avg) {
  const ecVexaHeader h = ecVexaHeader::Read(sPath);
  if (h.bSliceMode)
    throw Fail(h.sHeaderPath, "a continuous file set (Slice_Mode), not an average (Trace_Mode)");
  if (!h.sRunType.empty() && h.sRunType != "SingleEpoch")
    throw Fail(h.sHeaderPath, "<RunType> \"" + h.sRunType + "\" is not an average (SingleEpoch)");
  std::vector<float> v;
  if (h.bBinary)
    ReadBinary(h, v);
  else
    ReadText(h, v);
  // The sampling interval is the reciprocal of the rate, so 250 becomes 0.004.
  avg.Initialize(h.nChan, h.nSlices, 1.0 / h.dSampleRate, h.dPreStim);
  // Both sides hold nChan x nSlices floats, channel after channel, so one block copy is enough.
  std::memcpy(avg.WorkingData.data(), v.data(), v.size() * sizeof(float));
  for (int c = 0; c < h.nChan; ++c) {
    // This must follow Initialize, which labels the rows with plain numbers. Both matrices get the
    // same state so that their rows stay in step.
    ecLabeledState s = avg.WorkingData.GetRowLabeledState(c);
    s.SetLabel(h.vsChannel[static_cast<std::size_t>(c)]);
    s.SetState(h.vnType[static_cast<std::size_t>(c)]);
    avg.WorkingData.SetRowLabeledState(c, s);
    avg.ReadMatrix.SetRowLabeledState(c, s);
  }
  // The header's path is recorded even when sPath named the data file.
  avg.pFile->SetInputFileName(h.sHeaderPath);
}
