// Kernel base: linking to the data, occasions and their map, contiguity,
// channel names, convergence, the averaging set-up and the base behaviour of
// the virtual operations.
#include "kernels/ecKernel.h"

#include <algorithm>
#include <new>
#include <numeric>

#include "foundation/ecError.h"
#include "host/ecArray.h"

template <class T>
ecKernel<T>::~ecKernel() {
  ecKernel<T>::Free();
  ReleaseOwnedPar();
}

// Drops the occasion map and both averaging objects but keeps the parameter record and the data
// links. The count is reset with the map because GetMapOccFIP bounds its index by it.
template <class T>
void ecKernel<T>::Free() {
  ecArray::Free(m_piMapOccFIP);
  m_nMapOccFIP = 0;
  delete m_pParamAvg;
  m_pParamAvg = nullptr;
  delete m_pParamAvgN;
  m_pParamAvgN = nullptr;
}

// Deletes the record only if this kernel made it. Either way the kernel is left without one, and
// GetID, GetOrder and GetStage throw until the next Initialize.
template <class T>
void ecKernel<T>::ReleaseOwnedPar() {
  if (m_bOwnPar) delete m_pPar;
  m_pPar = nullptr;
  m_bOwnPar = false;
}

// ---------------------------------------------------------------------------
// Initialization

template <class T>
void ecKernel<T>::Initialize(Par_Vtx_Kernel* pParams, ecContinuous<float>* pCnt,
                             ecIntervals* pAvailable, std::vector<int>* pvChannel,
                             ecDataSegments* pSegments) {
  static const std::string sPrefix = "[ecKernel::Initialize(1)] ";
  // Cleared first, so the flag stays false when a check below throws.
  m_bInitialized = false;
  if (pParams == nullptr) throw ecError(sPrefix + "Technical error (pParams==NULL).");
  // A record the kernel owned is replaced by one it does not own: release
  // it now, or the host's record would be deleted with the kernel.
  if (m_bOwnPar && pParams != m_pPar) ReleaseOwnedPar();
  // If pParams is the record the kernel already owns, m_bOwnPar stays true and the record is still
  // deleted with the kernel.
  m_pPar = pParams;
  m_pCnt = pCnt;
  if (m_pCnt == nullptr) throw ecError(sPrefix + "Technical error (m_pCnt==NULL)");
  // An interval of 0.004 gives a rate of 250.
  m_fSampleRate = static_cast<float>(1.0 / m_pCnt->GetSamplingInterval());
  m_pAvailable = pAvailable;
  if (m_pAvailable == nullptr) throw ecError(sPrefix + "Technical error (m_pAvailable==NULL)");
  m_pvChannel = pvChannel;
  if (m_pvChannel == nullptr) throw ecError(sPrefix + "Technical error (m_pvChannel==NULL)");
  m_nChan = static_cast<int>(m_pvChannel->size());
  m_pSegments = pSegments;
  if (m_pSegments == nullptr) throw ecError(sPrefix + "Technical error (m_pSegments==NULL)");
  // Reads the event list through m_pCnt, so it must follow that link. It runs before the occasion
  // search so that contiguity tests there start from current boundaries.
  RefreshSegmentBoundaries();
  FindCompleteOccasions();
  m_bInitialized = true;
}

// Sets the kernel up without continuous data: it owns a private copy of the record and is linked
// only to the segments. m_pCnt, m_pvChannel and m_bInitialized are left as they were.
template <class T>
void ecKernel<T>::Initialize(Par_Vtx_Kernel* pParams, ecDataSegments* pSegments) {
  static const std::string sPrefix = "[ecKernel::Initialize(2)] ";
  if (pParams == nullptr) throw ecError(sPrefix + "Technical error (pParams==NULL).");
  // pParams may be the record this kernel already owns; releasing first would copy from freed
  // memory.
  Par_Vtx_Kernel* pCopy = new Par_Vtx_Kernel(*pParams);  // before the old one goes
  ReleaseOwnedPar();
  m_pPar = pCopy;
  m_bOwnPar = true;
  m_pSegments = pSegments;
  if (m_pSegments == nullptr) throw ecError(sPrefix + "Technical error (pSegments==NULL)");
}

