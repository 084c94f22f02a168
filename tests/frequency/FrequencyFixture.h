#pragma once
// Recordings made in code for the frequency-domain estimators, a scratch
// folder, the reading of written average files and a few reference
// computations done independently of the estimators (plain DFTs).
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ecError.h"
#include "host/ecEvent.h"
#include "host/ecEventList.h"
#include "host/ecRecordingSource.h"
#include "host/ecRunData.h"

namespace freqtest {

inline ecEvent Ev(const std::string& sName, int iSample) {
  return ecEvent(sName, iSample, iSample);
}

// A continuous run over channel-major data, channels labelled "Ch1", "Ch2", ...
inline std::unique_ptr<ecContinuous<float>> MakeRecording(std::vector<std::vector<float>> vData,
                                                          const std::vector<ecEvent>& vEvents,
                                                          double dRate = 1000.0) {
  ecEventList list;
  for (const ecEvent& e : vEvents) list.AppendOneEvent(e);
  std::vector<std::string> vLabels;
  for (std::size_t c = 0; c < vData.size(); ++c) vLabels.push_back("Ch" + std::to_string(c + 1));
  auto pSource = std::make_unique<ecMemorySource>(std::move(vData), vLabels, 1.0 / dRate, list);
  return std::make_unique<ecContinuous<float>>(std::move(pSource));
}

// nChan channels of nSamples zeros.
inline std::vector<std::vector<float>> Zeros(int nChan, int nSamples) {
  return std::vector<std::vector<float>>(
      static_cast<std::size_t>(nChan),
      std::vector<float>(static_cast<std::size_t>(nSamples), 0.0f));
}

// The message of the ecError that f throws; "(no error)" when it returns.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const ecError& e) {
    return e.what();
  }
  return "(no error)";
}

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    m_path = std::filesystem::temp_directory_path() /
             ("ervm_freq_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& s) const { return (m_path / s).string(); }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

inline std::string ReadAll(const std::string& sPath) {
  std::ifstream is(sPath, std::ios::binary);
  std::ostringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

// The float binary data file of an average: nChan rows of nSamp
// little-endian floats, channel after channel. Empty when the size differs.
inline std::vector<std::vector<float>> ReadAverageData(const std::string& sPath, int nChan,
                                                       int nSamp) {
  const std::string s = ReadAll(sPath);
  if (s.size() != static_cast<std::size_t>(nChan) * static_cast<std::size_t>(nSamp) * 4) return {};
  std::vector<std::vector<float>> v(static_cast<std::size_t>(nChan),
                                    std::vector<float>(static_cast<std::size_t>(nSamp)));
  for (int c = 0; c < nChan; ++c)
    for (int t = 0; t < nSamp; ++t) {
      const std::size_t o = (static_cast<std::size_t>(c) * nSamp + t) * 4;
      std::uint32_t w = 0;
      for (int b = 0; b < 4; ++b)
        w |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[o + b])) << (8 * b);
      std::memcpy(&v[c][t], &w, 4);
    }
  return v;
}

// Direct DFT of x (zero beyond its end) at bin f of an nN-point transform,
// forward sign, unscaled.
inline std::complex<double> Dft(const std::vector<double>& x, int f, int nN) {
  std::complex<double> s;
  for (std::size_t t = 0; t < x.size(); ++t) {
    const double th =
        -2.0 * std::numbers::pi * static_cast<double>(f) * static_cast<double>(t) / nN;
    s += x[t] * std::complex<double>(std::cos(th), std::sin(th));
  }
  return s;
}

// x with its mean and its alternating (Nyquist) component over nN points
// removed: what survives a spectrum whose bin 0 and bin nN / 2 are empty.
inline std::vector<double> WithoutMeanAndNyquist(std::vector<double> x, int nN) {
  x.resize(static_cast<std::size_t>(nN), 0.0);
  double dMean = 0.0, dAlt = 0.0;
  for (int t = 0; t < nN; ++t) {
    dMean += x[t];
    dAlt += (t % 2 == 0 ? 1.0 : -1.0) * x[t];
  }
  dMean /= nN;
  dAlt /= nN;
  for (int t = 0; t < nN; ++t) x[t] -= dMean + (t % 2 == 0 ? 1.0 : -1.0) * dAlt;
  return x;
}

inline std::complex<double> Phase(double th) { return {std::cos(th), std::sin(th)}; }

}  // namespace freqtest
