// Latency reduction and the data-driven latency basis of the averaging engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/ecProgressDlg.h"
#include "paramavg/EpochFixture.h"
#include "paramavg/ecParamAvg.h"

namespace {

// Checks how the engine reduces the latency dimension and finds a temporal basis from the
// accumulated cross products. Most tests build epochs from a known shape over 8 latencies, run a
// pass with cross products on, and then call LatReduce_Initialize, LatencyBasisPLSNR07 or its
// wrapper LatencyBasisPLSNR. As the shape and the noise are known, the direction and SNR of the
// result can be worked out by hand. Others plant small matrices in the engine and check the
// projections, the copy between engines and the written file without a pass.
constexpr int kLat = 8;
// Zero mean and no linear trend over 8 latencies, |s|^2 = 168.
const float kShape[kLat] = {7, 1, -3, -5, -5, -3, 1, 7};

// 16 epochs of one channel: a s plus noise +-u_j (u_j the unit vectors),
// which sums to zero and scatters 2 I about the mean. The whitened signal
// along s is then N (N - 1) a^2 |s|^2 / 2 - 1 (products of different epochs
// only, so the noise's own energy is taken out), and every other direction
// -1; a is chosen to make the SNR along s exactly fSnr.
std::vector<TestEpoch> KnownSnrEpochs(float fSnr) {
  // The formula above solved for a: for an SNR of 10, a squared is 101 * 2 / 40320, about 0.00501,
  // so a is about 0.071.
  const double a = std::sqrt((double(fSnr) * fSnr + 1.0) * 2.0 / (16.0 * 15.0 * 168.0));
  return MakeEpochs(16, 1, kLat, [a](int n, int, int l) {
    // Epochs 2j and 2j + 1 carry +1 and -1 at latency j. The 16 epochs cover the 8 latencies once
    // in each sign, so the noise cancels in the mean and has the same scatter, 2, in each
    // direction.
    const float e = (l == n / 2) ? (n % 2 == 0 ? 1.0f : -1.0f) : 0.0f;
    return float(a * kShape[l]) + e;
  });
}

// One constant term with the dimensions set by hand; no measure is loaded and Initialize is not
// called.
ecParamAvg FirstOrder(int nN, int nChan, int nLat) {
  ecParamAvg pa;
  pa.m_nN = nN;
  pa.m_nK = 1;
  pa.m_nChan = nChan;
  pa.m_nLat = nLat;
  return pa;
}

// Cross products are switched on here, because the reduction and the basis are computed from them.
void RunPass(ecParamAvg& pa, std::vector<TestEpoch>& epochs) {
  pa.AlphaSetup(true);
  for (auto& e : epochs) pa.AlphaAccumulate(e.ptr());
}

// Dividing by the length of the shape makes this the cosine for a unit vector b: +1 or -1 when b
// lies along the shape. Callers take the absolute value because the sign of a singular vector is
// arbitrary.
double DotWithShape(const float* b) {
  double d = 0.0;
  for (int l = 0; l < kLat; ++l) d += b[l] * kShape[l];
  return d / std::sqrt(168.0);
}

// Keeps the status texts, the positions and the last range for comparison, and never asks to
// cancel, so the computation runs to its end.
class Recorder : public ecProgressDlg {
 public:
  void SetStatus(const std::string& s) override { texts.push_back(s); }
  void SetRange(int lo, int hi) override { range = {lo, hi}; }
  void SetStep(int) override {}
  void SetPos(int p) override { positions.push_back(p); }
  bool CheckCancelButton() override { return false; }
  std::vector<std::string> texts;
  std::vector<int> positions;
  // Starts at a pair that differs from the expected (0, 1), so a missing SetRange call is noticed.
  std::pair<int, int> range{-1, -1};
};

TEST(ParamAvgLatency, SingleStrongComponentGivesOneVectorWithItsSnr) {
  auto epochs = KnownSnrEpochs(10.0f);
  ecParamAvg pa = FirstOrder(16, 1, kLat);
  RunPass(pa, epochs);
  Recorder rec;
  pa.SetpProgressDlg(&rec);
  // The second argument is the SNR a vector must reach. The component at 10 passes 4, while the
  // other directions have a negative whitened signal and drop out, which leaves one vector.
  pa.LatencyBasisPLSNR07(0.001f, 4.0f);
  EXPECT_EQ(pa.m_nLatReduced, kLat);  // noise in every direction keeps them all
  ASSERT_EQ(pa.m_nR, 1);
  ASSERT_EQ(pa.m_vSnrLatReduce.dim(), 1);
  EXPECT_NEAR(pa.m_vSnrLatReduce[0], 10.0f, 1e-3f);
  ASSERT_EQ(pa.m_LatBasis.nrow(), 1);
  ASSERT_EQ(pa.m_LatBasis.ncol(), kLat);
  EXPECT_NEAR(std::fabs(DotWithShape(pa.m_LatBasis[0])), 1.0, 1e-5);
  EXPECT_FALSE(pa.m_bLatBasis);  // only the wrapper marks the basis valid

  const std::vector<std::string> want = {
      "Reducing latency dimension from 8...", "Latency dimension reduced from 8 to 8",
      "Processing SNR matrices...[06]", "Finding temporal basis..."};
  // The whole list is compared, so a text that is added, lost or moved fails the test.
  EXPECT_EQ(rec.texts, want);
  EXPECT_EQ(rec.range, std::make_pair(0, 1));
  EXPECT_EQ(rec.positions, std::vector<int>{1});
}

TEST(ParamAvgLatency, WrapperUsesTheEngineThresholdsAndMarksTheBasis) {
  auto epochs = KnownSnrEpochs(10.0f);
  ecParamAvg pa = FirstOrder(16, 1, kLat);
  RunPass(pa, epochs);
  // The wrapper takes its thresholds from members of the engine. With 12 the component at 10 is
  // rejected, with 9 further down it is kept.
  pa.m_fThetaSNR = 12.0f;  // above the component's SNR
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasisPLSNR(); }),
            "[ecParamAvg::LatencyBasisPLSNR07] No vectors with adequate SNR were retained");
  EXPECT_FALSE(pa.m_bLatBasis);
  EXPECT_EQ(pa.m_nR, 0);  // the basis members stay as they were
  pa.m_fThetaSNR = 9.0f;
  // The second attempt needs no new pass: the failed one left the accumulated products usable.
  pa.LatencyBasisPLSNR();
  EXPECT_TRUE(pa.m_bLatBasis);
  EXPECT_EQ(pa.m_nR, 1);
}

