// The only translation unit that includes BioSig's header: it clashes with
// other libraries' headers.
#include "host/formats/ecBiosigSource.h"

#include <biosig.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/ecError.h"
#include "host/formats/ecEventFiles.h"
#include "host/formats/ecEventMapping.h"
#include "host/formats/ecPreadFile.h"
#include "host/formats/ecSampleRows.h"

namespace {

// Takes an untyped pointer, so code that only carries the header around needs no BioSig type.
HDRTYPE* H(void* p) { return static_cast<HDRTYPE*>(p); }

// BioSig is opened when a recording first needs it, not linked: most runs read
// formats of our own, and BioSig with the libraries it loads (DICOM and
// Unicode among them) costs every process some milliseconds at start.
struct BiosigApi {
  decltype(&::sopen) Open = nullptr;
  decltype(&::sclose) Close = nullptr;
  decltype(&::sread) ReadRecords = nullptr;
  decltype(&::swrite) WriteRecords = nullptr;
  decltype(&::serror2) Error = nullptr;
  decltype(&::destructHDR) Destruct = nullptr;
  decltype(&::GetFileTypeString) FileType = nullptr;
  decltype(&::PhysDim3) Unit = nullptr;
  decltype(&::biosig_get_datablock) DataBlock = nullptr;
  decltype(&::biosig_get_number_of_events) EventCount = nullptr;
  decltype(&::biosig_get_nth_event) Event = nullptr;
  std::string sProblem;  // why it could not be loaded; empty when it was
};

BiosigApi LoadBiosig() {
  BiosigApi api;
  void* h = nullptr;
  for (const char* name : {ERVM_BIOSIG_SONAME, ERVM_BIOSIG_PATH}) {
    if (name[0] == '\0') continue;
    h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (h != nullptr) break;
    const char* e = ::dlerror();
    api.sProblem = e != nullptr ? e : name;
  }
  if (h == nullptr) {
    if (api.sProblem.empty()) api.sProblem = "no library was found when ervm was built";
    return api;
  }
  api.sProblem.clear();
  auto symbol = [&](auto& f, const char* name) {
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(h, name));
    if (f == nullptr && api.sProblem.empty()) api.sProblem = std::string("it has no ") + name;
  };
  symbol(api.Open, "sopen");
  symbol(api.Close, "sclose");
  symbol(api.ReadRecords, "sread");
  symbol(api.WriteRecords, "swrite");
  symbol(api.Error, "serror2");
  symbol(api.Destruct, "destructHDR");
  symbol(api.FileType, "GetFileTypeString");
  symbol(api.Unit, "PhysDim3");
  symbol(api.DataBlock, "biosig_get_datablock");
  symbol(api.EventCount, "biosig_get_number_of_events");
  symbol(api.Event, "biosig_get_nth_event");
  return api;
}

const BiosigApi& Biosig() {
  static const BiosigApi api = LoadBiosig();
  return api;
}

// The loaded library, or ecError naming the file that needed it.
const BiosigApi& BiosigFor(const std::string& sPrefix, const std::string& sPath) {
  const BiosigApi& api = Biosig();
  if (!api.sProblem.empty())
    throw ecError(sPrefix + sPath + ": the BioSig library, which reads this format, cannot be loaded (" +
                  api.sProblem + ")");
  return api;
}

