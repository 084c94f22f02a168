#pragma once
// The event-related Volterra model: the object the host creates, initializes
// with its analysis parameters and a continuous recording, and then drives
// through estimation, significance testing, reconstruction, simulation and
// the model file.
//
// T (float or double) is the element type of the kernels, the least-squares
// engine and the model arrays m_pZkj_padded, m_pZkj and m_pYmodel; recording
// samples and isolated epochs are always float.
//
// Ownership: the model owns its kernels and input variables (deleted by Free,
// the destructor and every Initialize), its data store, interval sets and
// working arrays. The parameter block belongs to the host unless the model
// created it while reading a model file (m_bOwnParams); the kernels point into
// its records, so a host block must outlive the model. The run data, its event
// list and the progress dialog belong to the host.
//
// Copying is forbidden: a member-wise copy would share every owned object.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basis/ecVolterraOLS.h"
#include "data/ecDataSegments.h"
#include "foundation/ecIntervals.h"
#include "host/ecRunData.h"
#include "host/params/Par_Vtx_Kernel.h"
#include "host/params/ecmlPar_Vtx_VolterraK.h"
#include "kernels/ecKernel.h"

class ecInputVariable;
class ecProgressDlg;
struct ecmlResults_Vtx_VolterraK;

template <class T>
class ecERVM {
 public:
  ecERVM();
  virtual ~ecERVM();
  ecERVM(const ecERVM&) = delete;
  ecERVM& operator=(const ecERVM&) = delete;

  // ---- frame --------------------------------------------------------------
  void SetProgressDlg(ecProgressDlg* pDlg) { m_pProgressDlg = pDlg; }
  // Stores the block; whether the model owns it does not change.
  void SetpParams(ecmlPar_Vtx_VolterraK* pParams) { m_pParams = pParams; }
  // Adopts the parameters, matches the channels, finds the usable data,
  // builds the kernels and input variables, derives the estimation intervals
  // and loads them. Releases everything an earlier Initialize (or a model
  // file) built.
  void Initialize(ecProgressDlg* pDlg, ecmlPar_Vtx_VolterraK* pParams, ecRunBaseData<float>* pData);
  // The result record carries nothing yet: left untouched.
  void SummarizeResults(ecmlResults_Vtx_VolterraK* pResults);

  // ---- estimation by parameterized averaging --------------------------------
  // Stage-wise iterative estimation with model subtraction; same as
  // EstimateKernels02(false).
  void EstimateKernels();
  // The argument has no effect. Throws "Estimation canceled by user." when the
  // dialog's cancel button is pressed; the model stays initialized.
  void EstimateKernels02(bool bUnused);
  // Whether a pass may take the data's share of its sums from the kernel's
  // first pass of the stage (see ParamAvg_Split); on by default. Off, every
  // pass sums the isolated epochs themselves.
  void SetReuseDataSums(bool b) { m_bReuseDataSums = b; }

  // ---- least-squares variants -------------------------------------------------
  void EstimateKernels01();
  void EstimateKernels03();
  void EstimateKernels04();
  void MakeDesignMatrix(bool bUnused);
  void SortEstimatedParameters(int iChan);

  // ---- significance testing and reconstruction ------------------------------
  void StatisticsForNonZeroKernels();
  void StatisticsForNonZeroKernelsStaged();
  void ReconstructKernels();

  // ---- model file -------------------------------------------------------------
  void WriteCompact(const std::string& sBaseName);
  void ReadCompact(const std::string& sBaseName);
  void CheckCompatibility(ecERVM<T>& other);

  // ---- simulation experiments -------------------------------------------------
  void ExSim_FirstOrderKernels(const std::string& sBase);
  void ExSim_SecondOrderKernels(const std::string& sBase, float fRho);
  void ExSim_LatencyBasis(const std::string& sBase);
  void ExSim_SecondOrderAvg(const std::string& sBase, float fRho, float fF0, float fStartLat,
                            int nSamp);
  void ExSim_SecondOrderAvg_CorrMC(const std::string& sBase, float fRho, float fF0,
                                   ecRunBaseData<float>* pAvg, int nOrder);
  void ExSim_SecondOrderGAGM(const std::string& sBase, float fRho, float fStartLat, int nSamp,
                             bool bZeroOppositeSigns, bool bDetrend);
  void ExSim_SecondOrderSimulation(const std::string& sBase, const std::string& sEventFile);