// ---------------------------------------------------------------------------
// Accessors

template <class T>
std::string ecKernel<T>::GetID() const {
  if (m_pPar == nullptr) throw ecError("[ecKernel::GetID] Technical error (m_pPar==NULL)");
  return m_pPar->sName;
}

template <class T>
int ecKernel<T>::GetOrder() const {
  if (m_pPar == nullptr) throw ecError("[ecKernel::GetOrder] Technical error (m_pPar==NULL)");
  return m_pPar->nOrder;
}

template <class T>
int ecKernel<T>::GetStage() const {
  if (m_pPar == nullptr) throw ecError("[ecKernel::GetStage] Technical error (m_pPar==NULL)");
  return m_pPar->nStage;
}

template <class T>
int ecKernel<T>::GetNumChannels() const {
  // A kernel read from a model file has no channel list, only the count.
  if (m_pvChannel == nullptr) return m_nChan;
  return static_cast<int>(m_pvChannel->size());
}

// Asks the segments first. Without them, m_pvChannel translates the kernel's channel index into a
// data row: with the list {4, 7}, iChan 1 gives the label of row 7. Both the index and the row are
// range-checked.
template <class T>
std::string ecKernel<T>::GetChannelName(int iChan) {
  static const std::string sPrefix = "[ecKernel::GetChannelName] ";
  if (m_pSegments != nullptr) return m_pSegments->GetChannelName(iChan);
  if (m_pCnt == nullptr || m_pvChannel == nullptr)
    throw ecError(sPrefix + "Technical error (NULL pointers)");
  if (iChan < 0 || iChan >= static_cast<int>(m_pvChannel->size()))
    throw ecError(sPrefix + "Channel index out of range (1).");
  const int iRow = (*m_pvChannel)[static_cast<std::size_t>(iChan)];
  if (iRow < 0 || iRow >= m_pCnt->WorkingData.nrow())
    throw ecError(sPrefix + "Channel index out of range (2).");
  return m_pCnt->WorkingData.GetRowLabeledState(iRow).GetLabel();
}

// ---------------------------------------------------------------------------
// Convergence

template <class T>
float ecKernel<T>::Converge_FDM(bool bExpanded) {
  static const std::string sPrefix = "[ecKernel<T>::Converge_FDM] ";
  if (m_pParamAvg == nullptr) throw ecError(sPrefix + "Technical error (m_pParamAvg==NULL)");
  // This base version measures only the unexpanded average, so a request for the expanded one
  // throws.
  if (bExpanded) throw ecError(sPrefix + "Technical error (bExpanded)");
  return m_pParamAvg->AlphaMaxFDM();
}

template <class T>
bool ecKernel<T>::Converged(float& fMeasure, bool bExpanded) {
  fMeasure = Converge_FDM(bExpanded);
  m_vfConvergence.push_back(fMeasure);
  return fMeasure < m_fCriterionFDM;
}

// ---------------------------------------------------------------------------
// Occasions

template <class T>
bool ecKernel<T>::MatchOcc(int iFull, int iPartial) {
  // The bare throw below only jumps to the handler, which turns a bad index and any failure inside
  // Samp_to_Padded into the same ecError.
  try {
    if (m_pSegments == nullptr || iFull < 0 ||
        iFull >= static_cast<int>(m_OccFull.vInterval.size()) || iPartial < 0 ||
        iPartial >= static_cast<int>(m_vOccZ.size()))
      throw 0;
    const Int02& occ = m_OccFull.vInterval[static_cast<std::size_t>(iFull)];
    const OccZ& piece = m_vOccZ[static_cast<std::size_t>(iPartial)];
    // Start and length must both agree. An occasion over samples 100 to 149 matches only a piece
    // of 50 samples that begins at the padded index of sample 100. The length is formed in long
    // long to avoid int overflow.
    return m_pSegments->Samp_to_Padded(occ.i1) == piece.iPadded &&
           static_cast<long long>(occ.i2) - occ.i1 + 1 == piece.nSamples;
  } catch (...) {
    throw ecError("[ecKernel::Match] Technical error (indexing)");
  }
}

