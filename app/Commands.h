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
  // The command line's own run: once everything is written the process ends
  // there, leaving its memory to the system (see RunEstimate).
  bool bExitWhenDone = false;
};
// Thrown when the user cancels (Ctrl-C); the command exits with status 130.
struct EstimateCanceled {};
// `ervm estimate`: the main job.
int RunEstimate(const EstimateOptions& opt, std::ostream& out);

struct SimulateOptions {
  std::string sModel;    // base name of the model file (NAME.ervm.hdr / NAME.ervm)
  std::string sOutDir;   // default: "simulation" beside the model
  std::vector<float> vfRho;  // separations (s) of the pair experiments
  float fF0 = 1.0f;      // latency 0 of a pair average is f0 e1 + (1 - f0) e2 (1: the first event)
  float fStart = -0.1f;  // first latency (s) of the pair averages
  int nSamples = 200;    // length of the pair averages
  std::string sMeasured;  // measured average file to correlate with the pair
  int nOrder = 2;        // 1: the pair without its interaction
  bool bDetrend = false;  // detrend the difference-wave components
  std::string sEvents;   // event list to synthesise a recording from
  bool bQuiet = false;
};
// `ervm simulate`: the simulation experiments of a model file.
int RunSimulate(const SimulateOptions& opt, std::ostream& out);

struct RndCorrOptions {
  std::string sRecording, sEvents, sOutDir;
  std::string sName = "rndcorr";
  int nRndCorr = 10000;
  float fMinBetween = 1.0f, fMinToEvent = 1.0f;
  bool bText = false;
  bool bQuiet = false;
};
// `ervm rndcorr`: the random-correlation null distribution of a recording.
int RunRndCorr(const RndCorrOptions& opt, std::ostream& out);

struct CompareOptions {
  std::string sModel1, sModel2, sRndCorr, sOutDir;
  std::string sName = "compare";
  int nGroups = 1000;
  std::vector<float> vfSigma;  // separations (s) at which second-order kernels are compared
  bool bReduced = false;       // also the grid of reduced reconstructions
  bool bDetrend = false;
  bool bQuiet = false;
};
// `ervm compare`: the kernels of two model files compared channel pattern by
// channel pattern against a null distribution written by `ervm rndcorr`.
int RunCompare(const CompareOptions& opt, std::ostream& out);