// Sends stderr to /dev/null while it lives.
class QuietStderr {
public:
  // Works on descriptor 2 itself, so output written by C libraries is caught too. It holds for the
  // whole process: what other threads write to stderr meanwhile is also dropped. The flush first
  // sends text already buffered to the real stderr.
  QuietStderr() {
    std::fflush(stderr);
    m_fdSaved = ::dup(2);
    const int fdNull = ::open("/dev/null", O_WRONLY);
    // Without a saved copy there would be no way back, so stderr is redirected only when both
    // descriptors were obtained.
    if (m_fdSaved >= 0 && fdNull >= 0) ::dup2(fdNull, 2);
    if (fdNull >= 0) ::close(fdNull);
  }
  ~QuietStderr() {
    // Flushed before the switch back, so warnings still in the buffer go to /dev/null and do not
    // appear later.
    std::fflush(stderr);
    if (m_fdSaved >= 0) {
      ::dup2(m_fdSaved, 2);
      ::close(m_fdSaved);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

private:
  int m_fdSaved = -1;
};

// BioSig's code for signed 24-bit little-endian samples.
constexpr std::uint32_t kInt24 = 255 + 24;

std::string Lower(std::string s) {
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 127 may have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Ext(const std::string& sPath) {
  auto dot = sPath.find_last_of('.');
  auto slash = sPath.find_last_of('/');
  // A dot before the last slash belongs to a folder name: "/data.v1/rec" has no extension, while
  // "/data.v1/rec.VHDR" gives "vhdr".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(sPath.substr(dot + 1));
}

// The marker file named by a BrainVision header ("MarkerFile=..."), beside it.
std::string BrainVisionMarkerFile(const std::string& sHeader) {
  std::ifstream in(sHeader, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The prefix is 11 characters long, and the first line that carries it decides. An empty
    // result means no marker file, which GetEvents treats as a recording without events.
    if (line.compare(0, 11, "MarkerFile=") == 0) {
      std::string name = line.substr(11);
      if (name.empty()) return "";
      auto slash = sHeader.find_last_of('/');
      // The marker file lives beside the header; a name that climbs out of the
      // folder or is absolute is refused.
      if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
          name == ".." || name == ".")
        return "";
      // "/d/a.vhdr" with the entry "a.vmrk" gives "/d/a.vmrk"; a header path without a folder
      // gives the bare name.
      return slash == std::string::npos ? name : sHeader.substr(0, slash + 1) + name;
    }
  }
  return "";
}

// Bytes of one sample of a BioSig data type; 0 for types not read here.
std::uint32_t SampleSize(std::uint32_t nType) {
  // Indexed by type code: 3 takes 2 bytes, 16 takes 4 and 17 takes 8. Open refuses types of size
  // 0, and the type switches in ReadDirect and CalRunFor rely on that, so a type added here needs
  // a case in both.
  static const std::uint32_t kSize[18] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 0, 0, 0, 0, 0, 0, 0, 4, 8};
  if (nType < 18) return kSize[nType];
  if (nType == kInt24) return 3;  // BDF
  return 0;
}

// A header field as a message shows it: bytes that are not printable ASCII
// as '?'.
std::string Printable(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return s;
}

// A number field of an EDF/BDF header: ASCII, blank-padded (blanks before
// the number are taken too: some writers right-justify). A whole number when
// bWhole, else a decimal one, with an exponent or not. Empty when the field
// holds one (in v); else what is wrong with it, for a message.
std::string EdfNumber(const std::string& f, bool bWhole, double& v) {
  std::size_t i = 0, n = f.size();
  while (i < n && f[i] == ' ') ++i;
  while (n > i && f[n - 1] == ' ') --n;
  if (i == n) return "blank";
  const std::string sShown = Printable(f.substr(i, n - i));
  const std::string sBad = "\"" + sShown + "\" is not " + (bWhole ? "a whole number" : "a number");
  const std::size_t iStart = i;
  if (f[i] == '+' || f[i] == '-') ++i;
  std::size_t nDigits = 0;
  for (; i < n && std::isdigit(static_cast<unsigned char>(f[i])); ++i) ++nDigits;
  if (!bWhole && i < n && f[i] == '.')
    for (++i; i < n && std::isdigit(static_cast<unsigned char>(f[i])); ++i) ++nDigits;
  if (nDigits == 0) return sBad;
  if (!bWhole && i < n && (f[i] == 'e' || f[i] == 'E')) {
    ++i;
    if (i < n && (f[i] == '+' || f[i] == '-')) ++i;
    std::size_t nExp = 0;
    for (; i < n && std::isdigit(static_cast<unsigned char>(f[i])); ++i) ++nExp;
    if (nExp == 0) return sBad;
  }
  if (i != n) return sBad;
  v = std::strtod(f.substr(iStart, n - iStart).c_str(), nullptr);
  if (!std::isfinite(v)) return "\"" + sShown + "\" is out of range";
  return "";
}

// A header field without the blanks around it.
std::string Trimmed(const std::string& f) {
  const std::size_t i = f.find_first_not_of(' ');
  return i == std::string::npos ? "" : f.substr(i, f.find_last_not_of(' ') - i + 1);
}

// The parts of an EDF+ header field between the separators, as BioSig splits
// them (runs of the separator count as one; a 0 byte ends the field).
std::vector<std::string> Subfields(const std::string& s, char sep) {
  std::vector<std::string> v;
  const std::size_t n = std::min(s.size(), s.find('\0'));
  std::size_t i = 0;
  while (i < n) {
    while (i < n && s[i] == sep) ++i;
    std::size_t j = i;
    while (j < n && s[j] != sep) ++j;
    if (j > i) v.push_back(s.substr(i, j - i));
    i = j;
  }
  return v;
}

// A date subfield of an EDF+ header that BioSig reads as day, month and
// year ("dd-MMM-yyyy"); true when it has those three parts.
bool HasThreeDateParts(const std::string& s) { return Subfields(s, '-').size() >= 3; }

// Checks an EDF or BDF file (EDF+ and BDF+ included) before BioSig opens it:
// BioSig 2.5 crashes on headers that break the format's rules (divisions by
// zero on blank samples-per-record fields, reads out of bounds on
// annotation signals that hold too few bytes or do not end their lists,
// null pointers on EDF+ date subfields that are cut short), and reads the
// annotations of a file cut short past its end. Files of other formats are
// left to BioSig.
void CheckEdfHeader(const std::string& sPath, const std::string& sPrefix) {
  std::ifstream in(sPath, std::ios::binary);
  std::string h(256, '\0');
  in.read(h.data(), 256);
  const std::streamsize nGot = in.gcount();
  const bool bEdf = nGot >= 8 && h.compare(0, 8, "0       ") == 0;
  const bool bBdf = nGot >= 8 && static_cast<unsigned char>(h[0]) == 0xFF && h.compare(1, 7, "BIOSEMI") == 0;
  if (!bEdf && !bBdf) return;
  const std::string sFile = sPrefix + sPath + ": ";
  if (nGot < 256) throw ecError(sFile + "the header is damaged or cut short");
  auto damaged = [&](const std::string& sWhat, const std::string& sProblem) {
    return ecError(sFile + "the header is damaged (" + sWhat + ": " + sProblem + ")");
  };
  auto number = [&](std::size_t at, std::size_t len, bool bWhole, const std::string& sWhat) {
    double v = 0;
    const std::string sProblem = EdfNumber(h.substr(at, len), bWhole, v);
    if (!sProblem.empty()) throw damaged(sWhat, sProblem);
    return v;
  };
  const double dSig = number(252, 4, true, "number of signals");
  if (dSig < 1) throw damaged("number of signals", std::to_string(static_cast<long long>(dSig)));
  const long long nSig = static_cast<long long>(dSig);
  const long long nHead = 256 * (nSig + 1);
  const double dHeadField = number(184, 8, true, "header length");
  if (dHeadField != static_cast<double>(nHead))
    throw damaged("header length", std::to_string(static_cast<long long>(dHeadField)) + " bytes, " +
                                       std::to_string(nSig) + " signals take " +
                                       std::to_string(nHead));
  const long long nRec = static_cast<long long>(number(236, 8, true, "number of data records"));
  (void)number(244, 8, false, "duration of a data record");
  // BioSig reads the patient's birthdate and the start date of an EDF+
  // file's identification fields; the format writes "X" for one not known.
  if (h.compare(192, 4, "EDF+") == 0) {
    const std::vector<std::string> vPatient = Subfields(h.substr(8, 80), ' ');
    if (vPatient.size() == 2) throw damaged("patient field", "no birthdate");
    if (vPatient.size() > 2 && vPatient[2].size() == 11 && !HasThreeDateParts(vPatient[2]))
      throw damaged("patient field",
                    "the birthdate \"" + Printable(vPatient[2]) + "\" is not dd-MMM-yyyy");
    const std::vector<std::string> vRecording = Subfields(h.substr(88, 80), ' ');
    if (!vRecording.empty() && vRecording[0] == "Startdate") {
      if (vRecording.size() < 2) throw damaged("recording field", "no start date");
      if (vRecording[1] != "X" && !HasThreeDateParts(vRecording[1]))
        throw damaged("recording field",
                      "the start date \"" + Printable(vRecording[1]) + "\" is not dd-MMM-yyyy");
    }
  }
  std::error_code ec;
  const std::uintmax_t nSize = std::filesystem::file_size(sPath, ec);
  if (ec || nSize < static_cast<std::uintmax_t>(nHead))
    throw ecError(sFile + "the recording is truncated (" + std::to_string(ec ? 0 : nSize) +
                  " bytes, the header alone takes " + std::to_string(nHead) + ")");
  h.resize(static_cast<std::size_t>(nHead));
  in.read(h.data() + 256, static_cast<std::streamsize>(nHead) - 256);
  const std::size_t ns = static_cast<std::size_t>(nSig);
  const std::uint64_t nSampleBytes = bBdf ? 3 : 2;
  struct Annotations {
    std::uint64_t iOffset, nBytes;  // in a data record
  };
  std::vector<Annotations> vAnn;
  std::uint64_t nRecordBytes = 0;
  for (std::size_t i = 0; i < ns; ++i) {
    const std::string sSig = " of signal " + std::to_string(i + 1);
    const std::size_t at = 256 + 8 * i;
    (void)number(at + 104 * ns, 8, false, "physical minimum" + sSig);
    (void)number(at + 112 * ns, 8, false, "physical maximum" + sSig);
    const double dDigMin = number(at + 120 * ns, 8, false, "digital minimum" + sSig);
    const double dDigMax = number(at + 128 * ns, 8, false, "digital maximum" + sSig);
    if (!(dDigMin < dDigMax))
      throw damaged("digital range" + sSig, "the minimum " + Trimmed(h.substr(at + 120 * ns, 8)) +
                                                " is not below the maximum " +
                                                Trimmed(h.substr(at + 128 * ns, 8)));
    const double dSPR = number(at + 216 * ns, 8, true, "samples per record" + sSig);
    if (dSPR < 1)
      throw damaged("samples per record" + sSig, std::to_string(static_cast<long long>(dSPR)));
    const std::uint64_t nBytes = static_cast<std::uint64_t>(dSPR) * nSampleBytes;
    const std::string sLabel = h.substr(256 + 16 * i, 16);
    if (sLabel.compare(0, 15, "EDF Annotations") == 0 ||
        sLabel.compare(0, 15, "BDF Annotations") == 0) {
      // Every record starts with its time-keeping annotation: "+0", 0x14,
      // 0x14 and 0 at the least.
      if (nBytes < 5)
        throw damaged(
            "annotation signal " + std::to_string(i + 1),
            std::to_string(nBytes) + " bytes per record, too few for its time-keeping annotation");
      vAnn.push_back({nRecordBytes, nBytes});
    }
    nRecordBytes += nBytes;
  }
  if (nRecordBytes > std::numeric_limits<std::uint32_t>::max())
    throw damaged("samples per record",
                  "a data record of " + std::to_string(nRecordBytes) + " bytes");
  // A file still being written has -1 records; BioSig counts the whole
  // records that the file holds then (and for 0 records too).
  const std::uint64_t nRecInFile = (nSize - static_cast<std::uintmax_t>(nHead)) / nRecordBytes;
  if (nRec > 0) {
    const double dNeed =
        static_cast<double>(nHead) + static_cast<double>(nRec) * static_cast<double>(nRecordBytes);
    if (static_cast<double>(nSize) < dNeed)
      throw ecError(sFile + "the recording is truncated (" + std::to_string(nSize) + " bytes, " +
                    std::to_string(static_cast<long long>(dNeed)) + " expected)");
  }
  // BioSig puts an annotation signal's bytes of all records end to end and
  // reads each list up to its 0 byte, past the end for one not ended. A
  // record ends its lists with 0 (unused bytes are 0 too), so the last byte
  // of every record's annotations is 0.
  const std::uint64_t nRecRead = nRec > 0 ? static_cast<std::uint64_t>(nRec) : nRecInFile;
  for (std::uint64_t r = 0; r < nRecRead && !vAnn.empty(); ++r)
    for (const Annotations& a : vAnn) {
      char c = 0;
      in.seekg(static_cast<std::streamoff>(static_cast<std::uint64_t>(nHead) + r * nRecordBytes +
                                           a.iOffset + a.nBytes - 1));
      if (!in.get(c)) throw ecError(sFile + "cannot read data record " + std::to_string(r + 1));
      if (c != '\0')
        throw ecError(sFile + "data record " + std::to_string(r + 1) +
                      " holds an unfinished annotation");
    }
  // BioSig takes a file whose first page holds this maker's name, before
  // any 0 byte, for that maker's own format, and crashes reading it so.
  std::string sStart(4096, '\0');
  in.clear();
  in.seekg(0);
  in.read(sStart.data(), static_cast<std::streamsize>(sStart.size()));
  sStart.resize(static_cast<std::size_t>(in.gcount()));
  sStart.resize(std::min(sStart.size(), sStart.find('\0')));
  if (sStart.find("ALPHA-TRACE-MEDICAL") != std::string::npos)
    throw ecError(
        sFile +
        "BioSig would read this file as another format (it holds the text ALPHA-TRACE-MEDICAL "
        "near its start)");
}

// The annotation signal of an EDF+ or BDF+ file (there may be several).
bool IsAnnotationSignal(const CHANNEL_TYPE* ch) {
  const std::string sLabel = ch->Label;
  return sLabel.compare(0, 15, "EDF Annotations") == 0 ||
         sLabel.compare(0, 15, "BDF Annotations") == 0;
}

}  // namespace