// Maps each full occasion to the one partial piece with the same start and length. Pieces that
// match no occasion are allowed, but an occasion with no match or several throws. The new map is
// installed only when complete, so a failure leaves m_nMapOccFIP at 0.
template <class T>
void ecKernel<T>::SetMapOccFIP() {
  static const std::string sPrefix = "[ecKernel::SetMapOccFIP] ";
  if (m_pSegments == nullptr) throw ecError(sPrefix + "Technical error (m_pSegments==NULL)");
  ecArray::Free(m_piMapOccFIP);
  m_nMapOccFIP = 0;
  const int nF = static_cast<int>(m_OccFull.vInterval.size());
  const int nP = static_cast<int>(m_vOccZ.size());
  if (nF < 1) throw ecError(sPrefix + "Technical error (no full occasions)");
  if (nP < nF) throw ecError(sPrefix + "Technical error (fewer partial than full occasions)");

  // A piece can only match an occasion that starts at the piece's padded
  // index, so each occasion is compared with the pieces of its padded start
  // alone, found by binary search over the pieces ordered by start.
  std::vector<int> vOrder(static_cast<std::size_t>(nP));
  // Sorts indexes rather than the pieces, because the map must hold positions in m_vOccZ. Starts
  // of 30, 10 and 20 give the order 1, 2, 0.
  std::iota(vOrder.begin(), vOrder.end(), 0);
  std::stable_sort(vOrder.begin(), vOrder.end(), [this](int a, int b) {
    return m_vOccZ[static_cast<std::size_t>(a)].iPadded <
           m_vOccZ[static_cast<std::size_t>(b)].iPadded;
  });

  int* pMap = nullptr;
  if (!ecArray::Alloc(pMap, nF)) throw ecError(sPrefix + "Out of memory (m_piMapOccFIP)");
  try {
    for (int i = 0; i < nF; ++i) {
      const int iPad =
          m_pSegments->Samp_to_Padded(m_OccFull.vInterval[static_cast<std::size_t>(i)].i1);
      // Finds the first piece that starts at iPad or later. If none starts exactly there, the loop
      // below does not run and nMatch stays 0.
      auto lo = std::lower_bound(vOrder.begin(), vOrder.end(), iPad, [this](int j, int p) {
        return m_vOccZ[static_cast<std::size_t>(j)].iPadded < p;
      });
      int nMatch = 0, jLast = -1;
      for (auto it = lo;
           it != vOrder.end() && m_vOccZ[static_cast<std::size_t>(*it)].iPadded == iPad; ++it) {
        if (MatchOcc(i, *it)) {
          ++nMatch;
          jLast = std::max(jLast, *it);  // the last in list order, as a walk would keep
        }
      }
      // Pieces that share a start but differ in length are no conflict, since MatchOcc compares
      // lengths; two identical pieces are.
      if (nMatch != 1)
        throw ecError(sPrefix + "Technical error (full-to-partial occasions map invalid)");
      pMap[i] = jLast;
    }
  } catch (...) {
    // pMap is not yet held by the kernel, so it must be released here before the error travels on.
    ecArray::Free(pMap);
    throw;
  }
  m_piMapOccFIP = pMap;
  m_nMapOccFIP = nF;
}

// Builds the map on first use and then reuses it. New occasions take effect only after another
// SetMapOccFIP. An index outside the map gives -1 instead of an error.
template <class T>
int ecKernel<T>::GetMapOccFIP(int iFull) {
  if (m_piMapOccFIP == nullptr) SetMapOccFIP();
  // The map may predate a new search for full occasions: never read past it.
  const int nF = static_cast<int>(m_OccFull.vInterval.size());
  if (iFull < 0 || iFull >= nF || iFull >= m_nMapOccFIP) return -1;
  return m_piMapOccFIP[iFull];
}

// Returns the length shared by all full occasions, counting both end samples: 10 to 19 is 10
// samples. Unequal lengths throw the same message as an empty list.
template <class T>
int ecKernel<T>::GetNumSamplesPerOccasion() {
  static const std::string sMsg = "[ecKernel::GetNumSamplesPerOccasion] No occasions available";
  if (m_OccFull.vInterval.empty()) throw ecError(sMsg);
  const long long n =
      static_cast<long long>(m_OccFull.vInterval[0].i2) - m_OccFull.vInterval[0].i1 + 1;
  for (const Int02& occ : m_OccFull.vInterval)
    if (static_cast<long long>(occ.i2) - occ.i1 + 1 != n) throw ecError(sMsg);
  return static_cast<int>(n);
}

