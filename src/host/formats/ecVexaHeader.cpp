/*
 * Turns a tagged text header into a filled ecVexaHeader and throws ecError at the first check that
 * fails. Read settles the header path and checks the file size before loading, then takes the
 * scalar fields through local helpers that share one reader, the numeric ones working on what the
 * text helper returns. The channel count has to be read before the channel list, because it bounds
 * the list. The data path is built last, from the stored file name.
 */
#include "host/formats/ecVexaHeader.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"

namespace {

// A header is a few lines per channel; anything this large is not one.
constexpr std::uintmax_t kMaxHeaderBytes = 64u << 20;

// The result points into the characters of s, which must outlive it; all-blank input gives an
// empty view.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// from_chars stops at the first character it cannot use, so the end pointer is compared too: "
// +250 " gives 250, while "12x" fails. A failed call may still have changed v.
template <class N>
bool ParseWhole(std::string_view s, N& v) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string ecVexaHeader::HeaderPathOf(const std::string& sPath) {
  static const std::string sExt = ".vexa_hdr";
  if (sPath.size() >= sExt.size() &&
      sPath.compare(sPath.size() - sExt.size(), sExt.size(), sExt) == 0)
    return sPath;
  return sPath + sExt;
}

ecVexaHeader ecVexaHeader::Read(const std::string& sPath) {
  static const std::string sPrefix = "[ecVexaHeader::Read] ";
  ecVexaHeader h;
  h.sHeaderPath = HeaderPathOf(sPath);
  const std::string& H = h.sHeaderPath;
  auto fail = [&](const std::string& s) { return ecError(sPrefix + H + ": " + s); };

  std::error_code ec;
  // The error_code overloads report through ec instead of throwing, so a missing file reaches fail
  // and the message names the header.
  if (!std::filesystem::is_regular_file(H, ec)) throw fail("no such header file");
  const std::uintmax_t nBytes = std::filesystem::file_size(H, ec);
  if (ec) throw fail("cannot determine the file size");
  if (nBytes > kMaxHeaderBytes)
    throw fail("too large for a header (" + std::to_string(nBytes) + " bytes)");
  ecXml file;
  if (!file.Read(H)) throw fail("cannot be read");
  ecXml x = file.Sub("VEXA_Header");
  if (x.IsEmpty()) throw fail("not a header (no <VEXA_Header> element)");

  // An absent optional tag and a present but empty one both give an empty string; a caller that
  // must tell them apart asks TagExists itself.
  auto text = [&](const char* sTag, bool bRequired) -> std::string {
    if (!x.TagExists(sTag)) {
      if (bRequired) throw fail(std::string("missing <") + sTag + ">");
      return std::string();
    }
    return std::string(Trim(x.CharacterData(sTag)));
  };
  auto positiveInt = [&](const char* sTag) {
    const std::string s = text(sTag, true);
    long long v = 0;
    // Parsed as long long so that the range is checked before narrowing: "2147483648" is rejected
    // here instead of wrapping in the cast.
    if (!ParseWhole(s, v) || v < 1 || v > std::numeric_limits<int>::max())
      throw fail(std::string("<") + sTag + "> must be a whole number from 1 to " +
                 std::to_string(std::numeric_limits<int>::max()) + ", not \"" + s + "\"");
    return static_cast<int>(v);
  };
  auto finiteReal = [&](const char* sTag, const std::string& s) {
    double v = 0;
    // from_chars also accepts "inf" and "nan" for a double, hence the separate finiteness test.
    if (!ParseWhole(s, v) || !std::isfinite(v))
      throw fail(std::string("<") + sTag + "> is not a number: \"" + s + "\"");
    return v;
  };

  h.sDataFileName = ecXml::Unescape(text("DataFileName", true));
  const std::string sDomain = text("DataDomain", false);
  if (!sDomain.empty() && sDomain != "TimeDomain")
    throw fail("unsupported <DataDomain> \"" + sDomain + "\"");
  const std::string sFormat = text("DataFormat", true);
  if (sFormat == "Float")
    h.bBinary = true;
  else if (sFormat == "ASCII")
    h.bBinary = false;
  else
    throw fail("unsupported <DataFormat> \"" + sFormat + "\" (Float or ASCII)");
  const std::string sOrient = text("MatrixOrientation", true);
  if (sOrient == "Slice_Mode")
    h.bSliceMode = true;
  else if (sOrient == "Trace_Mode")
    h.bSliceMode = false;
  else
    throw fail("unsupported <MatrixOrientation> \"" + sOrient + "\" (Trace_Mode or Slice_Mode)");
  h.nChan = positiveInt("NumChans");
  h.nSlices = positiveInt("NumSlices");
  h.dSampleRate = finiteReal("SampleRate", text("SampleRate", true));
  if (!(h.dSampleRate > 0.0)) throw fail("<SampleRate> must be positive");
  const std::string sPre = text("PreStim", false);
  // Only an absent tag means 0; a tag that is present but blank goes to finiteReal and throws.
  h.dPreStim = sPre.empty() && !x.TagExists("PreStim") ? 0.0 : finiteReal("PreStim", sPre);
  h.sRunType = text("RunType", false);

  x.Reset();
  ecXml list = x.Sub("ChannelList");
  if (list.IsEmpty()) throw fail("missing or empty <ChannelList>");
  for (;;) {
    ecXml ch = list.Sub("Channel");
    if (ch.IsEmpty()) break;
    // Tested before the push, so with <NumChans> 2 the third channel throws and the list never
    // outgrows nChan.
    if (static_cast<int>(h.vsChannel.size()) == h.nChan)
      throw fail("<ChannelList> holds more than the " + std::to_string(h.nChan) +
                 " channels of <NumChans>");
    if (!ch.TagExists("Name"))
      throw fail("channel " + std::to_string(h.vsChannel.size() + 1) + " has no <Name>");
    h.vsChannel.push_back(ecXml::Unescape(ch.CharacterData("Name")));
    long nType = 0;
    if (ch.TagExists("Type")) {
      const std::string sType(Trim(ch.CharacterData("Type")));
      if (!ParseWhole(sType, nType))
        throw fail("channel " + std::to_string(h.vsChannel.size()) + " has a bad <Type> \"" +
                   sType + "\"");
    }
    // Pushed for each channel, 0 when <Type> is absent, so vnType[i] belongs to vsChannel[i].
    h.vnType.push_back(nType);
  }
  if (static_cast<int>(h.vsChannel.size()) != h.nChan)
    throw fail("<ChannelList> holds " + std::to_string(h.vsChannel.size()) +
               " channels, <NumChans> says " + std::to_string(h.nChan));

  // The data file beside the header, by the file-name part of the written name.
  const std::size_t iSep = h.sDataFileName.find_last_of("/\\");
  const std::string sName =
      iSep == std::string::npos ? h.sDataFileName : h.sDataFileName.substr(iSep + 1);
  if (sName.empty() || sName == "." || sName == "..")
    throw fail("<DataFileName> \"" + h.sDataFileName + "\" names no file");
  const std::filesystem::path dir = std::filesystem::path(H).parent_path();
  h.sDataPath = (dir / sName).string();
  return h;
}
