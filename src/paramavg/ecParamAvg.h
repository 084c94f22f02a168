#pragma once
// Parameterized averaging: the estimation engine behind every kernel.
//
// Each epoch y_n[chan][lat] carries one experimental measure rho_n. The
// response at every channel and latency is modelled as a polynomial in the
// standardized (optionally log-shifted) measure r:
//   y_n[c][l] ~ sum_k A[k][c][l] r_n^(k+s),  s = 0 with the constant term, else 1.
// The design P (N x K) is decomposed once, P = U diag(w) V^T; every epoch is
// streamed into K weighted sums (weight N U[n][k] / w_k), and A = V sums / N.
// Epochs are never stored.
//
// Members are public data set by the owning kernel. The owned nested arrays
// are allocated and released only through AllocArray / FreeArray, which
// remember their extents, so that copies can duplicate them exactly.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "host/ecMatrix.h"

class ecProgressDlg;
class ecXml;

class ecParamAvg {
 public:
  ecParamAvg();
  ecParamAvg(const ecParamAvg& other);
  ecParamAvg& operator=(const ecParamAvg& other);
  ~ecParamAvg();

  bool m_bBasisOrd0 = true;    // include the constant term r^0
  bool m_bSimpleBasis = true;  // plain powers of r (the only supported basis)
  int m_nN = 0;                // epochs
  int m_nRho = 0;              // experimental parameters (must be 1)
  int m_nK = 0;                // polynomial terms
  int m_nChan = 0;
  int m_nLat = 0;
  float m_fGammaFWER = 0.05f;
  float m_fKappa = 0.0f;               // conditioning index of the final K
  float m_fKappaThresh = 0.1f;         // threshold on kappa when K is chosen
  std::vector<float> m_vfKappa{1.0f};  // kappa of every accepted K
  bool m_bKappaWeighting = false;
  bool m_bSetKfromB = false;  // K given by the owner
  bool m_bLogShift = false;
  float m_fShiftFrac = 0.5f;
  ecMatrix<float> m_Rho;                 // N x nRho, transformed in place by Initialize
  ecMatrix<float> m_U;                   // N x K design, then its left singular vectors
  ecMatrix<float> m_W;                   // K x 1 singular values
  ecMatrix<float> m_V;                   // K x K right singular vectors
  float*** m_p3fAlphaSum = nullptr;      // [K][nChan][nLat] current pass (one of the buffers)
  float*** m_p3fAlphaSumPrev = nullptr;  // previous pass (the other buffer)
  float*** m_p3fAlphaSum1 = nullptr;
  float*** m_p3fAlphaSum2 = nullptr;
  // [nSCP][nLat][nLat], upper triangle, summed over channels. Slots 0..K-1
  // hold the weighted cross-products; when a pass with cross-products has
  // K > 1 one more slot (index K) holds those of the plain epochs, which the
  // latency reduction needs. m_nAlphaSCP is the number of slots allocated.
  float*** m_p3fAlphaSCP = nullptr;
  int m_nAlphaSCP = 0;
  int m_nAccumulated = 0;  // epochs added in the current pass
  int m_nRepl = 0;
  int m_nReplExtra = 3;
  float**** m_p4fAlphaDistrSum = nullptr;  // [nRepl+nReplExtra][K][nChan][nR]
  float*** m_p3fA = nullptr;               // [K][nChan][nLat] coefficients
  bool m_bAEvaluated = false;
  int m_nR = 0;                // latency basis vectors
  ecMatrix<float> m_LatBasis;  // R x nLat
  float m_fThetaCR = 0.001f;
  float m_fThetaSNR = 4.0f;
  std::string m_sLB_Weighting;
  bool m_bLatReduceAPriori = false;
  int m_nLatReduced = 0;
  ecMatrix<float> m_LatReduce;  // nLatReduced x nLat
  // The latency basis search whitens every term's signal in full (square
  // roots of the background, the whole whitened matrix decomposed) even
  // where the short form through the background's inverse applies; for
  // comparing the two.
  bool m_bWhitenInFull = false;
  // The latency reduction made of the cross-products' eigenvectors even
  // where it keeps all of them (the identity stands for it otherwise); for
  // comparing the two.
  bool m_bReduceInFull = false;
  ecVector<float> m_vSnrLatReduce;
  ecVector<float> m_vRhoMean;
  ecVector<float> m_vRhoSD;
  ecVector<float> m_vShift;
  ecProgressDlg* m_pProgressDlg = nullptr;  // not owned
  bool m_bLatBasis = false;
  bool m_b3fAlphaSum = false;
  bool m_b4fAlphaDistrSum = false;

  void SetpProgressDlg(ecProgressDlg* p) { m_pProgressDlg = p; }

