// `ervm estimate`: the main job. Initialize, estimate, test, reconstruct and
// write every result into the output folder. summary.json is what marks a
// complete result: an earlier one is removed before the job writes anything
// and the new one is written last; when the job fails or is canceled, every
// file it wrote is removed again, so no partial result looks complete.
// summary.json and report.html are the folder's, not the output name's: a
// folder whose summary.json belongs to another output name is refused.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Config.h"
#include "ConsoleProgress.h"
#include "Plot.h"
#include "Recording.h"
#include "Report.h"
#include "foundation/ecError.h"
#include "kernels/ecKernel.h"
#include "model/ecERVM.h"

namespace fs = std::filesystem;

namespace {

// Files of the output folder with their modification times.
std::map<std::string, fs::file_time_type> Snapshot(const fs::path& dir) {
  std::map<std::string, fs::file_time_type> m;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) m[e.path().filename().string()] = e.last_write_time(ec);
  return m;
}

// Removes what the job wrote unless it finished.
struct WrittenFiles {
  fs::path dir;
  std::map<std::string, fs::file_time_type> before;
  bool bDone = false;
  ~WrittenFiles() {
    if (bDone) return;
    std::error_code ec;
    for (const auto& [name, t] : Snapshot(dir)) {
      auto it = before.find(name);
      if (it == before.end() || it->second != t) fs::remove(dir / name, ec);
    }
  }
};

// Text as summary.json holds it: paths are bytes, which need not be UTF-8;
// what is not UTF-8 becomes U+FFFD.
std::string SummaryText(const std::string& s) {
  const std::string sDump =
      nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(sDump).get<std::string>();
}

// Refuses a folder whose summary.json is another output name's result
// (summaries without a name, from earlier versions, are replaced as before).
void CheckFolderIsOurs(const fs::path& outDir, const std::string& sName) {
  const fs::path summary = outDir / "summary.json";
  std::error_code ec;
  if (!fs::is_regular_file(summary, ec)) return;
  std::ifstream in(summary, std::ios::binary);
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  const auto it = j.find("name");
  if (it == j.end() || !it->is_string()) return;
  const std::string sTheirs = it->get<std::string>(), sOurs = SummaryText(sName);
  if (sTheirs == sOurs) return;
  throw ecError("[ervm estimate] the output folder " + outDir.string() + " holds the result \"" +
                sTheirs + "\": its summary.json and report.html would be replaced by those of \"" +
                sOurs + "\"; use another output folder, or name = \"" + sTheirs +
                "\" to replace that result");
}

}  // namespace

