/*
 * Builds an event from a name, a start and a duration, testing boundary names first, then the
 * "BAD" prefix, then zero duration.
 */
#include "host/formats/ecEventMapping.h"

#include <algorithm>
#include <cctype>

bool ecIsBoundaryName(const std::string& sName) {
  std::string s = sName;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "boundary" || s == "new segment";
}

ecEvent ecMapAnnotation(const std::string& sName, int iBegin, int nDuration) {
  if (nDuration < 0) nDuration = 0;
  // The end is inclusive: start 100 with duration 5 ends at 104, while durations 0 and 1 both end
  // at 100.
  ecEvent e(sName, iBegin, iBegin + (nDuration > 0 ? nDuration - 1 : 0));
  if (ecIsBoundaryName(sName)) {
    e.SetSegmentBoundaryDefaults();
    e.SetEventName(sName);
    e.SetSamples(iBegin, iBegin);
  } else if (sName.compare(0, 3, "BAD") == 0) {
    e.SetExclusionLevel(0);
  } else if (nDuration == 0) {
    e.SetType(ecEvent::kTypeUsable);
  }
  return e;
}
