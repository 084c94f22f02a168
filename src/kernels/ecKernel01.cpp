// First-order kernel: occasions, storage, coefficients, regressors,
// expansion, averaging, convergence, modelling and output.
#include "kernels/ecKernel01.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <istream>
#include <ostream>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"
#include "host/ecArray.h"
#include "host/ecCpuFeatures.h"
#include "host/ecEvent.h"
#include "kernels/ecInputVariable.h"
#include "writers/ecAvgWriter.h"

namespace {
// Sample positions are computed in long long and pass this test before they are narrowed to int.
// An event at 2147483600 with an offset of 100 gives 2147483700, above INT_MAX, so its occasion is
// skipped rather than wrapped to a negative sample.
bool FitsInt(long long v) { return v >= INT_MIN && v <= INT_MAX; }
}  // namespace

template <class T>
ecKernel01<T>::~ecKernel01() {
  // While the base destructor runs, virtual calls no longer reach this class, so its own arrays
  // have to be released here.
  ReleaseArrays();
}

template <class T>
void ecKernel01<T>::ReleaseArrays() {
  ecArray::Free(m_p2W);
  ecArray::Free(m_p2H);
  ecArray::Free(m_p2H2);
  // The waveform pointers point into the buffers just released.
  m_p2HNew = nullptr;
  m_p2HOld = nullptr;
  // The extents go back to zero together with the arrays, so loops and range checks bound by them
  // cover nothing until the arrays are allocated again.
  m_nWChan = m_nWBasis = m_nHChan = m_nHSamp = 0;
}

template <class T>
void ecKernel01<T>::Free() {
  ecKernel<T>::Free();
  ReleaseArrays();
}

template <class T>
void ecKernel01<T>::Reallocate() {
  static const std::string sPrefix = "[ecKernel01::Reallocate] ";
  // Everything sized by the earlier basis goes first, including the full-to-partial map and the
  // averaging engines that the base releases. Only the coefficients are allocated again below; the
  // waveform buffers wait for the first SwapH.
  Free();
  // A kernel without a linked channel list keeps the count it already has.
  if (this->m_pvChannel != nullptr) this->m_nChan = static_cast<int>(this->m_pvChannel->size());
  m_nBasis = m_BasisFunctions.B.nrow();
  m_nSamp = m_BasisFunctions.B.ncol();
  if (this->m_nChan < 1 || m_nBasis < 1 || m_nSamp < 1)
    throw ecError(sPrefix + "Technical error (nChan<1 || nBasis<1 || nSamp<1)");
  if (!ecArray::Alloc(m_p2W, this->m_nChan, m_nBasis))
    throw ecError(sPrefix + "Memory allocation failed (m_p2W)");
  m_nWChan = this->m_nChan;
  m_nWBasis = m_nBasis;
}

template <class T>
void ecKernel01<T>::GenerateBasisFunctions() {
  m_BasisFunctions.Generate();
  m_nBasis = m_BasisFunctions.B.nrow();
  m_nSamp = m_BasisFunctions.B.ncol();
  // Arrays, map and engines belong to the previous basis, so a new one discards them all; an
  // averaging engine has to be set up after this call, not before.
  Reallocate();
}

template <class T>
int ecKernel01<T>::GetNumParams() {
  return m_nBasis;
}

template <class T>
void ecKernel01<T>::AddpIV(std::vector<ecInputVariable*>& vpIV) {
  // The search compares pointers, so a variable shared by several kernels enters the list once.
  if (m_pIV != nullptr && std::find(vpIV.begin(), vpIV.end(), m_pIV) == vpIV.end())
    vpIV.push_back(m_pIV);
}

// ---------------------------------------------------------------------------
// Occasions

template <class T>
bool ecKernel01<T>::IsKernelEvent(const ecEvent& e) const {
  // The input variable is dereferenced unchecked, so callers test m_pIV first, as both occasion
  // searches do.
  return (e.GetType() & ecEvent::kTypeUsable) != 0 && e.GetBeginSample() == e.GetEndSample() &&
         m_pIV->SelectEvent(e.GetEventName());
}

