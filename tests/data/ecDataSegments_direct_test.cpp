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
