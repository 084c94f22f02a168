// The buffer filled straight from a file-backed recording holds exactly what
// the chunked path through the read matrix and the conditioning chain holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/DataStoreFixture.h"
#include "host/formats/ecBrainVisionSource.h"
#include "host/formats/ecCntFileSource.h"
#include "writers/ecCntWriter.h"
#include "writers/ecTestFiles.h"

using namespace datatest;

namespace {

// A chain that changes nothing but is not the identity chain itself, so the
// store takes the chunked path through ApplyAll.
struct PassThrough : ecPPM {};

// 9 channels of int16 samples, multiplexed, with resolutions of 1 and others.
std::string WriteBrainVisionInt16(const ectest::TempDir& dir, int nChan, int nSamp) {
  std::string h =
      "Brain Vision Data Exchange Header File Version 1.0\r\n[Common Infos]\r\nDataFile=r.eeg\r\n"
      "DataFormat=BINARY\r\nDataOrientation=MULTIPLEXED\r\nNumberOfChannels=" +
      std::to_string(nChan) +
      "\r\nSamplingInterval=4000\r\n[Binary Infos]\r\nBinaryFormat=INT_16\r\n[Channel Infos]\r\n";
  const char* res[] = {"1", "0.1", "0.0488", "3"};
  for (int c = 0; c < nChan; ++c)
    h += "Ch" + std::to_string(c + 1) + "=E" + std::to_string(c) + ",," + res[c % 4] +
         ",\xC2\xB5V\r\n";
  ectest::WriteAll(dir / "r.vhdr", h);
  std::string bytes(static_cast<std::size_t>(nChan) * nSamp * 2, '\0');
  for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
    const auto v = static_cast<std::int16_t>((i * 2654435761u) >> 11);
    std::memcpy(&bytes[2 * i], &v, 2);
  }
  ectest::WriteAll(dir / "r.eeg", bytes);
  return dir / "r.vhdr";
}

std::string WriteNative(const ectest::TempDir& dir, int nChan, int nSamp) {
  ecCntWriter w;
  w.EventList.SetSamplingRate(250.0f);
  w.Initialize(nChan, nSamp, 250.0f);
  for (int c = 0; c < nChan; ++c) w.psChannel[c] = "ch" + std::to_string(c);
  for (int k = 0; k < nSamp; ++k)
    for (int c = 0; c < nChan; ++c) w.p2fData[k][c] = Value(c, k) * 0.37f - 11.0f * c;
  w.Write(dir / "n");
  return dir / "n.bin";
}

// Loads the same windows into a store filled directly and one filled through
// the chain, in small odd-sized reads, and compares the buffers bit for bit.
void ExpectSameBuffers(std::unique_ptr<ecRecordingSource> pA,
                       std::unique_ptr<ecRecordingSource> pB) {
  const int nSamp = pA->NumSamples();
  ecContinuous<float> direct(std::move(pA)), chained(std::move(pB));
  chained.SetPPM(std::make_unique<PassThrough>());
  ASSERT_TRUE(direct.GetPPM().IsIdentity());
  ASSERT_FALSE(chained.GetPPM().IsIdentity());
  std::vector<int> ch{8, 0, 3, 3, 5};
  ecIntervals ivA = Intervals(nSamp, 20, {{100, 900}, {1200, 3000}, {3100, nSamp - 21}});
  ecIntervals ivB = ivA;
  TestStore a, b;
  a.InitializeData(&direct, &ch, &ivA);
  b.InitializeData(&chained, &ch, &ivB);
  for (TestStore* ds : {&a, &b}) {
    ds->UseSmallBuffer(700, 50);
    ds->nMaxSampRead = 173;  // several reads per window, none aligned
  }
  int nLoads = 0;
  for (int s = 0; s < a.nSeg; ++s)
    for (int i = 0; i < a.pnSamp[s]; i += 111) {
      const Int02 ss1(s, i), ss2(s, std::min(i + 150, a.pnSamp[s] - 1));
      a.ConfirmDataBuffer(ss1, ss2);
      b.ConfirmDataBuffer(ss1, ss2);
      ASSERT_FALSE(a.bReload);
      ASSERT_EQ(a.iPadBuffStart, b.iPadBuffStart);
      ASSERT_EQ(a.iPadBuffEnd, b.iPadBuffEnd);
      const std::size_t n = static_cast<std::size_t>(a.iPadBuffEnd - a.iPadBuffStart + 1);
      for (int c = 0; c < a.nChan; ++c)
        ASSERT_EQ(std::memcmp(a.p2fBuffer[c], b.p2fBuffer[c], n * sizeof(float)), 0)
            << "segment " << s << " sample " << i << " channel " << c;
      ++nLoads;
    }
  EXPECT_GT(nLoads, 30);
  // The direct path left the read matrix and the working data empty.
  EXPECT_EQ(direct.ReadMatrix.ncol(), 0);
  EXPECT_EQ(direct.WorkingData.ncol(), 0);
  EXPECT_GT(chained.WorkingData.ncol(), 0);
  // And every value is the recording's: channel 3 twice, in place 2 and 3.
  std::vector<float> all(static_cast<std::size_t>(direct.WorkingData.nrow()) * 5);
  const int iRec = a.SegSamp_to_Samp(Int02(a.nSeg - 1, 0));
  a.ConfirmDataBuffer(Int02(a.nSeg - 1, 0), Int02(a.nSeg - 1, 4));
  ASSERT_EQ(direct.GetSource()->Read(iRec, 5, all.data()), 5);
  const int p = a.SegSamp_to_Padded(Int02(a.nSeg - 1, 0)) - a.iPadBuffStart;
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(a.p2fBuffer[2][p + k], all[3 * 5 + static_cast<std::size_t>(k)]);
    EXPECT_EQ(a.p2fBuffer[3][p + k], all[3 * 5 + static_cast<std::size_t>(k)]);
    EXPECT_EQ(a.p2fBuffer[0][p + k], all[8 * 5 + static_cast<std::size_t>(k)]);
  }
}

}  // namespace

