// Estimation by parameterized averaging: stage by stage, every kernel of the
// stage is averaged over its isolated epochs (the data of each full occasion
// minus the current model of every kernel of this and earlier stages, its
// own occasion left out) until all of them converge in the same iteration.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <new>

#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "host/ecParallel.h"
#include "host/ecProgressDlg.h"
#include "kernels/ecInputVariable.h"
#include "kernels/ecKernel01.h"
#include "model/ecERVM.h"
#include "paramavg/ecParamAvg.h"

namespace {

// Limit per stage. Reaching it raises no error: the stage ends with its last averages and the next
// one begins.
constexpr int kMaxIterations = 100;
constexpr int kMinShownPos = 20;  // once an iteration has finished

// Progress position for the best (smallest) largest measure so far: the
// fraction of the way from 1 to the criterion on a log scale.
int ProgressPosition(double dBestMax, float fCriterion) {
  // With a criterion of 0.01, a best measure of 0.1 is half the way on the log scale and gives 50.
  // A measure of 1 gives 0, shown as 20. The early return also covers a criterion of 1 or more,
  // since the measure starts at 1 and only falls, so the division by log(1) = 0 is not reached.
  if (dBestMax <= fCriterion) return 100;
  const double d = std::log(dBestMax) / std::log(static_cast<double>(fCriterion)) * 100.0 + 0.5;
  const int nPos = static_cast<int>(d);
  return nPos < kMinShownPos ? kMinShownPos : nPos;
}

// Longer texts are cut to 127 characters. The format must hold one int conversion here and two in
// the overload below.
std::string Format(const char* sFormat, int a) {
  char s[128];
  std::snprintf(s, sizeof s, sFormat, a);
  return s;
}

std::string Format(const char* sFormat, int a, int b) {
  char s[128];
  std::snprintf(s, sizeof s, sFormat, a, b);
  return s;
}

// Rows for channels [c0, c1) of an epoch of nSlice samples in this thread's
// scratch: pointers indexed by channel, null outside the block.
float** BlockRows(int nChan, int c0, int c1, int nSlice) {
  // The scratch belongs to the thread and is used again by its next call, so the returned pointers
  // last only until then. Old values are not cleared, and the caller has to fill a row before
  // reading it. Row pointers are set after the resize, which may move the storage.
  thread_local std::vector<float> vfRows;
  thread_local std::vector<float*> vpRows;
  vfRows.resize(static_cast<std::size_t>(c1 - c0) * nSlice);
  vpRows.assign(static_cast<std::size_t>(nChan), nullptr);
  for (int c = c0; c < c1; ++c)
    vpRows[static_cast<std::size_t>(c)] = vfRows.data() + static_cast<std::size_t>(c - c0) * nSlice;
  return vpRows.data();
}

// The batch from item i of nItems: at most nMax consecutive items (at least
// one) whose padded samples one buffer load covers, their padded starts in
// vP1; loads the buffer. occ(j) is item j's occasion, nSlice(j) the length it
// must have. An item that would fail ends the batch; the first one throws.
template <class FOcc, class FSlice>
int LoadBatchOf(ecDataSegments& seg, int i, int nItems, int nMax, const FOcc& occ,
                const FSlice& nSlice, std::vector<int>& vP1) {
  static const std::string sPrefix = "[ecERVM::IsolatedEpoch_GetNext] ";
  const int nSpan = seg.BatchSpan();
  if (static_cast<int>(vP1.size()) < nMax) vP1.resize(static_cast<std::size_t>(nMax));
  int p1 = 0, p2 = 0;
  const Int02& o0 = occ(i);
  if (o0.i2 - o0.i1 + 1 != nSlice(i)) throw ecError(sPrefix + "Technical error (m_pIsolatedEpoch)");
  if (!seg.EpochExtent(o0.i1, o0.i2, p1, p2))
    throw ecError(sPrefix + "Technical error (GetEpoch failed)");
  int pLo = p1, pHi = p2;
  // Each item's last padded sample: the buffer needs these ranges only.
  thread_local std::vector<int> tl_vP2;
  std::vector<int>& vP2 = tl_vP2;
  if (static_cast<int>(vP2.size()) < nMax) vP2.resize(static_cast<std::size_t>(nMax));
  vP1[0] = p1;
  vP2[0] = p2;
  int n = 1;
  while (n < nMax && i + n < nItems) {
    const Int02& o = occ(i + n);
    if (o.i2 - o.i1 + 1 != nSlice(i + n)) break;
    int q1 = 0, q2 = 0;
    if (!seg.EpochExtent(o.i1, o.i2, q1, q2)) break;
    const int lo = std::min(pLo, q1), hi = std::max(pHi, q2);
    if (static_cast<long long>(hi) - lo + 1 > nSpan) break;
    pLo = lo;
    pHi = hi;
    vP1[static_cast<std::size_t>(n)] = q1;
    vP2[static_cast<std::size_t>(n)] = q2;
    ++n;
  }
  seg.ConfirmPaddedRanges(vP1, vP2, n, pLo, pHi);
  return n;
}

}  // namespace

template <class T>
void ecERVM<T>::EstimateKernels() {
  EstimateKernels02(false);
}

