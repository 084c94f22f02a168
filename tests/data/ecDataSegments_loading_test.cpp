// Available intervals, the sliding buffer, epochs, detrending and averages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "data/DataStoreFixture.h"
#include "host/ecArray.h"

using namespace datatest;

namespace {

// Makes an event over samples a to b, both included, whose data are to be left out. Setting the
// level is what excludes: the plain "stim" event below has no level set and removes nothing.
// bBoundary also marks a break in time, which passes on to the good stretch that follows.
ecEvent Excluded(int a, int b, bool bBoundary) {
  ecEvent e("bad", a, b);
  e.SetExclusionLevel(0);
  e.SetSegmentBoundary(bBoundary);
  return e;
}

// The size check must be an ASSERT, because the loop indexes both lists by the expected size. It
// ends this helper alone, and the calling test goes on to its next case.
void ExpectIntervals(const ecIntervals& iv, const std::vector<Int02>& want) {
  ASSERT_EQ(iv.vInterval.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(iv.vInterval[i].i1, want[i].i1) << i;
    EXPECT_EQ(iv.vInterval[i].i2, want[i].i2) << i;
    EXPECT_EQ(iv.vInterval[i].bFlag, want[i].bFlag) << i;
  }
}

}  // namespace

TEST(DataSegmentsAvailable, ExcludedStretchesAndPaddingLeaveTheGoodData) {
  struct Case {
    std::vector<ecEvent> events;
    std::vector<Int02> want;
  } cases[] = {
      // A segment boundary passes its flag to the good data after it.
      {{Excluded(4000, 4999, true)}, {{10, 3999, false}, {5000, 9989, true}}},
      // A bad stretch at the start reaching over the padding edge is removed.
      {{Excluded(0, 100, false)}, {{101, 9989, false}}},
      // One running past the end of the recording is clipped to it.
      {{Excluded(9950, 12000, false)}, {{10, 9949, false}}},
      // Events that exclude nothing, and exclusions wholly outside the data.
      {{ecEvent("stim", 500, 500), Excluded(20000, 20010, false), Excluded(-50, -1, false)},
       {{10, 9989, false}}},
      // Unsorted events, overlapping exclusions.
      {{Excluded(7000, 7100, false), Excluded(2000, 2100, false), Excluded(2050, 2200, false)},
       {{10, 1999, false}, {2201, 6999, false}, {7101, 9989, false}}},
      // A boundary with a bad stretch starting inside it.
      {{Excluded(4000, 4100, true), Excluded(4050, 4300, false)},
       {{10, 3999, false}, {4301, 9989, true}}},
      // A bad stretch running across a boundary, one marked from the join on,
      // and one holding two boundaries: the data after them start a new
      // segment all the same.
      {{Excluded(3000, 4200, false), Excluded(4000, 4999, true)},
       {{10, 2999, false}, {5000, 9989, true}}},
      {{Excluded(4000, 4000, true), Excluded(4000, 4500, false)},
       {{10, 3999, false}, {4501, 9989, true}}},
      {{Excluded(3000, 6000, false), Excluded(4000, 4000, true), Excluded(5000, 5000, true),
        Excluded(7000, 7000, true)},
       {{10, 2999, false}, {6001, 6999, true}, {7001, 9989, true}}},
  };
  for (const Case& c : cases) {
    ecEventList events;
    for (const ecEvent& e : c.events) events.AppendOneEvent(e);
    TestRun run = MakeRun(1, 10000, 100.0, events);
    ecDataSegments ds;
    ds.FindAvailableIntervals(run.pCnt.get(), 0.1f);
    EXPECT_EQ(ds.intAvailable.nPadding, 10);
    EXPECT_EQ(ds.intAvailable.iMax, 10000);
    ExpectIntervals(ds.intAvailable, c.want);
  }
}

