// ecParamAvg: the <ParamAvg_Compact> record - settings and sizes as tagged
// text, the large arrays as raw single-precision blocks in the binary stream,
// each announced by a _BINARY_ element holding its size in bytes.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"
#include "paramavg/ecParamAvg.h"

namespace {

// More polynomial terms than any single-precision design can condition: a
// record claiming them is damaged.
constexpr int kMaxRecordTerms = 1 << 16;

// Floats in their shortest form that reads back exactly: what six digits
// show for short values, more only where six would lose the value.
class Writer {
 public:
  // Put is chosen by overload: a float goes to the shortest-form version, other types to the
  // stream's own formatting. Text is not escaped, so a string value must not contain markup.
  // Returning the writer lets the calls chain.
  template <class V>
  Writer& El(const char* sName, const V& v) {
    m_os << '<' << sName << '>';
    Put(v);
    m_os << "</" << sName << '>';
    return *this;
  }
  Writer& B(const char* sName, bool b) { return El(sName, b ? 1 : 0); }
  // Adds text exactly as given, for section tags such as RhoRelated that enclose several elements.
  Writer& Raw(const std::string& s) {
    m_os << s;
    return *this;
  }
  Writer& End() {
    m_os << '\n';
    return *this;
  }
  // Hands over the text gathered so far and empties the buffer, so that one writer can serve the
  // whole record piece by piece. WriteCompact relies on this to release a block's size only after
  // the block itself was written.
  std::string Take() {
    std::string s = m_os.str();
    m_os.str(std::string());
    return s;
  }

 private:
  template <class V>
  void Put(const V& v) {
    m_os << v;
  }
  // Being a non-template, this overload wins for float arguments; a double would still take the
  // stream's six digits. For example, 0.1f becomes 0.1, while 1.0f/3 becomes 0.33333334.
  void Put(float f) {
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, f);
    // to_chars adds no terminating zero, so the length comes from the returned end pointer.
    m_os.write(buf, r.ptr - buf);
  }
  std::ostringstream m_os;
};

// Copies the values as they lie in memory, in the machine's own byte order and without a header.
// The caller must test the stream afterwards and record the size in the text.
void WriteFloats(std::ostream& os, const float* p, std::size_t n) {
  os.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n * sizeof(float)));
}

// Bytes left in the stream from its position, or -1 when it cannot tell.
long long Remaining(std::istream& is) {
  if (!is.good()) return -1;
  const std::istream::pos_type here = is.tellg();
  if (here == std::istream::pos_type(-1)) {
    // Failure flags are cleared so that the caller can still read from a stream that cannot report
    // its position.
    is.clear();
    return -1;
  }
  // Measures by seeking to the end and back; the caller's read position must be restored before
  // returning. At position 100 of a 500-byte stream the result is 400.
  is.seekg(0, std::ios::end);
  const std::istream::pos_type end = is.tellg();
  // A seek does nothing on a stream in a failed state, so the flags are cleared before going back.
  is.clear();
  is.seekg(here);
  if (end == std::istream::pos_type(-1) || !is.good()) {
    is.clear();
    is.seekg(here);
    return -1;
  }
  return static_cast<long long>(end - here);
}

// n floats into v, in pieces, so that a stream shorter than announced never
// makes us hold more than it delivered.
bool ReadFloats(std::istream& is, std::size_t n, std::vector<float>& v) {
  // A piece is 1,048,576 floats, or 4 MiB. A request for 2,500,000 floats is read as two full
  // pieces and a last one of 402,848.
  constexpr std::size_t kPiece = std::size_t(1) << 20;
  v.clear();
  std::size_t done = 0;
  while (done < n) {
    const std::size_t m = std::min(kPiece, n - done);
    // The vector grows just before each piece is read, so its size runs at most one piece ahead of
    // the data received. Existing values survive the resize.
    v.resize(done + m);
    is.read(reinterpret_cast<char*>(v.data() + done), static_cast<std::streamsize>(m * 4));
    // A short read returns false with the vector partly filled, so the contents are usable only
    // after true. A request for zero floats succeeds with an empty vector.
    if (!is || is.gcount() != static_cast<std::streamsize>(m * 4)) return false;
    done += m;
  }
  return true;
}

