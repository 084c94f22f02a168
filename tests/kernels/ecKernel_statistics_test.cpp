// Kernel base: randomization statistics and the kernel's file section.
#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "foundation/ecXml.h"
#include "host/ecRandom.h"
#include "kernels/KernelFixture.h"
#include "kernels/ecKernel.h"

using namespace kerneltest;

namespace {

// One epoch holds kChan * kR = 4 reduced values, so in the flat vector from Slots replication i
// begins at i * 4, while Sums works at full latency and returns kChan * kLat = 8 values.
constexpr int kChan = 2, kLat = 4, kR = 2, kEpochs = 6;

// Epoch n reduced to two latency-basis coefficients per channel.
float Reduced(int n, int c, int r) { return 1.0f + 0.5f * n - 0.75f * c + 0.25f * r * (n % 3); }

// A kernel with kEpochs full occasions and a single-term engine that has a
// latency basis of two vectors.
struct StatKernel {
  // Builds the kernel state by hand, then three layers of epoch data: rows owns the values, ptrs
  // holds one pointer per channel into a row, and epochs holds one pointer per epoch into ptrs,
  // which is the float** form the kernel takes.
  StatKernel() {
    // The interval end is the last latency index, 3 for kLat = 4, not the count. The number of
    // intervals matches the number of epochs supplied.
    k.m_OccFull.vInterval.assign(kEpochs, Int02(0, kLat - 1));
    k.m_nChan = kChan;
    k.m_pParamAvg = new ecParamAvg();
    ecParamAvg& e = *k.m_pParamAvg;
    e.m_nN = kEpochs;
    e.m_nK = 1;
    e.m_nChan = kChan;
    e.m_nLat = kLat;
    e.m_nR = kR;
    e.m_LatBasis.resize(kR, kLat);
    // Row 0 becomes 0.5, 0, 0.5, 0 and row 1 becomes 0, 0.5, 0, 0.5, so the two basis vectors are
    // orthogonal.
    for (int r = 0; r < kR; ++r)
      for (int l = 0; l < kLat; ++l) e.m_LatBasis[r][l] = (l == r || l == r + 2) ? 0.5f : 0.0f;
    e.m_bLatBasis = true;
    e.AlphaSetup(false);
    for (int n = 0; n < kEpochs; ++n) {
      rows.emplace_back(kChan * kR);
      // Coefficients lie channel by channel. For n = 2, c = 1, r = 1 the value is 1 + 1 - 0.75 +
      // 0.5 = 1.75, stored at index 3.
      for (int c = 0; c < kChan; ++c)
        for (int r = 0; r < kR; ++r) rows.back()[c * kR + r] = Reduced(n, c, r);
    }
    for (int n = 0; n < kEpochs; ++n) {
      ptrs.push_back({rows[n].data(), rows[n].data() + kR});
    }
    // This needs its own loop after ptrs is complete: the arrays are stored inside that vector, so
    // growing it would move them and leave earlier addresses dangling.
    for (auto& p : ptrs) epochs.push_back(p.data());
  }
  // Every slot of the randomization array.
  std::vector<float> Slots(int nRepl) const {
    // The result is a copy, so it survives a later run on the same kernel. It covers the
    // m_nReplExtra slots behind the replications too, and reads term 0 because the engine has a
    // single term.
    std::vector<float> v;
    const ecParamAvg& e = *k.m_pParamAvg;
    for (int i = 0; i < nRepl + e.m_nReplExtra; ++i)
      for (int c = 0; c < kChan; ++c)
        for (int r = 0; r < kR; ++r) v.push_back(e.m_p4fAlphaDistrSum[i][0][c][r]);
    return v;
  }
  std::vector<float> Sums() const {
    std::vector<float> v;
    for (int c = 0; c < kChan; ++c)
      for (int l = 0; l < kLat; ++l) v.push_back(k.m_pParamAvg->m_p3fAlphaSum[0][c][l]);
    return v;
  }
  TestKernel<float> k;
  // rows and ptrs must outlive each use of epochs and must not be resized after construction,
  // since epochs reaches the values through their storage.
  std::vector<std::vector<float>> rows;
  std::vector<std::array<float*, kChan>> ptrs;
  std::vector<float**> epochs;
};

}  // namespace

