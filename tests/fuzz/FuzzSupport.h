#pragma once
// Shared by the fuzz targets: scratch files for readers that take a path,
// inputs made of several files, and the rule that a reader may refuse input
// only with an ecError that names the file it refused.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ecError.h"

namespace ervm_fuzz {

// Separates the files of an input that stands for several files (a header,
// its data file, an event file).
inline constexpr std::string_view kPartSeparator = "\n=====\n";

// A folder of this process's own (parallel fuzzing jobs do not share one),
// removed when the process ends normally.
class ScratchDir {
 public:
  static const std::filesystem::path& Get() {
    static ScratchDir dir;
    return dir.m_Path;
  }

 private:
  ScratchDir() {
    const char* pTmp = std::getenv("TMPDIR");
    std::string sTemplate = std::string(pTmp && *pTmp ? pTmp : "/tmp") + "/ervm-fuzz-XXXXXX";
    if (!mkdtemp(sTemplate.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    m_Path = sTemplate;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
  }
  std::filesystem::path m_Path;
};

// Writes the bytes to sName in the scratch folder and returns its path.
inline std::string WriteScratch(const std::string& sName, std::string_view bytes) {
  const std::string sPath = (ScratchDir::Get() / sName).string();
  std::ofstream os(sPath, std::ios::binary | std::ios::trunc);
  os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!os) {
    std::fprintf(stderr, "cannot write the scratch file %s\n", sPath.c_str());
    std::abort();
  }
  return sPath;
}

inline void RemoveScratch(const std::string& sName) {
  std::error_code ec;
  std::filesystem::remove(ScratchDir::Get() / sName, ec);
}

// The input cut at the separators into at most nParts pieces; missing pieces
// are absent (fewer entries), the last piece keeps any further separators.
inline std::vector<std::string_view> SplitParts(const std::uint8_t* pData, std::size_t nSize,
                                                std::size_t nParts) {
  std::string_view rest(reinterpret_cast<const char*>(pData), nSize);
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < nParts) {
    const std::size_t i = rest.find(kPartSeparator);
    if (i == std::string_view::npos) break;
    parts.push_back(rest.substr(0, i));
    rest.remove_prefix(i + kPartSeparator.size());
  }
  parts.push_back(rest);
  return parts;
}

// A refusal must say which file it refuses: every message names a file of
// the scratch folder. Anything else (another exception type, a message
// without the file) is a fault and stops the run.
// With ERVM_FUZZ_VERBOSE set, every refusal is printed (to see why a seed
// is refused).
inline void CheckRefusal(const ecError& e) {
  const std::string sMessage = e.what();
  if (std::getenv("ERVM_FUZZ_VERBOSE")) std::fprintf(stderr, "refused: %s\n", sMessage.c_str());
  if (sMessage.empty() || sMessage.front() != '[' ||
      sMessage.find(ScratchDir::Get().string()) == std::string::npos) {
    std::fprintf(stderr, "refusal without the file's name: %s\n", sMessage.c_str());
    std::abort();
  }
}

}  // namespace ervm_fuzz
