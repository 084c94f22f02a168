// `ervm sequence`: a stimulus sequence from its configuration, exported in
// every form the generator writes.
#include <filesystem>
#include <iomanip>
#include <map>

#include "Commands.h"
#include "SequenceConfig.h"
#include "foundation/ecError.h"
#include "sequence/ecVtx_S3Gen.h"

namespace fs = std::filesystem;

std::vector<std::string> SequenceFiles(const std::string& sFileBase) {
  return {sFileBase + ".EventList.txt", sFileBase + ".evt", sFileBase + ".EventList.pcl",
          sFileBase + ".sce", sFileBase + ".CSV.txt"};
}

int RunSequence(const std::string& sConfig, const std::string& sOutDir, std::ostream& out) {
  SequenceConfig cfg = LoadSequenceConfig(sConfig);
  if (!sOutDir.empty()) SetSequenceOutputFolder(cfg, sOutDir);

  std::error_code ec;
  if (fs::exists(cfg.sOutDir, ec) && !fs::is_directory(cfg.sOutDir, ec))
    throw ecError(cfg.sOutDir + ": exists and is not a folder");
  fs::create_directories(cfg.sOutDir, ec);
  if (ec) throw ecError(cfg.sOutDir + ": cannot create the output folder (" + ec.message() + ")");

  ecVtx_S3Gen gen;
  gen.pPar = &cfg.par;
  try {
    gen.GenerateEvents();
  } catch (const ecError& e) {
    // The configuration passed its checks, but a distribution can still be
    // unable to give values (a window far out in a tail, say).
    throw ecError(sConfig + ": the sequence cannot be generated: " + e.what());
  }

  // The spreadsheet export goes last: it fails on negative SOAs only after
  // writing its file, and the other files are then already complete.
  gen.WriteEvents();
  gen.WriteVEXA_evt();
  gen.WritePresentationPCL();
  gen.WriteSuperLabCSV();

  std::map<int, int> counts;
  for (const Vtx_Event& e : gen.vEvent) ++counts[e.iType];
  const int nEvents = static_cast<int>(gen.vEvent.size());
  out << "sequence: " << cfg.sName << " (seed " << cfg.par.nSeed << ")\n";
  out << "events:   " << nEvents << " in " << std::fixed << std::setprecision(3) << gen.fDuration
      << " s (" << std::setprecision(1)
      << (gen.fDuration > 0 ? nEvents * 60.0 / gen.fDuration : 0.0) << " per minute)\n"
      << std::defaultfloat;
  for (std::size_t t = 0; t < cfg.par.vEventType.size(); ++t)
    out << "  " << std::setw(7) << counts[static_cast<int>(t)] << "  "
        << cfg.par.vEventType[t].sName << "\n";
  out << "files:\n";
  for (const std::string& s : SequenceFiles(cfg.par.sFileBase)) out << "  " << s << "\n";
  return 0;
}
