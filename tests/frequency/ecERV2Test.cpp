// Two-event frequency-domain estimator: trial search, timings, design matrix,
// pseudo-inverse, spectra, solved responses and the written averages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "FrequencyFixture.h"
#include "frequency/ecERV2.h"

using namespace freqtest;
using cd = std::complex<double>;

// A copy would share the arrays that Free releases, and both objects would then release them.
// Checking at compile time stops the build as soon as someone makes the class copyable.
static_assert(!std::is_copy_constructible_v<ecERV2>, "an estimator owns its arrays");
static_assert(!std::is_copy_assignable_v<ecERV2>, "an estimator owns its arrays");

namespace {

// The response must end inside the trial window, which runs 30 samples past the second event. With
// 20 samples the later response ends 11 samples before the window does, so nothing is cut off.
constexpr int kLen = 20;  // response length in samples

// Known responses per channel: event 0 a damped half wave, event 1 a full wave.
double Truth0(int c, int t) {
  // The two channels differ in size and sign, so swapped or mixed channels cannot pass the
  // comparisons. The channel index must be 0 or 1.
  const double amp[2] = {4.0, -1.5};
  // Using t + 1 over kLen + 1 keeps both end samples off zero: the sine would vanish at t = -1 and
  // t = 20, just outside the response. Channel 0 starts at 4 sin(pi / 21), about 0.6.
  return amp[c] * std::sin(std::numbers::pi * (t + 1) / (kLen + 1)) * std::exp(-t / 10.0);
}
double Truth1(int c, int t) {
  const double amp[2] = {2.5, 3.0};
  // The fade runs from 1 at t = 0 to 0.05 at t = 19. The conversion to double matters, because t /
  // kLen in integers would be 0 for each of these t.
  return amp[c] * std::sin(2.0 * std::numbers::pi * (t + 1) / (kLen + 1)) *
         (1.0 - t / double(kLen));
}

// Trials 100 samples apart: "A" at the trial's base, "B" the trial's interval
// later; each channel carries a constant offset that the baseline removes,
// and both responses overlap. An "End" event closes the list.
struct Design {
  // Owns the recording. The estimator keeps just the raw pointer given to Initialize, so the tests
  // declare the Design before the estimator and it outlives it.
  std::unique_ptr<ecContinuous<float>> pCnt;
  std::vector<int> vBase;
  // Samples from the first to the second event, positive here. The estimator works with event 0
  // minus event 1, so its intervals are the negatives of these.
  std::vector<int> vIntervals;
};

// sMid, when given, names an extra event one sample after "A" in every trial.
Design MakeDesign(const std::vector<int>& vIntervals, const std::string& s0 = "A",
                  const std::string& s1 = "B", const std::string& sMid = "") {
  Design d;
  d.vIntervals = vIntervals;
  const int nJ = static_cast<int>(vIntervals.size());
  // Twelve trials give 1450 samples per channel. The last trial then starts at 1200 and its window
  // ends well before the recording does, so no trial is lost at the edge.
  auto data = Zeros(2, 100 * (nJ + 2) + 50);
  // The offset is not harmless if it stays in: the window is shorter than the transform, so a
  // constant becomes a box after zero padding and leaks into the solved bins.
  const float fOffset[2] = {7.5f, -2.0f};
  std::vector<ecEvent> ev;
  for (int j = 0; j < nJ; ++j) {
    const int b = 100 + 100 * j;
    d.vBase.push_back(b);
    ev.push_back(Ev(s0, b));
    // One sample after the first event is still before the second, since the shortest interval
    // used with this option is 3. The events therefore go into the list in time order.
    if (!sMid.empty()) ev.push_back(Ev(sMid, b + 1));
    ev.push_back(Ev(s1, b + vIntervals[j]));
    for (int c = 0; c < 2; ++c)
      for (int t = 0; t < kLen; ++t) {
        // Both lines add instead of assigning, because the responses overlap. At an interval of 3
        // samples, 17 of the 20 samples hold the sum of the two.
        data[c][b + t] += static_cast<float>(Truth0(c, t));
        data[c][b + vIntervals[j] + t] += static_cast<float>(Truth1(c, t));
      }
  }
  // A run counts as a trial just when another event follows it, as the dropped-runs test below
  // shows. Without this event the last trial would be missing and m_nJ would be 11 instead of 12.
  ev.push_back(Ev("End", 100 * (nJ + 1) + 20));
  for (int c = 0; c < 2; ++c)
    for (float& x : data[c]) x += fOffset[c];
  d.pCnt = MakeRecording(std::move(data), ev);
  return d;
}

// Each interval from 3 to 14 occurs once. The variation is what makes the two events' columns
// independent, so their responses can be told apart. The longest window is 10 + 14 + 31 = 55
// samples and fits a transform of 64.
const std::vector<int> kJittered = {3, 8, 13, 5, 10, 14, 4, 9, 12, 6, 11, 7};

void Configure(ecERV2& erv, ecContinuous<float>* pCnt, int nN, int nFreqMax, int nD = 0) {
  erv.Initialize(pCnt, nullptr);
  erv.m_vsSequence = {"A", "B"};
  // These are positions within m_vsSequence, not event numbers in the recording. They coincide
  // here because the sequence holds just the two modelled events.
  erv.m_viEventPair = {0, 1};
  erv.m_fTrialStart = -0.01f;  // 10 samples of baseline
  // Counted from the last event of the sequence, with the end sample included: 30 ms at 1000 Hz
  // makes a window of 10 + interval + 31 samples.
  erv.m_fTrialEnd = 0.03f;
  // An exclusive upper bound: bins 1 to nFreqMax - 1 are solved. It may be at most half the
  // transform length, so 32 is accepted for 64 points and 33 is refused.
  erv.m_nFreqMax = nFreqMax;
  erv.SetNMax(nN);
  erv.SetD(nD);
  // Relative to the largest singular value of the same bin. Values at or below this fraction of it
  // are left out of the pseudo-inverse.
  erv.SetEpsilon(1e-5);
}

// Everything up to the solved A parameters.
void Solve(ecERV2& erv, bool b00, bool b01, bool b10, bool b11) {
  // The order matters. The timings need the trial count, the pseudo-inverses need the timings and
  // the switches, and CalcA needs both the pseudo-inverses and the spectra.
  erv.PopulateTrials();
  erv.SetTimings2();
  erv.AssignBeta(b00, b01, b10, b11);
  erv.CalcQpinv();
  // The spectra depend on trials and timings but not on the model switches, so changing the
  // switches calls for a new CalcQpinv but not for a new CalcY.
  erv.CalcY();
  erv.CalcA();
}

// The factor MakeKernel1 documents: the last solved bin's reciprocal
// condition number relative to the largest.
double DocumentedScale(const ecERV2& erv) {
  // m_W holds the singular values of the matrix decomposed last, largest first, so this must run
  // while that is the last solved bin. If its ratio were 0.2 and the best bin's 0.5, the factor
  // would be 0.4. With m_dMaxRCN at 0 the division has no meaning, which is why the callers make
  // sure that bins were solved.
  return (erv.m_W[erv.m_nA - 1][0] / erv.m_W[0][0]) / erv.m_dMaxRCN;
}

double MaxAbs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

}  // namespace

