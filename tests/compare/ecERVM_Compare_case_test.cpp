// Comparison cases: two models estimated from two simulated recordings with
// the same kernels (different noise), written as model files, read back by
// the comparison and compared against random correlations of a noise
// recording; plus the case's own arithmetic on hand-filled writers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>

#include "CompareFixture.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"

using namespace comparetest;

namespace {

constexpr double kRate = 100.0;
constexpr int kSamples = 100 * 150;  // 150 s
constexpr int kChan = 24;
// Both ends of the window count: 0.5 s * 100 Hz + 1 = 51 samples.
constexpr int kLen = 51;  // 0 .. 0.5 s

// A small generator with its whole state in one integer, which wraps modulo 2^64. A seed therefore
// gives the same recording on every run, independent of the standard library's own distributions.
struct Lcg {
  std::uint64_t s;
  double Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the upper 53 bits, as many as a double holds exactly, and the divisor is
    // 2^53, so the result lies in [0, 1).
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  double Gauss() {
    // Next can return 0, whose logarithm is minus infinity, so u1 is kept at 1e-12 or more. The
    // two draws happen in the order written, which keeps the sequence reproducible.
    const double u1 = std::max(Next(), 1e-12), u2 = Next();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

// A bell curve over latency that is 1 at dPeak. With peak 0.15 s and width 0.04 s it is 1 at
// sample 15 and about 4e-6 at sample 35.
double Env(int t, double dPeak, double dWidth) {
  const double s = t / kRate - dPeak;
  return std::exp(-(s * s) / (2 * dWidth * dWidth));
}
// Three different channel patterns.
double PatA(int c) { return std::sin(0.7 * c + 0.3); }
double PatB(int c) { return std::cos(1.3 * c); }
double PatI(int c) { return std::sin(2.1 * c + 1.0); }

// The response to A, strong between 0.1 and 0.2 s and gone after 0.35 s.
float RespA(int c, int t) { return static_cast<float>(3.0 * PatA(c) * Env(t, 0.15, 0.04)); }

// A at about 0.9 s intervals, B 0.1 .. 0.4 s after each A; the response to
// B grows an interaction term that shrinks with the separation.
std::unique_ptr<ecContinuous<float>> MakeRecording(std::uint64_t nSeed, double dNoise) {
  // The noise is drawn first and the responses are added on top, so overlapping responses sum. The
  // seed changes both the noise and the event times, while the underlying responses stay the same
  // between recordings.
  Lcg rng{nSeed};
  std::vector<std::vector<float>> data(kChan, std::vector<float>(kSamples, 0.0f));
  for (auto& row : data)
    for (float& x : row) x = static_cast<float>(dNoise * rng.Gauss());
  ecEventList ev;
  // The end at 148.5 s leaves room for the last responses: A falls at sample 14860 at the latest,
  // B at most 40 samples later, and 50 more samples reach 14950, still below kSamples.
  for (double t = 0.5; t < 148.5; t += 0.9) {
    // The jitter is at most 0.1 s either way, so successive A events are between about 0.7 and 1.1
    // s apart.
    const int a = static_cast<int>((t + 0.2 * (rng.Next() - 0.5)) * kRate);
    const double dSep = 0.1 + 0.3 * rng.Next();
    const int b = a + static_cast<int>(dSep * kRate);
    ev.AppendOneEvent(PointEvent("A", a));
    ev.AppendOneEvent(PointEvent("B", b));
    for (int i = 0; i < kLen; ++i)
      for (int c = 0; c < kChan; ++c) {
        data[c][static_cast<std::size_t>(a + i)] += RespA(c, i);
        // The first term is the plain response to B. The second is the interaction, whose factor 2
        // * (1 - dSep / 0.5) falls from 1.6 at a separation of 0.1 s to 0.4 at 0.4 s; this is what
        // the second-order kernel has to pick up.
        data[c][static_cast<std::size_t>(b + i)] +=
            static_cast<float>(2.0 * PatB(c) * Env(i, 0.2, 0.05) +
                               2.0 * (1.0 - dSep / 0.5) * PatI(c) * Env(i, 0.12, 0.04));
      }
  }
  std::vector<std::string> labels;
  for (int c = 0; c < kChan; ++c) labels.push_back("E" + std::to_string(c + 1));
  auto src = std::make_unique<ecMemorySource>(std::move(data), std::move(labels), 1.0 / kRate,
                                              std::move(ev));
  return std::make_unique<ecContinuous<float>>(std::move(src));
}

// Builds the estimation parameters: a first-order kernel for A and one for B and, on request, the
// second-order kernel K_AB. Kernels refer to input variables and basis functions by name, so the
// names here must match each other and the event names in MakeRecording.
ecmlPar_Vtx_VolterraK Block(const std::string& sDir, bool bSecondOrder) {
  ecmlPar_Vtx_VolterraK p;
  for (const char* s : {"A", "B"}) {
    Par_Vtx_InputVariable iv;
    iv.sName = s;
    p.vInputVariable.push_back(iv);
  }
  Par_Vtx_BasisFunctions win;
  win.sName = "win";
  win.sType = "legendre";
  win.fStartLatency = 0.0f;
  win.fStopLatency = 0.5f;
  win.nFunctions = 8;
  win.fThetaCR = 0.001f;
  win.fThetaSNR = 0.0f;
  // Same window and functions as "win", with only the name and fThetaSNR changed, so first-order
  // and second-order kernels cover the same latencies.
  Par_Vtx_BasisFunctions lam = win;
  lam.sName = "lam";
  lam.fThetaSNR = 3.0f;
  Par_Vtx_BasisFunctions sig;
  sig.sName = "sig";
  sig.sType = "legendre";
  // The range of the separations drawn in MakeRecording, 0.1 to 0.4 s.
  sig.fStartLatency = 0.1f;
  sig.fStopLatency = 0.4f;
  sig.nFunctions = 3;
  sig.fKappaThresh = 0.01f;
  p.vBasisFunctions = {win, lam, sig};
  for (const char* s : {"A", "B"}) {
    Par_Vtx_Kernel k;
    k.sName = std::string("K_") + s;
    k.nStage = 1;
    k.nOrder = 1;
    k.vsInputVariable = {s};
    k.vsBasisFunctions = {"win"};
    p.vKernel.push_back(k);
  }
  if (bSecondOrder) {
    Par_Vtx_Kernel k2;
    k2.sName = "K_AB";
    k2.nStage = 2;
    k2.nOrder = 2;
    k2.vsInputVariable = {"A", "B"};
    k2.vsBasisFunctions = {"sig", "lam"};
    k2.vfAnchor = {0.0f};
    p.vKernel.push_back(k2);
  }
  p.fPadding = 0.1f;
  p.bSubtractModel = true;
  p.fCriterionFDM = 1e-3f;
  p.nRepl = 20;
  p.sOutputDir = sDir;
  p.sOutputName = "est";
  return p;
}

// The two model files, a third without the second-order kernel and the
// random correlations of a noise recording, made once for the suite.
class ModelComparison : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Estimating the models is the expensive part, so
  // the tests share these files and must leave them unchanged; only the folder "out" may be
  // emptied.
  static void SetUpTestSuite() {
    // Test runners may run the tests of this suite in parallel processes.
    dir = std::filesystem::temp_directory_path() /
          ("ervm_cmp_ModelComparison_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "out");
    // The steps depend on each other: Initialize ties the engine to the parameters and the
    // recording, the kernels are estimated, their statistics follow, and the finished model is
    // written. The engine gets plain pointers, so the recording and parameters are declared before
    // it and are destroyed after it.
    auto Estimate = [](std::uint64_t nSeed, bool bSecond, const std::string& sName) {
      auto run = MakeRecording(nSeed, 0.5);
      ecmlPar_Vtx_VolterraK par = Block(dir.string() + "/", bSecond);
      ecERVM<float> m;
      m.Initialize(nullptr, &par, run.get());
      m.EstimateKernels();
      m.StatisticsForNonZeroKernels();
      m.WriteCompact((dir / sName).string());
    };
    Estimate(1, true, "m1");
    Estimate(2, true, "m2");
    // This model has no K_AB, which makes it the incompatible partner in the test of Initialize.
    Estimate(3, false, "m3");

    auto noise = MakeRun(20000, kRate, kChan, [](int c, int k) {
      // splitmix64 of the sample's position: independent values.
      std::uint64_t z = static_cast<std::uint64_t>(k) * kChan + static_cast<std::uint64_t>(c) +
                        0x9E3779B97F4A7C15ULL;
      // Each value is computed from channel and sample alone, because k * kChan + c is different
      // for each pair. The noise therefore does not depend on the order in which MakeRun asks for
      // it.
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 - 0.5);
    });
    ecmlPar_Vtx_ExSim par;
    // With this task Initialize reads no model files, so the random correlations can be made from
    // the noise recording alone.
    par.sTask = "RndCorrGenerate";
    par.nRndCorr = 3000;
    par.fMinBetween = 0.2f;
    ecERVM_Compare gen;
    gen.Initialize(&par, nullptr);
    gen.RndCorr_Generate(noise.get());
    gen.RndCorr_Write((dir / "null").string());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  // Parameters for comparing m1 with another model. The model names are relative to sPath, so
  // "../m1" from the folder "out" is the file made in SetUpTestSuite. The final slash of sPath
  // matters, because file names are appended to it directly.
  ecmlPar_Vtx_ExSim Params(const std::string& sModel2 = "m2") const {
    ecmlPar_Vtx_ExSim p;
    p.sPath = (dir / "out").string() + "/";
    p.sTask = "Compare";
    p.sModel1 = "../m1";
    p.sModel2 = "../" + sModel2;
    p.sOutput = "cmp";
    // The number of maxima limits how small a p-value can get: the tests expect 1 / 500 = 0.002 at
    // best.
    p.nRndCorrMaxN = 500;
    p.vfSigma = {0.15f, 0.25f, 0.35f};
    return p;
  }
  static std::set<std::string> Files() {
    std::set<std::string> s;
    for (const auto& e : std::filesystem::directory_iterator(dir / "out"))
      s.insert(e.path().filename().string());
    return s;
  }
  // The tests of this suite share one output folder. A test that compares the full file list must
  // call this first, or files of an earlier test would be counted.
  static void ClearOutput() {
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directories(dir / "out");
  }
  static std::filesystem::path dir;
};
std::filesystem::path ModelComparison::dir;

// Drives one case by hand, in the order it needs: models and random correlations first, then the
// kernel pair, Initialize for the reconstructions, the correlation, and last the p-values computed
// from it. The same case object is then reused with detrending and with an unrelated kernel.
TEST_F(ModelComparison, SameKernelsCorrelateHighlyWhereTheyAreStrong) {
  ecmlPar_Vtx_ExSim par = Params();
  ecERVM_Compare cmp;
  cmp.Initialize(&par, nullptr);
  cmp.RndCorr_Read((dir / "null").string(), false);
  ASSERT_EQ(cmp.vRndCorr.dim(), 3000);
  ASSERT_EQ(cmp.ervm1.m_vpKernel.size(), 3u);

  ecERVM_Compare_Case& cc = cmp.CompareCase;
  cc.pKernel1 = cmp.ervm1.m_vpKernel[0];
  cc.pKernel2 = cmp.ervm2.m_vpKernel[0];
  cc.Initialize();
  // A first-order kernel has no separation, so its data take a single slot in the first dimension.
  ASSERT_EQ(cc.avgH1.nSigma, 1);
  ASSERT_EQ(cc.avgH1.nChan, kChan);
  ASSERT_EQ(cc.avgH1.nSamp, kLen);
  EXPECT_EQ(cc.avgH1.psChannel[2], "E3");
  EXPECT_EQ(cc.avgH1.fSampRate, 100.0f);
  EXPECT_EQ(cc.avgH1.fStartLat, 0.0f);
  // Both reconstructions carry the response to A.
  for (ecAvgWriter2* w : {&cc.avgH1, &cc.avgH2})
    for (int c = 0; c < kChan; ++c) EXPECT_NEAR(w->p3fData[0][c][15], RespA(c, 15), 0.4f) << c;
  cc.MakeCorrelation();
  cc.MakePValuesCorrected();
  EXPECT_EQ(cc.nDOF, ecERVM_Compare_Case::GroupSize(cc.pKernel1->m_pParamAvg->DegreesOfFreedom(),
                                                    cc.pKernel2->m_pParamAvg->DegreesOfFreedom()));
  EXPECT_GE(cc.nDOF, 1);
  ASSERT_EQ(cmp.vRndCorrMax.dim(), 500);
  const int nSig = cc.NumSignificant(0.05f, false);
  EXPECT_EQ(cc.nSignificant, nSig);
  for (int k = 0; k < kLen; ++k) {
    const float r = cc.avgCorr.p3fData[0][0][k];
    const float p = cc.avgPCorr.p3fData[0][0][k];
    // Samples 10 to 20 are 0.1 to 0.2 s, where RespA is strong. Outside this range the noise can
    // dominate, so nothing is required there.
    if (k >= 10 && k <= 20) {
      EXPECT_GT(r, 0.95f) << "latency " << k << ", nDOF " << cc.nDOF;
      EXPECT_FLOAT_EQ(p, 1.0f / 500.0f) << "latency " << k;
    }
  }
  // The 11 latencies from 10 to 20 must be significant; others may be too.
  EXPECT_GE(nSig, 11);

  // Detrended, every reconstructed channel loses its mean and its slope.
  par.bDetrendAndBaseline = true;
  // The case sees the changed flag through the parameter pointer, but the data already
  // reconstructed do not change. Initialize has to run again to apply it.
  cc.pKernel2 = cmp.ervm2.m_vpKernel[0];
  cc.Initialize();
  for (ecAvgWriter2* w : {&cc.avgH1, &cc.avgH2})
    for (int c = 0; c < kChan; ++c) {
      double dSum = 0, dMoment = 0, dAbs = 0;
      for (int k = 0; k < kLen; ++k) {
        const double x = w->p3fData[0][c][k];
        dSum += x;
        // The latency is centred on (51 - 1) / 2 = 25, so a remaining slope shows up in this sum
        // and a constant offset does not. The limits below scale with dAbs because rounding in
        // float leaves a remainder in proportion to the data.
        dMoment += (k - (kLen - 1) / 2.0) * x;
        dAbs += std::fabs(x);
      }
      EXPECT_LT(std::fabs(dSum), 1e-4 * dAbs * kLen) << c;
      EXPECT_LT(std::fabs(dMoment), 1e-4 * dAbs * kLen * kLen) << c;
    }
  par.bDetrendAndBaseline = false;

  // Control: the response to A against the response to B, whose channel
  // pattern is unrelated; nothing is significant where both are strong.
  cc.pKernel2 = cmp.ervm2.m_vpKernel[1];
  // Replacing a kernel pointer leaves the old results in place, so the reconstruction, the
  // correlation and the p-values have to be redone in this order.
  cc.Initialize();
  cc.MakeCorrelation();
  cc.MakePValuesCorrected();
  cc.NumSignificant(0.05f, false);
  for (int k = 10; k <= 20; ++k) {
    EXPECT_LT(std::fabs(cc.avgCorr.p3fData[0][0][k]), 0.5f) << "latency " << k;
    EXPECT_GT(cc.avgPCorr.p3fData[0][0][k], 0.05f) << "latency " << k;
  }
}

// Compares the complete set of file names, so a missing file and an extra one both fail. The two
// first-order kernels give 8 files each, K_AB gives 12 + 4, and three summaries make 35.
TEST_F(ModelComparison, MakeCaseWritesEveryEstimatedKernelWithEverythingKept) {
  ClearOutput();
  ecmlPar_Vtx_ExSim par = Params();
  ecERVM_Compare cmp;
  cmp.Initialize(&par, nullptr);
  cmp.RndCorr_Read((dir / "null").string(), false);
  cmp.MakeCase();
  std::set<std::string> expected;
  for (const char* k : {"K_A", "K_B"})
    for (const char* w : {"_H1", "_H2", "_CORR", "_SIGCOR"})
      for (const char* e : {".bin", ".bin.vexa_hdr"})
        expected.insert(std::string("cmp_") + k + "_R0K0" + w + e);
  // The reconstructions of the second-order kernel go to one file per separation, named in
  // milliseconds: 0.15 s becomes "_150ms". Its correlations and significances stay in one file for
  // the three separations.
  for (const char* w : {"_H1", "_H2"})
    for (const char* s : {"_150ms", "_250ms", "_350ms"})
      for (const char* e : {".bin", ".bin.vexa_hdr"})
        expected.insert(std::string("cmp_K_AB_R0K0") + w + s + e);
  for (const char* w : {"_CORR", "_SIGCOR"})
    for (const char* e : {".bin", ".bin.vexa_hdr"})
      expected.insert(std::string("cmp_K_AB_R0K0") + w + e);
  for (const char* k : {"K_A", "K_B", "K_AB"})
    expected.insert(std::string("cmp_") + k + "_R0K0_SUMMARY.txt");
  EXPECT_EQ(Files(), expected);

  // The last case is K_AB: its significance file holds -log10 of the p-values.
  const ecERVM_Compare_Case& cc = cmp.CompareCase;
  ASSERT_EQ(cc.avgPCorr.nSigma, 3);
  const std::string sSig = Slurp(par.sPath + "cmp_K_AB_R0K0_SIGCOR.bin");
  // Three separations of 51 samples as 4-byte floats: 612 bytes.
  ASSERT_EQ(sSig.size(), 4u * 3u * kLen);
  std::vector<float> v(3 * kLen);
  std::memcpy(v.data(), sSig.data(), sSig.size());
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < kLen; ++k) {
      const float f = v[static_cast<std::size_t>(s * kLen + k)];
      // Exact equality holds because the writer's own data were converted in place before writing.
      // After MakeCase, avgPCorr therefore holds significances and no longer p-values.
      EXPECT_EQ(f, cc.avgPCorr.p3fData[s][0][k]);
      EXPECT_GE(f, 0.0f);
      // The smallest p-value of 1 / 500 gives the largest significance, log10(500), about 2.7; the
      // small margin allows for float rounding.
      EXPECT_LE(f, std::log10(500.0f) + 1e-5f);
    }
  const std::string sSummary = Slurp(par.sPath + "cmp_K_A_R0K0_SUMMARY.txt");
  const std::string sHead =
      "<VEXA_ERVM_Compare_Case>\n<Generic>\n<nKMax>0</nKMax><nRMax>0</nRMax>\n"
      "<fAlpha>0.05</fAlpha>\n<nDOF>";
  // A result of 0 from rfind with start position 0 means that the text begins with sHead. Both
  // limits are 0 in it, which stands for a case with nothing left out.
  EXPECT_EQ(sSummary.rfind(sHead, 0), 0u) << sSummary;
  EXPECT_NE(sSummary.find("</nSignificant>\n</Generic>\n<ecmlPar_Vtx_ExSim>"), std::string::npos)
      << sSummary;
  EXPECT_NE(sSummary.find("<sOutput>cmp</sOutput>"), std::string::npos) << sSummary;
  // The closing tag has 25 characters, and the line breaks around it make 27.
  EXPECT_EQ(sSummary.substr(sSummary.size() - 27), "\n</VEXA_ERVM_Compare_Case>\n");
}

TEST_F(ModelComparison, MakeCasesRunsTheReducedGridOfSecondOrderKernelsOnly) {
  ClearOutput();
  ecmlPar_Vtx_ExSim par = Params();
  par.bDetrendAndBaseline = true;
  ecERVM_Compare cmp;
  cmp.Initialize(&par, nullptr);
  cmp.RndCorr_Read((dir / "null").string(), false);
  const ecParamAvg& a = *cmp.ervm1.m_vpKernel[2]->m_pParamAvg;
  const ecParamAvg& b = *cmp.ervm2.m_vpKernel[2]->m_pParamAvg;
  // A reduced case is applied to both models, so the grid starts from the smaller of the two
  // counts.
  const int kMax = std::min(a.m_nK, b.m_nK), rMax = std::min(a.m_nR, b.m_nR);
  ASSERT_GE(kMax, 1);
  ASSERT_GE(rMax, 1);
  ASSERT_GE(ecERVM_Compare::ReducedCases(kMax, rMax).size(), 2u);
  cmp.MakeCases();
  std::set<std::string> summaries;
  for (const std::string& s : Files()) {
    // The first-order kernels K_A and K_B must leave no files here.
    EXPECT_EQ(s.rfind("cmp_K_AB_R", 0), 0u) << s;
    if (s.find("_SUMMARY.txt") != std::string::npos) summaries.insert(s);
  }
  std::set<std::string> expected;
  // The pairs hold the number of terms first and the number of vectors second, whereas the file
  // names put R before K.
  for (const auto& [k, r] : ecERVM_Compare::ReducedCases(kMax, rMax))
    expected.insert("cmp_K_AB_R" + std::to_string(r) + "K" + std::to_string(k) + "_SUMMARY.txt");
  EXPECT_EQ(summaries, expected);
  const auto first = ecERVM_Compare::ReducedCases(kMax, rMax).front();
  const std::string sSummary = Slurp(par.sPath + "cmp_K_AB_R" + std::to_string(first.second) + "K" +
                                     std::to_string(first.first) + "_SUMMARY.txt");
  EXPECT_NE(sSummary.find("\n<nKMax>" + std::to_string(first.first) + "</nKMax><nRMax>" +
                          std::to_string(first.second) + "</nRMax>\n"),
            std::string::npos)
      << sSummary;
  EXPECT_NE(sSummary.find("<bDetrendAndBaseline>1</bDetrendAndBaseline>"), std::string::npos)
      << sSummary;
  // The last case (fewest terms and vectors) blanks every point it does not find
  // significant in the correlations and in both reconstructions.
  const ecERVM_Compare_Case& cc = cmp.CompareCase;
  // The case object keeps the state of the last pair processed, so its data can be checked without
  // reading files back.
  const auto last = ecERVM_Compare::ReducedCases(kMax, rMax).back();
  EXPECT_EQ(cc.nK, last.first);
  EXPECT_EQ(cc.nR, last.second);
  int nSig = 0;
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < kLen; ++k) {
      // Converted to -log10(p) by the writing.
      if (cc.avgPCorr.p3fData[s][0][k] >= -std::log10(0.05f)) {
        // The level 0.05 corresponds to a significance of about 1.301, and a larger significance
        // means a smaller p-value, so the comparison points the other way. Points kept here are
        // counted and compared with nSignificant below.
        ++nSig;
        continue;
      }
      EXPECT_EQ(cc.avgCorr.p3fData[s][0][k], 0.0f);
      for (int c = 0; c < kChan; ++c) {
        EXPECT_EQ(cc.avgH1.p3fData[s][c][k], 0.0f);
        EXPECT_EQ(cc.avgH2.p3fData[s][c][k], 0.0f);
      }
    }
  EXPECT_EQ(nSig, cc.nSignificant);
  // The interaction is strong at the short separations.
  EXPECT_GT(cc.nSignificant, 5);
}

TEST_F(ModelComparison, InitializeReadsAndChecksBothModels) {
  struct Case {
    const char* sWhat;
    std::string sModel2;
    std::string sExpected;  // start of the message
  };
  const std::vector<Case> cases = {
      {"missing file", "nothing", "[ecERVM<T>::ReadCompact] Unable to open file "},
      {"other kernels", "m3", "[ecERVM<T>::CheckCompatibility] "},
  };
  for (const Case& c : cases) {
    ecmlPar_Vtx_ExSim par = Params(c.sModel2);
    ecERVM_Compare cmp;
    const std::string s = ErrorOf([&] { cmp.Initialize(&par, nullptr); });
    // Only the start of the message is compared, because the rest depends on the path or on the
    // difference found.
    EXPECT_EQ(s.rfind(c.sExpected, 0), 0u) << c.sWhat << ": " << s;
  }
  // The random-correlation tasks read no model.
  for (const char* sTask : {"RndCorrGenerate", "RndCorrTest"}) {
    // "nothing" names no file, so Initialize succeeding shows that these tasks do not try to open
    // it.
    ecmlPar_Vtx_ExSim par = Params("nothing");
    par.sTask = sTask;
    ecERVM_Compare cmp;
    cmp.Initialize(&par, nullptr);
    EXPECT_TRUE(cmp.ervm1.m_vpKernel.empty());
    EXPECT_EQ(ErrorOf([&] { cmp.MakeCase(); }), "[ecERVM_Compare::MakeCase] No kernels to compare");
    EXPECT_EQ(ErrorOf([&] { cmp.MakeCases(); }),
              "[ecERVM_Compare::MakeCases] No kernels to compare");
  }
  ecERVM_Compare cmp;
  EXPECT_EQ(ErrorOf([&] { cmp.Initialize(nullptr, nullptr); }),
            "[ecERVM_Compare::Initialize] Technical error (pParams==NULL)");
}

TEST_F(ModelComparison, CasesRefuseKernelsThatDoNotFitTheData) {
  ecmlPar_Vtx_ExSim par = Params();
  ecERVM_Compare cmp;
  cmp.Initialize(&par, nullptr);
  ecERVM_Compare_Case& cc = cmp.CompareCase;
  const std::string sPre = "[ecERVM_Compare_Case::InitializeData] ";
  // A second-order kernel needs the separations to compare it at.
  par.vfSigma.clear();
  EXPECT_EQ(ErrorOf([&] { cc.InitializeData(cc.avgH1, cmp.ervm1.m_vpKernel[2]); }),
            sPre + "No event separations (vfSigma) specified");
  // An engine laid out on other channels than the data is never read past.
  cmp.ervm1.m_Segments.nChan = kChan - 1;
  // The kernel comes from the second model and still has 24 channels, while the expected count of
  // 23 is taken from the first engine's m_Segments.
  EXPECT_EQ(ErrorOf([&] { cc.InitializeData(cc.avgH1, cmp.ervm2.m_vpKernel[0]); }),
            sPre + "Kernel K_A holds 24 channels; the data hold 23");
  // Restored so that the next check fails for its own reason, the random correlations that were
  // not read, and not because of the channel count.
  cmp.ervm1.m_Segments.nChan = kChan;
  // Without random correlations there are no maxima to compare with.
  EXPECT_EQ(ErrorOf([&] { cmp.MakeCase(); }),
            "[ecERVM_Compare::RndCorr_GenerateMax] Too few individual random correlations were "
            "generated");
}

TEST(CompareCase, GroupSizeIsTheRoundedMeanOfTheEffectiveParameters) {
  struct Case {
    float d1, d2;
    int n;
  };
  for (const Case& c :
       {Case{3.0f, 4.0f, 4}, Case{4.0f, 3.0f, 4}, Case{1.0f, 1.0f, 1}, Case{2.9f, 3.0f, 3},
        Case{2.5f, 3.4f, 3}, Case{6.0f, 8.0f, 7}, Case{0.0f, 0.0f, 0}, Case{NAN, 1.0f, 0}})
    EXPECT_EQ(ecERVM_Compare_Case::GroupSize(c.d1, c.d2), c.n) << c.d1 << ", " << c.d2;
}

TEST(CompareCase, ReducedGridAndItsNames) {
  // Kernels with 4 and 3 terms and 5 and 5 latency basis vectors.
  const auto grid = ecERVM_Compare::ReducedCases(std::min(4, 3), std::min(5, 5));
  const std::vector<std::pair<int, int>> kr = {{3, 5}, {3, 3}, {3, 1}, {1, 5}, {1, 3}, {1, 1}};
  EXPECT_EQ(grid, kr);
  ecmlPar_Vtx_ExSim par;
  par.sPath = "/results/";
  par.sOutput = "cmp";
  par.sTask = "RndCorrTest";
  ecERVM_Compare cmp;
  cmp.Initialize(&par, nullptr);
  Par_Vtx_Kernel rec;
  rec.sName = "K_AB";
  ecKernel02<float> k;
  k.m_pPar = &rec;
  cmp.CompareCase.pKernel1 = &k;
  std::vector<std::string> names;
  for (const auto& [nK, nR] : grid) {
    cmp.CompareCase.nK = nK;
    cmp.CompareCase.nR = nR;
    names.push_back(cmp.CompareCase.ResultBase());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"/results/cmp_K_AB_R5K3", "/results/cmp_K_AB_R3K3",
                                             "/results/cmp_K_AB_R1K3", "/results/cmp_K_AB_R5K1",
                                             "/results/cmp_K_AB_R3K1", "/results/cmp_K_AB_R1K1"}));
  // A kernel name from a model file cannot lead out of the output folder.
  rec.sName = "../../etc/K";
  // Zero for both counts appears as "R0K0" in the name, the same suffix MakeCase writes. The
  // slashes of the kernel name turn into underscores, while the slash of sPath stays.
  cmp.CompareCase.nK = cmp.CompareCase.nR = 0;
  EXPECT_EQ(cmp.CompareCase.ResultBase(), "/results/cmp_.._.._etc_K_R0K0");
  k.m_pPar = nullptr;
}

