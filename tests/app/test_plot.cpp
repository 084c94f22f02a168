// Figures: average files drawn as valid PNG and SVG files, folders of results,
// the choices behind a figure (labelled channels, significant stretches,
// separation rows) and the failures a user can cause.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "Commands.h"
#include "Plot.h"
#include "foundation/ecError.h"
#include "support/FreshProcess.h"
#include "writers/ecAvgWriter.h"
#include "writers/ecCntWriter.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes go through unsigned char first because plain char may be signed: 1200 is stored as 00
// 00 04 B0, and a negative B0 would widen to FFFFFFB0 and fill the upper bytes with ones. Nothing
// checks the length here, so the caller must know that s holds at least i + 4 bytes.
std::uint32_t BigEndian32(const std::string& s, std::size_t i) {
  return (std::uint32_t(static_cast<unsigned char>(s[i])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[i + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[i + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(s[i + 3]));
}

// A PNG of the expected size: signature, header chunk first, end chunk last.
void ExpectPng(const fs::path& p, std::uint32_t nWidth = 1200, std::uint32_t nHeight = 800) {
  // An ASSERT in a helper returns from the helper only; the calling test is marked failed but runs
  // on. The size check further down has to come before the reads at fixed offsets.
  ASSERT_TRUE(fs::is_regular_file(p)) << p;
  const std::string s = ReadAll(p);
  ASSERT_GT(s.size(), 1000u) << p;
  EXPECT_EQ(s.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << p;
  // After the 8-byte signature each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte
  // checksum. The first type is therefore at 12, and the header's width and height follow at 16
  // and 20.
  EXPECT_EQ(s.substr(12, 4), "IHDR") << p;
  EXPECT_EQ(BigEndian32(s, 16), nWidth) << p;
  EXPECT_EQ(BigEndian32(s, 20), nHeight) << p;
  // The end chunk carries no data, so its type is followed by the checksum alone and starts 8
  // bytes before the end of the file.
  EXPECT_EQ(s.substr(s.size() - 8, 4), "IEND") << p;
}

// The pixels of a PNG file as RGB bytes, row by row; its size in *pWidth,
// *pHeight when given.
std::vector<unsigned char> ReadRgb(const fs::path& f, int* pWidth = nullptr,
                                   int* pHeight = nullptr) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_file(&img, f.string().c_str())) << img.message;
  img.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) << img.message;
  if (pWidth) *pWidth = static_cast<int>(img.width);
  if (pHeight) *pHeight = static_cast<int>(img.height);
  return px;
}

// A latency figure's frame at 500 Hz from -100 ms, its values still to add.
LatencyFigureData Latencies500Hz(const std::string& sTitle, int nSamp,
                                 std::vector<std::string> vsChannel) {
  LatencyFigureData d;
  d.sTitle = sTitle;
  d.nSamp = nSamp;
  d.dSampleRate = 500;
  d.dStartLatency = -0.1;
  d.vsChannel = std::move(vsChannel);
  return d;
}

// A complete SVG document with drawing in it.
void ExpectSvg(const fs::path& p) {
  ASSERT_TRUE(fs::is_regular_file(p)) << p;
  const std::string s = ReadAll(p);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // "starts with" test.
  EXPECT_EQ(s.rfind("<?xml", 0), 0u) << p;
  EXPECT_NE(s.find("<svg"), std::string::npos) << p;
  EXPECT_NE(s.find("width=\"1200pt\" height=\"800pt\""), std::string::npos) << p;
  EXPECT_NE(s.find("<path"), std::string::npos) << p;
  const std::size_t iEnd = s.rfind("</svg>");
  ASSERT_NE(iEnd, std::string::npos) << p;
  // The 6 steps over "</svg>" itself. Blanks and line ends may follow it, and anything else, such
  // as a second document, fails.
  EXPECT_EQ(s.find_first_not_of(" \r\n", iEnd + 6), std::string::npos) << p;
}

// Each test gets its own folder, which holds both the averages written by the helpers and the
// figures drawn from them. The helpers write nothing until called, so a test controls exactly
// which files a folder run will find.
class PlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps test processes running side by side apart, and the test name does the
    // same for tests within one process. The folder is cleared first because an interrupted run
    // with the same id may have left files that would upset the existence checks and counts.
    dir = fs::temp_directory_path() / ("ervm_plot_" + std::to_string(getpid())) / info->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // This removes the folder of the whole process, one level above dir, so that no empty parent
  // stays behind. It relies on the tests of one process running one after another; the next SetUp
  // creates the parent again.
  void TearDown() override { fs::remove_all(dir.parent_path()); }

  // A first-order kernel: 8 channels, -40..156 ms at 250 Hz, Cz largest.
  std::string WriteKernel(const std::string& sName, bool bBinary = true) {
    const char* names[] = {"Fz", "Cz", "Pz", "C3", "C4", "O1", "O2", "Oz"};
    ecAvgWriter w;
    w.bBinary = bBinary;
    w.Initialize(8, 50, 250, -0.04f);
    for (int c = 0; c < 8; ++c) {
      w.psChannel[c] = names[c];
      for (int k = 0; k < 50; ++k) {
        const double t = -0.04 + k / 250.0;
        // A bell curve centred on 80 ms, which sample 30 hits exactly (-0.04 + 30 / 250 = 0.08).
        // Cz peaks at 5 and the others at 1 + 0.2c, at most 2.4 for Oz, so the order of the peaks
        // is never in doubt.
        w.p2fData[c][k] = static_cast<float>((c == 1 ? 5.0 : 1.0 + 0.2 * c) *
                                             std::exp(-std::pow((t - 0.08) / 0.02, 2)));
      }
    }
    const std::string sBase = (dir / sName).string();
    w.Write(sBase, false);
    // The header's name is the data file's full name plus a suffix, as in "k1.bin.vexa_hdr". Tests
    // cut or remove one of the pair on its own.
    return sBase + (bBinary ? ".bin" : ".txt") + ".vexa_hdr";
  }
  // One channel of a second-order kernel: a row per separation.
  std::string WriteSeparations(const std::string& sName) {
    ecAvgWriter w;
    w.Initialize(4, 40, 250, 0.0f);
    for (int s = 0; s < 4; ++s) {
      // The rows are named "100 ms", "150 ms", "200 ms" and "250 ms". Names of this form, in
      // increasing order, mark a file as a set of separations and earn it an additional image
      // figure in a folder run.
      w.psChannel[s] = std::to_string(100 + 50 * s) + " ms";
      for (int k = 0; k < 40; ++k)
        w.p2fData[s][k] = static_cast<float>(std::sin(0.2 * k) * (s + 1));
    }
    const std::string sBase = (dir / sName).string();
    w.Write(sBase, false);
    return sBase + ".bin.vexa_hdr";
  }

  fs::path dir;
};