TEST(ecERV2Recovery, TwoOverlappingResponsesAtJitteredIntervalsAreRecoveredInTheWrittenAverages) {
  Design d = MakeDesign(kJittered);
  const int nN = 64;
  ecERV2 erv;
  // Delaying a response multiplies its spectrum by a phase factor, and since window and padding
  // fill 64 points without wrapping, each bin gives twelve exact equations for two unknowns. The
  // fit should therefore return the truth up to float rounding.
  Configure(erv, d.pCnt.get(), nN, nN / 2);
  Solve(erv, true, false, true, false);
  ASSERT_EQ(erv.m_nJ, 12);
  ASSERT_EQ(erv.m_nA, 2);
  ASSERT_GT(erv.m_dMaxRCN, 0.0);
  const double s = DocumentedScale(erv);
  ASSERT_GT(s, 0.0);
  // The last bin can itself be the best conditioned one, which makes the factor exactly 1. The
  // small margin leaves room for rounding in the two divisions.
  ASSERT_LE(s, 1.0 + 1e-12);

  TempDir dir;
  erv.MakeKernels(dir / "erv");
  EXPECT_EQ(erv.m_sName, dir / "erv");

  for (int e = 0; e < 2; ++e) {
    const std::string sBase = dir / (e == 0 ? "erv_A" : "erv_B");
    const auto vFile = ReadAverageData(sBase + ".bin", 2, nN);
    ASSERT_EQ(vFile.size(), 2u) << sBase;
    const std::string sHdr = ReadAll(sBase + ".bin.vexa_hdr");
    EXPECT_NE(sHdr.find("<NumChans>2</NumChans>"), std::string::npos);
    // The written length is the transform length, not the 20 samples of the response or the length
    // of a trial window.
    EXPECT_NE(sHdr.find("<NumSlices>64</NumSlices>"), std::string::npos);
    EXPECT_NE(sHdr.find("<SampleRate>1000</SampleRate>"), std::string::npos);
    // Lag 0 is the event itself. The 10 baseline samples of the trial window do not appear in the
    // written average.
    EXPECT_NE(sHdr.find("<PreStim>0</PreStim>"), std::string::npos);
    EXPECT_NE(sHdr.find("<Name>Ch1</Name>"), std::string::npos);
    EXPECT_NE(sHdr.find("<Name>Ch2</Name>"), std::string::npos);
    for (int c = 0; c < 2; ++c) {
      std::vector<double> vTruth(kLen);
      for (int t = 0; t < kLen; ++t) vTruth[t] = e == 0 ? Truth0(c, t) : Truth1(c, t);
      // Bin 0 and the Nyquist bin are never solved, so the written response
      // is the truth without its mean and alternating part, times s.
      const std::vector<double> vExpect = WithoutMeanAndNyquist(vTruth, nN);
      // The tolerance shrinks with the scale and grows with the response, so a small s cannot make
      // the check pass by itself. The loop covers all 64 lags: beyond lag 20 the expected value is
      // not zero, because removing the mean of the padded series shifts those lags as well.
      const double tol = 1e-4 * s * MaxAbs(vTruth);
      for (int t = 0; t < nN; ++t)
        EXPECT_NEAR(vFile[c][t], s * vExpect[t], tol)
            << "event " << e << " channel " << c << " lag " << t;
    }
  }
}

TEST(ecERV2Recovery, FixedIntervalUsesPeriodFourAndStillFitsTheTrialSpectra) {
  // Eight trials at interval 7 hold the same samples relative to their windows. Their spectra
  // therefore agree, and a matrix of rank one is enough to reproduce them although the single
  // responses cannot be separated.
  Design d = MakeDesign(std::vector<int>(8, 7));
  const int nN = 64;
  ecERV2 erv;
  Configure(erv, d.pCnt.get(), nN, nN / 2, 1);
  Solve(erv, true, true, true, false);
  // One first-order column for event 0, one interval harmonic for it because D is 1, and one
  // first-order column for event 1.
  ASSERT_EQ(erv.m_nA, 3);
  // Above the diagonal stands the largest interval, below it the smallest. With a single interval
  // value both are -7.
  EXPECT_EQ(erv.m_p2iMaxMinIEI[0][1], -7);
  EXPECT_EQ(erv.m_p2iMaxMinIEI[1][0], -7);

  // One interval value: P = 4 (hi - lo) + 4 = 4.
  const int f = 5;
  // The first factor places event 0 ten samples into the window. The second is the first harmonic
  // of the interval -7 over period 4, an angle of 3.5 pi. The period stays above zero because of
  // the added 4, even when the range is empty.
  for (int j = 0; j < erv.m_nJ; ++j) {
    const cd expect = Phase(-2.0 * std::numbers::pi * 10 * f / nN) *
                      Phase(-2.0 * std::numbers::pi * 1 * (-7) / 4.0);
    // The harmonic argument counts from 0, so 0 asks for the first harmonic.
    const cd got = erv.Q2(f, j, 0, 1, 0);
    EXPECT_NEAR(std::abs(got - expect), 0.0, 1e-12);
  }
  // Every column is a multiple of the first, yet the truncated solution still
  // reproduces every trial's spectrum.
  for (int fb : {1, 5, 17, nN / 2 - 1}) {
    erv.SetQ(fb);
    double dMax = 0.0, dErr = 0.0;
    for (int c = 0; c < erv.m_nChan; ++c)
      for (int j = 0; j < erv.m_nJ; ++j) {
        cd fit;
        // One row of the design matrix times the solved parameters is the model's spectrum for
        // that trial and channel.
        for (int a = 0; a < erv.m_nA; ++a) fit += erv.m_Q[j][a] * erv.m_p3cA[c][fb][a];
        const cd y = erv.m_p3cY[c][fb][j];
        // A NaN must be caught here, since std::max keeps its first argument when the comparison
        // with NaN is false, and the error below would look like 0.
        ASSERT_TRUE(std::isfinite(fit.real()) && std::isfinite(fit.imag()));
        dMax = std::max(dMax, std::abs(y));
        dErr = std::max(dErr, std::abs(fit - y));
      }
    // Makes sure that the relative bound on the next line is measured against real signal and not
    // against rounding noise.
    EXPECT_GT(dMax, 1e-3) << "bin " << fb;
    EXPECT_LT(dErr, 1e-5 * dMax) << "bin " << fb;
  }
}