  // ---- members, in declaration order ---------------------------------------
  ecmlPar_Vtx_VolterraK* m_pParams = nullptr;  // owned only when m_bOwnParams
  bool m_bOwnParams = false;
  ecProgressDlg* m_pProgressDlg = nullptr;    // not owned, may be null
  ecContinuous<float>* m_pCnt = nullptr;      // not owned
  std::vector<int> m_vChannel;                // WorkingData rows, in model channel order
  ecIntervals m_ActualIntervals;              // union of all kernels' full occasions
  ecDataSegments m_Segments;                  // model channels over the estimation intervals
  std::vector<ecKernel<T>*> m_vpKernel;       // owned, in the order of their records
  std::vector<ecKernel<T>*> m_vpKernelStage;  // kernels of the stage being estimated
  std::vector<ecInputVariable*> m_vpIV;       // owned, in order of first use
  std::vector<ecInputVariable*> m_vpIVStage;  // input variables of that stage
  ecVolterraOLS<T> m_OLS;
  T* m_pZkj_padded = nullptr;                // one regressor over all padded samples
  T* m_pZkj = nullptr;                       // the same over the unpadded samples
  T** m_pYmodel = nullptr;                   // [channel][estimation sample]; not allocated (unused)
  ecKernel<T>* m_pIsolatedKernel = nullptr;  // not owned
  int m_iIsolatedEpoch = 0;                  // current full occasion; -1 before the first
  float** m_pIsolatedEpoch = nullptr;        // [channel][latency sample]
  float*** m_pReducedData = nullptr;         // [occasion][channel][latency basis vector]
  int m_nActualSamples = 0;
  int m_nStage = 0;  // highest stage of any kernel
  int m_iStage = 0;  // stage being estimated
  bool m_bInitialized = false;
  bool m_bEstimated = false;
  bool m_bParamAvgN = false;  // normal-equations averaging for the kernels Initialize builds

 protected:
  void Free();
  void FindChannelIndices();
  // Appends a line to the diagnostic log file (the averaging engine's file).
  static void Log(const std::string& sText);

  void InitializeAllKernels();
  // Kernel creation for the model file reader (no data, no input variables).
  void NewKernel(Par_Vtx_Kernel& record);
  ecInputVariable* MatchOrNewInputVariable(const std::string& sName);
  void MakeActualIntervals();
  // Diagnostics: appends one range event per interval to the event list.
  void ShowIntervals(ecIntervals* pIntervals);

  // One averaging pass of one kernel over its isolated epochs.
  void ParamAvg(ecKernel<T>* pKernel, bool bExpand);
  void IsolatedEpoch_Setup(ecKernel<T>* pKernel);
  // Next isolated epoch into m_pIsolatedEpoch; false after the last.
  bool IsolatedEpoch_GetNext();
  // All isolated epochs of the kernel set up last, in batches and in occasion
  // order: fn(pppEpoch, iFirst, n, bPadded) receives epochs iFirst .. iFirst +
  // n - 1, each with exactly the values IsolatedEpoch_GetNext would give (with
  // bPadded, rows of ecParamAvg::AlphaRowLength floats, zeros after); the data
  // buffer is loaded once per batch and the epochs are built on the worker
  // pool. Falls back to IsolatedEpoch_GetNext, one epoch per call, when a
  // subtracted kernel cannot be modelled from several threads. Afterwards
  // the walk stands where IsolatedEpoch_GetNext leaves it after the last.
  void IsolatedEpoch_Batches(const std::function<void(float***, int, int, bool)>& fn);
  // The same epochs, each built where it is used: fn(iFirst, n, produce) for
  // every buffer load's run of n epochs, produce(i, c0, c1, rows) writing
  // channels [c0, c1) of epoch iFirst + i from the buffer and the model (on
  // any thread). One epoch per call, built in advance, when a subtracted
  // kernel cannot be modelled from several threads.
  void IsolatedEpoch_Produced(
      const std::function<void(int, int, const ecParamAvg::EpochProducer&)>& fn);
  // The same epochs row by row: fnRow(iEpoch, iOffset, iChan, pfRow) for
  // every channel of every epoch, iOffset counting from the batch's first
  // epoch; rows of one channel arrive in epoch order, rows of different
  // channels from different threads at once. fnDone(iFirst, n) follows each
  // batch on the calling thread. Each row goes from the buffer through the
  // model subtraction to fnRow while it is in the cache.
  // With bAnyOrder the walk starts at the first epoch the buffer holds now
  // and wraps around (so that a walk after another reads less of the data
  // again): every row still arrives once, channels' rows no longer in epoch
  // order, and fnDone(iFirst, n) names each batch's own first epoch.
  void IsolatedEpoch_Rows(const std::function<void(int, int, int, float*)>& fnRow,
                          const std::function<void(int, int)>& fnDone, bool bAnyOrder = false);
  // The rows of IsolatedEpoch_Rows with only one of their two parts: the
  // data rows of the epochs (bData), or zero rows with the model subtracted
  // (bModel). Both parts need a model every thread can evaluate
  // (IsolatedEpoch_Concurrent); rows without data leave the buffer alone.
  void EpochRows(const std::function<void(int, int, int, float*)>& fnRow,
                 const std::function<void(int, int)>& fnDone, bool bData, bool bModel,
                 bool bAnyOrder = false);
  // The rows of IsolatedEpoch_Rows a block of channels at a time:
  // fnBlock(iEpoch, c0, c1, pRows) with pRows[c] for c0 <= c < c1, blocks of
  // different channels from different threads at once.
  void IsolatedEpoch_Blocks(const std::function<void(int, int, int, float**)>& fnBlock,
                            bool bAnyOrder = false);
  // Whether the isolated epochs are read straight from the recording
  // (ecDataSegments::ReadDirect) rather than through the buffer: when the
  // store can and the model is concurrent.
  bool IsolatedEpoch_Direct();
  // fnBatch(0, n) for the isolated kernel's first n epochs, all those before
  // the first that a buffer load would refuse; then throws for that one.
  void IsolatedEpoch_DirectBatches(const std::function<void(int, int)>& fnBatch);
  // EpochRows a block at a time: fnBlock(iEpoch, iOffset, c0, c1, pRows).
  void EpochBlocks(const std::function<void(int, int, int, int, float**)>& fnBlock,
                   const std::function<void(int, int)>& fnDone, bool bData, bool bModel,
                   bool bAnyOrder = false);
  // The data rows of the epochs of several kernels from one reading of the
  // data: fnRow(k, iEpoch, iChan, pfRow) for kernel vpK[k]; rows of one
  // kernel and channel arrive in epoch order, rows of different channels
  // from different threads at once.
  void DataRows(const std::vector<ecKernel<T>*>& vpK,
                const std::function<void(int, int, int, const float*)>& fnRow);
  // A pass whose sums are the data's sums over the epochs (kept from the
  // kernel's first pass of the stage, as long as the epochs' weights stay
  // the same) plus the sums of the subtracted model: the sums of the
  // isolated epochs up to float rounding, without reading the data again.
  void ParamAvg_Split(ecKernel<T>* pKernel, ecParamAvg* pAvg);
  // The model-only rows of ParamAvg_Split (each epoch's rows hold the
  // subtracted kernels' model removed from zeros) summed into pAvg, from each
  // epoch's model pieces found once: the rows, and the order they are summed
  // in, of EpochRows without data. False (nothing done) unless every
  // subtracted kernel is a first-order one.
  bool ModelRowsByPieces(ecParamAvg* pAvg);

