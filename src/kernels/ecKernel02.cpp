// Second-order kernel: candidate pairs, occasions, storage, coefficients,
// regressors, expansion, averaging and modelling.
#include "kernels/ecKernel02.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "host/ecEvent.h"
#include "kernels/ecInputVariable.h"

namespace {
// Sample positions are computed in long long and pass this test before they are narrowed to int,
// so a pair whose epoch or separation leaves the int range is dropped instead of wrapping round.
bool FitsInt(long long v) { return v >= INT_MIN && v <= INT_MAX; }
}  // namespace

template <class T>
ecKernel02<T>::~ecKernel02() {
  // m_p3HNew is an alias of m_p3H, so releasing the two owned arrays covers everything this class
  // allocated.
  ReleaseH();
  ReleaseW();
}

template <class T>
void ecKernel02<T>::ReleaseW() {
  ecArray::Free(m_p3W);
  // The extents go to zero together with the array. SetParameters and Expand compare them with the
  // current basis sizes to tell whether the coefficients still fit.
  m_nWChan = m_nWSigma = m_nWLambda = 0;
}

template <class T>
void ecKernel02<T>::ReleaseH() {
  ecArray::Free(m_p3H);
  // The current surface is the buffer just released.
  m_p3HNew = nullptr;
  m_p3HOld = nullptr;
  m_nHChan = m_nHSigma = m_nHLambda = 0;
}

template <class T>
void ecKernel02<T>::Free() {
  ecKernel<T>::Free();
  ReleaseH();
  ReleaseW();
}

template <class T>
void ecKernel02<T>::Reallocate() {
  static const std::string sPrefix = "[ecKernel02::Reallocate] ";
  Free();
  // The channel count follows the channel list when one is attached; otherwise the count already
  // held is kept and has to be at least 1.
  if (this->m_pvChannel != nullptr) this->m_nChan = static_cast<int>(this->m_pvChannel->size());
  m_nSigmaBasis = m_SigmaBasis.B.nrow();
  m_nSampSigma = m_SigmaBasis.B.ncol();
  m_nLambdaBasis = m_LambdaBasis.B.nrow();
  m_nSampLambda = m_LambdaBasis.B.ncol();
  if (this->m_nChan < 1 || m_nSigmaBasis < 1 || m_nSampSigma < 1 || m_nLambdaBasis < 1 ||
      m_nSampLambda < 1)
    throw ecError(sPrefix + "Technical error (nChan<1 || etc.)");
  // Only the coefficient array is allocated here. The surface is left empty until SwapH creates it
  // for an expansion, so m_p3HNew is null after this call.
  if (!ecArray::Alloc(m_p3W, this->m_nChan, m_nSigmaBasis, m_nLambdaBasis))
    throw ecError(sPrefix + "Memory allocation failed (m_p3W)");
  m_nWChan = this->m_nChan;
  m_nWSigma = m_nSigmaBasis;
  m_nWLambda = m_nLambdaBasis;
}

// Rows of a generated basis matrix are functions and columns are samples, and all sizes are taken
// from the matrices rather than from the records. The closing Reallocate discards any coefficients
// and surface of the previous bases.
template <class T>
void ecKernel02<T>::GenerateBasisFunctions() {
  m_SigmaBasis.Generate();
  m_nSigmaBasis = m_SigmaBasis.B.nrow();
  m_nSampSigma = m_SigmaBasis.B.ncol();
  m_LambdaBasis.Generate();
  m_nLambdaBasis = m_LambdaBasis.B.nrow();
  m_nSampLambda = m_LambdaBasis.B.ncol();
  Reallocate();
}

template <class T>
int ecKernel02<T>::GetNumParams() {
  // One coefficient belongs to each product of a sigma and a lambda function: 3 sigma and 4 lambda
  // functions give 12, addressed as k = 0 to 11.
  return m_nSigmaBasis * m_nLambdaBasis;
}

template <class T>
void ecKernel02<T>::AddpIV(std::vector<ecInputVariable*>& vpIV) {
  // The list is searched again for each pointer, so a kernel whose two variables are the same
  // object adds it once.
  for (ecInputVariable* p : {m_pIV1, m_pIV2})
    if (p != nullptr && std::find(vpIV.begin(), vpIV.end(), p) == vpIV.end()) vpIV.push_back(p);
}

// ---------------------------------------------------------------------------
// Pairs and occasions