TEST_F(PlotTest, AverageFileGivesAValidPngAndSvg) {
  const std::string sHeader = WriteKernel("run_Kernel01_A");
  std::vector<std::string> v = PlotAverageFile(sHeader, dir.string(), FigureFormat::kPng, "uV");
  // Both suffixes are dropped from the figure's name: "run_Kernel01_A.bin.vexa_hdr" becomes
  // "run_Kernel01_A.png".
  ASSERT_EQ(v, std::vector<std::string>{(dir / "run_Kernel01_A.png").string()});
  ExpectPng(v[0]);

  // The data file names the result as well as its header.
  v = PlotAverageFile((dir / "run_Kernel01_A.bin").string(), (dir / "svg").string(),
                      FigureFormat::kSvg, "");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], (dir / "svg" / "run_Kernel01_A.svg").string());
}

TEST_F(PlotTest, ResultsFolderGivesAFigurePerAverageAndImagesOfSeparations) {
  WriteKernel("k1");
  WriteKernel("k2_text", false);
  WriteSeparations("k12_Cz");
  // A continuous file set shares the header form but is no figure.
  {
    ecCntWriter cnt;
    cnt.EventList.SetSamplingRate(250);
    cnt.Initialize(2, 100, 250);
    cnt.Write((dir / "sim_SIM").string());
  }
  // A truncated data file is reported, and the others are still drawn.
  WriteKernel("broken");
  // Eight channels of 50 samples are 400 values, far more than 100 bytes can hold. The header
  // stays whole, so the folder run still takes the file up and fails only on its data.
  fs::resize_file(dir / "broken.bin", 100);

  std::ostringstream out, err;
  // One failed file is enough for a status of 1, although the other figures are drawn and listed.
  // No exception leaves the call for a single bad file.
  EXPECT_EQ(RunPlot(dir.string(), (dir / "fig").string(), "svg", "uV", out, err), 1);
  for (const char* s : {"k1.svg", "k2_text.svg", "k12_Cz.svg", "k12_Cz_image.svg"}) {
    ExpectSvg(dir / "fig" / s);
    EXPECT_NE(out.str().find((dir / "fig" / s).string()), std::string::npos) << "not listed: " << s;
  }
  EXPECT_FALSE(fs::exists(dir / "fig" / "broken.svg"));
  EXPECT_FALSE(fs::exists(dir / "fig" / "sim_SIM.svg"));
  EXPECT_EQ(err.str().find("sim_SIM"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("broken.bin.vexa_hdr"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("holds 100 bytes"), std::string::npos) << err.str();
  // Three line figures and one image. The count also catches surplus files, such as an image for a
  // kernel whose rows are not separations.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "fig"), fs::directory_iterator()), 4);

  // Without --out the figures go beside the files.
  fs::remove(dir / "broken.bin.vexa_hdr");
  // Only the header of the broken pair was removed. The remaining broken.bin must not count as a
  // result by itself, or the status would not be 0.
  std::ostringstream out2, err2;
  EXPECT_EQ(RunPlot(dir.string(), "", "png", "", out2, err2), 0) << err2.str();
  ExpectPng(dir / "k1.png");
  ExpectPng(dir / "k12_Cz_image.png");
}

TEST_F(PlotTest, ButterflyWithSignificanceMarksAndAwkwardNames) {
  LatencyFigureData d;
  d.sTitle = "#u raised? no: # is literal";
  d.sUnit = "\xC2\xB5V";
  d.nSamp = 100;
  d.dSampleRate = 500;
  d.dStartLatency = -0.05;
  // Names with PLplot's escape character, a control character and bytes
  // that are not UTF-8.
  d.vsChannel = {"#d", "A\tB", "\xFF\xFE", std::string(300, 'x')};
  // Values are stored channel after channel, nSamp for each, so sample k of channel c is at c *
  // nSamp + k. The missing value put at index 5 below therefore belongs to the first channel.
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 100; ++k)
      d.vfData.push_back(static_cast<float>((c + 1) * std::sin(0.1 * k)));
  d.vfData[5] = std::numeric_limits<float>::quiet_NaN();
  ButterflyOptions o;
  // One p-value per latency sample, shared by all channels. Samples 40 to 59 form a single
  // significant stretch, which at 500 Hz from -50 ms runs from 30 to 68 ms.
  o.vdPCorrected.assign(100, 0.5);
  for (int k = 40; k < 60; ++k) o.vdPCorrected[k] = 0.001;
  const fs::path marked = dir / "marked.png";
  PlotButterfly(d, o, marked.string(), FigureStyle{});
  ExpectPng(marked);
  const fs::path plain = dir / "plain.png";
  PlotButterfly(d, ButterflyOptions{}, plain.string(), FigureStyle{});
  ExpectPng(plain);
  EXPECT_NE(ReadAll(marked), ReadAll(plain));  // the marks are drawn

  o.vdPCorrected.resize(99);
  // FAIL returns from the test and throws nothing, so the handler sees only errors of the plot
  // itself. The file check after it shows that the lengths are compared before any output is left
  // behind.
  try {
    PlotButterfly(d, o, (dir / "bad.png").string(), FigureStyle{});
    FAIL() << "p-values of the wrong length accepted";
  } catch (const ecError& e) {
    EXPECT_NE(std::string(e.what()).find("99 p-values for 100 latency samples"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "bad.png"));
}

TEST_F(PlotTest, UnlabelledLinesLieWhereTheLabelledOnesAreDrawn) {
  // The channels' lines are drawn into the image directly, the named ones on
  // top. A nameless channel all but equal to the named one must vanish under
  // its wider line: the page is then nearly the same as with that channel
  // empty. The same channel later by 8 samples (about 20 pixels) shows, so
  // the comparison does see misplaced lines.
  constexpr int kSamp = 300;
  auto page = [&](int nDelay, bool bEmpty) {
    LatencyFigureData d = Latencies500Hz("placement", kSamp, {"named", "other"});
    for (int k = 0; k < kSamp; ++k) d.vfData.push_back(static_cast<float>(3 * std::sin(0.03 * k)));
    for (int k = 0; k < kSamp; ++k)
      d.vfData.push_back(bEmpty ? std::numeric_limits<float>::quiet_NaN()
                                : static_cast<float>(0.999 * 3 * std::sin(0.03 * (k - nDelay))));
    ButterflyOptions o;
    o.nLabelled = 1;
    const fs::path f = dir / "placement.png";
    PlotButterfly(d, o, f.string(), FigureStyle{});
    return ReadRgb(f);
  };
  const std::vector<unsigned char> empty = page(0, true);
  auto changed = [&](const std::vector<unsigned char>& v) {
    EXPECT_EQ(v.size(), empty.size());
    int n = 0;
    for (std::size_t i = 0; i + 2 < std::min(v.size(), empty.size()); i += 3)
      for (std::size_t b = i; b < i + 3; ++b)
        if (std::abs(int(v[b]) - int(empty[b])) > 40) {
          ++n;
          break;
        }
    return n;
  };
  EXPECT_LT(changed(page(0, false)), 20);
  EXPECT_GT(changed(page(8, false)), 500);
}

TEST_F(PlotTest, LinesDrawnIntoTheImageLieOnPLplotsCoordinates) {
  // The lines are drawn into the image, the axes and the zero line by PLplot:
  // a channel that is zero throughout must lie on PLplot's zero line. The
  // pixels the flat channel changes, in columns where the other channel is
  // far from zero, centre on the row of the zero line drawn without it.
  constexpr int kSamp = 300;
  int nWidth = 0, nHeight = 0;
  auto page = [&](bool bFlat) {
    LatencyFigureData d = Latencies500Hz("zero", kSamp, {"flat", "wave"});
    for (int k = 0; k < kSamp; ++k)
      d.vfData.push_back(bFlat ? 0.0f : std::numeric_limits<float>::quiet_NaN());
    for (int k = 0; k < kSamp; ++k) d.vfData.push_back(static_cast<float>(3 * std::sin(0.03 * k)));
    ButterflyOptions o;
    o.nLabelled = 0;
    const fs::path f = dir / "zero.png";
    PlotButterfly(d, o, f.string(), FigureStyle{});
    return ReadRgb(f, &nWidth, &nHeight);
  };
  const std::vector<unsigned char> without = page(false), with = page(true);
  ASSERT_EQ(without.size(), with.size());
  auto at = [&](const std::vector<unsigned char>& v, int row, int col) {
    return v.data() + 3 * (static_cast<std::size_t>(row) * nWidth + col);
  };
  int nColumns = 0;
  // Latency 200 ms (sample 150, the wave near -3), at about 45% of the page.
  for (int col = nWidth * 40 / 100; col < nWidth * 50 / 100; col += 7) {
    // The zero line: PLplot's dark grey, the darkest pixel of the column in
    // the middle of the plot (the frame, black, lies further out, and the
    // wave, lighter, far below).
    int r0 = -1, dark = 256;
    for (int r = nHeight / 4; r < nHeight * 2 / 3; ++r) {
      const unsigned char* p = at(without, r, col);
      if (p[0] == p[1] && p[1] == p[2] && p[0] < dark) {
        dark = p[0];
        r0 = r;
      }
    }
    ASSERT_GE(r0, 0);
    ASSERT_LT(dark, 160) << "no zero line in column " << col;
    double dSum = 0, dWeight = 0;
    for (int r = r0 - 12; r <= r0 + 12; ++r) {
      const unsigned char *a = at(without, r, col), *b = at(with, r, col);
      const int dChange = std::abs(int(a[0]) - int(b[0])) + std::abs(int(a[1]) - int(b[1])) +
                          std::abs(int(a[2]) - int(b[2]));
      dSum += dChange * double(r);
      dWeight += dChange;
    }
    ASSERT_GT(dWeight, 0) << "the flat channel drew nothing near row " << r0 << ", column " << col;
    EXPECT_NEAR(dSum / dWeight, r0, 1.0) << "column " << col;
    ++nColumns;
  }
  EXPECT_GE(nColumns, 5);
}

TEST_F(PlotTest, TickLabelsStandBesideTheFrameAndTheImageIsTheSameEveryTime) {
  // The text around the plot area is drawn while the lines go into the
  // image: the tick labels must be there, just outside the frame, and the
  // page must come out the same however the two interleave.
  constexpr int kSamp = 300;
  LatencyFigureData d = Latencies500Hz("labels", kSamp, {"a", "b", "c"});
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < kSamp; ++k)
      d.vfData.push_back(static_cast<float>((c + 1) * std::sin(0.02 * k)));
  int nWidth = 0, nHeight = 0;
  auto page = [&] {
    const fs::path f = dir / "labels.png";
    PlotButterfly(d, ButterflyOptions{}, f.string(), FigureStyle{});
    return ReadRgb(f, &nWidth, &nHeight);
  };
  const std::vector<unsigned char> px = page();
  auto dark = [&](int row, int col) {
    const unsigned char* p = px.data() + 3 * (static_cast<std::size_t>(row) * nWidth + col);
    return p[0] < 100 && p[1] < 100 && p[2] < 100;
  };
  // The frame: the column (left half) and the row (lower half) darkest
  // over most of their length.
  auto longest = [&](bool bColumn, int i) {
    int n = 0;
    for (int k = 0; k < (bColumn ? nHeight : nWidth); ++k) n += bColumn ? dark(k, i) : dark(i, k);
    return n;
  };
  int iLeft = 0, jBottom = 0;
  for (int i = 1; i < nWidth / 2; ++i)
    if (longest(true, i) > longest(true, iLeft)) iLeft = i;
  for (int j = nHeight / 2; j < nHeight; ++j)
    if (longest(false, j) > longest(false, jBottom)) jBottom = j;
  ASSERT_GT(longest(true, iLeft), nHeight / 2);
  ASSERT_GT(longest(false, jBottom), nWidth / 2);
  // Ink in the margins next to the frame: the numbers of the ticks.
  int nLeft = 0, nBelow = 0;
  for (int j = 0; j < jBottom; ++j)
    for (int i = std::max(0, iLeft - 60); i < iLeft - 4; ++i) nLeft += dark(j, i);
  for (int j = jBottom + 4; j < std::min(nHeight, jBottom + 30); ++j)
    for (int i = iLeft; i < nWidth; ++i) nBelow += dark(j, i);
  EXPECT_GT(nLeft, 100) << "no tick labels left of the frame";
  EXPECT_GT(nBelow, 100) << "no tick labels below the frame";
  for (int k = 0; k < 3; ++k) EXPECT_EQ(page(), px) << "drawing " << k + 2;
}

TEST_F(PlotTest, FlatOrMissingValuesStillGiveAFigure) {
  // One sample of value zero in both channels gives neither axis any extent, so the ranges cannot
  // come from the data alone. The second figure goes further and has no finite value at all.
  LatencyFigureData d;
  d.sTitle = "flat";
  d.nSamp = 1;
  d.dSampleRate = 100;
  d.vsChannel = {"a", "b"};
  d.vfData = {0.0f, 0.0f};
  PlotButterfly(d, ButterflyOptions{}, (dir / "flat.png").string(), FigureStyle{});
  ExpectPng(dir / "flat.png");
  d.vfData = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  PlotButterfly(d, ButterflyOptions{}, (dir / "nan.png").string(), FigureStyle{});
  ExpectPng(dir / "nan.png");
}

TEST_F(PlotTest, SurfaceAndConvergenceFigures) {
  SurfaceFigureData s;
  s.sTitle = "K12 at Cz";
  s.sUnit = "uV";
  s.vdSeparation = {0.05, 0.1, 0.2};  // irregular steps keep their places
  s.nSamp = 30;
  s.dSampleRate = 250;
  s.dStartLatency = -0.02;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 30; ++k) s.vfData.push_back(static_cast<float>(r - k * 0.1));
  PlotSurface(s, (dir / "surface.png").string(), FigureStyle{});
  ExpectPng(dir / "surface.png");
  PlotSurface(s, (dir / "surface.svg").string(), FigureStyle{FigureFormat::kSvg});
  ExpectSvg(dir / "surface.svg");

  // Separations must strictly increase; a repeated 0.05 would give a row of no height.
  s.vdSeparation = {0.05, 0.05, 0.2};
  EXPECT_THROW(PlotSurface(s, (dir / "bad.png").string(), FigureStyle{}), ecError);
  EXPECT_FALSE(fs::exists(dir / "bad.png"));

  ConvergenceFigureData c;
  c.sTitle = "Convergence";
  c.dCriterion = 0.01;
  c.vSeries = {{"A", {1.0, 0.2, 0.03, 0.004}}, {"B", {1.0, -1.0, 0.05, 0.008}}};
  PlotConvergence(c, (dir / "conv.png").string(), FigureStyle{FigureFormat::kPng, 900, 600});
  ExpectPng(dir / "conv.png", 900, 600);
  // Series B above also held a -1 but had usable values around it. Here nothing can be plotted,
  // which is an error and not an empty figure.
  c.vSeries = {{"A", {-1.0, std::numeric_limits<double>::quiet_NaN()}}};
  EXPECT_THROW(PlotConvergence(c, (dir / "none.png").string(), FigureStyle{}), ecError);
}

