// Kernel set: kernels and input variables from the parameter block's records,
// and the estimation intervals from the kernels' full occasions.
#include <algorithm>
#include <memory>
#include <new>

#include "foundation/ecError.h"
#include "host/ecEvent.h"
#include "kernels/ecInputVariable.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"
#include "model/ecERVM.h"

namespace {

// The record must name as many input variables and basis-function
// definitions as its order needs; a shorter list would leave the kernel
// without one.
void CheckRecordNames(const Par_Vtx_Kernel& rec, std::size_t n, const std::string& sPrefix) {
  // Runs before the callers index the name lists, which keeps [0] and [1] in range. Surplus names
  // pass. A second-order record with a single input variable throws with "names 1 input
  // variable(s); 2 needed".
  if (rec.vsInputVariable.size() < n)
    throw ecError(sPrefix + "Kernel " + rec.sName + " names " +
                  std::to_string(rec.vsInputVariable.size()) + " input variable(s); " +
                  std::to_string(n) + " needed");
  if (rec.vsBasisFunctions.size() < n)
    throw ecError(sPrefix + "Kernel " + rec.sName + " names " +
                  std::to_string(rec.vsBasisFunctions.size()) + " basis-function definition(s); " +
                  std::to_string(n) + " needed");
}

const char* kHigherOrder =
    "Third and higher-order kernels not implemented.  Contact QRV for status.";

}  // namespace