TEST(DataSegmentsDirectLoad, BrainVisionBufferMatchesTheChunkedPath) {
  ectest::TempDir dir;
  const std::string path = WriteBrainVisionInt16(dir, 9, 5000);
  ExpectSameBuffers(ecBrainVisionSource::Open(path), ecBrainVisionSource::Open(path));
}

TEST(DataSegmentsDirectLoad, NativeContinuousBufferMatchesTheChunkedPath) {
  ectest::TempDir dir;
  const std::string path = WriteNative(dir, 9, 4000);
  ExpectSameBuffers(ecCntFileSource::Open(path), ecCntFileSource::Open(path));
}

// Epoch ranges loaded on their own hold exactly what a load of the whole
// window holds there, are all the buffer serves until its next load, and
// give way to the whole window where they would fill most of it.
TEST(DataSegmentsDirectLoad, RangesHoldTheWindowsValuesAndNothingElse) {
  ectest::TempDir dir;
  const std::string path = WriteBrainVisionInt16(dir, 9, 5000);
  ecContinuous<float> ranged(ecBrainVisionSource::Open(path)),
      whole(ecBrainVisionSource::Open(path));
  ASSERT_TRUE(ranged.ReadsConcurrently());
  std::vector<int> ch{8, 0, 3, 3, 5};
  ecIntervals ivA = Intervals(5000, 20, {{100, 900}, {1200, 3000}, {3100, 4978}});
  ecIntervals ivB = ivA;
  TestStore a, b;
  a.InitializeData(&ranged, &ch, &ivA);
  b.InitializeData(&whole, &ch, &ivB);
  for (TestStore* ds : {&a, &b}) ds->UseSmallBuffer(2500, 50);

  // Epochs in padded samples: two that overlap, one at the end of the first
  // segment, one at the start of the second (touching it), and one apart.
  const int s1 = a.SegSamp_to_Padded(Int02(1, 0));
  const int e0 = s1 - 1;
  std::vector<int> vP1{300, 340, e0 - 29, s1, s1 + 900};
  std::vector<int> vP2{379, 419, e0, s1 + 39, s1 + 959};
  const int pLo = 300, pHi = s1 + 959;
  a.ConfirmPaddedRanges(vP1, vP2, 5, pLo, pHi);
  b.ConfirmPadded(pLo, pHi);
  ASSERT_FALSE(a.bReload);
  EXPECT_EQ(a.iPadBuffStart, b.iPadBuffStart);
  EXPECT_EQ(a.iPadBuffEnd, b.iPadBuffEnd);
  EXPECT_FALSE(a.vLoadedRanges.empty());
  std::vector<float> rowA(80), rowB(80);
  for (int i = 0; i < 5; ++i) {
    const int n = vP2[i] - vP1[i] + 1;
    ASSERT_TRUE(a.IsLoaded(vP1[i], n)) << "epoch " << i;
    for (int c = 0; c < 5; ++c) {
      float* pa[5] = {};
      float* pb[5] = {};
      pa[c] = rowA.data();
      pb[c] = rowB.data();
      a.CopyLoaded(pa, vP1[i], n, c, c + 1);
      b.CopyLoaded(pb, vP1[i], n, c, c + 1);
      ASSERT_EQ(std::memcmp(rowA.data(), rowB.data(), sizeof(float) * n), 0)
          << "epoch " << i << " channel " << c;
    }
  }
  // Samples between the epochs are not served, neither is an epoch that
  // reaches past one of them.
  EXPECT_FALSE(a.IsLoaded(500, 10));
  EXPECT_FALSE(a.IsLoaded(400, 40));
  EXPECT_TRUE(b.IsLoaded(500, 10));
  float* pRows[5] = {rowA.data(), rowA.data(), rowA.data(), rowA.data(), rowA.data()};
  EXPECT_EQ(ErrorOf([&] { a.CopyLoaded(pRows, 500, 10); }),
            "[ecDataSegments::GetEpoch] Technical error (range not loaded)");
  // Asked for a gap, the buffer loads its window in full.
  a.ConfirmPadded(500, 509);
  EXPECT_TRUE(a.vLoadedRanges.empty());
  EXPECT_TRUE(a.IsLoaded(500, 10));
  b.ConfirmPadded(500, 509);
  const int q0 = std::max(a.iPadBuffStart, b.iPadBuffStart);
  const int q1 = std::min(a.iPadBuffEnd, b.iPadBuffEnd);
  ASSERT_GT(q1 - q0, 1000);
  for (int c = 0; c < 5; ++c)
    ASSERT_EQ(std::memcmp(a.p2fBuffer[c] + (q0 - a.iPadBuffStart),
                          b.p2fBuffer[c] + (q0 - b.iPadBuffStart), sizeof(float) * (q1 - q0 + 1)),
              0);

  // Ranges that fill most of the window: the whole window instead.
  std::vector<int> vQ1, vQ2;
  for (int p = 2000; p <= 4300; p += 100) {
    vQ1.push_back(p);
    vQ2.push_back(p + 94);
  }
  ASSERT_LT(vQ2.back(), a.nSampPadded);
  a.ConfirmPaddedRanges(vQ1, vQ2, static_cast<int>(vQ1.size()), vQ1.front(), vQ2.back());
  EXPECT_TRUE(a.vLoadedRanges.empty());
  EXPECT_TRUE(a.IsLoaded(2095, 5));
}

