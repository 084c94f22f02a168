// Data store: members, coordinate conversions, counts, unpadding, buffer
// sizing and the "DataSegmentsBasic" section of the model file.
#include "data/ecDataSegments.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string_view>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"
#include "host/ecArray.h"

namespace {
// (segment, sample) order: segment first.
bool SegLess(const Int02& a, const Int02& b) {
  // Any sample of an earlier segment comes first, so (1, 900) is less than (2, 0); the sample
  // number decides only within one segment.
  return a.i1 < b.i1 || (a.i1 == b.i1 && a.i2 < b.i2);
}

// Saturating conversion for buffer sizes: values beyond the int range, and NaN through the negated
// test, give INT_MAX, and negative values give 0.
int TruncToInt(double d) {
  if (!(d < static_cast<double>(INT_MAX))) return INT_MAX;
  if (d < 0.0) return 0;
  return static_cast<int>(d);
}
}  // namespace

ecDataSegments::ecDataSegments() = default;

ecDataSegments::~ecDataSegments() { Free(); }

// ---------------------------------------------------------------------------
// Segment starts

void ecDataSegments::RebuildSegmentStarts() {
  // Builds running totals with one extra entry for the grand total: segment lengths 100, 50 and 70
  // give 0, 100, 150, 220. Without segments the table stays empty and the conversions fall back to
  // adding up pnSamp.
  m_vSegStart.clear();
  if (nSeg < 1 || pnSamp == nullptr) return;
  m_vSegStart.resize(static_cast<std::size_t>(nSeg) + 1);
  long long acc = 0;
  for (int s = 0; s < nSeg; ++s) {
    m_vSegStart[static_cast<std::size_t>(s)] = static_cast<int>(acc);
    acc += pnSamp[s];
  }
  m_vSegStart[static_cast<std::size_t>(nSeg)] = static_cast<int>(acc);
}

// Only the number of entries is compared, so code that changes lengths in pnSamp while nSeg stays
// the same has to call RebuildSegmentStarts again.
bool ecDataSegments::HasSegmentStarts() const {
  return pnSamp != nullptr && nSeg >= 1 && m_vSegStart.size() == static_cast<std::size_t>(nSeg) + 1;
}

// The segments must be sorted by start and must not overlap. With segments 0..99 and 200..299,
// sample 150 steps back to the first one, lies past its end at 99, and yields -1.
int ecDataSegments::FindSegment(int iSamp) const {
  const std::vector<Int02>& v = intPadded.vInterval;
  // First segment that starts after iSamp; the one before it may hold iSamp.
  auto it = std::upper_bound(v.begin(), v.end(), iSamp,
                             [](int x, const Int02& seg) { return x < seg.i1; });
  if (it == v.begin()) return -1;
  --it;
  if (iSamp > it->i2) return -1;
  return static_cast<int>(it - v.begin());
}

// ---------------------------------------------------------------------------
// Coordinate conversions

Int02 ecDataSegments::Samp_to_SegSamp(int iSamp) {
  static const std::string sPrefix = "[ecDataSegments::Samp_to_SegSamp] ";
  // A sample in two segments would have no unique coordinate. bOverlapping starts out as 1, so
  // this conversion refuses to work until the store has been set up with separate segments.
  if (bOverlapping) throw ecError(sPrefix + "Nonoverlapping segments required.");
  intPadded.CheckAssumptions();
  const std::vector<Int02>& v = intPadded.vInterval;
  for (std::size_t s = 0; s < v.size(); ++s) {
    if (v[s].i1 <= iSamp && iSamp <= v[s].i2) return Int02(static_cast<int>(s), iSamp - v[s].i1);
  }
  return Int02(-1, 0);
}

