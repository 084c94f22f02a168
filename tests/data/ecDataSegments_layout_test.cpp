// Coordinates, unpad table, counts, buffer sizing and the model-file section.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "data/DataStoreFixture.h"
#include "foundation/ecXml.h"
#include "host/ecArray.h"

using namespace datatest;

namespace {

// Two padded segments of 100 and 50 samples at 1000..1099 and 5000..5049.
struct TwoSegments : ::testing::Test {
  // The intervals are passed in reverse order on purpose: initialization sorts them, so segment 0
  // is 1000..1099 although it was listed second. With zero padding the segments equal the
  // intervals.
  void SetUp() override {
    run = MakeRun(2, 10000);
    iv = Intervals(10000, 0, {{5000, 5049}, {1000, 1099}});
    std::vector<int> ch = AllChannels(2);
    ds.InitializeData(run.pCnt.get(), &ch, &iv);
  }
  // ds is declared after the run, so it is destroyed first and does not outlive the recording it
  // points to.
  TestRun run;
  ecIntervals iv;
  TestStore ds;
};

// Compares a segment and sample pair, with i1 as the segment and i2 as the sample. The conversions
// report a position that lies in no segment as (-1, 0).
void ExpectSS(const Int02& ss, int seg, int samp) {
  EXPECT_EQ(ss.i1, seg);
  EXPECT_EQ(ss.i2, samp);
}

}  // namespace

// Padded numbers count through the segments end to end, without the gaps between them. Segment 0
// takes 0..99 and segment 1 takes 100..149, so recording sample 5010, which is sample 10 of
// segment 1, has padded number 100 + 10 = 110.
TEST_F(TwoSegments, ConvertsBetweenTheFourCoordinateSystems) {
  ASSERT_EQ(ds.nSeg, 2);
  EXPECT_EQ(ds.pnSamp[0], 100);
  EXPECT_EQ(ds.pnSamp[1], 50);
  EXPECT_EQ(ds.GetNumSamplesPadded(), 150);
  EXPECT_EQ(ds.GetMinSamplesPerSegment(), 50);

  ExpectSS(ds.Samp_to_SegSamp(5010), 1, 10);
  EXPECT_EQ(ds.Samp_to_Padded(5010), 110);
  // 99 and 100 are neighbours in padded numbers but lie on either side of a segment join. 150 and
  // -1 are the first numbers outside the range at each end.
  ExpectSS(ds.Padded_to_SegSamp(99), 0, 99);
  ExpectSS(ds.Padded_to_SegSamp(100), 1, 0);
  ExpectSS(ds.Padded_to_SegSamp(150), -1, 0);
  ExpectSS(ds.Padded_to_SegSamp(-1), -1, 0);
  EXPECT_EQ(ds.Padded_to_Samp(110), 5010);
  EXPECT_EQ(ds.Padded_to_Samp(0), 1000);
  Int02 ss(1, 10);
  EXPECT_EQ(ds.SegSamp_to_Samp(ss), 5010);
  // Sample 100 is one past the end of segment 0. It must give -1 and not 100, which is the padded
  // number of the first sample of segment 1.
  Int02 past(0, 100);
  EXPECT_EQ(ds.SegSamp_to_Padded(past), -1);
  Int02 negative(0, -1), badSeg(2, 0);
  EXPECT_EQ(ds.SegSamp_to_Padded(negative), -1);
  EXPECT_EQ(ds.SegSamp_to_Padded(badSeg), -1);
  // A bad segment index is an exception here, while SegSamp_to_Padded above answers the same pair
  // with -1. Callers have to handle the two differently.
  EXPECT_EQ(ErrorOf([&] { ds.SegSamp_to_Samp(badSeg); }),
            "[ecDataSegments::SegSamp_to_Samp] Technical error (invalid segment index)");
  // A sample in the gap between the segments.
  ExpectSS(ds.Samp_to_SegSamp(3000), -1, 0);
  EXPECT_EQ(ds.Samp_to_Padded(3000), -1);
  EXPECT_EQ(ds.Samp_to_Padded(999), -1);
  EXPECT_EQ(ds.Samp_to_Padded(1099), 99);
}