template <class T>
void ecERVM<T>::EstimateKernels02(bool) {
  static const std::string sPrefix = "[ecERVM::EstimateKernels02] ";
  if (!m_bInitialized) throw ecError(sPrefix + "Technical error: Not initialized");
  // Cleared first and set again at the end, so an exception or a cancel leaves the model marked as
  // not estimated.
  m_bEstimated = false;
  if (m_pProgressDlg) m_pProgressDlg->SetStatus("Estimating kernels (ERPA-OC)...");
  // With no stage there is nothing to average, and the model counts as estimated at once, even
  // without a parameter block.
  if (m_nStage < 1) {
    m_bEstimated = true;
    return;
  }
  if (m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  const float fCriterion = m_pParams->fCriterionFDM;

  float fMeasure = 0.0f;
  // The data's sums of a stage serve only that stage's passes.
  struct ClearDataSums {
    // The destructor empties the map however the function is left, be it by return, error or the
    // user's cancel.
    std::map<const ecKernel<T>*, DataSums>& m;
    ~ClearDataSums() { m.clear(); }
  } clearAtEnd{m_mDataSums};
  for (m_iStage = 1; m_iStage <= m_nStage; ++m_iStage) {
    m_mDataSums.clear();
    m_vpKernelStage.clear();
    m_vpIVStage.clear();
    // Collects the stage's kernels in list order, gathers their input variables, and has each find
    // its partial occasions before the first averaging pass of the stage.
    for (ecKernel<T>* pKernel : m_vpKernel) {
      if (pKernel->GetStage() != m_iStage) continue;
      m_vpKernelStage.push_back(pKernel);
      pKernel->AddpIV(m_vpIVStage);
      pKernel->FindZOccasions();
    }
    if (m_vpKernelStage.empty())
      throw ecError(sPrefix + Format("No kernels are assigned to stage %d", m_iStage));

    if (m_pProgressDlg) {
      m_pProgressDlg->SetRange(0, 100);
      m_pProgressDlg->SetPos(0);
    }

    // The best value starts at 1 and can only fall, so the progress bar does not move back when an
    // iteration turns out worse than the one before it.
    double dBestMax = 1.0;
    for (int i = 0; i < kMaxIterations; ++i) {
      if (m_pProgressDlg)
        m_pProgressDlg->SetStatus(Format("Stage %d, Iteration %d", m_iStage, i + 1));
      bool bAllConverged = true;
      double dIterationMax = 0.0;
      for (ecKernel<T>* pKernel : m_vpKernelStage) {
        // First-order kernels are expanded right after averaging, others are not, and the
        // convergence measure is told which case it has.
        const bool bFirst = pKernel->GetOrder() == 1;
        ParamAvg(pKernel, bFirst);
        // Once one kernel of the iteration has not converged the iteration
        // cannot count as converged: the others are averaged, not measured.
        if (bAllConverged) {
          // Each kernel is held to its own criterion, and a measure equal to it does not count as
          // converged. After the first failure fMeasure keeps the failing value for the rest of
          // the iteration, so the maximum below is taken over the measured kernels only.
          fMeasure = pKernel->Converge_FDM(bFirst);
          pKernel->m_vfConvergence.push_back(fMeasure);
          bAllConverged = fMeasure < pKernel->m_fCriterionFDM;
        }
        if (fMeasure > dIterationMax) dIterationMax = fMeasure;
      }
      if (dIterationMax < dBestMax) dBestMax = dIterationMax;

      if (m_pProgressDlg) {
        m_pProgressDlg->SetPos(ProgressPosition(dBestMax, fCriterion));
        if (m_pProgressDlg->CheckCancelButton())
          throw ecError(sPrefix + "Estimation canceled by user.");
      }
      // The break needs every kernel of the stage below its criterion within this one iteration. A
      // kernel that passed earlier is tested again, since the others' updates change its epochs
      // when models are subtracted.
      if (bAllConverged) break;
    }
  }
  // m_iStage keeps the last stage estimated: the significance test reuses it.
  m_iStage = m_nStage;
  m_bEstimated = true;
}

// Makes one new average of one kernel: design matrix, then the setup of the epoch walk, then
// accumulation of the isolated epochs, and expansion if asked for. The kernel needs at least one
// occasion and one sample per occasion.
template <class T>
void ecERVM<T>::ParamAvg(ecKernel<T>* pKernel, bool bExpand) {
  static const std::string sPrefix = "[ecERVM::ParamAvg] ";
  if (pKernel == nullptr) throw ecError(sPrefix + "Technical error (pKernel==NULL)");
  if (pKernel->m_OccFull.vInterval.empty()) throw ecError(sPrefix + "Technical error (nEpoch<1)");
  if (pKernel->GetNumSamplesPerOccasion() < 1)
    throw ecError(sPrefix + "Technical error (nTimeSlices<1)");
  pKernel->ParamAvg_SetupDesignMatrix();
  // Puts the walk back before the first epoch and rebuilds the list of models to subtract. Every
  // route below depends on it.
  IsolatedEpoch_Setup(pKernel);
  if (m_bParamAvgN) {
    if (pKernel->m_pParamAvgN == nullptr)
      throw ecError(sPrefix + "Technical error (m_pParamAvgN==NULL)");
    pKernel->m_pParamAvgN->AccumulationSetup(false);
    while (IsolatedEpoch_GetNext()) pKernel->m_pParamAvgN->Accumulate(m_pIsolatedEpoch);
  } else {
    if (pKernel->m_pParamAvg == nullptr)
      throw ecError(sPrefix + "Technical error (m_pParamAvg==NULL)");
    ecParamAvg* pAvg = pKernel->m_pParamAvg;
    pAvg->AlphaSetup(false);
    // Three routes lead to the same kind of sums. Separable rows with reuse allowed and
    // thread-ready models take the data's share from storage; separable rows otherwise go channel
    // by channel; the rest needs whole epochs. The concurrency question comes last because it also
    // prepares the kernels, and the other two routes ask it for themselves.
    if (pAvg->AlphaRowsSeparable() && m_bReuseDataSums && IsolatedEpoch_Concurrent())
      ParamAvg_Split(pKernel, pAvg);
    else if (pAvg->AlphaRowsSeparable())
      IsolatedEpoch_Rows([pAvg](int, int iOffset, int c,
                                float* pRow) { pAvg->AlphaAccumulateRow(iOffset, c, pRow); },
                         [pAvg](int, int n) { pAvg->AlphaAccumulateRowsDone(n); });
    else
      IsolatedEpoch_Batches(
          [pAvg](float*** ppp, int, int n, bool) { pAvg->AlphaAccumulateBatch(ppp, n); });
  }
  if (bExpand) pKernel->ParamAvg_Expand();
}

// Sets the state that the walking methods share: the kernel, the position, the epoch length, the
// single-epoch buffer and the list of models to subtract. It must run again when the kernel or the
// stage changes.
template <class T>
void ecERVM<T>::IsolatedEpoch_Setup(ecKernel<T>* pKernel) {
  static const std::string sPrefix = "[ecERVM<T>::IsolatedEpoch_Setup] ";
  if (pKernel == nullptr) throw ecError(sPrefix + "Technical error (pKernel==NULL)");
  m_pIsolatedKernel = pKernel;
  m_iIsolatedEpoch = -1;
  m_vpSubtract.clear();
  m_nIsolatedSlice = 0;
  // The old buffer may have another kernel's epoch length, so it is released and allocated anew
  // for nChan rows of nSlice samples.
  ecArray::Free(m_pIsolatedEpoch);
  const int nChan = static_cast<int>(m_vChannel.size());
  const int nSlice = pKernel->GetNumSamplesPerOccasion();
  if (nChan < 1 || nSlice < 1) throw ecError(sPrefix + "Technical error (nChan<1 || nSlice<1)");
  if (!ecArray::Alloc(m_pIsolatedEpoch, nChan, nSlice))
    throw ecError(sPrefix + "Out of memory (m_pIsolatedEpoch)");
  if (nChan != m_Segments.nChan)
    throw ecError(sPrefix + "Technical error (nChan != m_Segments.nChan)");
  // All occasions must have one common length, because the epoch buffers are sized once. The
  // arithmetic is in long long so that extreme bounds cannot overflow.
  for (const Int02& occ : pKernel->m_OccFull.vInterval)
    if (static_cast<long long>(occ.i2) - occ.i1 + 1 != nSlice)
      throw ecError(sPrefix + "Technical error (interval size mismatch)");
  m_nIsolatedSlice = nSlice;
  // The kernels whose model is removed from every epoch: all of the present
  // and earlier stages, in list order.
  if (m_pParams != nullptr && m_pParams->bSubtractModel) {
    m_vpSubtract.reserve(m_vpKernel.size());
    for (ecKernel<T>* p : m_vpKernel) {
      // While stage 2 is estimated, kernels of stages 1 and 2 are taken; those of stage 3, or with
      // a stage below 1, are left out. The kernel being averaged is in the list too, with its own
      // occasion excluded later.
      const int nStage = p->GetStage();
      if (nStage >= 1 && nStage <= m_iStage) m_vpSubtract.push_back(p);
    }
  }
}

template <class T>
bool ecERVM<T>::IsolatedEpoch_GetNext() {
  static const std::string sPrefix = "[ecERVM::IsolatedEpoch_GetNext] ";
  if (m_pIsolatedKernel == nullptr) return false;
  // Setup leaves the position at -1, so the first call arrives at occasion 0. After the last
  // occasion the position lies past the end and the call returns false.
  ++m_iIsolatedEpoch;
  const std::vector<Int02>& vOcc = m_pIsolatedKernel->m_OccFull.vInterval;
  if (m_iIsolatedEpoch < 0 || m_iIsolatedEpoch >= static_cast<int>(vOcc.size())) return false;
  const Int02& occ = vOcc[static_cast<std::size_t>(m_iIsolatedEpoch)];
  // The buffer was sized for this kernel's occasions by IsolatedEpoch_Setup.
  if (m_pIsolatedEpoch == nullptr || occ.i2 - occ.i1 + 1 != m_nIsolatedSlice)
    throw ecError(sPrefix + "Technical error (m_pIsolatedEpoch)");
  if (!m_Segments.GetEpoch(m_pIsolatedEpoch, occ.i1, occ.i2))
    throw ecError(sPrefix + "Technical error (GetEpoch failed)");
  // Only the averaged kernel gets its occasion number, which keeps the occasion's own response in
  // the epoch. At epoch 7 that kernel's model leaves out occasion 7, while the others receive -1
  // and leave out none.
  for (ecKernel<T>* p : m_vpSubtract)
    p->Model(m_pIsolatedEpoch, true, occ.i1, occ.i2,
             p == m_pIsolatedKernel ? m_iIsolatedEpoch : -1);
  return true;
}

// Asks every kernel, even after one has refused, because the call also prepares it for
// ModelConcurrent. With nothing to subtract the answer is true.
template <class T>
bool ecERVM<T>::IsolatedEpoch_Concurrent() {
  bool bConcurrent = true;
  for (ecKernel<T>* p : m_vpSubtract)
    if (!p->PrepareConcurrentModel()) bConcurrent = false;
  return bConcurrent;
}

template <class T>
void ecERVM<T>::IsolatedEpoch_RemoveModel(float** pRows, int iEpoch, int c0, int c1) {
  thread_local std::vector<int> viScratch;
  const Int02& occ = m_pIsolatedKernel->m_OccFull.vInterval[static_cast<std::size_t>(iEpoch)];
  for (ecKernel<T>* p : m_vpSubtract)
    p->ModelConcurrent(pRows, true, occ.i1, occ.i2, p == m_pIsolatedKernel ? iEpoch : -1, viScratch,
                       c0, c1);
}

template <class T>
void ecERVM<T>::IsolatedEpoch_ReadDirect(float** pRows, int iEpoch, int c0, int c1) {
  const Int02& occ = m_pIsolatedKernel->m_OccFull.vInterval[static_cast<std::size_t>(iEpoch)];
  m_Segments.ReadDirect(pRows, occ.i1, m_nIsolatedSlice, c0, c1);
  IsolatedEpoch_RemoveModel(pRows, iEpoch, c0, c1);
}

template <class T>
int ecERVM<T>::IsolatedEpoch_LoadBatch(int i, int nMax, std::vector<int>& vP1) {
  const std::vector<Int02>& vOcc = m_pIsolatedKernel->m_OccFull.vInterval;
  // All items come from one kernel here, so the required length is the same constant for each.
  return LoadBatchOf(
      m_Segments, i, static_cast<int>(vOcc.size()), nMax,
      [&vOcc](int j) -> const Int02& { return vOcc[static_cast<std::size_t>(j)]; },
      [this](int) { return m_nIsolatedSlice; }, vP1);
}

template <class T>
void ecERVM<T>::IsolatedEpoch_Batches(const std::function<void(float***, int, int, bool)>& fn) {
  static const std::string sPrefix = "[ecERVM::IsolatedEpoch_GetNext] ";
  if (m_pIsolatedKernel == nullptr) return;
  if (!IsolatedEpoch_Concurrent()) {
    while (IsolatedEpoch_GetNext()) {
      float** pp = m_pIsolatedEpoch;
      fn(&pp, m_iIsolatedEpoch, 1, false);
    }
    return;
  }

  const std::vector<Int02>& vOcc = m_pIsolatedKernel->m_OccFull.vInterval;
  const int nOcc = static_cast<int>(vOcc.size());
  const int nChan = m_Segments.nChan;
  const int nSlice = m_nIsolatedSlice;
  if (nChan < 1 || nSlice < 1) throw ecError(sPrefix + "Technical error (m_pIsolatedEpoch)");
  // A few tens of MB of epochs per batch: enough work for every thread, small
  // beside the data buffer.
  // Rows padded with zeros to the length the single-epoch cross-products read.
  const std::size_t nRow = static_cast<std::size_t>(ecParamAvg::AlphaRowLength(nSlice));
  const std::size_t nEpochFloats = static_cast<std::size_t>(nChan) * nRow;
  constexpr std::size_t kBatchBytes = 32u << 20;
  const int nBatchMax = static_cast<int>(
      std::clamp<std::size_t>(kBatchBytes / (sizeof(float) * nEpochFloats), 8, 4096));
  const int nAlloc = std::min(nBatchMax, std::max(nOcc, 1));
  const std::size_t nBatchFloats = nEpochFloats * static_cast<std::size_t>(nAlloc);
  if (m_vppfBatch.size() != static_cast<std::size_t>(nAlloc) || m_nBatchFloats != nBatchFloats) {
    m_vppfBatch.clear();
    m_vpfBatchRows.clear();
    m_pfBatch.reset();
    m_nBatchFloats = 0;
    try {
      // Cleared by the threads rather than by this one: tens of MB of fresh
      // pages are faulted in and zeroed side by side.
      m_pfBatch.reset(new float[nBatchFloats]);
      ecArray::AdviseLargePages(m_pfBatch.get(), nBatchFloats * sizeof(float));
      m_vpfBatchRows.resize(static_cast<std::size_t>(nAlloc) * nChan);
      m_vppfBatch.resize(static_cast<std::size_t>(nAlloc));
    } catch (const std::bad_alloc&) {
      m_pfBatch.reset();
      m_vpfBatchRows.clear();
      m_vppfBatch.clear();
      throw ecError(sPrefix + "Out of memory (epoch batch)");
    }
    float* const pfBatch = m_pfBatch.get();
    ecParallel::For(nAlloc, [&](int e) {
      std::fill_n(pfBatch + static_cast<std::size_t>(e) * nEpochFloats, nEpochFloats, 0.0f);
    });
    m_nBatchFloats = nBatchFloats;
    for (int e = 0; e < nAlloc; ++e) {
      for (int c = 0; c < nChan; ++c)
        m_vpfBatchRows[static_cast<std::size_t>(e) * nChan + c] =
            pfBatch + (static_cast<std::size_t>(e) * nChan + c) * nRow;
      m_vppfBatch[static_cast<std::size_t>(e)] =
          m_vpfBatchRows.data() + static_cast<std::size_t>(e) * nChan;
    }
  }

  std::vector<int> vP1;
  int i = 0;
  while (i < nOcc) {
    const int n = IsolatedEpoch_LoadBatch(i, nAlloc, vP1);
    ecParallel::For(n, [&](int e) {
      float** pEpoch = m_vppfBatch[static_cast<std::size_t>(e)];
      m_Segments.CopyLoaded(pEpoch, vP1[static_cast<std::size_t>(e)], nSlice);
      IsolatedEpoch_RemoveModel(pEpoch, i + e, 0, nChan);
    });
    m_iIsolatedEpoch = i + n - 1;
    fn(m_vppfBatch.data(), i, n, true);
    i += n;
  }
  m_iIsolatedEpoch = nOcc;
}

template <class T>
bool ecERVM<T>::IsolatedEpoch_Direct() {
  return m_pIsolatedKernel != nullptr && m_nIsolatedSlice > 0 && m_Segments.ReadsDirect() &&
         IsolatedEpoch_Concurrent();
}

template <class T>
void ecERVM<T>::IsolatedEpoch_DirectBatches(const std::function<void(int, int)>& fnBatch) {
  static const std::string sPrefix = "[ecERVM::IsolatedEpoch_GetNext] ";
  // The epochs up to the first one a buffer load would refuse (it throws
  // after them, as the batches from the buffer do).
  const std::vector<Int02>& vOcc = m_pIsolatedKernel->m_OccFull.vInterval;
  const int nOcc = static_cast<int>(vOcc.size());
  int n = 0;
  std::string sFail;
  for (; n < nOcc; ++n) {
    const Int02& o = vOcc[static_cast<std::size_t>(n)];
    int p1 = 0, p2 = 0;
    if (o.i2 - o.i1 + 1 != m_nIsolatedSlice) {
      sFail = "Technical error (m_pIsolatedEpoch)";
      break;
    }
    if (!m_Segments.EpochExtent(o.i1, o.i2, p1, p2)) {
      sFail = "Technical error (GetEpoch failed)";
      break;
    }
  }
  if (n > 0) fnBatch(0, n);
  if (!sFail.empty()) throw ecError(sPrefix + sFail);
}

template <class T>
void ecERVM<T>::IsolatedEpoch_Produced(
    const std::function<void(int, int, const ecParamAvg::EpochProducer&)>& fn) {
  static const std::string sPrefix = "[ecERVM::IsolatedEpoch_GetNext] ";
  if (m_pIsolatedKernel == nullptr) return;
  const int nChan = m_Segments.nChan;
  if (!IsolatedEpoch_Concurrent()) {
    while (IsolatedEpoch_GetNext()) {
      float** pp = m_pIsolatedEpoch;
      const int nSlice = m_nIsolatedSlice;
      fn(m_iIsolatedEpoch, 1, [pp, nSlice](int, int c0, int c1, float** rows) {
        for (int c = c0; c < c1; ++c) std::copy(pp[c], pp[c] + nSlice, rows[c]);
      });
    }
    return;
  }
  const std::vector<Int02>& vOcc = m_pIsolatedKernel->m_OccFull.vInterval;
  const int nOcc = static_cast<int>(vOcc.size());
  const int nSlice = m_nIsolatedSlice;
  if (nChan < 1 || nSlice < 1) throw ecError(sPrefix + "Technical error (m_pIsolatedEpoch)");
  if (IsolatedEpoch_Direct()) {
    // Every epoch read where it is produced, straight from the recording.
    IsolatedEpoch_DirectBatches([&](int i, int n) {
      m_iIsolatedEpoch = i + n - 1;
      fn(i, n, [&, i](int e, int c0, int c1, float** rows) {
        IsolatedEpoch_ReadDirect(rows, i + e, c0, c1);
      });
    });
    m_iIsolatedEpoch = nOcc;
    return;
  }
  constexpr int kBatchMax = 1 << 16;
  std::vector<int> vP1;
  for (int i = 0; i < nOcc;) {
    const int n = IsolatedEpoch_LoadBatch(i, kBatchMax, vP1);
    m_iIsolatedEpoch = i + n - 1;
    fn(i, n, [&, i](int e, int c0, int c1, float** rows) {
      m_Segments.CopyLoaded(rows, vP1[static_cast<std::size_t>(e)], nSlice, c0, c1);
      IsolatedEpoch_RemoveModel(rows, i + e, c0, c1);
    });
    i += n;
  }
  m_iIsolatedEpoch = nOcc;
}

template <class T>
void ecERVM<T>::ParamAvg_Split(ecKernel<T>* pKernel, ecParamAvg* pAvg) {
  static const std::string sPrefix = "[ecERVM::ParamAvg] ";
  std::vector<float> vfWeights = pAvg->AlphaRowWeights();
  DataSums& mine = m_mDataSums[pKernel];
  if (mine.vfWeights != vfWeights || mine.vfSums.size() != pAvg->AlphaSumsSize()) {
    // With this kernel's data sums those of the stage's other first-order
    // kernels that have none yet, from the same reading of the data. Theirs
    // are summed with the unit weights a first-order kernel's rows receive;
    // their own pass takes them only if its weights are those. Each kernel's
    // epochs are summed in their own order, so the sums are those of a
    // reading per kernel.
    std::vector<ecKernel<T>*> vpK{pKernel};
    std::vector<std::vector<float>> vvfW;
    vvfW.push_back(std::move(vfWeights));
    for (ecKernel<T>* q : m_vpKernelStage) {
      if (q == pKernel || q->GetOrder() != 1 || q->m_OccFull.vInterval.empty() ||
          q->GetNumSamplesPerOccasion() < 1)
        continue;
      const auto jt = m_mDataSums.find(q);
      if (jt != m_mDataSums.end() && !jt->second.vfWeights.empty()) continue;
      vpK.push_back(q);
      vvfW.emplace_back(q->m_OccFull.vInterval.size(), 1.0f);
    }
    const int nChan = m_Segments.nChan;
    std::vector<float*> vpfSums;
    std::vector<int> vnLat;
    for (ecKernel<T>* q : vpK) {
      DataSums& d = m_mDataSums[q];
      d.vfWeights.clear();
      const int nLat = q->GetNumSamplesPerOccasion();
      const std::size_t nSums =
          q == pKernel ? pAvg->AlphaSumsSize() : static_cast<std::size_t>(nChan) * nLat;
      try {
        d.vfSums.assign(nSums, 0.0f);
      } catch (const std::bad_alloc&) {
        throw ecError(sPrefix + "Out of memory (data sums)");
      }
      vpfSums.push_back(d.vfSums.data());
      vnLat.push_back(nLat);
    }
    // Rows of different channels arrive from different threads: each adds
    // to its own channel's sums only.
    DataRows(vpK, [&](int k, int iEpoch, int c, const float* pRow) {
      if (k == 0) {
        pAvg->AlphaAccumulateRowInto(vpfSums[0], iEpoch, c, pRow);
        return;
      }
      const int nLat = vnLat[static_cast<std::size_t>(k)];
      float* s = vpfSums[static_cast<std::size_t>(k)] + static_cast<std::size_t>(c) * nLat;
      for (int l = 0; l < nLat; ++l) s[l] += pRow[l];
    });
    // Complete: the weights mark them usable.
    for (std::size_t k = 0; k < vpK.size(); ++k) m_mDataSums[vpK[k]].vfWeights = std::move(vvfW[k]);
  }
  const int nOcc = static_cast<int>(pKernel->m_OccFull.vInterval.size());
  if (m_vpSubtract.empty()) {
    pAvg->AlphaAccumulateRowsDone(nOcc);
    m_iIsolatedEpoch = nOcc;
  } else if (!ModelRowsByPieces(pAvg)) {
    EpochRows([pAvg](int, int iOffset, int c,
                     float* pRow) { pAvg->AlphaAccumulateRow(iOffset, c, pRow); },
              [pAvg](int, int n) { pAvg->AlphaAccumulateRowsDone(n); }, false, true);
  }
  pAvg->AlphaSumsAdd(mine.vfSums);
}

template <class T>
bool ecERVM<T>::ModelRowsByPieces(ecParamAvg* pAvg) {
  static const std::string sPrefix = "[ecERVM::IsolatedEpoch_GetNext] ";
  if (m_pIsolatedKernel == nullptr || m_vpSubtract.empty()) return false;
  std::vector<ecKernel01<T>*> vpK;
  for (ecKernel<T>* p : m_vpSubtract) {
    auto* p1 = dynamic_cast<ecKernel01<T>*>(p);
    if (p1 == nullptr) return false;
    vpK.push_back(p1);
  }
  if (!IsolatedEpoch_Concurrent())
    throw ecError(sPrefix + "Technical error (model not concurrent)");
  const int nChan = m_Segments.nChan;
  const std::vector<Int02>& vOcc = m_pIsolatedKernel->m_OccFull.vInterval;
  const int nOcc = static_cast<int>(vOcc.size());
  const int nSlice = m_nIsolatedSlice;
  if (nChan < 1 || nSlice < 1) throw ecError(sPrefix + "Technical error (m_pIsolatedEpoch)");
  const int nK = static_cast<int>(vpK.size());
  using Piece = typename ecKernel01<T>::ModelPiece;
  // Every epoch's pieces, kernel after kernel in the order of m_vpSubtract,
  // in one array: kernel k's of epoch e are [vStart[e * (nK + 1) + k],
  // vStart[e * (nK + 1) + k + 1]). Found by tasks over parts of the epochs,
  // each into a list of its own, which are then put end to end.
  const std::size_t nStride = static_cast<std::size_t>(nK) + 1;
  std::vector<int> vStart(static_cast<std::size_t>(nOcc) * nStride);
  const int nTasks = std::max(1, std::min(nOcc, 4 * ecParallel::GetThreads()));
  std::vector<std::vector<Piece>> vvTask(static_cast<std::size_t>(nTasks));
  ecParallel::For(nTasks, [&](int t) {
    thread_local std::vector<int> viScratch;
    thread_local std::vector<Piece> vOne;
    std::vector<Piece>& v = vvTask[static_cast<std::size_t>(t)];
    for (int e = ecParallel::PartBegin(nOcc, nTasks, t);
         e < ecParallel::PartBegin(nOcc, nTasks, t + 1); ++e) {
      const Int02& occ = vOcc[static_cast<std::size_t>(e)];
      int* pStart = vStart.data() + static_cast<std::size_t>(e) * nStride;
      for (int k = 0; k < nK; ++k) {
        ecKernel01<T>* p = vpK[static_cast<std::size_t>(k)];
        p->ModelPieces(occ.i1, occ.i2, p == m_pIsolatedKernel ? e : -1, viScratch, vOne);
        pStart[k] = static_cast<int>(v.size());
        v.insert(v.end(), vOne.begin(), vOne.end());
      }
      pStart[nK] = static_cast<int>(v.size());
    }
  });
  std::vector<Piece> vPieces;
  for (int t = 0; t < nTasks; ++t) {
    const int nBase = static_cast<int>(vPieces.size());
    const std::vector<Piece>& v = vvTask[static_cast<std::size_t>(t)];
    vPieces.insert(vPieces.end(), v.begin(), v.end());
    for (std::size_t j = static_cast<std::size_t>(ecParallel::PartBegin(nOcc, nTasks, t)) * nStride;
         j < static_cast<std::size_t>(ecParallel::PartBegin(nOcc, nTasks, t + 1)) * nStride; ++j)
      vStart[j] += nBase;
  }
  // Blocks of channels, each going through the epochs in order; every row
  // starts from zeros and gets each kernel's pieces in turn. A block adds
  // its rows to a copy of its channels' sums on whole cache lines of its
  // own (the sums' rows of neighbouring blocks share lines, which went back
  // and forth between their threads at every epoch) and copies them back.
  const int nTerms = pAvg->m_nK, nLat = pAvg->m_nLat;
  if (nTerms < 1 || nLat < 1 || pAvg->m_p3fAlphaSum == nullptr)
    throw ecError("[ecParamAvg::AlphaAccumulate] Technical error (indexing)");
  const std::size_t nLd = (static_cast<std::size_t>(nLat) + 15) / 16 * 16;
  const int nBlocks = std::min(nChan, 4 * ecParallel::GetThreads());
  ecParallel::For(nBlocks, [&](int b) {
    const int c0 = ecParallel::PartBegin(nChan, nBlocks, b);
    const int c1 = ecParallel::PartBegin(nChan, nBlocks, b + 1);
    if (c1 <= c0) return;
    float** pRows = BlockRows(nChan, c0, c1, nSlice);
    thread_local std::vector<float> vfSums;
    thread_local std::vector<float*> vpfSums;
    vfSums.resize(static_cast<std::size_t>(c1 - c0) * nTerms * nLd + 16);
    vpfSums.resize(static_cast<std::size_t>(c1 - c0) * nTerms);
    float* const pfBase =
        reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(vfSums.data()) + 63) / 64 * 64);
    for (int c = c0; c < c1; ++c)
      for (int k = 0; k < nTerms; ++k) {
        float* p = pfBase + (static_cast<std::size_t>(c - c0) * nTerms + k) * nLd;
        vpfSums[static_cast<std::size_t>(c - c0) * nTerms + k] = p;
        std::copy(pAvg->m_p3fAlphaSum[k][c], pAvg->m_p3fAlphaSum[k][c] + nLat, p);
      }
    for (int e = 0; e < nOcc; ++e) {
      for (int c = c0; c < c1; ++c) std::fill(pRows[c], pRows[c] + nSlice, 0.0f);
      const int* pStart = vStart.data() + static_cast<std::size_t>(e) * nStride;
      for (int k = 0; k < nK; ++k)
        vpK[static_cast<std::size_t>(k)]->ApplyModelPieces(pRows, true, vPieces.data() + pStart[k],
                                                           pStart[k + 1] - pStart[k], c0, c1);
      for (int c = c0; c < c1; ++c)
        pAvg->AlphaAccumulateRowTo(e, pRows[c],
                                   vpfSums.data() + static_cast<std::size_t>(c - c0) * nTerms);
    }
    for (int c = c0; c < c1; ++c)
      for (int k = 0; k < nTerms; ++k) {
        const float* p = vpfSums[static_cast<std::size_t>(c - c0) * nTerms + k];
        std::copy(p, p + nLat, pAvg->m_p3fAlphaSum[k][c]);
      }
  });
  m_iIsolatedEpoch = nOcc;
  pAvg->AlphaAccumulateRowsDone(nOcc);
  return true;
}

