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