template <class T>
float ecKernel02<T>::GetAnchorFraction(const std::string& sPrefix) const {
  if (this->m_pPar == nullptr) throw ecError(sPrefix + "Technical error (m_pPar==NULL)");
  // Without an anchor the epochs of the pairs are undefined.
  if (this->m_pPar->vfAnchor.empty())
    throw ecError(sPrefix + "Kernel " + this->m_pPar->sName +
                  ": no anchor fraction given (vfAnchor is empty)");
  // f = 0 puts the anchor on e2 and f = 1 on e1; the value is not limited to that range.
  const float f = this->m_pPar->vfAnchor[0];
  // A NaN would fail the anchor range tests of both occasion finders and silently drop every pair,
  // so it is refused here with the kernel's name.
  if (!std::isfinite(f))
    throw ecError(sPrefix + "Kernel " + this->m_pPar->sName + ": invalid anchor fraction");
  return f;
}

template <class T>
bool ecKernel02<T>::IsUsable(const ecEvent& e, bool bIncludeExcluded) const {
  // FindCompleteOccasions passes false and FindZOccasions true, so a pair with a bit-3 event gets
  // pieces for the model but no full occasion to be averaged.
  return (e.GetType() & ecEvent::kTypeUsable) != 0 && e.GetBeginSample() == e.GetEndSample() &&
         (bIncludeExcluded || (e.GetType() & ecEvent::kTypeNoFullOccasion) == 0);
}

template <class T>
bool ecKernel02<T>::SameVariable() const {
  // Two separate objects that share one parameter record also count as the same variable. Both
  // pointers must be non-null, which the caller has checked.
  return m_pIV1 == m_pIV2 || (m_pIV1->m_pPar != nullptr && m_pIV1->m_pPar == m_pIV2->m_pPar);
}

template <class T>
void ecKernel02<T>::MakeCandidateEventPairs(std::vector<Int02>& vPairs, bool bIncludeExcluded) {
  static const std::string sPrefix = "[ecKernel02::MakeCandidateEventPairs] ";
  if (this->m_pCnt == nullptr)
    throw ecError("[ecKernel::AreContiguous] Technical error (m_pCnt==NULL)");
  if (m_pIV1 == nullptr || m_pIV2 == nullptr)
    throw ecError(sPrefix + "Technical error (m_pIV1==NULL || m_pIV2==NULL)");
  // The two lists hold event samples in event-list order. An event whose name both variables
  // select enters both, which is how a kernel of one variable with itself gets its pairs.
  std::vector<int> vA, vB;
  for (const ecEvent& e : this->m_pCnt->EventList.Events()) {
    if (!IsUsable(e, bIncludeExcluded)) continue;
    const std::string sName = e.GetEventName();
    if (m_pIV1->SelectEvent(sName)) vA.push_back(e.GetBeginSample());
    if (m_pIV2->SelectEvent(sName)) vB.push_back(e.GetBeginSample());
  }
  std::vector<Int02> vOut;
  if (!vA.empty() && !vB.empty()) {
    if (this->m_pCnt->pFile == nullptr)
      throw ecError("[ecKernel::AreContiguous] Technical error (m_pCnt->pFile==NULL)");
    const float fMin = m_SigmaBasis.GetStartLatency(), fMax = m_SigmaBasis.GetStopLatency();
    // The separation in seconds, computed as the window's own ends are, so
    // that a separation of exactly the start or stop sample is inside. It
    // grows with e2 - e1, so the e2 inside the window form one run of the
    // second list sorted by sample.
    const double dRate = static_cast<double>(this->m_fSampleRate);
    auto sep = [dRate](long long d) { return static_cast<float>(static_cast<double>(d) / dRate); };
    // vOrder[p] is the position in vB of the p-th smallest sample. It lets the window be found by
    // binary search in vSorted while the hits are still reported by their original position.
    std::vector<int> vOrder(vB.size());
    for (std::size_t i = 0; i < vB.size(); ++i) vOrder[i] = static_cast<int>(i);
    std::stable_sort(vOrder.begin(), vOrder.end(),
                     [&vB](int a, int b) { return vB[std::size_t(a)] < vB[std::size_t(b)]; });
    std::vector<int> vSorted(vB.size());
    for (std::size_t i = 0; i < vB.size(); ++i) vSorted[i] = vB[std::size_t(vOrder[i])];
    const bool bSame = SameVariable();
    std::vector<int> vCand;
    for (const int e1 : vA) {
      // For a window of 0.1 to 0.3 s at 1000 Hz and e1 = 500, lo stops at the first e2 of 600 or
      // later and hi at the first one beyond 800, so both 600 and 800 are paired. An empty window
      // gives lo == hi and no pair.
      auto lo = std::partition_point(vSorted.begin(), vSorted.end(), [&](int e2) {
        return sep(static_cast<long long>(e2) - e1) < fMin;
      });
      auto hi = std::partition_point(
          lo, vSorted.end(), [&](int e2) { return sep(static_cast<long long>(e2) - e1) <= fMax; });
      vCand.clear();
      for (auto it = lo; it != hi; ++it) vCand.push_back(vOrder[std::size_t(it - vSorted.begin())]);
      std::sort(vCand.begin(), vCand.end());  // the second list's own order
      for (const int j : vCand) {
        const int e2 = vB[std::size_t(j)];
        // The test is on samples, not on event identity, so two distinct events of the same
        // variable at one sample form no pair either. Between different variables a separation of
        // 0 is kept if the window contains it.
        if (bSame && e1 == e2) continue;
        if (!this->AreContiguous(e1, e2)) continue;
        vOut.emplace_back(e1, e2, false);
      }
    }
  }
  // The result is swapped in only at the end, so an exception on the way leaves the caller's
  // vector as it was.
  vPairs.swap(vOut);
}

