// The analysis configuration: the input is the TOML file, written as
// "analysis.toml" beside an (empty) "recording.gdf" and "events.tsv" that it
// may name. A refusal must be an ecError that names the file; an accepted
// configuration must keep its output name safe as a file name part and its
// two output folder settings consistent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Config.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  static const bool bFiles = [] {
    ervm_fuzz::WriteScratch("recording.gdf", "");
    ervm_fuzz::WriteScratch("events.tsv", "onset\tduration\ttrial_type\n");
    return true;
  }();
  (void)bFiles;
  const std::string sPath = ervm_fuzz::WriteScratch(
      "analysis.toml", std::string_view(reinterpret_cast<const char*>(pData), nSize));

  AnalysisConfig cfg;
  try {
    cfg = LoadAnalysisConfig(sPath);
  } catch (const ecError& e) {
    const std::string s = e.what();
    if (std::getenv("ERVM_FUZZ_VERBOSE")) std::fprintf(stderr, "refused: %s\n", s.c_str());
    if (s.rfind(sPath, 0) != 0) {
      std::fprintf(stderr, "refusal without the file's name: %s\n", s.c_str());
      std::abort();
    }
    return 0;
  }
  if (!IsSafeFileNamePart(cfg.sName) ||
      cfg.par.sOutputDir != (cfg.sOutDir == "/" ? cfg.sOutDir : cfg.sOutDir + "/") ||
      cfg.par.sOutputName != cfg.sName) {
    std::fprintf(stderr, "accepted configuration with name \"%s\", folder \"%s\" / \"%s\"\n",
                 cfg.sName.c_str(), cfg.sOutDir.c_str(), cfg.par.sOutputDir.c_str());
    std::abort();
  }
  return 0;
}
