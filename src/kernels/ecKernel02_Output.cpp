// Second-order kernel: surface files in their three organizations, basis
// files, the <Kernel02_Compact> section and the diagnostics of the average.
#include <cmath>
#include <cstdio>
#include <istream>
#include <ostream>
#include <sstream>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"
#include "host/ecArray.h"
#include "kernels/ecKernel02.h"
#include "writers/ecAvgWriter.h"

namespace {
// Puts the second-order surface H[sigma][lambda] into files, saves and restores the kernel's
// compact section, and checks the parameterized average against the occasions it came from. Axis
// labels are computed from the start latency of each basis plus the sample index over the sample
// rate. Write needs an expanded surface, while ParamAvg_Diagnostic needs the averaging engine and
// one event pair per full occasion. WriteCompact and ReadCompact must go through their parts in
// the same order, since the binary stream is read sequentially.
std::string Label(const char* sFormat, int n) {
  char s[32];
  std::snprintf(s, sizeof s, sFormat, n);
  return s;
}

// Whole milliseconds, halves rounded away from zero. (Adding a half and
// truncating toward zero would give -1 ms and 0 ms the same label, so at
// 1000 Hz one slice of a window reaching across zero replaced the other.)
int Milliseconds(float fSeconds) {
  const float x = fSeconds * 1000.0f;
  // The negative side is mirrored because the cast truncates toward zero: -1.0 gives -int(1.5) =
  // -1, -0.4 gives 0, and 2.5 gives 3.
  return x < 0.0f ? -static_cast<int>(-x + 0.5f) : static_cast<int>(x + 0.5f);
}

// Above 1000 Hz two samples can fall on one millisecond; their files would
// replace each other, so nothing is written.
template <class LabelOf>
void CheckFileLabels(const char* sAxis, int n, LabelOf label) {
  // Comparing neighbours is enough, because labels never decrease along an axis and equal ones are
  // therefore adjacent. At 2000 Hz from latency 0, samples 1 (0.5 ms) and 2 (1.0 ms) both get
  // label 1, so the check throws.
  for (int i = 1; i < n; ++i)
    if (label(i) == label(i - 1))
      throw ecError("[ecKernel02::Write] Samples " + std::to_string(i - 1) + " and " +
                    std::to_string(i) + " of the " + sAxis + " axis share the file label " +
                    std::to_string(label(i)) +
                    " ms at this sample rate; write the kernel per channel instead");
}
}  // namespace

template <class T>
int ecKernel02<T>::SigmaLabel(int s) const {
  // With a window starting at -0.010 s and 1000 Hz, sample 3 lies at -0.007 s and is labelled -7.
  // The index is not range-checked.
  return Milliseconds(m_SigmaBasis.GetStartLatency() + static_cast<float>(s) / this->m_fSampleRate);
}

template <class T>
int ecKernel02<T>::LambdaLabel(int l) const {
  return Milliseconds(m_LambdaBasis.GetStartLatency() +
                      static_cast<float>(l) / this->m_fSampleRate);
}

