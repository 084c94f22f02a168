// Passes of the parameterized average: alternating sum buffers, the change
// between passes, latency cross-products, projection and effective parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "paramavg/EpochFixture.h"
#include "paramavg/ecParamAvg.h"

namespace {

// Fills in the sizes by hand and does not call Initialize: these one-term tests need no m_Rho, and
// every epoch counts with weight 1. The tests with two or more terms set m_Rho and call Initialize
// instead.
ecParamAvg FirstOrder(int nN, int nChan, int nLat) {
  ecParamAvg pa;
  pa.m_nN = nN;
  pa.m_nK = 1;
  pa.m_nChan = nChan;
  pa.m_nLat = nLat;
  return pa;
}

// One complete pass: a single AlphaSetup, then every epoch exactly once. The epoch count must
// match the engine's m_nN, because a pass with fewer epochs counts as unfinished and Expand goes
// on using the sums before it.
void RunPass(ecParamAvg& pa, std::vector<TestEpoch>& epochs, bool bSCP = false) {
  pa.AlphaSetup(bSCP);
  for (auto& e : epochs) pa.AlphaAccumulate(e.ptr());
}

// Reference cross-products in double: sum over epochs and channels of
// (w_n y[c][l]) (w_n y[c][l2]).
std::vector<double> ReferenceSCP(std::vector<TestEpoch>& epochs, const std::vector<float>& w) {
  // The sizes come from the first epoch, so the set must not be empty, and w needs one weight per
  // epoch. Only elements with l2 >= l are summed; the rest of ref stays zero and is not a
  // reference for the lower triangle.
  const int nChan = epochs[0].nChan, nLat = epochs[0].nLat;
  std::vector<double> ref(std::size_t(nLat) * nLat, 0.0);
  for (std::size_t n = 0; n < epochs.size(); ++n)
    for (int c = 0; c < nChan; ++c)
      for (int l = 0; l < nLat; ++l)
        for (int l2 = l; l2 < nLat; ++l2)
          ref[std::size_t(l) * nLat + l2] +=
              double(w[n] * epochs[n].at(c, l)) * double(w[n] * epochs[n].at(c, l2));
  return ref;
}

// The tolerance is tol * (1 + |want|): absolute for values near zero, relative for large ones.
// With tol 1e-5 a sum of 999 may be off by 0.01. Below the diagonal an exact zero is required,
// which shows that the update never wrote there.
void ExpectUpperTriangle(float** scp, const std::vector<double>& ref, int nLat, double tol) {
  for (int l = 0; l < nLat; ++l)
    for (int l2 = 0; l2 < nLat; ++l2) {
      if (l2 < l) {
        ASSERT_EQ(scp[l][l2], 0.0f) << "lower triangle written at " << l << "," << l2;
      } else {
        const double want = ref[std::size_t(l) * nLat + l2];
        ASSERT_NEAR(scp[l][l2], want, tol * (1.0 + std::fabs(want))) << l << "," << l2;
      }
    }
}

}  // namespace

// Compares buffer addresses as well as contents, since AlphaMaxFDM depends on the current and the
// previous sums lying in two different buffers.
TEST(ParamAvgPass, TwoPassesAlternateBuffersAndMeasureTheirChange) {
  const int nN = 4, nChan = 2, nLat = 6;
  auto first = MakeEpochs(nN, nChan, nLat, [](int n, int c, int l) { return 1.0f + n + c * l; });
  auto second =
      MakeEpochs(nN, nChan, nLat, [](int n, int c, int l) { return 1.25f * (1.0f + n + c * l); });
  ecParamAvg pa = FirstOrder(nN, nChan, nLat);
  RunPass(pa, first);
  EXPECT_EQ(pa.m_p3fAlphaSum, pa.m_p3fAlphaSum1);
  EXPECT_EQ(pa.m_p3fAlphaSumPrev, nullptr);
  EXPECT_TRUE(pa.m_b3fAlphaSum);
  EXPECT_EQ(pa.AlphaMaxFDM(), 1.0f) << "a first pass alone";
  // Copied by value, because the pointer moves to the other buffer in the next pass. The exact
  // comparison further down then shows that the second pass left the first pass's sums untouched.
  const float firstSum = pa.m_p3fAlphaSum[0][1][3];

  RunPass(pa, second);
  EXPECT_EQ(pa.m_p3fAlphaSum, pa.m_p3fAlphaSum2);
  EXPECT_EQ(pa.m_p3fAlphaSumPrev, pa.m_p3fAlphaSum1);
  EXPECT_EQ(pa.m_p3fAlphaSumPrev[0][1][3], firstSum);
  // Every sum grew by a quarter: change / size = 0.25 / 1.25.
  EXPECT_NEAR(pa.AlphaMaxFDM(), 0.2f, 1e-6f);

  // The same epochs in the same order give the same sums to the last bit, so the change is exactly
  // zero and can be compared without a tolerance.
  RunPass(pa, second);  // the third pass goes back to buffer 1
  EXPECT_EQ(pa.m_p3fAlphaSum, pa.m_p3fAlphaSum1);
  EXPECT_EQ(pa.m_p3fAlphaSumPrev, pa.m_p3fAlphaSum2);
  EXPECT_EQ(pa.AlphaMaxFDM(), 0.0f);
}