std::unique_ptr<ecBiosigSource> ecBiosigSource::Open(const std::string& sPath) {
  static const std::string sPrefix = "[ecBiosigSource::Open] ";
  {
    std::ifstream probe(sPath, std::ios::binary);
    if (!probe) throw ecError(sPrefix + sPath + ": cannot open the recording");
  }
  CheckEdfHeader(sPath, sPrefix);
  std::unique_ptr<ecBiosigSource> p(new ecBiosigSource());
  p->m_sPath = sPath;
  const BiosigApi& bs = BiosigFor(sPrefix, sPath);
  HDRTYPE* hdr = nullptr;
  {
    // BioSig prints warnings about damaged files to stderr; what matters
    // reaches the user in our own message instead.
    QuietStderr quiet;
    hdr = bs.Open(sPath.c_str(), "r", nullptr);
  }
  if (hdr == nullptr) throw ecError(sPrefix + sPath + ": the recording cannot be read");
  p->m_pHdr = hdr;
  // The message is taken before serror2, which clears it.
  if (hdr->AS.B4C_ERRNUM != 0) {
    if (hdr->TYPE == unknown) throw ecError(sPrefix + sPath + ": unknown recording format");
    std::string sMsg = hdr->AS.B4C_ERRMSG != nullptr ? hdr->AS.B4C_ERRMSG : "";
    while (!sMsg.empty() && std::isspace(static_cast<unsigned char>(sMsg.back()))) sMsg.pop_back();
    if (sMsg.empty()) sMsg = "error " + std::to_string(hdr->AS.B4C_ERRNUM);
    throw ecError(sPrefix + sPath + ": the recording cannot be read (" + sMsg + ")");
  }
  if (bs.Error(hdr)) throw ecError(sPrefix + sPath + ": the recording cannot be read");
  const char* fmt = bs.FileType(hdr->TYPE);
  p->m_sFormat = fmt ? fmt : "unknown";
  if (hdr->TYPE == unknown || hdr->TYPE == noFile)
    throw ecError(sPrefix + sPath + ": unknown recording format");

  p->m_dRate = hdr->SampleRate;
  if (!(p->m_dRate > 0) || !std::isfinite(p->m_dRate))
    throw ecError(sPrefix + sPath + ": the recording has no valid sampling rate");
  p->m_nSPR = static_cast<int>(hdr->SPR);
  if (p->m_nSPR < 1) throw ecError(sPrefix + sPath + ": the recording has no samples per record");

  // EDF, BDF and GDF records hold each channel's samples side by side, so
  // they are read directly (see below).
  const bool bDirect =
      hdr->TYPE == GDF || hdr->TYPE == GDF1 || hdr->TYPE == EDF || hdr->TYPE == BDF;
  if (bDirect) {
    // BioSig's samples per record are a common multiple of all channels'
    // (and its rate the matching one); the first data channel's rate is the
    // recording's.
    for (int c = 0; c < hdr->NS; ++c) {
      const CHANNEL_TYPE* ch = hdr->CHANNEL + c;
      if (ch->OnOff == 2 || ch->SPR == 0 || IsAnnotationSignal(ch)) continue;
      p->m_nSPR = static_cast<int>(ch->SPR);
      p->m_dRate = hdr->SampleRate * ch->SPR / hdr->SPR;
      break;
    }
  }

  for (int c = 0; c < hdr->NS; ++c) {
    CHANNEL_TYPE* ch = hdr->CHANNEL + c;
    if (ch->OnOff == 2) {  // a time axis, not data
      ch->OnOff = 0;
      continue;
    }
    // Channels at another rate and the annotation signals of EDF+/BDF+ are
    // left out.
    if (ch->SPR != static_cast<std::uint32_t>(p->m_nSPR) || IsAnnotationSignal(ch)) {
      ch->OnOff = 0;
      continue;
    }
    ch->OnOff = 1;
    p->m_vChannelIndex.push_back(c);
    p->m_vLabels.emplace_back(ch->Label);
    const char* u = bs.Unit(ch->PhysDimCode);
    p->m_vUnits.emplace_back(u ? u : "");
  }
  if (p->m_vLabels.empty()) throw ecError(sPrefix + sPath + ": the recording has no data channels");

  const double dSamples = static_cast<double>(hdr->NRec) * p->m_nSPR;
  if (hdr->NRec <= 0) throw ecError(sPrefix + sPath + ": the recording holds no samples");
  if (dSamples > std::numeric_limits<int>::max())
    throw ecError(sPrefix + sPath + ": the recording is longer than 2^31 samples");
  p->m_nSamples = static_cast<int>(dSamples);
  hdr->FLAG.UCAL = 0;
  hdr->FLAG.ROW_BASED_CHANNELS = 0;
  hdr->FLAG.OVERFLOWDETECTION = 0;

  // Data records of EDF, BDF and GDF are read directly: BioSig 2.5's sread
  // crashes on reads that jump about such files (EDF+ files with several
  // annotation signals included).
  if (bDirect) {
    p->m_bDirect = true;
    p->m_nHeadLen = hdr->HeadLen;
    p->m_nBytesPerRecord = hdr->AS.bpb;
    for (int c : p->m_vChannelIndex) {
      const CHANNEL_TYPE* ch = hdr->CHANNEL + c;
      const std::uint32_t nSize = SampleSize(ch->GDFTYP);
      if (nSize == 0)
        throw ecError(sPrefix + sPath + ": channel " + ch->Label + " has an unsupported data type (" +
                      std::to_string(ch->GDFTYP) + ")");
      if (static_cast<std::uint64_t>(ch->bi) + static_cast<std::uint64_t>(ch->SPR) * nSize >
          p->m_nBytesPerRecord)
        throw ecError(sPrefix + sPath + ": inconsistent record layout");
      p->m_vOffset.push_back(ch->bi);
      p->m_vType.push_back(ch->GDFTYP);
      p->m_vCal.push_back(ch->Cal);
      p->m_vOff.push_back(ch->Off);
    }
    p->m_pFile = std::fopen(sPath.c_str(), "rb");
    if (p->m_pFile == nullptr) throw ecError(sPrefix + sPath + ": cannot open the recording");
  }
  // EDF, BDF and GDF announce their length in the header: a file cut short
  // would otherwise read as samples that are not there.
  if (hdr->TYPE == GDF || hdr->TYPE == GDF1 || hdr->TYPE == EDF || hdr->TYPE == BDF) {
    std::error_code ec;
    const std::uintmax_t nSize = std::filesystem::file_size(sPath, ec);
    const double dNeed = static_cast<double>(hdr->HeadLen) + static_cast<double>(hdr->NRec) * hdr->AS.bpb;
    if (ec || static_cast<double>(nSize) < dNeed)
      throw ecError(sPrefix + sPath + ": the recording is truncated (" + std::to_string(nSize) + " bytes, " +
                    std::to_string(static_cast<long long>(dNeed)) + " expected)");
  }
  if (hdr->TYPE == EDF || hdr->TYPE == BDF) p->ReadRecordOnsets();
  return p;
}

