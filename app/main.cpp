// ervm: system identification of event-related responses from the command line.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "Commands.h"
#include "foundation/ecError.h"

int main(int argc, char** argv) {
  CLI::App app{"ervm: overlap-corrected event-related response kernels for EEG and MEG"};
  app.require_subcommand(1);

  std::string sRecording, sEvents;
  auto* info = app.add_subcommand("info", "Show a recording's format, channels, rate, duration and events");
  info->add_option("RECORDING", sRecording, "the recording (EDF, BDF, GDF, BrainVision, ...)")->required();
  info->add_option("--events", sEvents, "a BIDS events.tsv that replaces the recording's own events");

  std::string sSeqConfig, sSeqOut;
  auto* sequence = app.add_subcommand("sequence", "Generate a stimulus sequence and export it in every form");
  sequence->add_option("CONFIG", sSeqConfig, "the sequence configuration (TOML)")->required();
  sequence->add_option("--out", sSeqOut, "output folder (replaces the configured folder)");

  std::string sPlotPath, sPlotOut, sPlotFormat = "png", sPlotUnit;
  auto* plot = app.add_subcommand("plot", "Draw figures of an average file or of every average file in a folder");
  plot->add_option("PATH", sPlotPath, "an average file (.vexa_hdr or its data file) or a results folder")->required();
  plot->add_option("--out", sPlotOut, "output folder (default: the folder of the files)");
  plot->add_option("--format", sPlotFormat, "svg or png (default png)");
  plot->add_option("--unit", sPlotUnit, "unit of the values for the amplitude axis, e.g. uV");

  EstimateOptions est;
  auto* estimate = app.add_subcommand("estimate", "Estimate, test and write the kernels of an analysis configuration");
  estimate->add_option("CONFIG", est.sConfig, "the analysis configuration (TOML)")->required();
  estimate->add_option("--out", est.sOutDir, "output folder (replaces the configured folder)");
  estimate->add_flag("--quiet", est.bQuiet, "no progress and no summary on the terminal");
  estimate->add_flag("--no-report", est.bNoReport, "no figures and no report.html");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    if (info->parsed()) return RunInfo(sRecording, sEvents, std::cout);
    if (estimate->parsed()) return RunEstimate(est, std::cout);
    if (sequence->parsed()) return RunSequence(sSeqConfig, sSeqOut, std::cout);
    if (plot->parsed()) return RunPlot(sPlotPath, sPlotOut, sPlotFormat, sPlotUnit, std::cout, std::cerr);
  } catch (const EstimateCanceled&) {
    std::cerr << "ervm: canceled; no results were written\n";
    return 130;
  } catch (const ecError& e) {
    std::cerr << "ervm: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "ervm: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
