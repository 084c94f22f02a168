// Input variables: event selection and the running-mean channel-event detector.
#include "kernels/ecInputVariable.h"

#include <gtest/gtest.h>

#include "kernels/KernelFixture.h"
#include "kernels/ecRingBuffer.h"

using namespace kerneltest;

namespace {

// Checks the ring buffer's running mean and the detection of events on a data channel. A detection
// test builds a run with MakeRun, a list of intervals and a record from ChannelVar, points an
// ecInputVariable at the record and calls DetectChannelEvents; Samples then reads the found
// positions back from the run's EventList. Events accumulate in the run, so a test that loops over
// cases with one run clears the list first. Refusals are compared through ErrorOf with the message
// text.
const std::string kPrefix = "[ecInputVariable::AddChannelEvents] ";
constexpr double kRate = 100.0;  // one sampling interval = 0.01 s

// Seconds of n sampling intervals.
float Iv(double n) { return static_cast<float>(n / kRate); }

// Lengths are given in sampling intervals and stored as seconds, so 3 becomes 0.03 s. They are
// doubles so that a test can pass fractions such as 0.4 and probe the rounding in the detector.
Par_Vtx_InputVariable ChannelVar(const std::string& sChannel, double nBaseline, double nGap,
                                 double nSignal, double nDead, float fThreshold) {
  Par_Vtx_InputVariable p;
  p.sName = "Det";
  p.sKind = "channel";
  p.sChannel = sChannel;
  p.fBaseline = Iv(nBaseline);
  p.fGap = Iv(nGap);
  p.fSignal = Iv(nSignal);
  p.fDeadTime = Iv(nDead);
  p.fThreshold = fThreshold;
  // Detection needs this flag as well as the kind "channel"; with either one different the call
  // returns at once.
  p.bDetect = true;
  p.bPositiveThreshold = true;
  return p;
}

// Begin samples come back in list order with duplicates kept, so a test can see the order of
// detection and an event that was appended twice.
std::vector<int> Samples(const ecEventList& list, const std::string& sName) {
  std::vector<int> v;
  for (const ecEvent& e : list.Events())
    if (e.GetEventName() == sName) v.push_back(e.GetBeginSample());
  return v;
}

}  // namespace

TEST(RingBuffer, MeanDividesByTheFullLengthWhileFilling) {
  ecRingBuffer rb;
  rb.Initialize(3);
  rb.Reset();
  std::vector<double> got;
  for (int i = 0; i < 4; ++i) got.push_back(rb.UpdateAverage(3.0));
  EXPECT_EQ(got, (std::vector<double>{1.0, 2.0, 3.0, 3.0}));
  // The oldest value leaves the window first.
  EXPECT_DOUBLE_EQ(rb.UpdateAverage(6.0), 4.0);
  // Five updates in a buffer of three slots leave the next write position at 5 mod 3 = 2.
  EXPECT_EQ(rb.m_iNext, 2);
  rb.Reset();
  EXPECT_EQ(rb.m_iNext, 0);
  EXPECT_EQ(rb.m_dSum, 0.0);
  // Slot 0 held 3.0 before the reset. A mean of 9 / 3 = 3 shows that the stored values were
  // cleared too; a leftover 3.0 leaving the window would give (9 - 3) / 3 = 2.
  EXPECT_DOUBLE_EQ(rb.UpdateAverage(9.0), 3.0);
}

TEST(RingBuffer, RefusesANonPositiveLengthAndUseBeforeInitialization) {
  ecRingBuffer rb;
  EXPECT_EQ(ErrorOf([&] { rb.UpdateAverage(1.0); }),
            "[ecRingBuffer::UpdateAverage] Technical error (not initialized)");
  EXPECT_EQ(ErrorOf([&] { rb.Initialize(0); }),
            "[ecRingBuffer::Initialize] Technical error (nonpositive size)");
  rb.Initialize(2);
  rb.Initialize(5);  // a second initialization replaces the first buffer
  EXPECT_EQ(rb.m_nSize, 5);
  // 5 / 5 = 1 shows the new length in use, where the old length of 2 would give 2.5. No Reset
  // comes between, so Initialize itself must leave an empty window.
  EXPECT_DOUBLE_EQ(rb.UpdateAverage(5.0), 1.0);
}