// A case whose writers are filled by hand: 2 separations, 3 channels, 3 samples.
struct HandCase : ::testing::Test {
  ecERVM_Compare_Case cc;
  void SetUp() override {
    for (ecAvgWriter2* w : {&cc.avgH1, &cc.avgH2}) {
      // The values 1 + s + c + k run from 1 to 6 and are never 0, so a blanked point cannot be
      // confused with an original one.
      w->Initialize(2, 3, 3, 100.0f, 0.0f);
      for (int s = 0; s < 2; ++s)
        for (int c = 0; c < 3; ++c)
          for (int k = 0; k < 3; ++k) w->p3fData[s][c][k] = static_cast<float>(1 + s + c + k);
    }
    cc.avgCorr.Initialize(2, 1, 3, 100.0f, 0.0f);
    cc.avgPCorr.Initialize(2, 1, 3, 100.0f, 0.0f);
    // The entries sit on and just beside the level: 0.05 equals it and 0.0500001 is slightly
    // above, still a different value in float.
    const float p[2][3] = {{0.05f, 0.0500001f, 0.01f}, {1.0f, 0.002f, 0.5f}};
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < 3; ++k) {
        cc.avgCorr.p3fData[s][0][k] = 0.5f;
        cc.avgPCorr.p3fData[s][0][k] = p[s][k];
      }
  }
};

