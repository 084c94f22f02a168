#pragma once
// One epoch-shaped result (channels x latency samples) written as an average
// file: a tagged text header "<data file>.vexa_hdr" beside a float binary
// (".bin") or ASCII text (".txt") data file.
//
// Callers initialize, fill p2fData[c][k] and psChannel[c] themselves,
// optionally detrend and baseline-correct, and write. The matrix is one
// contiguous block: row c starts c * nSamp values after row 0.
//
// Writers own raw arrays, so they cannot be copied.
#include <string>

template <class T>
class ecRunBaseData;

struct ecAvgWriter {
  int nChan = 0;
  int nSamp = 0;
  float** p2fData = nullptr;         // [nChan][nSamp]; owned unless bExternData
  std::string* psChannel = nullptr;  // [nChan] channel names, owned
  bool bBinary = true;
  float fSampRate = 0.0f;  // Hz
  float fStartLat = 0.0f;  // latency of the first sample, seconds
  bool bExternData = false;

  ecAvgWriter() = default;
  ~ecAvgWriter();
  ecAvgWriter(const ecAvgWriter&) = delete;
  ecAvgWriter& operator=(const ecAvgWriter&) = delete;

  // Allocates a zero matrix (unless external data are in use) and names the
  // channels "1", "2", ...
  void Initialize(int nchan, int nsamp, float samplerate, float fStartLat);
  // Size, rate, first latency and channel names from an average
  // (ecAverage<float>), and its data when bCopyData.
  void Initialize(ecRunBaseData<float>* pRun, bool bCopyData);
  // Uses the caller's contiguous [nChan][nSamp] matrix instead of an own one.
  void SetExternData(float** p);
  // Removes a linear trend and, for epochs with a pre-stimulus part, the
  // pre-stimulus mean, channel by channel.
  void DetrendAndBaseline();
  // Same start latency, rate in whole Hz, sizes and channel names.
  bool IsCompatible(ecAvgWriter& other);
  // out: one channel "corr", per sample the correlation across channels
  // between this writer and other.
  void CompareMC_Correlate(ecAvgWriter& other, ecAvgWriter& out);
  // Writes sFile + ".bin"/".txt" and its header; with bVariance only the
  // data file, named with ".var" appended.
  void Write(const std::string& sFile, bool bVariance);
  // Releases the owned arrays.
  void Free();

  // Makes a text safe to use inside one file-name component: path
  // separators and control characters become '_', and a text made only of
  // dots becomes underscores, so a name can never leave its output folder.
  static std::string SafeNamePart(const std::string& s);
};
