/*
 * Compares the kernels of two models and builds the empirical distribution of chance correlations
 * used to judge such comparisons. RndCorr_Generate correlates random pairs of data samples, or
 * RndCorr_Read loads an earlier set. RndCorr_GenerateMax then resamples that set into a
 * distribution of group maxima, which RndCorr_p_Corrected needs to turn a correlation into a
 * p-value. MakeCase and MakeCases pair kernels of the two models by list position and pass each
 * pair to the shared CompareCase, whose fields must be set before RunCase. Initialize comes first,
 * because the other steps read pParams and Random.
 */
#include "compare/ecERVM_Compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <vector>

#include "foundation/ecError.h"
#include "foundation/ecXml.h"
#include "host/ecEvent.h"
#include "host/ecEventList.h"
#include "host/ecProgressDlg.h"
#include "kernels/ecKernel02.h"
#include "paramavg/ecParamAvg.h"

namespace {

// Caps both rejection loops, the draw of one slice and the draw of a pair, so that distances the
// data cannot satisfy end in an error and not in an endless loop.
constexpr int kMaxTries = 5000;

// A time in seconds as a whole number of samples (rounded half up), never
// negative and never above nCap, so that no later sum can overflow.
int TimeToSamples(float fTime, double dt, int nCap) {
  // For example, 1.25 s at dt = 0.5 gives 2.5 + 0.5 = 3 samples.
  const double d = static_cast<double>(fTime) / dt + 0.5;
  if (!(d > 0.0)) return 0;  // negative times and NaN keep no distance
  // Compared while still a double, since converting a value beyond the int range is undefined.
  if (d >= static_cast<double>(nCap)) return nCap;
  return static_cast<int>(d);
}

// Size of an open binary file in bytes, or -1.
long long FileSize(std::ifstream& is) {
  // Leaves the read position back at the start, so the caller can read the data straight away.
  is.seekg(0, std::ios::end);
  const std::streamoff n = is.tellg();
  is.seekg(0, std::ios::beg);
  return is ? static_cast<long long>(n) : -1;
}

}  // namespace

ecERVM_Compare::ecERVM_Compare() { CompareCase.pCompare = this; }

void ecERVM_Compare::Log(const std::string& sText) { ecParamAvg::Log("[ecERVM_Compare] " + sText); }

// Both pointers are kept, not copied, so the objects must outlive the later calls; the dialog may
// be null, the parameters may not.
void ecERVM_Compare::Initialize(ecmlPar_Vtx_ExSim* pPar, ecProgressDlg* pDlg) {
  static const std::string sPrefix = "[ecERVM_Compare::Initialize] ";
  if (pPar == nullptr) throw ecError(sPrefix + "Technical error (pParams==NULL)");
  pParams = pPar;
  pProgressDlg = pDlg;
  CompareCase.pCompare = this;
  // The two random-correlation tasks skip the model files, so ervm1 and ervm2 are not loaded for
  // them. In other tasks both models must be read before they can be checked against each other.
  if (pParams->sTask != "RndCorrGenerate" && pParams->sTask != "RndCorrTest") {
    ervm1.ReadCompact(pParams->sPath + pParams->sModel1);
    ervm2.ReadCompact(pParams->sPath + pParams->sModel2);
    ervm1.CheckCompatibility(ervm2);
  }
  Random.Initialize();
}