// Both ends are inclusive: 10 to 20 and 15 to 30 overlap in 15 to 20, whichever comes first.
// Disjoint intervals give (-1, 0), to be recognized by the -1, since the usual length formula
// would yield 2.
template <class T>
Int02 ecKernel<T>::OverlapInterval(const Int02& a, const Int02& b) const {
  if (a.i1 <= b.i1 && b.i1 <= a.i2) return Int02(b.i1, std::min(b.i2, a.i2), false);
  if (b.i1 < a.i1 && a.i1 <= b.i2) return Int02(a.i1, std::min(a.i2, b.i2), false);
  return Int02(-1, 0, false);
}

// ---------------------------------------------------------------------------
// Contiguity

template <class T>
void ecKernel<T>::RefreshSegmentBoundaries() {
  m_viBoundary.clear();
  // Invalidates the stamp that BoundariesStale compares. It is set again only after the list has
  // been read and sorted, so without data the cache stays stale.
  m_pBoundaryList = nullptr;
  m_nBoundaryEvents = -1;
  if (m_pCnt == nullptr) return;
  const ecEventList& list = m_pCnt->EventList;
  for (const ecEvent& e : list.Events())
    if (e.IsSegmentBoundary()) m_viBoundary.push_back(e.GetBeginSample());
  // AreContiguous uses a binary search, which needs ascending samples; the event list is not
  // assumed to be in that order.
  std::sort(m_viBoundary.begin(), m_viBoundary.end());
  m_pBoundaryList = &list;
  m_nBoundaryEvents = list.GetNumEvents();
}

// Compares only the list's address and its number of events. Appending an event triggers a
// refresh, but changing a boundary in place keeps the count, so such a change needs an explicit
// RefreshSegmentBoundaries.
template <class T>
bool ecKernel<T>::BoundariesStale() const {
  return m_pCnt == nullptr || m_pBoundaryList != &m_pCnt->EventList ||
         m_nBoundaryEvents != m_pCnt->EventList.GetNumEvents();
}

// A boundary sample belongs to the segment it starts. With a boundary at 100, samples 99 and 100
// are separated, while 100 and 150 are contiguous. The order of the arguments does not matter, and
// a sample outside the file gives false.
template <class T>
bool ecKernel<T>::AreContiguous(int iSamp1, int iSamp2) {
  if (m_pCnt == nullptr) throw ecError("[ecKernel::AreContiguous] Technical error (m_pCnt==NULL)");
  if (m_pCnt->pFile == nullptr)
    throw ecError("[ecKernel::AreContiguous] Technical error (m_pCnt->pFile==NULL)");
  const int n = m_pCnt->pFile->GetNumSlices();
  if (iSamp1 < 0 || iSamp2 < 0 || iSamp1 >= n || iSamp2 >= n) return false;
  const int lo = std::min(iSamp1, iSamp2), hi = std::max(iSamp1, iSamp2);
  if (BoundariesStale()) RefreshSegmentBoundaries();
  // First boundary after lo; it separates the samples when it is not after hi.
  auto it = std::upper_bound(m_viBoundary.begin(), m_viBoundary.end(), lo);
  return it == m_viBoundary.end() || *it > hi;
}

// ---------------------------------------------------------------------------
// Parameterized averaging