TEST(DataSegmentsAvailable, ChecksItsArguments) {
  TestRun run = MakeRun(1, 100);
  ecDataSegments ds;
  const std::string p = "[ecDataSegments::FindAvailableIntervals] ";
  EXPECT_EQ(ErrorOf([&] { ds.FindAvailableIntervals(nullptr, 0.1f); }),
            p + "Technical error (pCnt==NULL)");
  EXPECT_EQ(ErrorOf([&] { ds.FindAvailableIntervals(run.pCnt.get(), -0.1f); }),
            p + "Technical error (fPadding<0)");
  EXPECT_EQ(ErrorOf([&] { ds.FindAvailableIntervals(run.pCnt.get(), 0.6f); }),
            "[ecIntervals::Complement] Technical error (imin>imax)");
}

namespace {
// One channel-rich store over three segments with a buffer of 100 samples
// and a baseline of 10: padded segments 0..149, 300..399 and 600..749.
struct SmallBuffer : ::testing::Test {
  // Store channel 0 is recording row 2 and store channel 1 is row 0, so a mix-up between the two
  // numberings gives wrong values. The small buffer is set after InitializeData because
  // initialization works out its own limits. In padded numbers the segments start at 0, 150 and
  // 250.
  void SetUp() override {
    run = MakeRun(3, 1000);
    iv = Intervals(1000, 0, {{0, 149}, {300, 399}, {600, 749}});
    std::vector<int> ch{2, 0};
    ds.InitializeData(run.pCnt.get(), &ch, &iv);
    ds.UseSmallBuffer(100, 10);
  }
  TestRun run;
  ecIntervals iv;
  TestStore ds;
};
}  // namespace

// A miss loads a full buffer that starts one baseline before the request: for sample 50 that is 50
// - 10 = 40 up to 139. Requests inside the window are served from memory, which the unchanged read
// count shows.
TEST_F(SmallBuffer, LoadsAWindowOnFirstAccessAndReusesIt) {
  EXPECT_TRUE(ds.bReload);
  EXPECT_EQ(ds.GetData(0, 0, 50), Value(2, 50));
  EXPECT_FALSE(ds.bReload);
  EXPECT_EQ(ds.iPadBuffStart, 40);
  EXPECT_EQ(ds.iPadBuffEnd, 139);
  const int nReads = run.stats->nReads;
  // Sample 45 lies before the request that caused the load but is covered by the baseline.
  EXPECT_EQ(ds.GetData(0, 1, 45), Value(0, 45));
  EXPECT_EQ(ds.GetData(0, 1, 139), Value(0, 139));
  EXPECT_EQ(run.stats->nReads, nReads);
  // One step past the window moves it.
  EXPECT_EQ(ds.GetData(0, 1, 140), Value(0, 140));
  EXPECT_EQ(ds.iPadBuffStart, 130);
  EXPECT_EQ(ds.iPadBuffEnd, 229);
  // A window across a segment join holds both parts.
  EXPECT_EQ(ds.ssBuffStart.i1, 0);
  EXPECT_EQ(ds.ssBuffEnd.i1, 1);
  // Padded 229 is sample 229 - 150 = 79 of segment 1, recording sample 300 + 79 = 379. The window
  // continues over the gap in the recording as if the segments were adjoining.
  EXPECT_EQ(ds.ssBuffEnd.i2, 79);
  EXPECT_EQ(ds.GetData(1, 0, 79), Value(2, 379));
  EXPECT_EQ(ds.GetData(0, 0, 131), Value(2, 131));
  EXPECT_GT(run.stats->nReads, nReads);
}

// The window is cut off at both ends of the data. A request at 0 has no room for a baseline, and
// one at the last sample, 399, loads just 389..399. It is not extended backwards to fill the
// buffer.
TEST_F(SmallBuffer, ReloadKeepsTheBaselineAheadOfTheRequest) {
  EXPECT_EQ(ds.GetData(0, 0, 0), Value(2, 0));
  EXPECT_EQ(ds.iPadBuffStart, 0);
  // The last padded sample while the first window is resident.
  const int last = ds.GetNumSamplesPadded() - 1;
  EXPECT_EQ(last, 399);
  EXPECT_EQ(ds.GetData(2, 0, 149), Value(2, 749));
  EXPECT_EQ(ds.iPadBuffStart, last - ds.nSampBaseline);
  EXPECT_EQ(ds.iPadBuffEnd, last);
  // A request reaching a little further back is served without a reload.
  const int nReads = run.stats->nReads;
  // Sample 140 of segment 2 is padded 250 + 140 = 390, just inside the window that starts at 389.
  EXPECT_EQ(ds.GetData(2, 1, 140), Value(0, 740));
  EXPECT_EQ(run.stats->nReads, nReads);
}

