#pragma once
// A trial made of several events (copies) and its window, and a list of them.
#include <vector>

#include "host/ecEvent.h"

class ecMultiEventTrial {
 public:
  std::vector<ecEvent> vEvents;
  int iStart = 0;  // first sample of the trial window
  int iEnd = 0;    // last sample of the trial window (inclusive)

  int GetNumEvents() const { return static_cast<int>(vEvents.size()); }
  void AppendEvent(const ecEvent& e) { vEvents.push_back(e); }
};

class ecMultiEventTrialList {
 public:
  std::vector<ecMultiEventTrial> vTrials;

  void Clear() { vTrials.clear(); }
  void Append(const ecMultiEventTrial& t) { vTrials.push_back(t); }
  int GetNumTrials() const { return static_cast<int>(vTrials.size()); }
  ecMultiEventTrial& operator[](int i) { return vTrials.at(static_cast<std::size_t>(i)); }
  const ecMultiEventTrial& operator[](int i) const {
    return vTrials.at(static_cast<std::size_t>(i));
  }
};
