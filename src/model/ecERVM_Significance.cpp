// Significance testing and reconstruction: every kernel's epochs are isolated
// again, reduced to a data-driven latency basis and handed to the kernel's
// randomization test; reconstruction rebuilds each kernel from its
// p-weighted coefficients and writes it.
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/ecError.h"
#include "host/ecArray.h"
#include "host/ecParallel.h"
#include "host/ecProgressDlg.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"
#include "model/ecERVM.h"

namespace {

std::string FormatName(const char* sFormat, const std::string& s) {
  char buf[512];
  std::snprintf(buf, sizeof buf, sFormat, s.c_str());
  return buf;
}

const std::string& FirstName(const std::vector<std::string>& v, std::size_t i) {
  static const std::string sNone;
  return i < v.size() ? v[i] : sNone;
}

}  // namespace

template <class T>
void ecERVM<T>::GenerateBasisDataDriven(ecKernel<T>* pKernel) {
  static const std::string sPrefix = "[ecERVM::GenerateBasisDataDriven] ";
  if (pKernel == nullptr) throw ecError(sPrefix + "Technical error (pKernel==NULL)");
  if (pKernel->m_OccFull.vInterval.empty()) throw ecError(sPrefix + "Technical error (nEpoch<1)");
  if (pKernel->GetNumSamplesPerOccasion() < 1)
    throw ecError(sPrefix + "Technical error (nTimeSlices<1)");
  pKernel->ParamAvg_SetupDesignMatrix();

  const Par_Vtx_Kernel* pRec = pKernel->GetpParams();
  if (pRec != nullptr && pRec->nOrder > 1 && pKernel->m_bUseAlignedBasisFunctions) {
    auto* pKernel02 = dynamic_cast<ecKernel02<T>*>(pKernel);
    if (pKernel02 == nullptr) throw ecError(sPrefix + "Technical error (pKernel02==NULL)");
    // The anchor tells which event the second latency axis is aligned with;
    // only a pure alignment (q = 1: first, q = 0: second) can borrow a basis.
    const bool bHasAnchor = !pRec->vfAnchor.empty();
    const float q = bHasAnchor ? pRec->vfAnchor[0] : 0.5f;
    if (bHasAnchor && (q == 1.0f || q == 0.0f)) {
      const std::string& sName = FirstName(pRec->vsInputVariable, q == 1.0f ? 0 : 1);
      bool bTaken = false;
      for (ecKernel<T>* pOther : m_vpKernel) {
        if (pOther == nullptr || pOther == pKernel) continue;
        const Par_Vtx_Kernel* pRecOther = pOther->GetpParams();
        if (pRecOther == nullptr || pRecOther->nStage <= 0) continue;
        auto* pKernel01 = dynamic_cast<ecKernel01<T>*>(pOther);
        if (pKernel01 == nullptr) continue;
        if (FirstName(pRecOther->vsInputVariable, 0) != sName) continue;
        if (pKernel01->m_BasisFunctions.GetStartLatency() !=
                pKernel02->m_LambdaBasis.GetStartLatency() ||
            pKernel01->m_BasisFunctions.GetTotalSamples() !=
                pKernel02->m_LambdaBasis.GetTotalSamples())
          continue;
        if (pKernel01->m_pParamAvg == nullptr || pKernel02->m_pParamAvg == nullptr) continue;
        // A first-order kernel not yet tested (listed after this one) has no
        // basis to give; copying its empty one would leave nothing to project on.
        if (pKernel01->m_pParamAvg->m_nR < 1) continue;
        // No break: the last matching kernel in list order prevails.
        pKernel02->m_pParamAvg->LatencyBasisCopy(pKernel01->m_pParamAvg);
        bTaken = true;
      }
      if (bTaken) return;
    }
  }

  if (pKernel->m_pParamAvg == nullptr)
    throw ecError(sPrefix + "Technical error (pKernel->m_pParamAvg == NULL)");
  IsolatedEpoch_Setup(pKernel);
  ecParamAvg* pAvg = pKernel->m_pParamAvg;
  pAvg->AlphaSetup(true);
  IsolatedEpoch_Produced([pAvg](int, int n, const ecParamAvg::EpochProducer& produce) {
    pAvg->AlphaAccumulateProduced(n, produce);
  });
  pKernel->m_pParamAvg->LatencyBasisPLSNR();
}