// The expected value is rebuilt from the two sum buffers: for each term, the summed absolute
// change over the summed absolute size of the current sums, and then the larger of the two ratios.
// Pooling both terms into one ratio would give a smaller number whenever the terms change by
// different fractions.
TEST(ParamAvgPass, MaxChangeIsTakenOverTheTerms) {
  // Two terms fixed by the owner; term 1 changes more than term 0.
  ecParamAvg pa;
  pa.m_Rho.resize(4, 1);
  for (int n = 0; n < 4; ++n) pa.m_Rho[n][0] = float(n);
  pa.m_bSetKfromB = true;
  pa.m_nK = 2;
  pa.m_nChan = 1;
  pa.m_nLat = 3;
  pa.Initialize();
  auto a = MakeEpochs(4, 1, 3, [](int n, int, int l) { return 1.0f + l + 2.0f * n; });
  auto b = MakeEpochs(4, 1, 3, [](int n, int, int l) { return 1.0f + l + 3.0f * n; });
  RunPass(pa, a);
  RunPass(pa, b);
  double best = 0.0;
  for (int k = 0; k < 2; ++k) {
    double s = 0.0, d = 0.0;
    for (int l = 0; l < 3; ++l) {
      s += std::fabs(pa.m_p3fAlphaSum[k][0][l]);
      d += std::fabs(pa.m_p3fAlphaSum[k][0][l] - pa.m_p3fAlphaSumPrev[k][0][l]);
    }
    // Divides by the size of the current sums, not the previous ones, as in the 0.25 / 1.25 of the
    // test above.
    best = std::max(best, d / s);
  }
  EXPECT_GT(best, 0.0);
  EXPECT_NEAR(pa.AlphaMaxFDM(), best, 1e-6);
}

// Zero sums leave nothing to divide the change by. The result -1 keeps this case apart from 0,
// which means that two passes agree. Two passes are run so that there is a previous buffer to
// compare with.
TEST(ParamAvgPass, AllZeroSumsGiveMinusOne) {
  auto zeros = MakeEpochs(3, 2, 4, [](int, int, int) { return 0.0f; });
  ecParamAvg pa = FirstOrder(3, 2, 4);
  RunPass(pa, zeros);
  RunPass(pa, zeros);
  EXPECT_EQ(pa.AlphaMaxFDM(), -1.0f);
}