template <class T>
void ecKernel01<T>::FindCompleteOccasions() {
  static const std::string sPrefix = "[ecKernel01::FindCompleteOccasions] ";
  if (this->m_pCnt == nullptr || this->m_pAvailable == nullptr)
    throw ecError(sPrefix + "Technical error (NULL pointers)");
  if (m_pIV == nullptr) throw ecError(sPrefix + "Technical error (m_pIV==NULL)");
  const int nLat = m_BasisFunctions.GetTotalSamples();
  const int iOffset = m_BasisFunctions.GetEventOffset();
  // This list and m_OccFull.vInterval are cleared and filled in step: entry i of both describes
  // the same full occasion.
  m_viEventSample.clear();
  this->m_OccFull.vInterval.clear();
  for (const ecEvent& e : this->m_pCnt->EventList.Events()) {
    if ((e.GetType() & ecEvent::kTypeNoFullOccasion) != 0) continue;
    if (!IsKernelEvent(e)) continue;
    // With an event at sample 1000, an offset of -100 and 600 latency samples, the window is 900
    // to 1499, both ends included.
    const long long first = static_cast<long long>(e.GetBeginSample()) + iOffset;
    const long long last = first + nLat - 1;
    // The last condition also drops the empty window that a latency length of zero would give.
    if (!FitsInt(first) || !FitsInt(last) || last < first) continue;
    if (this->m_pAvailable->IncludedWithPadding(static_cast<int>(first), static_cast<int>(last)) <
        0)
      continue;
    m_viEventSample.push_back(e.GetBeginSample());
    this->m_OccFull.vInterval.emplace_back(static_cast<int>(first), static_cast<int>(last), false);
  }
}

template <class T>
void ecKernel01<T>::FindZOccasions() {
  static const std::string sPrefix = "[ecKernel01::FindZOccasions] ";
  if (this->m_pCnt == nullptr || this->m_pSegments == nullptr)
    throw ecError(sPrefix + "Technical error (NULL pointers)");
  if (m_pIV == nullptr) throw ecError(sPrefix + "Technical error (m_pIV==NULL)");
  const int nLat = m_BasisFunctions.GetTotalSamples();
  const int iOffset = m_BasisFunctions.GetEventOffset();
  this->m_vOccZ.clear();
  m_OccZIndex.Clear();
  for (const ecEvent& e : this->m_pCnt->EventList.Events()) {
    if (!IsKernelEvent(e)) continue;
    const long long iEvent = e.GetBeginSample();
    // One event can yield several pieces, because its window is cut at the borders of the loaded
    // segments. Usable intervals play no part here, unlike in FindCompleteOccasions.
    const std::vector<OccZ> v = this->m_pSegments->ZOccasions(
        static_cast<float>(iEvent), static_cast<float>(iEvent + iOffset),
        static_cast<float>(iEvent + iOffset + nLat - 1));
    this->m_vOccZ.insert(this->m_vOccZ.end(), v.begin(), v.end());
  }
  // The index describes the finished list, so it is built after the last insertion. The map pairs
  // the full occasions with these pieces, so FindCompleteOccasions has to run before this method.
  m_OccZIndex.Build(this->m_vOccZ);
  this->SetMapOccFIP();
}

template <class T>
int ecKernel01<T>::GetNumSamplesPerOccasion() {
  const int n = ecKernel<T>::GetNumSamplesPerOccasion();
  // The base takes the length from the occasions found; a difference means the basis functions
  // were changed after the search, and epochs would no longer line up with the basis.
  if (n != m_BasisFunctions.GetTotalSamples())
    throw ecError(
        "[ecKernel01::GetNumSamplesPerOccasion] Technical error (inconsistent sample numbers)");
  return n;
}

template <class T>
bool ecKernel01<T>::MatchOcc(int iFull, int iPartial) {
  return ecKernel<T>::MatchOcc(iFull, iPartial);
}

// ---------------------------------------------------------------------------
// Coefficients, regressors and expansion

