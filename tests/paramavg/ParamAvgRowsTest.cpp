// Row-by-row accumulation gives exactly the sums of AlphaAccumulate, whatever
// order the channels' rows come in, and is only offered without cross-products.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "paramavg/EpochFixture.h"
#include "paramavg/ecParamAvg.h"

namespace {

TEST(ParamAvgRows, RowsInAnyChannelOrderGiveTheSumsOfWholeEpochs) {
  for (int nK : {1, 3}) {
    const int nN = 23, nChan = 5, nLat = 37;
    TestNoise noise(11u + nK);
    auto epochs = MakeEpochs(nN, nChan, nLat, [&](int, int, int) { return noise.Next(); });
    ecParamAvg want = PassEngine(nK, nN, nChan, nLat);
    ecParamAvg got = PassEngine(nK, nN, nChan, nLat);
    want.AlphaSetup(false);
    got.AlphaSetup(false);
    ASSERT_TRUE(got.AlphaRowsSeparable());
    for (auto& e : epochs) want.AlphaAccumulate(e.ptr());
    // Two batches; inside each, channel by channel from the last channel.
    for (int b0 : {0, 9}) {
      const int b1 = b0 == 0 ? 9 : nN;
      for (int c = nChan - 1; c >= 0; --c)
        for (int n = b0; n < b1; ++n) got.AlphaAccumulateRow(n - b0, c, epochs[n].rows[c]);
      got.AlphaAccumulateRowsDone(b1 - b0);
    }
    ASSERT_EQ(got.AlphaGetNAccumulated(), nN);
    for (int k = 0; k < nK; ++k)
      for (int c = 0; c < nChan; ++c)
        for (int l = 0; l < nLat; ++l)
          ASSERT_EQ(got.m_p3fAlphaSum[k][c][l], want.m_p3fAlphaSum[k][c][l])
              << "K " << nK << " term " << k << " chan " << c << " lat " << l;
    // The pass is complete: the coefficients agree too.
    got.EvaluateA();
    want.EvaluateA();
    for (int k = 0; k < nK; ++k)
      for (int l = 0; l < nLat; ++l) EXPECT_EQ(got.m_p3fA[k][0][l], want.m_p3fA[k][0][l]);
  }
}

// Sums kept outside the engine and added to an empty pass are the pass's own
// sums bit for bit; added to a pass of other rows, they give the sums of
// both to float rounding. The weights listed are those the rows receive.
TEST(ParamAvgRows, OutsideSumsAddedToAPassGiveItsSums) {
  for (int nK : {1, 3}) {
    const int nN = 19, nChan = 4, nLat = 29;
    TestNoise noise(31u + nK);
    auto data = MakeEpochs(nN, nChan, nLat, [&](int, int, int) { return noise.Next(); });
    auto model = MakeEpochs(nN, nChan, nLat, [&](int, int, int) { return 0.1f * noise.Next(); });
    auto both = MakeEpochs(nN, nChan, nLat, [&](int n, int c, int l) {
      return data[n].rows[c][l] + model[n].rows[c][l];
    });
    ecParamAvg want = PassEngine(nK, nN, nChan, nLat);
    ecParamAvg got = PassEngine(nK, nN, nChan, nLat);
    ASSERT_EQ(got.AlphaSumsSize(), static_cast<std::size_t>(nK) * nChan * nLat);
    const std::vector<float> vfW = got.AlphaRowWeights();
    ASSERT_EQ(vfW.size(), static_cast<std::size_t>(nN) * nK);
    std::vector<float> vfData(got.AlphaSumsSize(), 0.0f);
    for (int c = 0; c < nChan; ++c)
      for (int n = 0; n < nN; ++n) got.AlphaAccumulateRowInto(vfData.data(), n, c, data[n].rows[c]);

    // Against a pass of the data alone: identical.
    want.AlphaSetup(false);
    for (auto& e : data) want.AlphaAccumulate(e.ptr());
    got.AlphaSetup(false);
    got.AlphaAccumulateRowsDone(nN);
    got.AlphaSumsAdd(vfData);
    for (int k = 0; k < nK; ++k)
      for (int c = 0; c < nChan; ++c)
        for (int l = 0; l < nLat; ++l) {
          ASSERT_EQ(got.m_p3fAlphaSum[k][c][l], want.m_p3fAlphaSum[k][c][l])
              << "K " << nK << " term " << k << " chan " << c << " lat " << l;
          // The weights: the data's sum is that of weight times value.
          float s = 0.0f;
          for (int n = 0; n < nN; ++n)
            s += vfW[static_cast<std::size_t>(n) * nK + k] * data[n].rows[c][l];
          ASSERT_EQ(s, want.m_p3fAlphaSum[k][c][l]) << "weights, term " << k;
        }

    // Against a pass of data plus model: the model's rows in the pass, the
    // data's sums added afterwards.
    want.AlphaSetup(false);
    for (auto& e : both) want.AlphaAccumulate(e.ptr());
    got.AlphaSetup(false);
    for (int n = 0; n < nN; ++n)
      for (int c = 0; c < nChan; ++c) got.AlphaAccumulateRow(n, c, model[n].rows[c]);
    got.AlphaAccumulateRowsDone(nN);
    got.AlphaSumsAdd(vfData);
    for (int k = 0; k < nK; ++k)
      for (int c = 0; c < nChan; ++c)
        for (int l = 0; l < nLat; ++l)
          ASSERT_NEAR(got.m_p3fAlphaSum[k][c][l], want.m_p3fAlphaSum[k][c][l],
                      1e-5 * (1 + std::fabs(want.m_p3fAlphaSum[k][c][l])));
  }
  ecParamAvg pa = PassEngine(1, 4, 2, 8);
  pa.AlphaSetup(false);
  std::vector<float> vfWrong(3, 0.0f), row(8, 1.0f);
  EXPECT_EQ(ErrorOf([&] { pa.AlphaSumsAdd(vfWrong); }),
            "[ecParamAvg::AlphaSumsAdd] Technical error (indexing)");
  std::vector<float> vfSums(pa.AlphaSumsSize());
  EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulateRowInto(vfSums.data(), 4, 0, row.data()); }),
            "[ecParamAvg::AlphaAccumulateRowInto] Technical error (indexing)");
  EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulateRowInto(vfSums.data(), 0, 2, row.data()); }),
            "[ecParamAvg::AlphaAccumulateRowInto] Technical error (indexing)");
}

TEST(ParamAvgRows, NotOfferedWithCrossProductsAndBadRowsRefused) {
  ecParamAvg pa = PassEngine(1, 4, 2, 8);
  EXPECT_FALSE(pa.AlphaRowsSeparable());  // no pass set up
  pa.AlphaSetup(true);
  EXPECT_FALSE(pa.AlphaRowsSeparable());
  std::vector<float> row(8, 1.0f);
  const std::string sErr = "[ecParamAvg::AlphaAccumulate] Technical error (indexing)";
  EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulateRow(0, 0, row.data()); }), sErr);
  pa.AlphaSetup(false);
  ASSERT_TRUE(pa.AlphaRowsSeparable());
  EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulateRow(0, 2, row.data()); }), sErr);
  EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulateRow(0, -1, row.data()); }), sErr);
  EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulateRow(0, 0, nullptr); }), sErr);
  EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulateRowsDone(-1); }), sErr);
}

}  // namespace
