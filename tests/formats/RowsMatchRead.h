#pragma once
// Checks that a source's ReadRows gives, bit for bit, the samples its Read
// gives: for a table of windows (odd lengths and starts, the end of the
// recording, outside it) and channel selections (all, reversed, subsets in
// any order with repeats), on one thread and on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/ecParallel.h"
#include "host/ecRecordingSource.h"

namespace rowstest {

// A float no source produces: rows must keep it past the samples read.
inline float Sentinel() {
  const std::uint32_t w = 0x7FBADBADu;
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

inline void ExpectRowsMatchRead(ecRecordingSource& src, int iFirst, int nCount,
                                const std::vector<int>& vChan) {
  SCOPED_TRACE("samples " + std::to_string(iFirst) + " + " + std::to_string(nCount) + ", " +
               std::to_string(vChan.size()) + " channels");
  const int nChan = src.NumChannels(), nSamp = src.NumSamples();
  // What Read gives for the part inside the recording.
  const int n = iFirst >= 0 && iFirst < nSamp && nCount > 0 ? std::min(nCount, nSamp - iFirst) : 0;
  std::vector<float> all(static_cast<std::size_t>(nChan) * std::max(n, 1));
  const int nWant = n > 0 ? src.Read(iFirst, n, all.data()) : 0;
  const int nPad = 5;
  std::vector<std::vector<float>> rows(
      vChan.size(),
      std::vector<float>(static_cast<std::size_t>(std::max(nCount, 0) + nPad), Sentinel()));
  std::vector<float*> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  const int nGot =
      src.ReadRows(iFirst, nCount, ptrs.data(), vChan.data(), static_cast<int>(vChan.size()));
  ASSERT_EQ(nGot, nWant);
  for (std::size_t i = 0; i < vChan.size(); ++i) {
    const float* want =
        all.data() + static_cast<std::size_t>(vChan[i]) * static_cast<std::size_t>(std::max(n, 1));
    for (int k = 0; k < nGot; ++k)
      ASSERT_EQ(std::memcmp(&rows[i][static_cast<std::size_t>(k)], want + k, 4), 0)
          << "channel " << vChan[i] << " sample " << iFirst + k << ": "
          << rows[i][static_cast<std::size_t>(k)] << " instead of " << want[k];
    const float s = Sentinel();
    for (std::size_t k = static_cast<std::size_t>(nGot); k < rows[i].size(); ++k)
      ASSERT_EQ(std::memcmp(&rows[i][k], &s, 4), 0) << "written past the samples read: " << k;
  }
}

// The whole table of windows and selections, with 1 and with 4 threads.
inline void ExpectRowsMatchReadEverywhere(ecRecordingSource& src) {
  const int nChan = src.NumChannels(), N = src.NumSamples();
  std::vector<int> vAll, vRev;
  for (int c = 0; c < nChan; ++c) vAll.push_back(c);
  vRev.assign(vAll.rbegin(), vAll.rend());
  std::vector<int> vMixed = {nChan - 1, 0};
  if (nChan > 2) vMixed.insert(vMixed.end(), {nChan / 2, nChan - 1, 1});
  // Neighbours from the second channel on: runs of side-by-side channels
  // that do not start at the frame's first value, with a remainder.
  const std::vector<int> vFromSecond(vAll.begin() + (nChan > 1 ? 1 : 0), vAll.end());
  const std::vector<std::vector<int>> vSel = {vAll, vRev, vMixed, vFromSecond, {nChan / 2}, {}};
  const std::vector<std::pair<int, int>> vWin = {{0, N},
                                                 {0, 1},
                                                 {1, 7},
                                                 {37, std::max(1, N / 3 + 1)},
                                                 {N / 2 - 1, N / 2 + 1},
                                                 {N - 1, 1},
                                                 {N - 5, 20},
                                                 {N - 3, 3},
                                                 {-3, 10},
                                                 {N, 5},
                                                 {5, 0},
                                                 {3, -2}};
  for (int nThreads : {1, 4}) {
    ecParallel::SetThreads(nThreads);
    for (const auto& sel : vSel)
      for (auto [a, b] : vWin) ExpectRowsMatchRead(src, a, b, sel);
  }
  ecParallel::SetThreads(0);
}

// For recordings of several MB: long windows (read in parts on several
// threads) with a few selections.
inline void ExpectLongRowsMatchRead(ecRecordingSource& src) {
  const int nChan = src.NumChannels(), N = src.NumSamples();
  std::vector<int> vAll, vOdd;
  for (int c = 0; c < nChan; ++c) vAll.push_back(c);
  for (int c = nChan - 1; c >= 0; c -= 3) vOdd.push_back(c);
  vOdd.push_back(nChan - 1);
  ecParallel::SetThreads(4);
  for (const auto& sel : {vAll, vOdd})
    for (auto [a, b] : std::vector<std::pair<int, int>>{{0, N}, {37, N - 100}, {N - 1001, 5000}})
      ExpectRowsMatchRead(src, a, b, sel);
  ecParallel::SetThreads(0);
}

}  // namespace rowstest