TEST(KernelStatistics, RefusesMissingInputsAndOccasions) {
  StatKernel s;
  const std::string p = "[ecKernel::StatisticsForNonZeroKernel] ";
  EXPECT_EQ(ErrorOf([&] { s.k.StatisticsForNonZeroKernel(0, s.epochs.data(), 0.05f, false); }),
            p + "Technical error (entry conditions)");
  EXPECT_EQ(ErrorOf([&] { s.k.StatisticsForNonZeroKernel(10, nullptr, 0.05f, false); }),
            p + "Technical error (entry conditions)");
  // Occasions, epochs and replication count are all supplied here, which leaves the absent engine
  // as the reason for the refusal.
  TestKernel<double> noEngine;
  noEngine.m_OccFull.vInterval.assign(2, Int02(0, 3));
  EXPECT_EQ(
      ErrorOf([&] { noEngine.StatisticsForNonZeroKernel(10, s.epochs.data(), 0.05f, false); }),
      p + "Technical error (entry conditions)");
  // With every other input in place, an empty occasion list gets its own message instead of the
  // general entry-condition one.
  s.k.m_OccFull.vInterval.clear();
  EXPECT_EQ(ErrorOf([&] { s.k.StatisticsForNonZeroKernel(10, s.epochs.data(), 0.05f, false); }),
            p + "Technical error (nEpochs<1)");
}

TEST(KernelStatistics, SignFlipsFollowTheSeededCoinInTheFixedOrder) {
  const int nRepl = 25;
  StatKernel s;
  s.k.StatisticsForNonZeroKernel(nRepl, s.epochs.data(), 0.05f, false);
  const std::vector<float> slots = s.Slots(nRepl);
  // The replications as one coin per epoch and replication, seed 0, would
  // give them; replication 0 keeps every sign.
  ecRandom random;
  // The expected values hold only if this generator starts from the same seed and is drawn in the
  // same order as the kernel's.
  random.Initialize(0);
  int nFlipped = 0;
  for (int i = 0; i < nRepl; ++i) {
    std::vector<float> expected(kChan * kR, 0.0f);
    for (int n = 0; n < kEpochs; ++n) {
      // The short circuit means replication 0 draws no coin, so replication i, epoch n uses draw
      // (i - 1) * 6 + n, counted from 0; replication 2, epoch 3 uses draw 9. One coin covers all
      // channels and coefficients of an epoch. Swapping the two loops would pair the draws with
      // other epochs.
      const float sign = (i > 0 && random.FlipCoin(0.5)) ? -1.0f : 1.0f;
      nFlipped += sign < 0;
      for (int c = 0; c < kChan; ++c)
        for (int r = 0; r < kR; ++r) expected[c * kR + r] += sign * Reduced(n, c, r);
    }
    // The slots hold sums over epochs, not averages. Replication 0 should give 13.5 and 15 for
    // channel 0, then 9 and 10.5 for channel 1.
    for (int j = 0; j < kChan * kR; ++j)
      EXPECT_FLOAT_EQ(slots[i * kChan * kR + j], expected[j]) << "replication " << i;
  }
  // Without a single flip, the comparison above would pass even for a kernel that ignored the
  // coin.
  EXPECT_GT(nFlipped, 0);
  // Corrected p-values lie in [1/nRepl, 1].
  for (int j = 0; j < kChan * kR; ++j) {
    // The p-values sit in the third slot after the replications, here slot 27, at indices 108 to
    // 111. With 25 replications the smallest permitted value is 0.04.
    const float pval = slots[(nRepl + 2) * kChan * kR + j];
    EXPECT_GE(pval, 1.0f / nRepl);
    EXPECT_LE(pval, 1.0f);
  }
}

TEST(KernelStatistics, TwoRunsOnTheSameEpochsGiveTheSameResults) {
  const int nRepl = 40;
  StatKernel s;
  s.k.StatisticsForNonZeroKernel(nRepl, s.epochs.data(), 0.05f, false);
  // Both results are copied before the second run reuses the engine. The comparison is exact, so
  // sums left over from the first run or a coin sequence that carried on instead of restarting
  // would show up.
  const std::vector<float> slots1 = s.Slots(nRepl), sums1 = s.Sums();
  s.k.StatisticsForNonZeroKernel(nRepl, s.epochs.data(), 0.05f, false);
  EXPECT_EQ(s.Slots(nRepl), slots1);
  EXPECT_EQ(s.Sums(), sums1);
}

