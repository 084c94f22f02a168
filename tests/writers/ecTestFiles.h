#pragma once
// File helpers for tests that write and read result files: a scratch folder
// removed at the end of the test, whole-file reads and the expected bytes of
// little-endian floats.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace ectest {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    m_path = std::filesystem::temp_directory_path() /
             ("ervm_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Path of a file in the folder, as text.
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

inline void WriteAll(const std::string& sPath, const std::string& sBytes) {
  std::ofstream os(sPath, std::ios::binary | std::ios::trunc);
  os << sBytes;
}

inline bool Exists(const std::string& sPath) { return std::filesystem::exists(sPath); }

// The bytes of the values as IEEE single precision, little-endian.
inline std::string FloatsLE(std::initializer_list<float> v) {
  std::string s;
  for (float f : v) {
    std::uint32_t w;
    std::memcpy(&w, &f, 4);
    for (int b = 0; b < 4; ++b) s += static_cast<char>((w >> (8 * b)) & 0xFF);
  }
  return s;
}

// The message of the ecError that f throws; "(no error)" when it returns.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace ectest