// Follows which sums Expand evaluates while passes start, stop half way and finish. With one term
// the result is the mean over the 4 epochs: the first pass gives (0 + 1 + 2 + 3) / 4 = 1.5 at
// latency 0 and (1 + 2 + 3 + 4) / 4 = 2.5 at latency 1.
TEST(ParamAvgPass, CoefficientsFollowTheLatestCompletePass) {
  const int nN = 4, nChan = 1, nLat = 2;
  auto first = MakeEpochs(nN, nChan, nLat, [](int n, int, int l) { return float(n + l); });
  auto second = MakeEpochs(nN, nChan, nLat, [](int n, int, int l) { return 10.0f + n + l; });
  ecParamAvg pa = FirstOrder(nN, nChan, nLat);
  ecMatrix<float> out;
  RunPass(pa, first);
  pa.Expand(out, 0.0f);
  EXPECT_FLOAT_EQ(out[0][0], 1.5f);

  // Half way through the next pass the model is still the first pass's.
  pa.AlphaSetup(false);
  pa.AlphaAccumulate(second[0].ptr());
  pa.AlphaAccumulate(second[1].ptr());
  // The current buffer now holds only 10 + 11 = 21 at latency 0. Dividing that by 4 epochs would
  // give 5.25, so a result of 1.5 can only come from the previous, complete sums.
  pa.Expand(out, 0.0f);
  EXPECT_FLOAT_EQ(out[0][0], 1.5f);
  EXPECT_FLOAT_EQ(out[0][1], 2.5f);

  // Once the pass is complete the coefficients are evaluated afresh.
  pa.AlphaAccumulate(second[2].ptr());
  pa.AlphaAccumulate(second[3].ptr());
  pa.Expand(out, 0.0f);
  // (10 + 11 + 12 + 13) / 4 = 11.5. No flag is cleared by hand here: completing the pass is enough
  // to replace the coefficients evaluated in the middle of it.
  EXPECT_FLOAT_EQ(out[0][0], 11.5f);
  EXPECT_FLOAT_EQ(out[0][1], 12.5f);

  // Other users of the epoch counter (the randomization passes reset it) do
  // not turn the finished sums back into an unfinished pass.
  pa.m_nAccumulated = 0;
  pa.Expand(out, 0.0f);
  EXPECT_FLOAT_EQ(out[0][0], 11.5f);

  // Sums rewritten in place are picked up once the flag is cleared.
  pa.m_p3fAlphaSum[0][0][0] = 4.0f;
  // The evaluated coefficients are kept between calls, and a direct write into the buffer does not
  // go through AlphaAccumulate, so the writer has to clear the flag. The new result is 4 / 4
  // epochs = 1.
  pa.m_bAEvaluated = false;
  pa.Expand(out, 0.0f);
  EXPECT_FLOAT_EQ(out[0][0], 1.0f);
}

TEST(ParamAvgPass, CrossProductsAreTheUpperTriangleSummedOverChannels) {
  struct Case {
    int nK, nChan, nLat;
  };
  // Latency counts below, at and across the update's tile sizes.
  const Case cases[] = {{1, 1, 1}, {1, 3, 5}, {1, 4, 16}, {1, 5, 37}, {2, 3, 21}, {3, 2, 9}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "K " << tc.nK << " chan " << tc.nChan << " lat " << tc.nLat);
    const int nN = 6;
    // The seed depends on the case, so each case has its own data but fails the same way on every
    // run.
    TestNoise noise(tc.nLat * 31 + tc.nChan);
    auto epochs = MakeEpochs(nN, tc.nChan, tc.nLat, [&](int, int, int) { return noise.Next(); });
    ecParamAvg pa;
    pa.m_nChan = tc.nChan;
    pa.m_nLat = tc.nLat;
    if (tc.nK == 1) {
      pa.m_nN = nN;
      pa.m_nK = 1;
    } else {
      // More than one term needs the regressor values, one row per epoch. Initialize must run
      // before the pass, because the weights are formed from m_U and m_W.
      pa.m_Rho.resize(nN, 1);
      for (int n = 0; n < nN; ++n) pa.m_Rho[n][0] = 0.5f + n * n;
      pa.m_bSetKfromB = true;
      pa.m_nK = tc.nK;
      pa.Initialize();
    }
    RunPass(pa, epochs, true);
    ASSERT_NE(pa.m_p3fAlphaSCP, nullptr);
    // With K > 1 one more slot holds the plain epochs' cross-products.
    EXPECT_EQ(pa.m_nAlphaSCP, tc.nK > 1 ? tc.nK + 1 : 1);
    for (int k = 0; k < pa.m_nAlphaSCP; ++k) {
      // The weights stay 1 for a one-term engine and for the extra last slot, whose cross-products
      // are those of the unweighted epochs. Only slots below nK with nK > 1 get the term's
      // weights.
      std::vector<float> w(nN, 1.0f);
      if (k < tc.nK && tc.nK > 1)
        for (int n = 0; n < nN; ++n) w[n] = float(nN) * pa.m_U[n][k] / pa.m_W[k][0];
      ExpectUpperTriangle(pa.m_p3fAlphaSCP[k], ReferenceSCP(epochs, w), tc.nLat, 1e-5);
    }
    // The weighted sums themselves.
    for (int k = 0; k < tc.nK; ++k)
      for (int c = 0; c < tc.nChan; ++c) {
        // Only latency 0 of each channel is compared. The weight is applied in float and the
        // products are added in double, so the reference carries little summation error of its
        // own.
        double want = 0.0;
        for (int n = 0; n < nN; ++n) {
          const float w = tc.nK > 1 ? float(nN) * pa.m_U[n][k] / pa.m_W[k][0] : 1.0f;
          want += double(w * epochs[n].at(c, 0));
        }
        EXPECT_NEAR(pa.m_p3fAlphaSum[k][c][0], want, 1e-5 * (1.0 + std::fabs(want)));
      }
  }
}

