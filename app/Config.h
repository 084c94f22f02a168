#pragma once
// The analysis configuration of `ervm estimate`: a TOML file that names the
// recording, its events, the output folder and describes the model (input
// variables, basis functions, kernels), the estimation method and the
// randomization test. Every key is documented in docs/configuration.md.
//
// LoadAnalysisConfig reads and checks the whole file before anything is
// computed. Every problem is reported as an ecError whose message is
//   "<file>:<line>: <key>: <problem>"
// (or "<file>: <key>: <problem>" when no line is known), <key> being the full
// dotted path of the key, with 1-based indices for the tables of an array of
// tables: "kernel[2].inputs" is the key `inputs` of the second [[kernel]].
// Problems found: syntax errors, unknown keys, wrong types, missing required
// keys, values out of range, names used twice, references to names that are
// not defined, names that could leave the output folder, missing files.
//
// Relative paths in the file are taken relative to the file's own folder.
#include <string>

#include "host/params/ecmlPar_Vtx_VolterraK.h"

struct AnalysisConfig {
  // Estimation methods (value of sMethod).
  static constexpr const char* kAveraging = "averaging";  // stage-wise parameterized averaging
  static constexpr const char* kLeastSquares = "least_squares";  // one least-squares fit per stage
  static constexpr const char* kLeastSquaresIterated =
      "least_squares_iterated";  // with data-driven bases

  std::string sConfigFile;  // the file as given to LoadAnalysisConfig
  std::string sRecording;   // the recording (resolved path)
  std::string
      sEvents;  // a BIDS events.tsv replacing the recording's events; empty: the recording's own
  std::string sOutDir;  // output folder (resolved path, no trailing separator)
  std::string sName;    // output name: first part of every result file name
  std::string sMethod = kAveraging;
  bool bTest = true;     // run the randomization test and the reconstruction
  bool bStaged = false;  // staged randomization test
  // The analysis parameter block handed to the model. Its sOutputDir is
  // sOutDir followed by a separator (the model appends sOutputName to it
  // directly), its sOutputName is sName.
  ecmlPar_Vtx_VolterraK par;
};

// Reads and checks the configuration file at sPath; throws ecError as above.
AnalysisConfig LoadAnalysisConfig(const std::string& sPath);

// Replaces the output folder (for example from a command-line option),
// keeping sOutDir and par.sOutputDir consistent. A relative folder is taken
// as it stands (relative to the working directory).
void SetOutputFolder(AnalysisConfig& cfg, const std::string& sFolder);

// Whether sName can be used as a part of a file name in the output folder:
// not empty, not ".", no '/', '\\', "..", and no control characters (the
// average writer turns a name made of dots alone into underscores).
bool IsSafeFileNamePart(const std::string& sName);
