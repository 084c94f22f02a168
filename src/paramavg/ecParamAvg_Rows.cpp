// Accumulation of single channel rows: the same sums as AlphaAccumulate for
// passes without cross-products.
#include "foundation/ecError.h"
#include "host/ecCpuFeatures.h"
#include "paramavg/ecParamAvg.h"

namespace {

// s += x, and s += w x (the product rounded, then added: no fused
// multiply-add), element by element: the same sums at any vector width, so
// 8 floats at a time where the processor has them.
__attribute__((always_inline)) inline void AddRow(float* s, const float* x, int n) {
  for (int l = 0; l < n; ++l) s[l] += x[l];
}
__attribute__((always_inline)) inline void AddScaledRow(float* s, float w, const float* x, int n) {
  for (int l = 0; l < n; ++l) s[l] += w * x[l];
}
#if defined(__x86_64__) || defined(__i386__)
// The row loop is forced inline into this function, so it is compiled with 8-float instructions
// here while the rest of the file keeps the default instruction set. It may run only where
// ecCpu::kAvx2 holds; elsewhere the instructions are illegal.
__attribute__((target("avx2"))) void AddRowAvx2(float* s, const float* x, int n) {
  AddRow(s, x, n);
}
// The target adds avx2 but not fma, so it gives the compiler no fused instruction with which to
// merge the product and the sum into one rounding.
__attribute__((target("avx2"))) void AddScaledRowAvx2(float* s, float w, const float* x, int n) {
  AddScaledRow(s, w, x, n);
}
#endif

void AddRowAny(float* s, const float* x, int n) {
#if defined(__x86_64__) || defined(__i386__)
  if (ecCpu::kAvx2) return AddRowAvx2(s, x, n);
#endif
  AddRow(s, x, n);
}

void AddScaledRowAny(float* s, float w, const float* x, int n) {
#if defined(__x86_64__) || defined(__i386__)
  if (ecCpu::kAvx2) return AddScaledRowAvx2(s, w, x, n);
#endif
  AddScaledRow(s, w, x, n);
}

}  // namespace

// Adds one channel's row of epoch n to the sums of every term: row k of the
// sums is dst(k). The single constant term adds the row itself; otherwise
// term k adds TermWeight(n, k) times it. false when the design does not cover
// epoch n.
template <class FDst>
bool ecParamAvg::AddRowToTerms(int n, const float* pfRow, const FDst& dst) const {
  const int nK = m_nK, nLat = m_nLat;
  // The constant term needs neither m_U nor m_W, so n is not checked on this path.
  if (m_bBasisOrd0 && nK == 1) {
    AddRowAny(dst(0), pfRow, nLat);
    return true;
  }
  // Tested before the first addition, so a false return leaves every destination row untouched.
  if (n < 0 || n >= m_U.nrow() || m_U.ncol() < nK || m_W.nrow() < nK) return false;
  for (int k = 0; k < nK; ++k) AddScaledRowAny(dst(k), TermWeight(n, k), pfRow, nLat);
  return true;
}

// AccumulateSCP takes all channel rows of an epoch together, so rows can be added singly only
// after AlphaSetup(false), which leaves sums but no cross-product array.
bool ecParamAvg::AlphaRowsSeparable() const {
  return m_p3fAlphaSCP == nullptr && m_p3fAlphaSum != nullptr;
}

// Writes only row iChan of each term, so calls for different channels touch disjoint memory. The
// epoch counter stays put until AlphaAccumulateRowsDone. To round exactly as AlphaAccumulate does,
// a channel's epochs must come in ascending order.
void ecParamAvg::AlphaAccumulateRow(int iOffset, int iChan, const float* pfRow) {
  static const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
  // Epochs count from the last completed block: with 40 accumulated, offset 3 is epoch 43.
  const int n = m_nAccumulated + iOffset;
  const int nK = m_nK, nLat = m_nLat;
  const Extent* xs = SumExtent(m_p3fAlphaSum);
  // AlphaSetup sizes the sums and the scratch buffers together, so a mismatch means the dimensions
  // changed since then.
  if (pfRow == nullptr || xs == nullptr || xs->n[0] != nK || xs->n[1] != m_nChan ||
      xs->n[2] != nLat || nK < 1 || nLat < 1 || iChan < 0 || iChan >= m_nChan || iOffset < 0 ||
      m_p3fAlphaSCP != nullptr || static_cast<int>(m_vpfScratch.size()) != m_nChan ||
      m_vfScratch.size() != static_cast<std::size_t>(m_nChan) * nLat)
    throw ecError(sErr);
  if (!AddRowToTerms(n, pfRow, [&](int k) { return m_p3fAlphaSum[k][iChan]; })) throw ecError(sErr);
}

