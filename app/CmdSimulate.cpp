// `ervm simulate`: experiments with the kernels of a model file. The results
// go into their own folder (by default "simulation" beside the model), apart
// from the results of the estimation.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "Commands.h"
#include "ConsoleProgress.h"
#include "foundation/ecError.h"
#include "host/formats/ecAvgFileReader.h"
#include "kernels/ecKernel02.h"
#include "model/ecERVM.h"

namespace fs = std::filesystem;

namespace {

// "out/t", "out/t.ervm" and "out/t.ervm.hdr" all name the model "out/t".
std::string ModelBase(std::string s) {
  // One suffix at most is removed, and a name made up of the suffix alone is kept whole.
  for (const char* suffix : {".ervm.hdr", ".ervm"}) {
    const std::string x = suffix;
    if (s.size() > x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0)
      return s.substr(0, s.size() - x.size());
  }
  return s;
}

// Name -> modification time, to list what a run wrote or replaced.
std::map<std::string, fs::file_time_type> FilesIn(const fs::path& dir) {
  // The map is sorted by name, so the list printed at the end is alphabetical. Subfolders are not
  // entered.
  std::map<std::string, fs::file_time_type> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) files[e.path().filename().string()] = e.last_write_time(ec);
  return files;
}

// Rejects NaN and infinities; negative values pass, as a start latency before the event needs.
void CheckFinite(float f, const char* what) {
  if (!std::isfinite(f))
    throw ecError(std::string("simulate: ") + what + " must be a finite number");
}

}  // namespace

// Options are checked first, then the folder is made, the model read and the experiments run. The
// files are found by comparing the folder before and after, so new experiments need no change to
// the listing.
int RunSimulate(const SimulateOptions& opt, std::ostream& out) {
  const std::string sModel = ModelBase(opt.sModel);
  if (!fs::exists(sModel + ".ervm.hdr")) throw ecError(sModel + ".ervm.hdr: model file not found");
  for (float f : opt.vfRho) CheckFinite(f, "--rho");
  CheckFinite(opt.fF0, "--f0");
  CheckFinite(opt.fStart, "--start");
  if (opt.nSamples < 1 || opt.nSamples > 1000000)
    throw ecError("simulate: --samples must lie in 1 .. 1000000");
  if (opt.nOrder < 1 || opt.nOrder > 2) throw ecError("simulate: --order must be 1 or 2");
  // The measured average is used inside the loop over separations; without one it would be ignored
  // silently.
  if (!opt.sMeasured.empty() && opt.vfRho.empty())
    throw ecError("simulate: --measured needs at least one --rho (the separation of the pair)");

  // Model "out/t" gives "out/simulation". A model named without a folder gives "simulation" in the
  // current one.
  const fs::path outDir =
      opt.sOutDir.empty() ? fs::path(sModel).parent_path() / "simulation" : fs::path(opt.sOutDir);
  std::error_code ec;
  if (fs::exists(outDir, ec) && !fs::is_directory(outDir, ec))
    throw ecError(outDir.string() + ": exists and is not a folder");
  fs::create_directories(outDir, ec);
  if (ec)
    throw ecError(outDir.string() + ": cannot create the output folder (" + ec.message() + ")");

  ConsoleProgress progress(opt.bQuiet ? ConsoleProgress::Mode::Quiet
                                      : ConsoleProgress::DefaultMode(stderr));
  ecERVM<float> model;
  model.ReadCompact(sModel);
  // The model keeps a pointer to a local object. It is declared after progress and so destroyed
  // before it; keep that order.
  model.m_pProgressDlg = &progress;
  // Kernels are told apart by their class, not by a stored order.
  const bool bSecond = std::any_of(
      model.m_vpKernel.begin(), model.m_vpKernel.end(),
      [](ecKernel<float>* p) { return dynamic_cast<ecKernel02<float>*>(p) != nullptr; });
  // Known only once the model is read, but tested before the first output is written.
  if (!bSecond && (!opt.vfRho.empty() || !opt.sEvents.empty()))
    throw ecError(sModel +
                  ": the model has no second-order kernel; pair experiments and the simulated "
                  "recording need one");

  const auto before = FilesIn(outDir);
  // Prefix of the outputs: the model's own file name inside the new folder, such as
  // "out/simulation/t".
  const std::string sBase = (outDir / fs::path(sModel).filename()).string();
  progress.SetStatus("Kernels...");
  model.ExSim_FirstOrderKernels(sBase);
  // The latency bases carry the kernels' names too: their own prefix keeps
  // them from replacing the kernels.
  model.ExSim_LatencyBasis(sBase + "_LB");
  for (float fRho : opt.vfRho) {
    // Rounded, not cut off, so that float error cannot lower the number: 0.25 s gives "250ms".
    const std::string sMs = std::to_string(static_cast<int>(std::lround(fRho * 1000.0f))) + "ms";
    progress.SetStatus("Pair experiments at " + sMs + "...");
    model.ExSim_SecondOrderKernels(sBase, fRho);
    model.ExSim_SecondOrderAvg(sBase + "_PAIR_" + sMs, fRho, opt.fF0, opt.fStart, opt.nSamples);
    // Runs twice with the same name and settings; only the flag before the detrend option differs.
    model.ExSim_SecondOrderGAGM(sBase + "_" + sMs, fRho, opt.fStart, opt.nSamples, false,
                                opt.bDetrend);
    model.ExSim_SecondOrderGAGM(sBase + "_" + sMs, fRho, opt.fStart, opt.nSamples, true,
                                opt.bDetrend);
    if (!opt.sMeasured.empty()) {
      // Read anew for each separation: the call below takes a pointer that is not const, so every
      // pass starts from the file's own data.
      ecAverage<float> measured;
      ecAvgFileReader::Read(opt.sMeasured, measured);
      model.ExSim_SecondOrderAvg_CorrMC(sBase, fRho, opt.fF0, &measured, opt.nOrder);
    }
  }
  // Independent of the separations, so it runs once and also without any --rho.
  if (!opt.sEvents.empty()) {
    progress.SetStatus("Simulated recording...");
    model.ExSim_SecondOrderSimulation(sBase, opt.sEvents);
  }
  progress.Finish();

  const auto after = FilesIn(outDir);
  out << "model:  " << sModel << " (" << model.m_vpKernel.size() << " kernels)\n";
  out << "folder: " << outDir.string() << "\n";
  out << "files:\n";
  for (const auto& [name, t] : after) {
    const auto it = before.find(name);
    if (it == before.end() || it->second != t) out << "  " << name << "\n";
  }
  return 0;
}
