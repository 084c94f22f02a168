/*
 * Reconstructs one kernel from each of two models, correlates the two reconstructions across
 * channels at each separation and latency, and turns the correlations into p-values corrected for
 * the number of comparisons. The steps hand data on through the avg writers, so their order
 * matters: Initialize fills avgH1 and avgH2, MakeCorrelation derives avgCorr, MakePValuesCorrected
 * derives avgPCorr, NumSignificant counts and optionally blanks, and WriteResults comes last
 * because it converts the p-values in place. The owner behind pCompare supplies the parameters,
 * channel layout and random correlations; it and both kernel pointers must be set before the first
 * step.
 */
#include "compare/ecERVM_Compare_Case.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "compare/ecERVM_Compare.h"
#include "foundation/ecError.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"
#include "paramavg/ecParamAvg.h"

ecERVM_Compare_Case::~ecERVM_Compare_Case() { Free(); }

void ecERVM_Compare_Case::Free() {
  // Only the five writers are released; the owner and kernel pointers are borrowed and keep their
  // values, as do nK, nR and the counts.
  avgH1.Free();
  avgH2.Free();
  avgCorr.Free();
  avgPRaw.Free();
  avgPCorr.Free();
}

// Both calls use the same nK and nR, so the two reconstructions are reduced alike before they are
// correlated.
void ecERVM_Compare_Case::Initialize() {
  InitializeData(avgH1, pKernel1);
  InitializeData(avgH2, pKernel2);
}

void ecERVM_Compare_Case::InitializeData(ecAvgWriter2& avg, ecKernel<float>* pKernel) {
  static const std::string sPrefix = "[ecERVM_Compare_Case::InitializeData] ";
  if (pCompare == nullptr) throw ecError(sPrefix + "Technical error (pCompare==NULL)");
  if (pCompare->pParams == nullptr) throw ecError(sPrefix + "Technical error (pParams==NULL)");
  if (pKernel == nullptr) throw ecError(sPrefix + "Technical error (pKernel==NULL)");
  auto* p1 = dynamic_cast<ecKernel01<float>*>(pKernel);
  auto* p2 = dynamic_cast<ecKernel02<float>*>(pKernel);
  if (p1 == nullptr && p2 == nullptr) throw ecError(sPrefix + "Unsuppported kernel type");
  ecParamAvg* pPA = pKernel->m_pParamAvg;
  if (pPA == nullptr) throw ecError(sPrefix + "Technical error (m_pParamAvg==NULL)");

  const ecDataSegments& seg = pCompare->ervm1.m_Segments;
  const int nChan = seg.nChan;
  if (nChan < 1 || seg.vChanLabState.size() < static_cast<std::size_t>(nChan))
    throw ecError(sPrefix + "Technical error (no channels in the first model)");
  // The name serves only the error texts here, so missing parameters merely leave it empty;
  // ResultBase, which needs it for a file name, throws instead.
  const std::string sName = pKernel->GetpParams() ? pKernel->GetpParams()->sName : "";
  // Both models' kernels are laid out on the first model's channels.
  if (pPA->m_nChan != nChan)
    throw ecError(sPrefix + "Kernel " + sName + " holds " + std::to_string(pPA->m_nChan) +
                  " channels; the data hold " + std::to_string(nChan));
  auto NameChannels = [&] {
    for (int c = 0; c < nChan; ++c)
      avg.psChannel[c] = seg.vChanLabState[static_cast<std::size_t>(c)].GetLabel();
  };
  auto SizeMismatch = [&] {
    return ecError(sPrefix + "Kernel " + sName + ": latency samples of its basis and of its " +
                   "parameterized average differ");
  };

  if (p1 != nullptr) {
    const int nLat = p1->m_BasisFunctions.GetTotalSamples();
    // The copy loop below runs to nLat on both sides, so the basis and the parameterized average
    // must agree before avg is sized.
    if (nLat < 1 || pPA->m_nLat != nLat) throw SizeMismatch();
    avg.Initialize(1, nChan, nLat, seg.fSampRate, p1->m_BasisFunctions.GetStartLatency());
    NameChannels();
    // The reduction to nK terms and nR latency vectors precedes the expansion, so that the values
    // copied below reflect it.
    pPA->AlphaDistrReconSum02(0.05f, nK, nR);
    p1->ParamAvg_Expand();
    if (p1->m_p2HNew == nullptr || p1->m_nSamp != nLat || p1->m_nChan != nChan)
      throw ecError(sPrefix + "Technical error (m_p2HNew)");
    for (int c = 0; c < nChan; ++c)
      for (int t = 0; t < nLat; ++t) avg.p3fData[0][c][t] = p1->m_p2HNew[c][t];
  } else {
    // The expansion at one separation is a latency profile: its axis is the
    // lambda basis.
    const int nLat = p2->m_LambdaBasis.GetTotalSamples();
    if (nLat < 1 || pPA->m_nLat != nLat) throw SizeMismatch();
    const std::vector<float>& vfSigma = pCompare->pParams->vfSigma;
    if (vfSigma.empty()) throw ecError(sPrefix + "No event separations (vfSigma) specified");
    const int S = static_cast<int>(vfSigma.size());
    // One slice per separation: with three values in vfSigma, avg becomes 3 x nChan x nLat, and
    // pfSigma labels each slice with its separation.
    avg.Initialize(S, nChan, nLat, seg.fSampRate, p2->m_LambdaBasis.GetStartLatency());
    NameChannels();
    for (int s = 0; s < S; ++s) avg.pfSigma[s] = vfSigma[static_cast<std::size_t>(s)];
    pPA->AlphaDistrReconSum02(0.05f, nK, nR);
    ecMatrix<float> m;
    for (int s = 0; s < S; ++s) {
      pPA->Expand(m, vfSigma[static_cast<std::size_t>(s)]);
      // m is refilled for each separation, so its shape is checked each time before nChan x nLat
      // values are read from it.
      if (m.nrow() != nChan || m.ncol() != nLat) throw SizeMismatch();
      for (int c = 0; c < nChan; ++c)
        for (int t = 0; t < nLat; ++t) avg.p3fData[s][c][t] = m[c][t];
    }
  }
  // This runs inside the reconstruction of each kernel, so the correlations are taken on the
  // adjusted values of both models.
  if (pCompare->pParams->bDetrendAndBaseline) avg.DetrendAndBaseline();
}