template <class T>
void ecKernel02<T>::FindCompleteOccasions() {
  static const std::string sPrefix = "[ecKernel02::FindCompleteOccasions] ";
  if (this->m_pAvailable == nullptr)
    throw ecError(sPrefix + "Technical error (m_pAvailable==NULL)");
  const double f = GetAnchorFraction(sPrefix);
  std::vector<Int02> vPairs;
  MakeCandidateEventPairs(vPairs, false);
  // m_vPairs and the full intervals are cleared together and grow together below, so index i means
  // the same occasion in both. MatchOcc depends on this.
  m_vPairs.clear();
  this->m_OccFull.vInterval.clear();
  const int nLat = m_LambdaBasis.GetTotalSamples();
  const int iOffset = m_LambdaBasis.GetEventOffset();
  for (const Int02& pr : vPairs) {
    // The added 0.5 and the later truncation round the anchor half up for non-negative samples: f
    // = 0.25, e1 = 1000 and e2 = 1101 give 1075.75 + 0.5 = 1076.25, hence anchor 1076.
    const double a = (1.0 - f) * pr.i2 + f * pr.i1 + 0.5;
    // A large but finite f can carry the anchor outside the int range. The test comes before the
    // conversion because casting a double that the integer type cannot hold is undefined.
    if (!(a > static_cast<double>(INT_MIN)) || !(a < static_cast<double>(INT_MAX))) continue;
    const long long first = static_cast<long long>(a) + iOffset;
    const long long last = first + nLat - 1;
    // A lambda window without samples makes last smaller than first and is skipped here as well.
    if (!FitsInt(first) || !FitsInt(last) || last < first) continue;
    if (this->m_pAvailable->IncludedWithPadding(static_cast<int>(first), static_cast<int>(last)) <
        0)
      continue;
    m_vPairs.push_back(pr);
    this->m_OccFull.vInterval.emplace_back(static_cast<int>(first), static_cast<int>(last), false);
  }
}

template <class T>
void ecKernel02<T>::FindZOccasions() {
  static const std::string sPrefix = "[ecKernel02::FindZOccasions] ";
  if (this->m_pSegments == nullptr) throw ecError(sPrefix + "Technical error (m_pSegments==NULL)");
  const double f = GetAnchorFraction(sPrefix);
  std::vector<Int02> vPairs;
  MakeCandidateEventPairs(vPairs, true);
  this->m_vOccZ.clear();
  m_OccZIndex.Clear();
  const int nLat = m_LambdaBasis.GetTotalSamples();
  const int iOffset = m_LambdaBasis.GetEventOffset();
  for (const Int02& pr : vPairs) {
    // The pieces start from the anchor the full occasions use, rounded half
    // up in double precision: an anchor rounded once in double and once in
    // float can land on different samples (f = 0.3, e2 - e1 = 15), and the
    // occasion would then match no piece.
    const double dA = (1.0 - f) * pr.i2 + f * pr.i1 + 0.5;
    if (!(dA > static_cast<double>(INT_MIN)) || !(dA < static_cast<double>(INT_MAX))) continue;
    const float a = static_cast<float>(static_cast<long long>(dA));
    const long long d = static_cast<long long>(pr.i2) - pr.i1;
    if (!FitsInt(d)) continue;
    std::vector<OccZ> v = this->m_pSegments->ZOccasions(a, a + static_cast<float>(iOffset),
                                                        a + static_cast<float>(iOffset + nLat - 1));
    // Every piece carries the signed separation of its pair in samples, 101 for e1 = 1000 and e2 =
    // 1101. MatchOcc, the regressors, the rho measure and Model all read it from here, not from
    // the pair list.
    for (OccZ& o : v) o.iPairSep = static_cast<int>(d);
    this->m_vOccZ.insert(this->m_vOccZ.end(), v.begin(), v.end());
  }
  // The index and the full-to-partial map both refer to positions in m_vOccZ, so they are built
  // once all pieces are in place. Later changes to the pieces need RefreshOccZIndex.
  m_OccZIndex.Build(this->m_vOccZ);
  this->SetMapOccFIP();
}

