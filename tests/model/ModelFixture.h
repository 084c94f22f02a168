#pragma once
// Recordings made in code for the model tests, a stand-in kernel whose
// convergence the tests can script, and a model that opens its protected
// operations and can be initialized with stand-in kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecEvent.h"
#include "host/ecRecordingSource.h"
#include "host/ecRunData.h"
#include "host/params/ecmlPar_Vtx_VolterraK.h"
#include "kernels/ecKernel.h"
#include "model/ecERVM.h"

namespace modeltest {

// A continuous run of vLabels.size() channels and nSamp samples at dRate Hz;
// channel c at sample k holds f(c, k).
inline std::unique_ptr<ecContinuous<float>> MakeRun(int nSamp, double dRate,
                                                    std::vector<std::string> vLabels,
                                                    const std::function<float(int, int)>& f,
                                                    ecEventList events = ecEventList()) {
  std::vector<std::vector<float>> data(vLabels.size(),
                                       std::vector<float>(static_cast<std::size_t>(nSamp)));
  for (std::size_t c = 0; c < data.size(); ++c)
    for (int k = 0; k < nSamp; ++k)
      data[c][static_cast<std::size_t>(k)] = f(static_cast<int>(c), k);
  auto src = std::make_unique<ecMemorySource>(std::move(data), std::move(vLabels), 1.0 / dRate,
                                              std::move(events));
  return std::make_unique<ecContinuous<float>>(std::move(src));
}

// Input variables of the names given, in that order.
inline void AddInputs(ecmlPar_Vtx_VolterraK& p, std::initializer_list<const char*> names) {
  for (const char* s : names) {
    Par_Vtx_InputVariable iv;
    iv.sName = s;
    p.vInputVariable.push_back(iv);
  }
}

// nFunctions Legendre functions over fStart .. fStop s.
inline Par_Vtx_BasisFunctions Legendre(const std::string& sName, float fStart, float fStop,
                                       int nFunctions) {
  Par_Vtx_BasisFunctions bf;
  bf.sName = sName;
  bf.sType = "legendre";
  bf.fStartLatency = fStart;
  bf.fStopLatency = fStop;
  bf.nFunctions = nFunctions;
  return bf;
}

// A first-order kernel of one input variable and one basis.
inline Par_Vtx_Kernel FirstOrder(const std::string& sName, int nStage, const std::string& sInput,
                                 const std::string& sBasis) {
  Par_Vtx_Kernel k;
  k.sName = sName;
  k.nStage = nStage;
  k.nOrder = 1;
  k.vsInputVariable = {sInput};
  k.vsBasisFunctions = {sBasis};
  return k;
}

// Two first-order kernels K_S1 and K_S2 of stage 1 on inputs S1 and S2, one
// 8-function Legendre basis over -0.1 .. 0.5 s, padding 0.1 s.
inline ecmlPar_Vtx_VolterraK TwoFirstOrderKernels(bool bSubtract, float fCriterion) {
  ecmlPar_Vtx_VolterraK p;
  AddInputs(p, {"S1", "S2"});
  p.vBasisFunctions = {Legendre("win", -0.1f, 0.5f, 8)};
  for (const char* s : {"S1", "S2"})
    p.vKernel.push_back(FirstOrder(std::string("K_") + s, 1, s, "win"));
  p.fPadding = 0.1f;
  p.bSubtractModel = bSubtract;
  p.fCriterionFDM = fCriterion;
  return p;
}

// A usable point event.
inline ecEvent PointEvent(const std::string& sName, int iSamp) {
  ecEvent e(sName, iSamp, iSamp);
  e.SetType(ecEvent::kTypeUsable);
  return e;
}

// The message of the ecError that f throws; fails the test if none.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const ecError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ecError thrown";
  return "";
}

// A first-order-like kernel over preset event samples: its waveform is the
// plain average of its epochs, its model places that waveform at every
// event. The convergence measure is either scripted (one value per call, the
// last one repeated) or the relative L1 change of the waveform.
template <class T>
struct StandInKernel : ecKernel<T> {
  std::vector<int> viEvent;  // event samples
  int nOffset = 0;           // window start relative to the event
  int nLen = 1;              // window length
  std::vector<float> vfScript;
  int nSetup = 0, nExpand = 0, nMeasured = 0;
  std::vector<float> vH, vHOld;  // [chan * nLen + t]

