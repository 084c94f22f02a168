#pragma once
// A result indexed by event separation ("sigma") besides channel and latency:
// one channels x samples epoch per separation. Each separation is written as
// an average file named with its separation in milliseconds (K_250ms); a
// single-channel result is written as one file whose rows are the separations.
//
// The inherited p2fData is the staging matrix for writing one slice.
#include <string>

#include "writers/ecAvgWriter.h"

struct ecAvgWriter2 : public ecAvgWriter {
  int nSigma = 0;
  float* pfSigma = nullptr;    // [nSigma] separation of each slice, seconds
  float*** p3fData = nullptr;  // [nSigma][nChan][nSamp]

  ecAvgWriter2() = default;
  ~ecAvgWriter2();
  ecAvgWriter2(const ecAvgWriter2&) = delete;
  ecAvgWriter2& operator=(const ecAvgWriter2&) = delete;

  void Initialize(int nsigma, int nchan, int nsamp, float samplerate, float fStartLat);
  // The average writer's detrend and baseline, slice by slice.
  void DetrendAndBaseline();
  // out: per separation, one channel "corr" with the correlation across
  // channels at every sample.
  void CompareMC_Correlate(ecAvgWriter2& other, ecAvgWriter2& out);
  void Write(const std::string& sFile);
  void Free();

  // The label of slice s: its separation in whole milliseconds, "%dms".
  std::string SliceLabel(int s) const;
  static std::string SeparationLabel(float fSigma);
};