template <class T>
bool ecKernel02<T>::MatchOcc(int iFull, int iPartial) {
  if (!ecKernel<T>::MatchOcc(iFull, iPartial)) return false;
  if (iFull >= static_cast<int>(m_vPairs.size()))
    throw ecError("[ecKernel::Match] Technical error (indexing)");
  const Int02& pr = m_vPairs[static_cast<std::size_t>(iFull)];
  // The epoch alone does not identify a pair. With f = 0 the pairs (900, 1000) and (950, 1000)
  // share anchor 1000 and so the same samples, and only the separations 100 and 50 tell their
  // pieces apart.
  return static_cast<long long>(this->m_vOccZ[static_cast<std::size_t>(iPartial)].iPairSep) ==
         static_cast<long long>(pr.i2) - pr.i1;
}

template <class T>
int ecKernel02<T>::GetNumSamplesPerOccasion() {
  const int n = ecKernel<T>::GetNumSamplesPerOccasion();
  // The base derives its count on its own, and the lambda basis must agree with it, since every
  // full interval was made with that number of samples.
  if (n != m_LambdaBasis.GetTotalSamples())
    throw ecError(
        "[ecKernel02::GetNumSamplesPerOccasion] Technical error (inconsistent sample numbers)");
  return n;
}

// ---------------------------------------------------------------------------
// Coefficients, regressors and expansion

template <class T>
void ecKernel02<T>::SwapH() {
  // The old surface is released before the new one is requested, so two are never held at once,
  // and a failed allocation leaves no surface. Callers overwrite every element afterwards.
  ReleaseH();
  if (!ecArray::Alloc(m_p3H, this->m_nChan, m_nSampSigma, m_nSampLambda))
    throw ecError("[ecKernel02::SwapH] Out of memory (m_p3H)");
  m_nHChan = this->m_nChan;
  m_nHSigma = m_nSampSigma;
  m_nHLambda = m_nSampLambda;
  m_p3HNew = m_p3H;
  m_p3HOld = nullptr;
}

template <class T>
void ecKernel02<T>::SetParameters(int iChan, ecVector<T>& v) {
  static const std::string sPrefix = "[ecKernel02::SetParameters] ";
  // Coefficients of another shape (the sigma basis changed) are stale.
  if (m_p3W != nullptr &&
      (m_nWChan != this->m_nChan || m_nWSigma != m_nSigmaBasis || m_nWLambda != m_nLambdaBasis))
    ReleaseW();
  // Coefficients are allocated on demand because ParamAvg_SetupDesignMatrix may have released
  // them. The channel index is checked afterwards, against the extents set here.
  if (m_p3W == nullptr) {
    if (!ecArray::Alloc(m_p3W, this->m_nChan, m_nSigmaBasis, m_nLambdaBasis))
      throw ecError(sPrefix + "Memory allocation failed (m_p3W)");
    m_nWChan = this->m_nChan;
    m_nWSigma = m_nSigmaBasis;
    m_nWLambda = m_nLambdaBasis;
  }
  if (iChan < 0 || iChan >= m_nWChan) throw ecError(sPrefix + "Channel index out of range");
  if (v.dim() < m_nWSigma * m_nWLambda) throw ecError(sPrefix + "Too few coefficients");
  // Lambda runs fastest: with 4 lambda functions, k = 6 goes to sigma function 1 and lambda
  // function 2. Surplus elements of v are ignored.
  for (int k = 0; k < m_nWSigma * m_nWLambda; ++k)
    m_p3W[iChan][k / m_nWLambda][k % m_nWLambda] = v[k];
}

