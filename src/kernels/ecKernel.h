#pragma once
// Common base of the first- and second-order kernels (T = float or double,
// the element type of the derived kernels' coefficient and waveform arrays).
//
// A kernel holds its parameter record, links to the model's run data, usable
// intervals, channel list and data segments (none of them owned), its
// occasions, its parameterized-average engine and its convergence history.
//
// Occasions: a full occasion is a latency window that, widened by the usable
// intervals' padding, lies inside one usable interval (recording samples in
// m_OccFull; the epochs that are averaged). A partial occasion is one piece
// of any occurrence's window inside one loaded segment (m_vOccZ; what the
// kernel contributes to the model of the data). The full-to-partial map gives
// for each full occasion the one piece that covers exactly its samples.
//
// Kernels own raw arrays and engines and are never copied.
#include <iosfwd>
#include <string>
#include <vector>

#include "data/OccZ.h"
#include "data/ecDataSegments.h"
#include "foundation/Int02.h"
#include "foundation/ecIntervals.h"
#include "host/ecMatrix.h"
#include "host/ecRunData.h"
#include "host/params/Par_Vtx_Kernel.h"
#include "paramavg/ecParamAvg.h"
#include "paramavg/ecParamAvgN.h"

class ecInputVariable;
class ecProgressDlg;
class ecXml;

template <class T>
class ecKernel {
 public:
  ecKernel() = default;
  virtual ~ecKernel();
  ecKernel(const ecKernel&) = delete;
  ecKernel& operator=(const ecKernel&) = delete;

  // ---- virtual operations (base behaviour; the derived kernels override) ----
  // Appends the kernel's input variables to the list when not yet present.
  virtual void AddpIV(std::vector<ecInputVariable*>& vpIV);
  // Relative change of the averaging engine's sums since the previous pass
  // (1.0 after the first pass, -1.0 for all-zero sums). The base measures the
  // engine only: bExpanded fails here.
  virtual float Converge_FDM(bool bExpanded);
  // Regressor of parameter k, one value per padded index.
  virtual void ConvolveBasisFunctions(int k, T* pRegressor);
  virtual void Expand();
  // Fills m_OccFull.
  virtual void FindCompleteOccasions();
  // Fills m_vOccZ and builds the full-to-partial map.
  virtual void FindZOccasions();
  virtual void GenerateBasisFunctions();  // base: Reallocate
  virtual int GetNumParams();
  // Common length of the full occasions.
  virtual int GetNumSamplesPerOccasion();
  // Full occasion i and piece j cover the same samples: the padded index of
  // the occasion's first sample is the piece's iPadded and the lengths are
  // equal. An override may only add conditions (SetMapOccFIP looks at the
  // pieces with the occasion's padded start alone).
  virtual bool MatchOcc(int iFull, int iPartial);
  // Adds (or with bSubtract removes) the kernel's contribution to the
  // recording samples iStart..iStop in pModel[chan][sample - iStart],
  // leaving out the piece of full occasion iExcluded.
  virtual void Model(float** pModel, bool bSubtract, int iStart, int iStop, int iExcluded);
  // Model from several threads at once. PrepareConcurrentModel, called on
  // one thread beforehand, builds whatever Model would build lazily and tells
  // whether the kernel supports it; until the kernel changes, ModelConcurrent
  // then adds or removes exactly what Model would, changing no state (the
  // caller hands in the scratch list). Base: not supported.
  virtual bool PrepareConcurrentModel() { return false; }
  // Only the rows pModel[c] of channels c0 <= c < c1 are touched.
  virtual void ModelConcurrent(float** pModel, bool bSubtract, int iStart, int iStop, int iExcluded,
                               std::vector<int>& viScratch, int c0, int c1);
  virtual void ParamAvg_Diagnostic(const std::string& s1, const std::string& s2);
  virtual void ParamAvg_Expand();        // base: fails
  virtual void ParamAvg_SetLatReduce();  // base: fails
  // Creates (or reuses) the engine and sizes it: epochs = full occasions,
  // latency samples = their length, channels = m_nChan.
  virtual void ParamAvg_SetupDesignMatrix();
  virtual void SetParameters(int iChan, ecVector<T>& v);
  virtual void Write(const std::string& sName);
  virtual void WriteBasisFunctions(const std::string& sName);
  // The <Kernel_Compact> section: settings in the text stream, then the
  // engine's own record in both streams. Refused in the normal-equations mode
  // before anything is written.
  virtual void WriteCompact(std::ostream& osBinary, std::ostream& osText);
  // Reads the <Kernel_Compact> sub-element of the reader's element.
  virtual void ReadCompact(std::istream& isBinary, ecXml& xml);

