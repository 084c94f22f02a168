// The averaging engine's <ParamAvg_Compact> record: text lines, binary
// blocks, restoring an engine, older files and damaged records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ecXml.h"
#include "paramavg/EpochFixture.h"
#include "paramavg/ecParamAvg.h"

namespace {

// This count is also built into literal expectations below: 2 channels of 8 floats make the 64
// bytes of a first-order sums block, and three terms make 192. Changing it means changing those
// literals, the hand-written nLat values and the length of kShape.
constexpr int kLat = 8;
const float kShape[kLat] = {7, 1, -3, -5, -5, -3, 1, 7};

// A complete engine: a pass with cross-products, a data-driven basis and the
// randomization statistics. nK 1: a first-order engine without rho; nK 3: a
// second-order one with a log-shifted measure.
ecParamAvg Estimated(int nK) {
  const int nN = 30, nChan = 2;
  TestNoise noise(17);
  ecParamAvg pa;
  pa.m_nChan = nChan;
  pa.m_nLat = kLat;
  std::vector<float> rho(nN);
  // The measure stays positive, running from 0.3 at n = 0 to 2.35 at n = 29, so the second-order
  // engine can take its shifted logarithm. The n % 3 part keeps the steps uneven. The first-order
  // engine never receives these values, but they still scale its epochs.
  for (int n = 0; n < nN; ++n) rho[n] = 0.3f + 0.07f * n + 0.01f * float(n % 3);
  if (nK == 1) {
    // Without a measure the counts are set by hand and Initialize is not called, which leaves
    // m_nRho at 0.
    pa.m_nN = nN;
    pa.m_nK = 1;
  } else {
    // Settings and measure are filled in before Initialize runs. The epoch count is not assigned
    // in this branch, yet the record must later show nN 30, the number of rows in m_Rho.
    pa.m_bLogShift = true;
    pa.m_fShiftFrac = 0.37f;
    pa.m_bSetKfromB = true;
    pa.m_nK = nK;
    pa.m_Rho.resize(nN, 1);
    for (int n = 0; n < nN; ++n) pa.m_Rho[n][0] = rho[n];
    pa.Initialize();
  }
  // Each value is the shape scaled by the measure and the channel, plus noise. For n = 0, c = 1, l
  // = 0 this is 7 * 1.15 * 2 = 16.1 before noise. The dependence on rho gives the higher-order
  // terms something to estimate.
  auto epochs = MakeEpochs(nN, nChan, kLat, [&](int n, int c, int l) {
    return kShape[l] * (1.0f + 0.5f * rho[n]) * (c + 1) + 0.5f * noise.Next();
  });
  // The order matters from here on: the pass is set up with cross-products, all epochs are
  // accumulated, and only then is the latency basis derived from them.
  pa.AlphaSetup(true);
  for (auto& e : epochs) pa.AlphaAccumulate(e.ptr());
  pa.LatencyBasisPLSNR();
  // Sized only now, because m_nR is known once the basis has been derived.
  std::vector<std::vector<float>> red(nN, std::vector<float>(std::size_t(nChan) * pa.m_nR));
  // The randomization takes epochs as arrays of channel pointers, so x[n][c] leads to m_nR reduced
  // values inside red[n]. The pointers stay valid because neither red nor the rows are resized
  // after their addresses are taken.
  std::vector<std::vector<float*>> rows(nN);
  std::vector<float**> x(nN);
  for (int n = 0; n < nN; ++n) {
    for (int c = 0; c < nChan; ++c) {
      rows[n].push_back(red[n].data() + std::size_t(c) * pa.m_nR);
      pa.LatencyBasis_L2B(epochs[n].rows[c], rows[n][c]);
    }
    x[n] = rows[n].data();
  }
  // With 60 replications the distribution array has 63 slots, since three extra ones are kept
  // beside them. The significance steps that follow work on this distribution, so they come after
  // it.
  pa.AlphaDistrRandomize(60, x.data(), nN, 1);
  pa.AlphaDistrSignificanceUncorr();
  pa.AlphaDistrPValFWER(0.05f);
  // Settings away from their defaults, so that restoring them shows.
  pa.m_fGammaFWER = 0.0371f;
  // This value and m_fThetaSNR need more than six digits to come back with the same bits, so a
  // writer with the default stream precision would fail the comparison.
  pa.m_fKappaThresh = 0.123456789f;
  pa.m_fThetaCR = 0.00123f;
  pa.m_fThetaSNR = 3.3333333f;
  pa.m_bKappaWeighting = true;
  pa.m_sLB_Weighting = "snr";
  pa.m_nLatReduced = 5;
  return pa;
}

// The two halves are kept apart so that a test can damage the text and leave the binary intact, or
// the reverse.
struct Record {
  std::string text;
  std::string binary;
};

// WriteCompact takes the binary stream first, while Record holds the text first; keep the two
// orders in mind when editing.
Record Write(ecParamAvg& pa) {
  std::ostringstream bin, txt;
  pa.WriteCompact(bin, txt);
  return {txt.str(), bin.str()};
}

// Reads a record wrapped as a kernel section would hold it.
void Read(ecParamAvg& pa, const std::string& text, const std::string& binary,
          std::istringstream* pBin = nullptr) {
  // ReadCompact looks for its section inside the enclosing element, hence the wrapper. A caller
  // that passes pBin can inspect the stream position afterwards; the binary string is then
  // ignored.
  ecXml xml;
  xml.SetText("<Kernel_Compact>\n" + text + "</Kernel_Compact>\n");
  std::istringstream own(binary);
  pa.ReadCompact(pBin ? *pBin : own, xml);
}

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ here, and a NaN equals itself if its
// bits were kept.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The arguments are evaluated again when a failure is printed, so they must have no side effects.
#define EXPECT_BITS(a, b) EXPECT_TRUE(SameBits((a), (b))) << #a << ": " << (a) << " vs " << (b)

// Here n counts floats, not bytes. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void ExpectSameFloats(const float* a, const float* b, std::size_t n, const char* sWhat) {
  ASSERT_TRUE(a != nullptr && b != nullptr) << sWhat;
  EXPECT_EQ(std::memcmp(a, b, n * sizeof(float)), 0) << sWhat;
}