TEST(ecERV2Kernels, ColumnLayoutWithIntervalTermsWritesEvent0FromColumn0AndEvent1FromColumn4) {
  Design d = MakeDesign(kJittered);
  const int nN = 64, nF = 20;
  ecERV2 erv;
  Configure(erv, d.pCnt.get(), nN, nF, 3);
  Solve(erv, true, true, true, false);
  // Column 0 is the first-order term of event 0, columns 1 to 3 are its interval harmonics, and
  // column 4 is the first-order term of event 1.
  ASSERT_EQ(erv.m_nA, 5);

  // Columns of one bin against the phase factors built from the event times.
  const int f = 7;
  erv.SetQ(f);
  int lo = 0, hi = 0;
  for (int j = 0; j < erv.m_nJ; ++j) {
    const int I = -d.vIntervals[j];  // event 0 minus event 1
    lo = j == 0 ? I : std::min(lo, I);
    hi = j == 0 ? I : std::max(hi, I);
  }
  // The intervals run from -14 to -3, so P = 4 * 11 + 4 = 48. The whole range then spans less than
  // a quarter of the first harmonic's period.
  const double P = 4.0 * (hi - lo) + 4.0;
  for (int j = 0; j < erv.m_nJ; ++j) {
    // Times count from the window's start, and the 10 baseline samples put event 0 at 10. For the
    // first trial, event 1 follows at 13.
    const double T0 = 10, T1 = 10 + d.vIntervals[j];
    const cd q0 = Phase(-2.0 * std::numbers::pi * T0 * f / nN);
    const cd q1 = Phase(-2.0 * std::numbers::pi * T1 * f / nN);
    EXPECT_NEAR(std::abs(erv.m_Q[j][0] - q0), 0.0, 1e-12);
    for (int k = 0; k < 3; ++k) {
      // The interval terms belong to event 0, so each one carries that event's phase factor times
      // a harmonic of the interval.
      const cd h = q0 * Phase(-2.0 * std::numbers::pi * (k + 1) * (T0 - T1) / P);
      EXPECT_NEAR(std::abs(erv.m_Q[j][1 + k] - h), 0.0, 1e-12) << "harmonic " << k + 1;
    }
    EXPECT_NEAR(std::abs(erv.m_Q[j][4] - q1), 0.0, 1e-12);
  }

  // The same Q as the last solved bin, so the scale is the documented one.
  erv.SetQ(nF - 1);
  erv.QSVD();
  const double s = DocumentedScale(erv);
  TempDir dir;
  erv.MakeKernels(dir / "k");
  // The column of event 1 is 1 + D. It moves with the number of harmonics, so a writer that took
  // column 1 for event 1 would store an interval term instead.
  for (auto [sEvent, iCol] : {std::pair<std::string, int>{"A", 0}, {"B", 4}}) {
    const auto vFile = ReadAverageData(dir / ("k_" + sEvent + ".bin"), 2, nN);
    ASSERT_EQ(vFile.size(), 2u);
    for (int c = 0; c < 2; ++c) {
      // Hermitian inverse of the column's bins 1 .. nF - 1, written out directly.
      double dPeak = 0.0;
      std::vector<double> vExpect(nN, 0.0);
      for (int t = 0; t < nN; ++t) {
        // For a real signal bin 64 - fb is the conjugate of bin fb, so the pair adds up to twice
        // the real part. Bins 1 to 19 and their mirrors 45 to 63 contribute, while bin 0 and the
        // middle ones stay zero.
        for (int fb = 1; fb < nF; ++fb)
          vExpect[t] +=
              2.0 *
              (s * erv.m_p3cA[c][fb][iCol] * Phase(2.0 * std::numbers::pi * fb * t / nN)).real();
        vExpect[t] /= nN;
        dPeak = std::max(dPeak, std::fabs(vExpect[t]));
      }
      // A zero peak would reduce the tolerance below to 0 and leave nothing to compare.
      ASSERT_GT(dPeak, 0.0);
      for (int t = 0; t < nN; ++t)
        EXPECT_NEAR(vFile[c][t], vExpect[t], 1e-5 * dPeak) << sEvent << " " << c << " " << t;
    }
  }
}

TEST(ecERV2Kernels, OnlyFirstOrderResponsesAreWritten) {
  Design d = MakeDesign(kJittered);
  ecERV2 erv;
  Configure(erv, d.pCnt.get(), 64, 32, 2);
  Solve(erv, false, true, true, true);  // event 0 has interval terms only
  // Event 0 gives 2 harmonics without a first-order column, and event 1 gives 1 + 2. Its
  // first-order column is number 2 here, not 3 as it would be with event 0's first-order term
  // switched on.
  ASSERT_EQ(erv.m_nA, 5);
  TempDir dir;
  erv.MakeKernels(dir / "k");
  int nFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++nFiles;
    // The comparison at position 0 tests the beginning of the name, so it accepts the header
    // k_B.bin.vexa_hdr as well as the data file.
    EXPECT_EQ(entry.path().filename().string().rfind("k_B.bin", 0), 0u) << entry.path();
  }
  EXPECT_EQ(nFiles, 2);  // k_B.bin and its header
}

TEST(ecERV2Kernels, NamesFromTheRecordingCannotLeaveTheOutputFolderOrOverwriteEachOther) {
  struct Case {
    std::string s0, s1, sFile0, sFile1;
  };
  // A path separator in an event name becomes an underscore, which turns "../up" into the plain
  // file name part ".._up". Two events with equal names get the suffixes _0 and _1, since
  // otherwise the second file would replace the first.
  const std::vector<Case> cases = {
      {"../up", "B", "k_.._up.bin", "k_B.bin"},
      {"Tone", "Tone", "k_Tone_0.bin", "k_Tone_1.bin"},
  };
  for (const Case& cs : cases) {
    Design d = MakeDesign(kJittered, cs.s0, cs.s1);
    ecERV2 erv;
    Configure(erv, d.pCnt.get(), 64, 32);
    // Configure set the sequence to "A" and "B", so the names have to be replaced before the trial
    // search runs.
    erv.m_vsSequence = {cs.s0, cs.s1};
    Solve(erv, true, false, true, false);
    ASSERT_EQ(erv.m_nJ, 12) << cs.s0;
    TempDir dir;
    // The output goes one level below the temporary folder, so that a file written a level too
    // high still lands where the loop below can count it.
    std::filesystem::create_directories(dir.path() / "out");
    erv.MakeKernels(dir / "out/k");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / cs.sFile0)) << cs.s0;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / cs.sFile1)) << cs.s1;
    int nOutside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename() != "out") ++nOutside;
    EXPECT_EQ(nOutside, 0);
    // The two files hold the two different responses.
    EXPECT_NE(ReadAll(dir / ("out/" + cs.sFile0)), ReadAll(dir / ("out/" + cs.sFile1)));
  }
}