  // ---- non-virtual operations ----
  // Links the kernel to the model's data and finds its full occasions.
  void Initialize(Par_Vtx_Kernel* pParams, ecContinuous<float>* pCnt, ecIntervals* pAvailable,
                  std::vector<int>* pvChannel, ecDataSegments* pSegments);
  // Prepares a kernel about to be read from a model file: keeps its own copy
  // of the record and links the data segments.
  void Initialize(Par_Vtx_Kernel* pParams, ecDataSegments* pSegments);

  std::string GetID() const;
  int GetOrder() const;
  int GetStage() const;
  Par_Vtx_Kernel* GetpParams() const { return m_pPar; }
  float GetSampleRate() const { return m_fSampleRate; }
  // Size of the channel list; the stored count for a kernel read from file.
  int GetNumChannels() const;
  std::string GetChannelName(int iChan);

  void SetKappaWeighting(bool b) { m_bKappaWeighting = b; }
  void SetLB_Weighting(const std::string& s) { m_sLB_Weighting = s; }
  void SetProgressDlg(ecProgressDlg* p) { m_pProgressDlg = p; }
  void Converge_SetCriterion(float f) { m_fCriterionFDM = f; }
  // measure = Converge_FDM(bExpanded), appended to m_vfConvergence; converged
  // when strictly below m_fCriterionFDM.
  bool Converged(float& fMeasure, bool bExpanded);

  void SetMapOccFIP();
  // Piece of full occasion i (building the map when there is none); -1 for
  // an index outside the full occasions.
  int GetMapOccFIP(int iFull);

  // Overlap of two inclusive intervals, or [-1, 0].
  Int02 OverlapInterval(const Int02& a, const Int02& b) const;
  // Both samples inside the recording and no segment boundary at a sample s
  // with min < s <= max.
  bool AreContiguous(int iSamp1, int iSamp2);
  // Re-reads the segment boundaries of the event list. AreContiguous notices
  // events added or removed; a caller that changes events in place calls this.
  void RefreshSegmentBoundaries();

  // Randomization test on epochs reduced to the kernel's latency basis
  // (ppEpochs[n] = [nChan][R] per full occasion); sign flips seeded with 0,
  // taken from pSigns where a caller drew them ahead
  // (ecParamAvg::AlphaDistrDrawSigns for nRepl and the full occasions).
  void StatisticsForNonZeroKernel(int nRepl, float*** ppEpochs, float fLevel, bool bExpand,
                                  ecParamAvg::DistrSigns* pSigns = nullptr);

  // Appends a line to the diagnostic log file (the averaging engine's file).
  static void Log(const std::string& sText);

  // ---- members ----
  ecIntervals m_OccFull;                // full occasions (vInterval)
  std::vector<OccZ> m_vOccZ;            // partial occasions
  ecParamAvg* m_pParamAvg = nullptr;    // owned
  ecParamAvgN* m_pParamAvgN = nullptr;  // owned
  bool m_bParamAvgN = false;
  bool m_bUseAlignedBasisFunctions = false;
  bool m_bLatReduceAPriori = false;
  Par_Vtx_Kernel* m_pPar = nullptr;  // owned only when m_bOwnPar
  ecContinuous<float>* m_pCnt = nullptr;
  ecIntervals* m_pAvailable = nullptr;
  std::vector<int>* m_pvChannel = nullptr;
  ecDataSegments* m_pSegments = nullptr;
  float m_fSampleRate = 0.0f;
  int m_nChan = 0;
  int* m_piMapOccFIP = nullptr;  // [m_nMapOccFIP], owned
  float m_fCriterionFDM = 0.05f;
  float m_fCriterionFI = 0.0f;
  std::vector<float> m_vfConvergence;
  bool m_bKappaWeighting = false;
  std::string m_sLB_Weighting;
  ecProgressDlg* m_pProgressDlg = nullptr;  // not owned
  bool m_bInitialized = false;
  bool m_bOwnPar = false;

 protected:
  // Releases the map and both engines. An owned record stays: it describes
  // the kernel for as long as the kernel lives.
  virtual void Free();
  virtual void Reallocate();

  int m_nMapOccFIP = 0;  // entries of m_piMapOccFIP

 private:
  void ReleaseOwnedPar();
  bool BoundariesStale() const;

  // Begin samples of the segment-boundary events, sorted, and what they were
  // read from.
  std::vector<int> m_viBoundary;
  const ecEventList* m_pBoundaryList = nullptr;
  int m_nBoundaryEvents = -1;
};

extern template class ecKernel<float>;
extern template class ecKernel<double>;
