#pragma once
// One piece of an occasion's latency range that lies inside one padded
// segment of the data store.

struct OccZ {
  OccZ() = default;
  OccZ(int iPad, int iLat, int nSamp, int iSep = 0)
      : iPadded(iPad), iLatIndex(iLat), nSamples(nSamp), iPairSep(iSep) {}
  OccZ(const OccZ&) = default;
  OccZ& operator=(const OccZ&) = default;
  virtual ~OccZ() = default;

  int iPadded = 0;    // padded index of the piece's first sample
  int iLatIndex = 0;  // latency index (offset in the occasion's range) of that sample
  int nSamples = 0;   // samples in the piece
  int iPairSep = 0;   // event-pair separation in samples (second-order kernels)
};