template <class T>
void ecERVM<T>::DataRows(const std::vector<ecKernel<T>*>& vpK,
                         const std::function<void(int, int, int, const float*)>& fnRow) {
  static const std::string sPrefix = "[ecERVM::IsolatedEpoch_GetNext] ";
  const int nK = static_cast<int>(vpK.size());
  const int nChan = m_Segments.nChan;
  if (nChan < 1 || nK < 1) throw ecError(sPrefix + "Technical error (m_pIsolatedEpoch)");
  // Every kernel's occasions, merged by their first sample; each kernel's
  // own order kept.
  struct Item {
    int k, e;
  };
  std::vector<Item> vItem;
  std::vector<int> vSlice(static_cast<std::size_t>(nK));
  std::vector<std::size_t> vNext(static_cast<std::size_t>(nK), 0);
  std::size_t nTotal = 0;
  int nSliceMax = 0;
  for (int k = 0; k < nK; ++k) {
    const int nSlice = vpK[static_cast<std::size_t>(k)]->GetNumSamplesPerOccasion();
    for (const Int02& o : vpK[static_cast<std::size_t>(k)]->m_OccFull.vInterval)
      if (static_cast<long long>(o.i2) - o.i1 + 1 != nSlice)
        throw ecError("[ecERVM<T>::IsolatedEpoch_Setup] Technical error (interval size mismatch)");
    vSlice[static_cast<std::size_t>(k)] = nSlice;
    nSliceMax = std::max(nSliceMax, nSlice);
    nTotal += vpK[static_cast<std::size_t>(k)]->m_OccFull.vInterval.size();
  }
  vItem.reserve(nTotal);
  while (vItem.size() < nTotal) {
    int kBest = -1;
    for (int k = 0; k < nK; ++k) {
      const auto& v = vpK[static_cast<std::size_t>(k)]->m_OccFull.vInterval;
      const std::size_t j = vNext[static_cast<std::size_t>(k)];
      if (j >= v.size()) continue;
      if (kBest < 0 || v[j].i1 < vpK[static_cast<std::size_t>(kBest)]
                                     ->m_OccFull.vInterval[vNext[static_cast<std::size_t>(kBest)]]
                                     .i1)
        kBest = k;
    }
    vItem.push_back({kBest, static_cast<int>(vNext[static_cast<std::size_t>(kBest)]++)});
  }
  auto occ = [&](const Item& it) -> const Int02& {
    return vpK[static_cast<std::size_t>(it.k)]->m_OccFull.vInterval[static_cast<std::size_t>(it.e)];
  };

  const int nBlocks = std::min(nChan, 4 * ecParallel::GetThreads());
  const int nItem = static_cast<int>(vItem.size());
  if (m_Segments.ReadsDirect()) {
    // Read straight from the recording rather than through the buffer: a batch of epochs at a
    // time, the union of their samples read once, side by side, into a block of at most 16 MB
    // and no more than one read may take (reused; channel rows as in the buffer), then handed on
    // a block of channels at a time in their order, as from the buffer; the buffer is not
    // touched. Filling the buffer costs its fresh pages, which the system clears first, on top
    // of the same reading: even a recording it holds whole is read faster so, in a fraction of
    // the memory. The items up to the first one a buffer load would refuse, then it throws, as
    // the batches from the buffer do.
    long long nSpan = 0;
    if (nItem > 0) {
      int iFirst = occ(vItem.front()).i1, iLast = iFirst;
      for (const Item& it : vItem) {
        iFirst = std::min(iFirst, occ(it).i1);
        iLast = std::max(iLast, occ(it).i2);
      }
      nSpan = static_cast<long long>(iLast) - iFirst + 1;
    }
    const long long nBlockBytes = std::min<long long>(
        16LL << 20, std::max(1LL, static_cast<long long>(m_Segments.nMaxMB_Read)) * 1000000LL);
    const int nBlockSamp = static_cast<int>(std::max<long long>(
        nSliceMax,
        std::min<long long>(nSpan, nBlockBytes / (static_cast<long long>(sizeof(float)) * nChan))));
    std::unique_ptr<float[]> pBlock;
    try {
      pBlock.reset(new float[static_cast<std::size_t>(nBlockSamp) * nChan]);
    } catch (const std::bad_alloc&) {
      throw ecError(sPrefix + "Out of memory (epoch batch)");
    }
    float* const pfBlock = pBlock.get();
    // Runs of recording samples: first sample, count, column in the block.
    std::vector<ecDataSegments::DirectRun> vRange;
    std::vector<float*> vpfBlock(static_cast<std::size_t>(nChan));
    for (int c = 0; c < nChan; ++c)
      vpfBlock[static_cast<std::size_t>(c)] = pfBlock + static_cast<std::size_t>(c) * nBlockSamp;
    std::vector<int> vCol;  // each item's first column in the block
    std::string sFail;
    for (int i = 0; i < nItem && sFail.empty();) {
      vRange.clear();
      vCol.clear();
      int nUsed = 0, n = 0;
      for (; i + n < nItem; ++n) {
        const Item& it = vItem[static_cast<std::size_t>(i + n)];
        const Int02& o = occ(it);
        int p1 = 0, p2 = 0;
        if (o.i2 - o.i1 + 1 != vSlice[static_cast<std::size_t>(it.k)]) {
          sFail = "Technical error (m_pIsolatedEpoch)";
          break;
        }
        if (!m_Segments.EpochExtent(o.i1, o.i2, p1, p2)) {
          sFail = "Technical error (GetEpoch failed)";
          break;
        }
        // Items come by their first sample: each one extends the last range
        // or starts a new one.
        if (!vRange.empty() && o.i1 >= vRange.back().iSamp &&
            o.i1 <= vRange.back().iSamp + vRange.back().n) {
          ecDataSegments::DirectRun& r = vRange.back();
          const int nGrow = std::max(0, o.i2 + 1 - (r.iSamp + r.n));
          if (nUsed + nGrow > nBlockSamp) break;
          r.n += nGrow;
          nUsed += nGrow;
          vCol.push_back(static_cast<int>(r.k) + (o.i1 - r.iSamp));
        } else {
          const int nNew = o.i2 - o.i1 + 1;
          if (nUsed + nNew > nBlockSamp) break;
          vRange.push_back({o.i1, nNew, nUsed});
          vCol.push_back(nUsed);
          nUsed += nNew;
        }
      }
      m_Segments.ReadDirectRuns(vpfBlock.data(), vRange);
      ecParallel::For(nBlocks, [&](int b) {
        const int c0 = ecParallel::PartBegin(nChan, nBlocks, b);
        const int c1 = ecParallel::PartBegin(nChan, nBlocks, b + 1);
        for (int e = 0; e < n; ++e) {
          const Item& it = vItem[static_cast<std::size_t>(i + e)];
          const std::size_t k = static_cast<std::size_t>(vCol[static_cast<std::size_t>(e)]);
          for (int c = c0; c < c1; ++c)
            fnRow(it.k, it.e, c, pfBlock + static_cast<std::size_t>(c) * nBlockSamp + k);
        }
      });
      if (n == 0 && sFail.empty())
        throw ecError(sPrefix + "Technical error (m_pIsolatedEpoch)");  // cannot happen
      i += n;
    }
    if (!sFail.empty()) throw ecError(sPrefix + sFail);
    return;
  }
  constexpr int kBatchMax = 1 << 16;
  std::vector<int> vP1;
  int i = 0;
  while (i < nItem) {
    const int n = LoadBatchOf(
        m_Segments, i, nItem, kBatchMax,
        [&](int j) -> const Int02& { return occ(vItem[static_cast<std::size_t>(j)]); },
        [&](int j) {
          return vSlice[static_cast<std::size_t>(vItem[static_cast<std::size_t>(j)].k)];
        },
        vP1);
    ecParallel::For(nBlocks, [&](int b) {
      const int c0 = ecParallel::PartBegin(nChan, nBlocks, b);
      const int c1 = ecParallel::PartBegin(nChan, nBlocks, b + 1);
      if (c1 <= c0) return;
      float** pRows = BlockRows(nChan, c0, c1, nSliceMax);
      for (int e = 0; e < n; ++e) {
        const Item& it = vItem[static_cast<std::size_t>(i + e)];
        m_Segments.CopyLoaded(pRows, vP1[static_cast<std::size_t>(e)],
                              vSlice[static_cast<std::size_t>(it.k)], c0, c1);
        for (int c = c0; c < c1; ++c) fnRow(it.k, it.e, c, pRows[c]);
      }
    });
    i += n;
  }
}

