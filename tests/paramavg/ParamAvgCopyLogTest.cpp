// Copies of the averaging engine own their arrays; the diagnostic log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paramavg/EpochFixture.h"
#include "paramavg/ecParamAvg.h"

namespace {

// Gives the tests the protected allocation of the replication sums.
struct ProbeParamAvg : ecParamAvg {
  // Each cell gets the sum of its four indices, so a reader can predict it: [3][1][1][0] holds 3 +
  // 1 + 1 + 0 = 5.
  void MakeDistr(int n1, int n2, int n3, int n4) {
    // On failure ASSERT_TRUE returns from this method only, so the flag below is set only once the
    // array exists, while the calling test runs on.
    ASSERT_TRUE(AllocArray(m_p4fAlphaDistrSum, m_xAlphaDistrSum, n1, n2, n3, n4));
    m_b4fAlphaDistrSum = true;
    for (int a = 0; a < n1; ++a)
      for (int b = 0; b < n2; ++b)
        for (int c = 0; c < n3; ++c)
          for (int d = 0; d < n4; ++d) m_p4fAlphaDistrSum[a][b][c][d] = float(a + b + c + d);
  }
};

// An engine after two passes with cross-products, coefficients and replication sums.
void Populate(ProbeParamAvg& pa) {
  // One regressor column for five epochs, 1.0 to 3.0 in steps of 0.5. The design and sizes are set
  // before Initialize, and the passes come after it.
  pa.m_Rho.resize(5, 1);
  for (int n = 0; n < 5; ++n) pa.m_Rho[n][0] = 1.0f + n * 0.5f;
  pa.m_bSetKfromB = true;
  pa.m_nK = 2;
  pa.m_nChan = 2;
  pa.m_nLat = 3;
  pa.Initialize();
  TestNoise noise(11);
  auto epochs = MakeEpochs(5, 2, 3, [&](int, int, int) { return noise.Next(); });
  // The second pass makes the first one's sums the previous sums, which ExpectSameContent reads
  // through m_p3fAlphaSumPrev.
  for (int pass = 0; pass < 2; ++pass) {
    pa.AlphaSetup(true);
    for (auto& e : epochs) pa.AlphaAccumulate(e.ptr());
  }
  pa.EvaluateA();
  pa.MakeDistr(4, 2, 2, 1);
  pa.m_nR = 1;
  pa.m_LatBasis.resize(1, 3);
  pa.m_LatBasis[0][1] = 1.0f;
}

// The loop bounds repeat the sizes set in Populate (2 terms, 2 channels, 3 latencies), and the
// pointers are followed unchecked. Both engines must therefore hold that content; change the two
// functions together.
void ExpectSameContent(const ecParamAvg& a, const ecParamAvg& b) {
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c < 2; ++c)
      for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(a.m_p3fAlphaSum[k][c][l], b.m_p3fAlphaSum[k][c][l]);
        EXPECT_EQ(a.m_p3fAlphaSumPrev[k][c][l], b.m_p3fAlphaSumPrev[k][c][l]);
        EXPECT_EQ(a.m_p3fA[k][c][l], b.m_p3fA[k][c][l]);
      }
  // Here k counts cross-product slots, not terms: there are 3 of them although K is 2.
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l)
      for (int l2 = 0; l2 < 3; ++l2)
        EXPECT_EQ(a.m_p3fAlphaSCP[k][l][l2], b.m_p3fAlphaSCP[k][l][l2]);
  // The last cell of the 4 x 2 x 2 x 1 array stands for the whole.
  EXPECT_EQ(a.m_p4fAlphaDistrSum[3][1][1][0], b.m_p4fAlphaDistrSum[3][1][1][0]);
  EXPECT_EQ(a.m_nK, b.m_nK);
  EXPECT_EQ(a.m_vfKappa, b.m_vfKappa);
  EXPECT_EQ(a.m_V[1][0], b.m_V[1][0]);
  EXPECT_EQ(a.m_LatBasis[0][1], b.m_LatBasis[0][1]);
}

// Two null pointers would compare equal and fail here, so this also demands that both engines have
// every array allocated.
void ExpectOwnArrays(const ecParamAvg& a, const ecParamAvg& b) {
  EXPECT_NE(a.m_p3fAlphaSum1, b.m_p3fAlphaSum1);
  EXPECT_NE(a.m_p3fAlphaSum2, b.m_p3fAlphaSum2);
  EXPECT_NE(a.m_p3fAlphaSCP, b.m_p3fAlphaSCP);
  EXPECT_NE(a.m_p3fA, b.m_p3fA);
  EXPECT_NE(a.m_p4fAlphaDistrSum, b.m_p4fAlphaDistrSum);
  // The current and previous sums keep their roles among the copy's buffers.
  EXPECT_EQ(b.m_p3fAlphaSum == b.m_p3fAlphaSum2, a.m_p3fAlphaSum == a.m_p3fAlphaSum2);
  // Addresses differ between the engines, so the roles are compared as truth values, each pointer
  // against its own engine's buffers.
  EXPECT_EQ(b.m_p3fAlphaSumPrev == b.m_p3fAlphaSum1, a.m_p3fAlphaSumPrev == a.m_p3fAlphaSum1);
}