template <class T>
void ecKernel01<T>::SwapH() {
  static const std::string sPrefix = "[ecKernel01::SwapH] ";
  // The buffers go through three states. The first call allocates m_p2H and leaves no previous
  // waveform; the second allocates m_p2H2 and makes m_p2H the previous one; from the third on,
  // only the two pointers change places. The new buffer then still holds the estimate before last,
  // so the caller must overwrite every element.
  if (m_p2H == nullptr && m_p2H2 == nullptr) {
    if (!ecArray::Alloc(m_p2H, this->m_nChan, m_nSamp))
      throw ecError(sPrefix + "Out of memory (m_p2H)");
    m_nHChan = this->m_nChan;
    m_nHSamp = m_nSamp;
    m_p2HNew = m_p2H;
    m_p2HOld = nullptr;
  } else if (m_p2H2 != nullptr) {
    std::swap(m_p2HNew, m_p2HOld);
  } else {
    // The second buffer takes the shape of the first, not the current sizes, so that Converge_FDM
    // can compare them element by element. Callers check that shape against their own data after
    // the swap.
    if (!ecArray::Alloc(m_p2H2, m_nHChan, m_nHSamp))
      throw ecError(sPrefix + "Out of memory (m_p2H2)");
    m_p2HNew = m_p2H2;
    m_p2HOld = m_p2H;
  }
}

template <class T>
void ecKernel01<T>::SetParameters(int iChan, ecVector<T>& v) {
  static const std::string sPrefix = "[ecKernel01::SetParameters] ";
  // Coefficients may arrive after the array was released, so it is allocated on demand with the
  // current sizes.
  if (m_p2W == nullptr) {
    if (!ecArray::Alloc(m_p2W, this->m_nChan, m_nBasis))
      throw ecError(sPrefix + "Memory allocation failed (m_p2W)");
    m_nWChan = this->m_nChan;
    m_nWBasis = m_nBasis;
  }
  if (iChan < 0 || iChan >= m_nWChan) throw ecError(sPrefix + "Channel index out of range");
  // A longer vector is accepted, and only its first m_nWBasis entries are used.
  if (v.dim() < m_nWBasis) throw ecError(sPrefix + "Too few coefficients");
  for (int k = 0; k < m_nWBasis; ++k) m_p2W[iChan][k] = v[k];
}

template <class T>
void ecKernel01<T>::ConvolveBasisFunctions(int k, T* pRegressor) {
  static const std::string sPrefix = "[ecKernel01::ConvolveBasisFunctions] ";
  const ecMatrix<double>& B = m_BasisFunctions.B;
  if (pRegressor == nullptr || this->m_pSegments == nullptr)
    throw ecError(sPrefix + "Technical error (NULL pointers)");
  if (k < 0 || k >= B.nrow()) throw ecError(sPrefix + "Technical error (basis index)");
  const int nPad = this->m_pSegments->GetNumSamplesPadded();
  std::fill(pRegressor, pRegressor + std::max(nPad, 0), T(0));
  const double* b = B[k];
  // This is the convolution of the event train with basis function k, done piece by piece. A piece
  // with iPadded 500, iLatIndex 20 and 80 samples adds values 20 to 99 of the basis function to
  // regressor entries 500 to 579.
  for (const OccZ& o : this->m_vOccZ) {
    if (o.nSamples < 1) continue;
    // The sums are formed in long long so that the range check itself cannot overflow.
    if (o.iPadded < 0 || static_cast<long long>(o.iPadded) + o.nSamples > nPad || o.iLatIndex < 0 ||
        static_cast<long long>(o.iLatIndex) + o.nSamples > B.ncol())
      throw ecError(sPrefix + "Technical error (indexing)");
    T* out = pRegressor + o.iPadded;
    const double* bk = b + o.iLatIndex;
    // Values are added, not assigned, because the windows of events close in time overlap and
    // their responses sum.
    for (int i = 0; i < o.nSamples; ++i) out[i] += bk[i];
  }
}