// Every member the record holds.
void ExpectRestored(const ecParamAvg& a, const ecParamAvg& b) {
  // Here a is the engine that was written and b the one that was read. Sizes are asserted before
  // contents, because the content checks take their lengths from a and would otherwise read past
  // the end of a shorter b.
  EXPECT_EQ(a.m_bBasisOrd0, b.m_bBasisOrd0);
  EXPECT_EQ(a.m_bKappaWeighting, b.m_bKappaWeighting);
  EXPECT_EQ(a.m_bLatBasis, b.m_bLatBasis);
  EXPECT_EQ(a.m_bLatReduceAPriori, b.m_bLatReduceAPriori);
  EXPECT_EQ(a.m_bLogShift, b.m_bLogShift);
  EXPECT_EQ(a.m_bSetKfromB, b.m_bSetKfromB);
  EXPECT_EQ(a.m_bSimpleBasis, b.m_bSimpleBasis);
  EXPECT_EQ(a.m_b3fAlphaSum, b.m_b3fAlphaSum);
  EXPECT_EQ(a.m_b4fAlphaDistrSum, b.m_b4fAlphaDistrSum);
  EXPECT_BITS(a.m_fGammaFWER, b.m_fGammaFWER);
  EXPECT_BITS(a.m_fKappa, b.m_fKappa);
  EXPECT_BITS(a.m_fKappaThresh, b.m_fKappaThresh);
  EXPECT_BITS(a.m_fShiftFrac, b.m_fShiftFrac);
  EXPECT_BITS(a.m_fThetaCR, b.m_fThetaCR);
  EXPECT_BITS(a.m_fThetaSNR, b.m_fThetaSNR);
  EXPECT_EQ(a.m_nChan, b.m_nChan);
  EXPECT_EQ(a.m_nK, b.m_nK);
  EXPECT_EQ(a.m_nLat, b.m_nLat);
  EXPECT_EQ(a.m_nLatReduced, b.m_nLatReduced);
  EXPECT_EQ(a.m_nN, b.m_nN);
  // The accumulated count is checked against b's own nN: a restored engine counts as having
  // completed its pass.
  EXPECT_EQ(b.m_nAccumulated, b.m_nN);
  EXPECT_EQ(a.m_nR, b.m_nR);
  EXPECT_EQ(a.m_nRepl, b.m_nRepl);
  EXPECT_EQ(a.m_nReplExtra, b.m_nReplExtra);
  EXPECT_EQ(a.m_nRho, b.m_nRho);
  EXPECT_EQ(a.m_sLB_Weighting, b.m_sLB_Weighting);
  ASSERT_EQ(a.m_vfKappa.size(), b.m_vfKappa.size());
  ExpectSameFloats(a.m_vfKappa.data(), b.m_vfKappa.data(), a.m_vfKappa.size(), "vfKappa");
  ASSERT_EQ(a.m_vSnrLatReduce.dim(), b.m_vSnrLatReduce.dim());
  ExpectSameFloats(a.m_vSnrLatReduce.data(), b.m_vSnrLatReduce.data(), a.m_vSnrLatReduce.dim(),
                   "vSnrLatReduce");
  ASSERT_EQ(a.m_LatBasis.nrow(), b.m_LatBasis.nrow());
  ASSERT_EQ(a.m_LatBasis.ncol(), b.m_LatBasis.ncol());
  ExpectSameFloats(a.m_LatBasis.data(), b.m_LatBasis.data(), std::size_t(a.m_nR) * a.m_nLat,
                   "LatBasis");
  // The pointer to the first row is used for the whole block, which relies on the sums lying
  // contiguously. For 3 terms, 2 channels and 8 latencies that is 48 floats.
  ExpectSameFloats(a.m_p3fAlphaSum[0][0], b.m_p3fAlphaSum[0][0],
                   std::size_t(a.m_nK) * a.m_nChan * a.m_nLat, "p3fAlphaSum");
  // After reading, the current sums are the first buffer and there is no previous pass to refer
  // to.
  EXPECT_EQ(b.m_p3fAlphaSum, b.m_p3fAlphaSum1);
  EXPECT_EQ(b.m_p3fAlphaSumPrev, nullptr);
  // The last dimension is m_nR, not m_nLat, because the randomization ran on reduced epochs.
  ExpectSameFloats(a.m_p4fAlphaDistrSum[0][0][0], b.m_p4fAlphaDistrSum[0][0][0],
                   std::size_t(a.m_nRepl + 3) * a.m_nK * a.m_nChan * a.m_nR, "p4fAlphaDistrSum");
  if (a.m_nRho > 0) {
    ASSERT_EQ(a.m_vRhoMean.dim(), b.m_vRhoMean.dim());
    EXPECT_BITS(a.m_vRhoMean[0], b.m_vRhoMean[0]);
    EXPECT_BITS(a.m_vRhoSD[0], b.m_vRhoSD[0]);
    if (a.m_bLogShift) {
      EXPECT_BITS(a.m_vShift[0], b.m_vShift[0]);
    }
    ASSERT_EQ(b.m_V.nrow(), a.m_nK);
    ASSERT_EQ(b.m_V.ncol(), a.m_nK);
    // V is compared row by row, so nothing is assumed about how its rows follow each other in
    // memory.
    for (int k = 0; k < a.m_nK; ++k) ExpectSameFloats(a.m_V[k], b.m_V[k], std::size_t(a.m_nK), "V");
  }
  // The record keeps only column 0 of W, so the other columns are not compared.
  if (a.m_nK > 1) {
    ASSERT_EQ(b.m_W.nrow(), a.m_nK);
    for (int k = 0; k < a.m_nK; ++k) EXPECT_BITS(a.m_W[k][0], b.m_W[k][0]);
  }
}