int ecDataSegments::SegSamp_to_Samp(const Int02& ss) {
  static const std::string sPrefix = "[ecDataSegments::SegSamp_to_Samp] ";
  if (bOverlapping) throw ecError(sPrefix + "Nonoverlapping segments required.");
  intPadded.CheckAssumptions();
  // Only the segment index is checked, which also catches the (-1, 0) that the other conversions
  // return for "outside"; ss.i2 is added as given.
  if (ss.i1 < 0 || ss.i1 >= static_cast<int>(intPadded.vInterval.size()))
    throw ecError(sPrefix + "Technical error (invalid segment index)");
  return intPadded.vInterval[static_cast<std::size_t>(ss.i1)].i1 + ss.i2;
}

int ecDataSegments::Samp_to_Padded(int iSamp) {
  Int02 ss = Samp_to_SegSamp(iSamp);
  // A sample in the gap between two segments is an ordinary case and gives -1, whereas overlapping
  // segments make the call above throw.
  if (ss.i1 < 0) return -1;
  return SegSamp_to_Padded(ss);
}

// Unlike the opposite conversion this one throws for an index outside the padded range, because
// SegSamp_to_Samp rejects segment -1.
int ecDataSegments::Padded_to_Samp(int iPad) {
  Int02 ss = Padded_to_SegSamp(iPad);
  return SegSamp_to_Samp(ss);
}

Int02 ecDataSegments::Padded_to_SegSamp(int iPad) {
  if (iPad < 0 || pnSamp == nullptr || nSeg < 1) return Int02(-1, 0);
  if (HasSegmentStarts()) {
    if (iPad >= m_vSegStart.back()) return Int02(-1, 0);
    // The search leaves out the final total and finds the first start beyond iPad; the segment
    // before it holds the sample. With starts 0, 100, 150 and total 220, index 120 stops at 150
    // and gives segment 1, sample 20. A segment of length zero is skipped, since it shares its
    // start with its successor.
    auto it = std::upper_bound(m_vSegStart.begin(), m_vSegStart.end() - 1, iPad);
    const int s = static_cast<int>(it - m_vSegStart.begin()) - 1;
    return Int02(s, iPad - m_vSegStart[static_cast<std::size_t>(s)]);
  }
  // Same result without the table, by walking the segment lengths.
  long long before = 0;
  for (int s = 0; s < nSeg; ++s) {
    if (iPad - before < pnSamp[s]) return Int02(s, static_cast<int>(iPad - before));
    before += pnSamp[s];
  }
  return Int02(-1, 0);
}

// Inverse of Padded_to_SegSamp: with starts 0, 100 and 150, (1, 20) gives 120. The bounds are
// tested against pnSamp first, so a sample past the end of its segment gives -1 and does not run
// into the next one.
int ecDataSegments::SegSamp_to_Padded(const Int02& ss) {
  if (pnSamp == nullptr || ss.i1 < 0 || ss.i1 >= nSeg || ss.i2 < 0 || ss.i2 >= pnSamp[ss.i1])
    return -1;
  if (HasSegmentStarts()) return m_vSegStart[static_cast<std::size_t>(ss.i1)] + ss.i2;
  long long before = 0;
  for (int s = 0; s < ss.i1; ++s) before += pnSamp[s];
  return static_cast<int>(before + ss.i2);
}

Int02 ecDataSegments::SegSamp_plus_Padded(Int02 ss, int n) {
  // The sum is formed in 64 bits so that a large n cannot overflow before clamping. With 220
  // padded samples, index 210 moved by 20 becomes 219. nSampPadded is read directly here, so it
  // must have been counted already.
  long long p = static_cast<long long>(SegSamp_to_Padded(ss)) + n;
  if (p >= nSampPadded)
    p = static_cast<long long>(nSampPadded) - 1;
  else if (p < 0)
    p = 0;
  return Padded_to_SegSamp(static_cast<int>(p));
}

// c counts the samples of the entries passed so far. With entries (0, 10..89) and (1, 5..44),
// coordinate (1, 7) gives 80 - 5 + 7 = 82. Samples in the padding belong to no entry and give -1.
int ecDataSegments::SegSamp_to_Unpadded(const Int02& ss) {
  long long c = 0;
  for (const Int03& e : vUnpadTable) {
    if (e.i1 == ss.i1 && e.i2 <= ss.i2 && ss.i2 <= e.i3) return static_cast<int>(c - e.i2 + ss.i2);
    c += static_cast<long long>(e.i3) - e.i2 + 1;
  }
  return -1;
}