// An epoch has to fit in the buffer together with its baseline. 0..149 is wider than the 100
// samples available, while 10..99 with the 10 samples before it fills them exactly.
TEST_F(SmallBuffer, RejectsRequestsWiderThanTheBufferAndBadCoordinates) {
  std::vector<float> a(200), b(200);
  float* rows[2] = {a.data(), b.data()};
  EXPECT_EQ(ErrorOf([&] { ds.GetEpoch(rows, 0, 149); }),
            "[ecDataSegments::ConfirmDataBuffer] Data buffer too small for requested range: "
            "Increase buffer or decrease baseline");
  EXPECT_TRUE(ds.GetEpoch(rows, 10, 99));
  const std::string msg = "[ecDataSegments::GetData] Technical error (indexing)";
  // Most cases are one step outside a limit: channel 2 of two, segment 3 of three, sample 100 of
  // the 100 in segment 1. 4000000000 turns negative when converted to a 32-bit int, so a signed
  // comparison with the upper limit alone would let it through.
  struct Case {
    int seg, chan;
    unsigned samp;
  } cases[] = {{0, 2, 0}, {0, -1, 0}, {3, 0, 0}, {-1, 0, 0}, {1, 0, 100}, {0, 0, 4000000000u}};
  const int nReads = run.stats->nReads;
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { ds.GetData(c.seg, c.chan, c.samp); }), msg);
  // Coordinates are checked before the buffer is touched, so a bad request costs no reading and
  // does not move the window.
  EXPECT_EQ(run.stats->nReads, nReads);
}

// A load overwrites the buffer in place, so after a failed read neither the old window nor the new
// one can be relied on. bReload must stay set until a later load succeeds.
TEST_F(SmallBuffer, AFailedReadLeavesNothingToServe) {
  EXPECT_EQ(ds.GetData(0, 0, 5), Value(2, 5));
  run.stats->bFail = true;
  const std::string err = ErrorOf([&] { ds.GetData(2, 0, 100); });
  // The numbers in the message follow from the window. Sample 100 of segment 2 is padded 350, less
  // the baseline 340, which is recording sample 690. The data end at 749, leaving 60 samples to
  // read.
  EXPECT_EQ(
      err, "[ecDataSegments::LoadDataBuffer] Data read failed (iSampStart=690, nSamplesToRead=60)");
  EXPECT_TRUE(ds.bReload);
  // The next access reloads rather than use the half-filled window.
  run.stats->bFail = false;
  const int nReads = run.stats->nReads;
  EXPECT_EQ(ds.GetData(2, 1, 101), Value(0, 701));
  EXPECT_GT(run.stats->nReads, nReads);
  EXPECT_FALSE(ds.bReload);
}

// LoadDataBuffer takes the exact window it is given and adds no baseline. Both ends are included,
// so (0, 0) to (0, 100) is 101 samples, one more than fits.
TEST_F(SmallBuffer, LoadDataBufferChecksItsWindow) {
  const std::string p = "[ecDataSegments::LoadDataBuffer] ";
  EXPECT_EQ(ErrorOf([&] { ds.LoadDataBuffer(Int02(0, 0), Int02(0, 100)); }),
            p + "Technical error (invalid buffer size)");
  EXPECT_EQ(ErrorOf([&] { ds.LoadDataBuffer(Int02(0, 50), Int02(0, 40)); }),
            p + "Technical error (invalid buffer size)");
  EXPECT_TRUE(ds.bReload);
  // An extra channel index makes the list disagree with nChan, which sizes the rows of the buffer.
  // The entry is removed again so that the valid load below can run.
  ds.vChannel.push_back(1);
  EXPECT_EQ(ErrorOf([&] { ds.LoadDataBuffer(Int02(0, 0), Int02(0, 10)); }),
            p + "Technical error (vChannel->size() != nChan)");
  ds.vChannel.pop_back();
  ds.LoadDataBuffer(Int02(0, 140), Int02(1, 20));
  EXPECT_EQ(ds.iPadBuffStart, 140);
  EXPECT_EQ(ds.iPadBuffEnd, 170);
  // Buffer positions count from the window start: 140 + 10 = 150 is the first sample of segment 1,
  // recording sample 300. Position 30 is padded 170, recording sample 320.
  EXPECT_EQ(ds.p2fBuffer[0][10], Value(2, 300));
  EXPECT_EQ(ds.p2fBuffer[1][30], Value(0, 320));
}

