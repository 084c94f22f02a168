// Accumulation of single channel rows: the same sums as AlphaAccumulate for
// passes without cross-products.
#include "foundation/ecError.h"
#include "paramavg/ecParamAvg.h"

bool ecParamAvg::AlphaRowsSeparable() const {
  return m_p3fAlphaSCP == nullptr && m_p3fAlphaSum != nullptr;
}

void ecParamAvg::AlphaAccumulateRow(int iOffset, int iChan, const float* pfRow) {
  const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
  const int n = m_nAccumulated + iOffset;
  const int nK = m_nK, nLat = m_nLat;
  const Extent* xs = SumExtent(m_p3fAlphaSum);
  if (pfRow == nullptr || xs == nullptr || xs->n[0] != nK || xs->n[1] != m_nChan ||
      xs->n[2] != nLat || nK < 1 || nLat < 1 || iChan < 0 || iChan >= m_nChan || iOffset < 0 ||
      m_p3fAlphaSCP != nullptr || static_cast<int>(m_vpfScratch.size()) != m_nChan ||
      m_vfScratch.size() != static_cast<std::size_t>(m_nChan) * nLat)
    throw ecError(sErr);
  if (m_bBasisOrd0 && nK == 1) {
    float* s = m_p3fAlphaSum[0][iChan];
    for (int l = 0; l < nLat; ++l) s[l] += pfRow[l];
    return;
  }
  if (n < 0 || n >= m_U.nrow() || m_U.ncol() < nK || m_W.nrow() < nK) throw ecError(sErr);
  for (int k = 0; k < nK; ++k) {
    const float w = TermWeight(n, k);
    float* s = m_p3fAlphaSum[k][iChan];
    for (int l = 0; l < nLat; ++l) s[l] += w * pfRow[l];
  }
}

void ecParamAvg::AlphaAccumulateRowsDone(int nEpoch) {
  if (nEpoch < 0) throw ecError("[ecParamAvg::AlphaAccumulate] Technical error (indexing)");
  m_nAccumulated += nEpoch;
  m_nSumVersion += nEpoch;
  if (m_nAccumulated >= m_nN) m_bAlphaPassOpen = false;
}