template <class T>
void ecKernel01<T>::Expand() {
  static const std::string sPrefix = "[ecKernel01::Expand] ";
  const ecMatrix<double>& B = m_BasisFunctions.B;
  if (m_p2W == nullptr) throw ecError(sPrefix + "Technical error (m_p2W==NULL)");
  // The coefficients are tied to the basis they were estimated with; if the matrix has changed
  // size since, the product below would pair the wrong rows or run past the array.
  if (B.nrow() != m_nWBasis || B.ncol() != m_nSamp || m_nWChan != this->m_nChan)
    throw ecError(sPrefix + "Technical error (inconsistent sizes)");
  // The swap comes after the checks above, so a call they refuse leaves the current and previous
  // waveforms in place.
  SwapH();
  if (m_nHChan != m_nWChan || m_nHSamp != m_nSamp)
    throw ecError(sPrefix + "Technical error (inconsistent sizes)");
  for (int c = 0; c < m_nHChan; ++c) {
    for (int t = 0; t < m_nHSamp; ++t) {
      T s = T(0);
      // The waveform is the product of coefficients and basis: each latency sample is the sum over
      // all basis functions, weighted by the channel's coefficients.
      for (int k = 0; k < m_nWBasis; ++k) s += m_p2W[c][k] * static_cast<T>(B[k][t]);
      m_p2HNew[c][t] = s;
    }
  }
}

// ---------------------------------------------------------------------------
// Parameterized averaging

template <class T>
void ecKernel01<T>::ParamAvg_SetupDesignMatrix() {
  // The base creates or reuses the engine that the lines below write to, so it has to run first.
  ecKernel<T>::ParamAvg_SetupDesignMatrix();
  if (this->m_bParamAvgN) {
    // A first-order kernel has a single term; ParamAvg_Expand refuses an engine with any other
    // value.
    this->m_pParamAvgN->m_nK = 1;
    return;
  }
  if (m_BasisFunctions.pDef == nullptr)
    throw ecError("[ecKernel01::ParamAvg_SetupDesignMatrix] Technical error (pDef==NULL)");
  ecParamAvg* pPA = this->m_pParamAvg;
  pPA->m_nK = 1;
  pPA->m_fThetaCR = m_BasisFunctions.pDef->fThetaCR;
  pPA->m_fThetaSNR = m_BasisFunctions.pDef->fThetaSNR;
  pPA->m_bBasisOrd0 = true;
}

template <class T>
void ecKernel01<T>::ParamAvg_SetLatReduce() {
  static const std::string sPrefix = "[ecKernel01<T>::ParamAvg_SetLatReduce] ";
  ecParamAvg* pPA = this->m_pParamAvg;
  if (pPA == nullptr) throw ecError(sPrefix + "Technical error (m_pParamAvg==NULL)");
  if (pPA->m_nLat != m_BasisFunctions.GetTotalSamples())
    throw ecError(sPrefix + "Technical error (latency samples mismatch)");
  if (m_BasisFunctions.pDef == nullptr) throw ecError(sPrefix + "Technical error (pDef==NULL)");
  // This changes the definition that pDef points to, not a local copy, so the setting stays in
  // force for later generations of the basis.
  m_BasisFunctions.pDef->sNormalization = "norm_SVD";
  // The basis is regenerated directly and not through GenerateBasisFunctions, whose Reallocate
  // would release the very engine that pPA points to.
  m_BasisFunctions.Generate();
  // The length is checked again because the matrix has just been rebuilt; the engine must get one
  // column per latency sample.
  if (m_BasisFunctions.B.ncol() != pPA->m_nLat)
    throw ecError(sPrefix + "Technical error (latency samples mismatch)");
  pPA->SetLatReduceAPriori(m_BasisFunctions.B);
}

