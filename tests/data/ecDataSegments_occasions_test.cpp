// Z-occasions: the pieces of an occasion's latency range inside the segments.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "data/DataStoreFixture.h"

using namespace datatest;

namespace {

// Padded start, offset from the range's first sample, and length of one stretch. The defaulted
// comparison lets whole vectors be checked with one EXPECT_EQ, and the stream operator below makes
// a mismatch readable.
struct Piece {
  int iPadded, iLatIndex, nSamples;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "(" << p.iPadded << ", " << p.iLatIndex << ", " << p.nSamples << ")";
}

// Drops iPairSep after checking that ZOccasions left it at 0, so the expected lists need only
// three numbers per piece.
std::vector<Piece> Pieces(const std::vector<OccZ>& v) {
  std::vector<Piece> out;
  for (const OccZ& o : v) {
    EXPECT_EQ(o.iPairSep, 0);
    out.push_back({o.iPadded, o.iLatIndex, o.nSamples});
  }
  return out;
}

// A store over the given recording-sample segments (no padding).
struct SegmentStore {
  explicit SegmentStore(std::vector<std::pair<int, int>> segs, int nSamp = 5000)
      : run(MakeRun(1, nSamp)), iv(Intervals(nSamp, 0, std::move(segs))) {
    std::vector<int> ch{0};
    ds.InitializeData(run.pCnt.get(), &ch, &iv);
  }
  // Members are destroyed in reverse order, so ds goes before the run and the intervals it was
  // initialized from. Keep ds last.
  TestRun run;
  ecIntervals iv;
  ecDataSegments ds;
};

// Sample by sample: every maximal run of samples in one segment is a piece.
std::vector<Piece> WalkPieces(ecDataSegments& ds, int iBegin, int iEnd) {
  std::vector<Piece> out;
  int start = iBegin, prev = ds.Samp_to_SegSamp(iBegin).i1;
  for (int s = iBegin + 1; s <= iEnd + 1; ++s) {
    // The -2 one step past iEnd matches no segment index, so a run that reaches the end of the
    // range is still closed and stored.
    const int cur = s <= iEnd ? ds.Samp_to_SegSamp(s).i1 : -2;
    if (cur == prev) continue;
    // The latency index counts from iBegin even when the range starts in a gap. With segments
    // 900..1004 and 1007..1200 and a range from 990, the second piece gets 1007 - 990 = 17.
    if (prev >= 0) out.push_back({ds.Samp_to_Padded(start), start - iBegin, s - start});
    start = s;
    prev = cur;
  }
  return out;
}

}  // namespace

TEST(DataSegmentsOccasions, OneSegmentGivesOnePiece) {
  // Segment 900..1100 starts at padded index 0, so sample 990 is padded index 90, and 990..1010
  // holds 21 samples.
  SegmentStore st({{900, 1100}});
  EXPECT_EQ(Pieces(st.ds.ZOccasions(1000.4f, 990.4f, 1010.4f)), (std::vector<Piece>{{90, 0, 21}}));
}

TEST(DataSegmentsOccasions, AGapSplitsTheRangeIntoOnePiecePerSegment) {
  // The first segment fills padded indices 0..104, so sample 1007 becomes 105. Padded indices run
  // on across the gap while latency indices jump from 14 to 17.
  SegmentStore st({{900, 1004}, {1007, 1200}});
  // Samples 1005 and 1006 belong to no piece.
  EXPECT_EQ(Pieces(st.ds.ZOccasions(1000.4f, 990.4f, 1010.4f)),
            (std::vector<Piece>{{90, 0, 15}, {105, 17, 4}}));
  // Starting and ending in the gap.
  EXPECT_EQ(Pieces(st.ds.ZOccasions(1005.0f, 1005.0f, 1010.0f)), (std::vector<Piece>{{105, 2, 4}}));
  EXPECT_EQ(Pieces(st.ds.ZOccasions(1000.0f, 1000.0f, 1006.0f)), (std::vector<Piece>{{100, 0, 5}}));
  // A range wholly in a gap, before the first segment or after the last one gives an empty list,
  // not an error.
  EXPECT_TRUE(st.ds.ZOccasions(1005.0f, 1005.0f, 1006.0f).empty());
  EXPECT_TRUE(st.ds.ZOccasions(300.0f, 200.0f, 400.0f).empty());
  EXPECT_TRUE(st.ds.ZOccasions(3000.0f, 2990.0f, 3010.0f).empty());
  // A single sample.
  EXPECT_EQ(Pieces(st.ds.ZOccasions(1007.0f, 1007.0f, 1007.0f)), (std::vector<Piece>{{105, 0, 1}}));
}

