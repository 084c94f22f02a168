#pragma once
// The configuration of `ervm sequence`: a TOML file describing a stimulus
// sequence - its event types (each with a trial name, an SOA distribution,
// the probability of starting the sequence and the probabilities of the
// types that follow it), the SOA distributions, the seed, the length (a
// number of events or a duration) and the export settings. Every key is
// documented in docs/commands.md.
//
// LoadSequenceConfig reads and checks the whole file and fills the
// generator's parameter record. Plain probabilities become the cumulative
// form the generator draws from. Problems are reported as ecError
//   "<file>:<line>: <key>: <problem>"
// with the full dotted key ("event[2].next.B"), as for the analysis
// configuration.
#include <string>
#include <vector>

#include "host/params/Par_Vtx_S3Gen.h"

struct SequenceConfig {
  std::string sConfigFile;  // the file as given
  std::string sOutDir;      // output folder (resolved, no trailing separator)
  std::string sName;        // base name of every output file
  // The generator's record; sFileBase is sOutDir + "/" + sName.
  Par_Vtx_S3Gen par;
};

// Reads and checks the file at sPath; throws ecError as above.
SequenceConfig LoadSequenceConfig(const std::string& sPath);

// Replaces the output folder (a command-line option), keeping sFileBase in
// step. A relative folder is taken relative to the working directory.
void SetSequenceOutputFolder(SequenceConfig& cfg, const std::string& sFolder);

// Cumulative form of plain probabilities over the types j = 0, 1, ...: the
// running sums, with the last type of positive probability and every type
// after it set to exactly 1, so that a draw just below 1 always finds a type
// despite rounding and types of probability 0 at the end are never drawn.
std::vector<float> CumulativeProbabilities(const std::vector<double>& vdP);