// Number of elements "<sTag>" in a text: a bound for counts taken from it.
std::size_t CountTags(const ecXml& x, const std::string& sTag) {
  // Returns before the text pointer is used, since a string_view needs a valid range.
  if (x.IsEmpty()) return 0;
  const std::string sOpen = "<" + sTag + ">";
  const std::string_view text(x.GetTextPtr(), static_cast<std::size_t>(x.GetTextSize()));
  std::size_t n = 0;
  // Matches the bare opening tag, case included, and resumes behind it. Searching for w therefore
  // does not count the W[k][0] tag around the list.
  for (std::size_t p = text.find(sOpen); p != std::string_view::npos;
       p = text.find(sOpen, p + sOpen.size()))
    ++n;
  return n;
}

}  // namespace

// Writes the settings first, then handles each large array in the same way: check its shape, write
// the raw block to osBinary, then put its byte count into osText. The blocks carry no offsets or
// names, so their order (latency basis, alpha sums, distributed sums, V) is part of the format and
// must match ReadCompact. An exception does not take back what either stream already received.
void ecParamAvg::WriteCompact(std::ostream& osBinary, std::ostream& osText) {
  static const std::string sPre = "[ecParamAvg::WriteCompact] ";
  Writer w;
  w.Raw("<ParamAvg_Compact>").End();
  w.B("bBasisOrd0", m_bBasisOrd0)
      .B("bKappaWeighting", m_bKappaWeighting)
      .B("bLatBasis", m_bLatBasis)
      .B("bLatReduceAPriori", m_bLatReduceAPriori)
      .B("bLogShift", m_bLogShift)
      .B("bSetKfromB", m_bSetKfromB)
      .B("bSimpleBasis", m_bSimpleBasis)
      .End();
  // These flags announce which binary blocks follow. A flag set without its array, or with one of
  // the wrong shape, makes the writer throw further down.
  w.B("b3fAlphaSum", m_b3fAlphaSum)
      .B("b4fAlphaDistrSum", m_b4fAlphaDistrSum)
      .B("bLatBasis", m_bLatBasis)
      .End();
  w.El("fGammaFWER", m_fGammaFWER).El("fKappa", m_fKappa).El("fKappaThresh", m_fKappaThresh);
  // Written only for a logarithmic shift; ReadCompact asks for it under the same condition and
  // otherwise keeps the object's own value.
  if (m_bLogShift) w.El("fShiftFrac", m_fShiftFrac);
  w.El("fThetaCR", m_fThetaCR).El("fThetaSNR", m_fThetaSNR).End();
  w.El("nChan", m_nChan)
      .El("nK", m_nK)
      .El("nLat", m_nLat)
      .El("nLatReduced", m_nLatReduced)
      .El("nN", m_nN)
      .El("nR", m_nR)
      .El("nRepl", m_nRepl)
      .El("nReplExtra", m_nReplExtra)
      .El("nRho", m_nRho)
      .End();
  w.El("sLB_Weighting", m_sLB_Weighting).End();
  // The lengths are checked before the loop indexes the vectors. The shift vector matters only
  // when shifts are written.
  if (m_nRho > 0) {
    if (m_vRhoMean.dim() < m_nRho || m_vRhoSD.dim() < m_nRho ||
        (m_bLogShift && m_vShift.dim() < m_nRho))
      throw ecError(sPre + "Technical error (m_vRhoMean, m_vRhoSD or m_vShift too short)");
    w.Raw("<RhoRelated>");
    // The values are interleaved per index: mean, SD and, if used, shift. ReadCompact fetches them
    // in this same sequence.
    for (int j = 0; j < m_nRho; ++j) {
      w.El("RhoMean", m_vRhoMean[j]).El("RhoSD", m_vRhoSD[j]);
      if (m_bLogShift) w.El("Shift", m_vShift[j]);
    }
    w.Raw("</RhoRelated>").End();
  }
  // With a single term neither list is written. On reading, kappa then becomes one 1.0 and m_W
  // keeps its former contents.
  if (m_nK > 1) {
    if (static_cast<int>(m_vfKappa.size()) == m_nK) {
      w.Raw("<vfKappa>");
      for (float f : m_vfKappa) w.El("kappa", f);
      w.Raw("</vfKappa>").End();
    } else {
      // A note takes the place of the list when the sizes disagree. ReadCompact finds no vfKappa
      // section then and falls back to 1.0 for each term.
      std::ostringstream os;
      os << "<NOTE>m_nK = " << m_nK << ", m_vfKappa.size() = " << m_vfKappa.size() << "</NOTE>";
      w.Raw(os.str()).End();
    }
    // Only the first column is stored, so a restored m_W has nK rows and one column whatever its
    // width was before.
    if (m_W.nrow() >= m_nK && m_W.ncol() >= 1) {
      w.Raw("<W[k][0]>");
      for (int k = 0; k < m_nK; ++k) w.El("w", m_W[k][0]);
      w.Raw("</W[k][0]>").End();
    }
  }
  if (m_nR > 0 && m_vSnrLatReduce.dim() == m_nR) {
    w.Raw("<vSnrLatReduce>");
    for (int r = 0; r < m_nR; ++r) w.El("snr", m_vSnrLatReduce[r]);
    w.Raw("</vSnrLatReduce>").End();
  }
  osText << w.Take();

  if (m_bLatBasis) {
    // Negative sizes count as zero, because converting them to size_t would give huge values. With
    // the flag set, an empty basis is an error.
    const std::size_t n = static_cast<std::size_t>(m_nLat > 0 ? m_nLat : 0) *
                          static_cast<std::size_t>(m_nR > 0 ? m_nR : 0);
    if (n == 0) throw ecError(sPre + "Technical error (size<=0, m_LatBasis)");
    // The shape must match exactly, since the block is taken from data() in one run; a wider
    // matrix would put its rows at other offsets.
    if (m_LatBasis.nrow() != m_nR || m_LatBasis.ncol() != m_nLat)
      throw ecError(sPre + "Technical error (m_LatBasis dimensions)");
    WriteFloats(osBinary, m_LatBasis.data(), n);
    if (!osBinary) throw ecError(sPre + "Error writing latency basis functions");
    w.El("_BINARY_LatBasis", n * 4).End();
    osText << w.Take();
  }
  if (m_b3fAlphaSum) {
    if (m_p3fAlphaSum == nullptr) throw ecError(sPre + "Technical error (m_p3fAlphaSum==NULL)");
    const Extent* xs = SumExtent(m_p3fAlphaSum);
    // No extent for the current sums gives a count of zero, and the throw below then also protects
    // the uses of xs that follow.
    const std::size_t n = xs ? xs->Count(3) : 0;
    if (n == 0) throw ecError(sPre + "Technical error (size<=0, m_p3fAlphaSum)");
    if (xs->n[0] != m_nK || xs->n[1] != m_nChan || xs->n[2] != m_nLat)
      throw ecError(sPre + "Technical error (m_p3fAlphaSum dimensions)");
    // Writing from the first element in one call relies on the array being contiguous, with
    // latency running fastest, then channel, then term. ReadCompact copies it back in the same
    // layout.
    WriteFloats(osBinary, m_p3fAlphaSum[0][0], n);
    if (!osBinary) throw ecError(sPre + "Error writing AlphaSum");
    w.El("_BINARY_p3fAlphaSum", n * 4).End();
    osText << w.Take();
  }
  if (m_b4fAlphaDistrSum) {
    if (m_p4fAlphaDistrSum == nullptr)
      throw ecError(sPre + "Technical error (m_p4fAlphaDistrSum==NULL)");
    const std::size_t n = m_xAlphaDistrSum.Count(4);
    if (n == 0) throw ecError(sPre + "Technical error (size<=0, m_p4fAlphaDistrSum)");
    // The first dimension must equal nRepl + nReplExtra exactly, because the reader computes the
    // expected block size from these two counts.
    if (!DistrShapeOK(m_nRepl + m_nReplExtra) || m_xAlphaDistrSum.n[0] != m_nRepl + m_nReplExtra)
      throw ecError(sPre + "Technical error (m_p4fAlphaDistrSum dimensions)");
    WriteFloats(osBinary, m_p4fAlphaDistrSum[0][0][0], n);
    if (!osBinary) throw ecError(sPre + "Error writing AlphaDistrSum");
    w.El("_BINARY_p4fAlphaDistrSum", n * 4).End();
    osText << w.Take();
  }
  if (m_nRho > 0) {
    if (m_V.nrow() < 1) throw ecError(sPre + "Technical error (m_V.mtx==NULL)");
    const std::size_t n = static_cast<std::size_t>(m_nK > 0 ? m_nK : 0) * (m_nK > 0 ? m_nK : 0);
    if (n == 0) throw ecError(sPre + "Technical error (size<=0, m_V.mtx)");
    if (m_V.nrow() < m_nK || m_V.ncol() < m_nK)
      throw ecError(sPre + "Technical error (m_V.mtx dimensions)");
    // Row by row, because m_V may be larger than nK x nK. With nK = 3 and five columns, three
    // floats of each of three rows are written, 36 bytes in all, and the reader sees a packed
    // matrix.
    for (int k = 0; k < m_nK; ++k) WriteFloats(osBinary, m_V[k], static_cast<std::size_t>(m_nK));
    if (!osBinary) throw ecError(sPre + "Error writing m_V.mtx");
    w.El("_BINARY_V.mtx", n * 4).End();
    osText << w.Take();
  }
  w.Raw("</ParamAvg_Compact>").End();
  osText << w.Take();
}

