#pragma once
// Readers of event files that travel beside a recording: BIDS events.tsv and
// BrainVision marker files (.vmrk). Both throw ecError naming the file and
// line of anything they cannot use.
#include <string>

#include "host/ecEventList.h"

// BIDS events.tsv: tab-separated with a header row holding at least "onset"
// (seconds) and "trial_type"; "duration" (seconds, "n/a" counts as 0) and
// "sample" (0-based sample index, used instead of onset when present) are
// optional. Rows whose trial_type is "n/a" or empty are skipped. Events whose
// onset lies outside 0 .. nSamples-1 are an error.
void ecReadBidsEvents(const std::string& sPath, double dRate, int nSamples, ecEventList& list);

// BrainVision marker file: "MkN=type,description,position,size,channel[,date]"
// lines of the [Marker Infos] section; positions are 1-based. The event name
// is the description, or the type when the description is empty.
void ecReadBrainVisionMarkers(const std::string& sPath, int nSamples, ecEventList& list);