// Both ends are inclusive, and the comparison follows SegLess, so the range may span several
// segments.
bool ecDataSegments::IsBetween(Int02 ss1, Int02 ss2, Int02 ss3) {
  if (SegLess(ss3, ss2)) throw ecError("[ecDataSegments::IsBetween] Technical error (ss2>ss3)");
  return !SegLess(ss1, ss2) && !SegLess(ss3, ss1);
}

// ---------------------------------------------------------------------------
// Counts and names

int ecDataSegments::GetNumSamplesPadded() {
  // Zero doubles as "not counted yet", so whoever changes pnSamp must set nSampPadded back to 0 to
  // get a new count. The sum is kept in 64 bits and capped at INT_MAX.
  if (nSampPadded == 0) {
    long long n = 0;
    if (nSeg >= 1 && pnSamp != nullptr)
      for (int s = 0; s < nSeg; ++s) n += pnSamp[s];
    nSampPadded = static_cast<int>(std::min<long long>(n, INT_MAX));
  }
  return nSampPadded;
}

int ecDataSegments::GetNumSamplesUnpadded() {
  // Cached in the same way: a changed vUnpadTable needs nSampUnpadded set back to 0, or
  // CheckUnpadTable will find its total in disagreement and throw.
  if (nSampUnpadded == 0) {
    long long n = 0;
    for (const Int03& e : vUnpadTable) n += static_cast<long long>(e.i3) - e.i2 + 1;
    nSampUnpadded = static_cast<int>(std::min<long long>(n, INT_MAX));
  }
  return nSampUnpadded;
}

int ecDataSegments::GetMinSamplesPerSegment() {
  if (nSeg < 1 || pnSamp == nullptr) return 0;
  return *std::min_element(pnSamp, pnSamp + nSeg);
}

std::string ecDataSegments::GetChannelName(int i) {
  static const std::string sPrefix = "[ecDataSegments::GetChannelName ]";
  if (i < 0 || i >= static_cast<int>(vChanLabState.size()))
    throw ecError(sPrefix + "Technical error (channel index)");
  return vChanLabState[static_cast<std::size_t>(i)].GetLabel();
}

// ---------------------------------------------------------------------------
// Data access and unpadding

float ecDataSegments::GetData(int iSeg, int iChan, unsigned int iSamp) {
  const char* sMsg = "[ecDataSegments::GetData] Technical error (indexing)";
  // Reject a bad coordinate before it could move the buffer.
  if (iChan < 0 || iChan >= nChan || iSamp > static_cast<unsigned int>(INT_MAX))
    throw ecError(sMsg);
  // The cast is valid because larger values were refused above; SegSamp_to_Padded then checks
  // segment and sample.
  Int02 ss(iSeg, static_cast<int>(iSamp));
  const int p = SegSamp_to_Padded(ss);
  if (p < 0) throw ecError(sMsg);
  ConfirmDataBuffer(ss, ss);
  // ConfirmDataBuffer may have moved the window, so the position is tested against the bounds as
  // they stand now, and against the allocated width.
  if (p2fBuffer == nullptr || p < iPadBuffStart || p > iPadBuffEnd ||
      p - iPadBuffStart >= nMaxSampBuff)
    throw ecError(sMsg);
  return p2fBuffer[iChan][p - iPadBuffStart];
}

