#pragma once
#include <ostream>
#include <string>

// `ervm info`: what a user checks first about a recording.
int RunInfo(const std::string& sRecording, const std::string& sEvents, std::ostream& out);