// The matrix starts at zero and the same epoch is added twice, hence the factor 2.0 in the
// expected value. An update that overwrote instead of adding would give half of it.
TEST(ParamAvgPass, RankUpdateMatchesTheDefinitionForLargeBlocks) {
  // The blocked update against the plain definition on an epoch of EEG size.
  const int nChan = 8, nLat = 150;
  TestNoise noise(3);
  TestEpoch x(nChan, nLat);
  for (float& v : x.data) v = noise.Next();
  std::vector<float> c(std::size_t(nLat) * nLat, 0.0f);
  std::vector<float*> rows;
  // The update takes an array of row pointers, here into one contiguous block. The block must not
  // be resized while the pointers are in use.
  for (int l = 0; l < nLat; ++l) rows.push_back(c.data() + std::size_t(l) * nLat);
  for (int l = 0; l < nLat; ++l)
    for (int l2 = 0; l2 < l; ++l2) rows[l][l2] = 99.0f;  // must stay untouched
  ecParamAvg::AccumulateSCP(rows.data(), x.ptr(), nChan, nLat);
  ecParamAvg::AccumulateSCP(rows.data(), x.ptr(), nChan, nLat);  // it adds
  for (int l = 0; l < nLat; ++l)
    for (int l2 = 0; l2 < nLat; ++l2) {
      if (l2 < l) {
        ASSERT_EQ(rows[l][l2], 99.0f);
        continue;
      }
      double want = 0.0;
      for (int ch = 0; ch < nChan; ++ch) want += 2.0 * double(x.at(ch, l)) * x.at(ch, l2);
      ASSERT_NEAR(rows[l][l2], want, 1e-5 * (1.0 + std::fabs(want))) << l << "," << l2;
    }
}

namespace {
// The using-declaration makes the version with a selectable vector width callable from the tests.
// It is a static member, so no probe object is ever created.
struct LanesProbe : ecParamAvg {
  using ecParamAvg::AccumulateSCPLanes;
};
}  // namespace

// Demands identical bits from all widths, not just close values: each element has to be summed in
// the same order with the same rounding, whatever the width. The 83 latencies are a multiple of
// neither width (20 * 4 + 3 and 10 * 8 + 3), so leftover columns are covered too.
TEST(ParamAvgPass, RankUpdateGivesTheSameSumsWithEveryVectorWidth) {
  const int nChan = 5, nLat = 83;
  TestNoise noise(17);
  TestEpoch x(nChan, nLat);
  for (float& v : x.data) v = noise.Next();
  std::vector<std::vector<float>> results;
  // 0 selects the element-wise sums, which serve as the reference for the 4-wide and 8-wide runs.
  for (int nLanes : {0, 4, 8}) {
    std::vector<float> c(std::size_t(nLat) * nLat, 0.5f);
    std::vector<float*> rows;
    for (int l = 0; l < nLat; ++l) rows.push_back(c.data() + std::size_t(l) * nLat);
    LanesProbe::AccumulateSCPLanes(rows.data(), x.ptr(), nChan, nLat, nLanes);
    LanesProbe::AccumulateSCPLanes(rows.data(), x.ptr(), nChan, nLat, nLanes);
    results.push_back(c);
  }
  EXPECT_EQ(results[0], results[1]) << "4-wide vectors differ from element-wise sums";
  EXPECT_EQ(results[0], results[2]) << "8-wide vectors differ from element-wise sums";
  // And the element-wise sums are the definition.
  for (int l = 0; l < nLat; ++l)
    for (int l2 = 0; l2 < nLat; ++l2) {
      // Every element starts at 0.5, so below the diagonal 0.5 is also the expected final value;
      // above it the two updates come on top.
      double want = 0.5;
      if (l2 >= l)
        for (int ch = 0; ch < nChan; ++ch) want += 2.0 * double(x.at(ch, l)) * x.at(ch, l2);
      ASSERT_NEAR(results[0][std::size_t(l) * nLat + l2], want, 1e-5 * (1.0 + std::fabs(want)));
    }
}

