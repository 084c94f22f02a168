// Smoothed lines drawn straight into an image: where the ink lands, how much
// of it, joins, clipping and coordinates far outside the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "LineRaster.h"

namespace {

constexpr std::uint32_t kWhitePixel = 0x00ffffff;

// A white image with a border of guard pixels around it (and beyond the
// row length in the stride) that nothing may touch.
struct Canvas {
  static constexpr int kGuard = 8;
  int w, h, stride;
  std::vector<std::uint32_t> words;
  Canvas(int width, int height)
      : w(width),
        h(height),
        stride(4 * (width + 2 * kGuard)),
        words(static_cast<std::size_t>(width + 2 * kGuard) * (height + 2 * kGuard), kWhitePixel) {}
  unsigned char* Data() {
    return reinterpret_cast<unsigned char*>(words.data()) + kGuard * stride + 4 * kGuard;
  }
  std::uint32_t At(int i, int j) const {
    return words[static_cast<std::size_t>(j + kGuard) * (w + 2 * kGuard) + (i + kGuard)];
  }
  // Coverage of a pixel drawn in black on white, from its red byte.
  double Ink(int i, int j) const { return (255 - ((At(i, j) >> 16) & 0xff)) / 255.0; }
  bool GuardsUntouched() const {
    for (int j = -kGuard; j < h + kGuard; ++j)
      for (int i = -kGuard; i < w + kGuard; ++i)
        if ((i < 0 || j < 0 || i >= w || j >= h) && At(i, j) != kWhitePixel) return false;
    return true;
  }
};

// Wiggly lines over a 90 x 64 image that cross the same rows again and
// again, steep and flat pieces, a segment of no length and one shorter than
// any float, in three widths and two inks.
struct Line {
  std::vector<double> vx, vy;
  double dWidth;
  std::uint32_t rgb;
};
std::vector<Line> WigglyLines() {
  std::vector<Line> v;
  std::uint32_t seed = 12345;
  auto uniform = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) / 16777216.0;
  };
  for (int line = 0; line < 12; ++line) {
    std::vector<double> vx, vy;
    const int n = 20 + line * 7;
    for (int k = 0; k < n; ++k) {
      vx.push_back(-4 + 95.0 * k / (n - 1) + 0.8 * uniform());
      vy.push_back(32 + 30 * std::sin(0.4 * k + line) * (line % 3 == 0 ? 1.8 : 1.0) +
                   3 * uniform());
    }
    vx.insert(vx.begin() + 5, vx[5]);  // a segment of no length
    vy.insert(vy.begin() + 5, vy[5]);
    vx.insert(vx.begin() + 9, vx[8] + 1e-25);
    vy.insert(vy.begin() + 9, vy[8]);
    v.push_back({vx, vy, line % 3 == 0 ? 1.0 : (line % 3 == 1 ? 1.5 : 3.2),
                 line % 2 == 0 ? 0x00b0b0b0u : 0x001f77b4u});
  }
  return v;
}

}  // namespace

TEST(LineRasterTest, InkAcrossALineAddsUpToItsWidthAndCentresOnIt) {
  // Slopes from flat to steep; each line runs through the middle of the
  // image, measured across the axis it runs along most.
  const double kW = 1.5;
  for (double dSlope : {0.0, 0.2, 0.5, 1.0, -0.7, 2.5, -6.0}) {
    SCOPED_TRACE(dSlope);
    Canvas cv(120, 120);
    LineRaster lr(cv.Data(), cv.stride, cv.w, cv.h);
    // Steep lines run from row 10 to row 110, the others from column 10 to 110.
    const bool bSteep = std::fabs(dSlope) > 1;
    const std::vector<double> vAlong = {10, 110};
    const std::vector<double> vAcross = {60 - 50 * (bSteep ? 1 / dSlope : dSlope),
                                         60 + 50 * (bSteep ? 1 / dSlope : dSlope)};
    const std::vector<double>& vx = bSteep ? vAcross : vAlong;
    const std::vector<double>& vy = bSteep ? vAlong : vAcross;
    lr.Polyline(vx.data(), vy.data(), 2, kW, 0);
    const double dAcross = kW * std::sqrt(1 + (bSteep ? 1 / (dSlope * dSlope) : dSlope * dSlope));
    for (int k = 30; k <= 90; k += 15) {
      double dSum = 0, dMoment = 0;
      for (int m = 0; m < 120; ++m) {
        const double ink = bSteep ? cv.Ink(m, k) : cv.Ink(k, m);
        dSum += ink;
        dMoment += ink * (m + 0.5);
      }
      const double dWhere = bSteep ? 60 + (k + 0.5 - 60) / dSlope : 60 + (k + 0.5 - 60) * dSlope;
      EXPECT_NEAR(dSum, dAcross, 0.03 * dAcross) << "at " << k;
      EXPECT_NEAR(dMoment / dSum, dWhere, 0.05) << "at " << k;
    }
    EXPECT_TRUE(cv.GuardsUntouched());
  }
}