// EDF+/BDF+ annotation times count from the file's start time, and the first
// data record's onset says when the first sample was taken (not always at
// 0 s). BioSig places a continuous file's annotations as if it were; in a
// discontinuous file ("EDF+D" in the header), which stores its records end to
// end, each starting at the time its first annotation names, it marks every
// record start as a new segment and places an annotation by the record it is
// stored in, which the format does not require. So the onsets and annotations
// are read here, and an annotation is placed by its time.
void ecBiosigSource::ReadRecordOnsets() {
  static const std::string sPrefix = "[ecBiosigSource::Open] ";
  HDRTYPE* hdr = H(m_pHdr);
  char reserved[5] = {};
  if (std::fseek(m_pFile, 192, SEEK_SET) != 0 || std::fread(reserved, 1, 5, m_pFile) != 5) return;
  const std::string sKind(reserved, 5);
  const bool bContinuous = sKind == "EDF+C" || sKind == "BDF+C";
  if (!bContinuous && sKind != "EDF+D" && sKind != "BDF+D") return;
  std::vector<const CHANNEL_TYPE*> vAnn;
  for (int c = 0; c < hdr->NS; ++c)
    if (IsAnnotationSignal(hdr->CHANNEL + c)) vAnn.push_back(hdr->CHANNEL + c);
  if (vAnn.empty()) {
    if (bContinuous) return;  // no annotations; nothing to place
    throw ecError(sPrefix + m_sPath + ": a discontinuous file without an annotation signal");
  }
  const std::uint64_t nSampleBytes = hdr->TYPE == BDF ? 3 : 2;
  for (const CHANNEL_TYPE* ann : vAnn)
    if (ann->SPR == 0 || static_cast<std::uint64_t>(ann->bi) + ann->SPR * nSampleBytes > m_nBytesPerRecord)
      throw ecError(sPrefix + m_sPath + ": inconsistent record layout");
  const double dRecDur = m_nSPR / m_dRate;
  bool bOnset = false;  // a continuous file's first onset was read
  std::vector<char> buf;
  for (std::int64_t r = 0; r < hdr->NRec; ++r) {
    const std::string sRecord = ": data record " + std::to_string(r + 1);
    for (std::size_t a = 0; a < vAnn.size(); ++a) {
      const std::uint64_t nBytes = vAnn[a]->SPR * nSampleBytes;
      buf.assign(nBytes + 1, '\0');  // the extra 0 ends every number and text
      const std::uint64_t iPos = m_nHeadLen + static_cast<std::uint64_t>(r) * m_nBytesPerRecord + vAnn[a]->bi;
      if (std::fseek(m_pFile, static_cast<long>(iPos), SEEK_SET) != 0 ||
          std::fread(buf.data(), 1, nBytes, m_pFile) != nBytes)
        throw ecError(sPrefix + m_sPath + ": cannot read" + sRecord);
      // Time-stamped annotation lists: onset [0x15 duration] 0x14, then texts
      // each ended by 0x14, then 0; unused bytes are 0.
      const char* q = buf.data();
      const char* const end = buf.data() + nBytes;
      bool bFirst = a == 0;
      while (q < end) {
        if (*q == '\0') {
          ++q;
          continue;
        }
        char* pEnd = nullptr;
        const double t = std::strtod(q, &pEnd);
        if ((*q != '+' && *q != '-') || pEnd == q || !std::isfinite(t))
          throw ecError(sPrefix + m_sPath + sRecord + " holds a malformed annotation");
        double dur = 0;
        if (*pEnd == '\x15') {
          const char* d = pEnd + 1;
          dur = std::strtod(d, &pEnd);
          if (pEnd == d || !std::isfinite(dur) || dur < 0)
            throw ecError(sPrefix + m_sPath + sRecord + " holds a malformed annotation duration");
        }
        if (*pEnd != '\x14') throw ecError(sPrefix + m_sPath + sRecord + " holds a malformed annotation");
        q = pEnd + 1;
        if (bFirst && !bContinuous) {  // the record's onset
          if (r > 0 && std::fabs(t - (m_vRecordOnset.back() + dRecDur)) > 0.5 / m_dRate)
            m_vGapSample.push_back(static_cast<int>(r * m_nSPR));
          m_vRecordOnset.push_back(t);
        } else if (bFirst && r == 0) {
          // The records of a continuous file follow each other: the first
          // one's onset places them all.
          m_dFirstOnset = t;
          bOnset = true;
        }
        while (q < end && *q != '\0') {
          const char* e = static_cast<const char*>(std::memchr(q, '\x14', static_cast<std::size_t>(end - q)));
          if (e == nullptr) throw ecError(sPrefix + m_sPath + sRecord + " holds an unfinished annotation");
          if (e > q) m_vAnnotation.push_back({t, dur, std::string(q, e)});
          q = e + 1;
        }
        bFirst = false;
      }
      if (a == 0 && (bContinuous ? r == 0 && !bOnset
                                 : static_cast<std::int64_t>(m_vRecordOnset.size()) != r + 1))
        throw ecError(sPrefix + m_sPath + sRecord + " does not start with its onset");
    }
  }
  m_bOwnAnnotations = true;
  m_bContinuous = bContinuous;
}