  // ---- Design, passes and the fitted model ----
  void Initialize();
  float Kappa(int nK) const;  // index of a K-term design; no state change
  float Kappa();              // decomposes the m_nK-term design into m_U, m_W, m_V
  void AlphaSetup(bool bSCP);
  void AlphaAccumulate(float** p2fEpoch);
  // AlphaAccumulate of ppp2fEpoch[0] .. ppp2fEpoch[nEpoch - 1] in that order,
  // spread over the worker pool; the sums are identical to those of the calls
  // one by one, whatever the number of threads.
  void AlphaAccumulateBatch(float*** ppp2fEpoch, int nEpoch);
  // Writes channels [c0, c1) of epoch i (0 for the first of a batch) into
  // rows[c0] .. rows[c1 - 1], nLat floats each; called from any thread, for
  // different epochs and channels at once.
  using EpochProducer = std::function<void(int i, int c0, int c1, float** rows)>;
  // AlphaAccumulateBatch of nEpoch epochs that produce builds part by part
  // where they are summed and packed, so that no batch of whole epochs goes
  // through memory; the same sums.
  void AlphaAccumulateProduced(int nEpoch, const EpochProducer& produce);
  // Floats per epoch row with zeros after the nLat values: the layout of the
  // padded rows the single-epoch cross-product tiles read (SCPPaddedLength),
  // in which the model's epoch batches are built.
  static int AlphaRowLength(int nLat);
  // Accumulation row by row, for callers that build epochs channel by channel.
  // AlphaRowsSeparable: the pass sums no cross-products, so the rows of an
  // epoch are summed independently of each other. AlphaAccumulateRow adds
  // channel iChan of epoch m_nAccumulated + iOffset exactly as AlphaAccumulate
  // adds that row (rows of different channels may be added from different
  // threads at once); AlphaAccumulateRowsDone then counts nEpoch epochs.
  bool AlphaRowsSeparable() const;
  void AlphaAccumulateRow(int iOffset, int iChan, const float* pfRow);
  void AlphaAccumulateRowsDone(int nEpoch);
  // The addition of AlphaAccumulateRow (the same epoch, weights and checks)
  // into one channel's sums kept elsewhere: term k's at ppfDst[k], nLat
  // floats each. A caller that copies a channel's sums out, adds its rows
  // there in order and copies them back has the pass's sums to the bit.
  void AlphaAccumulateRowTo(int iOffset, const float* pfRow, float* const* ppfDst) const;
  // Sums kept outside the engine, laid out as the pass's sums (term, channel,
  // latency; AlphaSumsSize floats): AlphaAccumulateRowInto adds channel iChan
  // of epoch iEpoch to pfSums with the weight AlphaAccumulateRow gives it, and
  // AlphaSumsAdd adds such sums to those of the pass. AlphaRowWeights lists
  // the weight of every epoch (row) and term (column) as a flat N x K array.
  std::size_t AlphaSumsSize() const;
  std::vector<float> AlphaRowWeights() const;
  void AlphaAccumulateRowInto(float* pfSums, int iEpoch, int iChan, const float* pfRow) const;
  void AlphaSumsAdd(const std::vector<float>& vfSums);
  int AlphaGetNAccumulated() const { return m_nAccumulated; }
  void EvaluateA();
  float EvaluateAverage(float fRho, int iChan, int iLat) const;
  void Expand(ecMatrix<float>& out, float fRho);
  float DegreesOfFreedom() const;
  float AlphaMaxFDM() const;

  void StandardizeRho();
  void LogShiftRho();
  float RhoToStandard(float x, int j) const;
  float StandardToRho(float z, int j) const;
  float RhoToLogShift(float x, int j) const;
  float LogShiftToRho(float y, int j) const;
  float RhoTransformForward(float x, int j) const;
  float RhoTransformInverse(float z, int j) const;

  // Mean and standard deviation of column j over the first nN rows, in single
  // precision; false when the values do not vary.
  static bool RhoMeanSD(const ecMatrix<float>& rho, int nN, int j, float& fMean, float& fSD);
  // Standardizes the first nN rows of rho column by column, storing each
  // column's mean and SD; the checks and messages of StandardizeRho under
  // sPre. Shared by both averaging engines.
  static void StandardizeColumns(ecMatrix<float>& rho, int nN, int nRho, ecVector<float>& vMean,
                                 ecVector<float>& vSD, const std::string& sPre);
  // Takes the rows of B (nLatReduced x nLat, nLat = m_nLat) as the a-priori
  // latency reduction.
  void SetLatReduceAPriori(const ecMatrix<double>& B);