template <class T>
void ecKernel02<T>::ConvolveBasisFunctions(int k, T* pRegressor) {
  static const std::string sPrefix = "[ecKernel02::ConvolveBasisFunctions] ";
  const ecMatrix<double>& S = m_SigmaBasis.B;
  const ecMatrix<double>& L = m_LambdaBasis.B;
  if (pRegressor == nullptr || this->m_pSegments == nullptr)
    throw ecError(sPrefix + "Technical error (NULL pointers)");
  if (m_nLambdaBasis < 1 || k < 0 || k >= m_nSigmaBasis * m_nLambdaBasis)
    throw ecError(sPrefix + "Technical error (parameter index)");
  const int k1 = k / m_nLambdaBasis, k2 = k % m_nLambdaBasis;
  if (k1 >= S.nrow() || k2 >= L.nrow())
    throw ecError(sPrefix + "Technical error (parameter index)");
  const int nPad = this->m_pSegments->GetNumSamplesPadded();
  // The whole padded range is cleared first because pieces add to it. Samples covered by no piece
  // stay zero, and where epochs overlap their contributions sum.
  std::fill(pRegressor, pRegressor + std::max(nPad, 0), T(0));
  const int iSigmaOffset = m_SigmaBasis.GetEventOffset();
  for (const OccZ& o : this->m_vOccZ) {
    if (o.nSamples < 1) continue;
    if (o.iPadded < 0 || static_cast<long long>(o.iPadded) + o.nSamples > nPad || o.iLatIndex < 0 ||
        static_cast<long long>(o.iLatIndex) + o.nSamples > L.ncol())
      throw ecError(sPrefix + "Technical error (indexing)");
    // A separation outside the sigma window (pieces found before the window
    // was narrowed) has no basis value there and contributes nothing.
    const long long col = static_cast<long long>(o.iPairSep) - iSigmaOffset;
    if (col < 0 || col >= S.ncol()) continue;
    // The separation is constant within a pair, so the sigma function reduces to one weight per
    // piece, and the regressor is the lambda function scaled by it.
    const double b = S[k1][col];
    T* out = pRegressor + o.iPadded;
    const double* l = L[k2] + o.iLatIndex;
    for (int i = 0; i < o.nSamples; ++i) out[i] += l[i] * b;
  }
}