namespace {
// Checks every unpad entry against the segments and returns the total.
// Nothing is copied before the whole table is known to fit.
template <class Store>
void CheckUnpadTable(Store& ds, const std::string& sPrefix) {
  const std::string sMsg = sPrefix + "Technical error (inconsistent unpadded numbers)";
  long long total = 0;
  for (const Int03& e : ds.vUnpadTable) {
    Int02 a(e.i1, e.i2), b(e.i1, e.i3);
    const int pa = ds.SegSamp_to_Padded(a), pb = ds.SegSamp_to_Padded(b);
    // pb is -1 when the end lies outside its segment, so the second test covers that as well as a
    // reversed entry.
    if (pa < 0 || pb < pa) throw ecError(sMsg);
    total += pb - pa + 1;
  }
  // Callers size their output by GetNumSamplesUnpadded, so a differing total would make the copy
  // overrun the output or leave part of it unset.
  if (total != ds.GetNumSamplesUnpadded()) throw ecError(sMsg);
}
}  // namespace

template <class T>
static void UnpadSeries(ecDataSegments& ds, T* pUnpadded, const T* pPadded,
                        const std::string& sPrefix) {
  if (pUnpadded == nullptr || pPadded == nullptr)
    throw ecError(sPrefix + "Technical error (NULL pointers)");
  // The table check comes before the first copy, so an inconsistent table throws with the output
  // unchanged.
  CheckUnpadTable(ds, sPrefix);
  long long k = 0;
  for (const Int03& e : ds.vUnpadTable) {
    Int02 a(e.i1, e.i2);
    const int p = ds.SegSamp_to_Padded(a);
    const int n = e.i3 - e.i2 + 1;
    // Entries are laid end to end in table order: with a single padded segment and entries 10..89
    // and 95..99, the output gets 80 values and then 5.
    std::copy(pPadded + p, pPadded + p + n, pUnpadded + k);
    k += n;
  }
}

void ecDataSegments::UnpadVector(float* pUnpadded, float* pPadded) {
  UnpadSeries(*this, pUnpadded, pPadded, "[ecDataSegments::UnpadVector(float)] ");
}

void ecDataSegments::UnpadVector(double* pUnpadded, double* pPadded) {
  UnpadSeries(*this, pUnpadded, pPadded, "[ecDataSegments::UnpadVector(double)] ");
}

template <class T>
void ecDataSegments::UnpadChannelT(ecVector<T>& v, int iChan, const std::string& sPrefix) {
  ecDataSegments& ds = *this;
  if (iChan < 0 || iChan >= ds.nChan)
    throw ecError(sPrefix + "Technical error (channel index out of range)");
  CheckUnpadTable(ds, sPrefix);
  // A longer vector is accepted; elements beyond the unpadded count keep their values.
  if (v.dim() < ds.GetNumSamplesUnpadded())
    throw ecError(sPrefix + "Technical error (vector too short)");
  T* out = v.data();
  long long k = 0;
  // Entries longer than the buffer are confirmed piece by piece, each piece
  // leaving room for the baseline margin the buffer keeps ahead of it.
  const int nStep = std::max(1, ds.nMaxSampBuff - ds.nSampBaseline);
  for (const Int03& e : ds.vUnpadTable) {
    for (int a = e.i2; a <= e.i3;) {
      const int b =
          static_cast<int>(std::min<long long>(e.i3, static_cast<long long>(a) + nStep - 1));
      Int02 ssa(e.i1, a), ssb(e.i1, b);
      ConfirmDataBuffer(ssa, ssb);
      const int p = ds.SegSamp_to_Padded(ssa);
      // The offset must be taken after ConfirmDataBuffer, since a reload shifts iPadBuffStart and
      // thereby the place of every sample in the buffer.
      const float* src = ds.p2fBuffer[iChan] + (p - ds.iPadBuffStart);
      const int n = b - a + 1;
      for (int i = 0; i < n; ++i) out[k + i] = static_cast<T>(src[i]);
      k += n;
      a = b + 1;
    }
  }
}

void ecDataSegments::UnpadDataChannel(ecVector<float>& v, int iChan) {
  UnpadChannelT(v, iChan, "[ecDataSegments::UnpadDataChannel(float)] ");
}

void ecDataSegments::UnpadDataChannel(ecVector<double>& v, int iChan) {
  UnpadChannelT(v, iChan, "[ecDataSegments::UnpadDataChannel(double)] ");
}

