#pragma once
// How the annotations of a recording become events of the library:
// - a name starting with "BAD" is an excluded stretch (begin..end);
// - "boundary" (any case) and "New Segment" mark a segment boundary, a
//   temporal discontinuity (an excluded point that joins two pieces);
// - any other event of duration 0 is a point event kernels may use;
// - any other event with a duration keeps its extent and is not used by kernels.
#include <string>

#include "host/ecEvent.h"

ecEvent ecMapAnnotation(const std::string& sName, int iBegin, int nDuration);

// True for names that mark a segment boundary.
bool ecIsBoundaryName(const std::string& sName);