template <class T>
void ecKernel01<T>::ParamAvg_Expand() {
  static const std::string sPrefix = "[ecKernel01::ParamAvg_Expand] ";
  int n = 0, nChan = 0, nLat = 0;
  float*** pppS = nullptr;
  // Both engines deliver the same things, a sum per channel and latency sample and the number of
  // epochs in it, so the rest of the method need not know which was used.
  if (this->m_bParamAvgN) {
    ecParamAvgN* p = this->m_pParamAvgN;
    if (p == nullptr) throw ecError(sPrefix + "Technical error (m_pParamAvgN==NULL)");
    n = p->Accumulated();
    if (p->m_nK != 1) throw ecError(sPrefix + "Technical error (invalid K)");
    pppS = p->m_p3fBeta;
    nChan = p->m_nChan;
    nLat = p->m_nLat;
  } else {
    ecParamAvg* p = this->m_pParamAvg;
    if (p == nullptr) throw ecError(sPrefix + "Technical error (m_pParamAvg==NULL)");
    n = p->AlphaGetNAccumulated();
    if (p->m_nK != 1) throw ecError(sPrefix + "Technical error (invalid K)");
    pppS = p->m_p3fAlphaSum;
    nChan = p->m_nChan;
    nLat = p->m_nLat;
  }
  // The count is the divisor below, so at least one epoch must have been accumulated.
  if (n < 1) throw ecError(sPrefix + "Accumulation incomplete");
  // The waveform takes the engine's shape; a mismatch would read past the sums.
  if (pppS == nullptr || nChan != this->m_nChan || nLat != m_nSamp)
    throw ecError(sPrefix + "Technical error (inconsistent sizes)");
  SwapH();
  if (m_nHChan != nChan || m_nHSamp != nLat)
    throw ecError(sPrefix + "Technical error (inconsistent sizes)");
  const float fN = static_cast<float>(n);
  // The waveform is the mean over the epochs: a sum of 12 over 48 epochs gives 0.25. Index 0 is
  // the only term, since K is 1.
  for (int c = 0; c < nChan; ++c)
    for (int t = 0; t < nLat; ++t) m_p2HNew[c][t] = static_cast<T>(pppS[0][c][t] / fN);
}

template <class T>
float ecKernel01<T>::Converge_FDM(bool bExpanded) {
  if (!bExpanded) return ecKernel<T>::Converge_FDM(false);
  if (m_p2HNew == nullptr)
    throw ecError("[ecKernel01::Converge_FDM] Technical error (H unallocated)");
  if (m_p2HOld == nullptr) return 1.0f;
  double a = 0.0, d = 0.0;
  for (int c = 0; c < m_nHChan; ++c)
    for (int t = 0; t < m_nHSamp; ++t) {
      const double x = static_cast<double>(m_p2HNew[c][t]);
      a += std::fabs(x);
      d += std::fabs(x - static_cast<double>(m_p2HOld[c][t]));
    }
  // The sums run over all channels together. New values 2 and -2 against old values 1 and -2 give
  // d = 1 and a = 4, so 0.25. An all-zero waveform would divide by zero; its -1.0 lies below any
  // non-negative criterion and so counts as converged.
  if (m_nHChan < 1 || a == 0.0) return -1.0f;
  return static_cast<float>(d / a);
}

// ---------------------------------------------------------------------------
// Modelling

template <class T>
void ecKernel01<T>::Model(float** pModel, bool bSubtract, int iStart, int iStop, int iExcluded) {
  // A stale index is rebuilt here, and the member scratch list is used below; both change the
  // kernel, so calls from several threads go through ModelConcurrent instead.
  if (!m_OccZIndex.Fits(this->m_vOccZ)) m_OccZIndex.Build(this->m_vOccZ);
  ModelConcurrent(pModel, bSubtract, iStart, iStop, iExcluded, m_viScratch, 0, this->m_nChan);
}

template <class T>
bool ecKernel01<T>::PrepareConcurrentModel() {
  if (!m_OccZIndex.Fits(this->m_vOccZ)) m_OccZIndex.Build(this->m_vOccZ);
  // The full-to-partial map is built on first use.
  if (!this->m_OccFull.vInterval.empty()) this->GetMapOccFIP(0);
  return true;
}

template <class T>
void ecKernel01<T>::ModelConcurrent(float** pModel, bool bSubtract, int iStart, int iStop,
                                    int iExcluded, std::vector<int>& viScratch, int c0, int c1) {
  if (pModel == nullptr) throw ecError("[ecKernel01:: Model] Technical error (pModel==NULL)");
  // Each thread has its own list, which keeps its capacity from call to call; ModelPieces empties
  // it first.
  thread_local std::vector<ModelPiece> vPieces;
  ModelPieces(iStart, iStop, iExcluded, viScratch, vPieces);
  ApplyModelPieces(pModel, bSubtract, vPieces.data(), static_cast<int>(vPieces.size()), c0, c1);
}