// Reads one whole record at a time and converts the part that was asked for. The caller must have
// clipped nCount to the recording, since it is also the spacing of the channels in pOut.
int ecBiosigSource::ReadDirect(int iFirst, int nCount, float* pOut) {
  const int nChan = NumChannels();
  const std::uint64_t nSPR = static_cast<std::uint64_t>(m_nSPR);
  int iDone = 0;
  m_vRaw.resize(m_nBytesPerRecord);
  while (iDone < nCount) {
    const std::uint64_t iSamp = static_cast<std::uint64_t>(iFirst + iDone);
    // With 256 samples per record, sample 300 is sample 44 of record 1 (counted from 0), and 212
    // samples can be taken from that record.
    const std::uint64_t iRec = iSamp / nSPR, iOff = iSamp % nSPR;
    if (std::fseek(m_pFile, static_cast<long>(m_nHeadLen + iRec * m_nBytesPerRecord), SEEK_SET) != 0) break;
    // An incomplete record ends the read, and the samples converted so far are reported.
    if (std::fread(m_vRaw.data(), 1, m_vRaw.size(), m_pFile) != m_vRaw.size()) break;
    const int nTake = static_cast<int>(std::min<std::uint64_t>(nSPR - iOff, static_cast<std::uint64_t>(nCount - iDone)));
    for (int c = 0; c < nChan; ++c) {
      const unsigned char* base = m_vRaw.data() + m_vOffset[c];
      float* dst = pOut + static_cast<std::size_t>(c) * nCount + iDone;
      const double cal = m_vCal[c], off = m_vOff[c];
      for (int k = 0; k < nTake; ++k) {
        const std::uint64_t i = iOff + static_cast<std::uint64_t>(k);
        double v = 0;
        // The values are fetched with memcpy because an offset inside the record need not be
        // aligned for the type.
        switch (m_vType[c]) {
          case 1: { int8_t x; std::memcpy(&x, base + i, 1); v = x; break; }
          case 2: { uint8_t x; std::memcpy(&x, base + i, 1); v = x; break; }
          case 3: { int16_t x; std::memcpy(&x, base + 2 * i, 2); v = x; break; }
          case 4: { uint16_t x; std::memcpy(&x, base + 2 * i, 2); v = x; break; }
          case 5: { int32_t x; std::memcpy(&x, base + 4 * i, 4); v = x; break; }
          case 6: { uint32_t x; std::memcpy(&x, base + 4 * i, 4); v = x; break; }
          case 7: { int64_t x; std::memcpy(&x, base + 8 * i, 8); v = static_cast<double>(x); break; }
          case 8: { uint64_t x; std::memcpy(&x, base + 8 * i, 8); v = static_cast<double>(x); break; }
          case 16: { float x; std::memcpy(&x, base + 4 * i, 4); v = x; break; }
          case kInt24: {
            const unsigned char* b = base + 3 * i;
            std::int32_t x = static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16));
            if (x & 0x800000) x -= 0x1000000;
            v = x;
            break;
          }
          // Open let through only types with a size in SampleSize, so type 17, an 8-byte double,
          // is the one left for this branch.
          default: { double x; std::memcpy(&x, base + 8 * i, 8); v = x; break; }
        }
        dst[k] = static_cast<float>(v * cal + off);
      }
    }
    iDone += nTake;
  }
  return iDone;
}