TEST(InputVariable, PassesIdentityAndSelectionToItsRecord) {
  Par_Vtx_InputVariable p;
  p.sName = "Tone";
  p.sEventNames = "Std*, Dev";
  ecInputVariable iv(&p);
  EXPECT_EQ(iv.GetID(), "Tone");
  EXPECT_TRUE(iv.SelectEvent("Std1"));
  EXPECT_TRUE(iv.SelectEvent("Dev"));
  // Once event names are listed, the variable's own name no longer selects. Without a list it
  // does, as the "Det" check in ASecondCallAppendsTheSameEventsAgain shows.
  EXPECT_FALSE(iv.SelectEvent("Tone"));
  ecInputVariable copy = iv;
  // A copy shares the record instead of duplicating it, so the record must outlive the variable
  // and its copies.
  EXPECT_EQ(copy.m_pPar, &p);
  ecInputVariable none;
  EXPECT_EQ(ErrorOf([&] { none.GetID(); }),
            "[ecInputVariable::GetID] Technical error (m_pPar==NULL)");
}

TEST(ChannelDetection, OtherVariablesReturnWithoutLookingAtTheArguments) {
  struct Case {
    std::string sKind;
    bool bDetect;
  } cases[] = {{"event", true}, {"Channel", true}, {"channel", false}, {"", true}};
  for (const Case& c : cases) {
    Par_Vtx_InputVariable p = ChannelVar("A", 1, 0, 1, 0, 0.0f);
    p.sKind = c.sKind;
    p.bDetect = c.bDetect;
    ecInputVariable iv(&p);
    // Null arguments are an error for a detecting channel variable, so no throw here means that
    // kind and flag are tested before the pointers. "Channel" with a capital counts as another
    // kind.
    EXPECT_NO_THROW(iv.DetectChannelEvents(nullptr, nullptr)) << c.sKind;
  }
}

TEST(ChannelDetection, RefusesMissingRunDataAndChannels) {
  auto run = MakeRun(100, kRate, {"Cz", "Fz"}, [](int, int) { return 0.0f; });
  ecIntervals iv = Intervals(100, 0, {{0, 99}});
  Par_Vtx_InputVariable p = ChannelVar("Cz", 1, 0, 1, 0, 0.0f);
  ecInputVariable var(&p);
  EXPECT_EQ(ErrorOf([&] { var.DetectChannelEvents(nullptr, &iv); }),
            kPrefix + "Technical error (null pointer)");
  EXPECT_EQ(ErrorOf([&] { var.DetectChannelEvents(run.get(), nullptr); }),
            kPrefix + "Technical error (null pointer)");
  ecContinuous<float> empty;
  EXPECT_EQ(ErrorOf([&] { var.DetectChannelEvents(&empty, &iv); }),
            kPrefix + "Technical error: WorkingData uninitialized.");
  // Labels are matched exactly: a difference in case is no match.
  p.sChannel = "cz";
  EXPECT_EQ(ErrorOf([&] { var.DetectChannelEvents(run.get(), &iv); }),
            kPrefix + "No match found in data for channel cz");
  EXPECT_EQ(run->EventList.GetNumEvents(), 0);
}

TEST(ChannelDetection, RoundsWindowLengthsAndRefusesTooShortOnes) {
  auto run = MakeRun(100, kRate, {"A"}, [](int, int) { return 1.0f; });
  ecIntervals iv = Intervals(100, 0, {{0, 99}});
  // A length is rounded by adding 0.5 and truncating toward zero: 1.4 gives 1.9 and so 1, 0.4
  // gives 0.9 and so 0, which is refused for a window. A gap of -0.4 becomes 0, while -1.6 gives
  // -1.1 and so -1, which is refused.
  struct Case {
    double nBaseline, nGap, nSignal;
    std::string sError;  // empty: accepted
  } cases[] = {
      {1.4, 0, 1, ""},
      {0.4, 0, 1, "Baseline interval for event detection too small"},
      {1, 0, 0.4, "Signal interval for event detection too small"},
      {1, -0.4, 1, ""},
      {1, -0.6, 1, ""},  // -0.1 truncates to 0
      {1, -1.6, 1, "Negative gap not permitted"},
  };
  for (const Case& c : cases) {
    // Events left from the previous case would hide a case that detects nothing.
    run->EventList.Clear();
    Par_Vtx_InputVariable p = ChannelVar("A", c.nBaseline, c.nGap, c.nSignal, 0, 0.0f);
    ecInputVariable var(&p);
    if (c.sError.empty()) {
      var.DetectChannelEvents(run.get(), &iv);
      // One-sample windows without gap: first event at sample 2, then every 2.
      std::vector<int> v = Samples(run->EventList, "Det");
      ASSERT_FALSE(v.empty()) << c.nBaseline << " " << c.nGap;
      EXPECT_EQ(v.front(), 2);
      EXPECT_EQ(v[1] - v[0], 2);
    } else {
      EXPECT_EQ(ErrorOf([&] { var.DetectChannelEvents(run.get(), &iv); }), kPrefix + c.sError);
    }
  }
}