TEST(LineRasterTest, JoinsOfAPolylineAreNotInkedTwice) {
  // One straight line drawn as one segment and as 40 short ones (joins at
  // every 2.5 pixels), and a zig-zag whose joins overlap: the same ink as
  // the single segment along the straight one, nothing darker than full.
  Canvas one(110, 40), many(110, 40);
  LineRaster a(one.Data(), one.stride, one.w, one.h), b(many.Data(), many.stride, many.w, many.h);
  const double x2[] = {5, 105}, y2[] = {12.3, 27.7};
  a.Polyline(x2, y2, 2, 2, 0);
  std::vector<double> vx, vy;
  for (int k = 0; k <= 40; ++k) {
    vx.push_back(5 + 2.5 * k);
    vy.push_back(12.3 + 15.4 * k / 40.0);
  }
  b.Polyline(vx.data(), vy.data(), vx.size(), 2, 0);
  for (int j = 0; j < 40; ++j)
    for (int i = 10; i < 100; ++i)
      ASSERT_NEAR(one.Ink(i, j), many.Ink(i, j), 2.0 / 255) << i << "," << j;

  Canvas zig(60, 60);
  LineRaster c(zig.Data(), zig.stride, zig.w, zig.h);
  std::vector<double> zx, zy;
  for (int k = 0; k < 30; ++k) {
    zx.push_back(10 + 1.3 * k);
    zy.push_back(k % 2 == 0 ? 20 : 40);
  }
  c.Polyline(zx.data(), zy.data(), zx.size(), 3, 0x00336699);
  for (int j = 0; j < 60; ++j)
    for (int i = 0; i < 60; ++i) {
      const std::uint32_t v = zig.At(i, j);
      // Between white and the ink, channel by channel: never past the ink.
      EXPECT_GE((v >> 16) & 0xff, 0x33u);
      EXPECT_GE((v >> 8) & 0xff, 0x66u);
      EXPECT_GE(v & 0xff, 0x99u);
    }
  // The middle of a wide line is exactly the ink.
  EXPECT_EQ(zig.At(10, 30) & 0x00ffffff, 0x00336699u);
}

TEST(LineRasterTest, ClipsToItsRectangleAndIgnoresWhatCannotBeDrawn) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  enum Ink { kNone, kSome, kEither };  // kEither: only safety is asked for
  struct Case {
    const char* what;
    std::vector<double> x, y;
    Ink ink;
  };
  const std::vector<Case> vCases = {
      {"across the whole clip", {-50, 150}, {30, 30}, kSome},
      {"from far outside", {-1e7, 1e7}, {-1e7 + 30, 1e7 + 30}, kSome},
      {"huge coordinates", {-1e300, 1e300, -1.7e308}, {-1e300, 1e300, 1.7e308}, kEither},
      {"far outside", {-1e9, -1e8}, {5e8, 6e8}, kNone},
      {"outside the clip only", {0, 99}, {2, 2}, kNone},
      {"non-finite ends", {10, kNaN, 40, kInf, 70}, {30, 30, kNaN, 30, -kInf}, kNone},
      {"a single point", {50}, {30}, kNone},
  };
  for (const Case& c : vCases) {
    SCOPED_TRACE(c.what);
    Canvas cv(100, 60);
    LineRaster lr(cv.Data(), cv.stride, cv.w, cv.h);
    lr.SetClip(20.2, 10, 80, 50.5);
    lr.Polyline(c.x.data(), c.y.data(), c.x.size(), 2, 0);
    bool bInk = false, bOutside = false;
    for (int j = 0; j < cv.h; ++j)
      for (int i = 0; i < cv.w; ++i) {
        if (cv.At(i, j) == kWhitePixel) continue;
        const bool bIn = i + 0.5 >= 20.2 && i + 0.5 <= 80 && j + 0.5 >= 10 && j + 0.5 <= 50.5;
        (bIn ? bInk : bOutside) = true;
      }
    if (c.ink != kEither) {
      EXPECT_EQ(bInk, c.ink == kSome);
    }
    EXPECT_FALSE(bOutside);
    EXPECT_TRUE(cv.GuardsUntouched());
  }
  // A clip larger than the image ends at the image.
  Canvas cv(50, 30);
  LineRaster lr(cv.Data(), cv.stride, cv.w, cv.h);
  lr.SetClip(-1e20, -5, 1e20, 1e6);
  const double x[] = {-10, 60, 60, -10}, y[] = {0.5, 0.5, 29.5, 29.5};
  lr.Polyline(x, y, 4, 1, 0);
  EXPECT_NE(cv.At(0, 0), kWhitePixel);
  EXPECT_NE(cv.At(49, 29), kWhitePixel);
  EXPECT_TRUE(cv.GuardsUntouched());
  // A new clip for the same image: the next line keeps to it.
  lr.SetClip(10, 10, 20, 20);
  const double x2[] = {0, 50}, y2[] = {15.5, 15.5};
  lr.Polyline(x2, y2, 2, 1, 0);
  EXPECT_NE(cv.At(15, 15), kWhitePixel);
  EXPECT_EQ(cv.At(5, 15), kWhitePixel);
  EXPECT_EQ(cv.At(30, 15), kWhitePixel);
  EXPECT_TRUE(cv.GuardsUntouched());
}

