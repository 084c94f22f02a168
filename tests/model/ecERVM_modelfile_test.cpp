// The model file pair: round trip into a new model, the compatibility check,
// and damaged or hostile pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ModelFixture.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"

using namespace modeltest;

namespace {

// Estimates small models on a synthetic recording, writes each as a binary file plus a text
// header, and checks what reading the pair back restores, refuses or reports. MakeAndWrite runs
// the sequence a readable pair needs: initialize, estimate, compute the statistics, write. Slurp
// and Spit then let the tests compare the files byte by byte, or replace them with altered ones
// before another model reads them. Compatibility is tested by changing one property at a time, so
// that each message can be tied to its cause.
constexpr double kRate = 100.0;
constexpr int kSamples = 100 * 40;
constexpr int kChan = 2;

// A fixed start value makes the recording the same for every test and type, apart from nothing but
// the model's own arithmetic. Both the noise and the event jitter draw from the one generator, so
// their order here determines the data.
std::unique_ptr<ecContinuous<float>> MakeRecording() {
  std::uint64_t s = 99;
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper 53 bits divided by 2^53 give a value in [0, 1); subtracting 0.5 below centres the
    // noise on zero.
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  std::vector<std::vector<float>> data(kChan, std::vector<float>(kSamples, 0.0f));
  for (auto& row : data)
    for (float& x : row) x = static_cast<float>(next() - 0.5);
  ecEventList ev;
  for (int i = 0; i < 50; ++i) {
    // Onsets lie in 70-sample slots with a jitter of 0 to 19. The last one is at most 100 + 3430 +
    // 19 = 3549, so its 30-sample response fits well within the 4000 samples.
    const int e = 100 + i * 70 + static_cast<int>(20 * next());
    ev.AppendOneEvent(PointEvent("A", e));
    // Only A evokes a response: nearly one cycle of a sine, as a full one takes about 31 samples,
    // and twice as large in the second channel.
    for (int t = 0; t < 30; ++t)
      for (int c = 0; c < kChan; ++c)
        data[c][static_cast<std::size_t>(e + t)] += static_cast<float>((c + 1) * std::sin(t * 0.2));
    // B falls 25 to 34 samples after A, inside A's 0.4 s window. The next A comes at least 51
    // samples after this one, so the events stay in time order.
    ev.AppendOneEvent(PointEvent("B", e + 25 + static_cast<int>(10 * next())));
  }
  auto src = std::make_unique<ecMemorySource>(std::move(data), std::vector<std::string>{"C3", "C4"},
                                              1.0 / kRate, std::move(ev));
  auto run = std::make_unique<ecContinuous<float>>(std::move(src));
  // A memory source has no file behind it; the name is set so that the header has a known input
  // name to be checked.
  run->pFile->SetInputFileName("recordings/subject01.cnt");
  return run;
}

// Kernels named in vsOrder ("A": stage 1, "B": stage 2 unless given).
ecmlPar_Vtx_VolterraK Block(std::vector<std::string> vsOrder, int nStageB = 2) {
  ecmlPar_Vtx_VolterraK p;
  AddInputs(p, {"A", "B"});
  p.vBasisFunctions = {Legendre("win", 0.0f, 0.4f, 5)};
  for (const std::string& s : vsOrder)
    p.vKernel.push_back(FirstOrder("K_" + s, s == "A" ? 1 : nStageB, s, "win"));
  p.fPadding = 0.1f;
  p.bSubtractModel = true;
  p.fCriterionFDM = 1e-3f;
  p.nRepl = 10;
  p.sOutputName = "mf";
  return p;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened yields an empty string and
// no error, so equality of two results proves something only if one is known not to be empty.
std::string Slurp(const std::string& sPath) {
  std::ifstream is(sPath, std::ios::binary);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

// Replaces the whole content; an empty string leaves a file of zero bytes.
void Spit(const std::string& sPath, const std::string& s) {
  std::ofstream os(sPath, std::ios::binary | std::ios::trunc);
  os << s;
}

// The header without its <sCntFileName> line.
std::string WithoutInputName(std::string s) {
  const std::size_t a = s.find("<sCntFileName>");
  const std::size_t b = s.find('\n', a);
  // Removes the text up to the newline but leaves the newline itself, so two headers treated this
  // way still line up. Without the tag the text comes back unchanged.
  return a == std::string::npos ? s : s.erase(a, b - a);
}

template <class T>
class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir =
        std::filesystem::temp_directory_path() /
        ("ervm_mf_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
         "_" + std::to_string(sizeof(T)));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    run = MakeRecording();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Base(const std::string& s) const { return (dir / s).string(); }
  // Estimated and tested, then written under Base(sName).
  void MakeAndWrite(ecERVM<T>& m, ecmlPar_Vtx_VolterraK& par, const std::string& sName) {
    par.sOutputDir = dir.string() + "/";
    m.Initialize(nullptr, &par, run.get());
    // Estimation and statistics have to precede the writing: a model written straight after
    // Initialize lacks the averaging records without which the reader refuses it.
    m.EstimateKernels();
    m.StatisticsForNonZeroKernels();
    m.WriteCompact(Base(sName));
  }
  std::filesystem::path dir;
  // Belongs to the fixture and so outlives the models, which are local to the test bodies.
  std::unique_ptr<ecContinuous<float>> run;
};

using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ModelFileTest, Types);

TYPED_TEST(ModelFileTest, RoundTripRestoresKernelsRecordsStagesAndSections) {
  ecmlPar_Vtx_VolterraK par = Block({"A", "B"});
  ecERVM<TypeParam> m;
  this->MakeAndWrite(m, par, "model");
  const std::string sHdr = Slurp(this->Base("model") + ".ervm.hdr");
  ASSERT_EQ(sHdr.rfind("<VEXA_ERVM_Header>\n<InputData>\n"
                       "<sCntFileName>recordings/subject01.cnt</sCntFileName>\n<DataSegmentsBasic>",
                       0),
            0u)
      << sHdr.substr(0, 200);
  EXPECT_NE(sHdr.find("<ERVM_Kernels>\n<nKernel>2</nKernel><nStage>2</nStage>\n<ervm_kernel>\n"),
            std::string::npos);
  // The two closing lines are 16 and 20 characters long with their newlines, 36 together. The
  // match of the longer opening text above rules out a header too short for the subtraction.
  EXPECT_EQ(sHdr.substr(sHdr.size() - 36), "</ERVM_Kernels>\n</VEXA_ERVM_Header>\n");

  ecERVM<TypeParam> r;
  r.ReadCompact(this->Base("model"));
  // Reading restores results, not the link to a recording, so the model counts neither as
  // initialized nor as estimated. It had no parameter block, so it owns the one created by
  // reading.
  EXPECT_FALSE(r.m_bInitialized);
  EXPECT_FALSE(r.m_bEstimated);
  EXPECT_TRUE(r.m_bOwnParams);
  ASSERT_NE(r.m_pParams, nullptr);
  EXPECT_TRUE(*r.m_pParams == par);
  EXPECT_EQ(r.m_nStage, 2);
  ASSERT_EQ(r.m_vpKernel.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(*r.m_vpKernel[i]->GetpParams() == par.vKernel[i]);
    EXPECT_NE(dynamic_cast<ecKernel01<TypeParam>*>(r.m_vpKernel[i]), nullptr);
  }
  EXPECT_EQ(r.m_Segments.fSampRate, m.m_Segments.fSampRate);
  EXPECT_EQ(r.m_Segments.nChan, kChan);
  // Any mismatch is reported as an error that would fail the test; asking both ways shows that
  // neither the written nor the read model is favoured.
  m.CheckCompatibility(r);
  r.CheckCompatibility(m);

  // Written again, the read model gives the same pair; only the input name
  // differs: it is the base name the model was read from.
  r.WriteCompact(this->Base("again"));
  const std::string sHdr2 = Slurp(this->Base("again") + ".ervm.hdr");
  EXPECT_NE(sHdr2.find("<sCntFileName>" + this->Base("model") + "</sCntFileName>\n"),
            std::string::npos);
  EXPECT_EQ(WithoutInputName(sHdr2), WithoutInputName(sHdr));
  const std::string sBin = Slurp(this->Base("model") + ".ervm");
  // Rules out that the next comparison passes because both files are missing or empty.
  EXPECT_GT(sBin.size(), 1000u);
  EXPECT_EQ(Slurp(this->Base("again") + ".ervm"), sBin);
}

TYPED_TEST(ModelFileTest, RoundTripOfASecondOrderKernel) {
  ecmlPar_Vtx_VolterraK par = Block({"A"});
  Par_Vtx_BasisFunctions sig;
  sig.sName = "sig";
  sig.sType = "legendre";
  sig.fStartLatency = 0.2f;
  sig.fStopLatency = 0.5f;
  sig.nFunctions = 2;
  sig.fKappaThresh = 0.01f;
  par.vBasisFunctions.push_back(sig);
  // Index 0 is still "win" from Block, since "sig" was appended after it.
  par.vBasisFunctions[0].fThetaCR = 0.01f;
  par.vBasisFunctions[0].fThetaSNR = 2.0f;
  Par_Vtx_Kernel k2;
  k2.sName = "K_AB";
  k2.nStage = 2;
  k2.nOrder = 2;
  k2.sWriteMode = "sigma";
  k2.vsInputVariable = {"A", "B"};
  // The names must match entries of vBasisFunctions, here "sig" appended above and "win" from
  // Block.
  k2.vsBasisFunctions = {"sig", "win"};
  k2.vfAnchor = {0.5f};
  par.vKernel.push_back(k2);
  ecERVM<TypeParam> m;
  this->MakeAndWrite(m, par, "model2");
  ASSERT_EQ(m.m_vpKernel.size(), 2u);

  ecERVM<TypeParam> r;
  r.ReadCompact(this->Base("model2"));
  ASSERT_EQ(r.m_vpKernel.size(), 2u);
  // The cast succeeds only if the reader built the second-order class for this record and not the
  // first-order one.
  auto* q = dynamic_cast<ecKernel02<TypeParam>*>(r.m_vpKernel[1]);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(*q->GetpParams() == par.vKernel[1]);
  m.CheckCompatibility(r);
  r.WriteCompact(this->Base("again2"));
  EXPECT_EQ(WithoutInputName(Slurp(this->Base("again2") + ".ervm.hdr")),
            WithoutInputName(Slurp(this->Base("model2") + ".ervm.hdr")));
  EXPECT_EQ(Slurp(this->Base("again2") + ".ervm"), Slurp(this->Base("model2") + ".ervm"));
}

TYPED_TEST(ModelFileTest, CompatibilityFailsAtTheFirstMismatch) {
  // p1 has both kernels in stage 1, p2 the same in reverse order, and p3 puts K_B in stage 2. So
  // p1 and p2 differ only in kernel order, p1 and p3 only in stages.
  ecmlPar_Vtx_VolterraK p1 = Block({"A", "B"}, 1), p2 = Block({"B", "A"}, 1),
                        p3 = Block({"A", "B"}, 2);
  ecERVM<TypeParam> m1, m2, m3;
  this->MakeAndWrite(m1, p1, "m1");
  this->MakeAndWrite(m2, p2, "m2");
  this->MakeAndWrite(m3, p3, "m3");
  EXPECT_EQ(ErrorOf([&] { m1.CheckCompatibility(m2); }),
            "[ecERVM<T>::CheckCompatibility] Kernel ID mismatch");
  EXPECT_EQ(ErrorOf([&] { m1.CheckCompatibility(m3); }),
            "[ecERVM<T>::CheckCompatibility] Incompatible numbers of stages");
  // Same stage count, second kernel at another stage.
  m3.m_nStage = m1.m_nStage;
  EXPECT_EQ(ErrorOf([&] { m1.CheckCompatibility(m3); }),
            "[ecERVM<T>::CheckCompatibility] Kernel stage mismatch");
  // Sample rates that differ in the last bit.
  ecERVM<TypeParam> r;
  r.ReadCompact(this->Base("m1"));
  // Establishes that the pair matches before anything is altered, so each failure below stems from
  // the single change made for it.
  m1.CheckCompatibility(r);
  const float fRate = r.m_Segments.fSampRate;
  // The rate is compared exactly: at 100 Hz the neighbouring float is less than 0.00001 Hz away
  // and must still be refused.
  r.m_Segments.fSampRate = std::nextafter(fRate, 1e9f);
  EXPECT_EQ(ErrorOf([&] { m1.CheckCompatibility(r); }),
            "[ecERVM<T>::CheckCompatibility] Incompatible sample rates");
  // Put back before the next change, otherwise the rate would be reported again instead of the
  // channels.
  r.m_Segments.fSampRate = fRate;
  r.m_Segments.nChan = kChan + 1;
  EXPECT_EQ(ErrorOf([&] { m1.CheckCompatibility(r); }),
            "[ecERVM<T>::CheckCompatibility] Incompatible numbers of channels");
  r.m_Segments.nChan = kChan;
  // Kernel by kernel, the record is compared before the windows.
  Par_Vtx_Kernel& rec = *r.m_vpKernel[1]->GetpParams();
  rec.vsInputVariable = {"Z"};
  EXPECT_EQ(ErrorOf([&] { m1.CheckCompatibility(r); }),
            "[ecERVM<T>::CheckCompatibility] First-order kernel input variable mismatch");
  // The input variable is still "Z" here, yet the order is reported, so the order is compared
  // before the input variables.
  rec.nOrder = 2;
  EXPECT_EQ(ErrorOf([&] { m1.CheckCompatibility(r); }),
            "[ecERVM<T>::CheckCompatibility] Kernel order mismatch");
  // Undoes both changes at once, and the passing check that follows confirms it.
  rec = p1.vKernel[1];
  m1.CheckCompatibility(r);

  // One kernel fewer; and kernels that have never been averaged.
  ecmlPar_Vtx_VolterraK p4 = Block({"A"}, 1);
  ecERVM<TypeParam> m4;
  this->MakeAndWrite(m4, p4, "m4");
  EXPECT_EQ(ErrorOf([&] { m1.CheckCompatibility(m4); }),
            "[ecERVM<T>::CheckCompatibility] Incompatible numbers of kernels");
  ecERVM<TypeParam> fresh;
  fresh.Initialize(nullptr, &p1, this->run.get());
  EXPECT_EQ(ErrorOf([&] { m1.CheckCompatibility(fresh); }),
            "[ecERVM<T>::CheckCompatibility] Kernel parameterized average uninitialized");
}

TYPED_TEST(ModelFileTest, DamagedHeadersFailWithTheFileNamed) {
  ecmlPar_Vtx_VolterraK par = Block({"A", "B"});
  ecERVM<TypeParam> m;
  this->MakeAndWrite(m, par, "model");
  const std::string sHdr = Slurp(this->Base("model") + ".ervm.hdr");
  const std::string sBin = Slurp(this->Base("model") + ".ervm");
  const std::string sName = this->Base("bad") + ".ervm.hdr";
  const std::size_t iKernels = sHdr.find("<ERVM_Kernels>");
  const std::size_t iFirst = sHdr.find("<ervm_kernel>", iKernels);
  // Works on a fresh copy of the intact header and changes the first occurrence at or after iFrom.
  // The start position matters because the same tag may also stand in an earlier section; a text
  // that is not found fails the test, as the case would otherwise run on an undamaged header.
  auto Replace = [&](std::size_t iFrom, const std::string& a, const std::string& b) {
    std::string s = sHdr;
    const std::size_t i = s.find(a, iFrom);
    EXPECT_NE(i, std::string::npos) << a;
    return i == std::string::npos ? s : s.replace(i, a.size(), b);
  };
  const std::size_t iBlock = sHdr.find("<_BINARY_p4fAlphaDistrSum>", iKernels);
  ASSERT_NE(iBlock, std::string::npos);
  // The opening tag is 26 characters long; the size is the text from there to the next '<'.
  const std::string sBlockSize =
      sHdr.substr(iBlock + 26, sHdr.find('<', iBlock + 26) - iBlock - 26);
  const std::string sPre = "[ecERVM<T>::ReadCompact] ";
  struct Case {
    const char* sWhat;
    std::string sText;
    std::string sExpected;  // start of the message
  };
  // Each case changes a single place in the header. The counts 3 and 2000000000 expect the same
  // message, that of the missing section, so a count is not to be taken at its word. Of the sizes,
  // 99999999999999 still fits 64 bits and fails only against the length of the file, the 24-digit
  // one fits no integer type, and -4 can be parsed but is no size.
  const std::vector<Case> cases = {
      {"nKernel 0", Replace(iKernels, "<nKernel>2</nKernel>", "<nKernel>0</nKernel>"),
       sPre + "Invalid number of kernels in " + sName},
      {"nKernel beyond the sections",
       Replace(iKernels, "<nKernel>2</nKernel>", "<nKernel>3</nKernel>"),
       sPre + "ervm_kernel section missing in " + sName},
      {"huge nKernel", Replace(iKernels, "<nKernel>2</nKernel>", "<nKernel>2000000000</nKernel>"),
       sPre + "ervm_kernel section missing in " + sName},
      {"no root", Replace(0, "<VEXA_ERVM_Header>", "<VEXA_Header>"),
       sPre + "VEXA_ERVM_Header section not found in " + sName},
      {"no input data", Replace(0, "<InputData>", "<Input>"),
       sPre + "InputData section not found in " + sName},
      {"no kernels", Replace(0, "<ERVM_Kernels>", "<Kernels>"),
       sPre + "ERVM_Kernels section not found in " + sName},
      {"stage 0 record", Replace(iFirst, "<nStage>1</nStage>", "<nStage>0</nStage>"),
       sPre + "Kernel K_A has stage 0 in " + sName},
      {"huge block size",
       Replace(iBlock, "<_BINARY_p4fAlphaDistrSum>" + sBlockSize,
               "<_BINARY_p4fAlphaDistrSum>99999999999999"),
       sPre + "Binary file " + this->Base("bad") + ".ervm holds "},
      {"size beyond every integer",
       Replace(iBlock, "<_BINARY_p4fAlphaDistrSum>" + sBlockSize,
               "<_BINARY_p4fAlphaDistrSum>999999999999999999999999"),
       sPre + "Invalid size of binary block _BINARY_p4fAlphaDistrSum in " + sName},
      {"negative block size",
       Replace(iBlock, "<_BINARY_p4fAlphaDistrSum>" + sBlockSize, "<_BINARY_p4fAlphaDistrSum>-4"),
       sPre + "Invalid size of binary block _BINARY_p4fAlphaDistrSum in " + sName},
  };
  for (const Case& c : cases) {
    // The binary file is intact in each case, so the header alone causes the failure.
    Spit(this->Base("bad") + ".ervm", sBin);
    Spit(sName, c.sText);
    // A new model for each case, so nothing left from a failed read can affect the next.
    ecERVM<TypeParam> r;
    const std::string s = ErrorOf([&] { r.ReadCompact(this->Base("bad")); });
    EXPECT_EQ(s.rfind(c.sExpected, 0), 0u) << c.sWhat << ": " << s;
  }
}

TYPED_TEST(ModelFileTest, MissingOrTruncatedBinaryFileFailsCleanly) {
  ecmlPar_Vtx_VolterraK par = Block({"A", "B"});
  ecERVM<TypeParam> m;
  this->MakeAndWrite(m, par, "model");
  const std::string sBin = Slurp(this->Base("model") + ".ervm");

  // The binary file is opened before the header is looked at.
  ecERVM<TypeParam> r1;
  EXPECT_EQ(ErrorOf([&] { r1.ReadCompact(this->Base("nothing")); }),
            "[ecERVM<T>::ReadCompact] Unable to open file " + this->Base("nothing") + ".ervm");

  // Drops the last 100 bytes while the header still announces the full size; the message must give
  // both numbers.
  Spit(this->Base("model") + ".ervm", sBin.substr(0, sBin.size() - 100));
  ecERVM<TypeParam> r2;
  EXPECT_EQ(ErrorOf([&] { r2.ReadCompact(this->Base("model")); }),
            "[ecERVM<T>::ReadCompact] Binary file " + this->Base("model") + ".ervm holds " +
                std::to_string(sBin.size() - 100) + " bytes; its header " + this->Base("model") +
                ".ervm.hdr announces " + std::to_string(sBin.size()));
  // A refused read leaves no half-built kernels in the model.
  EXPECT_TRUE(r2.m_vpKernel.empty());

  Spit(this->Base("model") + ".ervm", "");
  ecERVM<TypeParam> r3;
  EXPECT_NE(ErrorOf([&] { r3.ReadCompact(this->Base("model")); }).find("holds 0 bytes"),
            std::string::npos);
}

TYPED_TEST(ModelFileTest, ReadingIntoAHostBlockOverwritesItAndKeepsOwnership) {
  ecmlPar_Vtx_VolterraK par = Block({"A", "B"});
  ecERVM<TypeParam> m;
  this->MakeAndWrite(m, par, "model");
  ecmlPar_Vtx_VolterraK host;
  // Differs from the "mf" that Block sets, so the overwriting becomes visible.
  host.sOutputName = "other";
  ecERVM<TypeParam> r;
  r.SetpParams(&host);
  r.ReadCompact(this->Base("model"));
  EXPECT_FALSE(r.m_bOwnParams);
  EXPECT_EQ(r.m_pParams, &host);
  EXPECT_EQ(host.sOutputName, "mf");
  EXPECT_EQ(ErrorOf([&] {
              ecERVM<TypeParam> none;
              none.WriteCompact(this->Base("x"));
            }),
            "[ecERVM<T>::WriteCompact] Technical error (m_pParams==NULL)");
  // The writer does not create directories; a path without an existing one is an error that names
  // the binary file.
  EXPECT_EQ(
      ErrorOf([&] { r.WriteCompact(this->Base("no/such/dir/x")); }),
      "[ecERVM<T>::WriteCompact] Unable to open file " + this->Base("no/such/dir/x") + ".ervm");
}

TYPED_TEST(ModelFileTest, UnestimatedModelIsWrittenWithWhatItHasAndNotReadBack) {
  ecmlPar_Vtx_VolterraK par = Block({"A", "B"});
  par.sOutputDir = this->dir.string() + "/";
  ecERVM<TypeParam> m;
  m.Initialize(nullptr, &par, this->run.get());
  m.WriteCompact(this->Base("fresh"));
  const std::string sHdr = Slurp(this->Base("fresh") + ".ervm.hdr");
  EXPECT_NE(sHdr.find("<Kernel01_Compact>"), std::string::npos);
  EXPECT_EQ(sHdr.find("<ParamAvg_Compact>"), std::string::npos);
  // Slurp would return the same for a missing file. The read below settles it: it gets as far as
  // the header's records, which needs a binary file that opens.
  EXPECT_EQ(Slurp(this->Base("fresh") + ".ervm"), "");
  // A kernel without an averaging engine has no record to restore it from:
  // the reader says so and names the file.
  ecERVM<TypeParam> r;
  EXPECT_EQ(ErrorOf([&] { r.ReadCompact(this->Base("fresh")); }),
            "[ecParamAvg::ReadCompact] <ParamAvg_Compact> tag missing (" + this->Base("fresh") +
                ".ervm.hdr)");
}

}  // namespace