TEST(KernelStatistics, ExpansionIsTheDerivedKernelsAndFailsInTheBase) {
  StatKernel s;
  // The inputs are the valid ones from the fixture; the last argument alone sends the call into
  // the expansion step.
  EXPECT_EQ(ErrorOf([&] { s.k.StatisticsForNonZeroKernel(10, s.epochs.data(), 0.05f, true); }),
            "[ecKernel::ParamAvg_Expand] Technical error (base class)");
}

namespace {

// Returns the text part of the section and hands over the binary part only when pBinary is given.
// The reference to the base type lets any ecKernel<float> be passed.
std::string Compact(ecKernel<float>& k, std::string* pBinary = nullptr) {
  std::ostringstream bin, text;
  k.WriteCompact(bin, text);
  if (pBinary) *pBinary = bin.str();
  return text.str();
}

}  // namespace

TEST(KernelCompact, NormalEquationsModeIsRefusedBeforeAnythingIsWritten) {
  TestKernel<float> k;
  k.m_bParamAvgN = true;
  std::ostringstream bin, text;
  EXPECT_EQ(ErrorOf([&] { k.WriteCompact(bin, text); }),
            "[ecKernel<T>::WriteCompact] Normal equations approach to parameterized averaging "
            "obsolete.  Contact QRV.");
  // Both streams are checked because a refusal after partial output would leave a truncated
  // section in the caller's file.
  EXPECT_TRUE(bin.str().empty());
  EXPECT_TRUE(text.str().empty());
}

TEST(KernelCompact, WritesTheSettingsInDefaultFormatting) {
  TestKernel<float> k;
  k.m_bLatReduceAPriori = true;
  k.m_fCriterionFDM = 0.025f;
  k.m_fCriterionFI = 0.125f;
  // A rate with no short decimal form exposes the formatting in use: six significant digits give
  // 333.333, while the fixed two-digit setting of the caller's stream would give 333.33.
  k.m_fSampleRate = 1000.0f / 3.0f;
  k.m_nChan = 12;
  std::ostringstream bin, text;
  text.precision(2);  // the caller's formatting does not leak in
  text << std::fixed;
  k.WriteCompact(bin, text);
  EXPECT_EQ(text.str(),
            "<Kernel_Compact>\n<bLatReduceAPriori>1</bLatReduceAPriori>"
            "<bUseAlignedBasisFunctions>0</bUseAlignedBasisFunctions>"
            "<fCriterionFDM>0.025</fCriterionFDM><fCriterionFI>0.125</fCriterionFI>"
            "<fSampleRate>333.333</fSampleRate><nChan>12</nChan>\n</Kernel_Compact>\n");
  EXPECT_TRUE(bin.str().empty());
}

TEST(KernelCompact, RoundTripRestoresTheSettingsAndTheEngine) {
  StatKernel s;
  s.k.m_bUseAlignedBasisFunctions = true;
  s.k.m_fCriterionFDM = 0.01f;
  s.k.m_fCriterionFI = 2.5f;
  s.k.m_fSampleRate = 250.0f;
  s.k.m_pParamAvg->m_sLB_Weighting = "snr";
  // These rows have kLat samples per channel, unlike the reduced epochs of the fixture, and give
  // the engine accumulated data to carry through the round trip.
  std::vector<float> row0 = {1, 2, 3, 4}, row1 = {-1, 0, 5, 2};
  float* epoch[2] = {row0.data(), row1.data()};
  s.k.m_pParamAvg->AlphaAccumulate(epoch);
  std::string binary;
  // The outer element places the section inside a larger document, so the reader has to find its
  // tag there. This call also fills binary, which is needed for the input stream below.
  const std::string text = "<Model>" + Compact(s.k, &binary) + "</Model>";

  TestKernel<float> r;
  ecXml xml;
  xml.SetText(text);
  std::istringstream bin(binary);
  r.ReadCompact(bin, xml);
  EXPECT_TRUE(r.m_bUseAlignedBasisFunctions);
  EXPECT_FALSE(r.m_bLatReduceAPriori);
  EXPECT_FLOAT_EQ(r.m_fCriterionFDM, 0.01f);
  EXPECT_FLOAT_EQ(r.m_fCriterionFI, 2.5f);
  EXPECT_FLOAT_EQ(r.m_fSampleRate, 250.0f);
  EXPECT_EQ(r.m_nChan, kChan);
  // An assertion that ends the test is needed here, because the following lines dereference the
  // engine that ReadCompact had to create.
  ASSERT_NE(r.m_pParamAvg, nullptr);
  EXPECT_EQ(r.m_pParamAvg->m_nChan, kChan);
  EXPECT_EQ(r.m_pParamAvg->m_nLat, kLat);
  EXPECT_EQ(r.m_pParamAvg->m_sLB_Weighting, "snr");
  // Writing the read kernel again gives the same section.
  std::string binary2;
  // Comparing the rewritten text and bytes also covers engine state that is not checked field by
  // field above.
  EXPECT_EQ("<Model>" + Compact(r, &binary2) + "</Model>", text);
  EXPECT_EQ(binary2, binary);
}