// Leaves the object's own sums alone: term k is added to ppfDst[k]. The caller supplies nK rows of
// at least nLat floats, already initialised because the values are added to them.
void ecParamAvg::AlphaAccumulateRowTo(int iOffset, const float* pfRow, float* const* ppfDst) const {
  static const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
  const int n = m_nAccumulated + iOffset;
  const int nK = m_nK, nLat = m_nLat;
  const Extent* xs = SumExtent(m_p3fAlphaSum);
  if (pfRow == nullptr || ppfDst == nullptr || xs == nullptr || xs->n[0] != nK ||
      xs->n[1] != m_nChan || xs->n[2] != nLat || nK < 1 || nLat < 1 || iOffset < 0 ||
      m_p3fAlphaSCP != nullptr || static_cast<int>(m_vpfScratch.size()) != m_nChan ||
      m_vfScratch.size() != static_cast<std::size_t>(m_nChan) * nLat)
    throw ecError(sErr);
  if (!AddRowToTerms(n, pfRow, [&](int k) { return ppfDst[k]; })) throw ecError(sErr);
}

// Call once all channels of the block are in, because later offsets count from the advanced
// position.
void ecParamAvg::AlphaAccumulateRowsDone(int nEpoch) {
  if (nEpoch < 0) throw ecError("[ecParamAvg::AlphaAccumulate] Technical error (indexing)");
  m_nAccumulated += nEpoch;
  // One step per epoch, as the same number of AlphaAccumulate calls would give.
  m_nSumVersion += nEpoch;
  // A closed pass is what lets the next AlphaSetup mark these sums as a complete previous pass.
  if (m_nAccumulated >= m_nN) m_bAlphaPassOpen = false;
}

std::size_t ecParamAvg::AlphaSumsSize() const {
  if (m_nK < 1 || m_nChan < 1 || m_nLat < 1) return 0;
  return static_cast<std::size_t>(m_nK) * m_nChan * m_nLat;
}

// Weights lie epoch by epoch: with three terms, term 1 of epoch 2 is at 2 * 3 + 1 = 7. The initial
// ones already are the answer for the single constant term.
std::vector<float> ecParamAvg::AlphaRowWeights() const {
  static const std::string sErr = "[ecParamAvg::AlphaRowWeights] Technical error (indexing)";
  const int nN = m_nN, nK = m_nK;
  if (nN < 1 || nK < 1) throw ecError(sErr);
  std::vector<float> v(static_cast<std::size_t>(nN) * nK, 1.0f);
  if (m_bBasisOrd0 && nK == 1) return v;
  if (m_U.nrow() < nN || m_U.ncol() < nK || m_W.nrow() < nK) throw ecError(sErr);
  for (int n = 0; n < nN; ++n)
    for (int k = 0; k < nK; ++k) v[static_cast<std::size_t>(n) * nK + k] = TermWeight(n, k);
  return v;
}

// Here iEpoch is absolute, not relative to m_nAccumulated. pfSums must hold AlphaSumsSize()
// floats.
void ecParamAvg::AlphaAccumulateRowInto(float* pfSums, int iEpoch, int iChan,
                                        const float* pfRow) const {
  static const std::string sErr = "[ecParamAvg::AlphaAccumulateRowInto] Technical error (indexing)";
  const int nK = m_nK, nLat = m_nLat;
  if (pfSums == nullptr || pfRow == nullptr || nK < 1 || nLat < 1 || iChan < 0 ||
      iChan >= m_nChan || iEpoch < 0 || iEpoch >= m_nN)
    throw ecError(sErr);
  const std::size_t nPlane = static_cast<std::size_t>(m_nChan) * nLat;
  // Layout is term, channel, latency. With 2 channels of 100 latencies, channel 1 of term 2 starts
  // at 100 + 2 * 200 = 500.
  float* const pfChan = pfSums + static_cast<std::size_t>(iChan) * nLat;
  if (!AddRowToTerms(iEpoch, pfRow, [&](int k) { return pfChan + k * nPlane; }))
    throw ecError(sErr);
}

// Merges a buffer filled by AlphaAccumulateRowInto. The epochs are not counted here, so
// m_nAccumulated and the open-pass flag stay as they were.
void ecParamAvg::AlphaSumsAdd(const std::vector<float>& vfSums) {
  static const std::string sErr = "[ecParamAvg::AlphaSumsAdd] Technical error (indexing)";
  const int nK = m_nK, nChan = m_nChan, nLat = m_nLat;
  const Extent* xs = SumExtent(m_p3fAlphaSum);
  if (xs == nullptr || xs->n[0] != nK || xs->n[1] != nChan || xs->n[2] != nLat ||
      vfSums.size() != AlphaSumsSize())
    throw ecError(sErr);
  const float* v = vfSums.data();
  // v advances straight through the buffer, so this loop order must match the layout that
  // AlphaAccumulateRowInto writes.
  for (int k = 0; k < nK; ++k)
    for (int c = 0; c < nChan; ++c) {
      float* s = m_p3fAlphaSum[k][c];
      for (int l = 0; l < nLat; ++l) s[l] += *v++;
    }
  ++m_nSumVersion;
}