template <class T>
void ecERVM<T>::IsolatedEpoch_Rows(const std::function<void(int, int, int, float*)>& fnRow,
                                   const std::function<void(int, int)>& fnDone, bool bAnyOrder) {
  if (m_pIsolatedKernel == nullptr) return;
  const int nChan = m_Segments.nChan;
  if (!IsolatedEpoch_Concurrent()) {
    // The serial route hands over one epoch at a time, so each is its own batch with offset 0. It
    // runs from the first occasion to the last, whatever bAnyOrder says.
    while (IsolatedEpoch_GetNext()) {
      for (int c = 0; c < nChan; ++c) fnRow(m_iIsolatedEpoch, 0, c, m_pIsolatedEpoch[c]);
      fnDone(m_iIsolatedEpoch, 1);
    }
    return;
  }
  EpochRows(fnRow, fnDone, true, true, bAnyOrder);
}

template <class T>
void ecERVM<T>::IsolatedEpoch_Blocks(const std::function<void(int, int, int, float**)>& fnBlock,
                                     bool bAnyOrder) {
  if (m_pIsolatedKernel == nullptr) return;
  const int nChan = m_Segments.nChan;
  if (!IsolatedEpoch_Concurrent()) {
    while (IsolatedEpoch_GetNext()) fnBlock(m_iIsolatedEpoch, 0, nChan, m_pIsolatedEpoch);
    return;
  }
  EpochBlocks([&fnBlock](int iEpoch, int, int c0, int c1,
                         float** pRows) { fnBlock(iEpoch, c0, c1, pRows); },
              [](int, int) {}, true, true, bAnyOrder);
}