TEST(ParamAvgLatency, IdenticalEpochsHaveASingularBackground) {
  // The epoch number is ignored, so each epoch equals the average and the scatter about it is
  // zero.
  auto epochs = MakeEpochs(6, 2, kLat, [](int, int c, int l) { return kShape[l] * (c + 1); });
  ecParamAvg pa = FirstOrder(6, 2, kLat);
  RunPass(pa, epochs);
  // Unit reduction functions keep every product exact, so the background
  // is zero, not merely rounding noise.
  pa.m_bLatReduceAPriori = true;
  pa.m_nLatReduced = kLat;
  pa.m_LatReduce.resize(kLat, kLat);
  // Just the diagonal is written; the test relies on resize leaving the other elements zero.
  for (int l = 0; l < kLat; ++l) pa.m_LatReduce[l][l] = 1.0f;
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasisPLSNR07(0.001f, 4.0f); }),
            "[ecParamAvg::LatencyBasisPLSNR07] A background covariance matrix is completely "
            "singular");
}

TEST(ParamAvgLatency, RankOneCrossProductsReduceToOneDirection) {
  // Every epoch a multiple of the shape: the second singular value is zero.
  auto epochs = MakeEpochs(5, 3, kLat, [](int n, int c, int l) { return kShape[l] * (n + c + 1); });
  ecParamAvg pa = FirstOrder(5, 3, kLat);
  RunPass(pa, epochs);
  // The threshold is relative in effect to a single nonzero singular value here: one direction
  // carries the whole signal, and the others hold rounding noise at most.
  pa.LatReduce_Initialize(0.001f);
  ASSERT_EQ(pa.m_nLatReduced, 1);
  ASSERT_EQ(pa.m_LatReduce.nrow(), 1);
  EXPECT_NEAR(std::fabs(DotWithShape(pa.m_LatReduce[0])), 1.0, 1e-5);
  // A threshold of 0 keeps every direction.
  pa.LatReduce_Initialize(0.0f);
  EXPECT_EQ(pa.m_nLatReduced, kLat);
}