// Cuts the three-dimensional surface along the axis named by the write mode, one file per index of
// that axis. A kernel without a parameter record has an empty mode and so takes the last branch,
// one file per separation.
template <class T>
void ecKernel02<T>::Write(const std::string& sName) {
  if (m_p3HNew == nullptr) throw ecError("[ecKernel02::Write] Kernel not expanded");
  const std::string sMode = this->m_pPar != nullptr ? this->m_pPar->sWriteMode : std::string();
  const std::string sBase = sName + "_Kernel02_" + ecAvgWriter::SafeNamePart(this->GetID()) + "_" +
                            ecAvgWriter::SafeNamePart(sMode);
  const float fRate = this->m_fSampleRate;
  const float fSigma0 = m_SigmaBasis.GetStartLatency();
  const float fLambda0 = m_LambdaBasis.GetStartLatency();
  if (sMode == "channel") {
    for (int c = 0; c < m_nHChan; ++c) {
      ecAvgWriter w;
      // Rows are separations and columns are latencies, so the time axis starts at the lambda
      // window. The loops run to the m_nH sizes of the surface itself, not to m_nSampSigma and
      // m_nSampLambda, which ReadCompact can change.
      w.Initialize(m_nHSigma, m_nHLambda, fRate, fLambda0);
      for (int s = 0; s < m_nHSigma; ++s) {
        w.psChannel[s] = Label("%d ms", SigmaLabel(s));
        for (int l = 0; l < m_nHLambda; ++l)
          w.p2fData[s][l] = static_cast<float>(m_p3HNew[c][s][l]);
      }
      w.Write(sBase + "_" + ecAvgWriter::SafeNamePart(this->GetChannelName(c)), false);
      w.Free();
    }
  } else if (sMode == "lambda") {
    // Here the latency is part of the file name, so the labels are checked before the first file
    // is written.
    CheckFileLabels("lambda", m_nHLambda, [this](int l) { return LambdaLabel(l); });
    for (int l = 0; l < m_nHLambda; ++l) {
      ecAvgWriter w;
      // The columns are separations in this layout, hence the start at fSigma0 instead of
      // fLambda0.
      w.Initialize(m_nHChan, m_nHSigma, fRate, fSigma0);
      for (int c = 0; c < m_nHChan; ++c) {
        w.psChannel[c] = this->GetChannelName(c);
        for (int s = 0; s < m_nHSigma; ++s) w.p2fData[c][s] = static_cast<float>(m_p3HNew[c][s][l]);
      }
      w.Write(sBase + "_" + Label("%d_ms", LambdaLabel(l)), false);
      w.Free();
    }
  } else {
    // The same check for separations: a clash must stop the whole export, not leave some of its
    // files behind.
    CheckFileLabels("sigma", m_nHSigma, [this](int s) { return SigmaLabel(s); });
    for (int s = 0; s < m_nHSigma; ++s) {
      ecAvgWriter w;
      w.Initialize(m_nHChan, m_nHLambda, fRate, fLambda0);
      for (int c = 0; c < m_nHChan; ++c) {
        w.psChannel[c] = this->GetChannelName(c);
        for (int l = 0; l < m_nHLambda; ++l)
          w.p2fData[c][l] = static_cast<float>(m_p3HNew[c][s][l]);
      }
      w.Write(sBase + "_" + Label("%d_ms", SigmaLabel(s)), false);
      w.Free();
    }
  }
}

// Without an averaging engine both basis sets are written. With one, only the engine's own latency
// basis is, placed on the lambda time axis.
template <class T>
void ecKernel02<T>::WriteBasisFunctions(const std::string& sName) {
  const std::string sBase = sName + "_" + ecAvgWriter::SafeNamePart(this->GetID());
  if (this->m_pParamAvg == nullptr) {
    m_SigmaBasis.Write(sBase + "_BFS_sigma", true);
    m_LambdaBasis.Write(sBase + "_BFS_lambda", true);
  } else {
    this->m_pParamAvg->LatencyBasisWrite(sBase + "_LatBasis", this->m_fSampleRate,
                                         m_LambdaBasis.GetStartLatency());
  }
}

template <class T>
void ecKernel02<T>::WriteCompact(std::ostream& osBinary, std::ostream& osText) {
  // The base refuses the normal-equations mode before anything is written.
  if (this->m_bParamAvgN) ecKernel<T>::WriteCompact(osBinary, osText);
  osText << "<Kernel02_Compact>" << '\n';
  // The base section is nested inside this one, and ReadCompact looks for it there.
  ecKernel<T>::WriteCompact(osBinary, osText);
  std::ostringstream os;
  os << "<nLambda>" << m_nSampLambda << "</nLambda>"
     << "<nSigma>" << m_nSampSigma << "</nSigma>" << '\n';
  osText << os.str();
  // Lambda first, then sigma: the reading takes the two sections in this order.
  m_LambdaBasis.WriteCompact(osBinary, osText);
  m_SigmaBasis.WriteCompact(osBinary, osText);
  osText << "</Kernel02_Compact>" << '\n';
}