TEST(ecERV2Kernels, FilesAreNamedAfterTheModelledEventsOfTheTrial) {
  // Trials "A", "X", "B" with the responses at positions 0 and 2.
  Design d = MakeDesign(kJittered, "A", "B", "X");
  ecERV2 erv;
  Configure(erv, d.pCnt.get(), 64, 32);
  erv.m_vsSequence = {"A", "X", "B"};
  // The modelled events sit at positions 0 and 2. File names must be looked up through this pair:
  // taking position 1 for the second event would name its file after "X".
  erv.m_viEventPair = {0, 2};
  Solve(erv, true, false, true, false);
  ASSERT_EQ(erv.m_nJ, 12);
  TempDir dir;
  erv.MakeKernels(dir / "k");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "k_A.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "k_B.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "k_X.bin"));
  // Event 1's file holds event 1's response.
  const auto vFile = ReadAverageData(dir / "k_B.bin", 2, 64);
  ASSERT_EQ(vFile.size(), 2u);
  std::vector<double> vTruth(kLen);
  for (int t = 0; t < kLen; ++t) vTruth[t] = Truth1(0, t);
  const std::vector<double> vExpect = WithoutMeanAndNyquist(vTruth, 64);
  // Nothing has been decomposed since Solve, so m_W still belongs to the last solved bin, number
  // 31.
  const double s = DocumentedScale(erv);
  for (int t = 0; t < 64; ++t)
    EXPECT_NEAR(vFile[0][t], s * vExpect[t], 1e-4 * s * MaxAbs(vTruth)) << t;
}

TEST(ecERV2Kernels, OneFrequencyBinSolvesNothingAndMakeKernel1Refuses) {
  Design d = MakeDesign(kJittered);
  ecERV2 erv;
  // The solved bins start at 1 and end before nFreqMax, so a limit of 1 leaves none.
  Configure(erv, d.pCnt.get(), 64, 1);
  Solve(erv, true, false, true, false);
  // This value is the divisor of the kernel scale, and with no solved bin it stays 0. That is why
  // writing has to be refused instead of producing infinite or NaN samples.
  EXPECT_EQ(erv.m_dMaxRCN, 0.0);
  for (int a = 0; a < erv.m_nA; ++a)
    for (int j = 0; j < erv.m_nJ; ++j) EXPECT_EQ(erv.m_p3cQpinv[0][a][j], cd());
  TempDir dir;
  EXPECT_EQ(ErrorOf([&] { erv.MakeKernels(dir / "k"); }),
            "[ecERV2::MakeKernel1] Technical error (m_dMaxRCN <= 0)");
  // The refusal comes before any output is created, so no partial file remains.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ecERV2Kernels, MakeKernelsBeforeCalcAIsRefused) {
  Design d = MakeDesign(kJittered);
  ecERV2 erv;
  Configure(erv, d.pCnt.get(), 64, 32);
  erv.PopulateTrials();
  erv.SetTimings2();
  erv.AssignBeta(true, false, true, false);
  erv.CalcQpinv();
  // Each step before CalcA has been done, so the solved parameters are the one thing missing when
  // MakeKernels is called.
  erv.CalcY();
  TempDir dir;
  EXPECT_EQ(ErrorOf([&] { erv.MakeKernels(dir / "k"); }),
            "[ecERV2::MakeKernels] Technical error (m_p3cA == NULL)");
}

TEST(ecERV2Kernels, UnfinishedOperationsSayUnderConstruction) {
  ecERV2 erv;
  EXPECT_EQ(ErrorOf([&] { erv.MakeKernel2(0, 0, 1); }), "[ecERV2::MakeKernel2] Under construction");
  EXPECT_EQ(ErrorOf([&] { erv.WriteReciprocalConditionNumbers(); }),
            "[ecERV2::WriteReciprocalConditionNumbers] Under construction");
}

TEST(ecERV2Trials, RunsOfTheSequenceBecomeTrialsWithTheirWindows) {
  // The samples are all zero because just the event list matters here. The run at 400 is broken by
  // "X", and "End" closes the last run.
  auto pCnt = MakeRecording(Zeros(1, 2000), {Ev("A", 100), Ev("B", 130), Ev("X", 300), Ev("A", 400),
                                             Ev("X", 420), Ev("B", 430),  // broken run
                                             Ev("A", 600), Ev("B", 612), Ev("End", 900)});
  ecERV2 erv;
  Configure(erv, pCnt.get(), 64, 8);
  erv.PopulateTrials();
  EXPECT_EQ(erv.m_fSampleRate, 1000.0f);
  // The limits in seconds times 1000 samples per second: -0.01 s becomes -10 and 0.03 s becomes
  // 30.
  EXPECT_EQ(erv.m_nTrialStart, -10);
  EXPECT_EQ(erv.m_nTrialEnd, 30);
  // The first window (90 .. 160, 71 samples) is longer than 64.
  ASSERT_EQ(erv.m_nJ, 1);
  EXPECT_EQ(erv.m_Trials[0].vEvents[0].GetBeginSample(), 600);

  erv.SetNMax(128);
  // A repeated search replaces the earlier result. If it appended, the run at 600 would be there
  // twice and the count would be 3.
  erv.PopulateTrials();
  ASSERT_EQ(erv.m_nJ, 2);
  ASSERT_EQ(erv.m_Trials.GetNumTrials(), 2);
  EXPECT_EQ(erv.m_Trials[0].vEvents[0].GetBeginSample(), 100);
  EXPECT_EQ(erv.m_Trials[1].vEvents[0].GetBeginSample(), 600);
  EXPECT_EQ(erv.m_Trials[1].vEvents[1].GetEventName(), "B");
  erv.SetTimings2();
  // Each row holds the window's first and last sample, the number of zeros that fill it up to 128,
  // and the two event times within the window. For the first trial, 90 to 160 is 71 samples, so 57
  // zeros follow, and the events lie at 10 and 40.
  const int vExpect[2][5] = {{90, 160, 128 - 71, 10, 40}, {590, 642, 128 - 53, 10, 22}};
  for (int j = 0; j < 2; ++j)
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(erv.m_p2iEpoch[j][k], vExpect[j][k]) << j << " " << k;
      if (k < 2) {
        EXPECT_EQ(erv.m_p2iT[j][k], vExpect[j][3 + k]) << j << " " << k;
      }
    }
  // The intervals are -30 and -12, so the largest is the shorter gap and the smallest the longer
  // one.
  EXPECT_EQ(erv.m_p2iMaxMinIEI[0][1], -12);
  EXPECT_EQ(erv.m_p2iMaxMinIEI[1][0], -30);
}