// With threshold 0 and constant data every due comparison detects: in every
// segment the first event lies at nFill + nGap + nBaseline - nSignal + 1 and
// each further one D + 1 samples later, D = max(dead-time samples, nFill).
TEST(ChannelDetection, ConstantDataPlacesEventsAtThePredictedSamples) {
  // For {3, 0, 2, 0} nFill is 3, so the first comparison is at index 3 + 0 + 3 = 6 and the event
  // at 10 + 6 - 2 + 1 = 15; D is 3, so the next follows at 19. For {2, 1, 4, 10} the dead time of
  // 10 exceeds nFill = 4 and the events are 11 samples apart.
  struct Case {
    int nBaseline, nGap, nSignal, nDead;
  } cases[] = {{3, 0, 2, 0}, {2, 1, 4, 10}, {1, 0, 1, 0}, {4, 2, 1, 3}, {2, 0, 2, 7}};
  const std::vector<std::pair<int, int>> segs = {{10, 59}, {100, 129}};
  for (const Case& c : cases) {
    auto run =
        MakeRun(200, kRate, {"X", "A"}, [](int ch, int k) { return ch == 1 ? 5.0f : float(k); });
    // The padding of 3 must not move the results: positions count from the unpadded start of a
    // segment. A padding of 0 would also make the check of nPadding below meaningless.
    ecIntervals iv = Intervals(200, 3, segs);
    Par_Vtx_InputVariable p = ChannelVar("A", c.nBaseline, c.nGap, c.nSignal, c.nDead, 0.0f);
    ecInputVariable var(&p);
    var.DetectChannelEvents(run.get(), &iv);

    const int nFill = std::max(c.nBaseline, c.nSignal);
    const int D = std::max(c.nDead, nFill);
    std::vector<int> expected;
    for (auto [first, last] : segs) {
      const int nSamp = last - first + 1;
      // g is the index in the segment of the newest sample in the signal window; the event goes to
      // the first sample of that window. The count restarts with each segment, so no window
      // reaches across a gap.
      for (int g = nFill + c.nGap + c.nBaseline; g < nSamp; g += D + 1)
        expected.push_back(first + g - c.nSignal + 1);
    }
    EXPECT_EQ(Samples(run->EventList, "Det"), expected)
        << c.nBaseline << " " << c.nGap << " " << c.nSignal << " " << c.nDead;
    EXPECT_EQ(iv.nPadding, 3);  // restored after the unpadded load
    for (const ecEvent& e : run->EventList.Events()) {
      EXPECT_EQ(e.GetType(), ecEvent::kTypeUsable);
      EXPECT_EQ(e.GetBeginSample(), e.GetEndSample());
    }
  }
}

TEST(ChannelDetection, DetectsAStepOnTheNamedChannelAtTheThreshold) {
  // Channel B steps from 0 to 10 at sample 50; channel A stays 0.
  auto run = MakeRun(120, kRate, {"A", "B"},
                     [](int c, int k) { return c == 1 && k >= 50 ? 10.0f : 0.0f; });
  ecIntervals iv = Intervals(120, 0, {{0, 119}});
  struct Case {
    std::string sChannel;
    float fThreshold;
    std::vector<int> expected;
  } cases[] = {
      // Baseline 3 and signal 2 samples: the signal mean reaches 5 (exactly the
      // threshold, which counts) with the signal window at 49..50, and 10 at 50..51.
      {"B", 5.0f, {49}}, {"B", 6.0f, {50}}, {"B", 10.0f, {50}}, {"B", 10.5f, {}}, {"A", 1.0f, {}},
  };
  for (const Case& c : cases) {
    run->EventList.Clear();
    Par_Vtx_InputVariable p = ChannelVar(c.sChannel, 3, 0, 2, 0, c.fThreshold);
    ecInputVariable var(&p);
    var.DetectChannelEvents(run.get(), &iv);
    // One step gives one event. After the detection with the signal at 49..50 the next comparison
    // is due four samples later, at 53..54, where the baseline samples 50..52 are already 10 and
    // the difference is 0.
    EXPECT_EQ(Samples(run->EventList, "Det"), c.expected) << c.sChannel << " " << c.fThreshold;
  }
}

