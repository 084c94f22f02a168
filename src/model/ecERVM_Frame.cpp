// Model frame: construction, release, Initialize with the channel matching,
// the diagnostic log and the result summary.
#include <memory>

#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "host/ecProgressDlg.h"
#include "host/params/ecmlResults_Vtx_VolterraK.h"
#include "kernels/ecInputVariable.h"
#include "model/ecERVM.h"
#include "paramavg/ecParamAvg.h"

template <class T>
ecERVM<T>::ecERVM() = default;

template <class T>
ecERVM<T>::~ecERVM() {
  Free();
}

// Drops what Initialize builds and what later passes add to it, but leaves the parameters and the
// data pointer alone. Initialize can therefore call it on a reused model, while Free adds the
// parameters for the destructor.
template <class T>
void ecERVM<T>::ReleaseBuilt() {
  for (ecKernel<T>* p : m_vpKernel) delete p;
  m_vpKernel.clear();
  m_vpKernelStage.clear();
  for (ecInputVariable* p : m_vpIV) delete p;
  m_vpIV.clear();
  m_vpIVStage.clear();
  // This pointer and m_vpSubtract are reset along with the kernels, so that neither can still
  // refer to one deleted above.
  m_pIsolatedKernel = nullptr;
  m_vpSubtract.clear();
  ecArray::Free(m_pYmodel);
  ecArray::Free(m_pZkj);
  ecArray::Free(m_pZkj_padded);
  ecArray::Free(m_pIsolatedEpoch);
  ecArray::Free(m_pReducedData);
  m_pfBatch.reset();
  m_nBatchFloats = 0;
  // Swapping with an empty temporary gives the vector's memory back; clear() would keep the
  // capacity.
  std::vector<float*>().swap(m_vpfBatchRows);
  std::vector<float**>().swap(m_vppfBatch);
}

template <class T>
void ecERVM<T>::ReleaseOwnedParams() {
  // A borrowed parameter record is neither deleted nor reset here; only the ownership flag is
  // false afterwards in both cases.
  if (m_bOwnParams) {
    delete m_pParams;
    m_pParams = nullptr;
  }
  m_bOwnParams = false;
}

template <class T>
void ecERVM<T>::Free() {
  ReleaseBuilt();
  if (m_bOwnParams) ReleaseOwnedParams();
}

template <class T>
void ecERVM<T>::Log(const std::string& sText) {
  ecParamAvg::Log(sText);
}

template <class T>
void ecERVM<T>::SummarizeResults(ecmlResults_Vtx_VolterraK*) {}

template <class T>
void ecERVM<T>::Initialize(ecProgressDlg* pDlg, ecmlPar_Vtx_VolterraK* pParams,
                           ecRunBaseData<float>* pData) {
  static const std::string sPrefix = "[ecERVM::Initialize] ";
  m_pProgressDlg = pDlg;
  m_bEstimated = false;
  // Cleared before the first check and set again only at the very end, so an exception on the way
  // leaves the model marked as not initialized.
  m_bInitialized = false;
  if (pParams == nullptr) throw ecError(sPrefix + "Technical error (pParams==NULL)");
  // Passing the owned record in again keeps it and its ownership. A different record replaces the
  // owned one, which is deleted, and is itself only borrowed.
  if (m_bOwnParams && pParams != m_pParams) ReleaseOwnedParams();
  m_bOwnParams = m_bOwnParams && pParams == m_pParams;
  m_pParams = pParams;

  // The cast also yields null for a null pData, so both cases end in the same error.
  m_pCnt = dynamic_cast<ecContinuous<float>*>(pData);
  if (m_pCnt == nullptr) throw ecError(sPrefix + "Time series data type must be continuous.");
  if (m_pCnt->WorkingData.nrow() < 1)
    throw ecError(sPrefix + "Technical error: WorkingData unitialized");

  // The kernels of an earlier Initialize point into data that is rebuilt now.
  ReleaseBuilt();
  m_nStage = 0;
  m_ActualIntervals.Clear();
  m_nActualSamples = 0;

  FindChannelIndices();

  m_Segments.FindAvailableIntervals(m_pCnt, m_pParams->fPadding);
  if (m_Segments.intAvailable.NumSamples() == 0) throw ecError(sPrefix + "No good data available.");

  // The order matters: the kernels are set up after the available intervals are known, and the
  // actual intervals are made after the kernels.
  InitializeAllKernels();
  MakeActualIntervals();

  m_nActualSamples = m_ActualIntervals.NumSamples();
  if (m_nActualSamples == 0)
    throw ecError(sPrefix + "No suitable data samples available for estimation.");

  if (m_pProgressDlg) m_pProgressDlg->SetStatus("Preloading selected data...");

  m_Segments.nMaxMB_Buff = m_pParams->nMaxMB_Buff;
  m_Segments.nMaxMB_Read = m_pParams->nMaxMB_Read;
  m_Segments.InitializeData(m_pCnt, &m_vChannel, &m_ActualIntervals);

  // m_pYmodel (a model signal of channels x estimation samples) stays
  // unallocated: no estimation path reads or fills it, and holding it would
  // cost as much memory as the analysed recording itself, past the buffer.
  if (!ecArray::Alloc(m_pZkj_padded, m_Segments.GetNumSamplesPadded()))
    throw ecError(sPrefix + "Memory allocation failed (m_pZkj_padded)");
  if (!ecArray::Alloc(m_pZkj, m_Segments.GetNumSamplesUnpadded()))
    throw ecError(sPrefix + "Memory allocation failed (m_pZkj)");

  m_bInitialized = true;
}

// Turns the requested channel names into row indices, in the order requested: rows Fz, Cz, Pz with
// the request Pz, Fz give 2, 0. An empty request selects every row, and a name requested twice is
// entered twice.
template <class T>
void ecERVM<T>::FindChannelIndices() {
  static const std::string sPrefix = "[ecERVM::FindChannelIndices] ";
  m_vChannel.clear();
  if (m_pCnt == nullptr) throw ecError(sPrefix + "Technical error (m_pCnt==NULL)");
  const int nRow = m_pCnt->WorkingData.nrow();
  if (nRow < 1) throw ecError(sPrefix + "Technical error: WorkingData uninitialized.");
  if (m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  if (m_pParams->vsChannel.empty()) {
    for (int i = 0; i < nRow; ++i) m_vChannel.push_back(i);
    return;
  }
  std::vector<std::string> vsLabel;
  vsLabel.reserve(static_cast<std::size_t>(nRow));
  for (int i = 0; i < nRow; ++i)
    vsLabel.push_back(m_pCnt->WorkingData.GetRowLabeledState(i).GetLabel());
  for (const std::string& sLabel : m_pParams->vsChannel) {
    int iFound = -1;
    // The scan stops at the first hit, so the lowest row wins when labels repeat.
    for (int i = 0; i < nRow && iFound < 0; ++i)
      if (vsLabel[static_cast<std::size_t>(i)] == sLabel) iFound = i;
    if (iFound < 0) throw ecError(sPrefix + "No match found in data for channel " + sLabel);
    m_vChannel.push_back(iFound);
  }
}

// Instantiating the class covers only the members whose definitions are visible here; those
// defined in other source files need their own instantiation there.
template class ecERVM<float>;
template class ecERVM<double>;