TEST(ecERV2Trials, UnsuitableRunsAreDroppedAndNoTrialIsReported) {
  struct Case {
    const char* sWhat;
    std::vector<ecEvent> vEvents;
    int nExpected;  // trials kept; 0: "No qualifying trials"
  };
  // Spans samples 95 to 98, inside a window that starts at 90 for an event at 100. It lies before
  // the first event, so the baseline counts as part of the window too.
  ecEvent excl("Artifact", 95, 98);
  excl.SetExclusionLevel(0);
  // Apart from the flaw it is named for, each dropped run would qualify. Examples: interval 30
  // needs 66 samples and exceeds 64; an event at 5 starts its window at -5; a second event at 985
  // ends it at 1010 in a recording of 1000.
  const std::vector<Case> cases = {
      {"sequence absent", {Ev("A", 100), Ev("X", 110), Ev("B", 120), Ev("End", 500)}, 0},
      {"closed by the list's last event", {Ev("X", 50), Ev("A", 100), Ev("B", 120)}, 0},
      {"reversed order", {Ev("B", 100), Ev("A", 120), Ev("End", 500)}, 0},
      {"window before sample 0", {Ev("A", 5), Ev("B", 20), Ev("End", 500)}, 0},
      {"window longer than the transform", {Ev("A", 100), Ev("B", 130), Ev("End", 500)}, 0},
      {"window overlaps an exclusion", {excl, Ev("A", 100), Ev("B", 110), Ev("End", 500)}, 0},
      {"window past the end of the recording", {Ev("A", 975), Ev("B", 985), Ev("End", 990)}, 0},
      {"one of each kept",
       {Ev("A", 5), Ev("B", 20), Ev("A", 100), Ev("B", 110), Ev("End", 500)},
       1},
  };
  for (const Case& cs : cases) {
    auto pCnt = MakeRecording(Zeros(1, 1000), cs.vEvents);
    ecERV2 erv;
    Configure(erv, pCnt.get(), 64, 8);
    erv.m_fTrialEnd = 0.025f;  // windows: 10 + interval + 26 samples
    const std::string sErr = ErrorOf([&] { erv.PopulateTrials(); });
    if (cs.nExpected == 0) {
      EXPECT_EQ(sErr, "[ecERV2::PopulateTrials] No qualifying trials") << cs.sWhat;
    } else {
      EXPECT_EQ(sErr, "(no error)") << cs.sWhat;
    }
    // The count is checked after a refusal as well: it must then be 0, so later steps can
    // recognise that there are no trials.
    EXPECT_EQ(erv.m_nJ, cs.nExpected) << cs.sWhat;
  }
}

TEST(ecERV2Trials, BadSequencesAndRatesAreRefused) {
  auto pCnt = MakeRecording(Zeros(1, 1000), {Ev("A", 100), Ev("B", 110), Ev("End", 500)});
  for (const std::vector<std::string>& v :
       {std::vector<std::string>{}, std::vector<std::string>{"A"}}) {
    ecERV2 erv;
    Configure(erv, pCnt.get(), 64, 8);
    erv.m_vsSequence = v;
    EXPECT_EQ(ErrorOf([&] { erv.PopulateTrials(); }),
              "[ecERV2::PopulateTrials] The trial sequence must name at least 2 events (it names " +
                  std::to_string(v.size()) + ")");
  }
  // NaN is listed because it compares false with everything, so a test for values at or below zero
  // would let it through.
  for (float fRate : {0.0f, -250.0f, std::numeric_limits<float>::quiet_NaN()}) {
    ecERV2 erv;
    Configure(erv, pCnt.get(), 64, 8);
    // The rate changes after Initialize has run, so the search has to read it from the event list
    // itself.
    pCnt->EventList.SetSamplingRate(fRate);
    EXPECT_EQ(ErrorOf([&] { erv.PopulateTrials(); }),
              "[ecERV2::PopulateTrials] Invalid sampling rate");
  }
  // The recording is shared by the cases, so a valid rate is put back to let the next check reach
  // the window limits.
  pCnt->EventList.SetSamplingRate(1000.0f);
  ecERV2 erv;
  Configure(erv, pCnt.get(), 64, 8);
  // Converting an infinite float to an integer is undefined in C++, so the limit has to be refused
  // before it becomes a sample count.
  erv.m_fTrialEnd = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ErrorOf([&] { erv.PopulateTrials(); }),
            "[ecERV2::PopulateTrials] Invalid trial window (m_fTrialEnd)");
  ecERV2 none;
  EXPECT_EQ(ErrorOf([&] { none.PopulateTrials(); }),
            "[ecERV2::PopulateTrials] Technical error (m_pCnt == NULL)");
}

TEST(ecERV2Setup, InitializeNeedsRunDataWithChannels) {
  ecERV2 erv;
  EXPECT_EQ(ErrorOf([&] { erv.Initialize(nullptr, nullptr); }),
            "[ecERV2::Initialize] Technical error (pCnt==NULL)");
  auto pEmpty = MakeRecording({}, {});
  EXPECT_EQ(ErrorOf([&] { erv.Initialize(pEmpty.get(), nullptr); }),
            "[ecERV2::Initialize] No channels found in continuous data");
  auto pCnt = MakeRecording(Zeros(3, 50), {});  // shorter than the 100 samples read
  erv.Initialize(pCnt.get(), nullptr);
  EXPECT_EQ(erv.m_nChan, 3);
  EXPECT_EQ(erv.m_pCnt, pCnt.get());
}