// GetEpoch takes recording samples, not segment samples, and fills one caller-owned row per store
// channel. An epoch that does not lie within one segment gives false rather than an exception, so
// callers must test the result before using the rows.
TEST_F(SmallBuffer, EpochsStayInsideOneSegment) {
  std::vector<float> a(60, -1.0f), b(60, -1.0f);
  float* rows[2] = {a.data(), b.data()};
  ASSERT_TRUE(ds.GetEpoch(rows, 310, 369));
  for (int k = 0; k < 60; ++k) {
    ASSERT_EQ(a[static_cast<std::size_t>(k)], Value(2, 310 + k));
    ASSERT_EQ(b[static_cast<std::size_t>(k)], Value(0, 310 + k));
  }
  // These two are neighbours in the padded numbering, yet 150 samples of the recording lie between
  // them, so an epoch across them would not be continuous.
  EXPECT_FALSE(ds.GetEpoch(rows, 149, 300));  // last of one segment to first of the next
  EXPECT_FALSE(ds.GetEpoch(rows, 200, 210));  // in a gap
  EXPECT_FALSE(ds.GetEpoch(rows, 140, 200));  // leaves the segment
  EXPECT_FALSE(ds.GetEpoch(rows, 320, 310));  // reversed
  EXPECT_TRUE(ds.GetEpoch(rows, 749, 749));
  EXPECT_EQ(a[0], Value(2, 749));
}

// The epochs are made up in the test. The store is initialized for its channel count, because
// EpochPolyDetrend is given no number of rows and the pointer array must have an entry for each of
// the two channels.
TEST(DataSegmentsDetrend, RemovesPolynomialTrendsFromEveryRow) {
  TestRun run = MakeRun(2, 100);
  ecIntervals iv = Intervals(100, 0, {{0, 99}});
  std::vector<int> ch{0, 1};
  ecDataSegments ds;
  ds.InitializeData(run.pCnt.get(), &ch, &iv);
  const int n = 50;
  std::vector<float> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[static_cast<std::size_t>(i)] = 3.0f + 0.5f * i;       // a line
    b[static_cast<std::size_t>(i)] = 1.0f - 0.02f * i * i;  // a parabola
  }
  // Detrending works in place, so the parabola is copied first for the linear fit further down.
  std::vector<float> b1 = b;
  float* rows[2] = {a.data(), b.data()};
  ds.EpochPolyDetrend(rows, n, 2);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(a[static_cast<std::size_t>(i)], 0.0f, 1e-4f) << i;
    EXPECT_NEAR(b[static_cast<std::size_t>(i)], 0.0f, 1e-4f) << i;
  }
  // A line leaves the parabola's curvature behind.
  std::vector<float> other(n);
  // The second row is there just to fill the place of the second channel.
  float* rows1[2] = {b1.data(), other.data()};
  ds.EpochPolyDetrend(rows1, n, 1);
  // For 50 points the best line leaves about 0.02 * 208 = 4.2 at the middle and equal negative
  // values at both ends. The two checks test that height and that symmetry.
  EXPECT_GT(*std::max_element(b1.begin(), b1.end()), 3.0f);
  EXPECT_NEAR(b1[0], b1[static_cast<std::size_t>(n) - 1], 1e-3f);

  // Degree 0 removes the mean.
  std::vector<float> c{1, 2, 3, 6}, d{0, 0, 0, 4};
  float* rows2[2] = {c.data(), d.data()};
  ds.EpochPolyDetrend(rows2, 4, 0);
  // The means are 12 / 4 = 3 and 4 / 4 = 1, so 1 becomes -2 and 4 becomes 3.
  EXPECT_NEAR(c[0], -2.0f, 1e-5f);
  EXPECT_NEAR(d[3], 3.0f, 1e-5f);

  // Too high a degree changes nothing and needs no epoch.
  std::vector<float> e{1, 5, 2};
  float* rows3[2] = {e.data(), e.data()};
  // Three points fit a parabola exactly, and removing it would leave zeros, so the call returns
  // without touching the data. That return comes before the pointer check, which is why a null
  // epoch is accepted in the next two calls but not with 10 points and degree 1.
  ds.EpochPolyDetrend(rows3, 3, 2);
  ds.EpochPolyDetrend(nullptr, 3, 2);
  ds.EpochPolyDetrend(nullptr, 0, 0);
  ds.EpochPolyDetrend(rows3, 3, -1);
  EXPECT_EQ(e, (std::vector<float>{1, 5, 2}));
  EXPECT_EQ(ErrorOf([&] { ds.EpochPolyDetrend(nullptr, 10, 1); }),
            "[ecDataSegments::EpochPolyDetrend] Technical error (pEpoch==NULL)");
}