template <class T>
void ecERVM<T>::EpochRows(const std::function<void(int, int, int, float*)>& fnRow,
                          const std::function<void(int, int)>& fnDone, bool bData, bool bModel,
                          bool bAnyOrder) {
  EpochBlocks(
      [&fnRow](int iEpoch, int iOffset, int c0, int c1, float** pRows) {
        for (int c = c0; c < c1; ++c) fnRow(iEpoch, iOffset, c, pRows[c]);
      },
      fnDone, bData, bModel, bAnyOrder);
}

template <class T>
void ecERVM<T>::EpochBlocks(const std::function<void(int, int, int, int, float**)>& fnBlock,
                            const std::function<void(int, int)>& fnDone, bool bData, bool bModel,
                            bool bAnyOrder) {
  static const std::string sPrefix = "[ecERVM::IsolatedEpoch_GetNext] ";
  if (m_pIsolatedKernel == nullptr) return;
  const int nChan = m_Segments.nChan;
  if (bModel && !IsolatedEpoch_Concurrent())
    throw ecError(sPrefix + "Technical error (model not concurrent)");
  const std::vector<Int02>& vOcc = m_pIsolatedKernel->m_OccFull.vInterval;
  const int nOcc = static_cast<int>(vOcc.size());
  const int nSlice = m_nIsolatedSlice;
  if (nChan < 1 || nSlice < 1) throw ecError(sPrefix + "Technical error (m_pIsolatedEpoch)");
  // Channel blocks small enough that a block's rows of one epoch stay in the
  // cache, and several per thread so that the threads end together.
  const int nBlocks = std::min(nChan, 4 * ecParallel::GetThreads());
  if (bData && bAnyOrder && IsolatedEpoch_Direct()) {
    // In any order and straight from the recording: blocks of epochs, every
    // channel of an epoch read, isolated and handed on by one task.
    IsolatedEpoch_DirectBatches([&](int i, int n) {
      const int nTasks = std::min(n, 8 * ecParallel::GetThreads());
      ecParallel::For(nTasks, [&](int t) {
        const int e0 = ecParallel::PartBegin(n, nTasks, t);
        const int e1 = ecParallel::PartBegin(n, nTasks, t + 1);
        float** pRows = BlockRows(nChan, 0, nChan, nSlice);
        for (int e = e0; e < e1; ++e) {
          if (bModel)
            IsolatedEpoch_ReadDirect(pRows, i + e, 0, nChan);
          else
            m_Segments.ReadDirect(pRows, vOcc[static_cast<std::size_t>(i + e)].i1, nSlice, 0,
                                  nChan);
          fnBlock(i + e, e, 0, nChan, pRows);
        }
      });
      m_iIsolatedEpoch = i + n - 1;
      fnDone(i, n);
    });
    m_iIsolatedEpoch = nOcc;
    return;
  }
  constexpr int kBatchMax = 1 << 16;
  std::vector<int> vP1;
  // In any order: from the first epoch already in the buffer to the last,
  // then from the first to there.
  int iStart = 0;
  if (bAnyOrder && bData)
    for (int j = 0; j < nOcc; ++j) {
      int p1 = 0, p2 = 0;
      const Int02& o = vOcc[static_cast<std::size_t>(j)];
      if (m_Segments.EpochExtent(o.i1, o.i2, p1, p2) && m_Segments.IsLoaded(p1, p2 - p1 + 1)) {
        iStart = j;
        break;
      }
    }
  // Epochs [iFrom, iTo), batch by batch.
  auto walk = [&](int iFrom, int iTo) {
    for (int i = iFrom; i < iTo;) {
      const int n = bData ? IsolatedEpoch_LoadBatch(i, std::min(kBatchMax, iTo - i), vP1)
                          : std::min(kBatchMax, iTo - i);
      ecParallel::For(nBlocks, [&](int b) {
        const int c0 = ecParallel::PartBegin(nChan, nBlocks, b);
        const int c1 = ecParallel::PartBegin(nChan, nBlocks, b + 1);
        if (c1 <= c0) return;
        float** pRows = BlockRows(nChan, c0, c1, nSlice);
        for (int e = 0; e < n; ++e) {
          if (bData)
            m_Segments.CopyLoaded(pRows, vP1[static_cast<std::size_t>(e)], nSlice, c0, c1);
          else
            for (int c = c0; c < c1; ++c) std::fill(pRows[c], pRows[c] + nSlice, 0.0f);
          if (bModel) IsolatedEpoch_RemoveModel(pRows, i + e, c0, c1);
          fnBlock(i + e, e, c0, c1, pRows);
        }
      });
      m_iIsolatedEpoch = i + n - 1;
      fnDone(i, n);
      i += n;
    }
  };
  walk(iStart, nOcc);
  walk(0, iStart);
  m_iIsolatedEpoch = nOcc;
}

