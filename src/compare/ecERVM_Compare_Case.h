#pragma once
// One comparison case: a kernel of each of the two models of an
// ecERVM_Compare, reconstructed with the same numbers of polynomial terms and
// latency basis vectors, correlated across channels at every (separation,
// latency) point, the correlations turned into p-values corrected against
// the group maxima of random correlations, and everything written as average
// files with a summary.
//
// The writers own raw arrays, so a case cannot be copied; the owner keeps one
// working case and reuses it.
#include <string>

#include "kernels/ecKernel.h"
#include "writers/ecAvgWriter2.h"

class ecERVM_Compare;

struct ecERVM_Compare_Case {
  ecERVM_Compare* pCompare = nullptr;   // set by the owner, not owned
  ecKernel<float>* pKernel1 = nullptr;  // kernel of the first model, not owned
  ecKernel<float>* pKernel2 = nullptr;  // same position in the second model
  int nK = 0;                           // polynomial terms kept in the reconstruction; 0 keeps all
  int nR = 0;                           // latency basis vectors kept; 0 keeps all
  ecAvgWriter2 avgH1;                   // reconstructed kernels
  ecAvgWriter2 avgH2;
  ecAvgWriter2 avgCorr;   // correlations, one channel
  ecAvgWriter2 avgPRaw;   // not filled by any operation
  ecAvgWriter2 avgPCorr;  // corrected p-values (significance once written)
  float fAlpha = 0.05f;
  int nDOF = 0;          // group size of the maxima
  int nSignificant = 0;  // (separation, latency) points with p <= fAlpha

  ecERVM_Compare_Case() = default;
  ~ecERVM_Compare_Case();
  ecERVM_Compare_Case(const ecERVM_Compare_Case&) = delete;
  ecERVM_Compare_Case& operator=(const ecERVM_Compare_Case&) = delete;

  // Reconstructs both kernels into avgH1 and avgH2.
  void Initialize();
  // avg: the kernel reconstructed with nK terms and nR latency basis vectors;
  // one slice for a first-order kernel, one per comparison separation for a
  // second-order kernel.
  void InitializeData(ecAvgWriter2& avg, ecKernel<float>* pKernel);
  void MakeCorrelation();
  void MakePValuesCorrected();
  void MakePValuesRaw() {}  // uncorrected p-values are not offered
  // Counts the points with p <= fAlpha; with bZero the others are blanked in
  // the correlations and in both reconstructions.
  int NumSignificant(float fAlpha, bool bZero);
  // p -> -log10(p), in place.
  void ConvertP2Sig(ecAvgWriter2& avg);
  void WriteResults();
  void WriteSummary(const std::string& sFile);

  // Group size for two kernels with d1 and d2 effective parameters: their
  // mean, rounded half up.
  static int GroupSize(float d1, float d2);
  // The base name of the case's files (without the output suffixes).
  std::string ResultBase() const;

  void Free();
};