// Rejection sampling: draws a sample index, discards it if it is excluded or too close to an
// event, and tries again. Failure throws, so a returned index has passed every test.
int ecERVM_Compare::GetRandomSliceIndex(ecContinuous<float>* pCnt) {
  static const std::string sPrefix = "[ecERVM_Compare::GetRandomSliceIndex] ";
  if (pParams == nullptr) throw ecError(sPrefix + "Technical error (pParams==NULL)");
  if (pCnt == nullptr) throw ecError(sPrefix + "Technical error (pCnt==NULL)");
  const double dt = pCnt->GetSamplingInterval();
  if (!(dt > 0.0)) throw ecError(sPrefix + "Technical error (sampling interval <= 0)");
  const int nSlices = pCnt->pFile->GetNumSlices();
  // Capping the distance at the slice count loses nothing, because a distance that long fails the
  // nFree test anyway. With 1000 slices, a distance of 400 leaves nFree = 200, while 500 leaves 0
  // and throws.
  const int nMinToEvt = TimeToSamples(pParams->fMinToEvt, dt, std::max(nSlices, 0));
  const long long nFree = static_cast<long long>(nSlices) - 2LL * nMinToEvt;
  if (nFree < 1) throw ecError(sPrefix + "Insufficient data");
  // The draw keeps nMinToEvt from both ends; with no distance the upper end
  // is the last sample, never the sample count.
  const int iLow = nMinToEvt;
  // With 1000 slices, a distance of 100 gives the range 100 to 900, and a distance of 0 gives 0 to
  // 999.
  const int iHigh = std::min(nSlices - nMinToEvt, nSlices - 1);
  const ecEventList& events = pCnt->GetEventList();
  const int nEvents = events.GetNumEvents();
  for (int iTry = 0; iTry < kMaxTries; ++iTry) {
    const int s = Random.IntegerRange(iLow, iHigh);
    if (events.IsOverlappingExclude(s, s, false)) continue;
    bool bFar = true;
    for (int e = 0; e < nEvents && bFar; ++e) {
      const ecEvent& ev = events.GetEvent(e);
      const long long dBegin = std::llabs(static_cast<long long>(s) - ev.GetBeginSample());
      const long long dEnd = std::llabs(static_cast<long long>(s) - ev.GetEndSample());
      // For an event from 500 to 520 and a distance of 100, sample 410 fails (90 from the
      // beginning), while 400 and 620 pass, since equality is enough.
      bFar = dBegin >= nMinToEvt && dEnd >= nMinToEvt;
    }
    if (bFar) return s;
  }
  throw ecError(sPrefix + "Exceeded maximum tries");
}

// Pearson correlation across channels from sums gathered in one pass. For x = (1, 2, 3) and y =
// (2, 4, 6), Sxx = 14 - 12 = 2, Syy = 56 - 48 = 8 and the numerator is 28 - 24 = 4, so the result
// is 4 / (sqrt(8) sqrt(2)) = 1. nRndCorrChan must already be set and match both vectors.
float ecERVM_Compare::CorrelateSlices(ecVector<float>& x, ecVector<float>& y) {
  static const std::string sPrefix = "[ecERVM_Compare::CorrelateSlices] ";
  if (x.dim() != nRndCorrChan || y.dim() != nRndCorrChan)
    throw ecError(sPrefix + "Technical error (channel number mismatch)");
  const int n = nRndCorrChan;
  if (n < 1) return 0.0f;
  float sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    syy += y[i] * y[i];
    sxy += x[i] * y[i];
  }
  const float fN = static_cast<float>(n);
  const float Sxx = sxx - sx * sx / fN;
  const float Syy = syy - sy * sy / fN;
  // Rounding can leave a constant slice a tiny negative sum of squares; it
  // has no pattern to correlate, like an exactly constant one.
  if (!(Sxx > 0.0f) || !(Syy > 0.0f)) return 0.0f;
  // Taking the two roots separately avoids the product Sxx * Syy, which could leave the float
  // range for large amplitudes.
  return (sxy - sy * sx / fN) / (std::sqrt(Syy) * std::sqrt(Sxx));
}