TEST(LineRasterTest, ManyLinesInTurnMatchTheDefinitionPixelByPixel) {
  // The wiggly lines, cut by a clip off the pixel grid, drawn one after the
  // other: every
  // pixel as the definition has it (coverage from the distance to the
  // nearest segment, the greatest per line, in 255ths, blended per channel),
  // to rounding. Catches coverage left over from one line to the next and
  // pixels skipped or drawn beside the line or past the clip.
  const int kW = 90, kH = 64;
  const double kX0 = 3.2, kY0 = 2.0, kX1 = 80.7, kY1 = 57.4;
  Canvas cv(kW, kH);
  LineRaster lr(cv.Data(), cv.stride, cv.w, cv.h);
  lr.SetClip(kX0, kY0, kX1, kY1);
  std::vector<std::uint32_t> ref(static_cast<std::size_t>(kW) * kH, kWhitePixel);
  for (const Line& l : WigglyLines()) {
    const std::vector<double>& vx = l.vx;
    const std::vector<double>& vy = l.vy;
    const double dWidth = l.dWidth;
    const std::uint32_t ink = l.rgb;
    lr.Polyline(vx.data(), vy.data(), vx.size(), dWidth, ink);

    const double dReach = 0.5 * dWidth + 0.5;
    for (int j = 0; j < kH; ++j)
      for (int i = 0; i < kW; ++i) {
        const double cx = i + 0.5, cy = j + 0.5;
        if (cx < kX0 || cx > kX1 || cy < kY0 || cy > kY1) continue;
        double dBest = 0;
        for (std::size_t k = 1; k < vx.size(); ++k) {
          const double dx = vx[k] - vx[k - 1], dy = vy[k] - vy[k - 1];
          const double len2 = dx * dx + dy * dy;
          double t = len2 > 0 ? ((cx - vx[k - 1]) * dx + (cy - vy[k - 1]) * dy) / len2 : 0;
          t = std::clamp(t, 0.0, 1.0);
          const double d = std::hypot(cx - vx[k - 1] - t * dx, cy - vy[k - 1] - t * dy);
          dBest = std::max(dBest, std::clamp(dReach - d, 0.0, 1.0));
        }
        const double c = std::floor(dBest * 255 + 0.5) / 255;
        std::uint32_t& v = ref[static_cast<std::size_t>(j) * kW + i];
        std::uint32_t out = 0;
        for (int sh : {16, 8, 0}) {
          const double o = (v >> sh) & 0xff, e = (ink >> sh) & 0xff;
          out |= static_cast<std::uint32_t>(std::floor(o + (e - o) * c + 0.5)) << sh;
        }
        v = out;
      }
  }
  int nInked = 0;
  for (int j = 0; j < kH; ++j)
    for (int i = 0; i < kW; ++i) {
      const std::uint32_t got = cv.At(i, j), want = ref[static_cast<std::size_t>(j) * kW + i];
      if (want != kWhitePixel) ++nInked;
      for (int sh : {16, 8, 0})
        ASSERT_NEAR(static_cast<int>((got >> sh) & 0xff), static_cast<int>((want >> sh) & 0xff), 1)
            << "pixel " << i << "," << j;
    }
  EXPECT_GT(nInked, kW * kH / 4);
  EXPECT_TRUE(cv.GuardsUntouched());
}

TEST(LineRasterTest, BandsOfRowsDrawnApartMakeTheSameImage) {
  // Lines drawn once over the whole clip, and on bands of rows by
  // rasters of their own (bands of one row, uneven ones, bands reaching past
  // the clip or the image): the same image to the bit.
  std::vector<Line> vLines = WigglyLines();
  // and long lines across many bands, from far outside.
  for (int k = 0; k < 8; ++k)
    vLines.push_back({{-900.0 + 37 * k, 1100.0 - 13 * k},
                      {-611.0 + 0.3 * k, 700.0 - 11.0 * k},
                      1.0 + 0.4 * k,
                      0x00303030u + 0x00101010u * static_cast<std::uint32_t>(k)});
  auto draw = [&](Canvas& cv, int j0, int j1, bool bBand) {
    LineRaster lr(cv.Data(), cv.stride, cv.w, cv.h);
    lr.SetClip(3.2, 2.0, 80.7, 57.4);
    if (bBand) lr.SetRows(j0, j1);
    for (const Line& l : vLines)
      lr.Polyline(l.vx.data(), l.vy.data(), l.vx.size(), l.dWidth, l.rgb);
  };
  Canvas whole(90, 64);
  draw(whole, 0, 0, false);
  for (const std::vector<int>& cuts :
       {std::vector<int>{0, 64}, {-5, 17, 18, 40, 100}, {0, 1, 2, 3, 33, 34, 60, 64}}) {
    Canvas banded(90, 64);
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) draw(banded, cuts[k], cuts[k + 1], true);
    EXPECT_EQ(banded.words, whole.words);
    EXPECT_TRUE(banded.GuardsUntouched());
  }
}