  static void Detrend(ecVector<float>& v);
  static void Log(const std::string& sText);
  // Where Log writes: $ERVM_DIAGNOSTIC_LOG, else the platform's default file.
  static std::string LogFilePath();

  // C[l][l2] += sum over c of X[c][l] X[c][l2] for l2 >= l (C nLat x nLat,
  // X nChan rows of nLat). A register-blocked rank-nChan update; the lower
  // triangle of C is never touched.
  static void AccumulateSCP(float** p2fC, const float* const* p2fX, int nChan, int nLat);
  // Whether the cross-products add every product to its sum with a fused
  // multiply-add (x * y + sum rounded once): where the processor has those
  // and 8-wide vectors. Every way of forming the cross-products then does, so
  // all give the same sums; elsewhere none does.
  static bool SCPFused();

  // ---- Randomization statistics ----
  void AlphaDistrSetup(int nRepl);
  void AlphaDistrAccumulate(int iRepl, float** p2fEpoch, float fSign);
  void AlphaDistrSignificanceUncorr();
  void AlphaDistrPValFWER(float fGamma);
  void AlphaDistrReconSum02(float fLevel, int kMax, int rMax);
  void AlphaDistrReconSum01(float fLevel);
  // The whole replication loop in one call: AlphaDistrSetup(nRepl), then the
  // nRepl passes over the nEpochs reduced epochs pppX[n] ([chan][r]) with the
  // signs drawn exactly as the epoch-by-epoch procedure draws them (one
  // ecRandom seeded 0; replication by replication, epoch by epoch, a fair
  // coin per epoch for every replication after the first). The result is
  // bit for bit that of calling AlphaDistrAccumulate in that order, whatever
  // nThreads (0: all the worker pool's threads, see ecParallel).
  // The coins of such a call, drawn ahead: they depend on nRepl and nEpochs
  // alone, so a caller may draw them on a thread of its own (one thread, off
  // the worker pool) while it still reduces the epochs, and hand them to
  // AlphaDistrRandomize, which takes them over when they were drawn for its
  // numbers and draws its own otherwise. Empty for numbers it cannot draw.
  struct DistrSigns {
    int nRepl = 0, nEpochs = 0;
    std::unique_ptr<float[]> p;
  };
  static DistrSigns AlphaDistrDrawSigns(int nRepl, int nEpochs);
  void AlphaDistrRandomize(int nRepl, float*** pppX, int nEpochs, int nThreads = 0,
                           DistrSigns* pSigns = nullptr);

  // ---- Latency reduction and latency basis ----
  // The reduction: the eigenvectors of ReductionSCP() whose eigenvalues are
  // at least fThetaCR times the largest, or the identity where that keeps
  // every one (*pbWhole then true, when given).
  void LatReduce_Initialize(float fThetaCR, bool* pbWhole = nullptr);
  void LatReduce_Reduce(float* pfX, ecVector<float>& y);
  void LatReduce_Reduce(float** p2fX, ecMatrix<float>& Y);
  void LatReduce_Expand(ecVector<float>& in, ecVector<float>& out);
  void LatencyBasisPLSNR();
  void LatencyBasisPLSNR07(float fThetaCR, float fThetaSNR);
  void LatencyBasis_L2B(float* pfIn, float* pfOut);
  // LatencyBasis_L2B of the rows p2fIn[i] (nLat each) into p2fOut[i] (m_nR
  // each), i < nRows, spread over the worker pool; the same values.
  void LatencyBasis_L2B(const float* const* p2fIn, float* const* p2fOut, int nRows);
  // The basis transposed for LatencyBasis_L2BOn: nLat rows of ld floats,
  // function r at place r, zeros after the last.
  struct TransposedBasis {
    std::vector<float> vf;
    int ld = 0, nR = 0, nLat = 0;
  };
  TransposedBasis LatencyBasis_Transposed() const;
  // LatencyBasis_L2B of nRows rows on the calling thread, with the basis as
  // LatencyBasis_Transposed gave it (since the basis last changed): the same
  // values. For callers that reduce a few rows at a time from many threads.
  void LatencyBasis_L2BOn(const TransposedBasis& bt, const float* const* p2fIn,
                          float* const* p2fOut, int nRows) const;
  void LatencyBasis_B2L(float* pfIn, float* pfOut);
  void LatencyBasisCopy(const ecParamAvg* pSource);
  void LatencyBasisWrite(const std::string& sName, float fSampleRate, float fStartLatency);

  // ---- File record ----
  void WriteCompact(std::ostream& osBinary, std::ostream& osText);
  void ReadCompact(std::istream& isBinary, ecXml& xml);