// getline drops the line ends, and a final newline yields no extra empty entry, so the number of
// entries is the number of written lines.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream is(s);
  for (std::string line; std::getline(is, line);) v.push_back(line);
  return v;
}

TEST(ParamAvgRecord, FirstOrderEngineIsRestoredBitForBit) {
  ecParamAvg pa = Estimated(1);
  ASSERT_EQ(pa.m_nRho, 0);
  ASSERT_GE(pa.m_nR, 1);
  const Record rec = Write(pa);
  ecParamAvg back;
  Read(back, rec.text, rec.binary);
  ExpectRestored(pa, back);
  // Coefficients are not stored. The flag stays false after reading, so Expand must first evaluate
  // them from the restored sums.
  EXPECT_FALSE(back.m_bAEvaluated);
  // The coefficients come back from the sums.
  ecMatrix<float> e1, e2;
  pa.Expand(e1, 0.0f);
  back.Expand(e2, 0.0f);
  ExpectSameFloats(e1.data(), e2.data(), std::size_t(2) * kLat, "Expand");

  // No rho, kappa list, singular values or V block for one term.
  for (const char* sAbsent : {"<RhoRelated>", "<vfKappa>", "<W[k][0]>", "_BINARY_V.mtx", "<NOTE>"})
    EXPECT_EQ(rec.text.find(sAbsent), std::string::npos) << sAbsent;
  EXPECT_NE(rec.text.find("<_BINARY_p3fAlphaSum>64</_BINARY_p3fAlphaSum>"), std::string::npos);
  // The blocks are basis, sums and distribution, in floats of 4 bytes. With m_nR = 1 this gives 32
  // + 64 + 504 = 600 bytes; a first-order record has no V block to add.
  const std::size_t nBytes = std::size_t(kLat) * pa.m_nR * 4 + 2 * 1 * kLat * 4 +
                             std::size_t(60 + 3) * 2 * 1 * pa.m_nR * 4;
  EXPECT_EQ(rec.binary.size(), nBytes);
}