TEST(ParamAvgLatency, ReductionMessages) {
  ecParamAvg pa = FirstOrder(4, 1, kLat);
  // Without the cross products both the reduction and the basis must refuse to start.
  pa.AlphaSetup(false);
  EXPECT_EQ(ErrorOf([&] { pa.LatReduce_Initialize(0.001f); }),
            "[ecParamAvg::LatReduce_Initialize] Technical error (initialized variable)");
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasisPLSNR07(0.001f, 4.0f); }),
            "[ecParamAvg::LatencyBasisPLSNR07] Technical error (m_p3fAlphaSCP==NULL)");
  auto zeros = MakeEpochs(4, 1, kLat, [](int, int, int) { return 0.0f; });
  // The same engine is set up again, now with cross products. They exist but are zero throughout,
  // which gives a different error from not having them.
  RunPass(pa, zeros);
  EXPECT_EQ(ErrorOf([&] { pa.LatReduce_Initialize(0.001f); }),
            "[ecParamAvg::LatReduce_Initialize] SCP matrix is entirely singular");
  // One epoch gives no scatter about an average, so no background covariance can be estimated.
  ecParamAvg one = FirstOrder(1, 1, kLat);
  auto single = MakeEpochs(1, 1, kLat, [](int, int, int l) { return kShape[l]; });
  RunPass(one, single);
  EXPECT_EQ(ErrorOf([&] { one.LatencyBasisPLSNR07(0.001f, 4.0f); }),
            "[ecParamAvg::LatencyBasisPLSNR07] Fewer than 2 epochs");
}

TEST(ParamAvgLatency, ReduceAndExpandAreTheBasisProducts) {
  ecParamAvg pa = FirstOrder(2, 1, 3);
  pa.m_nLatReduced = 2;
  pa.m_LatReduce.resize(2, 3);
  const float L[2][3] = {{1, 2, 0}, {0, -1, 3}};
  for (int i = 0; i < 2; ++i)
    for (int l = 0; l < 3; ++l) pa.m_LatReduce[i][l] = L[i][l];
  float x[3] = {1, 2, 3};
  ecVector<float> y;
  // y = L x: the first element is 1 * 1 + 2 * 2 = 5, the second -1 * 2 + 3 * 3 = 7.
  pa.LatReduce_Reduce(x, y);
  ASSERT_EQ(y.dim(), 2);
  EXPECT_FLOAT_EQ(y[0], 5.0f);
  EXPECT_FLOAT_EQ(y[1], 7.0f);
  ecVector<float> out;
  // Expanding applies the transpose of L: 1 * 5 = 5, 2 * 5 - 1 * 7 = 3 and 3 * 7 = 21. The rows of
  // L are not orthonormal, so this does not lead back to x.
  pa.LatReduce_Expand(y, out);
  ASSERT_EQ(out.dim(), 3);
  EXPECT_FLOAT_EQ(out[0], 5.0f);
  EXPECT_FLOAT_EQ(out[1], 3.0f);
  EXPECT_FLOAT_EQ(out[2], 21.0f);

  // Upper triangle read as symmetric: Y = L X L^T.
  float X0[3] = {2, 1, 0}, X1[3] = {99, 3, 1}, X2[3] = {99, 99, 4};
  float* X[3] = {X0, X1, X2};
  const float S[3][3] = {{2, 1, 0}, {1, 3, 1}, {0, 1, 4}};
  ecMatrix<float> Y;
  pa.LatReduce_Reduce(X, Y);
  ASSERT_EQ(Y.nrow(), 2);
  ASSERT_EQ(Y.ncol(), 2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      float want = 0.0f;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) want += L[i][a] * S[a][b] * L[j][b];
      EXPECT_FLOAT_EQ(Y[i][j], want) << i << "," << j;
    }
  // The count now disagrees with the two rows of m_LatReduce, and both overloads must notice; the
  // number in the text tells them apart.
  pa.m_nLatReduced = 3;  // no longer the rows of the reduction
  EXPECT_EQ(ErrorOf([&] { pa.LatReduce_Reduce(x, y); }),
            "[ecParamAvg::LatReduce_Reduce(1)] Technical error (indexing)");
  EXPECT_EQ(ErrorOf([&] { pa.LatReduce_Reduce(X, Y); }),
            "[ecParamAvg::LatReduce_Reduce(2)] Technical error (indexing)");
}