// ---------------------------------------------------------------------------
// Set-up helpers

void ecDataSegments::SetUnpadTable(ecIntervals* pIntervals) {
  // Translates each estimation interval into one (segment, first sample, last sample) entry. The
  // segments must be in place and free of overlap, because Samp_to_SegSamp is used for both ends.
  static const std::string sPrefix = "[ecDataSegments::SetUnpadTable] ";
  vUnpadTable.clear();
  if (pIntervals == nullptr) throw ecError(sPrefix + "Technical error (pIntervals==NULL)");
  for (const Int02& iv : pIntervals->vInterval) {
    Int02 ss1 = Samp_to_SegSamp(iv.i1);
    if (ss1.i1 < 0) throw ecError(sPrefix + "Technical error (iSeg1 < 0)");
    Int02 ss2 = Samp_to_SegSamp(iv.i2);
    // An interval has to lie within one segment. An end that falls into a gap has segment -1 and
    // is refused here too.
    if (ss2.i1 != ss1.i1) throw ecError(sPrefix + "Technical error (iSeg1 != iSeg2)");
    if (ss2.i2 < ss1.i2) throw ecError(sPrefix + "Technical error (iSamp2 < iSamp1)");
    vUnpadTable.emplace_back(ss1.i1, ss1.i2, ss2.i2);
  }
}

void ecDataSegments::SetMaxSamp() {
  static const std::string sPrefix = "[ecDataSegments::SetMaxSamp] ";
  if (pCnt == nullptr) throw ecError(sPrefix + "Technical error (pCnt==NULL)");
  // Four bytes per float in each row of the two matrices a read passes through. With 64 rows in
  // both, a sample takes 512 bytes, and 100 MB allow 195312 samples.
  const long long nBytesPerSample =
      4LL * (static_cast<long long>(pCnt->ReadMatrix.nrow()) + pCnt->WorkingData.nrow());
  if (nBytesPerSample == 0) throw ecError(sPrefix + "Technical error (nBytesPerSample==0)");
  if (nMaxMB_Read < 1) throw ecError(sPrefix + "Technical error (nMaxMB_Read<1)");
  nMaxSampRead = TruncToInt(static_cast<double>(nMaxMB_Read) * 1000000.0 /
                            static_cast<double>(nBytesPerSample));
  SetMaxSampBuffer(sPrefix);
}

void ecDataSegments::SetMaxSampBuffer(const std::string& sPrefix) {
  if (nChan < 1) throw ecError(sPrefix + "Technical error (nChan<1)");
  if (nMaxMB_Buff < 1) throw ecError(sPrefix + "Technical error (nMaxMB_Buff<1)");
  // With 64 channels a sample takes 256 bytes, so 650 MB hold 2539062 samples. MB means 1000000
  // bytes here.
  nMaxSampBuff = TruncToInt(static_cast<double>(nMaxMB_Buff) * 1000000.0 / (4.0 * nChan));
  // Clearing the cached count forces a fresh one from the current segments.
  nSampPadded = 0;
  GetNumSamplesPadded();
  // A short recording needs no more than its padded samples, so the buffer shrinks to fit them.
  // Without segments it becomes 0, which AllocateData refuses.
  if (nSampPadded < nMaxSampBuff) nMaxSampBuff = nSampPadded;
  if (nMB_Baseline < 0 || nMB_Baseline > nMaxMB_Buff)
    throw ecError(sPrefix + "Technical error (nMB_Baseline<0 || nMB_Baseline>nMaxMB_Buff)");
  // Same conversion for the margin: 10 MB with 64 channels give 39062 samples.
  nSampBaseline = TruncToInt(static_cast<double>(nMB_Baseline) * 1000000.0 / (4.0 * nChan));
}

