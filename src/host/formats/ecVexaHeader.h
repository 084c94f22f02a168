#pragma once
// The tagged text header of the library's own result files, "<data>.vexa_hdr":
// average files (Trace_Mode, float binary or ASCII data) and continuous file
// sets (Slice_Mode, float binary data). Read checks every field it needs and
// throws ecError naming the header file and the problem.
//
// The data file is looked up beside the header, under the file-name part of
// <DataFileName>: the written name may carry the writer's own directory part
// (relative to where it ran), and a header cannot point the reader at a file
// elsewhere.
#include <cstdint>
#include <string>
#include <vector>

struct ecVexaHeader {
  std::string sHeaderPath;    // the header file read
  std::string sDataFileName;  // <DataFileName> as written
  std::string sDataPath;      // the data file beside the header
  bool bBinary = true;        // DataFormat Float (true) or ASCII (false)
  bool bSliceMode = false;    // MatrixOrientation Slice_Mode (true) or Trace_Mode
  std::string sRunType;       // "SingleEpoch", "Continuous" (empty when absent)
  int nChan = 0;
  int nSlices = 0;           // samples per channel
  double dSampleRate = 0.0;  // Hz
  double dPreStim = 0.0;     // latency of the first sample, seconds (0 when absent)
  std::vector<std::string> vsChannel;
  std::vector<long> vnType;  // channel type words

  // sPath: the header itself or its data file (".vexa_hdr" is then appended).
  static ecVexaHeader Read(const std::string& sPath);
  static std::string HeaderPathOf(const std::string& sPath);
  // Bytes of float binary data the header announces.
  std::uint64_t BinaryBytes() const {
    return static_cast<std::uint64_t>(nChan) * static_cast<std::uint64_t>(nSlices) * 4u;
  }
};