// The step is taken in padded numbers and so crosses segment joins: (0, 95) is padded 95, and 95 +
// 10 = 105 is (1, 5). Steps beyond either end stop at the first or last padded sample, 0 or 149,
// instead of failing.
TEST_F(TwoSegments, StepsThroughPaddedSamplesWithClamping) {
  ExpectSS(ds.SegSamp_plus_Padded(Int02(0, 95), 10), 1, 5);
  ExpectSS(ds.SegSamp_plus_Padded(Int02(0, 95), 1000), 1, 49);
  ExpectSS(ds.SegSamp_plus_Padded(Int02(0, 95), -1000), 0, 0);
  // Stepping back over the join: (1, 5) is padded 105, and 105 - 6 = 99 is the last sample of
  // segment 0.
  ExpectSS(ds.SegSamp_plus_Padded(Int02(1, 5), -6), 0, 99);
}

// The estimation intervals themselves overlap here, in 150..200, which is refused. Overlap that
// comes from padding alone is merged instead, as MergedPaddingsShareOneSegmentWithTwoUnpadEntries
// shows.
TEST_F(TwoSegments, RefusesToReinitializeFromOverlappingIntervals) {
  ecIntervals bad = Intervals(10000, 0, {{100, 200}, {150, 300}});
  std::vector<int> ch = AllChannels(2);
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(run.pCnt.get(), &ch, &bad); }),
            "[ecDataSegments::InitializeData(continuous)] Technical error (overlapping intervals)");
  // Nothing of the earlier layout is served after the failed initialization.
  EXPECT_EQ(ErrorOf([&] { ds.Samp_to_SegSamp(1000); }),
            "[ecDataSegments::Samp_to_SegSamp] Nonoverlapping segments required.");
}

// A new store counts as overlapping until an initialization has proved its segments disjoint, so
// conversions from and to recording samples throw at first. Samp_to_Padded fails with the message
// of Samp_to_SegSamp because it converts through it.
TEST(DataSegmentsLayout, ConversionsNeedDisjointSegments) {
  ecDataSegments ds;
  EXPECT_EQ(ds.bOverlapping, 1);
  EXPECT_EQ(ErrorOf([&] { ds.Samp_to_SegSamp(0); }),
            "[ecDataSegments::Samp_to_SegSamp] Nonoverlapping segments required.");
  Int02 ss(0, 0);
  EXPECT_EQ(ErrorOf([&] { ds.SegSamp_to_Samp(ss); }),
            "[ecDataSegments::SegSamp_to_Samp] Nonoverlapping segments required.");
  EXPECT_EQ(ErrorOf([&] { ds.Samp_to_Padded(0); }),
            "[ecDataSegments::Samp_to_SegSamp] Nonoverlapping segments required.");
}

// Unlike the recording-sample conversions, the counts and the padded and unpadded lookups work on
// an empty store and answer 0 or -1. GetData throws, since it has no value to return.
TEST(DataSegmentsLayout, EmptyStoreHasNoSamples) {
  ecDataSegments ds;
  EXPECT_EQ(ds.GetMinSamplesPerSegment(), 0);
  EXPECT_EQ(ds.GetNumSamplesPadded(), 0);
  EXPECT_EQ(ds.GetNumSamplesUnpadded(), 0);
  ExpectSS(ds.Padded_to_SegSamp(0), -1, 0);
  Int02 ss(0, 0);
  EXPECT_EQ(ds.SegSamp_to_Padded(ss), -1);
  EXPECT_EQ(ds.SegSamp_to_Unpadded(ss), -1);
  EXPECT_EQ(ErrorOf([&] { ds.GetData(0, 0, 0); }),
            "[ecDataSegments::GetData] Technical error (indexing)");
  // Default sizes in megabytes. SizesBufferReadsAndBaselineFromMegabytes computes its expected
  // sample counts from these three numbers, so changing a default changes that test too.
  EXPECT_EQ(ds.nMaxMB_Buff, 650);
  EXPECT_EQ(ds.nMaxMB_Read, 100);
  EXPECT_EQ(ds.nMB_Baseline, 10);
  EXPECT_TRUE(ds.bReload);
  ExpectSS(ds.ssBuffStart, -1, 0);
}