// Mirrors WriteCompact: base section, then sizes, lambda basis and sigma basis. A missing section
// throws before anything is released, but a failure after that does not bring the old estimate
// back.
template <class T>
void ecKernel02<T>::ReadCompact(std::istream& isBinary, ecXml& xml) {
  static const std::string sPrefix = "[ecKernel02<T>::ReadCompact] ";
  ecXml x = xml.Sub("Kernel02_Compact");
  if (x.IsEmpty()) throw ecError(sPrefix + "<Kernel02_Compact> section missing");
  // The estimate from before the reading is gone.
  ReleaseH();
  ReleaseW();
  // The pairs belonged to the earlier occasions. Until they are found again, the average and
  // residual tests of ParamAvg_Diagnostic throw.
  m_vPairs.clear();
  m_nSigmaBasis = m_nLambdaBasis = 0;
  ecKernel<T>::ReadCompact(isBinary, x);
  const int nLambda = x.GetInt("nLambda");
  const int nSigma = x.GetInt("nSigma");
  // Both counts are checked before either is stored; zero is accepted.
  if (nLambda < 0 || nSigma < 0) throw ecError(sPrefix + "Invalid <nLambda> or <nSigma>");
  m_nSampLambda = nLambda;
  m_nSampSigma = nSigma;
  // Sub moves on past each section, so the second call finds the second one.
  m_LambdaBasis.ReadCompact(isBinary, x);
  m_SigmaBasis.ReadCompact(isBinary, x);
  x.Free();
}