TEST(ParamAvgLatency, BasisThereAndBackIsTheProjection) {
  ecParamAvg pa = FirstOrder(2, 1, 4);
  pa.m_nR = 2;
  pa.m_LatBasis.resize(2, 4);
  const float h = 0.5f;
  // The rows are orthonormal: each has squared length 4 * 0.25 = 1 and their product is 0. Without
  // that, going there and back would not be a projection.
  const float B[2][4] = {{h, h, h, h}, {h, -h, h, -h}};
  for (int r = 0; r < 2; ++r)
    for (int l = 0; l < 4; ++l) pa.m_LatBasis[r][l] = B[r][l];
  float v[4] = {1, 2, 3, 5};
  float coef[2], back[4];
  // The sum of v is 11, half of it 5.5; the alternating sum 1 - 2 + 3 - 5 is -3, half of it -1.5.
  pa.LatencyBasis_L2B(v, coef);
  EXPECT_FLOAT_EQ(coef[0], 5.5f);
  EXPECT_FLOAT_EQ(coef[1], -1.5f);
  // Gives 2, 3.5, 2, 3.5, which are the means of v over the even and the odd latencies.
  pa.LatencyBasis_B2L(coef, back);
  for (int l = 0; l < 4; ++l) {
    const float want = B[0][l] * 5.5f + B[1][l] * -1.5f;
    EXPECT_FLOAT_EQ(back[l], want);
  }
  // Projecting twice changes nothing.
  float coef2[2];
  pa.LatencyBasis_L2B(back, coef2);
  EXPECT_FLOAT_EQ(coef2[0], coef[0]);
  EXPECT_FLOAT_EQ(coef2[1], coef[1]);
}