namespace {
// Converts n values of one channel lying side by side: float(v * cal + off),
// as ReadDirect computes it; v + off when cal is exactly 1 (the same number).
using CalRun = void (*)(const unsigned char* src, float* dst, int n, double cal, double off);

// One instance per raw type moves the choice of type out of the inner loop, where ReadDirect makes
// it for each sample.
template <class Raw>
void CalRunOf(const unsigned char* src, float* dst, int n, double cal, double off) {
  if (cal == 1.0) {
    for (int k = 0; k < n; ++k)
      dst[k] = static_cast<float>(ecSampleRows::Load<Raw>(src + k * sizeof(Raw)) + off);
  } else {
    for (int k = 0; k < n; ++k)
      dst[k] = static_cast<float>(ecSampleRows::Load<Raw>(src + k * sizeof(Raw)) * cal + off);
  }
}

// Signed 24-bit little-endian (BDF).
inline double LoadInt24(const unsigned char* b) {
  std::int32_t x = static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16));
  // Bit 23 is the sign. The bytes FF FF FF give 0xFFFFFF, and subtracting 0x1000000 makes it -1.
  if (x & 0x800000) x -= 0x1000000;
  return x;
}

void Int24Run(const unsigned char* src, float* dst, int n, double cal, double off) {
  if (cal == 1.0) {
    for (int k = 0; k < n; ++k) dst[k] = static_cast<float>(LoadInt24(src + 3 * k) + off);
  } else {
    for (int k = 0; k < n; ++k) dst[k] = static_cast<float>(LoadInt24(src + 3 * k) * cal + off);
  }
}

// Has to map type codes exactly as the switch in ReadDirect does, or Read and ReadRows would
// return different values for the same samples.
CalRun CalRunFor(std::uint32_t nType) {
  switch (nType) {
    case 1:
      return &CalRunOf<std::int8_t>;
    case 2:
      return &CalRunOf<std::uint8_t>;
    case 3:
      return &CalRunOf<std::int16_t>;
    case 4:
      return &CalRunOf<std::uint16_t>;
    case 5:
      return &CalRunOf<std::int32_t>;
    case 6:
      return &CalRunOf<std::uint32_t>;
    case 7:
      return &CalRunOf<std::int64_t>;
    case 8:
      return &CalRunOf<std::uint64_t>;
    case 16:
      return &CalRunOf<float>;
    case kInt24:
      return &Int24Run;
    default:
      return &CalRunOf<double>;
  }
}
}  // namespace

// Loads the records that cover the request as one chunk and converts just the selected channels
// straight into the caller's rows. Formats without direct access take the base version, which goes
// through Read and BioSig.
int ecBiosigSource::ReadRows(int iFirst, int nCount, float* const* ppRows, const int* piChan,
                             int nSel) {
  if (!m_bDirect) return ecRecordingSource::ReadRows(iFirst, nCount, ppRows, piChan, nSel);
  const int n =
      CheckRowRequest(iFirst, nCount, ppRows, piChan, nSel, "[ecBiosigSource::ReadRows] ");
  if (n == 0 || nSel == 0) return n;
  const std::uint64_t nSPR = static_cast<std::uint64_t>(m_nSPR);
  // With 256 samples per record, 500 samples from 300 lie in records 1 to 3. The chunk then has 3
  // records, and iSkip is 300 - 256 = 44. The - 1 for the last record relies on n being at least
  // 1.
  const std::uint64_t iRec0 = static_cast<std::uint64_t>(iFirst) / nSPR;
  const std::uint64_t iRecLast =
      (static_cast<std::uint64_t>(iFirst) + static_cast<std::uint64_t>(n) - 1) / nSPR;
  // The file was checked to hold every record, so the chunk is bounded by it.
  const int nRec = static_cast<int>(iRecLast - iRec0 + 1);
  const std::uint64_t nBpr = m_nBytesPerRecord;
  unsigned char* raw = m_RowChunk.Get(static_cast<std::size_t>(nRec * nBpr), m_sPath);
  const std::uint64_t iSkip =
      static_cast<std::uint64_t>(iFirst) - iRec0 * nSPR;  // samples before iFirst
  const std::size_t nS = static_cast<std::size_t>(nSel);
  // Type, offset, size and calibration are looked up once per selected row, so the conversion
  // below does not go back to the channel tables.
  std::vector<CalRun> vRun(nS);
  std::vector<std::uint64_t> vByte(nS), vSize(nS);
  std::vector<double> vCal(nS), vOff(nS);
  for (std::size_t i = 0; i < nS; ++i) {
    const std::size_t c = static_cast<std::size_t>(piChan[i]);
    vRun[i] = CalRunFor(m_vType[c]);
    vByte[i] = m_vOffset[c];
    vSize[i] = SampleSize(m_vType[c]);
    vCal[i] = m_vCal[c];
    vOff[i] = m_vOff[c];
  }
  const int fd = fileno(m_pFile);
  const int nRecGot = ecSampleRows::ReadAndConvert(
      nRec, static_cast<std::size_t>(nBpr), raw,
      [&](int r0, int nR, unsigned char* dst) {
        // r0 counts records within the chunk, so iRec0 is added to get the place in the file. The
        // position is passed with the read, so no fseek is needed.
        const std::uint64_t iAt = m_nHeadLen + (iRec0 + static_cast<std::uint64_t>(r0)) * nBpr;
        // The integer division drops a record that was only partly read, so only complete records
        // are reported.
        return static_cast<int>(
            ecPreadFile::ReadAt(fd, dst, static_cast<std::size_t>(nR * nBpr), iAt) / nBpr);
      },
      [&](int r0, int r1) {
        // The requested samples inside records [r0, r1) of the chunk.
        const std::uint64_t a =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(r0) * nSPR, iSkip);
        // Both limits count samples from the start of the chunk. With iSkip = 44 and n = 500,
        // records [0, 1) yield samples 44 to 255 and records [2, 3) yield 512 to 543.
        const std::uint64_t b =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(r1) * nSPR, iSkip + n);
        // Goes record by record, because a channel's samples lie side by side only within one
        // record.
        for (std::uint64_t iSamp = a; iSamp < b;) {
          const std::uint64_t iRec = iSamp / nSPR, iOff = iSamp % nSPR;
          const int nTake = static_cast<int>(std::min<std::uint64_t>(nSPR - iOff, b - iSamp));
          const unsigned char* rec = raw + iRec * nBpr;
          // Position in the output row: chunk sample 44 lands at index 0 in the example above. It
          // depends on the sample alone, so different record ranges fill separate parts of the
          // rows.
          const std::size_t k = static_cast<std::size_t>(iSamp - iSkip);
          for (std::size_t j = 0; j < nS; ++j)
            vRun[j](rec + vByte[j] + iOff * vSize[j], ppRows[j] + k, nTake, vCal[j], vOff[j]);
          iSamp += static_cast<std::uint64_t>(nTake);
        }
      });
  // As ReadDirect: the samples of the complete records read.
  const std::uint64_t nAvail = static_cast<std::uint64_t>(nRecGot) * nSPR;
  // If only the first of the 3 records could be read, 256 - 44 = 212 samples count. When the
  // records end before iFirst, the result is 0 and the subtraction, which would wrap around, is
  // not made.
  return nAvail <= iSkip ? 0
                         : static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n),
                                                                    nAvail - iSkip));
}