#define ERVM_MODEL_ESTIMATE(T)                                                                   \
  template void ecERVM<T>::EstimateKernels();                                                    \
  template void ecERVM<T>::EstimateKernels02(bool);                                              \
  template void ecERVM<T>::ParamAvg(ecKernel<T>*, bool);                                         \
  template void ecERVM<T>::IsolatedEpoch_Setup(ecKernel<T>*);                                    \
  template bool ecERVM<T>::IsolatedEpoch_GetNext();                                              \
  template void ecERVM<T>::IsolatedEpoch_Batches(                                                \
      const std::function<void(float***, int, int, bool)>&);                                     \
  template void ecERVM<T>::IsolatedEpoch_Rows(const std::function<void(int, int, int, float*)>&, \
                                              const std::function<void(int, int)>&, bool);       \
  template void ecERVM<T>::EpochRows(const std::function<void(int, int, int, float*)>&,          \
                                     const std::function<void(int, int)>&, bool, bool, bool);    \
  template bool ecERVM<T>::IsolatedEpoch_Direct();                                               \
  template void ecERVM<T>::IsolatedEpoch_DirectBatches(const std::function<void(int, int)>&);    \
  template void ecERVM<T>::IsolatedEpoch_Blocks(                                                 \
      const std::function<void(int, int, int, float**)>&, bool);                                 \
  template void ecERVM<T>::EpochBlocks(const std::function<void(int, int, int, int, float**)>&,  \
                                       const std::function<void(int, int)>&, bool, bool, bool);  \
  template void ecERVM<T>::IsolatedEpoch_Produced(                                               \
      const std::function<void(int, int, const ecParamAvg::EpochProducer&)>&);                   \
  template void ecERVM<T>::ParamAvg_Split(ecKernel<T>*, ecParamAvg*);                            \
  template bool ecERVM<T>::ModelRowsByPieces(ecParamAvg*);                                       \
  template void ecERVM<T>::DataRows(const std::vector<ecKernel<T>*>&,                            \
                                    const std::function<void(int, int, int, const float*)>&);    \
  template bool ecERVM<T>::IsolatedEpoch_Concurrent();                                           \
  template void ecERVM<T>::IsolatedEpoch_RemoveModel(float**, int, int, int);                    \
  template void ecERVM<T>::IsolatedEpoch_ReadDirect(float**, int, int, int);                     \
  template int ecERVM<T>::IsolatedEpoch_LoadBatch(int, int, std::vector<int>&);
ERVM_MODEL_ESTIMATE(float)
ERVM_MODEL_ESTIMATE(double)
