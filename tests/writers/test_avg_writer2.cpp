/*
 * Drives ecAvgWriter2, which holds one channel-by-sample slice of averages per event separation,
 * through real files in a temporary directory. A typical test calls Initialize, which sizes the
 * arrays, then sets the separations in pfSigma and the values in p3fData, calls Write and compares
 * the bytes and header text read back. The number of separations and channels decides how the
 * output is split into files, and the labels made from pfSigma become file suffixes or channel
 * names. Further tests cover the size checks, the baseline correction borrowed from the average
 * writer, and the correlation between two writers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "writers/ecAvgWriter2.h"
#include "writers/ecTestFiles.h"

using ectest::ErrorOf;
using ectest::Exists;
using ectest::FloatsLE;
using ectest::ReadAll;

namespace {
// Fills slice s, channel c, sample k with a value that identifies it.
void Fill(ecAvgWriter2& w) {
  // Slice 2, channel 1, sample 3 gets 2013. The values stay distinct while there are at most 10
  // samples and 100 channels, which a larger test would have to respect.
  for (int s = 0; s < w.nSigma; ++s)
    for (int c = 0; c < w.nChan; ++c)
      for (int k = 0; k < w.nSamp; ++k)
        w.p3fData[s][c][k] = static_cast<float>(1000 * s + 10 * c + k);
}
std::string SliceBytes(const ecAvgWriter2& w, int s) {
  // Copies a whole slice through its first row pointer, so it relies on the channel rows of a
  // slice lying one after another in memory. The factor 4 is the size of a float in the file.
  std::string r(static_cast<std::size_t>(w.nChan) * w.nSamp * 4, '\0');
  std::memcpy(r.data(), w.p3fData[s][0], r.size());  // the test machine is little-endian
  return r;
}
}  // namespace

TEST(AvgWriter2, EverySeparationBecomesOneAverageFile) {
  ectest::TempDir dir;
  ecAvgWriter2 w;
  w.Initialize(3, 32, 4, 250.0f, -0.1f);
  w.pfSigma[0] = 0.1f;
  w.pfSigma[1] = 0.25f;
  w.pfSigma[2] = 0.4f;
  Fill(w);
  const std::string K = dir / "K";
  w.Write(K);
  const char* labels[] = {"100ms", "250ms", "400ms"};
  for (int s = 0; s < 3; ++s) {
    // The suffix goes before ".bin", and the header name is the full data file name plus
    // ".vexa_hdr", so each separation has its own pair of files.
    const std::string D = K + "_" + labels[s] + ".bin";
    ASSERT_TRUE(Exists(D + ".vexa_hdr")) << D;
    EXPECT_EQ(ReadAll(D), SliceBytes(w, s)) << D;
    const std::string h = ReadAll(D + ".vexa_hdr");
    EXPECT_NE(h.find("<DataFileName>" + D + "</DataFileName>"), std::string::npos);
    EXPECT_NE(h.find("<NumChans>32</NumChans>"), std::string::npos);
    // The test sets no channel names, so this is the default one: names count from 1 and the last
    // of 32 channels is "32".
    EXPECT_NE(h.find("<Channel><Name>32</Name>"), std::string::npos);
  }
  // With several separations and several channels, no file may appear under the bare base name.
  EXPECT_FALSE(Exists(K + ".bin"));
}

TEST(AvgWriter2, ASingleSeparationIsWrittenUnderTheBaseName) {
  ectest::TempDir dir;
  ecAvgWriter2 w;
  w.Initialize(1, 32, 3, 250.0f, 0.0f);
  // The separation has a label, 250ms, but with one slice there is nothing to tell apart, so the
  // label must not reach the file name.
  w.pfSigma[0] = 0.25f;
  Fill(w);
  const std::string K = dir / "K";
  w.Write(K);
  EXPECT_EQ(ReadAll(K + ".bin"), SliceBytes(w, 0));
  EXPECT_TRUE(Exists(K + ".bin.vexa_hdr"));
  EXPECT_FALSE(Exists(K + "_250ms.bin"));
}

TEST(AvgWriter2, OneChannelWritesTheSeparationsAsChannelsOfOneFile) {
  ectest::TempDir dir;
  ecAvgWriter2 w;
  w.Initialize(3, 1, 2, 250.0f, 0.0f);
  w.pfSigma[0] = 0.1f;
  w.pfSigma[1] = 0.25f;
  w.pfSigma[2] = 0.4f;
  Fill(w);
  const std::string K = dir / "K";
  w.Write(K);
  // With c = 0 the values are 1000 * s + k, so the expected order shows that all samples of one
  // separation come before those of the next.
  EXPECT_EQ(ReadAll(K + ".bin"), FloatsLE({0, 1, 1000, 1001, 2000, 2001}));
  const std::string h = ReadAll(K + ".bin.vexa_hdr");
  // The header counts separations here, not nChan, which is 1; their labels take the place of
  // channel names.
  EXPECT_NE(h.find("<NumChans>3</NumChans>"), std::string::npos);
  EXPECT_NE(h.find("<Channel><Name>100ms</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"
                   "<Channel><Name>250ms</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"
                   "<Channel><Name>400ms</Name><Type>1024</Type><Scale>1</Scale></Channel>\n"),
            std::string::npos);
  EXPECT_FALSE(Exists(K + "_100ms.bin"));
}

TEST(AvgWriter2, SeparationsAreLabelledInWholeMilliseconds) {
  ecAvgWriter2 w;
  w.Initialize(8, 2, 2, 250.0f, 0.0f);
  // Halves round away from zero: 0.0005 s is 0.5 ms and gives 1ms, and -0.0005 s gives -1ms. A
  // negative value that rounds to zero, such as -0.0004 s, must give 0ms without a minus sign.
  const float sig[] = {0.0004f, 0.0005f, 0.1f, 1.2345f, 0.0f, -0.25f, -0.0004f, -0.0005f};
  const char* want[] = {"0ms", "1ms", "100ms", "1235ms", "0ms", "-250ms", "0ms", "-1ms"};
  for (int s = 0; s < 8; ++s) w.pfSigma[s] = sig[s];
  for (int s = 0; s < 8; ++s) EXPECT_EQ(w.SliceLabel(s), want[s]) << sig[s];
}

TEST(AvgWriter2, SeparationsSharingALabelAreRefusedBeforeAnythingIsWritten) {
  // Several channels: the second slice's files would replace the first's;
  // one channel: two rows of the file would bear the same name.
  for (int nChan : {1, 3}) {
    ectest::TempDir dir;
    ecAvgWriter2 w;
    w.Initialize(3, nChan, 2, 250.0f, 0.0f);
    w.pfSigma[0] = 0.1f;
    w.pfSigma[1] = 0.25f;
    // 250.4 ms rounds to 250, the label that 0.25 s already has, although the two separations
    // differ.
    w.pfSigma[2] = 0.2504f;
    Fill(w);
    const std::string K = dir / "K";
    EXPECT_EQ(ErrorOf([&] { w.Write(K); }),
              "[ecAvgWriter2::Write] The separations 0.25 s and 0.2504 s share the label 250ms")
        << nChan;
    EXPECT_FALSE(Exists(K + ".bin")) << nChan;
    // The first separation has a label of its own, so a check made slice by slice while writing
    // would have left this file behind.
    EXPECT_FALSE(Exists(K + "_100ms.bin")) << nChan;
    EXPECT_FALSE(Exists(K + "_250ms.bin")) << nChan;
  }
}

TEST(AvgWriter2, InitializeChecksSizesThroughTheAverageWriterAndTheSeparations) {
  ecAvgWriter2 w;
  EXPECT_EQ(ErrorOf([&] { w.Initialize(0, 2, 3, 250.0f, 0.0f); }),
            "[ecAvgWriter2::Initialize] Technical error (nsigma<1)");
  // The inherited sizes are set before the number of separations is checked, which is why nChan is
  // already 2 after the failed call.
  EXPECT_EQ(w.nChan, 2);  // the inherited part stays allocated until Free
  EXPECT_EQ(ErrorOf([&] { w.Initialize(2, 0, 3, 250.0f, 0.0f); }),
            "[ecAvgWriter::Initialize] Technical error (nchan<1 || nsamp<1 || samplerate<=0)");
  // The same object must be usable again after two failed calls, with its data zeroed and its
  // channels renamed.
  w.Initialize(2, 2, 3, 250.0f, 0.0f);
  EXPECT_EQ(w.p3fData[1][1][2], 0.0f);
  EXPECT_EQ(w.psChannel[1], "2");
}

TEST(AvgWriter2, DetrendAndBaselineWorksSliceBySliceAndKeepsTheStagingMatrix) {
  ecAvgWriter2 w;
  w.Initialize(2, 2, 50, 250.0f, -0.04f);  // 10 baseline samples
  // A ramp of one unit per sample plus a cosine whose amplitude depends on the slice, so that
  // slices mixed up with each other would give different results.
  for (int s = 0; s < 2; ++s)
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 50; ++k)
        w.p3fData[s][c][k] = static_cast<float>((s + 1) * std::cos(0.2 * k + c) + k);
  // Reference: the average writer applied to a copy of each slice.
  ecAvgWriter ref[2];
  for (int s = 0; s < 2; ++s) {
    ref[s].Initialize(2, 50, 250.0f, -0.04f);
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 50; ++k) ref[s].p2fData[c][k] = w.p3fData[s][c][k];
    ref[s].DetrendAndBaseline();
  }
  // The address is kept to show that the call leaves p2fData on the writer's own matrix and not on
  // a slice of p3fData.
  float** staging = w.p2fData;
  w.DetrendAndBaseline();
  EXPECT_EQ(w.p2fData, staging);
  EXPECT_FALSE(w.bExternData);
  // The comparison is exact, so each slice must go through the same float arithmetic as in the
  // plain average writer.
  for (int s = 0; s < 2; ++s)
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 50; ++k) EXPECT_EQ(w.p3fData[s][c][k], ref[s].p2fData[c][k]);
}

TEST(AvgWriter2, CorrelationPerSeparation) {
  ecAvgWriter2 a, b, out;
  // The correlation runs across channels, separately for each separation and sample. Three
  // channels are the fewest it accepts.
  a.Initialize(2, 3, 2, 250.0f, 0.0f);
  b.Initialize(2, 3, 2, 250.0f, 0.0f);
  a.pfSigma[0] = 0.1f;
  a.pfSigma[1] = 0.2f;
  for (int c = 0; c < 3; ++c) {
    const float x = static_cast<float>(c * c);
    a.p3fData[0][c][0] = x;
    b.p3fData[0][c][0] = 3 * x - 1;  // r = 1
    a.p3fData[1][c][0] = x;
    b.p3fData[1][c][0] = -x;  // r = -1
    a.p3fData[0][c][1] = x;
    // A constant has no variance, so r would be 0/0; the expected result is 0, not NaN.
    b.p3fData[0][c][1] = 7;  // constant: 0
    a.p3fData[1][c][1] = x;
    // The products of deviations sum to 1 - 5/3 = -2/3 and the squares to 26/3 and 2/3, so r =
    // -(2/3) / sqrt(52/9), about -0.277.
    b.p3fData[1][c][1] = static_cast<float>(c == 1);  // (0,1,4) against (0,1,0)
  }
  a.CompareMC_Correlate(b, out);
  ASSERT_EQ(out.nSigma, 2);
  ASSERT_EQ(out.nChan, 1);
  EXPECT_EQ(out.psChannel[0], "corr");
  // The separations in the result come from a, since the test gives b none.
  EXPECT_FLOAT_EQ(out.pfSigma[1], 0.2f);
  EXPECT_NEAR(out.p3fData[0][0][0], 1.0, 1e-6);
  EXPECT_NEAR(out.p3fData[1][0][0], -1.0, 1e-6);
  EXPECT_EQ(out.p3fData[0][0][1], 0.0f);
  // Pearson r of x = (0,1,4) and y = (0,1,0)
  EXPECT_NEAR(out.p3fData[1][0][1], -0.2773501, 1e-6);
}

TEST(AvgWriter2, CorrelationNeedsEqualNumbersOfSeparations) {
  ecAvgWriter2 a, b, out;
  a.Initialize(4, 3, 2, 250.0f, 0.0f);
  b.Initialize(5, 3, 2, 250.0f, 0.0f);
  EXPECT_EQ(ErrorOf([&] { a.CompareMC_Correlate(b, out); }),
            "[cAvgWriter2::CompareMC_Correlate] Incompatible numbers of event separations");
  // Now the separations agree and only the sample counts differ, 2 against 3, which leads to the
  // second message.
  b.Initialize(4, 3, 3, 250.0f, 0.0f);
  EXPECT_EQ(ErrorOf([&] { a.CompareMC_Correlate(b, out); }),
            "[cAvgWriter2::CompareMC_Correlate] Incompatible comparison data");
  // Both sides match here, so only the channel minimum can fail. With two channels r could only be
  // 1, -1 or undefined.
  ecAvgWriter2 c, d;
  c.Initialize(4, 2, 2, 250.0f, 0.0f);
  d.Initialize(4, 2, 2, 250.0f, 0.0f);
  EXPECT_EQ(ErrorOf([&] { c.CompareMC_Correlate(d, out); }),
            "[cAvgWriter2::CompareMC_Correlate] Fewer than 3 channels");
}
