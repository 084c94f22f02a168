#pragma once
// Reads an average file (a ".vexa_hdr" header in Trace_Mode with its float
// binary or ASCII data file) back as an ecAverage<float>: channels x points,
// the sampling interval, the first latency (PreStim) and the channel labels.
//
// The data file's size is checked against the header before anything is
// allocated; a malformed or truncated file is refused with an ecError that
// names it.
#include <string>

#include "host/ecRunData.h"
#include "host/formats/ecVexaHeader.h"

class ecAvgFileReader {
 public:
  // sPath: the header or the data file. On failure avg is left unchanged.
  static void Read(const std::string& sPath, ecAverage<float>& avg);
};