TEST(ParamAvgPass, RankUpdateEqualsThePlainTripleLoopAtEverySize) {
  // Every element, the ones in tiles across the diagonal and at the edges
  // included, is the plain sum over the channels in their order, added to
  // what C held; the lower triangle is left alone. Where the processor fuses
  // multiply-adds every product is added with a single rounding.
  const bool bFused = ecParamAvg::SCPFused();
  for (int nLat : {1, 3, 4, 5, 7, 8, 15, 16, 17, 31, 33, 100, 451})
    for (int nChan : {1, 5, 37}) {
      TestNoise noise(nLat * 13 + nChan);
      TestEpoch x(nChan, nLat);
      for (float& v : x.data) v = noise.Next();
      std::vector<float> want(std::size_t(nLat) * nLat);
      for (float& v : want) v = noise.Next();
      // Taken before the reference sums are added to want. Every width starts again from this
      // copy, and since want keeps the same values below the diagonal, one comparison over the
      // whole matrix also checks that the lower triangle is left alone.
      const std::vector<float> init = want;
      for (int l = 0; l < nLat; ++l)
        for (int l2 = l; l2 < nLat; ++l2) {
          // The channels are summed from zero and added to the matrix once at the end. Adding each
          // product straight to the stored value would round differently and break the exact
          // comparison.
          float acc = 0.0f;
          for (int ch = 0; ch < nChan; ++ch)
            acc = bFused ? std::fma(x.at(ch, l), x.at(ch, l2), acc)
                         : acc + x.at(ch, l) * x.at(ch, l2);
          want[std::size_t(l) * nLat + l2] += acc;
        }
      // -1 stands for the public AccumulateSCP, which chooses the width itself; the other values
      // go through the probe.
      for (int nLanes : {-1, 0, 4, 8}) {
        SCOPED_TRACE(testing::Message() << "lat " << nLat << " chan " << nChan << " lanes "
                                        << nLanes << (nLanes < 0 ? " (processor's)" : ""));
        std::vector<float> c = init;
        std::vector<float*> rows;
        for (int l = 0; l < nLat; ++l) rows.push_back(c.data() + std::size_t(l) * nLat);
        if (nLanes < 0)
          ecParamAvg::AccumulateSCP(rows.data(), x.ptr(), nChan, nLat);
        else
          LanesProbe::AccumulateSCPLanes(rows.data(), x.ptr(), nChan, nLat, nLanes);
        for (std::size_t i = 0; i < c.size(); ++i) {
          EXPECT_EQ(c[i], want[i]) << "at " << i / nLat << "," << i % nLat;
          // Stops at the first wrong element. At 451 latencies the matrix has 203401 elements, and
          // one faulty tile could otherwise flood the output.
          if (HasFailure()) return;
        }
      }
    }
}

// The pass with cross-products comes first so that there is something to release. Pointer and slot
// count must both be reset, or a later reader could take the matrices of an earlier pass for
// current ones.
TEST(ParamAvgPass, PassWithoutCrossProductsReleasesThem) {
  auto epochs = MakeEpochs(2, 1, 3, [](int n, int, int l) { return float(n * l); });
  ecParamAvg pa = FirstOrder(2, 1, 3);
  RunPass(pa, epochs, true);
  EXPECT_NE(pa.m_p3fAlphaSCP, nullptr);
  RunPass(pa, epochs, false);
  EXPECT_EQ(pa.m_p3fAlphaSCP, nullptr);
  EXPECT_EQ(pa.m_nAlphaSCP, 0);
}

