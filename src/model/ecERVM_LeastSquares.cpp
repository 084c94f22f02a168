// Least-squares estimation: the kernels of a stage are fitted jointly on their
// basis-function coefficients. Every parameter contributes one regressor (its
// basis function placed at every occasion over the loaded data); the data of
// each channel are fitted through the truncated pseudo-inverse.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecProgressDlg.h"
#include "kernels/ecInputVariable.h"
#include "model/ecERVM.h"

namespace {

// Fits the kernels stage by stage by linear least squares. For one stage, the code gathers its
// kernels in m_vpKernelStage, writes one column per kernel parameter into m_OLS.m_X, has the
// pseudo-inverse computed once and then solves channel by channel, handing each kernel its share
// of the coefficients. The stage list ties the steps together: column order and the later
// distribution both follow it, so it must not change between them. Basis functions and occasions
// have to exist before the design is built. EstimateKernels03 repeats the fit with data-driven
// bases until the kernels converge.
constexpr int kMaxIterations03 = 500;
// Regressors gathered before they are written into the row-major design:
// each row then receives a run of contiguous values instead of one value
// per cache line.
constexpr int kColumnBlock = 8;

std::string StageMessage(int iStage) {
  char s[96];
  std::snprintf(s, sizeof s, "No kernels are assigned to stage %d", iStage);
  return s;
}

// The stage's kernels in list order, each with its input variables listed.
template <class T>
void CollectStage(ecERVM<T>& m, const std::string& sPrefix) {
  // Both lists describe one stage only; leftovers from the stage before would add its kernels to
  // this design.
  m.m_vpKernelStage.clear();
  m.m_vpIVStage.clear();
  for (ecKernel<T>* pKernel : m.m_vpKernel) {
    if (pKernel == nullptr || pKernel->GetStage() != m.m_iStage) continue;
    m.m_vpKernelStage.push_back(pKernel);
    pKernel->AddpIV(m.m_vpIVStage);
  }
  if (m.m_vpKernelStage.empty()) throw ecError(sPrefix + StageMessage(m.m_iStage));
}

// One fit of every channel with the design of the stage's kernels.
template <class T>
void FitAllChannels(ecERVM<T>& m) {
  // The design depends on the kernels and not on the channel, so one pseudo-inverse serves every
  // channel.
  m.MakeDesignMatrix(false);
  m.m_OLS.Pseudoinverse();
  const int nChan = static_cast<int>(m.m_vChannel.size());
  for (int c = 0; c < nChan; ++c) {
    // m_y is reused for each channel, so the coefficients must reach the kernels before the next
    // pass overwrites the fit.
    m.m_Segments.UnpadDataChannel(m.m_OLS.m_y, c);
    m.m_OLS.EstimateParameters();
    m.SortEstimatedParameters(c);
  }
}

// A single pass over the stages, shared by EstimateKernels01 and EstimateKernels04; sPrefix only
// makes an error name its caller. m_bEstimated is cleared first and set last, so an exception in
// any stage leaves the model marked as not estimated.
template <class T>
void EstimateOnce(ecERVM<T>& m, const std::string& sPrefix) {
  if (!m.m_bInitialized) throw ecError(sPrefix + "Technical error: Not initialized");
  if (m.m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  m.m_bEstimated = false;
  if (m.m_pProgressDlg) m.m_pProgressDlg->SetStatus("Estimating kernels...");
  const ecmlPar_Vtx_VolterraK& par = *m.m_pParams;
  for (m.m_iStage = 1; m.m_iStage <= m.m_nStage; ++m.m_iStage) {
    m.m_vpKernelStage.clear();
    m.m_vpIVStage.clear();
    for (ecKernel<T>* pKernel : m.m_vpKernel) {
      if (pKernel == nullptr || pKernel->GetStage() != m.m_iStage) continue;
      m.m_vpKernelStage.push_back(pKernel);
      pKernel->AddpIV(m.m_vpIVStage);
      // Generated anew for every kernel, whereas EstimateKernels03 keeps a basis that already has
      // parameters.
      pKernel->GenerateBasisFunctions();
      if (par.bWriteInitialBasis)
        pKernel->WriteBasisFunctions(par.sOutputDir + par.sOutputName + "_initial");
      pKernel->FindZOccasions();
    }
    if (m.m_vpKernelStage.empty()) throw ecError(sPrefix + StageMessage(m.m_iStage));
    // The data are fitted as they are: earlier stages are not subtracted.
    FitAllChannels(m);
  }
  // The loop ends with m_iStage one past the last stage: with two stages it holds 3 and is put
  // back to 2.
  m.m_iStage = m.m_nStage;
  m.m_bEstimated = true;
}

}  // namespace

// Columns run through the kernels in list order and through each kernel's parameters within it:
// kernels with 3 and 2 parameters fill columns 0 to 2 and 3 to 4. The bool argument is ignored.
template <class T>
void ecERVM<T>::MakeDesignMatrix(bool) {
  static const std::string sPrefix = "[ecERVM::MakeDesignMatrix] ";
  for (ecKernel<T>* pKernel : m_vpKernelStage)
    if (pKernel == nullptr) throw ecError(sPrefix + "Technical error (pKernel == NULL)");
  if (m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  if (m_pZkj == nullptr || m_pZkj_padded == nullptr)
    throw ecError(sPrefix + "Technical error (m_pZkj==NULL)");
  const int nT = m_Segments.GetNumSamplesUnpadded();
  m_OLS.Initialize(nT, m_pParams->dTheta, m_vpKernelStage);

  ecMatrix<T>& X = m_OLS.m_X;
  const int nP = X.ncol();
  const std::size_t nRows = static_cast<std::size_t>(nT);
  // The block is stored column after column, so column b starts at b * nRows. A design with fewer
  // than eight columns gets a smaller block.
  std::vector<T> vBlock(nRows * static_cast<std::size_t>(std::min(kColumnBlock, nP)));
  int nInBlock = 0, iFirstCol = 0;
  // Transposes the gathered columns into the rows of X and moves on. With 20 columns it runs at 8,
  // 16 and 20, writing from columns 0, 8 and 16.
  auto Flush = [&] {
    for (int t = 0; t < nT; ++t) {
      T* row = X[t] + iFirstCol;
      for (int b = 0; b < nInBlock; ++b)
        row[b] = vBlock[static_cast<std::size_t>(b) * nRows + static_cast<std::size_t>(t)];
    }
    iFirstCol += nInBlock;
    nInBlock = 0;
  };
  int col = 0;
  for (ecKernel<T>* pKernel : m_vpKernelStage) {
    const int nParams = pKernel->GetNumParams();
    for (int j = 0; j < nParams; ++j, ++col) {
      // Tested before the column is stored; a surplus column could run past the block or past the
      // end of a row.
      if (col >= nP) throw ecError(sPrefix + "Technical error (inconsistent parameter sizes)");
      pKernel->ConvolveBasisFunctions(j, m_pZkj_padded);
      m_Segments.UnpadVector(m_pZkj, m_pZkj_padded);
      // The copy is needed because the next parameter overwrites m_pZkj.
      std::copy(m_pZkj, m_pZkj + nT,
                vBlock.begin() +
                    static_cast<std::ptrdiff_t>(nInBlock) * static_cast<std::ptrdiff_t>(nRows));
      if (++nInBlock == kColumnBlock) Flush();
    }
  }
  if (nInBlock > 0) Flush();
  // Too few columns would leave part of X without regressors.
  if (col != nP) throw ecError(sPrefix + "Technical error (inconsistent parameter sizes)");
}

// Index i addresses both the stage list and the parameter groups in m_OLS, which holds because
// MakeDesignMatrix initialized m_OLS with this same list.
template <class T>
void ecERVM<T>::SortEstimatedParameters(int iChan) {
  static const std::string sPrefix = "[ecERVM::SortEstimatedParameters] ";
  ecVector<T> v;
  for (std::size_t i = 0; i < m_vpKernelStage.size(); ++i) {
    ecKernel<T>* pKernel = m_vpKernelStage[i];
    if (pKernel == nullptr) throw ecError(sPrefix + "Technical error (pKernel == NULL)");
    m_OLS.GetParameterVector(static_cast<int>(i), v);
    if (v.dim() != pKernel->GetNumParams())
      throw ecError(sPrefix + "Technical error (inconsistent parameter sizes)");
    pKernel->SetParameters(iChan, v);
  }
}

template <class T>
void ecERVM<T>::EstimateKernels01() {
  EstimateOnce(*this, "[ecERVM::EstimateKernels01] ");
}

template <class T>
void ecERVM<T>::EstimateKernels04() {
  EstimateOnce(*this, "[ecERVM::EstimateKernels04] ");
}

template <class T>
void ecERVM<T>::EstimateKernels03() {
  static const std::string sPrefix = "[ecERVM::EstimateKernels03] ";
  if (!m_bInitialized) throw ecError(sPrefix + "Technical error: Not initialized");
  if (m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  m_bEstimated = false;
  if (m_pProgressDlg) m_pProgressDlg->SetStatus("Estimating kernels...");
  for (m_iStage = 1; m_iStage <= m_nStage; ++m_iStage) {
    CollectStage(*this, sPrefix);
    for (ecKernel<T>* pKernel : m_vpKernelStage) {
      // The fit needs regressors: a kernel whose basis functions were never
      // generated would give an empty design.
      if (pKernel->GetNumParams() < 1) pKernel->GenerateBasisFunctions();
      pKernel->FindZOccasions();
    }
    // Reaching the limit is not an error: the last fit stands and the next stage follows.
    for (int iter = 0; iter < kMaxIterations03; ++iter) {
      // All bases are renewed before the fit, since the joint design needs every kernel's current
      // basis at once.
      for (ecKernel<T>* pKernel : m_vpKernelStage) GenerateBasisDataDriven(pKernel);
      FitAllChannels(*this);
      bool bAllConverged = true;
      float fMeasure = 0.0f;
      for (ecKernel<T>* pKernel : m_vpKernelStage) {
        pKernel->Expand();
        // One unconverged kernel settles the round, so later kernels are no longer asked, but each
        // is still expanded.
        if (bAllConverged) bAllConverged = pKernel->Converged(fMeasure, true);
      }
      if (bAllConverged) break;
    }
  }
  m_iStage = m_nStage;
  m_bEstimated = true;
  for (ecKernel<T>* pKernel : m_vpKernelStage)
    pKernel->Write(m_pParams->sOutputDir + m_pParams->sOutputName);
}

// The templates are defined in a source file, so a method used elsewhere must be instantiated here
// for both types or linking fails.
#define ERVM_MODEL_LEASTSQUARES(T)                       \
  template void ecERVM<T>::MakeDesignMatrix(bool);       \
  template void ecERVM<T>::SortEstimatedParameters(int); \
  template void ecERVM<T>::EstimateKernels01();          \
  template void ecERVM<T>::EstimateKernels03();          \
  template void ecERVM<T>::EstimateKernels04();
ERVM_MODEL_LEASTSQUARES(float)
ERVM_MODEL_LEASTSQUARES(double)