// Both bounds are inclusive, and the sample index matters only when the segment indexes are equal.
// (0, 99) lies before (1, 0) although 99 is greater than 0.
TEST(DataSegmentsLayout, ComparesSegmentCoordinatesLexicographically) {
  ecDataSegments ds;
  struct Case {
    Int02 x, lo, hi;
    bool inside;
  } cases[] = {
      {{0, 5}, {0, 5}, {0, 5}, true},  {{0, 4}, {0, 5}, {0, 5}, false},
      {{1, 0}, {0, 5}, {2, 0}, true},  {{0, 99}, {0, 5}, {1, 0}, true},
      {{1, 1}, {0, 5}, {1, 0}, false}, {{2, 0}, {0, 5}, {2, 0}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ds.IsBetween(c.x, c.lo, c.hi), c.inside) << c.x.i1 << "," << c.x.i2;
  // Reversed bounds are an error rather than an empty range. (1, 0) comes after (0, 99) because
  // its segment is higher.
  EXPECT_EQ(ErrorOf([&] { ds.IsBetween(Int02(0, 0), Int02(1, 0), Int02(0, 99)); }),
            "[ecDataSegments::IsBetween] Technical error (ss2>ss3)");
}

// An unpad entry holds the segment and the first and last sample of one estimation interval within
// it. Padding of 10 turns 1010..1089 into the segment 1000..1099, so the entry is (0, 10, 89) and
// covers 89 - 10 + 1 = 80 samples.
TEST(DataSegmentsLayout, UnpadTableMapsEstimationIntervalsIntoSegments) {
  TestRun run = MakeRun(1, 2000);
  ecIntervals iv = Intervals(2000, 10, {{1010, 1089}});
  std::vector<int> ch{0};
  TestStore ds;
  ds.InitializeData(run.pCnt.get(), &ch, &iv);
  ASSERT_EQ(ds.nSeg, 1);
  EXPECT_EQ(ds.intPadded.vInterval[0].i1, 1000);
  EXPECT_EQ(ds.intPadded.vInterval[0].i2, 1099);
  EXPECT_EQ(ds.nPadding, 10);
  ASSERT_EQ(ds.vUnpadTable.size(), 1u);
  EXPECT_EQ(ds.vUnpadTable[0].i1, 0);
  EXPECT_EQ(ds.vUnpadTable[0].i2, 10);
  EXPECT_EQ(ds.vUnpadTable[0].i3, 89);
  // The samples on each side of both edges: 10 and 89 map to 0 and 79, while 9 and 90 are padding
  // and give -1.
  Int02 first(0, 10), before(0, 9), last(0, 89), after(0, 90);
  EXPECT_EQ(ds.SegSamp_to_Unpadded(first), 0);
  EXPECT_EQ(ds.SegSamp_to_Unpadded(before), -1);
  EXPECT_EQ(ds.SegSamp_to_Unpadded(last), 79);
  EXPECT_EQ(ds.SegSamp_to_Unpadded(after), -1);
  EXPECT_EQ(ds.GetNumSamplesUnpadded(), 80);
  EXPECT_EQ(ds.GetNumSamplesPadded(), 100);
  EXPECT_FLOAT_EQ(ds.fSampRate, 100.0f);
}

// Padding of 10 widens the sorted intervals to 90..209 and 205..310, which overlap and become the
// single segment 90..310. The unpad table keeps one entry for each original interval, relative to
// 90: 100..199 is 10..109 and 215..300 is 125..210. That leaves 100 + 86 = 186 unpadded samples
// out of 221.
TEST(DataSegmentsLayout, MergedPaddingsShareOneSegmentWithTwoUnpadEntries) {
  TestRun run = MakeRun(2, 1000);
  ecIntervals iv = Intervals(1000, 10, {{215, 300}, {100, 199}});
  std::vector<int> ch{1, 0};
  TestStore ds;
  ds.InitializeData(run.pCnt.get(), &ch, &iv);
  ASSERT_EQ(ds.nSeg, 1);
  EXPECT_EQ(ds.intPadded.vInterval[0].i1, 90);
  EXPECT_EQ(ds.intPadded.vInterval[0].i2, 310);
  ASSERT_EQ(ds.vUnpadTable.size(), 2u);
  EXPECT_EQ(ds.vUnpadTable[0].i2, 10);
  EXPECT_EQ(ds.vUnpadTable[0].i3, 109);
  EXPECT_EQ(ds.vUnpadTable[1].i2, 125);
  EXPECT_EQ(ds.vUnpadTable[1].i3, 210);
  EXPECT_EQ(ds.GetNumSamplesUnpadded(), 186);
  // The caller's intervals are sorted in place.
  EXPECT_EQ(iv.vInterval[0].i1, 100);
  // Store channel 0 is recording channel 1 because the selection is {1, 0}, and its name has to
  // follow it.
  EXPECT_EQ(ds.GetChannelName(0), "C2");
  EXPECT_EQ(ds.GetChannelName(1), "C1");
  EXPECT_EQ(ErrorOf([&] { ds.GetChannelName(2); }),
            "[ecDataSegments::GetChannelName ]Technical error (channel index)");
  EXPECT_EQ(ErrorOf([&] { ds.GetChannelName(-1); }),
            "[ecDataSegments::GetChannelName ]Technical error (channel index)");

  // A padded series reduced to the unpadded samples, in both precisions.
  const int nPad = ds.GetNumSamplesPadded();
  std::vector<float> padded(static_cast<std::size_t>(nPad));
  std::vector<double> paddedD(static_cast<std::size_t>(nPad));
  // The values equal their own padded index, so each copied value tells where it came from. The
  // added 0.5 keeps the double series distinct from the float one.
  for (int p = 0; p < nPad; ++p)
    padded[static_cast<std::size_t>(p)] = static_cast<float>(p),
    paddedD[static_cast<std::size_t>(p)] = p + 0.5;
  std::vector<float> unpadded(186, -1.0f);
  std::vector<double> unpaddedD(186, -1.0);
  ds.UnpadVector(unpadded.data(), padded.data());
  ds.UnpadVector(unpaddedD.data(), paddedD.data());
  EXPECT_EQ(unpadded[0], 10.0f);
  // The copy jumps from padded 109 to 125 between unpadded 99 and 100. The 15 samples between the
  // two intervals belong to the segment but to neither estimation interval.
  EXPECT_EQ(unpadded[99], 109.0f);
  EXPECT_EQ(unpadded[100], 125.0f);
  EXPECT_EQ(unpadded[185], 210.0f);
  EXPECT_EQ(unpaddedD[100], 125.5);

  // The stored channels unpadded: row 0 is recording channel 1.
  ecVector<float> v(186);
  ecVector<double> vd(186);
  ds.UnpadDataChannel(v, 0);
  ds.UnpadDataChannel(vd, 0);
  EXPECT_EQ(v[0], Value(1, 100));
  EXPECT_EQ(v[99], Value(1, 199));
  EXPECT_EQ(v[100], Value(1, 215));
  EXPECT_EQ(v[185], Value(1, 300));
  for (int k = 0; k < 186; ++k) ASSERT_EQ(vd[k], static_cast<double>(v[k]));
  EXPECT_EQ(
      ErrorOf([&] { ds.UnpadDataChannel(v, 2); }),
      "[ecDataSegments::UnpadDataChannel(float)] Technical error (channel index out of range)");
  EXPECT_EQ(
      ErrorOf([&] { ds.UnpadDataChannel(vd, -1); }),
      "[ecDataSegments::UnpadDataChannel(double)] Technical error (channel index out of range)");
  // One element less than the 186 needed. The length is checked because the copy would otherwise
  // run past the end of the vector.
  ecVector<float> shortV(185);
  EXPECT_EQ(ErrorOf([&] { ds.UnpadDataChannel(shortV, 0); }),
            "[ecDataSegments::UnpadDataChannel(float)] Technical error (vector too short)");
  // A table that no longer matches the cached count is refused before copying.
  ds.nSampUnpadded = 185;
  // The destination is sized by the cached count while the copy follows the table, so a mismatch
  // must be caught before the first write. Both precisions and the channel version make this
  // check.
  EXPECT_EQ(ErrorOf([&] { ds.UnpadVector(unpadded.data(), padded.data()); }),
            "[ecDataSegments::UnpadVector(float)] Technical error (inconsistent unpadded numbers)");
  EXPECT_EQ(
      ErrorOf([&] { ds.UnpadVector(unpaddedD.data(), paddedD.data()); }),
      "[ecDataSegments::UnpadVector(double)] Technical error (inconsistent unpadded numbers)");
  EXPECT_EQ(
      ErrorOf([&] { ds.UnpadDataChannel(v, 0); }),
      "[ecDataSegments::UnpadDataChannel(float)] Technical error (inconsistent unpadded numbers)");
}

// Both ends of an interval must fall in the same padded segment, 100..199 or 300..399, and in
// ascending order.
TEST(DataSegmentsLayout, UnpadTableRejectsIntervalsOutsideOneSegment) {
  TestRun run = MakeRun(1, 1000);
  ecIntervals iv = Intervals(1000, 0, {{100, 199}, {300, 399}});
  std::vector<int> ch{0};
  TestStore ds;
  ds.InitializeData(run.pCnt.get(), &ch, &iv);
  // 50 lies before the first segment and is reported by the check on the start. 150..250 ends in
  // the gap, where the lookup gives segment -1, so it fails the same comparison as 150..350, which
  // ends in the other segment. 180..120 stays in one segment but runs backwards.
  struct Case {
    int a, b;
    const char* msg;
  } cases[] = {
      {50, 120, "[ecDataSegments::SetUnpadTable] Technical error (iSeg1 < 0)"},
      {150, 350, "[ecDataSegments::SetUnpadTable] Technical error (iSeg1 != iSeg2)"},
      {150, 250, "[ecDataSegments::SetUnpadTable] Technical error (iSeg1 != iSeg2)"},
      {180, 120, "[ecDataSegments::SetUnpadTable] Technical error (iSamp2 < iSamp1)"},
  };
  for (const Case& c : cases) {
    ecIntervals bad = Intervals(1000, 0, {{c.a, c.b}});
    EXPECT_EQ(ErrorOf([&] { ds.SetUnpadTable(&bad); }), c.msg);
  }
}

// The totals must be replaced, not added to. The first layout has 110 + 60 = 170 padded samples
// and the second 14, so a total left standing would show up as 184. The buffer limit shrinks with
// the data.
TEST(DataSegmentsLayout, ReinitializationRebuildsEveryTotal) {
  TestRun run = MakeRun(1, 1000);
  std::vector<int> ch{0};
  TestStore ds;
  ecIntervals a = Intervals(1000, 5, {{100, 199}, {400, 449}});
  ds.InitializeData(run.pCnt.get(), &ch, &a);
  EXPECT_EQ(ds.GetNumSamplesPadded(), 170);
  EXPECT_EQ(ds.GetNumSamplesUnpadded(), 150);
  ecIntervals b = Intervals(1000, 2, {{10, 19}});
  ds.InitializeData(run.pCnt.get(), &ch, &b);
  EXPECT_EQ(ds.nSeg, 1);
  EXPECT_EQ(ds.GetNumSamplesPadded(), 14);
  EXPECT_EQ(ds.GetNumSamplesUnpadded(), 10);
  EXPECT_EQ(ds.nMaxSampBuff, 14);
  // Padding of 2 starts the segment at 8, so sample 2 is recording sample 10.
  EXPECT_EQ(ds.GetData(0, 0, 2), Value(0, 10));
}

// Each call has one bad argument. In {0, -1} the bad index comes second, so checking the first
// entry alone would miss it, and 2 is the first index beyond a recording of two channels.
TEST(DataSegmentsLayout, InitializationChecksItsArguments) {
  TestRun run = MakeRun(2, 1000);
  ecIntervals iv = Intervals(1000, 0, {{10, 20}});
  ecIntervals none = Intervals(1000, 0, {});
  std::vector<int> ch{0}, empty, negative{0, -1}, tooHigh{2};
  const std::string p = "[ecDataSegments::InitializeData(continuous)] ";
  ecDataSegments ds;
  EXPECT_EQ(
      ErrorOf([&] { ds.InitializeData(static_cast<ecContinuous<float>*>(nullptr), &ch, &iv); }),
      p + "Technical error (pCntArg==NULL)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(run.pCnt.get(), nullptr, &iv); }),
            p + "Technical error (pvChannel==NULL)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(run.pCnt.get(), &ch, nullptr); }),
            p + "Technical error (pIntervals==NULL)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(run.pCnt.get(), &empty, &iv); }),
            p + "No selected channels");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(run.pCnt.get(), &negative, &iv); }),
            p + "Technical error (iChan<0)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(run.pCnt.get(), &tooHigh, &iv); }),
            p + "Technical error (iChan>=nTotalChan)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(run.pCnt.get(), &ch, &none); }),
            p + "No specified data intervals");
}