TEST(ParamAvgPass, ExpansionIsProjectedOnTheLatencyBasis) {
  const int nN = 3, nChan = 2, nLat = 4;
  auto epochs = MakeEpochs(nN, nChan, nLat, [](int n, int c, int l) {
    return float((n + 1) * (c + 1)) * (l == 0 ? 1.0f : (l == 1 ? -2.0f : 0.5f * l));
  });
  ecParamAvg pa = FirstOrder(nN, nChan, nLat);
  RunPass(pa, epochs);
  ecMatrix<float> plain, projected;
  pa.Expand(plain, 0.0f);
  // Two orthonormal latency vectors.
  pa.m_nR = 2;
  pa.m_LatBasis.resize(2, nLat);
  // Four entries of size 0.5 give each vector length 1, and the products 0.25 - 0.25 + 0.25 - 0.25
  // cancel, so the two are orthogonal. The projection below relies on both.
  const float h = 0.5f;
  const float b0[] = {h, h, h, h}, b1[] = {h, -h, h, -h};
  for (int l = 0; l < nLat; ++l) {
    pa.m_LatBasis[0][l] = b0[l];
    pa.m_LatBasis[1][l] = b1[l];
  }
  pa.Expand(projected, 0.0f);
  // The reference projects each channel by itself. For channel 0 the plain average is 2, -4, 2, 3,
  // so t0 = 1.5 and t1 = 2.5, and latency 1 goes from -4 to 0.75 - 1.25 = -0.5.
  for (int c = 0; c < nChan; ++c) {
    double t0 = 0.0, t1 = 0.0;
    for (int l = 0; l < nLat; ++l) {
      t0 += b0[l] * plain[c][l];
      t1 += b1[l] * plain[c][l];
    }
    for (int l = 0; l < nLat; ++l)
      EXPECT_NEAR(projected[c][l], t0 * b0[l] + t1 * b1[l], 1e-5) << c << "," << l;
  }
  // A basis of the wrong width is not applied.
  pa.m_LatBasis.resize(2, nLat + 1);
  ecMatrix<float> unprojected;
  pa.Expand(unprojected, 0.0f);
  EXPECT_EQ(unprojected[1][2], plain[1][2]);
}

// The latency part is the sum of the SNRs over the largest, (10 + 5 + 5) / 10 = 2. The terms
// contribute the same kind of ratio from m_W, and the two factors are multiplied, giving 1.25 * 2
// = 2.5 in the second case.
TEST(ParamAvgPass, DegreesOfFreedom) {
  ecParamAvg pa;
  pa.m_nK = 1;
  pa.m_nR = 3;
  pa.m_vSnrLatReduce.resize(3);
  pa.m_vSnrLatReduce[0] = 10.0f;
  pa.m_vSnrLatReduce[1] = 5.0f;
  pa.m_vSnrLatReduce[2] = 5.0f;
  EXPECT_FLOAT_EQ(pa.DegreesOfFreedom(), 2.0f);

  // Two terms with singular values 4 and 1: dK = 1 + 1/4.
  pa.m_nK = 2;
  pa.m_W.resize(2, 1);
  pa.m_W[0][0] = 4.0f;
  pa.m_W[1][0] = 1.0f;
  EXPECT_FLOAT_EQ(pa.DegreesOfFreedom(), 1.25f * 2.0f);

  // The SNR vector still has three entries, so the count and the vector disagree.
  pa.m_nR = 2;
  EXPECT_EQ(ErrorOf([&] { pa.DegreesOfFreedom(); }),
            "[ecParamAvg::DegreesOfFreedom] Size mismatch");
  // The vector is emptied along with the count so that the sizes agree and the check for an empty
  // basis is the one that reports.
  pa.m_nR = 0;
  pa.m_vSnrLatReduce.resize(0);
  EXPECT_EQ(ErrorOf([&] { pa.DegreesOfFreedom(); }),
            "[ecParamAvg::DegreesOfFreedom] Technical error (m_nR<1)");
  pa.m_nR = 1;
  pa.m_vSnrLatReduce.resize(1);
  EXPECT_EQ(ErrorOf([&] { pa.DegreesOfFreedom(); }),
            "[ecParamAvg::DegreesOfFreedom] Maximum SNR is zero");
}