TEST(KernelCompact, AbsentFlagsKeepTheirValuesAndTheRateMustBePositive) {
  const std::string p = "[ecKernel<T>::ReadCompact] ";
  TestKernel<float> k;
  k.m_bLatReduceAPriori = true;
  k.m_bUseAlignedBasisFunctions = true;
  std::istringstream bin;
  // An empty section is reported like an absent one, and a missing rate like a zero or negative
  // one. The channel count case needs a valid rate, 100, to get as far as its own error.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"<Other>1</Other>", p + "Kernel_Compact tag missing"},
      {"<Kernel_Compact></Kernel_Compact>", p + "Kernel_Compact tag missing"},
      {"<Kernel_Compact><fCriterionFDM>0.1</fCriterionFDM><nChan>2</nChan></Kernel_Compact>",
       p + "Invalid sample rate"},
      {"<Kernel_Compact><fSampleRate>0</fSampleRate><nChan>2</nChan></Kernel_Compact>",
       p + "Invalid sample rate"},
      {"<Kernel_Compact><fSampleRate>-5</fSampleRate></Kernel_Compact>", p + "Invalid sample rate"},
      {"<Kernel_Compact><fSampleRate>100</fSampleRate><nChan>-3</nChan></Kernel_Compact>",
       p + "Invalid number of channels"},
  };
  for (const Case& c : cases) {
    ecXml xml;
    xml.SetText(c.text);
    EXPECT_EQ(ErrorOf([&] { k.ReadCompact(bin, xml); }), c.error) << c.text;
  }
  // One kernel went through all the failing reads, so these checks show that none of them reset a
  // flag or left an engine behind.
  EXPECT_TRUE(k.m_bLatReduceAPriori);
  EXPECT_TRUE(k.m_bUseAlignedBasisFunctions);
  EXPECT_EQ(k.m_pParamAvg, nullptr);

  // Settings without the two flags: they keep their values. The engine's
  // record is read next, and its failure passes through.
  ecXml xml;
  xml.SetText(
      "<Kernel_Compact><fCriterionFDM>0.1</fCriterionFDM><fCriterionFI>3</fCriterionFI>"
      "<fSampleRate>100</fSampleRate><nChan>2</nChan></Kernel_Compact>");
  EXPECT_EQ(ErrorOf([&] { k.ReadCompact(bin, xml); }),
            "[ecParamAvg::ReadCompact] <ParamAvg_Compact> tag missing");
  // The settings are stored before the engine's record is read, so they stay in the kernel even
  // though the call fails; a failed read can therefore leave it partly updated.
  EXPECT_TRUE(k.m_bLatReduceAPriori);
  EXPECT_TRUE(k.m_bUseAlignedBasisFunctions);
  EXPECT_FLOAT_EQ(k.m_fCriterionFDM, 0.1f);
  EXPECT_FLOAT_EQ(k.m_fCriterionFI, 3.0f);
  EXPECT_FLOAT_EQ(k.m_fSampleRate, 100.0f);
  EXPECT_EQ(k.m_nChan, 2);
}