  void GenerateBasisDataDriven(ecKernel<T>* pKernel);

 private:
  // Releases kernels, input variables and the working arrays.
  void ReleaseBuilt();
  void ReleaseOwnedParams();
  // Kernels whose model IsolatedEpoch_GetNext subtracts, with the excluded
  // occasion index for each: built once per IsolatedEpoch_Setup.
  std::vector<ecKernel<T>*> m_vpSubtract;
  int m_nIsolatedSlice = 0;
  // Whether every subtracted kernel can be modelled from several threads.
  bool IsolatedEpoch_Concurrent();
  // The batch from occasion i: at most nMax consecutive occasions one buffer
  // load covers (at least one), their padded starts in vP1; loads the buffer.
  int IsolatedEpoch_LoadBatch(int i, int nMax, std::vector<int>& vP1);
  // Channels [c0, c1) of the isolated kernel's epoch iEpoch, read into pRows:
  // the model of every subtracted kernel removed, the epoch's own occasion
  // left out (IsolatedEpoch_Concurrent must have been true); from any thread.
  void IsolatedEpoch_RemoveModel(float** pRows, int iEpoch, int c0, int c1);
  // The same rows read straight from the recording (IsolatedEpoch_Direct
  // must hold): ReadDirect, then IsolatedEpoch_RemoveModel.
  void IsolatedEpoch_ReadDirect(float** pRows, int iEpoch, int c0, int c1);
  // Batch storage of IsolatedEpoch_Batches, kept from pass to pass.
  std::unique_ptr<float[]> m_pfBatch;
  std::size_t m_nBatchFloats = 0;
  std::vector<float*> m_vpfBatchRows;
  std::vector<float**> m_vppfBatch;
  // Base name a model file was read from: what the model writes as its input
  // file when it has no recording.
  std::string m_sModelFileBase;
  // The data's sums of each kernel of the stage being estimated, with the
  // epochs' weights they were summed with.
  struct DataSums {
    std::vector<float> vfWeights;  // empty while the sums are not complete
    std::vector<float> vfSums;
  };
  std::map<const ecKernel<T>*, DataSums> m_mDataSums;
  bool m_bReuseDataSums = true;
};

extern template class ecERVM<float>;
extern template class ecERVM<double>;