// A megabyte counts as 1,000,000 bytes and the division rounds down. The buffer holds 64 floats,
// or 256 bytes, per sample: 650,000,000 / 256 gives 2539062 samples, and the 10 MB baseline gives
// 39062. A read needs 512 bytes per sample, so 100 MB gives 195312.
TEST(DataSegmentsLayout, SizesBufferReadsAndBaselineFromMegabytes) {
  // 64 channels read and conditioned: 512 bytes per sample and read.
  TestRun run = MakeRun(64, 0);
  TestStore ds;
  // The fields are set by hand, without InitializeData, so the sizes for 3,000,000 samples can be
  // computed without creating or loading such a recording.
  ds.pCnt = run.pCnt.get();
  ds.nChan = 64;
  ds.nSeg = 1;
  ASSERT_TRUE(ecArray::Alloc(ds.pnSamp, 1));
  ds.pnSamp[0] = 3000000;
  ds.SetMaxSamp();
  EXPECT_EQ(ds.nMaxSampBuff, 2539062);
  EXPECT_EQ(ds.nSampBaseline, 39062);
  EXPECT_EQ(ds.nMaxSampRead, 195312);
  EXPECT_EQ(ds.nSampPadded, 3000000);
  // The buffer never exceeds the data.
  ds.pnSamp[0] = 1000;
  ds.SetMaxSamp();
  EXPECT_EQ(ds.nMaxSampBuff, 1000);
  // Allocation waits until the limit is down to 1000 samples, which keeps it small. New memory
  // holds no data yet, hence bReload.
  ds.AllocateData();
  EXPECT_NE(ds.p2fBuffer, nullptr);
  EXPECT_TRUE(ds.bReload);
}