TEST(ParamAvgLatency, CopyTakesOverTheBasisOfAMatchingEngine) {
  auto epochs = KnownSnrEpochs(10.0f);
  ecParamAvg src = FirstOrder(16, 1, kLat);
  RunPass(src, epochs);
  src.LatencyBasisPLSNR();
  // Changed after the basis was made, to show that the copy takes the member's present value.
  src.m_fThetaCR = 0.01f;
  // The epoch counts differ, 3 against 16, and this is accepted; channels and latencies are what
  // must match.
  ecParamAvg dst = FirstOrder(3, 1, kLat);
  // These members start with values unlike the source's, so the checks below can tell a copied
  // member from one left alone.
  dst.m_sLB_Weighting = "x";
  dst.m_bKappaWeighting = true;
  dst.m_bLatReduceAPriori = true;
  dst.LatencyBasisCopy(&src);
  EXPECT_EQ(dst.m_nR, 1);
  EXPECT_EQ(dst.m_LatBasis[0][3], src.m_LatBasis[0][3]);
  EXPECT_EQ(dst.m_vSnrLatReduce[0], src.m_vSnrLatReduce[0]);
  EXPECT_EQ(dst.m_nLatReduced, src.m_nLatReduced);
  EXPECT_EQ(dst.m_fThetaCR, 0.01f);
  EXPECT_EQ(dst.m_sLB_Weighting, "");
  EXPECT_FALSE(dst.m_bKappaWeighting);
  EXPECT_FALSE(dst.m_bLatBasis);         // not taken over
  EXPECT_TRUE(dst.m_bLatReduceAPriori);  // not taken over

  ecParamAvg chan = FirstOrder(3, 2, kLat);
  EXPECT_EQ(ErrorOf([&] { chan.LatencyBasisCopy(&src); }),
            "[ecParamAvg::LatencyBasisCopy] Mismatching numbers of channels");
  ecParamAvg lat = FirstOrder(3, 1, kLat + 1);
  EXPECT_EQ(ErrorOf([&] { lat.LatencyBasisCopy(&src); }),
            "[ecParamAvg::LatencyBasisCopy] Mismatching numbers of latencies");
}

TEST(ParamAvgLatency, APrioriReductionKeepsTheBasisInItsSpan) {
  auto epochs = KnownSnrEpochs(10.0f);
  ecParamAvg pa = FirstOrder(16, 1, kLat);
  RunPass(pa, epochs);
  pa.m_bLatReduceAPriori = true;
  // The flag promises given functions, and with none set the basis must fail rather than compute
  // its own.
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasisPLSNR07(0.001f, 4.0f); }),
            "[ecParamAvg::LatencyBasisPLSNR07] No specified a priori latency reduction basis "
            "functions.");
  // Two given functions: the shape itself and a constant.
  pa.m_nLatReduced = 2;
  pa.m_LatReduce.resize(2, kLat);
  for (int l = 0; l < kLat; ++l) {
    // Both functions have unit length, and they are orthogonal because the shape sums to zero. The
    // noise therefore keeps its equal scatter in the reduced space.
    pa.m_LatReduce[0][l] = kShape[l] / std::sqrt(168.0f);
    pa.m_LatReduce[1][l] = 1.0f / std::sqrt(float(kLat));
  }
  pa.LatencyBasisPLSNR07(0.001f, 4.0f);
  EXPECT_EQ(pa.m_nLatReduced, 2);  // not replaced
  ASSERT_EQ(pa.m_nR, 1);
  EXPECT_NEAR(std::fabs(DotWithShape(pa.m_LatBasis[0])), 1.0, 1e-5);
  // The signal lies wholly within the two given functions, so the reduction costs no SNR.
  EXPECT_NEAR(pa.m_vSnrLatReduce[0], 10.0f, 1e-3f);
}

