// Initialize: parameters, channel matching, usable data, the kernel set and
// the estimation intervals; release, the diagnostic log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <type_traits>

#include "ModelFixture.h"
#include "kernels/ecInputVariable.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"
#include "support/RecordingProgress.h"

using namespace modeltest;

namespace {

// The model owns its kernels and arrays through raw pointers, so a member-wise copy would release
// them twice. Copying has to stay a compile error for both sample types.
static_assert(!std::is_copy_constructible_v<ecERVM<float>>);
static_assert(!std::is_copy_assignable_v<ecERVM<double>>);

// Only the name is set; the remaining fields keep their defaults, which make the variable take its
// onsets from the events of that name. A channel variable needs sKind and the detector fields as
// well, as Det has in Block.
Par_Vtx_InputVariable EventVariable(const std::string& sName) {
  Par_Vtx_InputVariable iv;
  iv.sName = sName;
  return iv;
}

Par_Vtx_Kernel Kernel1(const std::string& sName, const std::string& sIV, int nStage = 1,
                       const std::string& sBF = "bf") {
  return FirstOrder(sName, nStage, sIV, sBF);
}

// The order of both lists matters: the first variable becomes m_pIV1 and the second m_pIV2, while
// the first basis serves the sigma axis and the second the lambda axis.
Par_Vtx_Kernel Kernel2(const std::string& sName, const std::string& sIV1, const std::string& sIV2) {
  Par_Vtx_Kernel k;
  k.sName = sName;
  k.nStage = 1;
  k.nOrder = 2;
  k.vsInputVariable = {sIV1, sIV2};
  k.vsBasisFunctions = {"sig", "bf"};
  k.vfAnchor = {0.0f};
  return k;
}

// A block with event variables S1, S2, a channel variable Det on channel A
// and a basis of -0.1 .. 0.3 s (41 samples at 100 Hz); no kernels.
ecmlPar_Vtx_VolterraK Block() {
  ecmlPar_Vtx_VolterraK p;
  // Tests refer to these entries by position: S1 is 0, S2 is 1 and Det is 2. For the bases, bf is
  // 0 and sig is 1. New entries belong at the end.
  p.vInputVariable = {EventVariable("S1"), EventVariable("S2")};
  Par_Vtx_InputVariable det;
  det.sName = "Det";
  det.sKind = "channel";
  det.sChannel = "A";
  det.fBaseline = 0.05f;
  det.fSignal = 0.02f;
  // The threshold lies between the two values channel A takes in TestRun, 0 at rest and 5 during a
  // step.
  det.fThreshold = 1.0f;
  det.fDeadTime = 0.5f;
  det.bDetect = true;
  p.vInputVariable.push_back(det);
  Par_Vtx_BasisFunctions bf;
  bf.sName = "bf";
  bf.sType = "legendre";
  bf.fStartLatency = -0.1f;
  bf.fStopLatency = 0.3f;
  bf.nFunctions = 4;
  Par_Vtx_BasisFunctions sig;
  sig.sName = "sig";
  sig.sType = "legendre";
  // Both ends count, so at 100 Hz 0.1 .. 4.0 s gives 390 + 1 = 391 samples.
  sig.fStartLatency = 0.1f;
  sig.fStopLatency = 4.0f;
  sig.nFunctions = 2;
  p.vBasisFunctions = {bf, sig};
  return p;
}

// 3000 samples at 100 Hz on channels A, B, C; channel A steps up to 5 for 20
// samples every 400 samples (the detector's events); S1 and S2 events.
std::unique_ptr<ecContinuous<float>> TestRun(std::vector<ecEvent> vExtra = {}) {
  ecEventList ev;
  // The onsets are chosen for the window -10..+30: 100 and 120 overlap, while 300 ends at 330 and
  // 341 begins at 331, so those two meet without sharing a sample.
  for (int s : {100, 120, 300, 341, 1000, 1500}) ev.AppendOneEvent(PointEvent("S1", s));
  for (int s : {700, 1800, 2200}) ev.AppendOneEvent(PointEvent("S2", s));
  for (const ecEvent& e : vExtra) ev.AppendOneEvent(e);
  return MakeRun(
      3000, 100.0, {"A", "B", "C"},
      [](int c, int k) { return c == 0 && k % 400 >= 200 && k % 400 < 220 ? 5.0f : 0.01f * c; },
      ev);
}

// Counts by exact name. Detection appends its events to the run's own list, so the result shows
// how often a detector has run on that recording.
int CountEvents(ecContinuous<float>& run, const std::string& sName) {
  int n = 0;
  for (const ecEvent& e : run.EventList.Events()) n += e.GetEventName() == sName;
  return n;
}

// Fixture with a fresh recording and block for each test. The model is declared last and so
// destroyed first, while the run and the block it points to still exist.
template <class T>
class InitializeTest : public ::testing::Test {
 protected:
  std::unique_ptr<ecContinuous<float>> run = TestRun();
  ecmlPar_Vtx_VolterraK par = Block();
  TestModel<T> model;
};

using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(InitializeTest, Types);

TYPED_TEST(InitializeTest, RefusesMissingParametersAndDataThatIsNotContinuous) {
  this->par.vKernel = {Kernel1("K1", "S1")};
  EXPECT_EQ(ErrorOf([&] { this->model.Initialize(nullptr, nullptr, this->run.get()); }),
            "[ecERVM::Initialize] Technical error (pParams==NULL)");
  ecAverage<float> avg;
  // The average is set up properly, so only its data type can be the reason for the refusal.
  avg.Initialize(3, 50, 0.01, -0.1);
  EXPECT_EQ(ErrorOf([&] { this->model.Initialize(nullptr, &this->par, &avg); }),
            "[ecERVM::Initialize] Time series data type must be continuous.");
  EXPECT_FALSE(this->model.m_bInitialized);
  ecContinuous<float> empty;
  EXPECT_EQ(ErrorOf([&] { this->model.Initialize(nullptr, &this->par, &empty); }),
            "[ecERVM::Initialize] Technical error: WorkingData unitialized");

  // A failing Initialize after a successful one leaves the model uninitialized.
  this->model.Initialize(nullptr, &this->par, this->run.get());
  EXPECT_TRUE(this->model.m_bInitialized);
  // Initialize must drop the old state before it checks its arguments. Otherwise the flag from the
  // earlier success would survive and the model would seem ready for estimation.
  EXPECT_THROW(this->model.Initialize(nullptr, &this->par, &avg), ecError);
  EXPECT_FALSE(this->model.m_bInitialized);
  EXPECT_FALSE(this->model.m_bEstimated);
}

// An empty request selects all rows. Otherwise the result follows the order of the request, not of
// the data: C, A gives 2, 0. A label may be asked for twice, and case matters, so b does not match
// B.
TYPED_TEST(InitializeTest, ChannelsAreMatchedByExactLabel) {
  struct Case {
    std::vector<std::string> vsChannel;
    std::vector<std::string> vsRows;
    std::vector<int> viExpected;
    std::string sError;
  };
  const std::vector<Case> cases = {
      {{}, {"A", "B", "C"}, {0, 1, 2}, ""},
      {{"C", "A"}, {"A", "B", "C"}, {2, 0}, ""},
      {{"B", "B"}, {"A", "B", "C"}, {1, 1}, ""},
      {{"A"}, {"B", "A", "A"}, {1}, ""},  // the first of two equal rows
      {{"A", "b"},
       {"A", "B"},
       {},
       "[ecERVM::FindChannelIndices] No match found in data for channel b"},
  };
  for (const Case& c : cases) {
    auto run = MakeRun(100, 100.0, c.vsRows, [](int, int) { return 0.0f; });
    TestModel<TypeParam> model;
    ecmlPar_Vtx_VolterraK par;
    par.vsChannel = c.vsChannel;
    // Only the two members that the matching reads are set, so it can be tested without the
    // kernels and data checks of Initialize.
    model.m_pParams = &par;
    model.m_pCnt = run.get();
    if (c.sError.empty()) {
      model.FindChannelIndices();
      EXPECT_EQ(model.m_vChannel, c.viExpected);
    } else {
      EXPECT_EQ(ErrorOf([&] { model.FindChannelIndices(); }), c.sError);
    }
  }
  ecContinuous<float> empty;
  ecmlPar_Vtx_VolterraK par;
  this->model.m_pParams = &par;
  this->model.m_pCnt = &empty;
  EXPECT_EQ(ErrorOf([&] { this->model.FindChannelIndices(); }),
            "[ecERVM::FindChannelIndices] Technical error: WorkingData uninitialized.");
}

TYPED_TEST(InitializeTest, NeedsUsableDataAndKernelsThatCoverIt) {
  ecEvent all("bad", 0, 2999);
  // Level 0 on an event over 0..2999 excludes every sample of the recording.
  all.SetExclusionLevel(0);
  auto excluded = TestRun({all});
  this->par.vKernel = {Kernel1("K1", "S1")};
  EXPECT_EQ(ErrorOf([&] { this->model.Initialize(nullptr, &this->par, excluded.get()); }),
            "[ecERVM::Initialize] No good data available.");
  // Here the data are usable but no kernel asks for them. The estimation intervals are the union
  // of the kernels' windows, so without kernels that union is empty, which is a different error
  // from having no good data.
  this->par.vKernel.clear();
  EXPECT_EQ(ErrorOf([&] { this->model.Initialize(nullptr, &this->par, this->run.get()); }),
            "[ecERVM::Initialize] No suitable data samples available for estimation.");
  EXPECT_FALSE(this->model.m_bInitialized);
}

TYPED_TEST(InitializeTest, BuildsKernelsIntervalsDataAndArrays) {
  // K2 sits at stage 2, so m_nStage must become 2: it is the highest stage of the kernels, not
  // their number.
  this->par.vKernel = {Kernel1("K1", "S1"), Kernel1("K2", "S2", 2)};
  // The reversed order shows that the channels follow the request: B is row 1 and A is row 0.
  // Channel C is left out, so the segments hold two channels.
  this->par.vsChannel = {"B", "A"};
  this->par.fCriterionFDM = 0.01f;
  this->par.bKappaWeighting = true;
  this->par.sLB_Weighting = "w";
  RecordingProgress dlg;
  this->model.Initialize(&dlg, &this->par, this->run.get());
  ASSERT_TRUE(this->model.m_bInitialized);
  EXPECT_EQ(this->model.m_nStage, 2);
  EXPECT_EQ(this->model.m_vChannel, (std::vector<int>{1, 0}));
  ASSERT_EQ(this->model.m_vpKernel.size(), 2u);
  EXPECT_EQ(this->model.m_vpIV.size(), 2u);
  auto* k1 = dynamic_cast<ecKernel01<TypeParam>*>(this->model.m_vpKernel[0]);
  ASSERT_NE(k1, nullptr);
  EXPECT_EQ(k1->GetID(), "K1");
  EXPECT_EQ(k1->m_pIV, this->model.m_vpIV[0]);
  EXPECT_EQ(k1->m_nSamp, 41);
  // The kernel refers to the definition inside the block and does not copy it. The block must
  // therefore stay alive and unmoved while the kernels are in use.
  EXPECT_EQ(k1->m_BasisFunctions.pDef, &this->par.vBasisFunctions[0]);
  EXPECT_EQ(k1->m_fCriterionFDM, 0.01f);
  EXPECT_TRUE(k1->m_bKappaWeighting);
  EXPECT_EQ(k1->m_sLB_Weighting, "w");
  EXPECT_EQ(k1->m_pProgressDlg, &dlg);
  // One occasion per S1 event. Occasions are not merged even where they overlap; merging applies
  // to the model's estimation intervals below.
  EXPECT_EQ(k1->m_OccFull.vInterval.size(), 6u);

  // S1 windows 90..130 and 110..150 overlap and merge; 290..330 and 331..371
  // only touch and stay apart.
  const std::vector<std::pair<int, int>> expected = {{90, 150},    {290, 330},  {331, 371},
                                                     {690, 730},   {990, 1030}, {1490, 1530},
                                                     {1790, 1830}, {2190, 2230}};
  std::vector<std::pair<int, int>> got;
  // Each interval runs from onset - 10 to onset + 30 with both ends included, and the list covers
  // the windows of both kernels in order of time.
  for (const Int02& iv : this->model.m_ActualIntervals.vInterval) got.emplace_back(iv.i1, iv.i2);
  EXPECT_EQ(got, expected);
  // The merged interval 90..150 counts its 61 samples once, and the other seven have 41 each: 348
  // samples in all.
  EXPECT_EQ(this->model.m_nActualSamples, 61 + 7 * 41);
  EXPECT_EQ(this->model.m_Segments.nChan, 2);
  EXPECT_EQ(this->model.m_pYmodel, nullptr);  // never needed: memory stays near the buffer
  EXPECT_NE(this->model.m_pZkj, nullptr);
  EXPECT_NE(this->model.m_pZkj_padded, nullptr);
  EXPECT_EQ(dlg.vStatus.back(), "Preloading selected data...");
}

TYPED_TEST(InitializeTest, SecondInitializeRebuildsFromTheNewBlock) {
  this->par.vKernel = {Kernel1("K1", "S1"), Kernel1("K2", "S2")};
  this->model.Initialize(nullptr, &this->par, this->run.get());
  ASSERT_EQ(this->model.m_vpKernel.size(), 2u);

  ecmlPar_Vtx_VolterraK other = Block();
  // A first stage of 3 is accepted here. The missing stages 1 and 2 would fail later, in
  // EstimateKernels.
  other.vKernel = {Kernel1("Only", "S2", 3)};
  this->model.Initialize(nullptr, &other, this->run.get());
  ASSERT_EQ(this->model.m_vpKernel.size(), 1u);
  EXPECT_EQ(this->model.m_vpKernel[0]->GetID(), "Only");
  // The pointers must lead into the new block. One left over from the first Initialize would go on
  // reading the old parameters.
  EXPECT_EQ(this->model.m_vpKernel[0]->GetpParams(), &other.vKernel[0]);
  EXPECT_EQ(this->model.m_nStage, 3);
  ASSERT_EQ(this->model.m_vpIV.size(), 1u);
  // S2 is entry 1 of the block but the only variable built, because variables are created when a
  // kernel names them and not for the block as a whole.
  EXPECT_EQ(this->model.m_vpIV[0]->m_pPar, &other.vInputVariable[1]);
  EXPECT_EQ(this->model.m_pParams, &other);
}

TYPED_TEST(InitializeTest, KernelsOfOneVariableShareOneObject) {
  this->par.vKernel = {Kernel1("K1", "S1"), Kernel1("K2", "S2"), Kernel1("K3", "S1")};
  this->model.Initialize(nullptr, &this->par, this->run.get());
  ASSERT_EQ(this->model.m_vpIV.size(), 2u);
  auto iv = [&](int i) {
    return dynamic_cast<ecKernel01<TypeParam>*>(this->model.m_vpKernel[static_cast<std::size_t>(i)])
        ->m_pIV;
  };
  EXPECT_EQ(iv(0), iv(2));
  EXPECT_NE(iv(0), iv(1));
  // A name that is already known returns the existing object and adds none, so the pointer
  // comparison and the unchanged count belong together.
  EXPECT_EQ(this->model.MatchOrNewInputVariable("S2"), iv(1));
  EXPECT_EQ(this->model.m_vpIV.size(), 2u);
}

TYPED_TEST(InitializeTest, ChannelVariableIsDetectedOncePerKernelUsingIt) {
  this->par.vKernel = {Kernel1("D1", "Det")};
  this->model.Initialize(nullptr, &this->par, this->run.get());
  const int nOnce = CountEvents(*this->run, "Det");
  // The steps begin at 200, 600, 1000, 1400, 1800, 2200 and 2600.
  EXPECT_EQ(nOnce, 7);  // one per step of channel A

  // A new recording is needed: the first one already carries the detected events, which would be
  // added to the count.
  auto run2 = TestRun();
  TestModel<TypeParam> model2;
  this->par.vKernel = {Kernel1("D1", "Det"), Kernel1("D2", "Det")};
  model2.Initialize(nullptr, &this->par, run2.get());
  // Both kernels share one variable object, but setting up each kernel runs the detector again, so
  // the list gets 2 * 7 = 14 events for one entry in m_vpIV.
  EXPECT_EQ(CountEvents(*run2, "Det"), 2 * nOnce);
  EXPECT_EQ(model2.m_vpIV.size(), 1u);
}

TYPED_TEST(InitializeTest, SecondOrderKernelGetsBothVariablesAndBothBases) {
  this->par.vKernel = {Kernel1("K1", "S2"), Kernel2("K12", "S1", "S2")};
  this->model.Initialize(nullptr, &this->par, this->run.get());
  ASSERT_EQ(this->model.m_vpKernel.size(), 2u);
  auto* k = dynamic_cast<ecKernel02<TypeParam>*>(this->model.m_vpKernel[1]);
  ASSERT_NE(k, nullptr);
  // S2 was met first (by K1), S1 second.
  ASSERT_EQ(this->model.m_vpIV.size(), 2u);
  // m_vpIV is filled in the order in which kernels first name a variable. K1 brings S2 to position
  // 0, K12 then adds S1 at position 1 and finds S2 again.
  EXPECT_EQ(k->m_pIV1, this->model.m_vpIV[1]);
  EXPECT_EQ(k->m_pIV2, this->model.m_vpIV[0]);
  EXPECT_EQ(k->m_SigmaBasis.pDef, &this->par.vBasisFunctions[1]);
  EXPECT_EQ(k->m_LambdaBasis.pDef, &this->par.vBasisFunctions[0]);
  EXPECT_EQ(k->m_nSampSigma, 391);
  EXPECT_EQ(k->m_nSampLambda, 41);
  EXPECT_FALSE(k->m_OccFull.vInterval.empty());

  Par_Vtx_Kernel oneIV = Kernel2("K12", "S1", "S2");
  // With one name left the record cannot supply m_pIV2. The number of names is checked against the
  // order, and the message gives both counts.
  oneIV.vsInputVariable.pop_back();
  this->par.vKernel = {oneIV};
  EXPECT_EQ(ErrorOf([&] { this->model.Initialize(nullptr, &this->par, this->run.get()); }),
            "[ecERVM::InitializeAllKernels] Kernel K12 names 1 input variable(s); 2 needed");
}

TYPED_TEST(InitializeTest, FirstAndSecondOrderKernelsOnAChannelVariableDetectItTwice) {
  this->par.vKernel = {Kernel1("D1", "Det")};
  this->model.Initialize(nullptr, &this->par, this->run.get());
  const int nOnce = CountEvents(*this->run, "Det");
  ASSERT_GT(nOnce, 0);

  // The second-order kernel pairs Det with S1: one detection for it, one for
  // the first-order kernel.
  auto run2 = TestRun();
  TestModel<TypeParam> model2;
  // Det is named first by the second-order kernel, so the detector runs for both kernel classes.
  // S1 takes its onsets from existing events and adds none.
  this->par.vKernel = {Kernel1("D1", "Det"), Kernel2("D12", "Det", "S1")};
  model2.Initialize(nullptr, &this->par, run2.get());
  EXPECT_EQ(CountEvents(*run2, "Det"), 2 * nOnce);
  // Two variables, Det and S1: the kernels share Det across the two orders.
  EXPECT_EQ(model2.m_vpIV.size(), 2u);
}

TYPED_TEST(InitializeTest, NewKernelBuildsReadingKernelsWithTheirOwnRecord) {
  Par_Vtx_Kernel off = Kernel1("Off", "S1", 0);
  Par_Vtx_Kernel k1 = Kernel1("K1", "S1", 2);
  Par_Vtx_Kernel k2 = Kernel2("K12", "S1", "S2");
  Par_Vtx_Kernel k3 = Kernel1("K3", "S1");
  k3.nOrder = 3;
  // A stage of 0 switches the record off: neither a kernel nor a higher m_nStage comes from it.
  this->model.NewKernel(off);
  EXPECT_TRUE(this->model.m_vpKernel.empty());
  EXPECT_EQ(this->model.m_nStage, 0);
  this->model.NewKernel(k1);
  this->model.NewKernel(k2);
  ASSERT_EQ(this->model.m_vpKernel.size(), 2u);
  // K12 has stage 1 and is added after K1 at stage 2. The highest stage so far is kept and not
  // replaced by the latest one.
  EXPECT_EQ(this->model.m_nStage, 2);
  EXPECT_NE(dynamic_cast<ecKernel01<TypeParam>*>(this->model.m_vpKernel[0]), nullptr);
  EXPECT_NE(dynamic_cast<ecKernel02<TypeParam>*>(this->model.m_vpKernel[1]), nullptr);
  // The kernel keeps a copy: the record it was made from may go.
  EXPECT_TRUE(this->model.m_vpKernel[0]->m_bOwnPar);
  // Different address, equal content: the kernel owns a copy. Initialize works the other way,
  // where the kernel points to its record in the block.
  EXPECT_NE(this->model.m_vpKernel[0]->GetpParams(), &k1);
  EXPECT_EQ(*this->model.m_vpKernel[0]->GetpParams(), k1);
  EXPECT_EQ(this->model.m_vpKernel[0]->m_pSegments, &this->model.m_Segments);
  // NewKernel does not resolve the names of input variables; that is left to Initialize.
  EXPECT_TRUE(this->model.m_vpIV.empty());
  EXPECT_EQ(ErrorOf([&] { this->model.NewKernel(k3); }),
            "[ecERVM::NewKernel] Third and higher-order kernels not implemented.  Contact QRV "
            "for status.");
  // The refused record must not leave a half-built kernel behind.
  EXPECT_EQ(this->model.m_vpKernel.size(), 2u);
}

TYPED_TEST(InitializeTest, NormalEquationsModeIsHandedToEveryKernel) {
  this->par.vKernel = {Kernel1("K1", "S1"), Kernel1("K2", "S2")};
  this->par.bLatReduceAPriori = true;
  this->par.bUseAlignedBasisFunctions = true;
  // The mode belongs to the model and not to the block, so it is set before Initialize and must
  // survive it. The other two flags come from the block, and all three must reach both kernels.
  this->model.m_bParamAvgN = true;
  this->model.Initialize(nullptr, &this->par, this->run.get());
  for (ecKernel<TypeParam>* k : this->model.m_vpKernel) {
    EXPECT_TRUE(k->m_bParamAvgN);
    EXPECT_TRUE(k->m_bLatReduceAPriori);
    EXPECT_TRUE(k->m_bUseAlignedBasisFunctions);
  }
}

TYPED_TEST(InitializeTest, RecordsAtStageZeroBuildNothing) {
  // Negative stages count as switched off, like 0. S2 is named only by the two skipped records, so
  // no variable is built for it either.
  this->par.vKernel = {Kernel1("Off", "S2", 0), Kernel1("Neg", "S2", -1), Kernel1("On", "S1")};
  this->model.Initialize(nullptr, &this->par, this->run.get());
  ASSERT_EQ(this->model.m_vpKernel.size(), 1u);
  EXPECT_EQ(this->model.m_vpKernel[0]->GetID(), "On");
  EXPECT_EQ(this->model.m_vpIV.size(), 1u);
  EXPECT_EQ(this->model.m_nStage, 1);
}

// Covers an unknown variable, an unknown basis, an unsupported order and too few names of either
// kind. Each must stop with a message that tells the user what to correct in the block.
TYPED_TEST(InitializeTest, BadKernelRecordsFailClearly) {
  struct Case {
    Par_Vtx_Kernel rec;
    std::string sError;
  };
  Par_Vtx_Kernel order3 = Kernel1("K", "S1");
  order3.nOrder = 3;
  Par_Vtx_Kernel noIV = Kernel1("K", "S1");
  noIV.vsInputVariable.clear();
  Par_Vtx_Kernel noBF = Kernel1("K", "S1");
  noBF.vsBasisFunctions.clear();
  const std::vector<Case> cases = {
      {Kernel1("K", "Nope"),
       "[ecmlPar_Vtx_VolterraK::InputVariableIndex] No input variable named \"Nope\" in the "
       "analysis parameters"},
      {Kernel1("K", "S1", 1, "nobf"),
       "[ecmlPar_Vtx_VolterraK::BasisFunctionsIndex] No basis-function definition named \"nobf\" "
       "in the analysis parameters"},
      {order3,
       "[ecERVM::InitializeAllKernels] Third and higher-order kernels not implemented.  Contact "
       "QRV for status."},
      {noIV, "[ecERVM::InitializeAllKernels] Kernel K names 0 input variable(s); 1 needed"},
      {noBF,
       "[ecERVM::InitializeAllKernels] Kernel K names 0 basis-function definition(s); 1 needed"},
  };
  for (const Case& c : cases) {
    // A valid record goes first, so that each failure happens with one kernel already built.
    this->par.vKernel = {Kernel1("Good", "S1"), c.rec};
    EXPECT_EQ(ErrorOf([&] { this->model.Initialize(nullptr, &this->par, this->run.get()); }),
              c.sError);
    EXPECT_FALSE(this->model.m_bInitialized);
    // The kernel that failed is not kept; the one before it stays until the
    // next Initialize or Free.
    ASSERT_EQ(this->model.m_vpKernel.size(), 1u);
    // The count stays at one over all the cases, which also shows that each Initialize clears what
    // the failed one before it left behind.
    EXPECT_EQ(this->model.m_vpKernel[0]->GetID(), "Good");
  }
}

TYPED_TEST(InitializeTest, ReplacesABlockTheModelOwns) {
  // Allocated with new because the ownership flag makes the model delete it.
  this->model.m_pParams = new ecmlPar_Vtx_VolterraK(Block());
  this->model.m_bOwnParams = true;
  this->par.vKernel = {Kernel1("K1", "S1")};
  this->model.Initialize(nullptr, &this->par, this->run.get());
  EXPECT_EQ(this->model.m_pParams, &this->par);
  // The flag must go together with the old block. If it stayed set, the model would later delete
  // par, which is a member of the fixture.
  EXPECT_FALSE(this->model.m_bOwnParams);

  // SetpParams changes the block, not the ownership.
  ecmlPar_Vtx_VolterraK other;
  this->model.SetpParams(&other);
  EXPECT_EQ(this->model.m_pParams, &other);
  // other lives on the stack, so here too the model must not take itself for the owner.
  EXPECT_FALSE(this->model.m_bOwnParams);
}

TYPED_TEST(InitializeTest, FreeReleasesEverythingBuilt) {
  this->par.vKernel = {Kernel1("K1", "S1")};
  this->model.Initialize(nullptr, &this->par, this->run.get());
  // Swaps in a heap copy that the model owns, so Free has a block to delete. The kernels still
  // refer to the fixture's block, which stays valid while they are released.
  this->model.m_pParams = new ecmlPar_Vtx_VolterraK(this->par);
  this->model.m_bOwnParams = true;
  this->model.Free();
  EXPECT_TRUE(this->model.m_vpKernel.empty());
  EXPECT_TRUE(this->model.m_vpIV.empty());
  EXPECT_EQ(this->model.m_pYmodel, nullptr);
  EXPECT_EQ(this->model.m_pZkj, nullptr);
  EXPECT_EQ(this->model.m_pZkj_padded, nullptr);
  // The pointer and the ownership flag are reset together, so a second release finds nothing to
  // delete.
  EXPECT_EQ(this->model.m_pParams, nullptr);
  EXPECT_FALSE(this->model.m_bOwnParams);
}

TYPED_TEST(InitializeTest, ShowIntervalsAppendsOneRangeEventPerInterval) {
  // Only the recording is needed here, so the model is not initialized.
  this->model.m_pCnt = this->run.get();
  ecIntervals iv(3000);
  // Both ends belong to an interval, so 50..50 is a valid interval of one sample and must not be
  // dropped as empty.
  iv.vInterval = {Int02(10, 20), Int02(50, 50)};
  const int n0 = this->run->EventList.GetNumEvents();
  this->model.ShowIntervals(&iv);
  ASSERT_EQ(this->run->EventList.GetNumEvents(), n0 + 2);
  // New events go to the end of the list and are not sorted in by time: the interval at 10 is
  // found at index n0, after events that begin at 100 and later.
  const ecEvent& e = this->run->EventList.GetEvent(n0);
  EXPECT_EQ(e.GetBeginSample(), 10);
  EXPECT_EQ(e.GetEndSample(), 20);
  EXPECT_EQ(this->run->EventList.GetEvent(n0 + 1).GetBeginSample(), 50);
  EXPECT_EQ(ErrorOf([&] { this->model.ShowIntervals(nullptr); }),
            "[ecERVM::ShowIntervals] Technical error");
}

TEST(ModelLog, AppendsLinesToTheDiagnosticFile) {
  const auto path = std::filesystem::temp_directory_path() / "ervm_model_log_test.txt";
  // The log appends, so a file left by an interrupted run would put old lines before the expected
  // ones.
  std::filesystem::remove(path);
  const char* sOld = std::getenv("ERVM_DIAGNOSTIC_LOG");
  // The text is copied at once, because the pointer from getenv may no longer be valid after
  // setenv changes the variable.
  const std::string sKeep = sOld ? sOld : "";
  setenv("ERVM_DIAGNOSTIC_LOG", path.c_str(), 1);
  TestModel<float>::Log("first");
  // Both sample types must write to the same file, the second line after the first and not over
  // it.
  TestModel<double>::Log("second");
  // The old setting is put back for later tests in the same process. A variable that was not set
  // is removed, since an empty value is not the same as none.
  if (sOld)
    setenv("ERVM_DIAGNOSTIC_LOG", sKeep.c_str(), 1);
  else
    unsetenv("ERVM_DIAGNOSTIC_LOG");
  std::ifstream is(path);
  std::string a, b, c;
  std::getline(is, a);
  std::getline(is, b);
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "second");
  // A failing third read proves that there are exactly two lines, with no blank line added.
  EXPECT_FALSE(std::getline(is, c));
  std::filesystem::remove(path);
}

}  // namespace