// Restores a record written by WriteCompact: settings, then value lists, then binary blocks, all
// into locals; only after these checks are the members assigned. The binary stream must stand at
// the record's first block, as the blocks are consumed in sequence from there.
void ecParamAvg::ReadCompact(std::istream& isBinary, ecXml& xmlIn) {
  static const std::string sPre = "[ecParamAvg::ReadCompact] ";
  ecXml x = xmlIn.Sub("ParamAvg_Compact");
  if (x.IsEmpty()) throw ecError(sPre + "<ParamAvg_Compact> tag missing");
  // Supplies a default for flags that a record may lack; settings fetched directly with x.Get
  // calls have no such fallback.
  auto flag = [&](const char* sTag, bool bDefault) {
    return x.TagExists(sTag) ? x.GetBool(sTag) : bDefault;
  };

  // Everything is read and checked first; members change only afterwards.
  const bool b3fAlphaSum = flag("b3fAlphaSum", true);
  const bool b4fAlphaDistrSum = flag("b4fAlphaDistrSum", true);
  const bool bBasisOrd0 = flag("bBasisOrd0", true);
  const bool bSetKfromB = flag("bSetKfromB", false);
  const bool bKappaWeighting = flag("bKappaWeighting", false);
  const bool bLatBasis = flag("bLatBasis", true);
  const bool bLatReduceAPriori = flag("bLatReduceAPriori", m_bLatReduceAPriori);
  const bool bLogShift = x.GetBool("bLogShift");
  const bool bSimpleBasis = x.GetBool("bSimpleBasis");
  const float fGammaFWER = x.GetFloat("fGammaFWER");
  const float fKappa = x.GetFloat("fKappa");
  const float fKappaThresh = x.GetFloat("fKappaThresh");
  const float fShiftFrac = bLogShift ? x.GetFloat("fShiftFrac") : m_fShiftFrac;
  const float fThetaCR = x.GetFloat("fThetaCR");
  const float fThetaSNR = x.GetFloat("fThetaSNR");
  const int nChan = x.GetInt("nChan");
  const int nK = x.GetInt("nK");
  const int nLat = x.GetInt("nLat");
  const int nLatReduced = x.GetInt("nLatReduced");
  const int nN = x.GetInt("nN");
  const int nR = x.GetInt("nR");
  const int nRepl = x.GetInt("nRepl");
  const int nReplExtra = x.GetInt("nReplExtra");
  const int nRho = x.GetInt("nRho");
  // The record must agree with this object's own value, which is why m_nReplExtra is compared here
  // and not assigned with the other members.
  if (nReplExtra != m_nReplExtra)
    throw ecError(sPre + "File incompatibility error (m_nReplExtra changed)");
  if (nChan < 0 || nK < 0 || nLat < 0 || nLatReduced < 0 || nN < 0 || nR < 0 || nRepl < 0 ||
      nRho < 0)
    throw ecError(sPre + "File inconsistency (negative size)");
  // The sum is later passed as an int dimension. With nReplExtra = 1, an nRepl of 2147483647 would
  // overflow it and is refused.
  if (nRepl > std::numeric_limits<int>::max() - nReplExtra)
    throw ecError(sPre + "File inconsistency (nRepl)");
  const bool bLB = x.TagExists("sLB_Weighting");
  const std::string sLB = bLB ? x.CharacterData("sLB_Weighting") : m_sLB_Weighting;
  // A weighting is a plain name; markup in it would be written back as
  // elements of the record.
  if (sLB.find_first_of("<>&") != std::string::npos)
    throw ecError(sPre + "File inconsistency (sLB_Weighting)");

  // Values listed in the text: a count beyond the elements present would
  // only read zeros, and must not size an allocation.
  ecVector<float> vRhoMean, vRhoSD, vShift;
  if (nRho > 0) {
    x.Reset();
    ecXml rho = x.Sub("RhoRelated");
    if (rho.IsEmpty()) throw ecError(sPre + "<RhoRelated> section missing");
    if (CountTags(rho, "RhoMean") < static_cast<std::size_t>(nRho))
      throw ecError(sPre + "File inconsistency (RhoRelated size)");
    vRhoMean.resize(nRho);
    vRhoSD.resize(nRho);
    vShift.resize(nRho);
    for (int j = 0; j < nRho; ++j) {
      vRhoMean[j] = rho.GetFloatNext("RhoMean");
      vRhoSD[j] = rho.GetFloatNext("RhoSD");
      if (bLogShift) vShift[j] = rho.GetFloatNext("Shift");
    }
  }
  std::vector<float> vfKappa;
  {
    x.Reset();
    ecXml kap = x.Sub("vfKappa");
    if (!kap.IsEmpty()) {
      if (CountTags(kap, "kappa") < static_cast<std::size_t>(nK))
        throw ecError(sPre + "File inconsistency (vfKappa size)");
      for (int k = 0; k < nK; ++k) vfKappa.push_back(kap.GetFloatNext("kappa"));
    } else {
      // No list (a first-order record, or a note of mismatching sizes): one
      // 1.0 per term, for no more terms than the record can hold elsewhere.
      if (nK > kMaxRecordTerms) throw ecError(sPre + "File inconsistency (nK)");
      vfKappa.assign(static_cast<std::size_t>(nK), 1.0f);
    }
  }
  bool bW = false;
  ecMatrix<float> W;
  // bW stays false when there is one term or no list, and m_W is then left untouched.
  if (nK > 1) {
    x.Reset();
    ecXml wx = x.Sub("W[k][0]");
    if (!wx.IsEmpty()) {
      if (CountTags(wx, "w") < static_cast<std::size_t>(nK))
        throw ecError(sPre + "File inconsistency (W size)");
      W.resize(nK, 1);
      for (int k = 0; k < nK; ++k) W[k][0] = wx.GetFloatNext("w");
      bW = true;
    }
  }
  bool bSnr = false;
  ecVector<float> vSnr;
  {
    x.Reset();
    ecXml sx = x.Sub("vSnrLatReduce");
    if (!sx.IsEmpty() && nR > 0) {
      if (CountTags(sx, "snr") < static_cast<std::size_t>(nR))
        throw ecError(sPre + "File inconsistency (vSnrLatReduce size)");
      vSnr.resize(nR);
      for (int r = 0; r < nR; ++r) vSnr[r] = sx.GetFloatNext("snr");
      bSnr = true;
    }
  }

  // Binary blocks, in the order written. Each announced size must match the
  // record's dimensions and what the stream still holds before anything is
  // allocated or read.
  const std::uint64_t uLat = static_cast<std::uint64_t>(nLat), uR = static_cast<std::uint64_t>(nR),
                      uChan = static_cast<std::uint64_t>(nChan),
                      uK = static_cast<std::uint64_t>(nK);
  const std::uint64_t uSlots =
      static_cast<std::uint64_t>(nRepl) + static_cast<std::uint64_t>(nReplExtra);
  // Reads one announced block into v. Size 0 returns false and leaves the stream where it is; a
  // wrong size or too little data throws. For 100 latencies, 32 channels and 2 terms the expected
  // count is 6400 floats, so the text must say 25600 bytes.
  auto block = [&](const char* sTag, std::uint64_t uExpected, const char* sSizeMsg,
                   const char* sReadMsg, std::vector<float>& v) -> bool {
    const std::uint64_t uBytes = x.GetUnsignedInt(sTag);
    if (uBytes == 0) return false;
    if (uBytes != uExpected * 4) throw ecError(sPre + sSizeMsg);
    const long long nLeft = Remaining(isBinary);
    // When the remaining length is unknown (-1) this test is skipped, and the piecewise read below
    // detects a short stream instead.
    if (nLeft >= 0 && static_cast<std::uint64_t>(nLeft) < uBytes) throw ecError(sPre + sReadMsg);
    if (!ReadFloats(isBinary, static_cast<std::size_t>(uExpected), v))
      throw ecError(sPre + sReadMsg);
    return true;
  };
  std::vector<float> vLatBasis, vSum, vDistr, vV;
  // The four calls must keep this order, since each one starts where the previous block ended. A
  // cleared flag skips the call, so nothing is consumed for that array.
  const bool bReadLatBasis =
      bLatBasis && block("_BINARY_LatBasis", uLat * uR, "File inconsistency (LatBasis size)",
                         "Error reading latency basis functions", vLatBasis);
  const bool bReadSum = b3fAlphaSum && block("_BINARY_p3fAlphaSum", uLat * uChan * uK,
                                             "File inconsistency (p3fAlphaSum size)",
                                             "Error reading alpha sums", vSum);
  const bool bReadDistr =
      b4fAlphaDistrSum && block("_BINARY_p4fAlphaDistrSum", uSlots * uChan * uK * uR,
                                "File inconsistency (p4fAlphaDistrSum size)",
                                "Error reading data coefficients", vDistr);
  const bool bReadV = nRho > 0 && block("_BINARY_V.mtx", uK * uK, "File inconsistency (V.mtx size)",
                                        "Error reading m_V.mtx", vV);
  // The writer stores the matrix with every rho record; without it the
  // engine could be neither used nor written again.
  if (nRho > 0 && !bReadV) throw ecError(sPre + "File inconsistency (V.mtx missing)");

  // New arrays are built in local pointers first, so a failed allocation leaves the object's own
  // arrays in place.
  float*** pSum = nullptr;
  float**** pDistr = nullptr;
  Extent xSum, xDistr;
  if (bReadSum) {
    if (!AllocArray(pSum, xSum, nK, nChan, nLat))
      throw ecError(sPre + "Memory allocation failed (m_p3fAlphaSum1)");
    std::memcpy(pSum[0][0], vSum.data(), vSum.size() * sizeof(float));
  }
  if (bReadDistr) {
    if (!AllocArray(pDistr, xDistr, nRepl + nReplExtra, nK, nChan, nR)) {
      // The sums are not yet owned by the object, so they must be released here or they would leak
      // when the exception leaves.
      FreeArray(pSum, xSum);
      throw ecError(sPre + "Memory allocation failed (m_p4fAlphaDistrSum)");
    }
    std::memcpy(pDistr[0][0][0], vDistr.data(), vDistr.size() * sizeof(float));
  }

  m_bBasisOrd0 = bBasisOrd0;
  m_bSetKfromB = bSetKfromB;
  m_bKappaWeighting = bKappaWeighting;
  m_bLatReduceAPriori = bLatReduceAPriori;
  m_bLogShift = bLogShift;
  m_bSimpleBasis = bSimpleBasis;
  m_fGammaFWER = fGammaFWER;
  m_fKappa = fKappa;
  m_fKappaThresh = fKappaThresh;
  m_fShiftFrac = fShiftFrac;
  m_fThetaCR = fThetaCR;
  m_fThetaSNR = fThetaSNR;
  m_nChan = nChan;
  m_nK = nK;
  m_nLat = nLat;
  m_nLatReduced = nLatReduced;
  m_nN = nN;
  m_nAccumulated = nN;  // the stored sums count as a complete pass
  m_nR = nR;
  m_nRepl = nRepl;
  m_nRho = nRho;
  m_sLB_Weighting = sLB;
  if (nRho > 0) {
    m_vRhoMean = std::move(vRhoMean);
    m_vRhoSD = std::move(vRhoSD);
    m_vShift = std::move(vShift);
  }
  // Replaced in each case and exactly nK long, so a later WriteCompact with several terms writes a
  // list and not the note.
  m_vfKappa = std::move(vfKappa);
  if (bW) m_W = std::move(W);
  if (bSnr) m_vSnrLatReduce = std::move(vSnr);
  if (bReadLatBasis) {
    m_LatBasis.resize(nR, nLat);
    std::memcpy(m_LatBasis.data(), vLatBasis.data(), vLatBasis.size() * sizeof(float));
  }
  if (bReadSum) {
    // Both alternating buffers are released, and the restored sums take the first one with no
    // previous pass. AlphaMaxFDM therefore returns 1 until the next AlphaSetup turns them into the
    // previous sums.
    FreeArray(m_p3fAlphaSum1, m_xAlphaSum1);
    FreeArray(m_p3fAlphaSum2, m_xAlphaSum2);
    m_p3fAlphaSum1 = pSum;
    m_xAlphaSum1 = xSum;
    m_p3fAlphaSum = m_p3fAlphaSum1;
    m_p3fAlphaSumPrev = nullptr;
    // Marking the pass as closed makes the next AlphaSetup regard the restored sums as a complete
    // previous pass.
    m_bAlphaPassOpen = false;
    m_bAlphaSumPrevComplete = false;
    // The version rises whenever the sums change, as in AlphaSetup and AlphaAccumulate, so results
    // tied to an older number can be told apart.
    ++m_nSumVersion;
  }
  if (bReadDistr) {
    FreeArray(m_p4fAlphaDistrSum, m_xAlphaDistrSum);
    m_p4fAlphaDistrSum = pDistr;
    // The extent must move together with its pointer, because freeing and the shape checks both
    // use it.
    m_xAlphaDistrSum = xDistr;
  }
  if (bReadV) {
    // Resized to exactly nK x nK, so that the packed block can be copied in one piece.
    m_V.resize(nK, nK);
    std::memcpy(m_V.data(), vV.data(), vV.size() * sizeof(float));
  }
  // A flag claims its array only when the array is there in the record's
  // shape: a block announced with size 0 (or not at all, in older records)
  // restores nothing, and a flag left standing would make the engine fail
  // when it is used or written again.
  const Extent* xs = SumExtent(m_p3fAlphaSum);
  m_b3fAlphaSum = b3fAlphaSum && xs != nullptr && xs->n[0] == nK && xs->n[1] == nChan &&
                  xs->n[2] == nLat && xs->Count(3) > 0;
  m_b4fAlphaDistrSum = b4fAlphaDistrSum && DistrShapeOK(nRepl + nReplExtra) &&
                       m_xAlphaDistrSum.n[0] == nRepl + nReplExtra;
  // Checks the matrix the object holds now, so a basis of another shape left from earlier use does
  // not keep the flag set.
  m_bLatBasis =
      bLatBasis && nR > 0 && nLat > 0 && m_LatBasis.nrow() == nR && m_LatBasis.ncol() == nLat;
  // Coefficients are recomputed from the restored sums and m_V.
  m_bAEvaluated = false;
}
