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
#include <cstdint>
#include <string>
#include <vector>

#include "host/ecEventList.h"
#include "host/params/ecmlPar_Vtx_VolterraK.h"

// Where a key stands in the configuration file, for the checks that need the
// recording (see CheckAgainstRecording).
struct ConfigKeyAt {
  uint32_t nLine = 0;  // 0: not known
  std::string sKey;    // the key's full dotted path, "recording.channels[2]"
};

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

  // The keys of the values that only the recording can check.
  std::vector<ConfigKeyAt> vChannelAt;       // each entry of par.vsChannel
  std::vector<ConfigKeyAt> vInputChannelAt;  // per input: its channel (empty key: none)
  std::vector<ConfigKeyAt> vInputEventsAt;   // per input: its events, else its name
  std::vector<ConfigKeyAt> vKernelAt;        // per kernel: its table
  std::vector<ConfigKeyAt> vWriteModeAt;     // per kernel: its write_mode, else its table
};

// Reads and checks the configuration file at sPath; throws ecError as above.
AnalysisConfig LoadAnalysisConfig(const std::string& sPath);

// Replaces the output folder (for example from a command-line option),
// keeping sOutDir and par.sOutputDir consistent. A relative folder is taken
// as it stands (relative to the working directory).
void SetOutputFolder(AnalysisConfig& cfg, const std::string& sFolder);

// Refuses, as LoadAnalysisConfig does, with "<file>:<line>: <key>: <problem>".
[[noreturn]] void FailAt(const AnalysisConfig& cfg, const ConfigKeyAt& at,
                         const std::string& sProblem);

// Checks the configuration against the open recording (vsLabel: its channel
// labels, events: its events) before the model is set up, so that mistakes
// the model would report without the file, line or key are reported with
// them: a channel of recording.channels or of a channel input that the
// recording lacks; an event input of a kernel of stage 1 or more that
// selects no point event of the recording; and a second-order kernel with
// write_mode "channel" (one file per modelled channel) where two modelled
// channels give the same file name part, or with write_mode "lambda" or
// "sigma" (files named by whole milliseconds) above 1000 Hz. Throws ecError
// as FailAt.
void CheckAgainstRecording(const AnalysisConfig& cfg, const std::vector<std::string>& vsLabel,
                           const ecEventList& events, double dRate);

// Whether sName can be used as a part of a file name in the output folder:
// not empty, not ".", no '/', '\\', "..", and no control characters (the
// average writer turns a name made of dots alone into underscores).
bool IsSafeFileNamePart(const std::string& sName);