TEST(ChannelDetection, ASecondCallAppendsTheSameEventsAgain) {
  auto run = MakeRun(60, kRate, {"A"}, [](int, int k) { return k >= 30 ? 1.0f : 0.0f; });
  ecIntervals iv = Intervals(60, 0, {{0, 59}});
  Par_Vtx_InputVariable p = ChannelVar("A", 1, 0, 1, 0, 1.0f);
  ecInputVariable var(&p);
  var.DetectChannelEvents(run.get(), &iv);
  EXPECT_EQ(Samples(run->EventList, "Det"), (std::vector<int>{30}));
  // Detection does not look for its own earlier results, so a caller who repeats it must clear the
  // list first or have the events twice.
  var.DetectChannelEvents(run.get(), &iv);
  EXPECT_EQ(Samples(run->EventList, "Det"), (std::vector<int>{30, 30}));
  // The detected events belong to the variable.
  EXPECT_TRUE(var.SelectEvent("Det"));
}

TEST(ChannelDetection, NegativeThresholdSenseFailsOnlyWhenAComparisonIsDue) {
  Par_Vtx_InputVariable p = ChannelVar("A", 2, 1, 2, 0, 0.0f);
  p.bPositiveThreshold = false;
  ecInputVariable var(&p);
  auto run = MakeRun(100, kRate, {"A"}, [](int, int) { return 1.0f; });
  // A comparison needs nGap + nBaseline + nFill + 1 = 6 samples in a segment.
  ecIntervals shortSegs = Intervals(100, 0, {{0, 4}, {20, 24}});
  EXPECT_NO_THROW(var.DetectChannelEvents(run.get(), &shortSegs));
  EXPECT_EQ(run->EventList.GetNumEvents(), 0);
  // The second segment now has six samples, so one comparison falls due at index 2 + 1 + 2 = 5 and
  // the refusal comes there. The first segment is still too short to cause it.
  ecIntervals longSeg = Intervals(100, 0, {{0, 4}, {20, 25}});
  EXPECT_EQ(ErrorOf([&] { var.DetectChannelEvents(run.get(), &longSeg); }),
            kPrefix + "Only positive thresholds currently supported.  Contact QRV for status.");
  EXPECT_EQ(run->EventList.GetNumEvents(), 0);
}

TEST(ChannelDetection, WindowsLongerThanTheDataDetectNothing) {
  auto run = MakeRun(100, kRate, {"A"}, [](int, int) { return 1.0f; });
  ecIntervals iv = Intervals(100, 0, {{0, 99}});
  // A baseline of ten hours: no comparison can fall due, nothing is allocated.
  Par_Vtx_InputVariable p = ChannelVar("A", 3.6e6, 0, 1, 0, 0.0f);
  ecInputVariable var(&p);
  // The first comparison would be due at index 3,600,000 + 3,600,000, far beyond the 100 samples
  // of the segment.
  EXPECT_NO_THROW(var.DetectChannelEvents(run.get(), &iv));
  EXPECT_EQ(run->EventList.GetNumEvents(), 0);
}

TEST(ChannelDetection, ReviewStopsTheAnalysisButKeepsTheEvents) {
  auto run = MakeRun(40, kRate, {"A"}, [](int, int) { return 2.0f; });
  ecIntervals iv = Intervals(40, 0, {{0, 39}});
  Par_Vtx_InputVariable p = ChannelVar("A", 1, 0, 1, 0, 0.0f);
  p.bReview = true;
  ecInputVariable var(&p);
  // The request for review is raised after the search has finished, so the complete list 2, 4,
  // ..., 38 must already be in the run when the error arrives.
  EXPECT_EQ(ErrorOf([&] { var.DetectChannelEvents(run.get(), &iv); }),
            kPrefix + "Analyst requested to review detected events");
  std::vector<int> expected;
  for (int s = 2; s < 40; s += 2) expected.push_back(s);
  EXPECT_EQ(Samples(run->EventList, "Det"), expected);
}

TEST(ChannelDetection, DataLoadFailuresPassThrough) {
  auto run = MakeRun(40, kRate, {"A"}, [](int, int) { return 2.0f; });
  ecIntervals none = Intervals(40, 0, {});
  Par_Vtx_InputVariable p = ChannelVar("A", 1, 0, 1, 0, 0.0f);
  ecInputVariable var(&p);
  // The message keeps the prefix of the segment loader: the detector passes the error on without
  // rewording it.
  EXPECT_EQ(ErrorOf([&] { var.DetectChannelEvents(run.get(), &none); }),
            "[ecDataSegments::InitializeData(continuous)] No specified data intervals");
}