template <class T>
void ecKernel02<T>::Expand() {
  static const std::string sPrefix = "[ecKernel02::Expand] ";
  const ecMatrix<double>& S = m_SigmaBasis.B;
  const ecMatrix<double>& L = m_LambdaBasis.B;
  if (m_p3W == nullptr) throw ecError(sPrefix + "Technical error (m_p3W==NULL)");
  if (m_nWChan != this->m_nChan || S.nrow() != m_nWSigma || L.nrow() != m_nWLambda ||
      S.ncol() != m_nSampSigma || L.ncol() != m_nSampLambda)
    throw ecError(sPrefix + "Technical error (inconsistent sizes)");
  // The size checks come first, so that a mismatch throws while the previous surface is still
  // intact.
  SwapH();
  // H[c][s][l] = sum over k1 of S[k1][s] (sum over k2 of W[c][k1][k2] L[k2][l]).
  std::vector<double> vG(static_cast<std::size_t>(m_nWSigma) * m_nSampLambda);
  // The inner sum over lambda functions is formed once per channel in vG and reused for every
  // separation. With 5 by 6 functions and a surface of 100 by 200, that takes 6000 + 100000
  // products per channel instead of 600000 for the direct double sum.
  for (int c = 0; c < m_nHChan; ++c) {
    std::fill(vG.begin(), vG.end(), 0.0);
    for (int k1 = 0; k1 < m_nWSigma; ++k1) {
      double* g = vG.data() + static_cast<std::size_t>(k1) * m_nSampLambda;
      for (int k2 = 0; k2 < m_nWLambda; ++k2) {
        const double w = static_cast<double>(m_p3W[c][k1][k2]);
        const double* l = L[k2];
        for (int t = 0; t < m_nSampLambda; ++t) g[t] += w * l[t];
      }
    }
    for (int s = 0; s < m_nHSigma; ++s) {
      T* h = m_p3HNew[c][s];
      for (int t = 0; t < m_nHLambda; ++t) {
        double sum = 0.0;
        for (int k1 = 0; k1 < m_nWSigma; ++k1)
          sum += S[k1][s] * vG[static_cast<std::size_t>(k1) * m_nSampLambda + t];
        h[t] = static_cast<T>(sum);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Parameterized averaging

template <class T>
void ecKernel02<T>::ParamAvg_SetupDesignMatrix() {
  static const std::string sPrefix = "[ecKernel02::ParamAvg_SetupDesignMatrix] ";
  Par_Vtx_BasisFunctions* pSigma = m_SigmaBasis.pDef;
  Par_Vtx_BasisFunctions* pLambda = m_LambdaBasis.pDef;
  if (pSigma == nullptr || pLambda == nullptr)
    throw ecError(sPrefix + "Technical error (pDef==NULL)");
  // Remembered before the sigma basis is regenerated, to decide at the end whether the existing
  // arrays still fit.
  const int nSampSigmaBefore = m_nSampSigma;
  ecKernel<T>::ParamAvg_SetupDesignMatrix();
  ecParamAvg* pPA = this->m_bParamAvgN ? nullptr : this->m_pParamAvg;
  ecParamAvgN* pPAN = this->m_bParamAvgN ? this->m_pParamAvgN : nullptr;
  ecMatrix<float>* pRho = nullptr;
  int nN = 0;
  if (pPA != nullptr) {
    // Rho has one row per full occasion and one column. It is filled below, before Initialize
    // runs.
    pPA->m_Rho.resize(pPA->m_nN, 1);
    pPA->m_fThetaCR = pLambda->fThetaCR;
    pPA->m_fThetaSNR = pLambda->fThetaSNR;
    pPA->m_bBasisOrd0 = !(pSigma->nDegree0 > 0);
    pPA->m_bSetKfromB = pSigma->bSetKfromB;
    if (pSigma->bSetKfromB) pPA->m_nK = pSigma->nFunctions;
    pRho = &pPA->m_Rho;
    nN = pPA->m_nN;
  } else {
    pPAN->m_Rho.resize(pPAN->m_nN, 1);
    pRho = &pPAN->m_Rho;
    nN = pPAN->m_nN;
  }
  float fMin = std::numeric_limits<float>::max(), fMax = std::numeric_limits<float>::lowest();
  for (int n = 0; n < nN; ++n) {
    // The separation is stored on the pieces, so each full occasion reaches it through the map.
    // FindZOccasions must therefore have run, and an occasion without a piece is an error.
    const int j = this->GetMapOccFIP(n);
    if (j < 0 || j >= static_cast<int>(this->m_vOccZ.size()))
      throw ecError(sPrefix + "Technical error (full-to-partial occasions map invalid)");
    // Rho is in seconds: 101 samples at 1000 Hz become 0.101.
    const float fRho = static_cast<float>(this->m_vOccZ[static_cast<std::size_t>(j)].iPairSep) /
                       this->m_fSampleRate;
    (*pRho)[n][0] = fRho;
    fMin = std::min(fMin, fRho);
    fMax = std::max(fMax, fRho);
  }
  int nK = 0;
  if (pPA != nullptr) {
    pPA->m_bLogShift = pSigma->bLogShift;
    pPA->m_fKappaThresh = pSigma->fKappaThresh;
    pPA->Initialize();
    nK = pPA->m_nK;
  } else {
    pPAN->m_fKappaThresh = pSigma->fKappaThresh;
    pPAN->Initialize();
    nK = pPAN->m_nK;
  }
  // The number of functions is read back after Initialize and stored in the sigma record, so the
  // regenerated basis agrees with the engine.
  pSigma->nFunctions = nK;
  // With no occasions fMin and fMax still hold their inverted starting values, so the window is
  // left alone. Otherwise it shrinks to the separations observed, and ConvolveBasisFunctions skips
  // pieces that then fall outside.
  if (pSigma->bRangeFromData && nN > 0) {
    pSigma->fStartLatency = fMin;
    pSigma->fStopLatency = fMax;
    m_SigmaBasis.SetTimingParameters(this->m_fSampleRate);
  }
  m_SigmaBasis.Generate();
  m_nSigmaBasis = m_SigmaBasis.B.nrow();
  m_nSampSigma = m_SigmaBasis.B.ncol();
  if (m_nSampSigma != nSampSigmaBefore) {
    ReleaseH();
    ReleaseW();
  }
}

template <class T>
void ecKernel02<T>::ParamAvg_SetLatReduce() {
  static const std::string sPrefix = "[ecKernel02<T>::ParamAvg_SetLatReduce] ";
  ecParamAvg* pPA = this->m_pParamAvg;
  if (pPA == nullptr) throw ecError(sPrefix + "Technical error (m_pParamAvg==NULL)");
  if (pPA->m_nLat != m_LambdaBasis.GetTotalSamples())
    throw ecError(sPrefix + "Technical error (latency samples mismatch)");
  if (m_LambdaBasis.pDef == nullptr) throw ecError(sPrefix + "Technical error (pDef==NULL)");
  // This changes the record itself, so later calls of Generate on the lambda basis use the same
  // normalization.
  m_LambdaBasis.pDef->sNormalization = "norm_SVD";
  m_LambdaBasis.Generate();
  if (m_LambdaBasis.B.ncol() != pPA->m_nLat)
    throw ecError(sPrefix + "Technical error (latency samples mismatch)");
  pPA->SetLatReduceAPriori(m_LambdaBasis.B);
}

template <class T>
void ecKernel02<T>::ParamAvg_Expand() {
  static const std::string sPrefix = "[ecKernel02::ParamAvg_Expand] ";
  ecParamAvg* pPA = this->m_bParamAvgN ? nullptr : this->m_pParamAvg;
  ecParamAvgN* pPAN = this->m_bParamAvgN ? this->m_pParamAvgN : nullptr;
  if (pPA == nullptr && pPAN == nullptr)
    throw ecError(sPrefix + (this->m_bParamAvgN ? "Technical error (m_pParamAvgN==NULL)"
                                                : "Technical error (m_pParamAvg==NULL)"));
  const int nChan = pPA != nullptr ? pPA->m_nChan : pPAN->m_nChan;
  const int nLat = pPA != nullptr ? pPA->m_nLat : pPAN->m_nLat;
  if (nChan != this->m_nChan || nLat != m_nSampLambda)
    throw ecError(sPrefix + "Technical error (inconsistent sizes)");
  SwapH();
  // The engine's coefficients have to be evaluated before EvaluateAverage is called for the
  // separations below.
  if (pPA != nullptr)
    pPA->EvaluateA();
  else
    pPAN->EvaluateA();
  for (int c = 0; c < m_nHChan; ++c)
    for (int l = 0; l < m_nHLambda; ++l)
      for (int s = 0; s < m_nHSigma; ++s) {
        const float fRho = m_SigmaBasis.GetLatency(s);
        const float v =
            pPA != nullptr ? pPA->EvaluateAverage(fRho, c, l) : pPAN->EvaluateAverage(fRho, c, l);
        m_p3HNew[c][s][l] = static_cast<T>(v);
      }
  // Projection of every latency profile onto the engine's latency basis:
  // B^T (B h), the operator B^T B without forming it.
  if (pPA != nullptr && pPA->m_nR > 0 && pPA->m_LatBasis.nrow() == pPA->m_nR &&
      pPA->m_LatBasis.ncol() == m_nHLambda) {
    const ecMatrix<float>& LB = pPA->m_LatBasis;
    const int nR = pPA->m_nR;
    std::vector<double> vT(static_cast<std::size_t>(nR)), vH(static_cast<std::size_t>(m_nHLambda));
    for (int c = 0; c < m_nHChan; ++c)
      for (int s = 0; s < m_nHSigma; ++s) {
        T* h = m_p3HNew[c][s];
        // All products B h are collected in vT before h is overwritten. For 4 basis rows and 200
        // latencies this costs 1600 products per profile, against 40000 with the full matrix.
        for (int r = 0; r < nR; ++r) {
          double sum = 0.0;
          for (int l = 0; l < m_nHLambda; ++l) sum += static_cast<double>(LB[r][l]) * h[l];
          vT[static_cast<std::size_t>(r)] = sum;
        }
        std::fill(vH.begin(), vH.end(), 0.0);
        for (int r = 0; r < nR; ++r)
          for (int l = 0; l < m_nHLambda; ++l)
            vH[static_cast<std::size_t>(l)] += static_cast<double>(LB[r][l]) * vT[std::size_t(r)];
        for (int l = 0; l < m_nHLambda; ++l) h[l] = static_cast<T>(vH[static_cast<std::size_t>(l)]);
      }
  }
}

template <class T>
float ecKernel02<T>::Converge_FDM(bool) {
  // No previous surface is kept, so there is nothing to compare after an expansion, and the base
  // is asked for the engine's measure.
  return ecKernel<T>::Converge_FDM(false);
}

// ---------------------------------------------------------------------------
// Modelling

template <class T>
void ecKernel02<T>::Model(float** pModel, bool bSubtract, int iStart, int iStop, int iExcluded) {
  static const std::string sPrefix = "[ecKernel02:: Model] ";
  if (pModel == nullptr) throw ecError(sPrefix + "Technical error (pModel==NULL)");
  if (iStart > iStop) throw ecError(sPrefix + "Technical error (iStart>iStop)");
  ecParamAvg* pPA = this->m_pParamAvg;
  // No engine, or one that has not summed a pass yet: nothing to model.
  if (pPA == nullptr || pPA->m_p3fAlphaSum == nullptr) return;
  if (this->m_pSegments == nullptr) throw ecError(sPrefix + "Technical error (m_pSegments==NULL)");
  const int nF = static_cast<int>(this->m_OccFull.vInterval.size());
  // The caller excludes a full occasion, but the index works on pieces, so the number is
  // translated through the map. Without a valid exclusion x is -1.
  const int x = (iExcluded >= 0 && iExcluded < nF) ? this->GetMapOccFIP(iExcluded) : -1;

  const Int02 ss1 = this->m_pSegments->Samp_to_SegSamp(iStart);
  const Int02 ss2 = this->m_pSegments->Samp_to_SegSamp(iStop);
  if (ss1.i1 != ss2.i1)
    throw ecError(sPrefix + "Technical error (iStart and iStop in different segments)");
  if (ss1.i1 < 0) return;
  const int ps = this->m_pSegments->SegSamp_to_Padded(ss1);
  const int pe = this->m_pSegments->SegSamp_to_Padded(ss2);
  if (ps < 0 || pe < ps) return;

  // The index is rebuilt if it no longer fits the current pieces, since its positions are used
  // directly on m_vOccZ.
  if (!m_OccZIndex.Fits(this->m_vOccZ)) m_OccZIndex.Build(this->m_vOccZ);
  m_OccZIndex.Overlapping(this->m_vOccZ, ps, pe, x, m_viScratch);
  // A separate flag is needed because 0 is a valid separation. Sharing works between consecutive
  // pieces only: separations 50, 50, 80, 50 cause three expansions.
  bool bHave = false;
  int iSepHave = 0;
  for (int j : m_viScratch) {
    const OccZ& o = this->m_vOccZ[static_cast<std::size_t>(j)];
    // Pieces of equal separation share one expansion of the engine.
    if (!bHave || o.iPairSep != iSepHave) {
      const float fRho = static_cast<float>(o.iPairSep) / this->m_fSampleRate;
      pPA->Expand(m_ModelAtRho, fRho);
      bHave = true;
      iSepHave = o.iPairSep;
    }
    const Int02 ov = this->OverlapInterval(Int02(o.iPadded, o.iPadded + o.nSamples - 1, false),
                                           Int02(ps, pe, false));
    const int n = ov.i2 - ov.i1 + 1;
    if (n < 1) continue;
    // For a call covering padded samples 100 to 199 and a piece at 80 with 100 samples and
    // iLatIndex 20, the overlap is 100 to 179. That gives n = 80, latency start t0 = 20 + 20 = 40
    // and model offset m0 = 0.
    const int t0 = o.iLatIndex + (ov.i1 - o.iPadded);
    if (t0 < 0 || static_cast<long long>(t0) + n > m_ModelAtRho.ncol())
      throw ecError(sPrefix + "Technical error (indexing)");
    // Element 0 of each pModel row corresponds to iStart, not to the start of the data.
    const int m0 = ov.i1 - ps;
    const int nChan = std::min(this->m_nChan, m_ModelAtRho.nrow());
    for (int c = 0; c < nChan; ++c) {
      float* m = pModel[c] + m0;
      const float* h = m_ModelAtRho[c] + t0;
      if (bSubtract)
        for (int i = 0; i < n; ++i) m[i] -= h[i];
      else
        for (int i = 0; i < n; ++i) m[i] += h[i];
    }
  }
}

// The header declares these two instantiations extern, so they must be defined here. Another
// sample type needs a line in both places.
template class ecKernel02<float>;
template class ecKernel02<double>;