void ecERVM_Compare_Case::MakeCorrelation() { avgH1.CompareMC_Correlate(avgH2, avgCorr); }

// Adding 1 before halving turns truncation into rounding half up: 5 and 8 give 14 * 0.5 = 7 for a
// mean of 6.5, while 5 and 7 give 6.5, cut to 6.
int ecERVM_Compare_Case::GroupSize(float d1, float d2) {
  const double d = (static_cast<double>(d2) + d1 + 1.0) * 0.5;
  // Written as a negation so that NaN also ends here as 0, and the cast below sees only positive
  // values within the int range.
  if (!(d > 0.0)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  return static_cast<int>(d);
}

// Needs avgCorr from MakeCorrelation. The result has the same separations and latencies, with a
// single channel named "p".
void ecERVM_Compare_Case::MakePValuesCorrected() {
  static const std::string sPrefix = "[ecERVM_Compare_Case::MakePValuesCorrected] ";
  if (pCompare == nullptr) throw ecError(sPrefix + "Technical error (pCompare==NULL)");
  if (pKernel1 == nullptr || pKernel2 == nullptr || pKernel1->m_pParamAvg == nullptr ||
      pKernel2->m_pParamAvg == nullptr)
    throw ecError(sPrefix + "Technical error (pKernel==NULL)");
  if (avgCorr.p3fData == nullptr) throw ecError(sPrefix + "Technical error (no correlations)");
  const int S = avgCorr.nSigma, nLat = avgCorr.nSamp;
  avgPCorr.Initialize(S, 1, nLat, avgCorr.fSampRate, avgCorr.fStartLat);
  avgPCorr.psChannel[0] = "p";
  const float d1 = pKernel1->m_pParamAvg->DegreesOfFreedom();
  const float d2 = pKernel2->m_pParamAvg->DegreesOfFreedom();
  nDOF = GroupSize(d1, d2);
  // The maxima are drawn anew for this case's group size, and this must happen before the loop,
  // which ranks each correlation among them.
  pCompare->RndCorr_GenerateMax(nDOF);
  for (int s = 0; s < S; ++s) {
    avgPCorr.pfSigma[s] = avgCorr.pfSigma[s];
    for (int k = 0; k < nLat; ++k)
      avgPCorr.p3fData[s][0][k] = pCompare->RndCorr_p_Corrected(avgCorr.p3fData[s][0][k]);
  }
}

// Expects avgPCorr to hold plain p-values. After ConvertP2Sig large values mean significant, and
// the test against fAlpha would select the wrong end.
int ecERVM_Compare_Case::NumSignificant(float fAlphaLevel, bool bZero) {
  static const std::string sPrefix = "[ecERVM_Compare_Case::NumSignificant] ";
  fAlpha = fAlphaLevel;
  nSignificant = 0;
  if (avgPCorr.p3fData == nullptr) throw ecError(sPrefix + "Technical error (no p-values)");
  const int S = avgPCorr.nSigma, nLat = avgPCorr.nSamp;
  if (bZero) {
    // Blanking reaches into the correlations and both reconstructions, which
    // must have the p-values' layout.
    auto Fits = [&](const ecAvgWriter2& w) {
      return w.p3fData != nullptr && w.nSigma == S && w.nSamp == nLat;
    };
    // All layouts are checked before the first value is blanked, so a mismatch leaves the
    // reconstructions and correlations untouched.
    if (!Fits(avgCorr) || !Fits(avgH1) || !Fits(avgH2) || avgH1.nChan != avgH2.nChan)
      throw ecError(sPrefix + "Technical error (layouts differ)");
  }
  for (int s = 0; s < S; ++s)
    for (int k = 0; k < nLat; ++k) {
      // The limit is inclusive: with fAlpha 0.05, a p-value equal to fAlpha counts and its point
      // is kept.
      if (avgPCorr.p3fData[s][0][k] <= fAlpha) {
        ++nSignificant;
      } else if (bZero) {
        avgCorr.p3fData[s][0][k] = 0.0f;
        for (int c = 0; c < avgH1.nChan; ++c) {
          avgH1.p3fData[s][c][k] = 0.0f;
          avgH2.p3fData[s][c][k] = 0.0f;
        }
      }
    }
  return nSignificant;
}

// Larger output means stronger evidence: 0.001 becomes 3 and 1 becomes 0. The input must be above
// zero for a finite result, which the floor of 1/n on the corrected p-values provides.
void ecERVM_Compare_Case::ConvertP2Sig(ecAvgWriter2& avg) {
  if (avg.p3fData == nullptr) return;
  for (int s = 0; s < avg.nSigma; ++s)
    for (int c = 0; c < avg.nChan; ++c)
      for (int k = 0; k < avg.nSamp; ++k) avg.p3fData[s][c][k] = -std::log10(avg.p3fData[s][c][k]);
}

std::string ecERVM_Compare_Case::ResultBase() const {
  static const std::string sPrefix = "[ecERVM_Compare_Case::WriteResults] ";
  if (pCompare == nullptr || pCompare->pParams == nullptr)
    throw ecError(sPrefix + "Technical error (pParams==NULL)");
  if (pKernel1 == nullptr || pKernel1->GetpParams() == nullptr)
    throw ecError(sPrefix + "Technical error (pKernel1==NULL)");
  char buf[64];
  // nR = 3 and nK = 5 give "_R3K5", which keeps the files of differently reduced cases of one
  // kernel apart; a 0 in the name means everything was kept.
  std::snprintf(buf, sizeof buf, "_R%dK%d", nR, nK);
  // The kernel's name comes from a model file: it must not lead out of the
  // output folder.
  return pCompare->pParams->sPath + pCompare->pParams->sOutput + "_" +
         ecAvgWriter::SafeNamePart(pKernel1->GetpParams()->sName) + buf;
}

void ecERVM_Compare_Case::WriteResults() {
  // The base name is built first, so a missing kernel or parameter block throws before any file is
  // written.
  const std::string sBase = ResultBase();
  avgH1.Write(sBase + "_H1");
  avgH2.Write(sBase + "_H2");
  avgCorr.Write(sBase + "_CORR");
  // Converts in place, so avgPCorr holds significances from here on, and another write needs fresh
  // p-values from MakePValuesCorrected.
  ConvertP2Sig(avgPCorr);
  avgPCorr.Write(sBase + "_SIGCOR");
  WriteSummary(sBase + "_SUMMARY");
}

void ecERVM_Compare_Case::WriteSummary(const std::string& sFile) {
  static const std::string sPrefix = "[ecERVM_Compare_Case::WriteSummary] ";
  if (pCompare == nullptr || pCompare->pParams == nullptr)
    throw ecError(sPrefix + "Technical error (pParams==NULL)");
  const std::string sName = sFile + ".txt";
  std::ofstream os(sName);
  if (!os) throw ecError(sPrefix + "Unable to open file " + sName);
  os << "<VEXA_ERVM_Compare_Case>\n"
     << "<Generic>\n"
     << "<nKMax>" << nK << "</nKMax>"
     << "<nRMax>" << nR << "</nRMax>\n"
     << "<fAlpha>" << fAlpha << "</fAlpha>\n"
     << "<nDOF>" << nDOF << "</nDOF>\n"
     << "<nSignificant>" << nSignificant << "</nSignificant>\n"
     << "</Generic>\n";
  pCompare->pParams->WriteXml(os);
  os << "</VEXA_ERVM_Compare_Case>\n";
  os.close();
  // The stream buffers its output, so a failure such as a full disk may show only once close has
  // flushed it; hence the test after closing.
  if (!os) throw ecError(sPrefix + "Unable to write " + sName);
}