 protected:
  // The weight of term k for epoch n in the sums of a pass (not for the
  // single constant term, which is summed with unit weights).
  float TermWeight(int n, int k) const { return static_cast<float>(m_nN) * m_U[n][k] / m_W[k][0]; }
  // One channel's row of epoch n added to every term's sums (ecParamAvg_Rows.cpp).
  template <class FDst>
  bool AddRowToTerms(int n, const float* pfRow, const FDst& dst) const;
  void Free();

  // The cross-product update with nLanes floats per vector: 8 (where the
  // processor has them), 4, or 0 for element-wise code. All give the same sums.
  static void AccumulateSCPLanes(float** p2fC, const float* const* p2fX, int nChan, int nLat,
                                 int nLanes);
  // AccumulateSCP with ranges of rows on the pool's threads: the same sums.
  static void AccumulateSCPShared(float** p2fC, const float* const* p2fX, int nChan, int nLat);
  // The vector width the processor takes (8 or 4 floats).
  static int SCPLanes();
  // Floats a padded row of n latencies holds: the n values, then zeros.
  static int SCPPaddedLength(int n);
  // The cross-product update of the block of rows [iBegin, iEnd) (iBegin a
  // multiple of 4) and columns [jBegin, jEnd) (jBegin a multiple of 16), the
  // lower triangle left alone. Latency i of channel c is read as
  // Xr[c][i - iOff], latency j as Xc[c][j - jOff]; both padded rows (zeros
  // up to SCPPaddedLength of their latencies). Element (i, j) of C is
  // p2fC[i - ciOff][j - cjOff]. The same sums as AccumulateSCPLanes.
  static void AccumulateSCPBlock(float** p2fC, const float* const* p2fXr, int iOff,
                                 const float* const* p2fXc, int jOff, int nChan, int nLat,
                                 int iBegin, int iEnd, int jBegin, int jEnd, int nLanes,
                                 int ciOff = 0, int cjOff = 0);

  // Extents of an owned nested array as allocated (unused trailing ones 0).
  struct Extent {
    int n[4] = {0, 0, 0, 0};
    std::size_t Count(int nDim) const;
  };
  // Zero-filled allocation recording the extents; false when memory is short
  // (the pointer is then null and the extents cleared).
  static bool AllocArray(float***& p, Extent& x, int n1, int n2, int n3);
  // bShared: cleared by the pool's threads (ecArray::AllocShared), for
  // arrays of megabytes.
  static bool AllocArray(float****& p, Extent& x, int n1, int n2, int n3, int n4,
                         bool bShared = false);
  static void FreeArray(float***& p, Extent& x);
  static void FreeArray(float****& p, Extent& x);
  // Extents of one of the sum buffers (m_p3fAlphaSum1/2), or nullptr.
  const Extent* SumExtent(float*** p) const;

  // The replication array exists with at least nSlots slots of [K][nChan][R].
  bool DistrShapeOK(int nSlots) const;
  // Weights of epoch n in the replication sums (K values); false when the
  // design has no row n.
  bool DistrWeights(int n, float* pfW) const;
  // Sums rebuilt as (1 - p) x the actual coefficients (k < kMax, r < rMax),
  // expanded to latencies; p from the slot given (uncorrected: 10^-|value|).
  void ReconstructSums(const std::string& sPre, int kMax, int rMax, int iWeightSlot,
                       bool bUncorrected);
  // The cross-products the data-driven latency reduction uses, or nullptr.
  float** ReductionSCP() const;

  Extent m_xAlphaSum1;
  Extent m_xAlphaSum2;
  Extent m_xAlphaSCP;
  Extent m_xAlphaDistrSum;
  Extent m_xA;

  // Which sums the coefficients in m_p3fA were evaluated from. m_nSumVersion
  // changes with every AlphaSetup and AlphaAccumulate; code that rewrites the
  // sums in another way must set m_bAEvaluated = false.
  int m_nPass = 0;  // passes started by AlphaSetup
  int m_nSumVersion = 0;
  bool m_bAlphaPassOpen = false;         // set up, fewer than N epochs added so far
  bool m_bAlphaSumPrevComplete = false;  // the previous sums cover a whole pass
  bool m_bAEvalPrev = false;
  int m_nAEvalPass = -1;
  int m_nAEvalVersion = -1;

  // Per-epoch scratch for the weighted epoch (nChan x nLat, contiguous).
  std::vector<float> m_vfScratch;
  std::vector<float*> m_vpfScratch;

 private:
  // AlphaAccumulateBatch of the epochs at ppp2fEpoch, or of those produce
  // builds when it is given.
  void AlphaBatch(float*** ppp2fEpoch, int nEpoch, const EpochProducer* pProduce);
  void CopyFrom(const ecParamAvg& other, const char* sPrefix);
};