TEST(DataSegmentsOccasions, TheLastSampleOfTheRangeCountsInANewSegment) {
  // The range ends on the first sample of the next segment...
  SegmentStore gap({{900, 1004}, {1006, 1200}});
  EXPECT_EQ(Pieces(gap.ds.ZOccasions(1000.0f, 990.0f, 1006.0f)),
            (std::vector<Piece>{{90, 0, 15}, {105, 16, 1}}));
  // ... or of a segment that touches the previous one.
  SegmentStore touch({{900, 1004}, {1005, 1200}});
  // Touching segments must stay separate. Were they merged, the ranges below would give one piece
  // and the step between segments would go untested.
  ASSERT_EQ(touch.ds.nSeg, 2);
  EXPECT_EQ(Pieces(touch.ds.ZOccasions(1000.0f, 990.0f, 1005.0f)),
            (std::vector<Piece>{{90, 0, 15}, {105, 15, 1}}));
  EXPECT_EQ(Pieces(touch.ds.ZOccasions(1000.0f, 990.0f, 1010.0f)),
            (std::vector<Piece>{{90, 0, 15}, {105, 15, 6}}));
}

// The event is rounded first, then each end's distance from the event is rounded and added. For
// 1000.25 with 997.75..1002.75 the event is 1000 and the distances of 2.5 become 3, giving
// 997..1003, or 7 samples. Rounding the ends directly would give 998..1003.
TEST(DataSegmentsOccasions, RoundsTheEventAndTheRangeEndsSeparately) {
  // One segment over the whole recording makes padded index and sample number equal, so iBegin can
  // be compared with iPadded directly.
  SegmentStore st({{0, 4999}});
  struct Case {
    float fEvent, fBegin, fEnd;
    int iBegin, n;
  } cases[] = {
      {1000.4f, 990.4f, 1010.4f, 990, 21},
      {1000.6f, 990.6f, 1010.6f, 991, 21},
      // Differences of a half round away from zero on both sides.
      {1000.25f, 997.75f, 1002.75f, 997, 7},
      {1000.75f, 998.25f, 1003.25f, 998, 7},
      {1000.0f, 1000.0f, 1000.4f, 1000, 1},
      {1000.0f, 999.5f, 1000.5f, 999, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pieces(st.ds.ZOccasions(c.fEvent, c.fBegin, c.fEnd)),
              (std::vector<Piece>{{c.iBegin, 0, c.n}}))
        << c.fEvent << " " << c.fBegin << " " << c.fEnd;
  }
  EXPECT_EQ(ErrorOf([&] { st.ds.ZOccasions(1000.0f, 1010.0f, 990.0f); }),
            "[ecDataSegments::ZOccasion] Technical error (fRangeBegin > fRangeEnd)");
  // 1e20 fits a float but no int, so it has to be refused before it is converted to a sample
  // number.
  EXPECT_EQ(ErrorOf([&] { st.ds.ZOccasions(1.0e20f, 0.0f, 10.0f); }),
            "[ecDataSegments::ZOccasion] Technical error (position out of range)");
  ecDataSegments empty;
  EXPECT_EQ(ErrorOf([&] { empty.ZOccasions(10.0f, 0.0f, 20.0f); }),
            "[ecDataSegments::Samp_to_SegSamp] Nonoverlapping segments required.");
}

TEST(DataSegmentsOccasions, JumpsFromSegmentToSegmentAsASampleWalkWould) {
  unsigned x = 777;
  // A fixed seed and wrapping unsigned arithmetic repeat the same layouts on every run. The shift
  // drops the low bits, which vary least in such a generator.
  auto next = [&x](unsigned m) {
    x = x * 1664525u + 1013904223u;
    return static_cast<int>((x >> 9) % m);
  };
  for (int layout = 0; layout < 20; ++layout) {
    std::vector<std::pair<int, int>> segs;
    for (int a = next(20); a < 4800;) {
      // Segments are 1 to 60 samples long. As a stays below 4800, b is at most 4858 and fits the
      // 5000 samples.
      const int b = a + next(60);
      segs.emplace_back(a, b);
      a = b + 1 + next(4) * next(15);  // touching, short and long gaps
    }
    SegmentStore st(segs);
    for (int r = 0; r < 30; ++r) {
      const int iEvent = next(5000);
      // The ends may fall before sample 0 or past 4999. Whole numbers of this size are exact in a
      // float, so both sides of the comparison see the same range.
      const int iBegin = iEvent - next(300), iEnd = iEvent + next(300);
      EXPECT_EQ(Pieces(st.ds.ZOccasions(static_cast<float>(iEvent), static_cast<float>(iBegin),
                                        static_cast<float>(iEnd))),
                WalkPieces(st.ds, iBegin, iEnd))
          << "layout " << layout << " range " << iBegin << ".." << iEnd;
    }
    // One range over the whole recording and beyond.
    EXPECT_EQ(Pieces(st.ds.ZOccasions(2500.0f, -100.0f, 5100.0f)), WalkPieces(st.ds, -100, 5100));
  }
}

