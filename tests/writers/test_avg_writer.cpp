/*
 * Drives an ecAvgWriter through its public fields and methods and compares the outcome with exact
 * bytes, exact error texts or separately computed numbers. Initialize gives the writer its layout,
 * channel names and a channels-by-samples matrix; the tests then fill p2fData, and Write turns
 * that state into a data file plus header, or a lone variance file, under a path prefix. File
 * tests work in a scratch folder that disappears with its TempDir object. Other tests cover who
 * owns the matrix, detrending with baseline removal, the compatibility check, correlation across
 * channels and the cleaning of name parts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "host/ecRunData.h"
#include "writers/ecAvgWriter.h"
#include "writers/ecTestFiles.h"

using ectest::ErrorOf;
using ectest::Exists;
using ectest::FloatsLE;
using ectest::ReadAll;

namespace {

// 2 channels x 3 samples, rate 250, start -0.1, named Fz and Cz.
void MakeSmall(ecAvgWriter& w) {
  // Initialize has to come first: it allocates the matrix and numbers the channels, so names or
  // data stored earlier would have nowhere to go or be replaced. bBinary is left alone, so a
  // caller picks the format separately.
  w.Initialize(2, 3, 250.0f, -0.1f);
  w.psChannel[0] = "Fz";
  w.psChannel[1] = "Cz";
  // Six distinct values make swapped rows or columns visible, and 12345.678 has more digits than
  // the text format keeps.
  const float v[2][3] = {{1.5f, -2.0f, 0.25f}, {1e-3f, 12345.678f, -7.0f}};
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) w.p2fData[c][k] = v[c][k];
}

// Layout, rate and channel names are fixed to what MakeSmall sets, so this text fits that fixture
// alone. sData is the full path of the data file including its suffix, because the header repeats
// the path as it was given to Write.
std::string ExpectedHeader(const std::string& sData, const char* sFormat) {
  return "<VEXA_Header>\n"
         "<DataFileName>" +
         sData +
         "</DataFileName>\n"
         "<DataDomain>TimeDomain</DataDomain>\n"
         "<DataFormat>" +
         std::string(sFormat) +
         "</DataFormat>\n"
         "<MatrixOrientation>Trace_Mode</MatrixOrientation>\n"
         "<NumChans>2</NumChans>\n"
         "<SampleRate>250</SampleRate>\n"
         "<RunType>SingleEpoch</RunType>\n"
         "<NumSlices>3</NumSlices>\n"
         "<PreStim>-0.1</PreStim>\n"
         "<NumTrials>1</NumTrials>\n"
         "<DataType>EvokedPotential</DataType>\n"
         "<PValues>NA</PValues>\n"
         "<ChannelList>\n"
         "<Channel><Name>Fz</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"
         "<Channel><Name>Cz</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"
         "</ChannelList>\n"
         "</VEXA_Header>\n";
}

// Least-squares line through y[0..n-1] over the indices, subtracted.
std::vector<double> Detrended(const std::vector<double>& y) {
  // Needs at least two samples, since with one the slope's denominator is zero.
  const int n = static_cast<int>(y.size());
  double st = 0, sy = 0, stt = 0, sty = 0;
  for (int k = 0; k < n; ++k) {
    st += k;
    sy += y[k];
    stt += double(k) * k;
    sty += k * y[k];
  }
  // Closed-form normal equations with the index as abscissa. For y = k^2 and n = 5: st = 10, sy =
  // 30, stt = 30, sty = 100, so b = (500 - 300) / (150 - 100) = 4 and a = (30 - 40) / 5 = -2.
  const double b = (n * sty - st * sy) / (n * stt - st * st);
  const double a = (sy - b * st) / n;
  std::vector<double> r(y.size());
  for (int k = 0; k < n; ++k) r[k] = y[k] - (a + b * k);
  return r;
}

// Whether a file (or a link, even one whose target is gone) is at sPath.
bool Present(const std::string& sPath) {
  // symlink_status looks at the link itself, whereas Exists follows it and reports on the target.
  return std::filesystem::exists(std::filesystem::symlink_status(sPath));
}

}  // namespace

TEST(AvgWriter, BinaryWriteCreatesDataAndHeaderByteForByte) {
  ectest::TempDir dir;
  ecAvgWriter w;
  MakeSmall(w);
  const std::string K = dir / "K";
  w.Write(K, false);
  // Rows follow one another, channel 0 complete before channel 1, with no padding: 6 values of 4
  // bytes make the 24 bytes checked next.
  EXPECT_EQ(ReadAll(K + ".bin"), FloatsLE({1.5f, -2.0f, 0.25f, 1e-3f, 12345.678f, -7.0f}));
  EXPECT_EQ(ReadAll(K + ".bin").size(), 24u);
  EXPECT_EQ(ReadAll(K + ".bin.vexa_hdr"), ExpectedHeader(K + ".bin", "Float"));
  EXPECT_FALSE(Exists(K + ".txt"));
}

TEST(AvgWriter, VarianceWriteCreatesOnlyTheVarFile) {
  ectest::TempDir dir;
  ecAvgWriter w;
  MakeSmall(w);
  const std::string K = dir / "K";
  // The second argument selects the variance file. It gets the same matrix bytes but no header,
  // and an average already stored under the prefix would keep its own files.
  w.Write(K, true);
  EXPECT_EQ(ReadAll(K + ".bin.var"), FloatsLE({1.5f, -2.0f, 0.25f, 1e-3f, 12345.678f, -7.0f}));
  EXPECT_FALSE(Exists(K + ".bin"));
  EXPECT_FALSE(Exists(K + ".bin.vexa_hdr"));
  EXPECT_FALSE(Exists(K + ".bin.var.vexa_hdr"));
}

TEST(AvgWriter, TextWriteHasOneLinePerChannelOfSixteenCharacterFields) {
  ectest::TempDir dir;
  ecAvgWriter w;
  MakeSmall(w);
  // Write reads this flag when called, so changing it after Initialize is enough to switch to
  // text.
  w.bBinary = false;
  const std::string K = dir / "K";
  w.Write(K, false);
  // A field is the number right-aligned in 15 characters followed by a space, which leaves a blank
  // before the line end. Six decimals turn 12345.678 into 1.234568e+04.
  EXPECT_EQ(ReadAll(K + ".txt"),
            "   1.500000e+00   -2.000000e+00    2.500000e-01 \n"
            "   1.000000e-03    1.234568e+04   -7.000000e+00 \n");
  EXPECT_EQ(ReadAll(K + ".txt.vexa_hdr"), ExpectedHeader(K + ".txt", "ASCII"));
  EXPECT_FALSE(Exists(K + ".bin"));
}

TEST(AvgWriter, HeaderFloatsUseSixSignificantDigits) {
  ectest::TempDir dir;
  ecAvgWriter w;
  // 1000/3 is cut to 333.333 and the start to -0.123457. No name is assigned, so the header must
  // show the default name 1.
  w.Initialize(1, 2, 1000.0f / 3.0f, -0.123456789f);
  w.Write(dir / "R", false);
  const std::string h = ReadAll(dir / "R.bin.vexa_hdr");
  EXPECT_NE(h.find("<SampleRate>333.333</SampleRate>\n"), std::string::npos);
  EXPECT_NE(h.find("<PreStim>-0.123457</PreStim>\n"), std::string::npos);
  EXPECT_NE(h.find("<Channel><Name>1</Name>"), std::string::npos);
}

TEST(AvgWriter, NamesThatWouldBreakTheHeaderAreWrittenAsEntities) {
  ectest::TempDir dir;
  ecAvgWriter w;
  w.Initialize(1, 2, 250.0f, 0.0f);
  // Written raw, this name would close its Name element early. The ampersand must not be escaped
  // after the brackets, or &lt; would come out as &amp;lt;.
  w.psChannel[0] = "a</Name>&b";
  w.Write(dir / "E", false);
  EXPECT_NE(ReadAll(dir / "E.bin.vexa_hdr").find("<Name>a&lt;/Name&gt;&amp;b</Name>"),
            std::string::npos);
}

TEST(AvgWriter, UnopenableHeaderIsReported) {
  ectest::TempDir dir;
  ecAvgWriter w;
  MakeSmall(w);
  // The folder "missing" is not created, so neither file can be opened. The error names the
  // header, which shows that it is opened before the data file.
  const std::string K = dir / "missing/K";
  EXPECT_EQ(ErrorOf([&] { w.Write(K, false); }),
            "[ecAvgWriter::Write] Unable to open for write " + K + ".bin.vexa_hdr");
}

TEST(AvgWriter, UnopenableDataFileIsReportedAndTheHeaderStays) {
  ectest::TempDir dir;
  ecAvgWriter w;
  MakeSmall(w);
  const std::string K = dir / "K";
  std::filesystem::create_directory(K + ".bin");  // a folder cannot be opened as a file
  EXPECT_EQ(ErrorOf([&] { w.Write(K, false); }),
            "[ecAvgWriter::Write] Write access failed for " + K + ".bin");
  // A data file that cannot be opened leaves the finished header behind, unlike a write that fails
  // midway, where the whole result is removed.
  EXPECT_TRUE(Exists(K + ".bin.vexa_hdr"));
}

// "/dev/full" opens but fails every write with ENOSPC, as a full disk does:
// linked in as one file of a result, it makes that file's write fail. The
// error names the file, and no part of the result stays behind.
TEST(AvgWriter, FailedWritesAreReportedAndLeaveNoPartOfTheResult) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* name;
    bool bBinary, bVariance;
    int nSamp;             // large: the data fail while written, small: when closed
    const char* sFailing;  // the file that is /dev/full
  };
  // With 3 samples the binary data are 24 bytes and fit in a stream buffer, so the failure shows
  // up at the flush. With 100000 samples they are 800000 bytes, and the text case with 20000
  // samples has 640000 bytes of fields, so writing itself runs into the error.
  const Case cases[] = {
      {"header", true, false, 3, ".bin.vexa_hdr"},
      {"text header", false, false, 3, ".txt.vexa_hdr"},
      {"binary data, buffered", true, false, 3, ".bin"},
      {"binary data, one large block", true, false, 100000, ".bin"},
      {"text data, buffered", false, false, 3, ".txt"},
      {"text data, many lines", false, false, 20000, ".txt"},
      {"variance", true, true, 100000, ".bin.var"},
  };
  // Taken from the library rather than spelled out, so the comparison follows the platform's
  // wording for ENOSPC.
  const std::string sFull = std::generic_category().message(ENOSPC);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ectest::TempDir dir;
    ecAvgWriter w;
    // Set before Initialize here, so the text cases also depend on Initialize keeping the flag.
    w.bBinary = c.bBinary;
    w.Initialize(2, c.nSamp, 250.0f, -0.1f);
    const std::string K = dir / "K";
    // The link must exist before Write, which then opens the device through the ordinary file
    // name.
    std::filesystem::create_symlink("/dev/full", K + c.sFailing);
    EXPECT_EQ(ErrorOf([&] { w.Write(K, c.bVariance); }),
              "[ecAvgWriter::Write] " + K + c.sFailing + ": cannot write (" + sFull + ")");
    // Checks the other names as well as the failing one: when the data fail, a header already
    // written has to go too. Present is used so that a leftover link counts as a file.
    for (const char* s : {".bin", ".bin.vexa_hdr", ".txt", ".txt.vexa_hdr", ".bin.var"})
      EXPECT_FALSE(Present(K + s)) << s;
  }
  // Cleaning up must remove the link and not the device it points to.
  EXPECT_TRUE(Exists("/dev/full"));
}

TEST(AvgWriter, InitializeRejectsBadSizesAndRates) {
  // NaN compares false with everything, so a plain samplerate<=0 test would let it through; the
  // check has to refuse it as well.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int nchan, nsamp;
    float rate;
  } cases[] = {{0, 3, 250.0f}, {2, 0, 250.0f},  {-1, 3, 250.0f},
               {2, 3, 0.0f},   {2, 3, -250.0f}, {2, 3, nan}};
  for (const Case& c : cases) {
    ecAvgWriter w;
    EXPECT_EQ(ErrorOf([&] { w.Initialize(c.nchan, c.nsamp, c.rate, 0.0f); }),
              "[ecAvgWriter::Initialize] Technical error (nchan<1 || nsamp<1 || samplerate<=0)")
        << c.nchan << " " << c.nsamp << " " << c.rate;
  }
}

TEST(AvgWriter, InitializeAllocatesZerosAndNumbersTheChannels) {
  ecAvgWriter w;
  w.Initialize(3, 4, 500.0f, -0.2f);
  EXPECT_EQ(w.nChan, 3);
  EXPECT_EQ(w.nSamp, 4);
  EXPECT_FLOAT_EQ(w.fSampRate, 500.0f);
  EXPECT_FLOAT_EQ(w.fStartLat, -0.2f);
  EXPECT_EQ(w.psChannel[0], "1");
  EXPECT_EQ(w.psChannel[2], "3");
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(w.p2fData[c][k], 0.0f);
  // Row pointers step by nSamp, here 4, so p2fData[0] can be used as the start of the whole
  // matrix.
  EXPECT_EQ(w.p2fData[1], w.p2fData[0] + 4);  // one contiguous block
  // Re-initializing releases the earlier arrays (the sanitizer run checks it).
  w.Initialize(1, 2, 250.0f, 0.0f);
  EXPECT_EQ(w.nChan, 1);
}

TEST(AvgWriter, InitializeFromAnAverageTakesLayoutNamesAndData) {
  ecAverage<float> avg;
  // The third argument is the sampling interval in seconds: 0.004 gives the 250 Hz expected below.
  avg.Initialize(2, 3, 0.004, -0.1);
  for (int c = 0; c < 2; ++c) {
    // s is a local object, so the new label reaches the average only through SetRowLabeledState.
    ecLabeledState s = avg.WorkingData.GetRowLabeledState(c);
    s.SetLabel(c == 0 ? "O1" : "O2");
    avg.WorkingData.SetRowLabeledState(c, s);
    // The value encodes its position: channel 1, sample 2 holds 12.
    for (int k = 0; k < 3; ++k) avg.WorkingData[c][k] = static_cast<float>(10 * c + k);
  }
  ecAvgWriter w;
  w.Initialize(&avg, true);
  EXPECT_EQ(w.nChan, 2);
  EXPECT_EQ(w.nSamp, 3);
  EXPECT_FLOAT_EQ(w.fSampRate, 250.0f);
  EXPECT_FLOAT_EQ(w.fStartLat, -0.1f);
  EXPECT_EQ(w.psChannel[1], "O2");
  EXPECT_EQ(w.p2fData[1][2], 12.0f);

  ecAvgWriter w2;
  // With false the layout and names are still taken over, but the matrix stays at zero.
  w2.Initialize(&avg, false);
  EXPECT_EQ(w2.psChannel[0], "O1");
  EXPECT_EQ(w2.p2fData[1][2], 0.0f);
}

TEST(AvgWriter, InitializeFromAContinuousRunIsRefused) {
  ecContinuous<float> cnt;
  ecAvgWriter w;
  EXPECT_EQ(ErrorOf([&] { w.Initialize(&cnt, true); }),
            "[ecAvgWriter::Initialize] Time series must be an average.");
  // A null pointer gets the same message as a series of the wrong kind.
  EXPECT_EQ(ErrorOf([&] { w.Initialize(nullptr, true); }),
            "[ecAvgWriter::Initialize] Time series must be an average.");
}

TEST(AvgWriter, SetExternDataNullReleasesTheOwnMatrixAndThrows) {
  ecAvgWriter w;
  w.Initialize(2, 3, 250.0f, 0.0f);
  // The old matrix is released before the throw, so the writer must be left with a null pointer
  // and the extern flag off. Otherwise the next Initialize or the destructor would work on freed
  // memory.
  EXPECT_EQ(ErrorOf([&] { w.SetExternData(nullptr); }),
            "[ecAvgWriter::SetExternData] Technical error (p2fData == NULL)");
  EXPECT_EQ(w.p2fData, nullptr);
  EXPECT_FALSE(w.bExternData);
  w.Initialize(2, 3, 250.0f, 0.0f);  // owns a matrix again
  EXPECT_NE(w.p2fData, nullptr);
}

TEST(AvgWriter, ExternDataIsWrittenAndNeverReleased) {
  ectest::TempDir dir;
  // The block lives on the stack, so releasing it by mistake would be an invalid free.
  float block[6] = {1, 2, 3, 4, 5, 6};
  float* rows[2] = {block, block + 3};
  {
    ecAvgWriter w;
    w.Initialize(2, 3, 250.0f, 0.0f);
    w.SetExternData(rows);
    EXPECT_TRUE(w.bExternData);
    w.Write(dir / "X", false);
    // Initialize keeps using the caller's matrix.
    w.Initialize(2, 3, 250.0f, 0.0f);
    EXPECT_EQ(w.p2fData, rows);
  }  // the destructor must leave the caller's block alone
  EXPECT_EQ(ReadAll(dir / "X.bin"), FloatsLE({1, 2, 3, 4, 5, 6}));
  // Also shows that the second Initialize did not zero the caller's values, as it does with a
  // matrix of its own.
  EXPECT_EQ(block[5], 6.0f);
}

TEST(AvgWriter, DetrendAndBaselineUsesThePreStimulusSamples) {
  // fStartLat -0.1 at 250 Hz: 25 baseline samples. With fStartLat 0 only the trend goes.
  const int n = 60;
  std::vector<double> y(n);
  // The step of 2 over the first 25 samples and the sine are not removed by a straight line, so
  // the baseline mean of the residuals stays well away from zero.
  for (int k = 0; k < n; ++k) y[k] = 3.0 + 0.5 * k + (k < 25 ? 2.0 : 0.0) + std::sin(0.3 * k);
  const std::vector<double> r = Detrended(y);
  for (float fStart : {-0.1f, 0.0f}) {
    ecAvgWriter w;
    w.Initialize(2, n, 250.0f, fStart);
    for (int k = 0; k < n; ++k) {
      w.p2fData[0][k] = static_cast<float>(y[k]);
      // The mirrored channel must give the mirrored result, which fails if the fit or the baseline
      // is shared between channels.
      w.p2fData[1][k] = static_cast<float>(-y[k]);
    }
    w.DetrendAndBaseline();
    double base = 0;
    if (fStart < 0) {
      // The mean is taken from the detrended values, not the raw ones: the line is fitted over the
      // full 60 samples first, then the pre-stimulus mean is subtracted.
      for (int k = 0; k < 25; ++k) base += r[k];
      base /= 25;
    }
    if (fStart < 0) {
      ASSERT_GT(std::fabs(base), 0.1);  // the baseline matters in this fixture
    }
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(w.p2fData[0][k], r[k] - base, 1e-4) << fStart << " " << k;
      EXPECT_NEAR(w.p2fData[1][k], -(r[k] - base), 1e-4) << fStart << " " << k;
    }
  }
}

TEST(AvgWriter, DetrendAndBaselineLimitsTheBaselineToTheEpoch) {
  ecAvgWriter w;
  // Without the limit the mean would read 245 values past the end of the row.
  w.Initialize(1, 5, 250.0f, -1.0f);  // 250 pre-stimulus samples requested, 5 exist
  for (int k = 0; k < 5; ++k) w.p2fData[0][k] = static_cast<float>(k * k);
  w.DetrendAndBaseline();
  double sum = 0;
  for (int k = 0; k < 5; ++k) sum += w.p2fData[0][k];
  EXPECT_NEAR(sum, 0.0, 1e-4);
  EXPECT_NEAR(w.p2fData[0][0], 2.0, 1e-4);  // k^2 minus its line 4k - 2; the residuals' mean is 0
}

TEST(AvgWriter, CompatibilityComparesRatesInWholeHertz) {
  // Rates are rounded, not truncated or compared by distance: 249.7 and 250.6 become 250 and 251
  // and differ, while 250.2 and 249.6 both become 250. Truncation would give 250 and 249 for the
  // second pair.
  struct Case {
    float a, b;
    bool compatible;
  } cases[] = {{249.7f, 250.6f, false},
               {250.2f, 249.6f, true},
               {250.0f, 250.0f, true},
               {500.0f, 250.0f, false}};
  for (const Case& c : cases) {
    ecAvgWriter x, y;
    x.Initialize(3, 4, c.a, -0.1f);
    y.Initialize(3, 4, c.b, -0.1f);
    EXPECT_EQ(x.IsCompatible(y), c.compatible) << c.a << " " << c.b;
  }
}

TEST(AvgWriter, CompatibilityNeedsSameLayoutAndNames) {
  ecAvgWriter x;
  x.Initialize(3, 4, 250.0f, -0.1f);
  // Starts from a writer equal to x, applies one change and tells whether compatibility is lost.
  // The empty change at the end is the control, proving that the other results come from their
  // changes.
  auto differs = [&](auto change) {
    ecAvgWriter y;
    y.Initialize(3, 4, 250.0f, -0.1f);
    change(y);
    return !x.IsCompatible(y);
  };
  EXPECT_TRUE(differs([](ecAvgWriter& y) { y.fStartLat = -0.2f; }));
  EXPECT_TRUE(differs([](ecAvgWriter& y) { y.Initialize(4, 4, 250.0f, -0.1f); }));
  EXPECT_TRUE(differs([](ecAvgWriter& y) { y.Initialize(3, 5, 250.0f, -0.1f); }));
  EXPECT_TRUE(differs([](ecAvgWriter& y) { y.psChannel[2] = "Pz"; }));
  EXPECT_FALSE(differs([](ecAvgWriter&) {}));
}

TEST(AvgWriter, CorrelationAcrossChannelsPerSample) {
  // A sample is one correlation over the channels, so the four columns hold four independent
  // cases, each with four value pairs.
  const int n = 4;
  ecAvgWriter x, y, out;
  x.Initialize(n, 4, 250.0f, 0.0f);
  y.Initialize(n, 4, 250.0f, 0.0f);
  const float xv[n] = {1, 2, 4, 7}, yv[n] = {0.5f, -1, 3, 2};
  for (int c = 0; c < n; ++c) {
    x.p2fData[c][0] = xv[c];
    y.p2fData[c][0] = 2 * xv[c] + 1;  // r = 1
    x.p2fData[c][1] = xv[c];
    y.p2fData[c][1] = -xv[c];  // r = -1
    x.p2fData[c][2] = 5;       // constant: r = 0
    y.p2fData[c][2] = yv[c];
    x.p2fData[c][3] = xv[c];
    y.p2fData[c][3] = yv[c];
  }
  x.CompareMC_Correlate(y, out);
  ASSERT_EQ(out.nChan, 1);
  ASSERT_EQ(out.nSamp, 4);
  EXPECT_EQ(out.psChannel[0], "corr");
  EXPECT_NEAR(out.p2fData[0][0], 1.0, 1e-6);
  EXPECT_NEAR(out.p2fData[0][1], -1.0, 1e-6);
  // A constant column has zero variance, and the quotient would be 0/0. The exact comparison
  // demands 0 and would fail on NaN.
  EXPECT_EQ(out.p2fData[0][2], 0.0f);
  // Pearson's r of (1,2,4,7) and (0.5,-1,3,2), worked out by hand.
  double mx = 3.5, my = 1.125, sxy = 0, sxx = 0, syy = 0;
  for (int c = 0; c < n; ++c) {
    sxy += (xv[c] - mx) * (yv[c] - my);
    sxx += (xv[c] - mx) * (xv[c] - mx);
    syy += (yv[c] - my) * (yv[c] - my);
  }
  // Here sxy = 8.75, sxx = 21 and syy = 9.1875, so r is about 0.63.
  EXPECT_NEAR(out.p2fData[0][3], sxy / std::sqrt(sxx * syy), 1e-6);
}

TEST(AvgWriter, CorrelationRefusesTooFewChannelsAndIncompatibleData) {
  ecAvgWriter a, b, out;
  a.Initialize(2, 3, 250.0f, 0.0f);
  b.Initialize(2, 3, 250.0f, 0.0f);
  EXPECT_EQ(ErrorOf([&] { a.CompareMC_Correlate(b, out); }),
            "[cAvgWriter::CompareMC_Correlate] Fewer than 3 channels");
  // Now the data have too few channels and also differ in length. The incompatibility is what gets
  // reported, so that check runs before the channel count.
  b.Initialize(2, 4, 250.0f, 0.0f);
  EXPECT_EQ(ErrorOf([&] { a.CompareMC_Correlate(b, out); }),
            "[cAvgWriter::CompareMC_Correlate] Incompatible comparison data");
}

TEST(AvgWriter, SafeNamePartKeepsNamesInsideTheFolder) {
  // Slashes, backslashes and the tab become underscores. Dots are replaced when the whole name is
  // "." or "..", which would refer to a folder; in "../x" the slash alone is replaced, as ".._x"
  // is an ordinary file name.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"P300", "P300"},
               {"a/b", "a_b"},
               {"..", "__"},
               {".", "_"},
               {"../x", ".._x"},
               {"a\\b", "a_b"},
               {"tab\there", "tab_here"},
               {"v1.2", "v1.2"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(ecAvgWriter::SafeNamePart(c.in), c.out) << c.in;
}