TEST(ecERV2Setup, DefaultsAndSetters) {
  ecERV2 erv;
  EXPECT_EQ(erv.m_dEpsilon, 1e-5);
  EXPECT_EQ(erv.m_nJ, 0);
  EXPECT_EQ(erv.m_p3cA, nullptr);
  EXPECT_EQ(erv.m_Q.nrow(), 0);
  EXPECT_TRUE(erv.m_sName.empty());
  erv.SetEpsilon(0.25);
  erv.SetNMax(256);
  erv.SetD(4);
  erv.SetDMax(9);
  EXPECT_EQ(erv.m_dEpsilon, 0.25);
  EXPECT_EQ(erv.m_nNMax, 256);
  EXPECT_EQ(erv.m_nD, 4);
  EXPECT_EQ(erv.m_nDMax, 9);
  // The arguments fill the switches row by row: the row is the event, column 0 its first-order
  // term and column 1 its interval terms.
  erv.AssignBeta(true, false, false, true);
  ASSERT_NE(erv.m_Beta, nullptr);
  EXPECT_TRUE(erv.m_Beta[0][0]);
  EXPECT_FALSE(erv.m_Beta[0][1]);
  EXPECT_FALSE(erv.m_Beta[1][0]);
  EXPECT_TRUE(erv.m_Beta[1][1]);
  erv.Free();
  EXPECT_EQ(erv.m_Beta, nullptr);
  erv.Free();  // a second release does nothing
}

TEST(ecERV2Timings, MissingTrialsOrPairsAreRefused) {
  auto pCnt = MakeRecording(Zeros(1, 1000), {Ev("A", 100), Ev("B", 110), Ev("End", 500)});
  ecERV2 erv;
  Configure(erv, pCnt.get(), 64, 8);
  EXPECT_EQ(ErrorOf([&] { erv.SetTimings2(); }),
            "[ecERV2::SetTimings2] Technical error (m_nJ invalid)");
  erv.PopulateTrials();
  // All three positions exist in the trial, so it is the number of entries that is refused.
  erv.m_viEventPair = {0, 1, 1};
  EXPECT_EQ(ErrorOf([&] { erv.SetTimings2(); }),
            "[ecERV2::SetTimings2] This prototype requires exactly 2 events");
  erv.m_viEventPair = {0, 2};
  EXPECT_EQ(
      ErrorOf([&] { erv.SetTimings2(); }),
      "[ecERV2::SetTimings2] Event position 2 of m_viEventPair lies outside the trial's 2 events");
  erv.m_viEventPair = {0, 1};
  erv.SetTimings2();
  erv.SetNMax(32);  // the window (51 samples) no longer fits
  EXPECT_EQ(ErrorOf([&] { erv.SetTimings2(); }),
            "[ecERV2::SetTimings2] Technical error (nPoints invalid)");
}

TEST(ecERV2Design, ModelSwitchesCountTheParameters) {
  struct Case {
    bool b[4];
    int nD;
    int nA;  // 0: null model
  };
  // The count is b00 + b01 * D + b10 + b11 * D, with a negative D taken as 0. All four switches
  // with D = 2 give 1 + 2 + 1 + 2 = 6, while an interval switch alone with D = 0 gives an empty
  // model.
  const std::vector<Case> cases = {
      {{false, true, false, false}, 0, 0},  {{true, true, true, false}, 3, 5},
      {{true, false, true, false}, 2, 2},   {{true, true, true, true}, 2, 6},
      {{false, false, false, true}, 4, 4},  {{true, true, false, false}, -1, 1},
      {{false, false, false, false}, 3, 0},
  };
  for (const Case& cs : cases) {
    ecERV2 erv;
    erv.SetD(cs.nD);
    erv.AssignBeta(cs.b[0], cs.b[1], cs.b[2], cs.b[3]);
    const std::string sErr = ErrorOf([&] { erv.SetA(); });
    if (cs.nA == 0)
      EXPECT_EQ(sErr, "[ecERV2::SetA] Null model: No parameters to find");
    else
      EXPECT_EQ(sErr, "(no error)");
    // A refused model leaves the count at 0, so it cannot be mistaken for a usable one.
    EXPECT_EQ(erv.m_nA, cs.nA);
  }
  ecERV2 erv;
  EXPECT_EQ(ErrorOf([&] { erv.SetA(); }), "[ecERV2::SetA] Technical error (m_Beta == NULL)");
  EXPECT_EQ(ErrorOf([&] { erv.InitializeQ(); }), "[ecERV2::InitializeQ] Zero trials");
  EXPECT_EQ(ErrorOf([&] { erv.SetQ(1); }), "[ecERV2::SetQ] Technical error (m_Beta == NULL)");
}

TEST(ecERV2Design, PhaseFactorsCheckTheirArguments) {
  Design d = MakeDesign({4, 9});
  ecERV2 erv;
  Configure(erv, d.pCnt.get(), 64, 8, 2);
  erv.PopulateTrials();
  ASSERT_EQ(erv.m_nJ, 2);
  EXPECT_EQ(ErrorOf([&] { erv.Q1(1, 0, 0); }), "[ecERV2::Q1] Technical error (m_p2iT==NULL)");
  EXPECT_EQ(ErrorOf([&] { erv.Q2(1, 0, 0, 1, 0); }), "[ecERV2::Q2] Technical error (m_p2iT==NULL)");
  erv.SetTimings2();
  struct Case {
    int f, j, i1, i2, k;
    bool bQ2;
    const char* sMsg;
  };
  // Two trials, 64 points and D = 2 allow j and k from 0 to 1 and f from 0 to 63. Each row breaks
  // one of these limits or the event rules, so the message shows which check fired.
  const std::vector<Case> cases = {
      {-1, 0, 0, 1, 0, false, "[ecERV2::Q1] f out of range"},
      {64, 0, 0, 1, 0, false, "[ecERV2::Q1] f out of range"},
      {1, -1, 0, 1, 0, false, "[ecERV2::Q1] j out of range"},
      {1, 2, 0, 1, 0, false, "[ecERV2::Q1] j out of range"},
      {1, 0, 2, 1, 0, false, "[ecERV2::Q1] i1 out of range"},
      {64, 0, 0, 1, 0, true, "[ecERV2::Q2] f out of range"},
      {1, 2, 0, 1, 0, true, "[ecERV2::Q2] j out of range"},
      {1, 0, -1, 1, 0, true, "[ecERV2::Q2] i1 out of range"},
      {1, 0, 0, 2, 0, true, "[ecERV2::Q2] i2 out of range"},
      {1, 0, 1, 1, 0, true, "[ecERV2::Q2] i1 must differ from i2"},
      {1, 0, 0, 1, 2, true, "[ecERV2::Q2] k12 invalid"},
      {1, 0, 0, 1, -1, true, "[ecERV2::Q2] k12 invalid"},
  };
  for (const Case& cs : cases) {
    const std::string sErr = ErrorOf([&] {
      if (cs.bQ2)
        erv.Q2(cs.f, cs.j, cs.i1, cs.i2, cs.k);
      else
        erv.Q1(cs.f, cs.j, cs.i1);
    });
    EXPECT_EQ(sErr, cs.sMsg);
  }
  // Event 1 against event 0: the interval's sign and bounds flip together.
  const int f = 3, j = 1;
  const double P = 4.0 * (9 - 4) + 4.0;
  // In trial 1 event 1 lies at 10 + 9 = 19. Seen from event 1 the interval is +9, and k = 1 means
  // the second harmonic, so the second factor turns by 2 * 9 / 24 = 0.75 of a cycle.
  const cd expect =
      Phase(-2.0 * std::numbers::pi * 19 * f / 64) * Phase(-2.0 * std::numbers::pi * 2 * 9 / P);
  EXPECT_NEAR(std::abs(erv.Q2(f, j, 1, 0, 1) - expect), 0.0, 1e-12);

  // The trials' intervals are -4 and -9. With the maximum lowered to -5, trial 0 falls outside the
  // stored range, and the factor is refused instead of being built on a wrong period.
  erv.m_p2iMaxMinIEI[0][1] = -5;  // narrower than the trials' intervals
  EXPECT_EQ(ErrorOf([&] { erv.Q2(1, 0, 0, 1, 0); }), "[ecERV2::Q2] IEI Max-Min inconsistency");
}