void ecERVM_Compare::RndCorr_Generate(ecRunBaseData<float>* pRun) {
  static const std::string sPrefix = "[ecERVM_Compare::RndCorr_Generate] ";
  if (pParams == nullptr) throw ecError(sPrefix + "Technical error (pParams==NULL)");
  const int N = pParams->nRndCorr;
  if (N < 1) throw ecError(sPrefix + "No random correlations specified");
  // The cast yields null for a null pRun as well as for a run of another type, so one test covers
  // both.
  auto* pCnt = dynamic_cast<ecContinuous<float>*>(pRun);
  if (pCnt == nullptr || !pCnt->IsContinuous()) throw ecError(sPrefix + "Data must be continuous");
  // The channel count is taken before any sample is read here, so WorkingData must already have
  // its rows on entry. ReadSlice holds every later read to this count.
  nRndCorrChan = pCnt->WorkingData.nrow();
  if (nRndCorrChan < 1) throw ecError(sPrefix + "No channels found");
  sRndCorrData = pCnt->pFile->GetInputFileName();

  const double dt = pCnt->GetSamplingInterval();
  if (!(dt > 0.0)) throw ecError(sPrefix + "Technical error (sampling interval <= 0)");
  const int nMinBetween = TimeToSamples(pParams->fMinBetween, dt, std::numeric_limits<int>::max());
  if (pProgressDlg) {
    pProgressDlg->SetStatus("Generating empirical random correlations");
    pProgressDlg->SetRange(0, 100);
  }
  try {
    vRndCorr.resize(N);
  } catch (const std::bad_alloc&) {
    throw ecError(sPrefix + "Out of memory (vRndCorr)");
  }

  ecVector<float> x(nRndCorrChan), y(nRndCorrChan);
  // One sample at s, through the conditioning chain, as a slice.
  auto ReadSlice = [&](int s, ecVector<float>& v) {
    // Each read goes through the same WorkingData, so a slice has to be copied into v before the
    // next one is read.
    if (pCnt->ReadCntData(pCnt->ReadMatrix, s, 1) != 1)
      throw ecError(sPrefix + "Unable to read sample " + std::to_string(s) + " of " + sRndCorrData);
    pCnt->GetPPM().ApplyAll(false);
    if (pCnt->WorkingData.nrow() != nRndCorrChan || pCnt->WorkingData.ncol() < 1)
      throw ecError(sPrefix + "Technical error (WorkingData size)");
    for (int c = 0; c < nRndCorrChan; ++c) v[c] = pCnt->WorkingData[c][0];
  };

  for (int i = 0; i < N; ++i) {
    if (pProgressDlg && i % 25 == 0)
      pProgressDlg->SetPos(static_cast<int>(static_cast<double>(i) * 100.0 / N + 0.5));
    int s1 = 0, s2 = 0;
    bool bFound = false;
    for (int iTry = 0; iTry < kMaxTries && !bFound; ++iTry) {
      s1 = GetRandomSliceIndex(pCnt);
      s2 = GetRandomSliceIndex(pCnt);
      // Both slices are redrawn when they lie too close together. The difference is formed in 64
      // bits, and a minimum of 0 accepts the first pair.
      bFound = std::llabs(static_cast<long long>(s1) - s2) >= nMinBetween;
    }
    if (!bFound) throw ecError(sPrefix + "Failed trying to achieve minimum inter-slice distance");
    ReadSlice(s1, x);
    ReadSlice(s2, y);
    vRndCorr[i] = CorrelateSlices(x, y);
  }
  if (pProgressDlg) pProgressDlg->SetStatus("Sorting correlations");
  // The sort is part of the result, since RndCorr_Write stores the values in this order.
  vRndCorr.hpsort();
}

// Each group draws nN correlations with replacement and keeps the largest, so the sorted result
// shows how high the best of nN chance comparisons tends to reach. That is what corrects a p-value
// for making nN comparisons at once.
void ecERVM_Compare::RndCorr_GenerateMax(int nN) {
  static const std::string sPrefix = "[ecERVM_Compare::RndCorr_GenerateMax] ";
  if (pParams == nullptr) throw ecError(sPrefix + "Technical error (pParams==NULL)");
  const int G = pParams->nRndCorrMaxN;
  if (G < 1) throw ecError(sPrefix + "Number of correlation groups (nRndCorrMaxN) unspecified");
  if (nN < 1) throw ecError(sPrefix + "Correlation group size (nN) unspecified");
  const int M = vRndCorr.dim();
  if (M < G) throw ecError(sPrefix + "Too few individual random correlations were generated");
  try {
    vRndCorrMax.resize(G);
  } catch (const std::bad_alloc&) {
    throw ecError(sPrefix + "Out of memory (vRndCorrMax)");
  }
  for (int g = 0; g < G; ++g) {
    // -1 is the lower limit of a correlation, so it can stand as the maximum before the first
    // draw.
    float m = -1.0f;
    for (int j = 0; j < nN; ++j) {
      const float v = vRndCorr[Random.IntegerRange(0, M - 1)];
      if (v > m) m = v;
    }
    vRndCorrMax[g] = m;
  }
  vRndCorrMax.hpsort();
}

float ecERVM_Compare::RndCorr_p_Corrected(float r) {
  static const std::string sPrefix = "[ecERVM_Compare::RndCorr_p_Corrected] ";
  const int n = vRndCorrMax.dim();
  if (n < 10) throw ecError(sPrefix + "Random distribution size too small");
  int nCount = 1;
  for (int i = n - 1; i >= 1; --i) {
    if (r > vRndCorrMax[i]) break;
    ++nCount;
  }
  return static_cast<float>(nCount) / static_cast<float>(n);
}

