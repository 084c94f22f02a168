#pragma once
// A continuous file set: a float binary data file in slice order
// (B + ".bin"), its tagged text header (B + ".bin.vexa_hdr") and the event
// file of its event list (B + ".bin.evt").
//
// The matrix is sample-major: p2fData[k][c], one contiguous block. After
// Initialize every value of an own matrix is 0, so callers may add into it.
// Set the sampling rate of EventList before Initialize: they must agree.
//
// Writers own raw arrays, so they cannot be copied.
#include <string>

#include "host/ecEventList.h"

struct ecCntWriter {
  int nChan = 0;
  int nSamp = 0;
  float** p2fData = nullptr;         // [nSamp][nChan]; owned unless bExternData
  std::string* psChannel = nullptr;  // [nChan] channel names, owned
  float fSampRate = 0.0f;            // Hz
  ecEventList EventList;             // positions are sample indices of p2fData
  bool bExternData = false;

  ecCntWriter() = default;
  ~ecCntWriter();
  ecCntWriter(const ecCntWriter&) = delete;
  ecCntWriter& operator=(const ecCntWriter&) = delete;

  void Initialize(int nchan, int nsamp, float samplerate);
  // Uses the caller's contiguous sample-major matrix instead of an own one.
  void SetExternData(float** p);
  // Writes the data file, the header and the event file for the base name.
  void Write(const std::string& sFile);
  void Free();
};