template <class T>
void ecKernel01<T>::ModelPieces(int iStart, int iStop, int iExcluded, std::vector<int>& viScratch,
                                std::vector<ModelPiece>& vPieces) {
  static const std::string sPrefix = "[ecKernel01:: Model] ";
  vPieces.clear();
  // A kernel not yet expanded contributes nothing and raises no error, so it can take part in a
  // model before its first estimate.
  if (m_p2HNew == nullptr) return;
  if (iStart > iStop) throw ecError(sPrefix + "Technical error (iStart>iStop)");
  if (this->m_pSegments == nullptr) throw ecError(sPrefix + "Technical error (m_pSegments==NULL)");
  // Several threads may be in here at once, so an outdated index is an error and is not rebuilt.
  if (!m_OccZIndex.Fits(this->m_vOccZ))
    throw ecError(sPrefix + "Technical error (overlap index out of date)");
  // The map is needed only to find the excluded piece.
  const int nF = static_cast<int>(this->m_OccFull.vInterval.size());
  // The value -1 is no position in the list, so an index outside the full occasions leaves no
  // piece out.
  const int x = (iExcluded >= 0 && iExcluded < nF) ? this->GetMapOccFIP(iExcluded) : -1;

  const Int02 ss1 = this->m_pSegments->Samp_to_SegSamp(iStart);
  const Int02 ss2 = this->m_pSegments->Samp_to_SegSamp(iStop);
  // Offsets in the window are taken as differences of padded indices below, which holds only while
  // the whole window lies in one segment.
  if (ss1.i1 != ss2.i1)
    throw ecError(sPrefix + "Technical error (iStart and iStop in different segments)");
  if (ss1.i1 < 0) return;  // a window outside the loaded data holds no piece
  const int ps = this->m_pSegments->SegSamp_to_Padded(ss1);
  const int pe = this->m_pSegments->SegSamp_to_Padded(ss2);
  if (ps < 0 || pe < ps) return;

  m_OccZIndex.Overlapping(this->m_vOccZ, ps, pe, x, viScratch);
  for (int j : viScratch) {
    const OccZ& o = this->m_vOccZ[static_cast<std::size_t>(j)];
    const Int02 ov = this->OverlapInterval(Int02(o.iPadded, o.iPadded + o.nSamples - 1, false),
                                           Int02(ps, pe, false));
    // Take a window at padded 1000 to 1099 and a piece of 100 samples with iPadded 950 and
    // iLatIndex 20. They overlap at 1000 to 1049, so t0 = 20 + 50 = 70, n = 50 and the window
    // offset is 0.
    const int t0 = o.iLatIndex + (ov.i1 - o.iPadded);
    const int n = ov.i2 - ov.i1 + 1;
    if (n < 1) continue;
    // The limit is the allocated length of the waveform, since ApplyModelPieces reads it without
    // further checks.
    if (t0 < 0 || static_cast<long long>(t0) + n > m_nHSamp)
      throw ecError(sPrefix + "Technical error (indexing)");
    vPieces.push_back({t0, n, ov.i1 - ps});
  }
}