void ecERVM_Compare::RndCorr_Write(const std::string& sFile) {
  static const std::string sPrefix = "[ecERVM_Compare::RndCorr_Write] ";
  if (pParams == nullptr) throw ecError(sPrefix + "Technical error (pParams==NULL)");
  const std::string sHdr = sFile + ".rnd_corr.hdr";
  std::ofstream hdr(sHdr);
  if (!hdr) throw ecError(sPrefix + "Unable to open for write " + sHdr);
  // The count comes from the vector itself and not from pParams, so the header agrees with the
  // binary file even when the set was read from disk.
  const int n = vRndCorr.dim();
  hdr << "<VEXA_RndCorr>\n"
      << "<sRndCorrData>" << sRndCorrData << "</sRndCorrData>\n"
      << "<fMinBetween>" << pParams->fMinBetween << "</fMinBetween>\n"
      << "<fMinToEvt>" << pParams->fMinToEvt << "</fMinToEvt>\n"
      << "<nRndCorr>" << n << "</nRndCorr>\n"
      << "<nRndCorrChan>" << nRndCorrChan << "</nRndCorrChan>\n";

  const std::string sBin = sFile + ".rnd_corr";
  std::ofstream bin(sBin, std::ios::binary | std::ios::trunc);
  if (!bin) throw ecError(sPrefix + "Unable to open for write " + sBin);
  hdr << "<_BINARY_RndCorr>" << 4LL * n << "</_BINARY_RndCorr>\n";
  // Native little-endian single-precision floats, in their sorted order.
  bin.write(reinterpret_cast<const char*>(vRndCorr.data()),
            static_cast<std::streamsize>(n) * static_cast<std::streamsize>(sizeof(float)));
  // Closing flushes the stream, so a late write error shows in the next test. The header gets its
  // closing tag only after that test has passed.
  bin.close();
  if (!bin) throw ecError(sPrefix + "Unable to write " + sBin);
  hdr << "</VEXA_RndCorr>\n";
  hdr.close();
  if (!hdr) throw ecError(sPrefix + "Unable to write " + sHdr);
}

// Loads a pair of files written by RndCorr_Write. The values stay in file order, and vRndCorrMax
// is not rebuilt, so RndCorr_GenerateMax has to run again before p-values refer to the new set.
void ecERVM_Compare::RndCorr_Read(const std::string& sFile, bool bText) {
  static const std::string sPrefix = "[ecERVM_Compare::RndCorr_Read] ";
  const std::string sHdr = sFile + ".rnd_corr.hdr";
  ecXml xml;
  xml.Read(sHdr);  // an unreadable header shows as a missing section
  ecXml section = xml.Sub("VEXA_RndCorr");
  if (section.IsEmpty()) throw ecError(sPrefix + "Missing tag <VEXA_RndCorr> in " + sHdr);
  const std::string sData = section.CharacterData("sRndCorrData");
  const int n = section.GetInt("nRndCorr");
  const int nChan = section.GetInt("nRndCorrChan");

  const std::string sBin = sFile + ".rnd_corr";
  std::ifstream bin(sBin, std::ios::binary);
  if (!bin) throw ecError(sPrefix + "Unable to open for read " + sBin);
  // The announced count must match the file before anything is allocated.
  const long long nBytes = FileSize(bin);
  // 1000 correlations announce 4000 bytes. The product is formed in 64 bits, and a size of -1 from
  // FileSize can never match it.
  const long long nAnnounced = 4LL * n;
  if (n < 0 || nBytes != nAnnounced)
    throw ecError(sPrefix + "Incomplete data read from " + sBin + " (" + sHdr + " announces " +
                  std::to_string(n) + " correlations, " + std::to_string(nAnnounced) +
                  " bytes; the file holds " + std::to_string(nBytes) + ")");
  ecVector<float> v;
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    throw ecError(sPrefix + "Out of memory (vRndCorr)");
  }
  bin.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(nAnnounced));
  if (bin.gcount() != static_cast<std::streamsize>(nAnnounced))
    throw ecError(sPrefix + "Incomplete data read from " + sBin);
  bin.close();
  // Only a pair read whole replaces what the object held.
  vRndCorr = v;
  sRndCorrData = sData;
  nRndCorrChan = nChan;

  if (bText) {
    const std::string sText = sBin + ".txt";
    FILE* f = std::fopen(sText.c_str(), "w");
    if (f == nullptr) throw ecError(sPrefix + "Unable to open for write " + sText);
    bool bOK = true;
    for (int i = 0; i < n; i += 4) bOK = std::fprintf(f, "%e\n", vRndCorr[i]) > 0 && bOK;
    // fclose stands to the left of &&, so the file is closed even after a failed print, and an
    // error while flushing is caught too.
    bOK = std::fclose(f) == 0 && bOK;
    if (!bOK) throw ecError(sPrefix + "Unable to write " + sText);
  }
}