TEST(ecERV2Solve, SVDFailureHasItsOwnMessage) {
  ecERV2 erv;
  EXPECT_EQ(ErrorOf([&] { erv.QSVD(); }), "[cERV2::QSVD] SVD error");
  erv.m_nA = 2;
  erv.m_Q.resize(3, 2);
  // One NaN entry is enough to fail the decomposition, and it must end in an error instead of
  // singular values that spread through later results.
  erv.m_Q[1][1] = cd(std::numeric_limits<double>::quiet_NaN(), 0.0);
  EXPECT_EQ(ErrorOf([&] { erv.QSVD(); }), "[cERV2::QSVD] SVD error");
}

TEST(ecERV2Solve, FewerTrialsThanUnknownsGiveSmallestSingularValueZero) {
  Design d = MakeDesign({6});
  ecERV2 erv;
  Configure(erv, d.pCnt.get(), 64, 4, 1);
  erv.PopulateTrials();
  ASSERT_EQ(erv.m_nJ, 1);
  erv.SetTimings2();
  erv.AssignBeta(true, true, true, false);
  // This also counts the parameters from the switches, so no separate SetA is needed before m_Q is
  // sized.
  erv.InitializeQ();
  ASSERT_EQ(erv.m_nA, 3);
  erv.SetQ(2);
  // One row can support just one nonzero singular value. The result is compared with exact zero
  // because missing trials must not show up as a tiny rounding value.
  EXPECT_EQ(erv.QSVD(), 0.0);
  EXPECT_GT(erv.m_W[0][0], 1.0);  // sqrt(3): three unit phase factors
  erv.CalcQpinv();
  // Bins 1 to 3 all have the ratio 0, so the maximum stays 0, the same state that makes the kernel
  // writer refuse.
  EXPECT_EQ(erv.m_dMaxRCN, 0.0);
}

TEST(ecERV2Solve, SingularValueExactlyEpsilonTimesTheLargestIsDropped) {
  Design d = MakeDesign(kJittered);
  ecERV2 erv;
  Configure(erv, d.pCnt.get(), 64, 2);  // bin 1 alone is solved
  erv.PopulateTrials();
  erv.SetTimings2();
  erv.AssignBeta(true, false, true, false);
  erv.InitializeQ();
  erv.SetQ(1);
  erv.QSVD();
  const double dRatio = erv.m_W[1][0] / erv.m_W[0][0];
  ASSERT_GT(dRatio, 0.0);
  ASSERT_LT(dRatio, 1.0);

  // trace(Qpinv Q) counts the singular values kept.
  auto kept = [&](double dEps) {
    erv.SetEpsilon(dEps);
    erv.CalcQpinv();
    cd tr;
    // Bin 1 is the one solved bin, so m_Q still holds the matrix that belongs to this
    // pseudo-inverse. Their product is a projection, and its trace is the rank that was kept.
    for (int a = 0; a < erv.m_nA; ++a)
      for (int j = 0; j < erv.m_nJ; ++j) tr += erv.m_p3cQpinv[1][a][j] * erv.m_Q[j][a];
    EXPECT_NEAR(tr.imag(), 0.0, 1e-9);
    return tr.real();
  };
  EXPECT_NEAR(kept(dRatio), 1.0, 1e-9);
  // One representable step below the ratio keeps both values, while the ratio itself drops the
  // smaller one. Together the two lines pin the comparison: a value is kept just when it is
  // strictly above the limit.
  EXPECT_NEAR(kept(std::nextafter(dRatio, 0.0)), 2.0, 1e-9);
  EXPECT_NEAR(kept(1e-5), 2.0, 1e-9);
}

TEST(ecERV2Solve, FrequencyCountAndTransformLengthAreChecked) {
  struct Case {
    int nN, nF;
    bool bCalcY;
    const char* sMsg;
  };
  // Half the transform length is the highest frequency count allowed, so 33 fails for 64 points. A
  // length of 1000 matters to CalcY alone, because it needs a power of two, and the last row shows
  // that it checks the frequency count first.
  const std::vector<Case> cases = {
      {64, 33, false, "[ecERV2::CalcQpinv] Technical error (m_nFreqMax out of range)"},
      {64, 0, false, "[ecERV2::CalcQpinv] Technical error (m_nFreqMax out of range)"},
      {64, 33, true, "[ecERV2::CalcY] Technical error (m_nFreqMax out of range)"},
      {1000, 10, true, "[ecERV2::CalcY] Technical error (m_nNMax not a power of two)"},
      {1000, 501, true, "[ecERV2::CalcY] Technical error (m_nFreqMax out of range)"},
  };
  for (const Case& cs : cases) {
    Design d = MakeDesign(kJittered);
    ecERV2 erv;
    Configure(erv, d.pCnt.get(), cs.nN, cs.nF);
    erv.PopulateTrials();
    erv.SetTimings2();
    erv.AssignBeta(true, false, true, false);
    EXPECT_EQ(ErrorOf([&] {
                if (cs.bCalcY)
                  erv.CalcY();
                else
                  erv.CalcQpinv();
              }),
              cs.sMsg)
        << cs.nN << " " << cs.nF;
  }
  ecERV2 erv;
  EXPECT_EQ(ErrorOf([&] { erv.CalcY(); }), "[ecERV2::CalcY] Technical error (m_nChan < 1)");
  EXPECT_EQ(ErrorOf([&] { erv.CalcA(); }), "[ecERV2::CalcA] Technical error (m_nChan < 1)");
  EXPECT_EQ(ErrorOf([&] { erv.MakeKernels("x"); }),
            "[ecERV2::MakeKernels] Technical error (m_nChan < 1)");
}