ecBiosigSource::~ecBiosigSource() {
  if (m_pFile) std::fclose(m_pFile);
  if (m_pHdr) {
    Biosig().Close(H(m_pHdr));
    Biosig().Destruct(H(m_pHdr));
  }
}

int ecBiosigSource::Read(int iFirst, int nCount, float* pOut) {
  HDRTYPE* hdr = H(m_pHdr);
  if (iFirst < 0 || nCount <= 0 || iFirst >= m_nSamples) return 0;
  nCount = std::min(nCount, m_nSamples - iFirst);
  if (m_bDirect) return ReadDirect(iFirst, nCount, pOut);
  const int nChan = NumChannels();
  // Whole records are read, a bounded number at a time.
  const std::size_t nRecPerRead = std::max<std::size_t>(1, (1u << 16) / static_cast<unsigned>(m_nSPR));
  int iDone = 0;
  while (iDone < nCount) {
    const std::size_t iSamp = static_cast<std::size_t>(iFirst + iDone);
    const std::size_t iRec = iSamp / m_nSPR;
    const std::size_t iOff = iSamp % m_nSPR;
    const std::size_t nNeed = static_cast<std::size_t>(nCount - iDone);
    const std::size_t nRecLeft = static_cast<std::size_t>(hdr->NRec) - iRec;
    const std::size_t nRec =
        std::min({nRecPerRead, (iOff + nNeed + m_nSPR - 1) / m_nSPR, nRecLeft});
    const std::size_t nGot = Biosig().ReadRecords(nullptr, iRec, nRec, hdr);
    if (nGot == 0 || Biosig().Error(hdr)) break;
    biosig_data_type* data = nullptr;
    std::size_t nRows = 0, nCols = 0;
    Biosig().DataBlock(hdr, &data, &nRows, &nCols);
    // Column-based: every channel is one column of nRows samples.
    if (data == nullptr || nCols < static_cast<std::size_t>(nChan) || nRows < nGot * m_nSPR) break;
    const std::size_t nAvail = nGot * m_nSPR;
    if (nAvail <= iOff) break;
    const std::size_t nTake = std::min(nNeed, nAvail - iOff);
    for (int c = 0; c < nChan; ++c) {
      const biosig_data_type* col = data + static_cast<std::size_t>(c) * nRows + iOff;
      float* dst = pOut + static_cast<std::size_t>(c) * nCount + iDone;
      for (std::size_t k = 0; k < nTake; ++k) dst[k] = static_cast<float>(col[k]);
    }
    iDone += static_cast<int>(nTake);
  }
  return iDone;
}

namespace {
// The events of BioSig's event table, at the recording's rate. Those named
// in pTexts (counted) are left out, once per count: an EDF+/BDF+ file's
// annotations, which are placed by our own code.
void AppendBiosigEvents(HDRTYPE* hdr, double dRate, int nSamples, ecEventList& list,
                        std::map<std::string, int>* pTexts) {
  const double dEvtRate = hdr->EVENT.SampleRate > 0 ? hdr->EVENT.SampleRate : dRate;
  const double dScale = dRate / dEvtRate;
  const std::size_t n = Biosig().EventCount(hdr);
  for (std::size_t i = 0; i < n; ++i) {
    uint16_t typ = 0, chn = 0;
    uint32_t pos = 0, dur = 0;
    const char* desc = nullptr;
    if (Biosig().Event(hdr, i, &typ, &pos, &chn, &dur, nullptr, &desc) != 0) continue;
    if (pTexts != nullptr && desc != nullptr) {
      const auto it = pTexts->find(desc);
      if (it != pTexts->end() && it->second > 0) {
        --it->second;
        continue;
      }
    }
    const long long iBegin = static_cast<long long>(std::floor(pos * dScale + 0.5));
    const long long nDur = static_cast<long long>(std::floor(dur * dScale + 0.5));
    if (iBegin < 0 || iBegin >= nSamples) continue;
    std::string sName;
    if (typ == 0x7ffe) {
      if (iBegin == 0) continue;  // the first segment starts the recording
      sName = "boundary";
    } else if (desc != nullptr && *desc != '\0') {
      sName = desc;
    } else {
      sName = std::to_string(typ);
    }
    // A marker one sample long (BrainVision's usual size 1, kept by
    // conversions) is a point, as our own marker parser reads it.
    long long nD = nDur <= 1 ? 0 : std::min<long long>(nDur, nSamples - iBegin);
    list.AppendOneEvent(ecMapAnnotation(sName, static_cast<int>(iBegin), static_cast<int>(nD)));
  }
}
}  // namespace