void ecERVM_Compare::RunCase(bool bZero) {
  CompareCase.Initialize();
  CompareCase.MakeCorrelation();
  CompareCase.MakePValuesCorrected();
  CompareCase.NumSignificant(0.05f, bZero);
  CompareCase.WriteResults();
}

void ecERVM_Compare::MakeCase() {
  static const std::string sPrefix = "[ecERVM_Compare::MakeCase] ";
  if (ervm1.m_vpKernel.empty()) throw ecError(sPrefix + "No kernels to compare");
  // Kernels are paired by index alone, so lists of unequal length would run past the end of the
  // shorter one.
  if (ervm1.m_vpKernel.size() != ervm2.m_vpKernel.size())
    throw ecError(sPrefix + "Technical error (numbers of kernels differ)");
  CompareCase.pCompare = this;
  for (std::size_t i = 0; i < ervm1.m_vpKernel.size(); ++i) {
    ecKernel<float>* p1 = ervm1.m_vpKernel[i];
    if (p1 == nullptr || p1->GetpParams() == nullptr)
      throw ecError(sPrefix + "Technical error (pKernel==NULL)");
    if (p1->GetpParams()->nStage <= 0) continue;
    CompareCase.pKernel1 = p1;
    CompareCase.pKernel2 = ervm2.m_vpKernel[i];
    // Both sizes are reset because CompareCase is shared and may still hold a reduced case from
    // MakeCases.
    CompareCase.nK = 0;
    CompareCase.nR = 0;
    RunCase(false);
  }
}

// Steps both sizes down by 2, so each keeps the parity of its maximum. (5, 3) gives (5,3), (5,1),
// (3,3), (3,1), (1,3), (1,1); a maximum below 1 gives an empty list.
std::vector<std::pair<int, int>> ecERVM_Compare::ReducedCases(int kMax, int rMax) {
  std::vector<std::pair<int, int>> v;
  for (int k = kMax; k >= 1; k -= 2)
    for (int r = rMax; r >= 1; r -= 2) v.emplace_back(k, r);
  return v;
}

// Runs a series of shrinking sizes for each second-order kernel with a positive stage; the others
// are skipped.
void ecERVM_Compare::MakeCases() {
  static const std::string sPrefix = "[ecERVM_Compare::MakeCases] ";
  if (ervm1.m_vpKernel.empty()) throw ecError(sPrefix + "No kernels to compare");
  if (ervm1.m_vpKernel.size() != ervm2.m_vpKernel.size())
    throw ecError(sPrefix + "Technical error (numbers of kernels differ)");
  CompareCase.pCompare = this;
  for (std::size_t i = 0; i < ervm1.m_vpKernel.size(); ++i) {
    ecKernel<float>* p1 = ervm1.m_vpKernel[i];
    ecKernel<float>* p2 = ervm2.m_vpKernel[i];
    if (p1 == nullptr || p1->GetpParams() == nullptr || p2 == nullptr)
      throw ecError(sPrefix + "Technical error (pKernel==NULL)");
    const Par_Vtx_Kernel& rec = *p1->GetpParams();
    if (rec.nStage < 1 || rec.nOrder != 2) continue;
    if (p1->m_pParamAvg == nullptr || p2->m_pParamAvg == nullptr)
      throw ecError(sPrefix + "Technical error (m_pParamAvg==NULL)");
    // The smaller size of the two models is the upper limit, so no case asks for more than either
    // average holds. With m_nK of 7 and 5 the series starts at 5.
    const int kMax = std::min(p1->m_pParamAvg->m_nK, p2->m_pParamAvg->m_nK);
    const int rMax = std::min(p1->m_pParamAvg->m_nR, p2->m_pParamAvg->m_nR);
    for (const auto& [k, r] : ReducedCases(kMax, rMax)) {
      CompareCase.pKernel1 = p1;
      CompareCase.pKernel2 = p2;
      CompareCase.nK = k;
      CompareCase.nR = r;
      RunCase(true);
    }
  }
}