// Each case starts from a store that passes the checks and spoils one field. 651 is just above the
// default buffer of 650 MB, since the baseline is a part of the buffer and cannot exceed it.
TEST(DataSegmentsLayout, BufferSizingFailsWithItsMessages) {
  TestRun run = MakeRun(2, 0);
  TestRun noChannels = MakeRun(0, 0);
  const std::string p = "[ecDataSegments::SetMaxSamp] ";
  struct Case {
    std::function<void(TestStore&)> set;
    std::string msg;
  } cases[] = {
      {[](TestStore& d) { d.pCnt = nullptr; }, p + "Technical error (pCnt==NULL)"},
      {[&](TestStore& d) { d.pCnt = noChannels.pCnt.get(); },
       p + "Technical error (nBytesPerSample==0)"},
      {[](TestStore& d) { d.nMaxMB_Read = 0; }, p + "Technical error (nMaxMB_Read<1)"},
      {[](TestStore& d) { d.nChan = 0; }, p + "Technical error (nChan<1)"},
      {[](TestStore& d) { d.nMaxMB_Buff = 0; }, p + "Technical error (nMaxMB_Buff<1)"},
      {[](TestStore& d) { d.nMB_Baseline = -1; },
       p + "Technical error (nMB_Baseline<0 || nMB_Baseline>nMaxMB_Buff)"},
      {[](TestStore& d) { d.nMB_Baseline = 651; },
       p + "Technical error (nMB_Baseline<0 || nMB_Baseline>nMaxMB_Buff)"},
  };
  for (const Case& c : cases) {
    TestStore ds;
    ds.pCnt = run.pCnt.get();
    ds.nChan = 2;
    // Applied after the valid settings above, since those would otherwise overwrite the spoiled
    // field.
    c.set(ds);
    EXPECT_EQ(ErrorOf([&] { ds.SetMaxSamp(); }), c.msg);
  }
  // A store that was never sized has nothing valid to allocate from and must refuse.
  TestStore ds;
  EXPECT_EQ(ErrorOf([&] { ds.AllocateData(); }),
            "[ecDataSegments::AllocateData] Technical error (invalid parameters)");
}