template <class T>
void ecKernel<T>::ParamAvg_SetupDesignMatrix() {
  // Prepares the averaging object chosen by m_bParamAvgN and gives it the numbers of occasions,
  // latencies and channels. ecParamAvgN is made anew on each call. An existing ecParamAvg is kept
  // and only resized, so later changes to the weighting settings reach it only after Free.
  static const std::string sPrefix = "[ecKernel::ParamAvg_SetupDesignMatrix] ";
  if (m_bParamAvgN) {
    delete m_pParamAvgN;
    // With nothrow a failed allocation yields null, which the next line reports as an ecError.
    m_pParamAvgN = new (std::nothrow) ecParamAvgN();
    if (m_pParamAvgN == nullptr) throw ecError(sPrefix + "Technical error (m_pParamAvgN==NULL)");
  } else if (m_pParamAvg == nullptr) {
    m_pParamAvg = new (std::nothrow) ecParamAvg();
    if (m_pParamAvg == nullptr) throw ecError(sPrefix + "Technical error (m_pParamAvg==NULL)");
    m_pParamAvg->SetpProgressDlg(m_pProgressDlg);
    m_pParamAvg->m_bKappaWeighting = m_bKappaWeighting;
    m_pParamAvg->m_sLB_Weighting = m_sLB_Weighting;
  }
  const int nF = static_cast<int>(m_OccFull.vInterval.size());
  if (nF < 1) throw ecError(sPrefix + "No selected data");
  // Taken from the first occasion alone, so the occasions must share one length;
  // GetNumSamplesPerOccasion is the function that checks this.
  const int nLat = m_OccFull.vInterval[0].i2 - m_OccFull.vInterval[0].i1 + 1;
  if (m_bParamAvgN) {
    m_pParamAvgN->m_nN = nF;
    m_pParamAvgN->m_nLat = nLat;
    m_pParamAvgN->m_nChan = m_nChan;
  } else {
    m_pParamAvg->m_nN = nF;
    m_pParamAvg->m_nLat = nLat;
    m_pParamAvg->m_nChan = m_nChan;
    // Comes after the sizes are set. The base version throws, so a kernel using this option needs
    // its own.
    if (m_bLatReduceAPriori) ParamAvg_SetLatReduce();
  }
}

// Throws instead of doing nothing, so a kernel type without its own expansion cannot silently
// continue with unexpanded parameters.
template <class T>
void ecKernel<T>::ParamAvg_Expand() {
  throw ecError("[ecKernel::ParamAvg_Expand] Technical error (base class)");
}

template <class T>
void ecKernel<T>::ParamAvg_SetLatReduce() {
  throw ecError("[ecKernel<T>::ParamAvg_SetLatReduce] Technical error (base class)");
}

// ---------------------------------------------------------------------------
// Base behaviour of the remaining virtual operations: nothing to do.

template <class T>
void ecKernel<T>::AddpIV(std::vector<ecInputVariable*>&) {}
template <class T>
void ecKernel<T>::ConvolveBasisFunctions(int, T*) {}
template <class T>
void ecKernel<T>::Expand() {}
template <class T>
void ecKernel<T>::FindCompleteOccasions() {}
template <class T>
void ecKernel<T>::FindZOccasions() {}
// Unlike the empty operations around it, this one still calls Reallocate, so a kernel that
// overrides only Reallocate gets its storage set up.
template <class T>
void ecKernel<T>::GenerateBasisFunctions() {
  Reallocate();
}
template <class T>
int ecKernel<T>::GetNumParams() {
  return 0;
}
template <class T>
void ecKernel<T>::Model(float**, bool, int, int, int) {}
template <class T>
void ecKernel<T>::ModelConcurrent(float**, bool, int, int, int, std::vector<int>&, int, int) {
  // Model does nothing in the base, but a concurrent request throws, so a caller cannot mistake an
  // untouched buffer for a computed one.
  throw ecError("[ecKernel::ModelConcurrent] Technical error (not supported by this kernel)");
}
template <class T>
void ecKernel<T>::ParamAvg_Diagnostic(const std::string&, const std::string&) {}
template <class T>
void ecKernel<T>::SetParameters(int, ecVector<T>&) {}
template <class T>
void ecKernel<T>::Write(const std::string&) {}
template <class T>
void ecKernel<T>::WriteBasisFunctions(const std::string&) {}
template <class T>
void ecKernel<T>::Reallocate() {}

// Needs no averaging object, so it also works before ParamAvg_SetupDesignMatrix.
template <class T>
void ecKernel<T>::Log(const std::string& sText) {
  ecParamAvg::Log(sText);
}

// The member definitions are in this source file, so each element type used elsewhere must be
// instantiated here or linking fails.
template class ecKernel<float>;
template class ecKernel<double>;