// Epochs read straight from the recording hold what the buffer holds, on
// the identity chain only.
TEST(DataSegmentsDirectLoad, DirectReadsAreTheBuffersValues) {
  ectest::TempDir dir;
  const std::string path = WriteBrainVisionInt16(dir, 9, 5000);
  ecContinuous<float> direct(ecBrainVisionSource::Open(path)),
      chained(ecBrainVisionSource::Open(path));
  chained.SetPPM(std::make_unique<PassThrough>());
  std::vector<int> ch{8, 0, 3, 3, 5};
  ecIntervals ivA = Intervals(5000, 20, {{100, 900}, {1200, 3000}, {3100, 4978}});
  ecIntervals ivB = ivA;
  TestStore a, b;
  a.InitializeData(&direct, &ch, &ivA);
  b.InitializeData(&chained, &ch, &ivB);
  ASSERT_TRUE(a.ReadsDirect());
  EXPECT_FALSE(b.ReadsDirect());
  for (int iSamp : {1200 - 20, 2000, 3000 + 20 - 60}) {
    int p1 = 0, p2 = 0;
    ASSERT_TRUE(a.EpochExtent(iSamp, iSamp + 59, p1, p2)) << iSamp;
    std::vector<float> vA(5 * 60, -1.0f), vB(5 * 60, -2.0f);
    float* pA[5];
    float* pB[5];
    for (int c = 0; c < 5; ++c) {
      pA[c] = vA.data() + c * 60;
      pB[c] = vB.data() + c * 60;
    }
    a.ReadDirect(pA, iSamp, 60, 1, 4);  // channels 1 .. 3 only
    b.ConfirmPadded(p1, p2);
    b.CopyLoaded(pB, p1, 60);
    for (int c = 0; c < 5; ++c) {
      if (c >= 1 && c < 4)
        EXPECT_EQ(std::memcmp(pA[c], pB[c], 60 * sizeof(float)), 0) << iSamp << " channel " << c;
      else
        EXPECT_EQ(vA[static_cast<std::size_t>(c) * 60], -1.0f) << "channel " << c << " written";
    }
  }
  EXPECT_EQ(ErrorOf([&] { a.ReadDirect(nullptr, 2000, 60, 0, 5); }),
            "[ecDataSegments::GetEpoch] Technical error (pEpoch==NULL)");
  float dummy[60];
  float* rows[5] = {dummy, dummy, dummy, dummy, dummy};
  EXPECT_EQ(ErrorOf([&] { b.ReadDirect(rows, 2000, 60, 0, 5); }),
            "[ecDataSegments::GetEpoch] Technical error (range not loaded)");
}