void ecDataSegments::AllocateData() {
  static const std::string sPrefix = "[ecDataSegments::AllocateData] ";
  if (nChan < 1 || nMaxSampBuff <= 0)
    throw ecError(sPrefix + "Technical error (invalid parameters)");
  // The old buffer goes first, so that the old and new ones never occupy memory together.
  ecArray::Free(p2fBuffer);
  bReload = true;
  // Left uninitialized: bReload stays set until LoadDataBuffer has filled
  // the window, and only the loaded window is ever served.
  if (!ecArray::AllocUninitialized(p2fBuffer, nChan, nMaxSampBuff))
    throw ecError(sPrefix + "Out of memory: Decrease data buffer size");
}

void ecDataSegments::Free() {
  ecArray::Free(p2fBuffer);
  ecArray::Free(pnSamp);
  // The starts are derived from pnSamp and must go with it; the window is then marked empty so
  // that nothing is served from the released buffer.
  m_vSegStart.clear();
  m_bAverage = false;
  bReload = true;
  ssBuffStart = Int02(-1, 0);
  ssBuffEnd = Int02(-1, 0);
  iPadBuffStart = 0;
  iPadBuffEnd = 0;
}

// ---------------------------------------------------------------------------
// Model-file section

void ecDataSegments::WriteXmlBasic(std::ostream& os) {
  static const std::string sPrefix = "[ecDataSegments::WriteXmlBasic] ";
  os << "<DataSegmentsBasic>\n";
  os << "<fSampRate>" << fSampRate << "</fSampRate>\n";
  os << "<nChan>" << nChan << "</nChan>\n";
  // The count and the list of labels must agree, because ReadXmlBasic refuses a count that exceeds
  // the items it finds.
  if (nChan != static_cast<int>(vChanLabState.size()))
    throw ecError(sPrefix + "Technical error (inconsistent nChan)");
  os << "<vChanLabState>\n";
  for (const ecLabeledState& ls : vChanLabState) ls.WriteXml(os);
  os << "</vChanLabState>\n";
  os << "</DataSegmentsBasic>\n";
}

void ecDataSegments::ReadXmlBasic(ecXml& xml) {
  static const std::string sPrefix = "[ecDataSegments::ReadXmlBasic] ";
  ecXml basic = xml.Sub("DataSegmentsBasic");
  if (basic.IsEmpty()) throw ecError(sPrefix + "Unable to read DataSegmentsBasic section");
  fSampRate = basic.GetFloat("fSampRate");
  nChan = basic.GetInt("nChan");
  ecXml labels = basic.Sub("vChanLabState");
  if (labels.IsEmpty()) {
    basic.Free();
    throw ecError(sPrefix + "Unable to read vChanLabState section");
  }
  // The channel count comes from the file: it must match the items present,
  // so a damaged count can neither run away nor allocate without bound.
  long long nItems = 0;
  if (labels.GetTextPtr() != nullptr && labels.GetTextSize() > 0) {
    std::string_view text(labels.GetTextPtr(), static_cast<std::size_t>(labels.GetTextSize()));
    // Counting the opening tags bounds the channel count by what the text really contains; the
    // search resumes 6 characters on, the length of the tag.
    for (std::size_t pos = text.find("<item>"); pos != std::string_view::npos;
         pos = text.find("<item>", pos + 6))
      ++nItems;
  }
  // With three items, a count of 4 or -1 is refused, while a count of 2 is accepted and two labels
  // are read.
  if (nChan < 0 || nChan > nItems) {
    const std::string sMsg = sPrefix + "Channel count (" + std::to_string(nChan) +
                             ") does not match the channel items in the vChanLabState section (" +
                             std::to_string(nItems) + ")";
    labels.Free();
    basic.Free();
    throw ecError(sMsg);
  }
  // Labels from an earlier read are dropped only now, after the count has passed, and the reserve
  // is bounded by the items found.
  vChanLabState.clear();
  vChanLabState.reserve(static_cast<std::size_t>(nChan));
  for (int c = 0; c < nChan; ++c) {
    ecLabeledState ls;
    ls.SetLabel("");
    ls.SetDataUnit("");
    ls.ReadXml(labels);
    vChanLabState.push_back(ls);
  }
  labels.Free();
  basic.Free();
}
