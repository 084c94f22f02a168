#pragma once
// Comparison of the kernels of two estimated models (two model files), with
// an empirical null distribution of spatial correlations: the correlation
// across channels between two randomly chosen single-sample slices of a
// recording, far from every event and from each other. Group maxima of these
// give p-values corrected for the number of comparisons.
//
// The host drives the object: Initialize, then either RndCorr_Generate and
// RndCorr_Write (a null distribution from a recording), or RndCorr_Read and
// MakeCase / MakeCases (a comparison of two models).
//
// The models cannot be copied, so neither can this object.
#include <string>
#include <utility>
#include <vector>

#include "compare/ecERVM_Compare_Case.h"
#include "host/ecMatrix.h"
#include "host/ecRandom.h"
#include "host/ecRunData.h"
#include "host/params/ecmlPar_Vtx_ExSim.h"
#include "model/ecERVM.h"

class ecProgressDlg;

class ecERVM_Compare {
 public:
  ecERVM_Compare();
  ~ecERVM_Compare() = default;
  ecERVM_Compare(const ecERVM_Compare&) = delete;
  ecERVM_Compare& operator=(const ecERVM_Compare&) = delete;

  // Stores both pointers (the block must outlive the object); for a model
  // comparison reads both model files and checks that they are comparable;
  // seeds the random source.
  void Initialize(ecmlPar_Vtx_ExSim* pParams, ecProgressDlg* pDlg);
  // nRndCorr correlations between slices of a continuous recording, sorted.
  void RndCorr_Generate(ecRunBaseData<float>* pRun);
  // nRndCorrMaxN maxima, each over nN correlations drawn with replacement.
  void RndCorr_GenerateMax(int nN);
  // Share of the group maxima that r does not exceed (at least 1/n).
  float RndCorr_p_Corrected(float r);
  // sFile + ".rnd_corr.hdr" (tagged text) and sFile + ".rnd_corr" (floats).
  void RndCorr_Write(const std::string& sFile);
  // Reads the pair; with bText also writes every fourth value to
  // sFile + ".rnd_corr.txt".
  void RndCorr_Read(const std::string& sFile, bool bText);
  // One case per estimated kernel, everything kept.
  void MakeCase();
  // For every second-order kernel a grid of reduced reconstructions.
  void MakeCases();
  // The (nK, nR) pairs MakeCases runs for kMax terms and rMax latency basis
  // vectors, in order: k = kMax, kMax - 2, ... >= 1, within each k likewise r.
  static std::vector<std::pair<int, int>> ReducedCases(int kMax, int rMax);

  // ---- members, in declaration order ---------------------------------------
  ecVector<float> vRndCorr;               // individual random correlations, ascending
  ecVector<float> vRndCorrMax;            // group maxima, ascending
  int nRndCorrChan = 0;                   // channels of a slice
  std::string sRndCorrData;               // recording the correlations came from
  ecmlPar_Vtx_ExSim* pParams = nullptr;   // not owned
  ecProgressDlg* pProgressDlg = nullptr;  // not owned, may be null
  ecERVM<float> ervm1;
  ecERVM<float> ervm2;
  ecERVM_Compare_Case CompareCase;
  ecRandom Random;

 protected:
  // A sample of the recording at least fMinToEvt from every event and not in
  // an excluded stretch; always inside the recording.
  int GetRandomSliceIndex(ecContinuous<float>* pCnt);
  // Correlation across the nRndCorrChan channels; 0 for a constant slice.
  float CorrelateSlices(ecVector<float>& x, ecVector<float>& y);
  // Appends "[ecERVM_Compare] " + sText to the diagnostic log file.
  static void Log(const std::string& sText);

 private:
  // Runs one prepared case and writes it.
  void RunCase(bool bZero);
};
