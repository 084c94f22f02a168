#pragma once
// Opening a user's recording with its events, whatever its format.
#include <memory>
#include <string>

#include "host/ecRunData.h"

struct RecordingInfo {
  std::string sFormat;  // "EDF", "BrainVision", ... or "native"
  std::string sEventsFrom;  // where the events came from
};

// Opens sPath (BioSig formats, or our own continuous file set) as continuous
// run data. Events come from sEventsPath (a BIDS events.tsv) when it is not
// empty, else from the recording itself; the recording's segment boundaries
// are kept either way. Throws ecError naming the file.
std::unique_ptr<ecContinuous<float>> OpenRecording(const std::string& sPath, const std::string& sEventsPath,
                                                   RecordingInfo* pInfo = nullptr);