  void FindCompleteOccasions() override {
    this->m_OccFull.vInterval.clear();
    for (int e : viEvent) {
      const int a = e + nOffset, b = a + nLen - 1;
      if (this->m_pAvailable->IncludedWithPadding(a, b) >= 0)
        this->m_OccFull.vInterval.emplace_back(a, b, false);
    }
  }
  void FindZOccasions() override {
    this->m_vOccZ.clear();
    for (int e : viEvent) {
      const float fe = static_cast<float>(e);
      for (const OccZ& o : this->m_pSegments->ZOccasions(
               fe, fe + static_cast<float>(nOffset), fe + static_cast<float>(nOffset + nLen - 1)))
        this->m_vOccZ.push_back(o);
    }
    this->SetMapOccFIP();
  }
  void ParamAvg_SetupDesignMatrix() override {
    ++nSetup;
    ecKernel<T>::ParamAvg_SetupDesignMatrix();
    this->m_pParamAvg->m_nK = 1;
    this->m_pParamAvg->m_bBasisOrd0 = true;
  }
  void ParamAvg_Expand() override {
    ++nExpand;
    const int n = this->m_pParamAvg->AlphaGetNAccumulated();
    vHOld = vH;
    vH.assign(static_cast<std::size_t>(this->m_nChan * nLen), 0.0f);
    for (int c = 0; c < this->m_nChan; ++c)
      for (int t = 0; t < nLen; ++t)
        vH[static_cast<std::size_t>(c * nLen + t)] =
            this->m_pParamAvg->m_p3fAlphaSum[0][c][t] / static_cast<float>(n);
  }
  float Converge_FDM(bool) override {
    ++nMeasured;
    if (!vfScript.empty())
      return vfScript[std::min(vfScript.size(), static_cast<std::size_t>(nMeasured)) - 1];
    if (vHOld.empty()) return 1.0f;
    double a = 0, d = 0;
    for (std::size_t i = 0; i < vH.size(); ++i) {
      a += std::fabs(vH[i]);
      d += std::fabs(vH[i] - vHOld[i]);
    }
    return a == 0 ? -1.0f : static_cast<float>(d / a);
  }
  void Model(float** pModel, bool bSubtract, int iStart, int iStop, int iExcluded) override {
    if (vH.empty()) return;
    const int x = this->GetMapOccFIP(iExcluded);
    const int ps = this->m_pSegments->Samp_to_Padded(iStart);
    const int pe = this->m_pSegments->Samp_to_Padded(iStop);
    for (int j = 0; j < static_cast<int>(this->m_vOccZ.size()); ++j) {
      if (j == x) continue;
      const OccZ& o = this->m_vOccZ[static_cast<std::size_t>(j)];
      const Int02 ov =
          this->OverlapInterval(Int02(o.iPadded, o.iPadded + o.nSamples - 1), Int02(ps, pe));
      if (ov.i1 < 0) continue;
      for (int p = ov.i1; p <= ov.i2; ++p) {
        const int t = o.iLatIndex + p - o.iPadded;
        for (int c = 0; c < this->m_nChan; ++c) {
          const float h = vH[static_cast<std::size_t>(c * nLen + t)];
          pModel[c][p - ps] += bSubtract ? -h : h;
        }
      }
    }
  }
};

// A model whose protected operations the tests call, and which can be set up
// with stand-in kernels exactly as Initialize sets up the kernels it builds.
template <class T>
struct TestModel : ecERVM<T> {
  using ecERVM<T>::Free;
  using ecERVM<T>::FindChannelIndices;
  using ecERVM<T>::Log;
  using ecERVM<T>::InitializeAllKernels;
  using ecERVM<T>::NewKernel;
  using ecERVM<T>::MatchOrNewInputVariable;
  using ecERVM<T>::MakeActualIntervals;
  using ecERVM<T>::ShowIntervals;
  using ecERVM<T>::ParamAvg;
  using ecERVM<T>::IsolatedEpoch_Setup;
  using ecERVM<T>::IsolatedEpoch_GetNext;

  std::deque<Par_Vtx_Kernel> records;  // stable addresses

  // Adds a stand-in kernel with its own record (name, stage, order 1).
  StandInKernel<T>* Add(const std::string& sName, int nStage, std::vector<int> viEvent, int nOffset,
                        int nLen) {
    Par_Vtx_Kernel rec;
    rec.sName = sName;
    rec.nStage = nStage;
    rec.nOrder = 1;
    records.push_back(rec);
    auto* p = new StandInKernel<T>();
    p->viEvent = std::move(viEvent);
    p->nOffset = nOffset;
    p->nLen = nLen;
    p->m_pPar = &records.back();
    this->m_vpKernel.push_back(p);
    return p;
  }

  // Initialize with the kernels added so far in place of the records' kernels.
  void InitializeStandIn(ecProgressDlg* pDlg, ecmlPar_Vtx_VolterraK* pParams,
                         ecContinuous<float>* pCnt) {
    this->m_pProgressDlg = pDlg;
    this->m_pParams = pParams;
    this->m_pCnt = pCnt;
    this->FindChannelIndices();
    this->m_Segments.FindAvailableIntervals(pCnt, pParams->fPadding);
    this->m_nStage = 0;
    for (ecKernel<T>* p : this->m_vpKernel) {
      Par_Vtx_Kernel* rec = p->m_pPar;
      p->Initialize(rec, pCnt, &this->m_Segments.intAvailable, &this->m_vChannel,
                    &this->m_Segments);
      p->m_fCriterionFDM = pParams->fCriterionFDM;
      this->m_nStage = std::max(this->m_nStage, rec->nStage);
    }
    this->MakeActualIntervals();
    this->m_nActualSamples = this->m_ActualIntervals.NumSamples();
    if (this->m_nActualSamples > 0)
      this->m_Segments.InitializeData(pCnt, &this->m_vChannel, &this->m_ActualIntervals);
    this->m_bInitialized = true;
  }
};

}  // namespace modeltest
