// ervm: system identification of event-related responses from the command line.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "Commands.h"
#include "foundation/ecError.h"
#include "host/ecParallel.h"

// Declares the seven subcommands and ties each option to a local variable, so that one parse fills
// everything a command needs. The thread count is then set, and the one subcommand that was given
// passes its variables or options record to its Run function. What that function returns becomes
// the exit status. Bad command lines are answered by the parser, and exceptions from a running
// command become one line on the error stream with a nonzero status.
int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Blocks up to 64 MB from the heap, and freed memory kept there: the
  // working arrays of the test and of the figures then reuse what the
  // estimation gave back instead of fresh pages, which are costly to fault
  // in (most of all on virtual machines). The recording's buffer is larger
  // and still mapped on its own; peak memory stays the same, since what is
  // kept is what is reused.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // The free top of the heap goes back to the system only once it exceeds 512 MB (512 << 20 =
  // 536870912 bytes, which still fits an int). Setting a threshold also stops glibc from adjusting
  // it by itself as the program runs.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  CLI::App app{"ervm: overlap-corrected event-related response kernels for EEG and MEG"};
  // Exactly one subcommand must be given: none or two make the parse throw, so at most one
  // parsed() test below can be true.
  app.require_subcommand(1);

  // The parser keeps references to these variables and writes them during parse, so they must stay
  // in scope until then. An optional one that is not given stays empty.
  std::string sRecording, sEvents;
  auto* info = app.add_subcommand("info", "Show a recording's format, channels, rate, duration and events");
  info->add_option("RECORDING", sRecording, "the recording (EDF, BDF, GDF, BrainVision, ...)")->required();
  info->add_option("--events", sEvents, "a BIDS events.tsv that replaces the recording's own events");

  std::string sSeqConfig, sSeqOut;
  auto* sequence = app.add_subcommand("sequence", "Generate a stimulus sequence and export it in every form");
  sequence->add_option("CONFIG", sSeqConfig, "the sequence configuration (TOML)")->required();
  sequence->add_option("--out", sSeqOut, "output folder (replaces the configured folder)");

  // The format starts as png and keeps that value unless --format replaces it. The text is not
  // checked here but goes to RunPlot as typed.
  std::string sPlotPath, sPlotOut, sPlotFormat = "png", sPlotUnit;
  auto* plot = app.add_subcommand("plot", "Draw figures of an average file or of every average file in a folder");
  plot->add_option("PATH", sPlotPath, "an average file (.vexa_hdr or its data file) or a results folder")->required();
  plot->add_option("--out", sPlotOut, "output folder (default: the folder of the files)");
  plot->add_option("--format", sPlotFormat, "svg or png (default png)");
  plot->add_option("--unit", sPlotUnit, "unit of the values for the amplitude axis, e.g. uV");

  // Options write straight into the record's members. One that is not given leaves the member's
  // own initial value, so the defaults quoted in the help texts are plain words that must be kept
  // in step by hand.
  EstimateOptions est;
  auto* estimate = app.add_subcommand("estimate", "Estimate, test and write the kernels of an analysis configuration");
  estimate->add_option("CONFIG", est.sConfig, "the analysis configuration (TOML)")->required();
  estimate->add_option("--out", est.sOutDir, "output folder (replaces the configured folder)");
  estimate->add_flag("--quiet", est.bQuiet, "no progress and no summary on the terminal");
  estimate->add_flag("--no-report", est.bNoReport, "no figures and no report.html");

  SimulateOptions sim;
  auto* simulate = app.add_subcommand("simulate", "Simulation experiments with the kernels of a model file");
  simulate->add_option("MODEL", sim.sModel, "the model file (NAME, NAME.ervm.hdr or NAME.ervm)")->required();
  simulate->add_option("--out", sim.sOutDir, "output folder (default: simulation beside the model)");
  // The target is a vector, so occurrences add up: --rho 0.2 --rho 0.5 gives two entries in that
  // order.
  simulate->add_option("--rho", sim.vfRho, "separation (s) of a pair experiment; repeatable");
  simulate->add_option("--f0", sim.fF0, "latency 0 of the pair averages: f0 e1 + (1 - f0) e2 (default 1, the first event)");
  simulate->add_option("--start", sim.fStart, "first latency (s) of the pair averages (default -0.1)");
  simulate->add_option("--samples", sim.nSamples, "samples of the pair averages (default 200)");
  simulate->add_option("--measured", sim.sMeasured, "a measured average file to correlate with each pair");
  simulate->add_option("--order", sim.nOrder, "2 (default): the pair with its interaction, 1: without");
  simulate->add_flag("--detrend", sim.bDetrend, "detrend the components of the difference waves");
  simulate->add_option("--events", sim.sEvents, "an event list (NAME.EventList.txt) to synthesise a recording from");
  simulate->add_flag("--quiet", sim.bQuiet, "no progress on the terminal");

  RndCorrOptions rc;
  auto* rndcorr = app.add_subcommand("rndcorr", "The null distribution of spatial correlations of a recording");
  rndcorr->add_option("RECORDING", rc.sRecording, "the recording")->required();
  rndcorr->add_option("--events", rc.sEvents, "a BIDS events.tsv that replaces the recording's own events");
  rndcorr->add_option("--out", rc.sOutDir, "output folder (default: the current folder)");
  rndcorr->add_option("--name", rc.sName, "base name of the files (default rndcorr)");
  rndcorr->add_option("--count", rc.nRndCorr, "random correlations (default 10000)");
  rndcorr->add_option("--min-between", rc.fMinBetween, "minimum time (s) between the two slices (default 1)");
  rndcorr->add_option("--min-to-event", rc.fMinToEvent, "minimum time (s) from a slice to any event (default 1)");
  rndcorr->add_flag("--text", rc.bText, "also every fourth value as text");
  rndcorr->add_flag("--quiet", rc.bQuiet, "no progress on the terminal");

  CompareOptions cmp;
  auto* compare = app.add_subcommand("compare", "Compare the kernels of two model files");
  compare->add_option("MODEL1", cmp.sModel1, "the first model file")->required();
  compare->add_option("MODEL2", cmp.sModel2, "the second model file")->required();
  // Required although it is written as an option, so compare cannot start until rndcorr has been
  // run.
  compare->add_option("--rndcorr", cmp.sRndCorr, "the null distribution written by ervm rndcorr")->required();
  compare->add_option("--out", cmp.sOutDir, "output folder (default: the current folder)");
  compare->add_option("--name", cmp.sName, "base name of the files (default compare)");
  compare->add_option("--groups", cmp.nGroups, "group maxima for the corrected p-values (default 1000)");
  compare->add_option("--sigma", cmp.vfSigma, "separation (s) at which second-order kernels are compared; repeatable");
  compare->add_flag("--reduced", cmp.bReduced, "also the grid of reduced reconstructions");
  compare->add_flag("--detrend", cmp.bDetrend, "detrend and baseline the reconstructions");
  compare->add_flag("--quiet", cmp.bQuiet, "no progress on the terminal");

  // Results do not depend on it: every parallel sum keeps one fixed order.
  int nThreads = 0;
  // All four share one variable, which is unambiguous because only one subcommand can be given.
  // Both ends of the range are allowed; -1 or 5000 fails in the parse. The other subcommands run
  // with 0.
  for (CLI::App* sub : {estimate, simulate, rndcorr, compare})
    sub->add_option("--threads", nThreads, "worker threads (default 0: one per core)")
        ->check(CLI::Range(0, 4096));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives here as an exception. exit() prints the help or the error
    // and returns the matching status, 0 for help.
    return app.exit(e);
  }
  // Comes after the parse, which fills nThreads, and before any command starts work.
  ecParallel::SetThreads(nThreads);
  try {
    if (info->parsed()) return RunInfo(sRecording, sEvents, std::cout);
    if (estimate->parsed()) {
      // No option sets this, so it is fixed here before the record is handed over.
      est.bExitWhenDone = true;
      return RunEstimate(est, std::cout);
    }
    if (sequence->parsed()) return RunSequence(sSeqConfig, sSeqOut, std::cout);
    if (simulate->parsed()) return RunSimulate(sim, std::cout);
    if (rndcorr->parsed()) return RunRndCorr(rc, std::cout);
    if (compare->parsed()) return RunCompare(cmp, std::cout);
    if (plot->parsed()) return RunPlot(sPlotPath, sPlotOut, sPlotFormat, sPlotUnit, std::cout, std::cerr);
  } catch (const EstimateCanceled&) {
    std::cerr << "ervm: canceled; no results were written\n";
    // 130 is the shell convention for an interrupted program (128 + signal 2), which lets scripts
    // tell a cancellation from a failure, status 1.
    return 130;
  } catch (const ecError& e) {
    // A configuration problem already carries its place, so the line reads like "ervm:
    // seq.toml:12: event[2].next.B: ..." with the problem at the end.
    std::cerr << "ervm: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "ervm: " << e.what() << "\n";
    return 1;
  }
  // Every subcommand returns above. A new one without its own branch would end here, doing nothing
  // and reporting success.
  return 0;
}
