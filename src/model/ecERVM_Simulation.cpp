// Experiments with the kernels of a tested (or reopened) model: the kernels
// and their latency bases as files, the averaged response to one pair of
// events at a chosen separation (alone, beside a measured average, or as a
// difference wave with the interaction), and a whole continuous recording
// synthesised from a stimulus sequence.
//
// Every waveform is first rebuilt from the kernel's significant coefficients,
// as the reconstruction after a significance test does. Outputs are single
// precision whatever T is.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/ecError.h"
#include "host/ecMatrix.h"
#include "host/ecProgressDlg.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"
#include "model/ecERVM.h"
#include "paramavg/ecParamAvg.h"
#include "sequence/ecVtx_S3Gen.h"
#include "writers/ecAvgWriter.h"
#include "writers/ecCntWriter.h"
#include "writers/ecWriterIO.h"

namespace {

// A simulated recording larger than this (channels x samples) is refused
// before anything is allocated: an event-list text with an absurd SOA must
// not be able to claim all memory. 2^30 values (4 GiB of floats) holds hours
// of a dense montage.
constexpr std::int64_t kMaxSimulatedValues = std::int64_t(1) << 30;

// A whole number as an int, saturated at the ends of the range (NaN: 0): an
// absurd separation or anchor then places a component outside every output
// instead of overflowing.
int SaturatedInt(double d) {
  // NaN is the only value unequal to itself. It has to be caught first, because both range tests
  // below are false for it and the cast would be undefined.
  if (!(d == d)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (d <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

// x rounded half away from zero.
int RoundAway(float x) {
  // The sum is formed in double because in float the largest value below 0.5 plus 0.5 would
  // already round up to 1. The sign is put back afterwards: 2.5 gives 3 and -2.5 gives -3.
  const double d = std::trunc(std::fabs(static_cast<double>(x)) + 0.5);
  return SaturatedInt(x < 0.0f ? -d : d);
}

template <class T>
float SampleRate(ecERVM<T>& model) {
  return model.m_Segments.fSampRate;
}

template <class T>
float ReconLevel(ecERVM<T>& model, const std::string& sPrefix) {
  if (model.m_pParams == nullptr) throw ecError(sPrefix + "Technical error (m_pParams==NULL)");
  return model.m_pParams->fReconLevel;
}

template <class T>
void SetChannelLabels(ecERVM<T>& model, std::string* psChannel, int nChan) {
  for (int c = 0; c < nChan; ++c) psChannel[c] = model.m_Segments.GetChannelName(c);
}

// Accepts a null record, so that an error message can be put together for a kernel without
// parameters.
std::string KernelName(const Par_Vtx_Kernel* pPar) { return pPar ? pPar->sName : std::string(); }

// The waveform must cover what is read of it: nLen samples of every model channel.
template <class T>
void CheckWaveform(ecKernel01<T>* p, int nChan, int nLen, const std::string& sPrefix) {
  // A larger waveform passes, since only the leading nLen samples are read. With nLen = 0 just the
  // presence of the waveform and its channel count are tested, for callers that limit the length
  // themselves.
  if (p->m_p2HNew == nullptr || p->m_nChan < nChan || p->m_nSamp < nLen)
    throw ecError(sPrefix + "Technical error (waveform of kernel " + KernelName(p->m_pPar) +
                  " does not match its window)");
}

// Coefficients weighted by their significance, then the waveform.
template <class T>
void ReconstructFirstOrder(ecKernel01<T>* p, float fLevel, const std::string& sPrefix,
                           const std::string& sNullText) {
  if (p->m_pParamAvg == nullptr) throw ecError(sPrefix + sNullText);
  // The coefficients must be weighted before the expansion, or the waveform read later from
  // m_p2HNew would still show the earlier ones. The kernel itself is changed, not a copy.
  p->m_pParamAvg->AlphaDistrReconSum02(fLevel, 0, 0);
  p->ParamAvg_Expand();
}

// M = the second-order kernel's average at separation rho: [channel][lambda sample].
template <class T>
void ExpandSecondOrder(ecKernel02<T>* p, float fRho, int nChan, ecMatrix<float>& M,
                       const std::string& sPrefix) {
  // Emptying M first makes the size check below meaningful when M is reused: a result left from an
  // earlier separation cannot pass for a new one.
  M.resize(0, 0);
  p->m_pParamAvg->Expand(M, fRho);
  if (M.nrow() < nChan || M.ncol() < p->m_nSampLambda)
    throw ecError(sPrefix + "Technical error (average of kernel " + KernelName(p->m_pPar) +
                  " does not match its latency window)");
}

// The first second-order kernel and the first-order kernels of its two input
// variables, all three reconstructed.
template <class T>
struct Triplet {
  ecKernel01<T>* pK1 = nullptr;
  ecKernel01<T>* pK2 = nullptr;
  ecKernel02<T>* pK12 = nullptr;
  float fQ = 0.0f;  // anchor fraction of K12
};

// Null stands for a missing kernel, a missing record or an empty variable list. Otherwise the
// pointer leads into the kernel's own record and is valid only as long as that record is
// unchanged.
template <class T>
const std::string* FirstVariable(ecKernel<T>* p) {
  if (p == nullptr || p->m_pPar == nullptr || p->m_pPar->vsInputVariable.empty()) return nullptr;
  return &p->m_pPar->vsInputVariable[0];
}

// Selects and prepares the kernels for all pair experiments. It must run before ExpandSecondOrder,
// which works on the coefficients weighted here.
template <class T>
Triplet<T> OpenPairExperiment(ecERVM<T>& model, const std::string& sPrefix) {
  Triplet<T> t;
  // The cast gives null for null entries and for other kernel types, so pK12 ends as null when the
  // list holds no second-order kernel.
  for (ecKernel<T>* p : model.m_vpKernel)
    if ((t.pK12 = dynamic_cast<ecKernel02<T>*>(p)) != nullptr) break;
  if (t.pK12 == nullptr) throw ecError(sPrefix + "No second order kernel");
  const Par_Vtx_Kernel* pPar12 = t.pK12->m_pPar;
  if (pPar12 == nullptr || pPar12->vsInputVariable.size() < 2)
    throw ecError(sPrefix + "Technical error (second order kernel without two input variables)");
  if (pPar12->vfAnchor.empty())
    throw ecError(sPrefix + "Technical error (second order kernel without anchor fraction)");
  t.fQ = pPar12->vfAnchor[0];

  for (ecKernel<T>* p : model.m_vpKernel) {
    auto* p1 = dynamic_cast<ecKernel01<T>*>(p);
    const std::string* pName = p1 ? FirstVariable(p) : nullptr;
    if (pName == nullptr) continue;
    // The first match in list order is kept. The two tests are independent, without an else, so
    // that one kernel can serve both roles when the two input variables have the same name.
    if (t.pK1 == nullptr && *pName == pPar12->vsInputVariable[0]) t.pK1 = p1;
    if (t.pK2 == nullptr && *pName == pPar12->vsInputVariable[1]) t.pK2 = p1;
  }
  if (t.pK1 == nullptr) throw ecError(sPrefix + "No matching first first-order kernel");
  if (t.pK2 == nullptr) throw ecError(sPrefix + "No matching second first-order kernel");

  const float fLevel = ReconLevel(model, sPrefix);
  ReconstructFirstOrder(t.pK1, fLevel, sPrefix, "Technical error (pKernel1->m_pParamAvg == NULL)");
  ReconstructFirstOrder(t.pK2, fLevel, sPrefix, "Technical error (pKernel2->m_pParamAvg == NULL)");
  if (t.pK12->m_pParamAvg == nullptr)
    throw ecError(sPrefix + "Technical error (pKernel12->m_pParamAvg == NULL)");
  // Only the coefficients are prepared here. The second-order waveform depends on the separation,
  // so each experiment expands it for its own value.
  t.pK12->m_pParamAvg->AlphaDistrReconSum02(fLevel, 0, 0);
  return t;
}

// A component average filled with a first-order waveform of nLen samples.
template <class T>
void FillFirstOrderComponent(ecAvgWriter& A, ecKernel01<T>* p, int nChan, int nLen, float fRate,
                             const std::string& sPrefix) {
  // The check comes before the copy because the loops below trust nChan and nLen. The values are
  // narrowed from T to float on the way.
  CheckWaveform(p, nChan, nLen, sPrefix);
  A.Initialize(nChan, nLen, fRate, p->m_BasisFunctions.GetStartLatency());
  for (int c = 0; c < nChan; ++c)
    for (int j = 0; j < nLen; ++j) A.p2fData[c][j] = static_cast<float>(p->m_p2HNew[c][j]);
}

// Assigns rather than adds, so one component can be refilled for pair after pair without being
// cleared. The caller makes sure that M covers nChan x nLen.
void CopyExpansion(ecAvgWriter& A, const ecMatrix<float>& M, int nChan, int nLen) {
  for (int c = 0; c < nChan; ++c)
    for (int j = 0; j < nLen; ++j) A.p2fData[c][j] = M[c][j];
}

// out[c][j] += A[c][j + o] wherever j + o lies inside A.
void AddShifted(ecAvgWriter& out, const ecAvgWriter& A, int o) {
  // With 100 output samples, 80 samples in A and o = -30, j runs from 30 to 99 and reads A from 0
  // to 69; with o = 50 it runs from 0 to 29 and reads 50 to 79. The bounds are 64-bit because
  // negating a saturated offset would overflow an int; such an offset simply leaves an empty
  // range.
  const std::int64_t jFirst = std::max<std::int64_t>(0, -std::int64_t(o));
  const std::int64_t jEnd =
      std::min<std::int64_t>(out.nSamp, std::int64_t(A.nSamp) - std::int64_t(o));
  for (int c = 0; c < out.nChan; ++c)
    for (std::int64_t j = jFirst; j < jEnd; ++j) out.p2fData[c][j] += A.p2fData[c][j + o];
}

struct Offsets {
  int o12 = 0, o1 = 0, o2 = 0;
};

// Sample 0 of the output stands for f0 e1 + (1 - f0) e2; each first-order
// waveform's sample 0 for its event, the expansion's for K12's anchor.
Offsets PlacementOffsets(float fQ, float fF0, float fRho, float fRate) {
  // A positive offset moves a component earlier in the output. With a separation of 0.5 s at 200
  // Hz, fF0 = 0 and fQ = 0, sample 0 is the second event: o1 = 100, because the first event lies
  // 100 samples back, and o2 = o12 = 0. With fF0 = 1 it is the first event: o1 = 0 and o2 = o12 =
  // -100.
  Offsets o;
  o.o12 = RoundAway((fQ - fF0) * fRho * fRate);
  o.o1 = RoundAway((1.0f - fF0) * fRho * fRate);
  o.o2 = RoundAway(-fF0 * fRho * fRate);
  return o;
}

// The three components of the pair experiments, each detrended.
template <class T>
void MakePairComponents(const Triplet<T>& t, const ecMatrix<float>& M, int nChan, float fRate,
                        ecAvgWriter& A1, ecAvgWriter& A2, ecAvgWriter& A12,
                        const std::string& sPrefix) {
  FillFirstOrderComponent(A1, t.pK1, nChan, t.pK1->m_BasisFunctions.GetTotalSamples(), fRate,
                          sPrefix);
  A1.DetrendAndBaseline();
  FillFirstOrderComponent(A2, t.pK2, nChan, t.pK2->m_BasisFunctions.GetTotalSamples(), fRate,
                          sPrefix);
  A2.DetrendAndBaseline();
  const int nLambda = t.pK12->m_LambdaBasis.GetTotalSamples();
  // ExpandSecondOrder has only compared M with m_nSampLambda. The length used here comes from the
  // lambda basis, so it needs its own check before the copy.
  if (nLambda > t.pK12->m_nSampLambda || nLambda > M.ncol())
    throw ecError(sPrefix + "Technical error (average of kernel " + KernelName(t.pK12->m_pPar) +
                  " does not match its latency window)");
  A12.Initialize(nChan, nLambda, fRate, t.pK12->m_LambdaBasis.GetStartLatency());
  CopyExpansion(A12, M, nChan, nLambda);
  A12.DetrendAndBaseline();
}

// Adds component A to the recording at sample e: its window's start latency
// before or after e, cut at both ends of the recording.
void AddAtSample(ecCntWriter& S, const ecAvgWriter& A, int e, float fRate) {
  // With a start latency of -0.1 s at 250 Hz and e = 1000, the first sample lands at 975. The sum
  // is 64-bit because both terms may be near the ends of the int range.
  const std::int64_t iFirst = std::int64_t(e) + RoundAway(A.fStartLat * fRate);
  for (int j = 0; j < A.nSamp; ++j) {
    const std::int64_t k = iFirst + j;
    // k only grows, so the first sample past the end finishes the loop, while samples before the
    // start are merely skipped.
    if (k >= S.nSamp) break;
    if (k < 0) continue;
    // The recording is stored by sample and then channel, the component by channel and then
    // sample, hence the swapped indices. A must have at least as many channels as S.
    float* pSlice = S.p2fData[k];
    for (int c = 0; c < S.nChan; ++c) pSlice[c] += A.p2fData[c][j];
  }
}

}  // namespace

// Writes one average per first-order kernel, with the kernel's name appended to sBase. Other
// kernels are passed over, but a first-order kernel without a parametric average stops the run
// with an error.
template <class T>
void ecERVM<T>::ExSim_FirstOrderKernels(const std::string& sBase) {
  static const std::string sPrefix = "[ecERVM::ExSim_FirstOrderKernels] ";
  const int nChan = m_Segments.nChan;
  const float fRate = SampleRate(*this);
  for (ecKernel<T>* p : m_vpKernel) {
    auto* pKernel1 = dynamic_cast<ecKernel01<T>*>(p);
    if (pKernel1 == nullptr) continue;
    ReconstructFirstOrder(pKernel1, ReconLevel(*this, sPrefix), sPrefix,
                          "Technical error (pKernel1->m_pParamAvg == NULL)");
    const int nLen = pKernel1->m_BasisFunctions.GetTotalSamples();
    ecAvgWriter W;
    FillFirstOrderComponent(W, pKernel1, nChan, nLen, fRate, sPrefix);
    SetChannelLabels(*this, W.psChannel, nChan);
    // Only the copy in the writer is detrended; the kernel keeps its reconstructed waveform as it
    // is.
    W.DetrendAndBaseline();
    W.Write(sBase + "_" + ecAvgWriter::SafeNamePart(KernelName(pKernel1->m_pPar)), false);
    W.Free();
  }
}

// Writes each second-order kernel's averaged interaction at the single separation fRho, given in
// seconds. Unlike the pair experiments, it handles every second-order kernel in the list and needs
// no matching first-order kernels.
template <class T>
void ecERVM<T>::ExSim_SecondOrderKernels(const std::string& sBase, float fRho) {
  static const std::string sPrefix = "[ecERVM::ExSim_SecondOrderKernels] ";
  const int nChan = m_Segments.nChan;
  const float fRate = SampleRate(*this);
  for (ecKernel<T>* p : m_vpKernel) {
    auto* pKernel02 = dynamic_cast<ecKernel02<T>*>(p);
    if (pKernel02 == nullptr) continue;
    if (pKernel02->m_pParamAvg == nullptr)
      throw ecError(sPrefix + "Technical error (pKernel02->m_pParamAvg == NULL)");
    pKernel02->m_pParamAvg->AlphaDistrReconSum02(ReconLevel(*this, sPrefix), 0, 0);
    ecMatrix<float> M;
    ExpandSecondOrder(pKernel02, fRho, nChan, M, sPrefix);
    const int nLen = pKernel02->m_LambdaBasis.GetTotalSamples();
    if (nLen > M.ncol())
      throw ecError(sPrefix + "Technical error (average of kernel " +
                    KernelName(pKernel02->m_pPar) + " does not match its latency window)");
    ecAvgWriter W;
    W.Initialize(nChan, nLen, fRate, pKernel02->m_LambdaBasis.GetStartLatency());
    SetChannelLabels(*this, W.psChannel, nChan);
    // The values are added, so this relies on the data being zero after Initialize.
    for (int c = 0; c < nChan; ++c)
      for (int j = 0; j < nLen; ++j) W.p2fData[c][j] += M[c][j];
    W.DetrendAndBaseline();
    // The separation is part of the name, so that results for different separations can stand side
    // by side under one sBase.
    W.Write(sBase + "_" + ecAvgWriter::SafeNamePart(KernelName(pKernel02->m_pPar)) + "_" +
                ecWriterIO::MillisecondText(fRho) + "ms",
            false);
    W.Free();
  }
}

// The bases are written as they are, without weighting any coefficients. A kernel without a
// parametric average is skipped here instead of raising an error, and for a second-order kernel
// the start latency is that of its lambda axis.
template <class T>
void ecERVM<T>::ExSim_LatencyBasis(const std::string& sBase) {
  const float fRate = SampleRate(*this);
  for (ecKernel<T>* p : m_vpKernel) {
    if (p == nullptr || p->m_pParamAvg == nullptr) continue;
    float fStart = 0.0f;
    if (auto* p1 = dynamic_cast<ecKernel01<T>*>(p))
      fStart = p1->m_BasisFunctions.GetStartLatency();
    else if (auto* p2 = dynamic_cast<ecKernel02<T>*>(p))
      fStart = p2->m_LambdaBasis.GetStartLatency();
    p->m_pParamAvg->LatencyBasisWrite(
        sBase + "_" + ecAvgWriter::SafeNamePart(KernelName(p->m_pPar)), fRate, fStart);
  }
}

template <class T>
void ecERVM<T>::ExSim_SecondOrderAvg(const std::string& sBase, float fRho, float fF0,
                                     float fStartLat, int nSamp) {
  static const std::string sPrefix = "[ecERVM::ExSim_SecondOrderAvg] ";
  const int nChan = m_Segments.nChan;
  const float fRate = SampleRate(*this);
  // The triplet has to be opened before the expansion, so that M is built from the weighted
  // coefficients.
  const Triplet<T> t = OpenPairExperiment(*this, sPrefix);
  ecMatrix<float> M;
  ExpandSecondOrder(t.pK12, fRho, nChan, M, sPrefix);

  ecAvgWriter A1, A2, A12;
  MakePairComponents(t, M, nChan, fRate, A1, A2, A12, sPrefix);
  const Offsets o = PlacementOffsets(t.fQ, fF0, fRho, fRate);

  ecAvgWriter O;
  O.Initialize(nChan, nSamp, fRate, fStartLat);
  SetChannelLabels(*this, O.psChannel, nChan);
  // The components are cut at the edges of the output window, and where they overlap they add up.
  // The output must start at zero for this to be their plain sum.
  AddShifted(O, A1, o.o1);
  AddShifted(O, A2, o.o2);
  AddShifted(O, A12, o.o12);
  O.Write(sBase, false);
  O.Free();
  A1.Free();
  A2.Free();
  A12.Free();
}

template <class T>
void ecERVM<T>::ExSim_SecondOrderAvg_CorrMC(const std::string& sBase, float fRho, float fF0,
                                            ecRunBaseData<float>* pAvg, int nOrder) {
  static const std::string sPrefix = "[ecERVM::ExSim_SecondOrderAvg_CorrMC] ";
  if (nOrder < 1 || nOrder > 2) throw ecError(sPrefix + "Invalid order (must be 1 or 2)");
  const int nChan = m_Segments.nChan;
  const float fRate = SampleRate(*this);

  ecAvgWriter D;
  D.Initialize(pAvg, true);
  // The rates are compared after rounding to whole hertz, so 249.8 and 250.2 agree, while 499.4
  // and 499.6 do not.
  if (std::trunc(double(fRate) + 0.5) != std::trunc(double(D.fSampRate) + 0.5))
    throw ecError(sPrefix + "Incompatible sample rates");
  if (D.nChan != nChan) throw ecError(sPrefix + "Incompatible numbers of channels");

  const Triplet<T> t = OpenPairExperiment(*this, sPrefix);
  ecMatrix<float> M;
  ExpandSecondOrder(t.pK12, fRho, nChan, M, sPrefix);
  ecAvgWriter A1, A2, A12;
  MakePairComponents(t, M, nChan, fRate, A1, A2, A12, sPrefix);
  const Offsets o = PlacementOffsets(t.fQ, fF0, fRho, fRate);

  ecAvgWriter O;
  // The model takes its length and start latency from the measured average, so that the two cover
  // the same window when they are compared below.
  O.Initialize(nChan, D.nSamp, fRate, D.fStartLat);
  SetChannelLabels(*this, O.psChannel, nChan);
  AddShifted(O, A1, o.o1);
  AddShifted(O, A2, o.o2);
  // Order 1 leaves the interaction out and gives the prediction of the two first-order responses
  // alone. K12 is needed even then, because it names the two input variables.
  if (nOrder == 2) AddShifted(O, A12, o.o12);

  const std::string sOut = sBase + "_" + ecWriterIO::MillisecondText(fRho) + "ms";
  O.Write(sOut + "_MODEL", false);
  ecAvgWriter C;
  D.CompareMC_Correlate(O, C);
  C.Write(sOut + "_CORR", false);
  C.Free();
  O.Free();
  D.Free();
  A1.Free();
  A2.Free();
  A12.Free();
}

template <class T>
void ecERVM<T>::ExSim_SecondOrderGAGM(const std::string& sBase, float fRho, float fStartLat,
                                      int nSamp, bool bZeroOppositeSigns, bool bDetrend) {
  static const std::string sPrefix = "[ecERVM::ExSim_SecondOrderGAGM] ";
  const int nChan = m_Segments.nChan;
  const float fRate = SampleRate(*this);
  const Triplet<T> t = OpenPairExperiment(*this, sPrefix);
  ecMatrix<float> M;
  ExpandSecondOrder(t.pK12, fRho, nChan, M, sPrefix);
  // The three components are combined below index by index, without any shift. That holds only
  // when the expansion is anchored at the second event, as the second kernel's waveform is; any
  // other fraction would need an offset.
  if (t.fQ != 0.0f) throw ecError(sPrefix + "Second order kernel not aligned with S2 (q != 0)");
  // Length 0 is enough because the copies below are limited to the samples each waveform has.
  CheckWaveform(t.pK1, nChan, 0, sPrefix);
  CheckWaveform(t.pK2, nChan, 0, sPrefix);

  ecAvgWriter G1, G2, G12;
  G1.Initialize(nChan, nSamp, fRate, fStartLat);
  G2.Initialize(nChan, nSamp, fRate, fStartLat);
  G12.Initialize(nChan, nSamp, fRate, fStartLat);
  // A window longer than a waveform leaves its tail unfilled, and a shorter one cuts the waveform.
  // The limit for M is m_nSampLambda, which ExpandSecondOrder has checked against its columns.
  const int n1 = std::min(nSamp, t.pK1->m_nSamp);
  const int n2 = std::min(nSamp, t.pK2->m_nSamp);
  const int n12 = std::min(nSamp, t.pK12->m_nSampLambda);
  for (int c = 0; c < nChan; ++c) {
    for (int j = 0; j < n1; ++j) G1.p2fData[c][j] = static_cast<float>(t.pK1->m_p2HNew[c][j]);
    for (int j = 0; j < n2; ++j) G2.p2fData[c][j] = static_cast<float>(t.pK2->m_p2HNew[c][j]);
    for (int j = 0; j < n12; ++j) G12.p2fData[c][j] = M[c][j];
  }
  // Runs after the copy, so the detrending sees the nSamp window of the output and not the
  // kernel's full length.
  if (bDetrend) {
    G1.DetrendAndBaseline();
    G2.DetrendAndBaseline();
    G12.DetrendAndBaseline();
  }

  ecAvgWriter O;
  O.Initialize(nChan, nSamp, fRate, fStartLat);
  SetChannelLabels(*this, O.psChannel, nChan);
  for (int c = 0; c < nChan; ++c) {
    float* g1 = G1.p2fData[c];
    float* g2 = G2.p2fData[c];
    for (int j = 0; j < nSamp; ++j) {
      g2[j] += G12.p2fData[c][j];  // the second event's response with its interaction
      // The test sees the second response with its interaction already added. With g1 = 2 and g2 =
      // -1 the output is 0 instead of 3; with g1 = 2 and g2 = 1 it stays 1.
      if (bZeroOppositeSigns && ((g1[j] > 0.0f && g2[j] < 0.0f) || (g1[j] < 0.0f && g2[j] > 0.0f)))
        g1[j] = g2[j] = 0.0f;
      O.p2fData[c][j] = g1[j] - g2[j];
    }
  }
  O.Write(bZeroOppositeSigns ? sBase + "_NOS" + "_GDW" : sBase + "_GDW", false);
  O.Free();
  G1.Free();
  G2.Free();
  G12.Free();
}

template <class T>
void ecERVM<T>::ExSim_SecondOrderSimulation(const std::string& sBase,
                                            const std::string& sEventFile) {
  static const std::string sPrefix = "[ecERVM::ExSim_SecondOrderSimulation] ";
  const int nChan = m_Segments.nChan;
  const float fRate = SampleRate(*this);
  ecProgressDlg* pDlg = m_pProgressDlg;

  if (pDlg) pDlg->SetStatus("Reading event list...");
  ecVtx_S3Gen gen;
  gen.ReadEventList(sEventFile);

  ecCntWriter S;
  // The rate is set before the list is filled, because the events are later read back as sample
  // positions.
  S.EventList.SetSamplingRate(fRate);
  const float fT = gen.Make_ecEventList(&S.EventList);
  // Five seconds are added after the time returned for the event list, leaving room for the last
  // responses: 60 s at 500 Hz give 32500 samples.
  const double dSamp = std::trunc((static_cast<double>(fT) + 5.0) * fRate + 0.5);
  // The first test is written as a negation so that NaN is refused too, and the second keeps the
  // cast to int in range. For 64 channels the value limit allows 16777216 samples, about 9.3 hours
  // at 500 Hz.
  if (!(dSamp >= 1.0) || dSamp > double(std::numeric_limits<int>::max()) ||
      dSamp * std::max(nChan, 1) > double(kMaxSimulatedValues))
    throw ecError(sPrefix + "Simulated recording too long (" + std::to_string(fT + 5.0) + " s at " +
                  std::to_string(fRate) + " Hz for " + std::to_string(nChan) + " channels; " +
                  sEventFile + ")");
  S.Initialize(nChan, static_cast<int>(dSamp), fRate);
  SetChannelLabels(*this, S.psChannel, nChan);

  const Triplet<T> t = OpenPairExperiment(*this, sPrefix);
  // Neither name can be null, since OpenPairExperiment accepts a first-order kernel only after
  // finding its first variable.
  const std::string* pName1 = FirstVariable<T>(t.pK1);
  const std::string* pName2 = FirstVariable<T>(t.pK2);
  const std::string& sVar1 = t.pK12->m_pPar->vsInputVariable[0];
  const std::string& sVar2 = t.pK12->m_pPar->vsInputVariable[1];

  ecAvgWriter A1, A2, A12;
  // Here the whole stored waveform is used, m_nSamp samples, whereas the pair averages take the
  // length of the latency basis.
  FillFirstOrderComponent(A1, t.pK1, nChan, t.pK1->m_nSamp, fRate, sPrefix);
  FillFirstOrderComponent(A2, t.pK2, nChan, t.pK2->m_nSamp, fRate, sPrefix);
  A1.DetrendAndBaseline();
  A2.DetrendAndBaseline();
  const int nLambda = t.pK12->m_nSampLambda;
  // Set up once and refilled for each pair; its length is the one ExpandSecondOrder checks M
  // against.
  A12.Initialize(nChan, nLambda, fRate, t.pK12->m_LambdaBasis.GetStartLatency());

  if (pDlg) pDlg->SetStatus("First order loop...");
  const int nEvents = S.EventList.GetNumEvents();
  for (int i = 0; i < nEvents; ++i) {
    const ecEvent& e = S.EventList.GetEvent(i);
    const std::string sName = e.GetEventName();
    // An event takes one first-order response at most: if both variables have the same name, the
    // first kernel's is used. Events with other names add nothing.
    if (sName == *pName1)
      AddAtSample(S, A1, e.GetBeginSample(), fRate);
    else if (sName == *pName2)
      AddAtSample(S, A2, e.GetBeginSample(), fRate);
  }

  if (pDlg) {
    pDlg->SetStatus("Second order loop...");
    pDlg->SetRange(0, 200);
    pDlg->SetPos(0);
  }
  // The range of separations, in samples, that the second-order kernel covers. Both ends are
  // included in the test below.
  const int lo = t.pK12->m_SigmaBasis.GetEventOffset();
  const int hi = t.pK12->m_SigmaBasis.GetStopSample();
  const float fQ = t.fQ;
  ecMatrix<float> M;
  int nPairs = 0;
  for (int i = 0; i < nEvents; ++i) {
    const ecEvent& ei = S.EventList.GetEvent(i);
    if (ei.GetEventName() != sVar1) continue;
    const int iSamp = ei.GetBeginSample();
    // All events are scanned for each first event, so nothing depends on the order of the list,
    // and one event can take part in several pairs. The number of steps grows with the square of
    // the number of events.
    for (int k = 0; k < nEvents; ++k) {
      // Needed when both variables have the same name, where an event would otherwise be paired
      // with itself at separation 0.
      if (k == i) continue;
      const ecEvent& ek = S.EventList.GetEvent(k);
      if (ek.GetEventName() != sVar2) continue;
      // Positive when the second event comes later; negative values pass too if lo is below zero.
      // The difference is 64-bit so that it cannot overflow.
      const std::int64_t s = std::int64_t(ek.GetBeginSample()) - iSamp;
      if (s < lo || s > hi) continue;
      // The expansion takes seconds, so a distance of 50 samples at 250 Hz is passed as 0.2. It is
      // repeated for each pair because the waveform changes with the separation.
      ExpandSecondOrder(t.pK12, static_cast<float>(s) / fRate, nChan, M, sPrefix);
      CopyExpansion(A12, M, nChan, nLambda);
      A12.DetrendAndBaseline();
      // The interaction is placed at the kernel's anchor between the two events: for samples 1000
      // and 1050, fQ = 0 gives 1050, fQ = 1 gives 1000 and fQ = 0.5 gives 1025.
      const double dAnchor = (1.0 - double(fQ)) * ek.GetBeginSample() + double(fQ) * iSamp;
      AddAtSample(S, A12, SaturatedInt(std::trunc(dAnchor + 0.5)), fRate);
      ++nPairs;
      if (pDlg) pDlg->SetPos(nPairs);
    }
  }

  if (pDlg) pDlg->SetStatus("Writing simulation...");
  S.Write(sBase + "_SIM");
  S.Free();
  A1.Free();
  A2.Free();
  A12.Free();
}

// The class itself is instantiated with the frame; only these members here.
#define ERVM_MODEL_SIMULATION(T)                                                               \
  template void ecERVM<T>::ExSim_FirstOrderKernels(const std::string&);                        \
  template void ecERVM<T>::ExSim_SecondOrderKernels(const std::string&, float);                \
  template void ecERVM<T>::ExSim_LatencyBasis(const std::string&);                             \
  template void ecERVM<T>::ExSim_SecondOrderAvg(const std::string&, float, float, float, int); \
  template void ecERVM<T>::ExSim_SecondOrderAvg_CorrMC(const std::string&, float, float,       \
                                                       ecRunBaseData<float>*, int);            \
  template void ecERVM<T>::ExSim_SecondOrderGAGM(const std::string&, float, float, int, bool,  \
                                                 bool);                                        \
  template void ecERVM<T>::ExSim_SecondOrderSimulation(const std::string&, const std::string&);
// A new member in this file must be added to the macro as well, or callers in other source files
// will fail to link.
ERVM_MODEL_SIMULATION(float)
ERVM_MODEL_SIMULATION(double)