void ecBiosigSource::GetEvents(ecEventList& list) {
  HDRTYPE* hdr = H(m_pHdr);
  list.Clear();
  list.SetSamplingRate(static_cast<float>(m_dRate));
  const std::string ext = Ext(m_sPath);
  if (ext == "vhdr" || ext == "ahdr") {
    std::string sMarkers = BrainVisionMarkerFile(m_sPath);
    if (!sMarkers.empty()) {
      std::ifstream probe(sMarkers, std::ios::binary);
      if (probe) {
        probe.close();
        ecReadBrainVisionMarkers(sMarkers, m_nSamples, list);
      }
    }
    return;
  }
  if (!m_bOwnAnnotations) {
    AppendBiosigEvents(hdr, m_dRate, m_nSamples, list, nullptr);
    list.SortEventListInTimelyOrder("");
    return;
  }
  // EDF+/BDF+: each annotation placed by its time, counted from the first
  // record's onset in a continuous file; in a discontinuous one in the
  // record its time falls in, and one in a gap has no samples and is left
  // out. Positions stay in double until they are known to lie inside the
  // recording: an onset or duration may be any number the file writes.
  const double dHalf = 0.5 / m_dRate;
  std::map<std::string, int> texts;
  for (const Annotation& an : m_vAnnotation) {
    ++texts[an.sText];
    double dBegin = 0;
    if (m_bContinuous) {
      dBegin = std::floor((an.dOnset - m_dFirstOnset) * m_dRate + 0.5);
    } else {
      const auto it =
          std::upper_bound(m_vRecordOnset.begin(), m_vRecordOnset.end(), an.dOnset + dHalf);
      if (it == m_vRecordOnset.begin()) continue;
      const std::size_t r = static_cast<std::size_t>(it - m_vRecordOnset.begin()) - 1;
      const double dOff =
          std::max(0.0, std::floor((an.dOnset - m_vRecordOnset[r]) * m_dRate + 0.5));
      if (!(dOff < m_nSPR)) continue;  // after the record's end: in a gap or past the end
      dBegin = static_cast<double>(r) * m_nSPR + dOff;
    }
    if (!(dBegin >= 0 && dBegin < m_nSamples)) continue;
    const int iBegin = static_cast<int>(dBegin);
    const double dDur = std::floor(
        std::min(an.dDuration * m_dRate + 0.5, static_cast<double>(m_nSamples - iBegin)));
    list.AppendOneEvent(ecMapAnnotation(an.sText, iBegin, dDur <= 1 ? 0 : static_cast<int>(dDur)));
  }
  // BioSig's other events of a continuous file (the triggers of a BDF
  // Status channel) are kept; those of a discontinuous one mark every record
  // start as a new segment, so only its gaps are boundaries.
  if (m_bContinuous) AppendBiosigEvents(hdr, m_dRate, m_nSamples, list, &texts);
  for (int iGap : m_vGapSample) list.AppendOneEvent(ecMapAnnotation("boundary", iGap, 0));
  list.SortEventListInTimelyOrder("");
}

void ecBiosigConvertToGdf(const std::string& sSource, const std::string& sTarget) {
  static const std::string sPrefix = "[ecBiosigConvertToGdf] ";
  const BiosigApi& bs = BiosigFor(sPrefix, sSource);
  HDRTYPE* hdr = bs.Open(sSource.c_str(), "r", nullptr);
  if (hdr == nullptr || bs.Error(hdr)) {
    if (hdr) bs.Destruct(hdr);
    throw ecError(sPrefix + sSource + ": the recording cannot be read");
  }
  for (int c = 0; c < hdr->NS; ++c) hdr->CHANNEL[c].OnOff = 1;
  hdr->FLAG.UCAL = 0;
  hdr->FLAG.ROW_BASED_CHANNELS = 0;
  hdr->FLAG.OVERFLOWDETECTION = 0;
  const std::size_t nRec = static_cast<std::size_t>(hdr->NRec);
  if (bs.ReadRecords(nullptr, 0, nRec, hdr) != nRec || bs.Error(hdr)) {
    bs.Close(hdr);
    bs.Destruct(hdr);
    throw ecError(sPrefix + sSource + ": the samples cannot be read");
  }
  biosig_data_type* data = hdr->data.block;
  hdr->data.block = nullptr;
  bs.Close(hdr);
  hdr->TYPE = GDF;
  hdr->VERSION = 3.0;
  // Records of about one second: BioSig 2.5's GDF reader crashes on files of
  // one-sample records read at offsets far into the file. The column layout
  // of the block (every channel nRec * SPR samples) does not change.
  const std::size_t nTotal = nRec * hdr->SPR;
  std::size_t nSPR = static_cast<std::size_t>(std::max(1.0, std::floor(hdr->SampleRate)));
  while (nSPR > 1 && nTotal % nSPR != 0) --nSPR;
  hdr->SPR = static_cast<uint32_t>(nSPR);
  hdr->NRec = static_cast<nrec_t>(nTotal / nSPR);
  for (int c = 0; c < hdr->NS; ++c) hdr->CHANNEL[c].SPR = static_cast<uint32_t>(nSPR);
  for (int c = 0; c < hdr->NS; ++c) {
    CHANNEL_TYPE* ch = hdr->CHANNEL + c;
    double lo = 0, hi = 0;
    for (std::size_t k = 0; k < hdr->data.size[0]; ++k) {
      double v = data[static_cast<std::size_t>(c) * hdr->data.size[0] + k];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    ch->GDFTYP = 16;  // float32: no quantization
    ch->PhysMin = ch->DigMin = lo - 1;
    ch->PhysMax = ch->DigMax = hi + 1;
    ch->Cal = 1.0;
    ch->Off = 0.0;
  }
  if (bs.Open(sTarget.c_str(), "w", hdr) == nullptr || bs.Error(hdr)) {
    free(data);
    bs.Destruct(hdr);
    throw ecError(sPrefix + sTarget + ": the file cannot be written");
  }
  const std::size_t nRecOut = static_cast<std::size_t>(hdr->NRec);
  const std::size_t nWritten = bs.WriteRecords(data, nRecOut, hdr);
  bs.Close(hdr);
  free(data);
  const bool bFailed = nWritten != nRecOut || bs.Error(hdr);
  bs.Destruct(hdr);
  if (bFailed) throw ecError(sPrefix + sTarget + ": writing the samples failed");
}