namespace {
// The points are 0.01 s apart and start at -0.1 s, so latency 0 is point 10 and the sampling rate
// is 100 Hz.
void FillAverage(ecAverage<float>& avg, int nChan, int nPoints) {
  avg.Initialize(nChan, nPoints, 0.01, -0.1);
  for (int c = 0; c < nChan; ++c)
    for (int k = 0; k < nPoints; ++k) avg.WorkingData[c][k] = Value(c, k);
}
}  // namespace

// An average becomes one segment without padding, so the padded and unpadded counts agree. It is
// loaded during initialization, hence bReload is already false, and no sliding window is involved.
TEST(DataSegmentsAverage, ServesAnAverageFromOneBuffer) {
  ecAverage<float> avg;
  FillAverage(avg, 3, 50);
  std::vector<int> ch{2, 0};
  ecDataSegments ds;
  ds.InitializeData(&avg, &ch, 0.0f, 20);
  EXPECT_FLOAT_EQ(ds.fSampRate, 100.0f);
  EXPECT_EQ(ds.nSeg, 1);
  EXPECT_EQ(ds.nPadding, 0);
  EXPECT_EQ(ds.GetNumSamplesPadded(), 20);
  EXPECT_EQ(ds.GetNumSamplesUnpadded(), 20);
  EXPECT_EQ(ds.nMaxSampBuff, 20);
  EXPECT_FALSE(ds.bReload);
  EXPECT_EQ(ds.bOverlapping, 0);
  EXPECT_EQ(ds.GetChannelName(0), "3");
  // Point 10 of the average (latency 0) is the segment's first sample.
  EXPECT_EQ(ds.GetData(0, 0, 0), Value(2, 10));
  EXPECT_EQ(ds.GetData(0, 1, 19), Value(0, 29));
  std::vector<float> a(20), b(20);
  float* rows[2] = {a.data(), b.data()};
  // Epoch limits are points of the average: 10..29 is the whole segment, so row position 5 is
  // point 15. 5..15 starts before the segment and is refused.
  ASSERT_TRUE(ds.GetEpoch(rows, 10, 29));
  EXPECT_EQ(a[5], Value(2, 15));
  EXPECT_FALSE(ds.GetEpoch(rows, 5, 15));
  ecVector<float> v(20);
  ds.UnpadDataChannel(v, 1);
  EXPECT_EQ(v[19], Value(0, 29));
  EXPECT_EQ(ErrorOf([&] { ds.GetData(0, 0, 20); }),
            "[ecDataSegments::GetData] Technical error (indexing)");
}

