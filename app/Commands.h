#pragma once
#include <ostream>
#include <string>
#include <vector>

// `ervm info`: what a user checks first about a recording.
int RunInfo(const std::string& sRecording, const std::string& sEvents, std::ostream& out);

// `ervm sequence`: generates the stimulus sequence a configuration file
// describes and writes it in every export form into the configured folder,
// or into sOutDir when that is not empty. Lists the files written on out.
int RunSequence(const std::string& sConfig, const std::string& sOutDir, std::ostream& out);
// The files a sequence with the base name sFileBase is exported to.
std::vector<std::string> SequenceFiles(const std::string& sFileBase);

// `ervm plot`: figures (PNG or SVG, by sFormat) of the average file sPath,
// or of every average file in the folder sPath, written into sOutDir (when
// empty: the folder of the files). sUnit labels the amplitude axes (empty:
// not known). Lists the figures on out; in a folder, a file that cannot be
// drawn is reported on err and the others are still drawn (result 1).
int RunPlot(const std::string& sPath, const std::string& sOutDir, const std::string& sFormat,
            const std::string& sUnit, std::ostream& out, std::ostream& err);

struct EstimateOptions {
  std::string sConfig;
  std::string sOutDir;  // replaces the configured output folder when set
  bool bQuiet = false;
  bool bNoReport = false;  // no figures and no report.html
};
// Thrown when the user cancels (Ctrl-C); the command exits with status 130.
struct EstimateCanceled {};
// `ervm estimate`: the main job.
int RunEstimate(const EstimateOptions& opt, std::ostream& out);