namespace {

// The pieces of rows [cBegin, cEnd): element by element, so the same values
// at any vector width (8 floats at a time where the processor has them).
template <class T, class Piece>
__attribute__((always_inline)) inline void ApplyPieces(float** pModel, T* const* pH, bool bSubtract,
                                                       const Piece* pPieces, int nPieces,
                                                       int cBegin, int cEnd) {
  // Float addition rounds, so the order of the pieces affects the last digits. With channels
  // outermost, every sample gets the pieces in list order however the rows are divided among
  // threads.
  for (int c = cBegin; c < cEnd; ++c)
    for (int q = 0; q < nPieces; ++q) {
      const Piece& p = pPieces[q];
      float* m = pModel[c] + p.m0;
      const T* h = pH[c] + p.t0;
      if (bSubtract)
        for (int i = 0; i < p.n; ++i) m[i] -= h[i];
      else
        for (int i = 0; i < p.n; ++i) m[i] += h[i];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Only this function is compiled for AVX2, and the forced inlining brings the shared loop under
// that setting. It may be called only where the processor has been found to support it.
template <class T, class Piece>
__attribute__((target("avx2"))) void ApplyPiecesAvx2(float** pModel, T* const* pH, bool bSubtract,
                                                     const Piece* pPieces, int nPieces, int cBegin,
                                                     int cEnd) {
  ApplyPieces(pModel, pH, bSubtract, pPieces, nPieces, cBegin, cEnd);
}
#endif

}  // namespace

template <class T>
void ecKernel01<T>::ApplyModelPieces(float** pModel, bool bSubtract, const ModelPiece* pPieces,
                                     int nPieces, int c0, int c1) const {
  if (m_p2HNew == nullptr || nPieces < 1) return;
  const int cBegin = std::max(0, c0);
  // The range is cut to the rows that exist in both the waveform and the channel list: with 64
  // channels, a request for 48 to 80 covers rows 48 to 63. An empty range changes nothing.
  const int cEnd = std::min({m_nHChan, this->m_nChan, c1});
#if defined(__x86_64__) || defined(__i386__)
  if (ecCpu::kAvx2) {
    ApplyPiecesAvx2(pModel, m_p2HNew, bSubtract, pPieces, nPieces, cBegin, cEnd);
    return;
  }
#endif
  ApplyPieces(pModel, m_p2HNew, bSubtract, pPieces, nPieces, cBegin, cEnd);
}

// ---------------------------------------------------------------------------
// Output

template <class T>
void ecKernel01<T>::Write(const std::string& sName) {
  if (m_p2HNew == nullptr) throw ecError("[ecKernel01::Write] Kernel not expanded");
  ecAvgWriter w;
  // The writer is given its dimensions before its channel names and data are filled in.
  w.Initialize(m_nHChan, m_nHSamp, this->m_fSampleRate, m_BasisFunctions.GetStartLatency());
  for (int c = 0; c < m_nHChan; ++c) {
    w.psChannel[c] = this->GetChannelName(c);
    for (int t = 0; t < m_nHSamp; ++t) w.p2fData[c][t] = static_cast<float>(m_p2HNew[c][t]);
  }
  w.Write(sName + "_Kernel01_" + ecAvgWriter::SafeNamePart(this->GetID()), false);
  w.Free();
}

template <class T>
void ecKernel01<T>::WriteBasisFunctions(const std::string& sName) {
  const std::string sBase = sName + "_" + ecAvgWriter::SafeNamePart(this->GetID());
  // With an averaging engine present, the engine's latency basis is written in place of the
  // kernel's own functions, under a different suffix.
  if (this->m_pParamAvg == nullptr)
    m_BasisFunctions.Write(sBase + "_BFS", true);
  else
    this->m_pParamAvg->LatencyBasisWrite(sBase + "_LatBasis", this->m_fSampleRate,
                                         m_BasisFunctions.GetStartLatency());
}

template <class T>
void ecKernel01<T>::WriteCompact(std::ostream& osBinary, std::ostream& osText) {
  // The base refuses the normal-equations mode; let it do so before anything
  // of this section is written.
  if (this->m_bParamAvgN) ecKernel<T>::WriteCompact(osBinary, osText);
  osText << "<Kernel01_Compact>" << '\n';
  // The base record precedes the basis functions, and ReadCompact takes them in the same order;
  // the binary stream is read in sequence, so the two methods must change together.
  ecKernel<T>::WriteCompact(osBinary, osText);
  m_BasisFunctions.WriteCompact(osBinary, osText);
  osText << "</Kernel01_Compact>" << '\n';
}

template <class T>
void ecKernel01<T>::ReadCompact(std::istream& isBinary, ecXml& xml) {
  ecXml x = xml.Sub("Kernel01_Compact");
  // The section is looked for before anything is released, so a file without it leaves the present
  // estimate untouched.
  if (x.IsEmpty()) throw ecError("[ecKernel01<T>::ReadCompact] <Kernel01_Compact> section missing");
  // Coefficients and waveforms belong to the estimate before the reading.
  ReleaseArrays();
  m_nBasis = 0;
  ecKernel<T>::ReadCompact(isBinary, x);
  // The base has just read the engine, whose latency length sets the waveform size that
  // ParamAvg_Expand will require.
  m_nSamp = this->m_pParamAvg->m_nLat;
  m_BasisFunctions.ReadCompact(isBinary, x);
  x.Free();
}

// The header declares these two instances extern and the member definitions are only here, so
// another element type needs its own line in both places.
template class ecKernel01<float>;
template class ecKernel01<double>;