TEST(ecERV2Spectra, BaselineFollowsTheTrialStart) {
  struct Case {
    float fStart;
    int nTrialStart;
    int B;  // baseline samples at the window's start
  };
  // The baseline length is the size of the trial start in samples, whichever side of the event it
  // lies on. A start of 0.4 samples becomes 0, which means no baseline and nothing subtracted.
  const std::vector<Case> cases = {
      {-0.1f, -100, 100}, {-0.0004f, 0, 0}, {0.0004f, 0, 0}, {0.05f, 50, 50}};
  const int nN = 512, nF = 6;
  auto data = Zeros(2, 1000);
  for (int t = 0; t < 1000; ++t) {
    // The slope and the oscillation make the mean depend on which samples are averaged, so a
    // baseline taken from the wrong place changes the spectra.
    data[0][t] = static_cast<float>(3.0 + 0.01 * t + std::sin(0.3 * t));
    data[1][t] = static_cast<float>(-1.0 + std::cos(0.05 * t));
  }
  // The samples are passed without std::move because the expected spectra below are computed from
  // the same array.
  auto pCnt = MakeRecording(data, {Ev("A", 200), Ev("B", 260), Ev("End", 900)});
  for (const Case& cs : cases) {
    ecERV2 erv;
    Configure(erv, pCnt.get(), nN, nF);
    erv.m_fTrialStart = cs.fStart;
    erv.m_fTrialEnd = 0.1f;
    erv.PopulateTrials();
    EXPECT_EQ(erv.m_nTrialStart, cs.nTrialStart) << cs.fStart;
    erv.SetTimings2();
    const int iStart = 200 + cs.nTrialStart, iEnd = 360;
    EXPECT_EQ(erv.m_p2iEpoch[0][0], iStart);
    EXPECT_EQ(erv.m_p2iEpoch[0][1], iEnd);
    // The time becomes negative when the window starts after the event: with a start of 50 samples
    // it is 200 - 250 = -50.
    EXPECT_EQ(erv.m_p2iT[0][0], 200 - iStart);
    erv.CalcY();
    EXPECT_EQ(erv.m_nLogNMax, 9);
    for (int c = 0; c < 2; ++c) {
      double dMean = 0.0;
      for (int t = 0; t < cs.B; ++t) dMean += data[c][iStart + t];
      // Without a baseline the mean must stay 0, and the condition avoids dividing 0 by 0.
      if (cs.B > 0) dMean /= cs.B;
      std::vector<double> x;
      for (int t = iStart; t <= iEnd; ++t) x.push_back(data[c][t] - dMean);
      for (int f = 0; f < nF; ++f) {
        const cd expect = Dft(x, f, nN);
        // The bound combines an absolute and a relative part, because some bins can be close to
        // zero while others are large.
        EXPECT_NEAR(std::abs(erv.m_p3cY[c][f][0] - expect), 0.0, 1e-4 * (1.0 + std::abs(expect)))
            << "start " << cs.fStart << " channel " << c << " bin " << f;
      }
    }
  }
}

TEST(ecERV2Spectra, WindowsThatCannotBeReadInFullAreRefusedNotOverrun) {
  Design d = MakeDesign(kJittered);
  ecERV2 erv;
  Configure(erv, d.pCnt.get(), 64, 8);
  erv.PopulateTrials();
  erv.SetTimings2();
  const int nSamples = d.pCnt->pFile->GetNumSlices();
  // The search has already accepted this trial, so the changed start reaches CalcY unchecked. It
  // has to compare the samples it got with the samples it needs before it uses them.
  erv.m_p2iEpoch[3][0] = nSamples - 20;  // as if the window ran past the end
  const std::string sErr = ErrorOf([&] { erv.CalcY(); });
  EXPECT_EQ(sErr.rfind("[ecERV2::CalcY] Trial 3 needs ", 0), 0u) << sErr;
  EXPECT_NE(sErr.find("only 20 could be read"), std::string::npos) << sErr;

  // A baseline longer than the transform cannot be taken from the samples read.
  auto pCnt = MakeRecording(Zeros(1, 1000), {Ev("A", 100), Ev("B", 190), Ev("End", 900)});
  ecERV2 late;
  Configure(late, pCnt.get(), 64, 8);
  late.m_fTrialStart = 0.08f;  // window 180 .. 210, baseline 80 samples
  late.m_fTrialEnd = 0.02f;
  late.PopulateTrials();
  late.SetTimings2();
  const std::string sLate = ErrorOf([&] { late.CalcY(); });
  // The window itself has 31 samples and fits into 64 points. The 80 baseline samples do not, and
  // this is checked separately.
  EXPECT_EQ(sLate.rfind("[ecERV2::CalcY] Trial 0 needs 80 samples", 0), 0u) << sLate;
}

TEST(ecERV2Solve, CalcARefusesArraysMadeForOtherSettings) {
  Design d = MakeDesign(kJittered);
  ecERV2 erv;
  Configure(erv, d.pCnt.get(), 64, 8);
  erv.PopulateTrials();
  erv.SetTimings2();
  erv.AssignBeta(true, false, true, false);
  // Setting the switches does not count the parameters. CalcQpinv does, so the next call gets past
  // this check and stops at the missing spectra.
  EXPECT_EQ(ErrorOf([&] { erv.CalcA(); }), "[ecERV2::CalcA] Technical error (m_nA < 1)");
  erv.CalcQpinv();
  EXPECT_EQ(ErrorOf([&] { erv.CalcA(); }), "[ecERV2::CalcA] Technical error (m_p3cY == NULL)");
  erv.CalcY();
  erv.AssignBeta(true, true, true, false);
  erv.SetD(2);
  erv.SetA();  // four unknowns now, the pseudo-inverses were made for two
  EXPECT_EQ(ErrorOf([&] { erv.CalcA(); }),
            "[ecERV2::CalcA] Technical error (m_p3cQpinv made for other settings)");
}
