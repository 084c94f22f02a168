#pragma once
// The trial search that both frequency-domain estimators share: every run of
// consecutive events that carries the sequence's names in order is a trial,
// kept when its window lies inside the recording, fits the transform length
// and overlaps no excluded stretch.
#include <string>
#include <vector>

#include "host/ecMultiEventTrial.h"
#include "host/ecRunData.h"

class ecTrialSearch {
 public:
  // Seconds to samples, rounded half away from zero. A time that is not a
  // number or does not fit an int throws sPrefix + "Invalid trial window (" +
  // sWhat + ")".
  static int SecondsToSamples(float fSeconds, double dRate, const std::string& sPrefix,
                              const std::string& sWhat);

  // Fills trials and returns their number (0 is the caller's to report).
  // Sets nTrialStart, nTrialEnd and fRate (the event list's sampling rate).
  static int Find(ecContinuous<float>* pCnt, const std::vector<std::string>& vsSequence,
                  float fTrialStart, float fTrialEnd, int nNMax, const std::string& sPrefix,
                  ecMultiEventTrialList& trials, int& nTrialStart, int& nTrialEnd, float& fRate);

  // Window of a trial: begin of its first event + nTrialStart to begin of its
  // last event + nTrialEnd, in wide integers so that nothing overflows. False
  // when the trial has no events.
  static bool Window(const ecMultiEventTrial& trial, int nTrialStart, int nTrialEnd,
                     long long& iStart, long long& iEnd);
};