TEST(ParamAvgRecord, SecondOrderLogShiftEngineIsRestoredBitForBit) {
  ecParamAvg pa = Estimated(3);
  ASSERT_EQ(pa.m_nK, 3);
  ASSERT_EQ(pa.m_nRho, 1);
  const Record rec = Write(pa);
  ecParamAvg back;
  Read(back, rec.text, rec.binary);
  ExpectRestored(pa, back);
  ecMatrix<float> e1, e2;
  pa.Expand(e1, 1.3f);
  back.Expand(e2, 1.3f);
  ExpectSameFloats(e1.data(), e2.data(), std::size_t(2) * kLat, "Expand");
  // Exact equality is intended even for floats: identical sums and settings must lead through the
  // same arithmetic to the same result.
  EXPECT_EQ(back.EvaluateAverage(0.9f, 1, 2), pa.EvaluateAverage(0.9f, 1, 2));
}

TEST(ParamAvgRecord, TextLinesComeInTheirOrder) {
  ecParamAvg pa = Estimated(3);
  const std::vector<std::string> lines = Lines(Write(pa).text);
  // Each entry is only the beginning of its line, so values that depend on the data may follow.
  // The sizes are fixed by the counts: 3 * 2 * 8 * 4 = 192 bytes of sums and 3 * 3 * 4 = 36 bytes
  // of V. bLatBasis is written on two lines, and both are expected.
  const std::vector<std::string> starts = {
      "<ParamAvg_Compact>",
      "<bBasisOrd0>1</bBasisOrd0><bKappaWeighting>1</bKappaWeighting><bLatBasis>1</bLatBasis>"
      "<bLatReduceAPriori>0</bLatReduceAPriori><bLogShift>1</bLogShift><bSetKfromB>1</bSetKfromB>"
      "<bSimpleBasis>1</bSimpleBasis>",
      "<b3fAlphaSum>1</b3fAlphaSum><b4fAlphaDistrSum>1</b4fAlphaDistrSum><bLatBasis>1</bLatBasis>",
      "<fGammaFWER>",
      "<nChan>2</nChan><nK>3</nK><nLat>8</nLat><nLatReduced>5</nLatReduced><nN>30</nN><nR>",
      "<sLB_Weighting>snr</sLB_Weighting>",
      "<RhoRelated><RhoMean>",
      "<vfKappa><kappa>1</kappa><kappa>1</kappa><kappa>1</kappa></vfKappa>",
      "<W[k][0]><w>",
      "<vSnrLatReduce><snr>",
      "<_BINARY_LatBasis>",
      "<_BINARY_p3fAlphaSum>192</_BINARY_p3fAlphaSum>",
      "<_BINARY_p4fAlphaDistrSum>",
      "<_BINARY_V.mtx>36</_BINARY_V.mtx>",
      "</ParamAvg_Compact>"};
  // This must stop the test on a mismatch, since the loop and the later checks index lines
  // directly.
  ASSERT_EQ(lines.size(), starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i)
    EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << "line " << i + 1 << ": " << lines[i];
  // Short values as six digits show them; others with the digits they need.
  EXPECT_EQ(lines[3].rfind("<fGammaFWER>0.0371</fGammaFWER>", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find("<fShiftFrac>0.37</fShiftFrac><fThetaCR>0.00123</fThetaCR>"
                          "<fThetaSNR>3.3333333</fThetaSNR>"),
            std::string::npos)
      << lines[3];
  EXPECT_NE(lines[4].find("<nRepl>60</nRepl><nReplExtra>3</nReplExtra><nRho>1</nRho>"),
            std::string::npos);
  EXPECT_NE(lines[6].find("<Shift>"), std::string::npos);
}

TEST(ParamAvgRecord, MismatchedKappaListIsNotedAndReadAsOnes) {
  ecParamAvg pa = Estimated(3);
  // Two weights for three terms: the writer leaves a note in place of the list, and the reader
  // then fills in one weight of 1 per term.
  pa.m_vfKappa = {1.0f, 0.5f};
  const Record rec = Write(pa);
  EXPECT_NE(rec.text.find("\n<NOTE>m_nK = 3, m_vfKappa.size() = 2</NOTE>\n"), std::string::npos);
  EXPECT_EQ(rec.text.find("<vfKappa>"), std::string::npos);
  ecParamAvg back;
  Read(back, rec.text, rec.binary);
  EXPECT_EQ(back.m_vfKappa, std::vector<float>({1.0f, 1.0f, 1.0f}));
}

TEST(ParamAvgRecord, OlderRecordsDefaultTheirFlags) {
  // No b3fAlphaSum, b4fAlphaDistrSum, bLatBasis, bBasisOrd0, bSetKfromB,
  // bKappaWeighting elements, and no sizes: the blocks are taken as present
  // but empty, and nothing is read from the binary stream.
  const std::string text =
      "<ParamAvg_Compact>\n<bLogShift>0</bLogShift><bSimpleBasis>1</bSimpleBasis>\n"
      "<fGammaFWER>0.05</fGammaFWER><fKappa>1</fKappa><fKappaThresh>0.1</fKappaThresh>"
      "<fThetaCR>0.001</fThetaCR><fThetaSNR>4</fThetaSNR>\n"
      "<nChan>2</nChan><nK>1</nK><nLat>8</nLat><nLatReduced>0</nLatReduced><nN>5</nN><nR>0</nR>"
      "<nRepl>0</nRepl><nReplExtra>3</nReplExtra><nRho>0</nRho>\n</ParamAvg_Compact>\n";
  // The members start at the opposite of the default expected for them, so a reader that merely
  // skipped a missing element would be caught. The last two settings have no such default and must
  // keep what they had.
  ecParamAvg pa;
  pa.m_bBasisOrd0 = false;
  pa.m_bSetKfromB = true;
  pa.m_bKappaWeighting = true;
  pa.m_bLatReduceAPriori = true;
  pa.m_sLB_Weighting = "kept";
  // The stream holds bytes that no block claims, so any read would move its position from 0.
  std::istringstream bin(std::string(16, 'x'));
  Read(pa, text, "", &bin);
  // Taken as present, the blocks have size 0: nothing restored, and the flags
  // do not claim arrays the engine does not have.
  EXPECT_FALSE(pa.m_b3fAlphaSum);
  EXPECT_FALSE(pa.m_b4fAlphaDistrSum);
  EXPECT_FALSE(pa.m_bLatBasis);
  EXPECT_TRUE(pa.m_bBasisOrd0);
  EXPECT_FALSE(pa.m_bSetKfromB);
  EXPECT_FALSE(pa.m_bKappaWeighting);
  EXPECT_TRUE(pa.m_bLatReduceAPriori);  // unchanged when absent
  EXPECT_EQ(pa.m_sLB_Weighting, "kept");
  EXPECT_EQ(pa.m_nN, 5);
  EXPECT_EQ(pa.m_nAccumulated, 5);
  EXPECT_EQ(pa.m_vfKappa, std::vector<float>{1.0f});
  EXPECT_EQ(pa.m_p3fAlphaSum, nullptr);
  EXPECT_EQ(bin.tellg(), 0);  // sizes of 0: nothing consumed
  // Such an engine can be written again.
  std::ostringstream bout, tout;
  // Writing works because the flags were cleared: a flag left set without its array would make
  // WriteCompact throw.
  EXPECT_EQ(ErrorOf([&] { pa.WriteCompact(bout, tout); }), "");
}

TEST(ParamAvgRecord, OlderRecordsWithBlocksRestoreThem) {
  // A current record with the three flags removed: read as if all were set.
  ecParamAvg pa = Estimated(1);
  Record rec = Write(pa);
  // bLatBasis is listed twice because the record holds it on two lines and each round erases only
  // the first match.
  for (const std::string tag : {"b3fAlphaSum", "b4fAlphaDistrSum", "bLatBasis", "bLatBasis"}) {
    const std::string el = "<" + tag + ">1</" + tag + ">";
    rec.text.erase(rec.text.find(el), el.size());
  }
  ASSERT_EQ(rec.text.find("bLatBasis"), std::string::npos);
  ecParamAvg back;
  Read(back, rec.text, rec.binary);
  ExpectRestored(pa, back);
}

TEST(ParamAvgRecord, ReplicationSlotCountMustMatch) {
  ecParamAvg pa = Estimated(1);
  Record rec = Write(pa);
  // The count in the file is compared with the engine's own 3 slots. With 2, the distribution
  // block would be laid out differently, so the record is refused.
  const std::string from = "<nReplExtra>3</nReplExtra>";
  rec.text.replace(rec.text.find(from), from.size(), "<nReplExtra>2</nReplExtra>");
  ecParamAvg back;
  EXPECT_EQ(ErrorOf([&] { Read(back, rec.text, rec.binary); }),
            "[ecParamAvg::ReadCompact] File incompatibility error (m_nReplExtra changed)");
}

TEST(ParamAvgRecord, MissingSectionsAreReported) {
  ecParamAvg pa;
  ecXml xml;
  xml.SetText("<Kernel_Compact><nChan>1</nChan></Kernel_Compact>");
  std::istringstream bin;
  EXPECT_EQ(ErrorOf([&] { pa.ReadCompact(bin, xml); }),
            "[ecParamAvg::ReadCompact] <ParamAvg_Compact> tag missing");
  ecParamAvg two = Estimated(3);
  Record rec = Write(two);
  const std::size_t a = rec.text.find("<RhoRelated>");
  const std::size_t b = rec.text.find("</RhoRelated>") + std::string("</RhoRelated>").size();
  // The section goes, closing tag included, while nRho still says 1; the reader must notice the
  // contradiction.
  rec.text.erase(a, b - a);
  EXPECT_EQ(ErrorOf([&] { Read(pa, rec.text, rec.binary); }),
            "[ecParamAvg::ReadCompact] <RhoRelated> section missing");
}

// Replaces the size of one block.
std::string WithSize(std::string text, const std::string& sTag, unsigned long long n) {
  // The tag has to be present in the text, because the search results are used unchecked.
  const std::string open = "<" + sTag + ">", close = "</" + sTag + ">";
  const std::size_t a = text.find(open) + open.size();
  const std::size_t b = text.find(close);
  return text.replace(a, b - a, std::to_string(n));
}

TEST(ParamAvgRecord, DamagedBlockSizesFailBeforeAnythingIsAllocated) {
  ecParamAvg two = Estimated(3);
  const Record rec = Write(two);
  const std::size_t nDistr = std::size_t(two.m_nRepl + 3) * 3 * 2 * two.m_nR * 4;
  const std::size_t nLatB = std::size_t(kLat) * two.m_nR * 4;
  struct Case {
    const char* sTag;
    unsigned long long nBytes;
    std::string sMessage;
  };
  // The sizes are one float too many, far too few, huge, one float too few, and 32 where 3 * 3 * 4
  // = 36 is due. 4294967292 is 2^32 - 4, a multiple of 4 that turns into -4 if squeezed into a
  // signed 32-bit integer.
  const std::vector<Case> cases = {
      {"_BINARY_LatBasis", nLatB + 4, "File inconsistency (LatBasis size)"},
      {"_BINARY_p3fAlphaSum", 4, "File inconsistency (p3fAlphaSum size)"},
      {"_BINARY_p3fAlphaSum", 4294967292ull, "File inconsistency (p3fAlphaSum size)"},
      {"_BINARY_p4fAlphaDistrSum", nDistr - 4, "File inconsistency (p4fAlphaDistrSum size)"},
      {"_BINARY_V.mtx", 32, "File inconsistency (V.mtx size)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.sTag) + " " + std::to_string(tc.nBytes));
    ecParamAvg back;
    EXPECT_EQ(ErrorOf([&] { Read(back, WithSize(rec.text, tc.sTag, tc.nBytes), rec.binary); }),
              "[ecParamAvg::ReadCompact] " + tc.sMessage);
    EXPECT_EQ(back.m_p3fAlphaSum1, nullptr);
    EXPECT_EQ(back.m_p4fAlphaDistrSum, nullptr);
    EXPECT_EQ(back.m_nK, 0);  // nothing taken over from a refused record
  }

  // A stream that ends before a block does: the read fails, nothing allocated.
  struct Cut {
    std::size_t nKeep;
    std::string sMessage;
  };
  // Blocks are read in the order basis, sums, distribution, V, and each cut ends inside a
  // different one. With m_nR = 1 the full length is 32 + 192 + 1512 + 36 = 1772, so the third cut
  // keeps 256 bytes, which is 32 bytes into the distribution.
  for (const Cut& cut : {Cut{nLatB - 4, "Error reading latency basis functions"},
                         Cut{nLatB + 10, "Error reading alpha sums"},
                         Cut{rec.binary.size() - nDistr - 4, "Error reading data coefficients"},
                         Cut{rec.binary.size() - 1, "Error reading m_V.mtx"}}) {
    SCOPED_TRACE(cut.nKeep);
    ecParamAvg back;
    EXPECT_EQ(ErrorOf([&] { Read(back, rec.text, rec.binary.substr(0, cut.nKeep)); }),
              "[ecParamAvg::ReadCompact] " + cut.sMessage);
    EXPECT_EQ(back.m_p3fAlphaSum1, nullptr);
    EXPECT_EQ(back.m_p4fAlphaDistrSum, nullptr);
    // In the later cuts the basis itself was read completely, yet it must not show up in the
    // engine: blocks are taken over only once all of them have been read.
    EXPECT_EQ(back.m_LatBasis.nrow(), 0);
  }
}

TEST(ParamAvgRecord, ImplausibleCountsAreRefused) {
  ecParamAvg one = Estimated(1);
  Record rec = Write(one);
  // A term count no list backs and no block bounds.
  std::string text = rec.text;
  text.replace(text.find("<nK>1</nK>"), 10, "<nK>2000000000</nK>");
  // With both sizes at 0 the block length checks have nothing to object to, which leaves the term
  // count itself to be refused.
  text = WithSize(text, "_BINARY_p3fAlphaSum", 0);
  text = WithSize(text, "_BINARY_p4fAlphaDistrSum", 0);
  ecParamAvg back;
  EXPECT_EQ(ErrorOf([&] { Read(back, text, rec.binary); }),
            "[ecParamAvg::ReadCompact] File inconsistency (nK)");
  std::string neg = rec.text;
  neg.replace(neg.find("<nChan>2</nChan>"), 16, "<nChan>-2</nChan>");
  EXPECT_EQ(ErrorOf([&] { Read(back, neg, rec.binary); }),
            "[ecParamAvg::ReadCompact] File inconsistency (negative size)");
  // More SNRs claimed than listed.
  std::string snr = rec.text;
  const std::string nR = "<nR>" + std::to_string(one.m_nR) + "</nR>";
  // The basis size no longer fits this count either, but the expected message shows that the SNR
  // list is checked first.
  snr.replace(snr.find(nR), nR.size(), "<nR>1000000</nR>");
  EXPECT_EQ(ErrorOf([&] { Read(back, snr, rec.binary); }),
            "[ecParamAvg::ReadCompact] File inconsistency (vSnrLatReduce size)");
}

TEST(ParamAvgRecord, WritingChecksWhatItAnnounces) {
  ecParamAvg pa;
  pa.m_nK = 1;
  pa.m_nChan = 1;
  pa.m_nLat = 4;
  // Each flag announces an array this engine lacks. It is cleared again before the next one is
  // set, so every error has a single cause.
  pa.m_b3fAlphaSum = true;
  std::ostringstream bin, txt;
  EXPECT_EQ(ErrorOf([&] { pa.WriteCompact(bin, txt); }),
            "[ecParamAvg::WriteCompact] Technical error (m_p3fAlphaSum==NULL)");
  pa.m_b3fAlphaSum = false;
  pa.m_bLatBasis = true;
  EXPECT_EQ(ErrorOf([&] { pa.WriteCompact(bin, txt); }),
            "[ecParamAvg::WriteCompact] Technical error (size<=0, m_LatBasis)");
  pa.m_bLatBasis = false;
  pa.m_b4fAlphaDistrSum = true;
  EXPECT_EQ(ErrorOf([&] { pa.WriteCompact(bin, txt); }),
            "[ecParamAvg::WriteCompact] Technical error (m_p4fAlphaDistrSum==NULL)");
  pa.m_b4fAlphaDistrSum = false;
  pa.m_nRho = 1;
  // Mean and SD get their sizes so that the missing V is what the writer complains about.
  pa.m_vRhoMean.resize(1);
  pa.m_vRhoSD.resize(1);
  EXPECT_EQ(ErrorOf([&] { pa.WriteCompact(bin, txt); }),
            "[ecParamAvg::WriteCompact] Technical error (m_V.mtx==NULL)");
  // A stream that refuses the data.
  ecParamAvg full = Estimated(1);
  std::ostringstream bad, txt2;
  // The basis is the first binary block, so its write is the one that reports the failed stream.
  bad.setstate(std::ios::badbit);
  EXPECT_EQ(ErrorOf([&] { full.WriteCompact(bad, txt2); }),
            "[ecParamAvg::WriteCompact] Error writing latency basis functions");
}

}  // namespace