TEST(ParamAvgPass, FailuresNameTheProblem) {
  TestEpoch e(1, 2);
  {
    // With zero latencies the set-up fails before there are any sums, so the calls after it each
    // have to report the missing buffers themselves.
    ecParamAvg pa = FirstOrder(1, 1, 0);
    EXPECT_EQ(ErrorOf([&] { pa.AlphaSetup(false); }),
              "[ecParamAvg::AlphaSetup] Technical error (m_nK<1 || m_nChan<1 || n_nLat<1)");
    EXPECT_EQ(ErrorOf([&] { pa.AlphaMaxFDM(); }),
              "[ecParamAvg::AlphaMaxFDM] Technical error (m_p3fAlphaSum==NULL)");
    EXPECT_EQ(ErrorOf([&] { pa.EvaluateA(); }),
              "[ecParamAvg::EvaluateA] Technical error (indexing)");
    EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulate(e.ptr()); }),
              "[ecParamAvg::AlphaAccumulate] Technical error (indexing)");
  }
  {
    // Two terms: the weights need a row of U for every epoch.
    ecParamAvg pa;
    // Two rows allow two epochs. The third AlphaAccumulate must fail before it reads a weight
    // beyond the last row of m_U.
    pa.m_Rho.resize(2, 1);
    pa.m_Rho[0][0] = 1.0f;
    pa.m_Rho[1][0] = 2.0f;
    pa.m_bSetKfromB = true;
    pa.m_nK = 2;
    pa.m_nChan = 1;
    pa.m_nLat = 2;
    pa.Initialize();
    pa.AlphaSetup(false);
    pa.AlphaAccumulate(e.ptr());
    pa.AlphaAccumulate(e.ptr());
    EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulate(e.ptr()); }),
              "[ecParamAvg::AlphaAccumulate] Technical error (indexing)");
    // Sizes changed after the set-up: nothing is written out of bounds.
    pa.m_nLat = 3;
    EXPECT_EQ(ErrorOf([&] { pa.AlphaAccumulate(e.ptr()); }),
              "[ecParamAvg::AlphaAccumulate] Technical error (indexing)");
    EXPECT_EQ(ErrorOf([&] { pa.EvaluateA(); }),
              "[ecParamAvg::EvaluateA] Technical error (indexing)");
  }
  {
    ecParamAvg pa = FirstOrder(1, 1, 1);
    // Two set-ups are needed to have both buffers allocated; only then is a current pointer that
    // matches neither of them a contradiction.
    pa.AlphaSetup(false);
    pa.AlphaSetup(false);
    // Both buffers exist, the current one is neither of them.
    pa.m_p3fAlphaSum = nullptr;
    EXPECT_EQ(ErrorOf([&] { pa.AlphaSetup(false); }),
              "[ecParamAvg::AlphaSetup] Technical error (invalid pointer assignment)");
  }
  ecVector<float> two(2);
  EXPECT_EQ(ErrorOf([&] { ecParamAvg::Detrend(two); }),
            "[ecParamAvg::Detrend] Vector has fewer than 3 points");
}

TEST(ParamAvgPass, DetrendRemovesTheBestStraightLine) {
  ecVector<float> v(9);
  // A straight line plus a bump of 2 at the centre point. A bump at the centre does not tilt the
  // fitted line, it only raises it by 2 / 9, so the residual is -2/9 at the ends and 16/9 in the
  // middle, and their difference stays 2.
  for (int i = 0; i < 9; ++i) v[i] = 3.0f - 0.5f * i + (i == 4 ? 2.0f : 0.0f);
  ecParamAvg::Detrend(v);
  double s = 0.0, si = 0.0;
  for (int i = 0; i < 9; ++i) {
    // A least-squares line leaves a residual whose plain sum and index-weighted sum are both zero,
    // so these two sums test offset and slope without repeating the fit.
    s += v[i];
    si += i * v[i];
  }
  EXPECT_NEAR(s, 0.0, 1e-5);   // no offset left
  EXPECT_NEAR(si, 0.0, 1e-4);  // no slope left
  EXPECT_NEAR(v[4] - v[0], 2.0, 1e-5);
}