// Sets an environment variable for one scope, or removes it when value is null, and puts the
// earlier state back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied before setenv or unsetenv runs, since either may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name)) m_old = old, m_had = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    // m_had tells a variable that was set to an empty text from one that was not set; m_old is
    // empty in both cases.
    if (m_had)
      setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      unsetenv(m_name.c_str());
  }

 private:
  std::string m_name, m_old;
  bool m_had = false;
};

}  // namespace

TEST(ParamAvgCopy, CopyConstructionDuplicatesTheOwnedArrays) {
  // Allocated on the heap so that the original can be destroyed while the copy is still in use.
  auto* original = new ProbeParamAvg;
  Populate(*original);
  ecParamAvg copy(*original);
  ExpectSameContent(*original, copy);
  ExpectOwnArrays(*original, copy);
  // Changing or destroying the original leaves the copy intact.
  const float kept = copy.m_p3fAlphaSum[1][1][2];
  original->m_p3fAlphaSum[1][1][2] += 5.0f;
  EXPECT_EQ(copy.m_p3fAlphaSum[1][1][2], kept);
  delete original;
  EXPECT_EQ(copy.m_p3fAlphaSum[1][1][2], kept);
  EXPECT_EQ(copy.m_p4fAlphaDistrSum[3][1][1][0], 5.0f);
  // The copy carries on with passes of its own.
  TestEpoch e(2, 3);
  // There is no expectation on the sums here: an ecError from either call would fail the test.
  copy.AlphaSetup(false);
  copy.AlphaAccumulate(e.ptr());
}

TEST(ParamAvgCopy, AssignmentReplacesArraysWithoutSharing) {
  ProbeParamAvg source;
  Populate(source);
  ecParamAvg target;
  target.m_nN = 2;
  target.m_nK = 1;
  target.m_nChan = 4;
  target.m_nLat = 4;
  target.AlphaSetup(true);  // arrays of another shape, to be released
  target = source;
  ExpectSameContent(source, target);
  ExpectOwnArrays(source, target);
  // An assignment that released the target's arrays before reading the source would lose the
  // content here, as both are the same object.
  target = target;  // self-assignment keeps everything
  ExpectSameContent(source, target);

  ecParamAvg empty;
  target = empty;  // back to no arrays at all
  EXPECT_EQ(target.m_p3fAlphaSum, nullptr);
  EXPECT_EQ(target.m_p3fAlphaSum1, nullptr);
  EXPECT_EQ(target.m_p3fAlphaSCP, nullptr);
  EXPECT_EQ(target.m_p4fAlphaDistrSum, nullptr);
  EXPECT_EQ(target.m_p3fA, nullptr);
}

TEST(ParamAvgCopy, DefaultsAreTheDocumentedOnes) {
  ecParamAvg pa;
  EXPECT_TRUE(pa.m_bBasisOrd0);
  EXPECT_TRUE(pa.m_bSimpleBasis);
  EXPECT_FLOAT_EQ(pa.m_fGammaFWER, 0.05f);
  EXPECT_FLOAT_EQ(pa.m_fKappaThresh, 0.1f);
  EXPECT_EQ(pa.m_vfKappa, std::vector<float>{1.0f});
  EXPECT_FLOAT_EQ(pa.m_fShiftFrac, 0.5f);
  EXPECT_EQ(pa.m_nReplExtra, 3);
  EXPECT_FLOAT_EQ(pa.m_fThetaCR, 0.001f);
  EXPECT_FLOAT_EQ(pa.m_fThetaSNR, 4.0f);
  EXPECT_EQ(pa.m_sLB_Weighting, "");
  // The flags are joined in one check, so a failure does not tell which of them was set.
  EXPECT_FALSE(pa.m_bAEvaluated || pa.m_bLatBasis || pa.m_b3fAlphaSum || pa.m_b4fAlphaDistrSum);
}

TEST(ParamAvgLog, AppendsLinesToTheFileNamedByTheEnvironment) {
  const auto path = std::filesystem::temp_directory_path() / "ervm_paramavg_log_test.txt";
  // Log appends, so lines left by an interrupted run would otherwise be read back first.
  std::filesystem::remove(path);
  ScopedEnv env("ERVM_DIAGNOSTIC_LOG", path.string().c_str());
  EXPECT_EQ(ecParamAvg::LogFilePath(), path.string());
  ecParamAvg::Log("first line");
  ecParamAvg::Log("second 100%s line");  // the text is data, not a format
  std::ifstream in(path);
  std::string a, b, rest;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_EQ(a, "first line");
  EXPECT_EQ(b, "second 100%s line");
  // A third read must fail, which shows that the two calls wrote exactly two lines.
  EXPECT_FALSE(std::getline(in, rest));
  in.close();
  std::filesystem::remove(path);
}

TEST(ParamAvgLog, AFileThatCannotBeOpenedIsNoError) {
  ScopedEnv env("ERVM_DIAGNOSTIC_LOG", "/nonexistent-folder-for-ervm/sub/log.txt");
  EXPECT_NO_THROW(ecParamAvg::Log("lost"));
  // Log must not create the missing folder to make the path usable.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-folder-for-ervm"));
}

TEST(ParamAvgLog, DefaultFileLivesInTheTemporaryFolder) {
  // The null value removes the variable, so a setting in the caller's environment cannot replace
  // the default path.
  ScopedEnv env("ERVM_DIAGNOSTIC_LOG", nullptr);
  const std::filesystem::path want =
      std::filesystem::temp_directory_path() / "ervm" / "DiagnosticLogFile.txt";
  EXPECT_EQ(ecParamAvg::LogFilePath(), want.string());
}