// The exact text is compared because the section has to be read back from model files. Channels
// are written in store order, C2 before C1, and a channel without a unit still writes its empty
// element.
TEST(DataSegmentsLayout, WritesAndReadsTheBasicSection) {
  TestRun run = MakeRun(2, 100, 250.0);
  ecIntervals iv = Intervals(100, 0, {{10, 20}});
  std::vector<int> ch{1, 0};
  ecDataSegments ds;
  ds.InitializeData(run.pCnt.get(), &ch, &iv);
  ds.vChanLabState[0].SetDataUnit("uV");
  ds.vChanLabState[0].SetUseDataUnit(true);
  ds.vChanLabState[1].SetState(5);
  std::ostringstream os;
  ds.WriteXmlBasic(os);
  EXPECT_EQ(os.str(),
            "<DataSegmentsBasic>\n<fSampRate>250</fSampRate>\n<nChan>2</nChan>\n<vChanLabState>\n"
            "<item><l>C2</l><s>0</s><DataUnit>uV</DataUnit><UseDataUnit>1</"
            "UseDataUnit><UseSIPrefix>0</UseSIPrefix></item>\n"
            "<item><l>C1</l><s>5</s><DataUnit></DataUnit><UseDataUnit>0</"
            "UseDataUnit><UseSIPrefix>0</UseSIPrefix></item>\n"
            "</vChanLabState>\n</DataSegmentsBasic>\n");

  ecXml xml;
  // The section is nested in another element to show that the reader finds it inside a larger
  // document.
  xml.SetText("<Model>" + os.str() + "</Model>");
  ecDataSegments back;
  back.ReadXmlBasic(xml);
  EXPECT_FLOAT_EQ(back.fSampRate, 250.0f);
  ASSERT_EQ(back.nChan, 2);
  ASSERT_EQ(back.vChanLabState.size(), 2u);
  EXPECT_EQ(back.GetChannelName(0), "C2");
  EXPECT_EQ(back.vChanLabState[0].GetDataUnit(), "uV");
  EXPECT_TRUE(back.vChanLabState[0].UseDataUnit());
  EXPECT_EQ(back.vChanLabState[1].GetState(), 5);
  // Reading restores the sampling rate and channel descriptions but no segments, so the store
  // still has no data to serve.
  EXPECT_EQ(back.nSeg, 0);

  // nChan stays at 2 while one description is left. The mismatch is found after the header is
  // written, so a failed write leaves an unfinished section in the stream.
  ds.vChanLabState.pop_back();
  std::ostringstream os2;
  EXPECT_EQ(ErrorOf([&] { ds.WriteXmlBasic(os2); }),
            "[ecDataSegments::WriteXmlBasic] Technical error (inconsistent nChan)");
  EXPECT_EQ(os2.str(), "<DataSegmentsBasic>\n<fSampRate>250</fSampRate>\n<nChan>2</nChan>\n");
}