// Unlike ZOccasions this yields at most one piece, the one holding the event. An end in another
// segment is clipped, but an event or end in a gap makes the call return false. For event 1010 and
// 950..1350 the piece is 1007..1200: padded 105, latency index 1007 - 950 = 57, 194 samples.
TEST(DataSegmentsOccasions, SimpleOccasionKeepsToTheEventsSegment) {
  SegmentStore st({{900, 1004}, {1007, 1200}, {1300, 1400}});
  struct Case {
    float fEvent, fBegin, fEnd;
    bool ok;
    int iPadded, iLatIndex, nSamples;
  } cases[] = {
      {1000, 990, 1010, true, 90, 0, 15},     // end clipped to the event's segment
      {1010, 1000, 1020, true, 105, 7, 14},   // start clipped to the event's segment
      {1010, 950, 1350, true, 105, 57, 194},  // both ends clipped
      {1100, 1090, 1110, true, 188, 0, 21},  {1005, 1000, 1010, false, 0, 0, 0},  // event in a gap
      {1010, 1005, 1020, false, 0, 0, 0},                                         // start in a gap
      {1000, 990, 1005, false, 0, 0, 0},                                          // end in a gap
  };
  for (const Case& c : cases) {
    // The odd start values show that the first three fields are really written on success, and 77
    // that iPairSep is left alone.
    OccZ occ(-5, -6, -7, 77);
    EXPECT_EQ(st.ds.ZOccasionSimple(occ, c.fEvent, c.fBegin, c.fEnd), c.ok) << c.fEvent;
    if (!c.ok) continue;
    EXPECT_EQ(occ.iPadded, c.iPadded) << c.fEvent;
    EXPECT_EQ(occ.iLatIndex, c.iLatIndex) << c.fEvent;
    EXPECT_EQ(occ.nSamples, c.nSamples) << c.fEvent;
    EXPECT_EQ(occ.iPairSep, 77);
  }
  OccZ occ;
  EXPECT_EQ(ErrorOf([&] { st.ds.ZOccasionSimple(occ, 1000.0f, 1010.0f, 990.0f); }),
            "[ecDataSegments::ZOccasionSimple] Technical error (fRangeBegin > fRangeEnd)");
}

TEST(DataSegmentsOccasions, PositionsFarOutsideTheStoreBelongToNoPiece) {
  // A recording of 12000 samples with an event file that names samples far
  // past either end: those occasions hold no sample, as 20000 or -5 do.
  SegmentStore st({{0, 11999}}, 12000);
  struct Case {
    float fEvent, fBegin, fEnd;
  } cases[] = {
      {2.0e9f, 2.0e9f - 20.0f, 2.0e9f + 100.0f},
      {-2.0e9f, -2.0e9f - 20.0f, -2.0e9f + 100.0f},
      {1.0e9f, 1.0e9f - 20.0f, 1.0e9f + 100.0f},
      {3.0e38f, 3.0e38f, 3.0e38f},
      {3.0e9f, 1.5e9f, 3.0e9f},  // longer than any range, but wholly past the store
      {20000.0f, 19980.0f, 20100.0f},
      {-500.0f, -520.0f, -400.0f},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(st.ds.ZOccasions(c.fEvent, c.fBegin, c.fEnd).empty()) << c.fEvent;
    OccZ occ(-5, -6, -7, 77);
    EXPECT_FALSE(st.ds.ZOccasionSimple(occ, c.fEvent, c.fBegin, c.fEnd)) << c.fEvent;
  }
  // A range that reaches into the store keeps its part there (-5 rounds to
  // sample -4, so the range is -24 .. 96).
  EXPECT_EQ(Pieces(st.ds.ZOccasions(-5.0f, -25.0f, 95.0f)), (std::vector<Piece>{{0, 24, 97}}));
  EXPECT_EQ(Pieces(st.ds.ZOccasions(11990.0f, 11970.0f, 12090.0f)),
            (std::vector<Piece>{{11970, 0, 30}}));

  // Input that is no number at all stays a technical error, whatever the store.
  const float fInf = std::numeric_limits<float>::infinity();
  const float fNaN = std::numeric_limits<float>::quiet_NaN();
  const std::string sOut = "Technical error (position out of range)";
  ecDataSegments empty;
  for (ecDataSegments* pDs : {&st.ds, &empty}) {
    EXPECT_EQ(ErrorOf([&] { pDs->ZOccasions(fNaN, 0.0f, 10.0f); }),
              "[ecDataSegments::ZOccasion] " + sOut);
    EXPECT_EQ(ErrorOf([&] { pDs->ZOccasions(fInf, fInf, fInf); }),
              "[ecDataSegments::ZOccasion] " + sOut);
    EXPECT_EQ(ErrorOf([&] { pDs->ZOccasions(5.0f, -fInf, 10.0f); }),
              "[ecDataSegments::ZOccasion] " + sOut);
    OccZ occ;
    EXPECT_EQ(ErrorOf([&] { pDs->ZOccasionSimple(occ, fNaN, 0.0f, 10.0f); }),
              "[ecDataSegments::ZOccasionSimple] " + sOut);
    EXPECT_EQ(ErrorOf([&] { pDs->ZOccasionSimple(occ, 5.0f, 0.0f, fInf); }),
              "[ecDataSegments::ZOccasionSimple] " + sOut);
  }
}
