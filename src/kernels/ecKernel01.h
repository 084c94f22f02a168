#pragma once
// First-order kernel: the response of every channel to one event of one input
// variable, a waveform over the latency window of its basis functions that is
// added to the model of the data at each occurrence of the variable's events.
//
// Estimated by plain averaging of its full occasions (a single-term
// parameterized average) or by least squares on its basis coefficients
// (ConvolveBasisFunctions / SetParameters / Expand). The waveform lives in two
// buffers that rotate with every expansion, so that the previous estimate
// stays available for the convergence measure.
//
// Usable events: type-word bit 1 set and a point event (begin == end). Bit 3
// keeps an event out of the full occasions, not out of the model.
#include <iosfwd>
#include <string>
#include <vector>

#include "basis/ecBasisFunctions.h"
#include "kernels/ecKernel.h"
#include "kernels/ecOccZIndex.h"

class ecInputVariable;
class ecEvent;

template <class T>
class ecKernel01 : public ecKernel<T> {
 public:
  ecKernel01() = default;
  ~ecKernel01() override;

  // ---- overrides of the kernel base ----
  void AddpIV(std::vector<ecInputVariable*>& vpIV) override;
  // bExpanded: relative L1 change of the waveform between the last two
  // expansions (1.0 after the first, -1.0 for an all-zero waveform);
  // otherwise the engine's measure.
  float Converge_FDM(bool bExpanded) override;
  void ConvolveBasisFunctions(int k, T* pRegressor) override;
  void Expand() override;
  void FindCompleteOccasions() override;
  // Also builds the full-to-partial map and the overlap index used by Model.
  void FindZOccasions() override;
  void GenerateBasisFunctions() override;
  int GetNumParams() override;
  int GetNumSamplesPerOccasion() override;
  bool MatchOcc(int iFull, int iPartial) override;
  void Model(float** pModel, bool bSubtract, int iStart, int iStop, int iExcluded) override;
  bool PrepareConcurrentModel() override;
  void ModelConcurrent(float** pModel, bool bSubtract, int iStart, int iStop, int iExcluded,
                       std::vector<int>& viScratch, int c0, int c1) override;
  void ParamAvg_Expand() override;
  void ParamAvg_SetLatReduce() override;
  void ParamAvg_SetupDesignMatrix() override;
  void SetParameters(int iChan, ecVector<T>& v) override;
  void Write(const std::string& sName) override;
  void WriteBasisFunctions(const std::string& sName) override;
  void WriteCompact(std::ostream& osBinary, std::ostream& osText) override;
  void ReadCompact(std::istream& isBinary, ecXml& xml) override;

  // One piece of the model over a window: the waveform's samples [t0, t0 + n)
  // fall on the window's samples [m0, m0 + n).
  struct ModelPiece {
    int t0, n, m0;
  };
  // The pieces ModelConcurrent adds to or subtracts from the window
  // [iStart, iStop], in its order, after the same checks (none where it
  // would change nothing). PrepareConcurrentModel must have been called.
  void ModelPieces(int iStart, int iStop, int iExcluded, std::vector<int>& viScratch,
                   std::vector<ModelPiece>& vPieces);
  // Those pieces added to or subtracted from rows [c0, c1) of the window, as
  // ModelConcurrent does: every sample gets the pieces in their order.
  void ApplyModelPieces(float** pModel, bool bSubtract, const ModelPiece* pPieces, int nPieces,
                        int c0, int c1) const;

  // Rebuilds the overlap index after the partial occasions were changed in
  // place (FindZOccasions does this itself).
  void RefreshOccZIndex() { m_OccZIndex.Build(this->m_vOccZ); }

  // Whether an event may enter this kernel's occasions at all (usable point
  // event of the input variable); bit 3 is judged by the caller.
  bool IsKernelEvent(const ecEvent& e) const;

  // ---- members ----
  ecInputVariable* m_pIV = nullptr;  // not owned
  ecBasisFunctions m_BasisFunctions;
  std::vector<int> m_viEventSample;  // event sample of each full occasion
  T** m_p2W = nullptr;               // [nChan][nBasis], owned
  T** m_p2H = nullptr;               // [nChan][nSamp], owned
  T** m_p2H2 = nullptr;              // [nChan][nSamp], owned
  T** m_p2HNew = nullptr;            // current waveform (one of the buffers)
  T** m_p2HOld = nullptr;            // previous waveform (the other one)
  int m_nSamp = 0;
  int m_nBasis = 0;

 protected:
  void Free() override;
  void Reallocate() override;
  void SwapH();

 private:
  void ReleaseArrays();

  // Extents the arrays were allocated with, so that no access ever leaves them.
  int m_nWChan = 0, m_nWBasis = 0;
  int m_nHChan = 0, m_nHSamp = 0;
  ecOccZIndex m_OccZIndex;
  std::vector<int> m_viScratch;  // pieces overlapping the window of a Model call
};

extern template class ecKernel01<float>;
extern template class ecKernel01<double>;