int RunEstimate(const EstimateOptions& opt, std::ostream& out) {
  const auto t0 = std::chrono::steady_clock::now();
  AnalysisConfig cfg = LoadAnalysisConfig(opt.sConfig);
  if (!opt.sOutDir.empty()) SetOutputFolder(cfg, opt.sOutDir);

  RecordingInfo info;
  auto run = OpenRecording(cfg.sRecording, cfg.sEvents, &info);
  {
    std::vector<std::string> vsLabel;
    for (int i = 0; i < run->WorkingData.nrow(); ++i)
      vsLabel.push_back(run->WorkingData.GetRowLabeledState(i).GetLabel());
    CheckAgainstRecording(cfg, vsLabel, run->EventList, 1.0 / run->GetSamplingInterval());
  }

  // Output folder: create it, check it is writable, stage the results in it.
  const fs::path outDir = cfg.sOutDir;
  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (ec || !fs::is_directory(outDir))
    throw ecError("[ervm estimate] cannot create the output folder " + outDir.string() +
                  (ec ? " (" + ec.message() + ")" : ""));
  {
    const fs::path probe = outDir / (".ervm-write-test-" + std::to_string(::getpid()));
    std::ofstream t(probe);
    const bool bOk = static_cast<bool>(t);
    t.close();
    fs::remove(probe, ec);
    if (!bOk) throw ecError("[ervm estimate] the output folder " + outDir.string() + " is not writable");
  }
  CheckFolderIsOurs(outDir, cfg.sName);
  const fs::path summary = outDir / "summary.json";
  // Armed once the model is set up, just before the first result is written.
  std::optional<WrittenFiles> written;

  ConsoleProgress::Mode mode = opt.bQuiet ? ConsoleProgress::Mode::Quiet : ConsoleProgress::DefaultMode(stderr);
  ConsoleProgress progress(mode, stderr);
  progress.CatchInterrupt();

  // The figures come at the end; their module, fonts and driver load
  // meanwhile, on a thread of their own, from before the model is set up
  // (mapping their libraries later would hold up the estimation's threads as
  // they fault in their memory).
  std::optional<FigureFontsPreload> fonts;
  if (!opt.bNoReport) fonts.emplace();

  ecERVM<float> model;
  try {
    progress.SetStatus("Reading " + cfg.sRecording);
    model.Initialize(&progress, &cfg.par, run.get());
    // A kernel without a single complete epoch would stop the estimation
    // later, with a message that does not say which kernel it is.
    for (ecKernel<float>* k : model.m_vpKernel) {
      if (!k->m_OccFull.vInterval.empty()) continue;
      for (size_t i = 0; i < cfg.par.vKernel.size() && i < cfg.vKernelAt.size(); ++i)
        if (cfg.par.vKernel[i].sName == k->GetID())
          FailAt(cfg, cfg.vKernelAt[i],
                 "kernel \"" + k->GetID() + "\": none of its " +
                     (k->GetOrder() == 2 ? "event pairs with a separation inside its sigma window"
                                         : "events") +
                     " leaves room for a whole epoch in the usable data (inside the recording, "
                     "and clear of excluded stretches and segment boundaries by the padding)");
    }

    // The earlier result goes now; what the job writes from here on goes
    // again unless it finishes.
    fs::remove(summary, ec);
    fs::remove(outDir / "report.html", ec);  // it would show an earlier result
    if (fs::exists(summary)) throw ecError("[ervm estimate] cannot replace " + summary.string());
    written.emplace();
    written->dir = outDir;
    written->before = Snapshot(outDir);

    if (cfg.sMethod == AnalysisConfig::kLeastSquares) {
      model.EstimateKernels01();
    } else if (cfg.sMethod == AnalysisConfig::kLeastSquaresIterated) {
      model.EstimateKernels03();
    } else {
      model.EstimateKernels();
    }
    if (ConsoleProgress::Interrupted()) throw ecError("Estimation canceled by user.");
    // The estimated kernels, before the test reduces and reweights them (the
    // least-squares paths write theirs).
    if (cfg.sMethod == AnalysisConfig::kAveraging)
      for (ecKernel<float>* k : model.m_vpKernel) {
        if (k->GetStage() <= 0) continue;
        // Averaging expands first-order waveforms as it goes; a second-order
        // surface is expanded from its engine here.
        if (k->GetOrder() == 2) k->ParamAvg_Expand();
        k->Write(cfg.par.sOutputDir + cfg.par.sOutputName);
      }
    if (cfg.bTest) {
      progress.SetStatus("Randomization test");
      if (cfg.bStaged) model.StatisticsForNonZeroKernelsStaged();
      else model.StatisticsForNonZeroKernels();
      if (ConsoleProgress::Interrupted()) throw ecError("Estimation canceled by user.");
      progress.SetStatus("Reconstruction");
      model.ReconstructKernels();
    }
    progress.SetStatus("Writing the model file");
    model.WriteCompact(cfg.par.sOutputDir + cfg.par.sOutputName);
  } catch (const ecError& e) {
    progress.Finish();
    if (ConsoleProgress::Interrupted() || std::string(e.what()).find("Estimation canceled by user.") != std::string::npos)
      throw EstimateCanceled();
    throw;
  }
  progress.Finish();

  // summary.json, then everything moves into the output folder.
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  nlohmann::json j;
  j["name"] = SummaryText(cfg.sName);
  j["config"] = SummaryText(cfg.sConfigFile);
  j["recording"] = {{"file", SummaryText(cfg.sRecording)},
                    {"format", info.sFormat},
                    {"events_from", SummaryText(info.sEventsFrom)},
                    {"channels", run->WorkingData.nrow()},
                    {"samples", run->pFile->GetNumSlices()},
                    {"rate_hz", 1.0 / run->GetSamplingInterval()}};
  j["method"] = cfg.sMethod;
  j["test"] = {{"replications", cfg.bTest ? cfg.par.nRepl : 0}, {"staged", cfg.bStaged}};
  j["seconds"] = dSeconds;
  nlohmann::json kernels = nlohmann::json::array();
  for (ecKernel<float>* k : model.m_vpKernel) {
    nlohmann::json jk;
    jk["name"] = k->GetID();
    jk["order"] = k->GetOrder();
    jk["stage"] = k->GetStage();
    jk["occasions"] = static_cast<int>(k->m_OccFull.vInterval.size());
    // Changes are measured only in iterations in which every kernel before
    // this one in its stage had converged.
    jk["measured_changes"] = static_cast<int>(k->m_vfConvergence.size());
    jk["convergence"] = k->m_vfConvergence;
    kernels.push_back(jk);
  }
  j["kernels"] = kernels;
  // Figures and report.html before summary.json: a report that fails fails the job.
  if (fonts) fonts->Join();  // before the figures' processes are forked
  if (!opt.bNoReport)
    WriteReport(ReportInputFromModel(model, *run, outDir.string(), cfg.sName, cfg.bTest, j));
  {
    const fs::path tmp = outDir / ".summary.json.tmp";
    std::ofstream js(tmp);
    js << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    js.close();
    if (!js) throw ecError("[ervm estimate] cannot write " + summary.string());
    fs::rename(tmp, summary, ec);
    if (ec) throw ecError("[ervm estimate] cannot write " + summary.string() + " (" + ec.message() + ")");
  }
  written->bDone = true;
  if (!opt.bQuiet) {
    std::vector<std::string> files;
    for (const auto& [name, t] : Snapshot(outDir)) {
      auto it = written->before.find(name);
      if (it == written->before.end() || it->second != t) files.push_back(name);
    }
    out << "ervm: " << model.m_vpKernel.size() << " kernels estimated in " << dSeconds << " s; results in "
        << outDir.string() << ":\n";
    for (const std::string& w : files) out << "  " << w << "\n";
  }
#if !defined(__SANITIZE_ADDRESS__)
  if (opt.bExitWhenDone) {
    // Every result is written, closed and listed: the process ends here. Freeing the model and
    // the recording's buffer piece by piece, with the worker threads still about, takes some
    // milliseconds that the system's teardown of the whole process does not. (Sanitizer builds
    // return, so that the leak check still sees every allocation.)
    out.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
#endif
  return 0;
}