// The stated channel count is compared with the items present, so a count such as 2000000000 or -3
// is refused instead of setting the size of anything. An empty section gets the same message as a
// missing one.
TEST(DataSegmentsLayout, ReadingTheBasicSectionRejectsDamagedText) {
  const std::string p = "[ecDataSegments::ReadXmlBasic] ";
  struct Case {
    std::string text, msg;
  } cases[] = {
      {"<Other></Other>", p + "Unable to read DataSegmentsBasic section"},
      {"<DataSegmentsBasic></DataSegmentsBasic>", p + "Unable to read DataSegmentsBasic section"},
      {"<DataSegmentsBasic><nChan>1</nChan></DataSegmentsBasic>",
       p + "Unable to read vChanLabState section"},
      {"<DataSegmentsBasic><nChan>2000000000</nChan><vChanLabState><item><l>A</l></item></"
       "vChanLabState></DataSegmentsBasic>",
       p + "Channel count (2000000000) does not match the channel items in the vChanLabState "
           "section (1)"},
      {"<DataSegmentsBasic><nChan>-3</nChan><vChanLabState><item><l>A</l></item></vChanLabState></"
       "DataSegmentsBasic>",
       p + "Channel count (-3) does not match the channel items in the vChanLabState section (1)"},
  };
  for (const Case& c : cases) {
    ecXml xml;
    xml.SetText(c.text);
    ecDataSegments ds;
    EXPECT_EQ(ErrorOf([&] { ds.ReadXmlBasic(xml); }), c.msg) << c.text;
    // A failed read must not leave a partial channel list behind.
    EXPECT_TRUE(ds.vChanLabState.empty());
  }
}