TEST_F(PlotTest, LabelledChannelsAreThoseOfGreatestPeak) {
  LatencyFigureData d;
  d.nSamp = 3;
  d.vsChannel = {"a", "b", "c", "d"};
  // Peaks are taken by absolute value: 2, 3, 5 and 3 for a to d. That ranks c first, then b before
  // d by row order, and asking for 10 yields just the 4 there are.
  d.vfData = {1, -2, 0, /**/ 0, 3, 0, /**/ -5, 0, 0, /**/ 0, 0, 3};
  EXPECT_EQ(LargestChannels(d, 2), (std::vector<int>{2, 1}));
  EXPECT_EQ(LargestChannels(d, 3), (std::vector<int>{2, 1, 3}));  // ties in row order
  EXPECT_EQ(LargestChannels(d, 10).size(), 4u);
  // Index 6 is the -5 of channel c. Without it c has only zeros left, so b leads with 3; a missing
  // value neither wins nor hides the rest of its row.
  d.vfData[6] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(LargestChannels(d, 1), (std::vector<int>{1}));

  // Runs are pairs of first and last index, both included. The 0.05 at index 5 is not below the
  // limit and so separates 4 from 6, and the run at 6 is closed by the end of the data.
  EXPECT_EQ(SignificantRuns({0.5, 0.01, 0.02, 0.5, 0.049, 0.05, 0.001}, 0.05),
            (std::vector<std::pair<int, int>>{{1, 2}, {4, 4}, {6, 6}}));
  EXPECT_TRUE(SignificantRuns({0.5, std::numeric_limits<double>::quiet_NaN()}, 0.05).empty());
}