TEST(ParamAvgLatency, SeveralTermsReduceWithThePlainEpochsCrossProducts) {
  const int nN = 40, nChan = 2;
  TestNoise noise(4);
  std::vector<float> rho(nN);
  for (int n = 0; n < nN; ++n) rho[n] = 0.2f + 0.05f * n;
  auto epochs = MakeEpochs(nN, nChan, kLat, [&](int n, int c, int l) {
    // The amplitude is linear in the measure, which runs from 0.2 to 2.15. Three polynomial terms
    // can follow it, so what remains as background is mainly the small noise.
    return kShape[l] * (1.0f + rho[n]) * (c + 1) + 0.3f * noise.Next();
  });
  ecParamAvg pa;
  pa.m_nChan = nChan;
  pa.m_nLat = kLat;
  pa.m_Rho.resize(nN, 1);
  for (int n = 0; n < nN; ++n) pa.m_Rho[n][0] = rho[n];
  pa.m_bSetKfromB = true;
  pa.m_nK = 3;
  pa.Initialize();
  pa.AlphaSetup(true);
  for (auto& e : epochs) pa.AlphaAccumulate(e.ptr());

  // The reduction sees the epochs as they are, as a one-term engine would.
  ecParamAvg plain = FirstOrder(nN, nChan, kLat);
  // The same epochs go through a second engine with the same pass, so the two sets of cross
  // products can be compared.
  RunPass(plain, epochs);
  pa.LatReduce_Initialize(0.001f);
  plain.LatReduce_Initialize(0.001f);
  ASSERT_EQ(pa.m_nLatReduced, plain.m_nLatReduced);
  for (int i = 0; i < pa.m_nLatReduced; ++i)
    for (int l = 0; l < kLat; ++l) EXPECT_EQ(pa.m_LatReduce[i][l], plain.m_LatReduce[i][l]);

  pa.LatencyBasisPLSNR();
  ASSERT_GE(pa.m_nR, 1);
  EXPECT_NEAR(std::fabs(DotWithShape(pa.m_LatBasis[0])), 1.0, 1e-3);
  EXPECT_GT(pa.m_vSnrLatReduce[0], 4.0f);
  // The vectors are ordered by SNR, strongest first, and equal values are allowed.
  for (int r = 1; r < pa.m_nR; ++r) EXPECT_LE(pa.m_vSnrLatReduce[r], pa.m_vSnrLatReduce[r - 1]);
}

TEST(ParamAvgLatency, BasisIsWrittenAsAnAverageFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ervm_latbasis_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ecParamAvg pa = FirstOrder(2, 1, 3);
  // With no basis set there is nothing to write, and the call must say so.
  EXPECT_EQ(ErrorOf([&] { pa.LatencyBasisWrite((dir / "k").string(), 500.0f, -0.1f); }),
            "[ecParamAvg::LatencyBasisWrite] Technical error (incorrect dimension)");
  pa.m_nR = 2;
  pa.m_LatBasis.resize(2, 3);
  // Each element is different, 0.5 to 2.5 in the first row and 10.5 to 12.5 in the second, so a
  // transposed or shifted file would show.
  for (int r = 0; r < 2; ++r)
    for (int l = 0; l < 3; ++l) pa.m_LatBasis[r][l] = float(10 * r + l) + 0.5f;
  const std::string base = (dir / "k_LatBasis").string();
  pa.LatencyBasisWrite(base, 500.0f, -0.1f);
  std::ifstream bin(base + ".bin", std::ios::binary);
  ASSERT_TRUE(bin.good());
  std::vector<float> v(6);
  // The file is read as plain floats, one basis row after the other. A file with fewer than 6
  // floats would fail the stream check that follows.
  bin.read(reinterpret_cast<char*>(v.data()), 6 * sizeof(float));
  ASSERT_TRUE(bin.good());
  for (int r = 0; r < 2; ++r)
    for (int l = 0; l < 3; ++l) EXPECT_EQ(v[r * 3 + l], pa.m_LatBasis[r][l]);
  EXPECT_TRUE(std::filesystem::exists(base + ".bin.vexa_hdr"));
  std::filesystem::remove_all(dir);
}

