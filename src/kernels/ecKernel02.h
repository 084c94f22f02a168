#pragma once
// Second-order kernel: how the response to an event of one input variable
// depends on a preceding or following event of another (or the same) one.
// Its occasions are event pairs (e1 of the first variable, e2 of the second)
// whose signed separation e2 - e1 lies in the sigma window; the epoch of a
// pair is the lambda window after its anchor (1 - f) e2 + f e1, f being the
// kernel record's vfAnchor[0].
//
// Per channel the kernel is a surface H[sigma][lambda]. Averaging carries the
// separation of each pair as the engine's measure rho, so the average is a
// polynomial in the standardized separation; Model evaluates the engine at
// each pair's own separation. Least squares works on products of the sigma
// and lambda basis functions (parameter k = k1 * nLambdaBasis + k2).
#include <iosfwd>
#include <string>
#include <vector>

#include "basis/ecBasisFunctions.h"
#include "foundation/Int02.h"
#include "kernels/ecKernel.h"
#include "kernels/ecOccZIndex.h"

class ecInputVariable;
class ecEvent;

template <class T>
class ecKernel02 : public ecKernel<T> {
 public:
  ecKernel02() = default;
  ~ecKernel02() override;

  // ---- overrides of the kernel base ----
  void AddpIV(std::vector<ecInputVariable*>& vpIV) override;
  // The engine's measure whatever the argument.
  float Converge_FDM(bool bExpanded) override;
  void ConvolveBasisFunctions(int k, T* pRegressor) override;
  void Expand() override;
  void FindCompleteOccasions() override;
  // Also builds the full-to-partial map and the overlap index used by Model.
  void FindZOccasions() override;
  void GenerateBasisFunctions() override;
  int GetNumParams() override;
  int GetNumSamplesPerOccasion() override;
  // The base rule and the pair's separation.
  bool MatchOcc(int iFull, int iPartial) override;
  void Model(float** pModel, bool bSubtract, int iStart, int iStop, int iExcluded) override;
  // "SimpleAverageTest" (base + "_SAT"), "ResidualTest" ("_RMSE"),
  // "LatencyBasisTest" ("_LBasis"); any other name does nothing.
  void ParamAvg_Diagnostic(const std::string& sTest, const std::string& sName) override;
  void ParamAvg_Expand() override;
  void ParamAvg_SetLatReduce() override;
  void ParamAvg_SetupDesignMatrix() override;
  void SetParameters(int iChan, ecVector<T>& v) override;
  // Surface files by the record's sWriteMode: "channel" (one per data
  // channel), "lambda" (one per latency), anything else (one per separation).
  void Write(const std::string& sName) override;
  void WriteBasisFunctions(const std::string& sName) override;
  void WriteCompact(std::ostream& osBinary, std::ostream& osText) override;
  void ReadCompact(std::istream& isBinary, ecXml& xml) override;

  void RefreshOccZIndex() { m_OccZIndex.Build(this->m_vOccZ); }
  // The anchor fraction f of the kernel record; refuses a record without one.
  float GetAnchorFraction(const std::string& sPrefix) const;
  // Separation label in ms of sigma sample s / latency label of lambda sample l.
  int SigmaLabel(int s) const;
  int LambdaLabel(int l) const;

  // ---- members ----
  ecInputVariable* m_pIV1 = nullptr;  // not owned
  ecInputVariable* m_pIV2 = nullptr;  // not owned; may equal m_pIV1
  ecBasisFunctions m_SigmaBasis;
  ecBasisFunctions m_LambdaBasis;
  std::vector<Int02> m_vPairs;  // pairs of the full occasions (e1, e2)
  T*** m_p3W = nullptr;         // [nChan][nSigmaBasis][nLambdaBasis], owned
  T*** m_p3H = nullptr;         // [nChan][nSampSigma][nSampLambda], owned
  T*** m_p3HNew = nullptr;      // the current surface (m_p3H)
  T*** m_p3HOld = nullptr;      // always null: no previous surface is kept
  int m_nSampSigma = 0;
  int m_nSampLambda = 0;
  int m_nSigmaBasis = 0;
  int m_nLambdaBasis = 0;

 protected:
  // Pairs (e1, e2) in the order e1 over the first variable's events, then e2
  // over the second's, both in event-list order: contiguous, not an event
  // with itself, separation inside the sigma window (ends included).
  // bIncludeExcluded admits events with type-word bit 3.
  virtual void MakeCandidateEventPairs(std::vector<Int02>& vPairs, bool bIncludeExcluded);
  void Free() override;
  void Reallocate() override;
  void SwapH();

 private:
  void ReleaseW();
  void ReleaseH();
  bool IsUsable(const ecEvent& e, bool bIncludeExcluded) const;
  bool SameVariable() const;

  int m_nWChan = 0, m_nWSigma = 0, m_nWLambda = 0;
  int m_nHChan = 0, m_nHSigma = 0, m_nHLambda = 0;
  ecOccZIndex m_OccZIndex;
  std::vector<int> m_viScratch;
  ecMatrix<float> m_ModelAtRho;  // the engine's expansion at one separation
};

extern template class ecKernel02<float>;
extern template class ecKernel02<double>;