TEST_F(PlotTest, SeparationRowsAreRecognisedByTheirNames) {
  struct Case {
    std::vector<std::string> vs;
    std::vector<double> vd;
  };
  // Expected values are in seconds, so "250 ms" gives 0.25. An empty list means the names are not
  // separations; a single name that does not fit rejects the whole set.
  const std::vector<Case> cases = {
      {{"100 ms", "250 ms", "400 ms"}, {0.1, 0.25, 0.4}},
      {{"0ms", "1ms"}, {0.0, 0.001}},
      {{"-20 ms", "30 ms"}, {-0.02, 0.03}},
      {{"100 ms"}, {}},            // one row is no surface
      {{"250 ms", "100 ms"}, {}},  // not increasing
      {{"Cz", "Pz"}, {}},
      {{"100 ms", "200 msx"}, {}},
      {{"100  ms", "200 ms"}, {}},
      {{"ms", "1 ms"}, {}},
      {{"99999999999 ms", "1 ms"}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<double> v = SeparationsFromChannelNames(c.vs);
    ASSERT_EQ(v.size(), c.vd.size()) << c.vs[0];
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_DOUBLE_EQ(v[i], c.vd[i]) << c.vs[0];
  }
}

TEST_F(PlotTest, FailuresNameTheFileAndLeaveNothing) {
  const std::string sHeader = WriteKernel("k");
  std::ostringstream out, err;
  // A wrong format, an empty folder or a missing path concerns the whole command and is thrown,
  // whereas one bad file among several in a folder only changes the status.
  try {
    RunPlot(sHeader, "", "pdf", "", out, err);
    FAIL() << "pdf accepted";
  } catch (const ecError& e) {
    EXPECT_NE(std::string(e.what()).find("\"pdf\" is not one of \"png\" and \"svg\""),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(ParseFigureFormat("SVG"), FigureFormat::kSvg);

  fs::create_directories(dir / "empty");
  try {
    RunPlot((dir / "empty").string(), "", "png", "", out, err);
    FAIL() << "empty folder accepted";
  } catch (const ecError& e) {
    EXPECT_NE(std::string(e.what()).find("no average files"), std::string::npos) << e.what();
  }
  EXPECT_THROW(RunPlot((dir / "missing.vexa_hdr").string(), "", "png", "", out, err), ecError);

  // An output folder that is a file.
  std::ofstream(dir / "afile") << "x";
  EXPECT_THROW(RunPlot(sHeader, (dir / "afile").string(), "png", "", out, err), ecError);

  // A figure that cannot be written names its file.
  LatencyFigureData d;
  d.nSamp = 2;
  d.dSampleRate = 100;
  d.vsChannel = {"a"};
  d.vfData = {1, 2};
  // PlotButterfly does not create the folders on the way to its file, so this path cannot be
  // opened.
  const std::string sBad = (dir / "no" / "such" / "folder" / "f.png").string();
  try {
    PlotButterfly(d, ButterflyOptions{}, sBad, FigureStyle{});
    FAIL() << "unwritable figure accepted";
  } catch (const ecError& e) {
    EXPECT_NE(std::string(e.what()).find(sBad + ": cannot be written"), std::string::npos)
        << e.what();
  }
  // A figure after a failed one is drawn as usual.
  PlotButterfly(d, ButterflyOptions{}, (dir / "after.png").string(), FigureStyle{});
  ExpectPng(dir / "after.png");
}

// A PNG that cannot be written whole (here: beyond the process's file size
// limit, as on a full disk) fails with its name and leaves no file behind.
TEST_F(PlotTest, APngCutShortFailsAndIsRemoved) {
  LatencyFigureData d;
  d.nSamp = 50;
  d.dSampleRate = 100;
  d.vsChannel = {"a", "b"};
  for (int i = 0; i < 100; ++i) d.vfData.push_back(static_cast<float>(std::sin(0.3 * i)));
  const std::string sFile = (dir / "cut.png").string();
  // The size limit holds for a whole process and could not be raised again without privileges, so
  // a child takes it and reports back through its exit code.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal ends a process that writes past its limit. Ignored, the write fails
    // with an error instead, as it would on a full disk, and the drawing code has to notice.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit r{2000, 2000};
    setrlimit(RLIMIT_FSIZE, &r);
    // Stays 1 if the call returns without an exception, that is, if the short file went
    // unreported.
    int code = 1;
    try {
      PlotButterfly(d, ButterflyOptions{}, sFile, FigureStyle{});
    } catch (const ecError& e) {
      const std::string s = e.what();
      code = s.find(sFile + ": ") != std::string::npos &&
                     s.find("disk full") != std::string::npos && !fs::exists(sFile)
                 ? 0
                 : 2;
    }
    // Leaves at once, without returning into the test framework. Otherwise the child would run
    // TearDown and delete the folder the parent is still using, and then go on with the remaining
    // tests.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code means something only if the child ended normally; a child killed by a signal
  // fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure reported, 2: wrong message or file left";
  EXPECT_FALSE(fs::exists(sFile));
}

TEST_F(PlotTest, CommandLineDrawsTheFigure) {
  const std::string sHeader = WriteKernel("cli");
  const std::string sLog = (dir / "log.txt").string();
  // Standard error is joined to the log after standard output has been sent there, so both streams
  // end up in the file and can be shown when the command fails.
  const std::string sCmd = std::string(ERVM_BINARY) + " plot " + sHeader +
                           " --format svg --unit uV --out " + (dir / "out").string() + " > " +
                           sLog + " 2>&1";
  EXPECT_EQ(std::system(sCmd.c_str()), 0) << ReadAll(sLog);
  ExpectSvg(dir / "out" / "cli.svg");
  EXPECT_NE(std::system((std::string(ERVM_BINARY) + " plot " + (dir / "none").string() + " > " +
                         sLog + " 2>&1")
                            .c_str()),
            0);
  // The second command overwrote the log, so the message found here can only come from the missing
  // path.
  EXPECT_NE(ReadAll(sLog).find("no such file or folder"), std::string::npos) << ReadAll(sLog);
}

// Whether this process has mapped the figure module or PLplot.
bool FiguresMapped() {
  std::ifstream f("/proc/self/maps");
  for (std::string l; std::getline(f, l);)
    if (l.find("ervm_figures.so") != std::string::npos || l.find("libplplot") != std::string::npos)
      return true;
  return false;
}

// The figure module is opened by the first figure, not at the start nor by
// what needs no drawing. Checked in a process of its own (the test below),
// where no figure has been drawn yet.
TEST(FiguresInFreshProcess, DISABLED_TheModuleIsOpenedByTheFirstFigure) {
  ASSERT_FALSE(FiguresMapped()) << "mapped at start";
  EXPECT_EQ(ParseFigureFormat("SVG"), FigureFormat::kSvg);
  EXPECT_EQ(SignificantRuns({0.5, 0.01, 0.02, 0.5}, 0.05),
            (std::vector<std::pair<int, int>>{{1, 2}}));
  EXPECT_FALSE(FiguresMapped()) << "mapped for what needs no drawing";
  const fs::path dir = fs::temp_directory_path() / ("ervm_fresh_" + std::to_string(getpid()));
  fs::create_directories(dir);
  ConvergenceFigureData c;
  c.sTitle = "Convergence";
  c.vSeries = {{"A", {1.0, 0.1, 0.01}}};
  PlotConvergence(c, (dir / "conv.png").string(), FigureStyle{});
  EXPECT_TRUE(FiguresMapped()) << "a figure was drawn without the module";
  ExpectPng(dir / "conv.png");
  fs::remove_all(dir);
}

TEST(Figures, TheModuleIsOpenedByTheFirstFigure) {
  ExpectPassInFreshProcess("FiguresInFreshProcess.*");
}

// The program itself starts without PLplot and cairo: the dynamic loader,
// asked to tell, names the C library it starts with and neither of those.
TEST(Figures, TheProgramStartsWithoutTheFigureLibraries) {
  const fs::path log =
      fs::temp_directory_path() / ("ervm_libs_" + std::to_string(getpid()) + ".txt");
  const std::string sCmd =
      "LD_DEBUG=libs " + std::string(ERVM_BINARY) + " --help > " + log.string() + " 2>&1";
  EXPECT_EQ(std::system(sCmd.c_str()), 0) << ReadAll(log);
  const std::string s = ReadAll(log);
  fs::remove(log);
  EXPECT_NE(s.find("libc.so"), std::string::npos) << "the loader said nothing:\n" << s;
  EXPECT_EQ(s.find("libplplot"), std::string::npos) << s;
  EXPECT_EQ(s.find("libcairo"), std::string::npos) << s;
}

}  // namespace
