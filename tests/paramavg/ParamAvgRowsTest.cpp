// Row-by-row accumulation gives exactly the sums of AlphaAccumulate, whatever
// order the channels' rows come in, and is only offered without cross-products.
#include <gtest/gtest.h>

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