// Looks the variable up by record name among those already built and creates it only on a miss, so
// kernels naming the same variable share one object. The returned pointer is not the caller's to
// delete: m_vpIV owns it, and ReleaseBuilt frees it once.
template <class T>
ecInputVariable* ecERVM<T>::MatchOrNewInputVariable(const std::string& sName) {
  static const std::string sPrefix = "[ecERVM::MatchOrNewInputVariable] ";
  for (ecInputVariable* p : m_vpIV)
    if (p != nullptr && p->m_pPar != nullptr && p->m_pPar->sName == sName) return p;
  if (m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  // Throws, naming the variable, when the block holds no record of that name.
  const int i = m_pParams->InputVariableIndex(sName);
  // The constructor gets the address of an element of vInputVariable, so that vector must not be
  // resized or reallocated while input variables are in use.
  auto pIV = std::unique_ptr<ecInputVariable>(
      new (std::nothrow) ecInputVariable(&m_pParams->vInputVariable[static_cast<std::size_t>(i)]));
  if (!pIV) throw ecError(sPrefix + "Technical error (pIV == NULL)");
  // Ownership is given up only after the list holds the pointer; if push_back throws, the
  // unique_ptr still deletes the object.
  m_vpIV.push_back(pIV.get());
  return pIV.release();
}

// Turns each active record into a kernel of the matching order, wires in its input variables and
// basis functions, initializes it and then copies the model-wide settings to it. Needs m_pParams,
// m_pCnt, m_vChannel and the available intervals to be in place. It appends to m_vpKernel without
// clearing it; Initialize empties the list beforehand.
template <class T>
void ecERVM<T>::InitializeAllKernels() {
  static const std::string sPrefix = "[ecERVM::InitializeAllKernels] ";
  m_nStage = 0;
  if (m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  if (m_pCnt == nullptr) throw ecError(sPrefix + "Technical error (m_pCnt==NULL)");
  // The rate is the reciprocal of the sampling interval: an interval of 0.002 gives 500.
  const float fRate = static_cast<float>(1.0 / m_pCnt->GetSamplingInterval());
  ecIntervals* pAvailable = &m_Segments.intAvailable;

  // The basis-function definition of that name, timed for the recording.
  auto SetUpBasis = [&](ecBasisFunctions& bf, const std::string& sName) {
    const int i = m_pParams->BasisFunctionsIndex(sName);  // throws naming a missing one
    // The basis keeps a pointer to the definition, not a copy, so vBasisFunctions must stay put as
    // long as the kernel lives.
    bf.pDef = &m_pParams->vBasisFunctions[static_cast<std::size_t>(i)];
    bf.SetTimingParameters(fRate);
    bf.SetTheta(m_pParams->dTheta);
    // The length is read only once definition, rate and theta are all set; it becomes the kernel's
    // sample count.
    return bf.GetTotalSamples();
  };
  // Every reference to a variable runs its detection (each appends its events).
  auto SetUpIV = [&](const std::string& sName) {
    ecInputVariable* pIV = MatchOrNewInputVariable(sName);
    pIV->DetectChannelEvents(m_pCnt, pAvailable);
    return pIV;
  };

  // Iterates by reference because the address of the record itself goes to the kernel; a loop copy
  // would leave that address dangling.
  for (Par_Vtx_Kernel& rec : m_pParams->vKernel) {
    // A stage of zero or below switches a record off: its names are not even checked, and it does
    // not count towards m_nStage.
    if (rec.nStage <= 0) continue;
    // Ends as the highest active stage: records with stages 1, 0 and 3 give 3.
    m_nStage = std::max(m_nStage, rec.nStage);

    std::unique_ptr<ecKernel<T>> pKernel;
    if (rec.nOrder == 1) {
      // Held by its concrete type until the order-specific members are filled, then moved into the
      // base-class pointer for the steps common to both orders.
      auto p = std::unique_ptr<ecKernel01<T>>(new (std::nothrow) ecKernel01<T>());
      if (!p) throw ecError(sPrefix + "Technical error (pKernel01 == NULL)");
      CheckRecordNames(rec, 1, sPrefix);
      p->m_pIV = SetUpIV(rec.vsInputVariable[0]);
      p->m_nSamp = SetUpBasis(p->m_BasisFunctions, rec.vsBasisFunctions[0]);
      pKernel = std::move(p);
    } else if (rec.nOrder == 2) {
      auto p = std::unique_ptr<ecKernel02<T>>(new (std::nothrow) ecKernel02<T>());
      if (!p) throw ecError(sPrefix + "Technical error (pKernel02 == NULL)");
      CheckRecordNames(rec, 2, sPrefix);
      // If both names are equal, m_pIV1 and m_pIV2 point to the same object.
      p->m_pIV1 = SetUpIV(rec.vsInputVariable[0]);
      p->m_pIV2 = SetUpIV(rec.vsInputVariable[1]);
      // The first basis name serves sigma and the second lambda, so their order in the record
      // matters.
      p->m_nSampSigma = SetUpBasis(p->m_SigmaBasis, rec.vsBasisFunctions[0]);
      p->m_nSampLambda = SetUpBasis(p->m_LambdaBasis, rec.vsBasisFunctions[1]);
      pKernel = std::move(p);
    } else {
      // Reached for any order other than 1 or 2, zero and negative values included.
      throw ecError(sPrefix + kHigherOrder);
    }

    // Called after the input variables and bases are attached, and before the shared settings
    // below are assigned.
    pKernel->Initialize(&rec, m_pCnt, pAvailable, &m_vChannel, &m_Segments);

    pKernel->m_pProgressDlg = m_pProgressDlg;
    pKernel->m_bParamAvgN = m_bParamAvgN;
    pKernel->m_fCriterionFDM = m_pParams->fCriterionFDM;
    pKernel->m_bKappaWeighting = m_pParams->bKappaWeighting;
    pKernel->SetLB_Weighting(m_pParams->sLB_Weighting);
    pKernel->m_bUseAlignedBasisFunctions = m_pParams->bUseAlignedBasisFunctions;
    pKernel->m_bLatReduceAPriori = m_pParams->bLatReduceAPriori;

    m_vpKernel.push_back(pKernel.get());
    pKernel.release();
  }
}

// Builds a kernel from its record and m_Segments alone: no input variable is matched, no basis
// timed and no shared setting copied. m_nStage can only rise here, since it is not reset first.
template <class T>
void ecERVM<T>::NewKernel(Par_Vtx_Kernel& rec) {
  static const std::string sPrefix = "[ecERVM::NewKernel] ";
  if (rec.nStage <= 0) return;
  m_nStage = std::max(m_nStage, rec.nStage);
  std::unique_ptr<ecKernel<T>> pKernel;
  if (rec.nOrder == 1) {
    pKernel.reset(new (std::nothrow) ecKernel01<T>());
    if (!pKernel) throw ecError(sPrefix + "Technical error (pKernel01 == NULL)");
  } else if (rec.nOrder == 2) {
    pKernel.reset(new (std::nothrow) ecKernel02<T>());
    if (!pKernel) throw ecError(sPrefix + "Technical error (pKernel02 == NULL)");
  } else {
    throw ecError(sPrefix + kHigherOrder);
  }
  pKernel->Initialize(&rec, &m_Segments);
  m_vpKernel.push_back(pKernel.get());
  pKernel.release();
}

// Pools the full occasions of all kernels into the intervals used for estimation. Without kernels
// the list stays empty, which Initialize reports as no suitable samples.
template <class T>
void ecERVM<T>::MakeActualIntervals() {
  m_ActualIntervals.Clear();
  // The sample limit and padding are taken over from the available intervals, since Clear was
  // called on the target just before.
  m_ActualIntervals.iMax = m_Segments.intAvailable.iMax;
  m_ActualIntervals.nPadding = m_Segments.intAvailable.nPadding;
  for (ecKernel<T>* pKernel : m_vpKernel) {
    // Has to run before m_OccFull is read in the loop below.
    pKernel->FindCompleteOccasions();
    for (const Int02& occ : pKernel->m_OccFull.vInterval)
      m_ActualIntervals.vInterval.push_back(occ);
  }
  // Different kernels can contribute occasions covering the same samples, and up to here these are
  // simply appended one after another.
  m_ActualIntervals.Merge();
  m_ActualIntervals.Sort();
}

// Makes intervals visible by appending one event per interval to the recording's own event list,
// so it changes the data object. Events appended before a failure stay there.
template <class T>
void ecERVM<T>::ShowIntervals(ecIntervals* pIntervals) {
  try {
    // The thrown value is never inspected; it just leads null pointers into the same handler as
    // any failure inside the loop.
    if (pIntervals == nullptr || m_pCnt == nullptr) throw 0;
    for (const Int02& iv : pIntervals->vInterval) {
      ecEvent e;
      e.SetSamples(iv.i1, iv.i2);
      m_pCnt->EventList.AppendOneEvent(e);
    }
  } catch (...) {
    throw ecError("[ecERVM::ShowIntervals] Technical error");
  }
}

// Lists the member functions defined in this file one by one; a new one that other files call
// needs its own line here.
#define ERVM_MODEL_KERNELSET(T)                                                     \
  template ecInputVariable* ecERVM<T>::MatchOrNewInputVariable(const std::string&); \
  template void ecERVM<T>::InitializeAllKernels();                                  \
  template void ecERVM<T>::NewKernel(Par_Vtx_Kernel&);                              \
  template void ecERVM<T>::MakeActualIntervals();                                   \
  template void ecERVM<T>::ShowIntervals(ecIntervals*);
ERVM_MODEL_KERNELSET(float)
ERVM_MODEL_KERNELSET(double)