TEST_F(HandCase, PValuesAtTheLevelCountAsSignificant) {
  // The points 0.05, 0.01 and 0.002 pass, since equality counts. At the level 0.01 only 0.01 and
  // 0.002 remain.
  EXPECT_EQ(cc.NumSignificant(0.05f, false), 3);
  EXPECT_EQ(cc.fAlpha, 0.05f);
  EXPECT_EQ(cc.avgCorr.p3fData[1][0][0], 0.5f);  // nothing blanked
  EXPECT_EQ(cc.NumSignificant(0.01f, false), 2);
  EXPECT_EQ(cc.fAlpha, 0.01f);
}

TEST_F(HandCase, BlankingClearsTheOtherPointsEverywhere) {
  EXPECT_EQ(cc.NumSignificant(0.05f, true), 3);
  // The pattern follows from the p-values of SetUp at the level 0.05. One flag per separation and
  // latency decides for the correlation and for the three channels of both reconstructions.
  const bool bKept[2][3] = {{true, false, true}, {false, true, false}};
  for (int s = 0; s < 2; ++s)
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(cc.avgCorr.p3fData[s][0][k], bKept[s][k] ? 0.5f : 0.0f) << s << k;
      for (int c = 0; c < 3; ++c) {
        const float f = bKept[s][k] ? static_cast<float>(1 + s + c + k) : 0.0f;
        EXPECT_EQ(cc.avgH1.p3fData[s][c][k], f);
        EXPECT_EQ(cc.avgH2.p3fData[s][c][k], f);
      }
    }
}

