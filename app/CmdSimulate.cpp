// `ervm simulate`: experiments with the kernels of a model file. The results
// go into their own folder (by default "simulation" beside the model), apart
// from the results of the estimation.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

#include "Commands.h"
#include "ConsoleProgress.h"
#include "foundation/ecError.h"
#include "host/formats/ecAvgFileReader.h"
#include "kernels/ecKernel01.h"
#include "kernels/ecKernel02.h"
#include "model/ecERVM.h"
#include "writers/ecAvgWriter.h"
#include "writers/ecWriterIO.h"

namespace fs = std::filesystem;

namespace {

// "out/t", "out/t.ervm" and "out/t.ervm.hdr" all name the model "out/t".
std::string ModelBase(std::string s) {
  // The size test is strict, so a name that is nothing but a suffix is kept whole. The function
  // returns at the first match and removes one suffix at most.
  for (const char* suffix : {".ervm.hdr", ".ervm"}) {
    const std::string x = suffix;
    if (s.size() > x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0)
      return s.substr(0, s.size() - x.size());
  }
  return s;
}

// Name -> modification time, to list what a run wrote or replaced.
std::map<std::string, fs::file_time_type> FilesIn(const fs::path& dir) {
  std::map<std::string, fs::file_time_type> files;
  std::error_code ec;
  // A folder that cannot be read gives an empty map, not an exception; subfolders are skipped.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) files[e.path().filename().string()] = e.last_write_time(ec);
  return files;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// One result of the run: the base name of its files and what it holds.
struct Output {
  std::string sBase, sWhat;
};

// The base name of every result the run writes, in the order of writing,
// named as the experiments name them (the simulated recording included).
std::vector<Output> PlannedOutputs(const ecERVM<float>& model, const std::string& sBase,
                                   const SimulateOptions& opt) {
  // A kernel without parameters gets an empty name instead of a null dereference.
  auto name = [](const ecKernel<float>* p) { return p->m_pPar ? p->m_pPar->sName : std::string(); };
  // Names are taken through SafeNamePart before they are compared, because two different kernel
  // names could become the same file name there.
  auto file = [&](const ecKernel<float>* p) {
    return sBase + "_" + ecAvgWriter::SafeNamePart(name(p));
  };
  // This list must be kept in step with the experiments in RunSimulate: a result missing here
  // would escape the check for shared names.
  std::vector<Output> v;
  for (const ecKernel<float>* p : model.m_vpKernel)
    if (dynamic_cast<const ecKernel01<float>*>(p))
      v.push_back({file(p), "kernel " + Quoted(name(p))});
  // The test is for the parametric average, not for the kernel's type, so a kernel can appear both
  // here and in one of the other loops.
  for (const ecKernel<float>* p : model.m_vpKernel)
    if (p && p->m_pParamAvg)
      v.push_back({sBase + "_LB_" + ecAvgWriter::SafeNamePart(name(p)),
                   "the latency basis of kernel " + Quoted(name(p))});
  for (float fRho : opt.vfRho) {
    // With the base "out/t" and a separation of 0.1 s, the results are named like
    // "out/t_PAIR_100ms" and "out/t_100ms_GDW".
    const std::string sMs = ecWriterIO::MillisecondText(fRho) + "ms";
    const std::string sAt = " at " + ecWriterIO::MillisecondText(fRho) + " ms";
    for (const ecKernel<float>* p : model.m_vpKernel)
      if (dynamic_cast<const ecKernel02<float>*>(p))
        v.push_back({file(p) + "_" + sMs, "kernel " + Quoted(name(p)) + sAt});
    v.push_back({sBase + "_PAIR_" + sMs, "the pair average" + sAt});
    v.push_back({sBase + "_" + sMs + "_GDW", "the difference wave" + sAt});
    v.push_back(
        {sBase + "_" + sMs + "_NOS_GDW", "the difference wave without opposite signs" + sAt});
    // These two results exist only when a measured average was given, as in the loop of
    // RunSimulate.
    if (!opt.sMeasured.empty()) {
      v.push_back({sBase + "_" + sMs + "_MODEL", "the modelled pair" + sAt});
      v.push_back({sBase + "_" + sMs + "_CORR", "the correlation with the measured average" + sAt});
    }
  }
  if (!opt.sEvents.empty()) v.push_back({sBase + "_SIM", "the simulated recording"});
  return v;
}

// Two outputs with one name: the later would replace the earlier.
void RefuseSharedNames(const std::vector<Output>& v) {
  std::map<std::string, const Output*> seen;
  for (const Output& o : v) {
    // emplace leaves an existing entry alone and returns it, so the message can name both results.
    // For example, with base "t", a first-order kernel "LB_a" and the latency basis of a kernel
    // "a" would both be "t_LB_a", if SafeNamePart leaves these letters alone. The stored pointers
    // stay valid because v is not changed while the map lives.
    const auto [it, bNew] = seen.emplace(o.sBase, &o);
    if (!bNew)
      throw ecError("simulate: " + it->second->sWhat + " and " + o.sWhat +
                    " would both be written to " + o.sBase + ".bin; nothing was written");
  }
}

void CheckFinite(float f, const char* what) {
  if (!std::isfinite(f))
    throw ecError(std::string("simulate: ") + what + " must be a finite number");
}

}  // namespace

// The order matters: options are checked first, then the model is read, then the planned names are
// compared, and only after that is the folder created and written to. A refusal at any of these
// checks therefore leaves no trace on disk.
int RunSimulate(const SimulateOptions& opt, std::ostream& out) {
  const std::string sModel = ModelBase(opt.sModel);
  if (!fs::exists(sModel + ".ervm.hdr")) throw ecError(sModel + ".ervm.hdr: model file not found");
  for (float f : opt.vfRho) CheckFinite(f, "--rho");
  // Each separation's results are named by its whole milliseconds.
  {
    std::vector<std::string> vsLabel;
    for (float f : opt.vfRho) vsLabel.push_back(ecWriterIO::MillisecondText(f));
    // A negative first index means that the labels all differ; otherwise i and j are the positions
    // of the two separations that clash.
    const auto [i, j] = ecWriterIO::FirstSharedLabel(vsLabel);
    if (i >= 0)
      throw ecError("simulate: --rho " + ecWriterIO::NumberText(opt.vfRho[i]) + " and " +
                    ecWriterIO::NumberText(opt.vfRho[j]) + " both give the file label " +
                    vsLabel[static_cast<std::size_t>(j)] + "ms");
  }
  CheckFinite(opt.fF0, "--f0");
  CheckFinite(opt.fStart, "--start");
  if (opt.nSamples < 1 || opt.nSamples > 1000000)
    throw ecError("simulate: --samples must lie in 1 .. 1000000");
  if (opt.nOrder < 1 || opt.nOrder > 2) throw ecError("simulate: --order must be 1 or 2");
  // The measured average is used only inside the loop over separations, so without one it would be
  // ignored silently.
  if (!opt.sMeasured.empty() && opt.vfRho.empty())
    throw ecError("simulate: --measured needs at least one --rho (the separation of the pair)");

  // For the model "out/t" the default is "out/simulation"; for a bare "t" it is "simulation" in
  // the current folder.
  const fs::path outDir =
      opt.sOutDir.empty() ? fs::path(sModel).parent_path() / "simulation" : fs::path(opt.sOutDir);
  std::error_code ec;
  if (fs::exists(outDir, ec) && !fs::is_directory(outDir, ec))
    throw ecError(outDir.string() + ": exists and is not a folder");

  ConsoleProgress progress(opt.bQuiet ? ConsoleProgress::Mode::Quiet
                                      : ConsoleProgress::DefaultMode(stderr));
  // The model is declared after progress, so it is destroyed first and its pointer to progress
  // never outlives the object.
  ecERVM<float> model;
  model.ReadCompact(sModel);
  model.m_pProgressDlg = &progress;
  // The cast finds second-order kernels by their type; a null entry simply does not match.
  const bool bSecond = std::any_of(
      model.m_vpKernel.begin(), model.m_vpKernel.end(),
      [](ecKernel<float>* p) { return dynamic_cast<ecKernel02<float>*>(p) != nullptr; });
  if (!bSecond && (!opt.vfRho.empty() || !opt.sEvents.empty()))
    throw ecError(sModel +
                  ": the model has no second-order kernel; pair experiments and the simulated "
                  "recording need one");

  // The results take the model's file name as their start, so "out/t" gives "out/simulation/t" in
  // the default folder.
  const std::string sBase = (outDir / fs::path(sModel).filename()).string();
  RefuseSharedNames(PlannedOutputs(model, sBase, opt));
  fs::create_directories(outDir, ec);
  if (ec)
    throw ecError(outDir.string() + ": cannot create the output folder (" + ec.message() + ")");

  // Taken once the folder exists and before the first experiment writes, so that the comparison at
  // the end finds what this run wrote, including files it replaced.
  const auto before = FilesIn(outDir);
  progress.SetStatus("Kernels...");
  model.ExSim_FirstOrderKernels(sBase);
  // The latency bases carry the kernels' names too, behind a prefix of their
  // own (names that would still meet were refused above).
  model.ExSim_LatencyBasis(sBase + "_LB");
  for (float fRho : opt.vfRho) {
    const std::string sMs = ecWriterIO::MillisecondText(fRho) + "ms";
    progress.SetStatus("Pair experiments at " + sMs + "...");
    model.ExSim_SecondOrderKernels(sBase, fRho);
    model.ExSim_SecondOrderAvg(sBase + "_PAIR_" + sMs, fRho, opt.fF0, opt.fStart, opt.nSamples);
    model.ExSim_SecondOrderGAGM(sBase + "_" + sMs, fRho, opt.fStart, opt.nSamples, false,
                                opt.bDetrend);
    // Both calls get the same base name and differ only in the flag; their results are kept apart
    // by the endings _GDW and _NOS_GDW.
    model.ExSim_SecondOrderGAGM(sBase + "_" + sMs, fRho, opt.fStart, opt.nSamples, true,
                                opt.bDetrend);
    if (!opt.sMeasured.empty()) {
      ecAverage<float> measured;
      // The file is read again for each separation, so every pass starts from a fresh object,
      // whatever the experiment does through the pointer it is given.
      ecAvgFileReader::Read(opt.sMeasured, measured);
      model.ExSim_SecondOrderAvg_CorrMC(sBase, fRho, opt.fF0, &measured, opt.nOrder);
    }
  }
  if (!opt.sEvents.empty()) {
    progress.SetStatus("Simulated recording...");
    model.ExSim_SecondOrderSimulation(sBase, opt.sEvents);
  }
  progress.Finish();

  const auto after = FilesIn(outDir);
  out << "model:  " << sModel << " (" << model.m_vpKernel.size() << " kernels)\n";
  out << "folder: " << outDir.string() << "\n";
  out << "files:\n";
  // A file is listed if it is new or its modification time has changed; results of an earlier run
  // that were left alone are not shown.
  for (const auto& [name, t] : after) {
    const auto it = before.find(name);
    if (it == before.end() || it->second != t) out << "  " << name << "\n";
  }
  return 0;
}