// With latency 0 at point 10 of 50, 40 points remain. Asking for 41 fails, and 40 reaches the last
// point, 49.
TEST(DataSegmentsAverage, ChecksLatenciesRatesAndBufferSize) {
  ecAverage<float> avg;
  FillAverage(avg, 1, 50);
  std::vector<int> ch{0}, bad{1};
  const std::string p = "[ecDataSegments::InitializeData(average)] ";
  ecDataSegments ds;
  EXPECT_EQ(
      ErrorOf([&] { ds.InitializeData(static_cast<ecAverage<float>*>(nullptr), &ch, 0.0f, 5); }),
      p + "Technical error (pAvg==NULL)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(&avg, nullptr, 0.0f, 5); }),
            p + "Technical error (pvChannel==NULL)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(&avg, &ch, -0.2f, 5); }),
            p + "Start latency precedes pre-stim interval in data");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(&avg, &ch, 0.0f, 0); }),
            p + "Technical error (nLat<1)");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(&avg, &ch, 0.0f, 41); }),
            p + "Number of requested points exceeds available data");
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(&avg, &bad, 0.0f, 5); }),
            p + "Technical error (iChan>=nTotalChan)");
  ds.InitializeData(&avg, &ch, 0.0f, 40);
  EXPECT_EQ(ds.GetData(0, 0, 39), Value(0, 49));

  ecAverage<float> big;
  FillAverage(big, 1, 300000);
  ds.nMaxMB_Buff = 1;
  // The baseline has to be lowered along with the buffer, because the default of 10 MB would
  // exceed a buffer of 1 MB and be refused for that reason instead.
  ds.nMB_Baseline = 0;
  // One channel takes 4 bytes per sample, so 1 MB holds 250000 samples. An average cannot be
  // loaded in pieces, so one sample more is an error.
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(&big, &ch, 0.0f, 250001); }),
            p + "Average data must fit in one buffer: Increase buffer size.");
  ds.InitializeData(&big, &ch, 0.0f, 250000);
  EXPECT_EQ(ds.GetData(0, 0, 249999), Value(0, 250009));

  // The sampling rate is derived from the interval, so a negative interval gives a negative rate.
  avg.SetSamplingInterval(-0.01);
  EXPECT_EQ(ErrorOf([&] { ds.InitializeData(&avg, &ch, 0.0f, 5); }),
            p + "Invalid sample rate (<=0)");
}