TEST_F(HandCase, SignificanceIsMinusLog10OfP) {
  cc.ConvertP2Sig(cc.avgPCorr);
  // For example, p = 1 gives 0, p = 0.01 gives 2, and p = 0.002 gives 2.69897. The conversion
  // overwrites its argument, so calling it twice would take the logarithm of significances.
  const float sig[2][3] = {{1.30103f, 1.30103f, 2.0f}, {0.0f, 2.69897f, 0.30103f}};
  for (int s = 0; s < 2; ++s)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(cc.avgPCorr.p3fData[s][0][k], sig[s][k], 1e-5f);
}

TEST(CompareCase, RefusesWhatItCannotCompare) {
  ecmlPar_Vtx_ExSim par;
  par.sTask = "RndCorrTest";
  par.sPath = "/no/such/folder/";
  ecERVM_Compare cmp;
  cmp.Initialize(&par, nullptr);
  ecERVM_Compare_Case& cc = cmp.CompareCase;
  // An object of the base class is neither a first-order nor a second-order kernel, so there is no
  // way to reconstruct data from it.
  ecKernel<float> plain;
  EXPECT_EQ(ErrorOf([&] { cc.InitializeData(cc.avgH1, &plain); }),
            "[ecERVM_Compare_Case::InitializeData] Unsuppported kernel type");
  EXPECT_EQ(ErrorOf([&] { cc.InitializeData(cc.avgH1, nullptr); }),
            "[ecERVM_Compare_Case::InitializeData] Technical error (pKernel==NULL)");
  // The extension is added by WriteSummary itself, so callers pass the name without ".txt".
  EXPECT_EQ(ErrorOf([&] { cc.WriteSummary("/no/such/folder/x"); }),
            "[ecERVM_Compare_Case::WriteSummary] Unable to open file /no/such/folder/x.txt");
}

}  // namespace