template <class T>
void ecKernel02<T>::ParamAvg_Diagnostic(const std::string& sTest, const std::string& sName) {
  static const std::string sPrefix = "[ecKernel02::ParamAvg_Diagnostic] ";
  const bool bSAT = sTest == "SimpleAverageTest", bRT = sTest == "ResidualTest";
  if (sTest == "LatencyBasisTest") {
    // This test needs no occasions or data, and does nothing without the engine, whereas the other
    // two tests throw in that case.
    if (this->m_pParamAvg == nullptr) return;
    this->m_pParamAvg->LatencyBasisPLSNR();
    this->m_pParamAvg->LatencyBasisWrite(sName + "_LBasis", this->m_fSampleRate,
                                         m_LambdaBasis.GetStartLatency());
    return;
  }
  if (!bSAT && !bRT) return;

  // At most one of the two pointers is set, chosen by m_bParamAvgN, and the code below tells the
  // engines apart by testing pPA.
  ecParamAvg* pPA = this->m_bParamAvgN ? nullptr : this->m_pParamAvg;
  ecParamAvgN* pPAN = this->m_bParamAvgN ? this->m_pParamAvgN : nullptr;
  if (pPA == nullptr && pPAN == nullptr)
    throw ecError(sPrefix + "Technical error (no parameterized average)");
  const int nF = static_cast<int>(this->m_OccFull.vInterval.size());
  if (nF < 1) throw ecError(sPrefix + "No occasions available");
  // Pair n must describe full occasion n, because rho(n) and the epoch are looked up with the same
  // index.
  if (static_cast<int>(m_vPairs.size()) < nF)
    throw ecError(sPrefix + "Technical error (pairs of the occasions unknown)");
  const int nChan = this->m_nChan, nLat = m_nSampLambda;
  if ((pPA != nullptr ? pPA->m_nChan : pPAN->m_nChan) != nChan ||
      (pPA != nullptr ? pPA->m_nLat : pPAN->m_nLat) != nLat)
    throw ecError(sPrefix + "Technical error (inconsistent sizes)");
  auto average = [&](float fRho, int c, int l) {
    return pPA != nullptr ? pPA->EvaluateAverage(fRho, c, l) : pPAN->EvaluateAverage(fRho, c, l);
  };
  // Signed separation in seconds: the pair (100, 150) at 1000 Hz gives 0.05, and (150, 100) gives
  // -0.05.
  auto rho = [&](int n) {
    const Int02& pr = m_vPairs[static_cast<std::size_t>(n)];
    return static_cast<float>(pr.i2 - pr.i1) / this->m_fSampleRate;
  };

  ecAvgWriter w;
  w.Initialize(nChan, nLat, this->m_fSampleRate, m_LambdaBasis.GetStartLatency());
  for (int c = 0; c < nChan; ++c) w.psChannel[c] = this->GetChannelName(c);
  // Done once, ahead of the EvaluateAverage calls at the many separations below.
  if (pPA != nullptr)
    pPA->EvaluateA();
  else
    pPAN->EvaluateA();
  const float fN = static_cast<float>(nF);
  // Averages the modelled response over the separations that really occurred. For separations 0.05
  // and 0.15 it is the mean of the two evaluations, which in general differs from one evaluation
  // at 0.10.
  if (bSAT) {
    for (int n = 0; n < nF; ++n) {
      const float r = rho(n);
      for (int c = 0; c < nChan; ++c)
        for (int l = 0; l < nLat; ++l) w.p2fData[c][l] += average(r, c, l);
    }
    for (int c = 0; c < nChan; ++c)
      for (int l = 0; l < nLat; ++l) w.p2fData[c][l] /= fN;
    w.Write(sName + "_SAT", false);
    return;
  }
  // Only the residual test reads recorded data, so the store is required only from here on.
  if (this->m_pSegments == nullptr) throw ecError(sPrefix + "Technical error (m_pSegments==NULL)");
  float** pEpoch = nullptr;
  if (!ecArray::Alloc(pEpoch, nChan, nLat)) throw ecError(sPrefix + "Out of memory (epoch)");
  try {
    for (int n = 0; n < nF; ++n) {
      const Int02& occ = this->m_OccFull.vInterval[static_cast<std::size_t>(n)];
      // Both ends of an occasion count: 100 to 299 is 200 samples, which must equal nLat. The
      // subtraction is done in long long so that extreme indices cannot overflow.
      if (static_cast<long long>(occ.i2) - occ.i1 + 1 != nLat ||
          !this->m_pSegments->GetEpoch(pEpoch, occ.i1, occ.i2))
        throw ecError(sPrefix + "Epoch of occasion " + std::to_string(n) +
                      " cannot be read from the loaded data");
      const float r = rho(n);
      for (int c = 0; c < nChan; ++c)
        for (int l = 0; l < nLat; ++l) {
          // The epoch is used as GetEpoch delivers it; no other kernel's model is subtracted, so
          // overlapping responses count as residual.
          const float d = pEpoch[c][l] - average(r, c, l);
          w.p2fData[c][l] += d * d;
        }
    }
  } catch (...) {
    // The epoch buffer is a raw array, so it has to be released here before the error travels on.
    ecArray::Free(pEpoch);
    throw;
  }
  ecArray::Free(pEpoch);
  // Divides by the number of occasions, not one less: residuals 3 and 4 give sqrt(25 / 2), about
  // 3.54.
  for (int c = 0; c < nChan; ++c)
    for (int l = 0; l < nLat; ++l) w.p2fData[c][l] = std::sqrt(w.p2fData[c][l] / fN);
  w.Write(sName + "_RMSE", false);
}

// The templates are defined in this source file and the header declares them extern, so a member
// added here must also be listed for other files to link.
#define ERVM_KERNEL02_OUTPUT(T)                                            \
  template int ecKernel02<T>::SigmaLabel(int) const;                       \
  template int ecKernel02<T>::LambdaLabel(int) const;                      \
  template void ecKernel02<T>::Write(const std::string&);                  \
  template void ecKernel02<T>::WriteBasisFunctions(const std::string&);    \
  template void ecKernel02<T>::WriteCompact(std::ostream&, std::ostream&); \
  template void ecKernel02<T>::ReadCompact(std::istream&, ecXml&);         \
  template void ecKernel02<T>::ParamAvg_Diagnostic(const std::string&, const std::string&);
ERVM_KERNEL02_OUTPUT(float)
ERVM_KERNEL02_OUTPUT(double)