// A recording several times longer than the buffer gives, through reloads,
// exactly what a buffer holding everything gives.
TEST(DataSegmentsLongRecording, ReloadsServeTheSameEpochsAndChannels) {
  const int nChan = 40, nSamp = 60000;
  TestRun small = MakeRun(nChan, nSamp);
  TestRun whole = MakeRun(nChan, nSamp);
  // Many short intervals and one longer than the small buffer.
  ecIntervals iv(nSamp);
  iv.nPadding = 25;
  // The starts are 700 apart and the intervals 300 long, so with padding of 25 they stay separate
  // segments.
  for (int a = 100; a + 300 < 34000; a += 700) iv.vInterval.emplace_back(a, a + 299);
  // 23001 samples, so this one segment cannot fit in the 12500 samples of the small buffer and has
  // to be served in parts.
  iv.vInterval.emplace_back(35000, 58000);
  std::vector<int> ch = AllChannels(nChan);
  // Reversed order makes store channel c recording channel 39 - c, so a mix-up between the two
  // shows up in the values.
  std::reverse(ch.begin(), ch.end());

  ecDataSegments dsSmall, dsWhole;
  dsSmall.nMaxMB_Buff = 2;  // 12500 samples of 40 channels
  dsSmall.nMB_Baseline = 1;
  dsSmall.nMaxMB_Read = 1;  // 3125 samples per read of 80 rows
  // InitializeData sorts the intervals it is given, so each store gets its own copy.
  ecIntervals ivSmall = iv, ivWhole = iv;
  dsSmall.InitializeData(small.pCnt.get(), &ch, &ivSmall);
  dsWhole.InitializeData(whole.pCnt.get(), &ch, &ivWhole);
  ASSERT_EQ(dsSmall.nMaxSampBuff, 12500);
  ASSERT_EQ(dsSmall.nSampBaseline, 6250);
  ASSERT_EQ(dsSmall.nMaxSampRead, 3125);
  // Guards the purpose of the test: if the data fitted in the buffer, no reload would take place
  // and the comparison would prove little.
  ASSERT_GT(dsSmall.GetNumSamplesPadded(), 3 * dsSmall.nMaxSampBuff);
  ASSERT_EQ(dsWhole.nMaxSampBuff, dsWhole.GetNumSamplesPadded());

  // Epochs in a scattered order, so the small buffer moves back and forth.
  const int nLen = 120;
  std::vector<float> bufS(static_cast<std::size_t>(nChan) * nLen), bufW(bufS.size());
  std::vector<float*> rowsS, rowsW;
  for (int c = 0; c < nChan; ++c) {
    rowsS.push_back(bufS.data() + static_cast<std::size_t>(c) * nLen);
    rowsW.push_back(bufW.data() + static_cast<std::size_t>(c) * nLen);
  }
  unsigned x = 12345;
  int nServed = 0;
  for (int i = 0; i < 400; ++i) {
    // A fixed seed gives the same starts in each run, so a failure can be repeated. The unsigned
    // arithmetic wraps by design, and the shift drops the low bits, which vary least in such a
    // generator.
    x = x * 1103515245u + 12345u;
    const int start = static_cast<int>((x >> 8) % static_cast<unsigned>(nSamp - nLen));
    const bool okS = dsSmall.GetEpoch(rowsS.data(), start, start + nLen - 1);
    const bool okW = dsWhole.GetEpoch(rowsW.data(), start, start + nLen - 1);
    // Whether an epoch is available depends on the segments alone, so both stores must agree even
    // when the answer is no.
    ASSERT_EQ(okS, okW) << start;
    if (!okS) continue;
    ++nServed;
    ASSERT_EQ(bufS, bufW) << start;
    // Two equal buffers could both be wrong, so one value is also checked against the recording.
    // Row 3 is recording channel 39 - 3 = 36, which is nChan - 4.
    EXPECT_EQ(bufS[static_cast<std::size_t>(nLen) * 3 + 7], Value(nChan - 4, start + 7));
  }
  // Makes sure that enough of the random starts fell inside segments for the loop to have compared
  // something.
  EXPECT_GT(nServed, 100);

  const int nUnpad = dsSmall.GetNumSamplesUnpadded();
  ASSERT_EQ(nUnpad, dsWhole.GetNumSamplesUnpadded());
  ecVector<float> vS(nUnpad), vW(nUnpad);
  ecVector<double> vD(nUnpad);
  // Unpadding a whole channel walks through all the data, so the small store has to move its
  // window along for each of the 40 channels.
  for (int c = 0; c < nChan; ++c) {
    dsSmall.UnpadDataChannel(vS, c);
    dsWhole.UnpadDataChannel(vW, c);
    ASSERT_TRUE(std::equal(vS.data(), vS.data() + nUnpad, vW.data())) << c;
  }
  // vW holds the last store channel, recording channel 0.
  dsSmall.UnpadDataChannel(vD, nChan - 1);
  for (int k = 0; k < nUnpad; ++k) ASSERT_EQ(vD[k], static_cast<double>(vW[k]));
  EXPECT_EQ(vW[nUnpad - 1], Value(0, 58000));

  // The small store read in bounded pieces and reloaded many times; the
  // whole store loaded once and then read nothing more.
  EXPECT_LE(small.stats->nMaxCount, dsSmall.nMaxSampRead);
  EXPECT_LE(small.pCnt->ReadMatrix.ncol(), dsSmall.nMaxSampRead);
  EXPECT_GT(small.stats->nReads, 40);
  const int nWholeReads = whole.stats->nReads;
  dsWhole.UnpadDataChannel(vW, 1);
  EXPECT_EQ(whole.stats->nReads, nWholeReads);
}