// A small noisy set (60 epochs of 6 channels, 128 latencies, three terms)
// whose background-whitened SNR matrix the single-precision divide-and-conquer
// decomposition returns with non-finite factors: the basis is still found.
TEST(ParamAvgLatency, SnrMatrixThatDefeatsDivideAndConquerStillGivesABasis) {
  const int nN = 60, nChan = 6, nLat = 128;
  TestNoise noise(11);
  auto epochs = MakeEpochs(nN, nChan, nLat, [&](int n, int c, int l) {
    return noise.Next() + (1.0f + 0.02f * n) * std::sin(0.1f * l * (1 + c % 3));
  });
  ecParamAvg pa = PassEngine(3, nN, nChan, nLat, [](int n) { return 0.5f + 0.01f * n; });
  pa.m_bWhitenInFull = true;  // the whole whitened matrix is what defeats it
  pa.AlphaSetup(true);
  for (auto& e : epochs) pa.AlphaAccumulate(e.ptr());
  ASSERT_EQ(ErrorOf([&] { pa.LatencyBasisPLSNR07(0.001f, 2.0f); }), "");
  ASSERT_GE(pa.m_nR, 1);
  // Orthonormal rows, as every basis the engine makes.
  for (int i = 0; i < pa.m_nR; ++i)
    for (int j = 0; j <= i; ++j) {
      double d = 0;
      for (int l = 0; l < nLat; ++l) d += double(pa.m_LatBasis[i][l]) * pa.m_LatBasis[j][l];
      EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-4) << i << " " << j;
    }
  for (int r = 0; r < pa.m_nR; ++r) EXPECT_TRUE(std::isfinite(pa.m_vSnrLatReduce[r]));
}

// Two bases of the same search: the same number of vectors (at least two),
// the same SNRs to 1e-4 and vectors to 2e-5 (signs aside); the same bits
// exactly when bSameBits.
void ExpectSameBasis(const ecParamAvg& fast, const ecParamAvg& full, bool bSameBits) {
  ASSERT_GE(full.m_nR, 2);
  ASSERT_EQ(fast.m_nR, full.m_nR);
  const int nLat = full.m_LatBasis.ncol();
  bool bBits = true;
  for (int r = 0; r < full.m_nR; ++r) {
    EXPECT_NEAR(fast.m_vSnrLatReduce[r], full.m_vSnrLatReduce[r], 1e-4 * full.m_vSnrLatReduce[r]);
    double d = 0;
    for (int l = 0; l < nLat; ++l) d += double(fast.m_LatBasis[r][l]) * full.m_LatBasis[r][l];
    const float fSign = d < 0 ? -1.0f : 1.0f;
    for (int l = 0; l < nLat; ++l) {
      EXPECT_NEAR(fSign * fast.m_LatBasis[r][l], full.m_LatBasis[r][l], 2e-5f) << r << " " << l;
      bBits = bBits && fast.m_LatBasis[r][l] == full.m_LatBasis[r][l];
    }
  }
  EXPECT_EQ(bBits, bSameBits);
}

// The short form of the whitening (through the background's inverse, no
// eigenvectors of the background or of the whitened signal) against the
// full one. With every background direction kept it gives the same basis to
// float rounding (signs aside), the same SNRs and the same number of
// vectors, and it is taken: the two differ in their last bits. Where the
// condition ratio drops a background direction, the full form is used and
// the basis is the same to the last bit.
TEST(ParamAvgLatency, ShortWhiteningGivesTheBasisOfTheFullOne) {
  struct Case {
    const char* name;
    int nK;
    bool bDropsDirection;
  };
  for (const Case& cs : {Case{"one term", 1, false}, Case{"three terms", 3, false},
                         Case{"background direction dropped", 1, true}}) {
    SCOPED_TRACE(cs.name);
    const int nN = 80, nChan = 4, nLat = 48;
    TestNoise noise(5);
    // e: a latency direction of the noise; with bDropsDirection the noise
    // along it is a thousandth of the rest, below the condition ratio of the
    // background (its variance 1e-6 of the others) though the mean along it
    // keeps it in the reduction.
    std::vector<float> e(nLat);
    for (int l = 0; l < nLat; ++l) e[l] = std::cos(0.37f * l) / std::sqrt(0.5f * nLat);
    auto epochs = MakeEpochs(nN, nChan, nLat, [&](int n, int c, int l) {
      return noise.Next() + (0.6f + 0.01f * n) * std::sin(0.13f * l * (1 + c % 3)) +
             (cs.bDropsDirection ? 3.0f * e[l] : 0.0f);
    });
    if (cs.bDropsDirection)
      for (auto& ep : epochs)
        for (int c = 0; c < nChan; ++c) {
          double d = 0;
          for (int l = 0; l < nLat; ++l) d += double(ep.at(c, l) - 3.0f * e[l]) * e[l];
          for (int l = 0; l < nLat; ++l) ep.at(c, l) -= float(0.999 * d) * e[l];
        }
    auto run = [&](bool bFull) {
      ecParamAvg pa = PassEngine(cs.nK, nN, nChan, nLat, [](int n) { return 0.5f + 0.01f * n; });
      pa.m_bWhitenInFull = bFull;
      pa.AlphaSetup(true);
      for (auto& ep : epochs) pa.AlphaAccumulate(ep.ptr());
      pa.LatencyBasisPLSNR07(0.001f, 2.0f);
      return pa;
    };
    const ecParamAvg full = run(true), fast = run(false);
    ASSERT_EQ(fast.m_nLatReduced, nLat);
    ExpectSameBasis(fast, full, cs.bDropsDirection);
  }
}