namespace {

// The reduction and test of one kernel, shared by both variants. The model's
// protected steps come in as callables so that this stays out of the class.
template <class T, class Generate, class Setup, class Rows>
void ReduceAndTest(ecERVM<T>& m, ecKernel<T>* pKernel, bool bExpand, const std::string& sPrefix,
                   Generate generate, Setup setup, Rows rows) {
  generate(pKernel);
  ecParamAvg* pAvg = pKernel->m_pParamAvg;
  if (pAvg == nullptr) throw ecError(sPrefix + "Technical error (pKernel->m_pParamAvg == NULL)");
  const int nR = pAvg->m_nR;
  const int nChan = static_cast<int>(m.m_vChannel.size());
  const int nEpoch = static_cast<int>(pKernel->m_OccFull.vInterval.size());
  ecArray::Free(m.m_pReducedData);
  if (!ecArray::AllocShared(m.m_pReducedData, nEpoch, nChan, nR))
    throw ecError(sPrefix + "Out of memory (m_pReducedData)");
  setup(pKernel);
  // The test's coins depend on the numbers of replications and epochs
  // alone: drawn on a thread of their own while the epochs are reduced.
  const int nRepl = m.m_pParams->nRepl;
  ecParamAvg::DistrSigns signs;
  std::thread drawer;
  try {
    drawer = std::thread([&signs, nRepl, nEpoch] {
      try {
        signs = ecParamAvg::AlphaDistrDrawSigns(nRepl, nEpoch);
      } catch (...) {
        // The test draws them itself.
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: the test draws them itself.
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{drawer};
  // Every epoch and channel is reduced on its own, so the walk may start
  // with the epochs the buffer still holds from the pass before.
  const ecParamAvg::TransposedBasis bt = pAvg->LatencyBasis_Transposed();
  rows([&](int iEpoch, int c0, int c1, float** pRows) {
    if (iEpoch < 0 || iEpoch >= nEpoch || c0 < 0 || c1 > nChan)
      throw ecError(sPrefix + "Technical error (m_iIsolatedEpoch>=nEpoch)");
    pAvg->LatencyBasis_L2BOn(bt, pRows + c0, m.m_pReducedData[iEpoch] + c0, c1 - c0);
  });
  if (drawer.joinable()) drawer.join();
  pKernel->StatisticsForNonZeroKernel(nRepl, m.m_pReducedData, m.m_pParams->fReconLevel, bExpand,
                                      &signs);
}

}  // namespace

template <class T>
void ecERVM<T>::StatisticsForNonZeroKernels() {
  static const std::string sPrefix = "[ecERVM::StatisticsForNonZeroKernels] ";
  if (!m_bEstimated) throw ecError(sPrefix + "Technical error: Kernels not estimated");
  if (m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  if (m_pParams->nRepl < 2) throw ecError(sPrefix + "Insufficient randomizations for test");
  auto generate = [this](ecKernel<T>* p) { GenerateBasisDataDriven(p); };
  auto setup = [this](ecKernel<T>* p) { IsolatedEpoch_Setup(p); };
  auto rows = [this](const std::function<void(int, int, int, float**)>& fn) {
    IsolatedEpoch_Blocks(fn, true);
  };
  for (ecKernel<T>* pKernel : m_vpKernel) {
    if (pKernel == nullptr) throw ecError(sPrefix + "Technical error (pKernel==NULL)");
    if (pKernel->GetStage() < 1) continue;
    if (m_pProgressDlg)
      m_pProgressDlg->SetStatus(
          FormatName("Statistical significance for kernel %s", pKernel->GetID()));
    ReduceAndTest(*this, pKernel, true, sPrefix, generate, setup, rows);
  }
}

template <class T>
void ecERVM<T>::StatisticsForNonZeroKernelsStaged() {
  static const std::string sPrefix = "[ecERVM::StatisticsForNonZeroKernelsStaged] ";
  if (!m_bEstimated) throw ecError(sPrefix + "Technical error: Kernels not estimated");
  if (m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  if (m_pParams->nRepl < 2) throw ecError(sPrefix + "Insufficient randomizations for test");
  auto generate = [this](ecKernel<T>* p) { GenerateBasisDataDriven(p); };
  auto setup = [this](ecKernel<T>* p) { IsolatedEpoch_Setup(p); };
  auto rows = [this](const std::function<void(int, int, int, float**)>& fn) {
    IsolatedEpoch_Blocks(fn, true);
  };
  for (ecKernel<T>* pKernel : m_vpKernel)
    if (pKernel == nullptr) throw ecError(sPrefix + "Technical error (pKernel==NULL)");
  // The isolated epochs of stage s remove the kernels of stages 1 .. s only;
  // a stage's kernels are expanded once the whole stage is tested, so that
  // the next stage sees their p-weighted model.
  for (m_iStage = 1; m_iStage <= m_nStage; ++m_iStage) {
    for (ecKernel<T>* pKernel : m_vpKernel) {
      if (pKernel->GetStage() != m_iStage) continue;
      if (m_pProgressDlg)
        m_pProgressDlg->SetStatus(
            FormatName("Statistical significance for kernel %s", pKernel->GetID()));
      ReduceAndTest(*this, pKernel, false, sPrefix, generate, setup, rows);
    }
    if (m_iStage < m_nStage)
      for (ecKernel<T>* pKernel : m_vpKernel)
        if (pKernel->GetStage() == m_iStage) pKernel->ParamAvg_Expand();
  }
}

template <class T>
void ecERVM<T>::ReconstructKernels() {
  static const std::string sPrefix = "[ecERVM::ReconstructKernels] ";
  if (m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  const std::string sBase = m_pParams->sOutputDir + m_pParams->sOutputName + "_RECON";
  for (ecKernel<T>* pKernel : m_vpKernel) {
    if (pKernel == nullptr) throw ecError(sPrefix + "Technical error (pKernel==NULL)");
    if (pKernel->GetStage() <= 0) continue;
    if (m_pProgressDlg)
      m_pProgressDlg->SetStatus(FormatName("Reconstructing kernel %s", pKernel->GetID()));
    pKernel->WriteBasisFunctions(sBase);
    if (pKernel->m_pParamAvg == nullptr)
      throw ecError(sPrefix + "Technical error (pKernel->m_pParamAvg == NULL)");
    pKernel->m_pParamAvg->AlphaDistrReconSum02(m_pParams->fReconLevel, 0, 0);
    pKernel->ParamAvg_Expand();
    pKernel->Write(sBase);
  }
}

#define ERVM_MODEL_SIGNIFICANCE(T)                                \
  template void ecERVM<T>::GenerateBasisDataDriven(ecKernel<T>*); \
  template void ecERVM<T>::StatisticsForNonZeroKernels();         \
  template void ecERVM<T>::StatisticsForNonZeroKernelsStaged();   \
  template void ecERVM<T>::ReconstructKernels();
ERVM_MODEL_SIGNIFICANCE(float)
ERVM_MODEL_SIGNIFICANCE(double)