// Where the latency cross-products keep every direction, the reduction is
// the identity instead of their eigenvectors: the same basis to float
// rounding (signs aside), the same SNRs and number of vectors, with either
// form of the whitening. Where a direction falls below the condition ratio,
// the eigenvectors are the reduction and the basis is the same to the bit.
TEST(ParamAvgLatency, ReductionThatKeepsEveryDirectionIsTheIdentity) {
  struct Case {
    const char* name;
    int nK;
    bool bWhitenInFull;
    bool bDropsDirection;
  };
  for (const Case& cs :
       {Case{"one term", 1, false, false}, Case{"three terms", 3, false, false},
        Case{"whitened in full", 1, true, false}, Case{"direction dropped", 1, false, true}}) {
    SCOPED_TRACE(cs.name);
    const int nN = 80, nChan = 4, nLat = 48;
    TestNoise noise(9);
    // With bDropsDirection no epoch has anything along e: a direction of
    // the latency cross-products with eigenvalue zero.
    std::vector<float> e(nLat);
    for (int l = 0; l < nLat; ++l) e[l] = std::cos(0.29f * l) / std::sqrt(0.5f * nLat);
    auto epochs = MakeEpochs(nN, nChan, nLat, [&](int n, int c, int l) {
      return noise.Next() + (0.6f + 0.01f * n) * std::sin(0.11f * l * (1 + c % 3));
    });
    if (cs.bDropsDirection)
      for (auto& ep : epochs)
        for (int c = 0; c < nChan; ++c) {
          double d = 0;
          for (int l = 0; l < nLat; ++l) d += double(ep.at(c, l)) * e[l];
          for (int l = 0; l < nLat; ++l) ep.at(c, l) -= float(d) * e[l];
        }
    auto run = [&](bool bReduceInFull) {
      ecParamAvg pa = PassEngine(cs.nK, nN, nChan, nLat, [](int n) { return 0.5f + 0.01f * n; });
      pa.m_bWhitenInFull = cs.bWhitenInFull;
      pa.m_bReduceInFull = bReduceInFull;
      pa.AlphaSetup(true);
      for (auto& ep : epochs) pa.AlphaAccumulate(ep.ptr());
      pa.LatencyBasisPLSNR07(0.001f, 2.0f);
      return pa;
    };
    const ecParamAvg full = run(true), fast = run(false);
    EXPECT_EQ(full.m_nLatReduced, cs.bDropsDirection ? nLat - 1 : nLat);
    ASSERT_EQ(fast.m_nLatReduced, full.m_nLatReduced);
    // The identity where every direction is kept.
    bool bIdentity = true;
    for (int i = 0; i < fast.m_nLatReduced; ++i)
      for (int l = 0; l < nLat; ++l)
        bIdentity = bIdentity && fast.m_LatReduce[i][l] == (i == l ? 1.0f : 0.0f);
    EXPECT_EQ(bIdentity, !cs.bDropsDirection);
    ExpectSameBasis(fast, full, cs.bDropsDirection);
  }
}

}  // namespace
