#pragma once
// One input of the model: a thin handle on its record in the analysis
// parameters. An event variable selects events of the run's event list by
// name; a channel variable first detects its events on a data channel and
// appends them to the event list under its own name, after which they are
// selected like any other event.
#include <string>

#include "host/params/Par_Vtx_InputVariable.h"

class ecIntervals;
template <class T>
class ecContinuous;

class ecInputVariable {
 public:
  ecInputVariable() = default;
  explicit ecInputVariable(Par_Vtx_InputVariable* pPar) : m_pPar(pPar) {}
  // Copies refer to the same record.
  ecInputVariable(const ecInputVariable&) = default;
  ecInputVariable& operator=(const ecInputVariable&) = default;
  virtual ~ecInputVariable() = default;

  // The record's sName.
  std::string GetID() const;
  // The record's answer for an event name.
  bool SelectEvent(const std::string& sEventName) const;

  // For a channel variable with bDetect set: runs the running-mean threshold
  // detector over the usable intervals of the run and appends one point event
  // (type word 2, named sName) per detection to the run's event list. Any
  // other variable returns at once without looking at the arguments. Events
  // appended before a failure stay in the list.
  void DetectChannelEvents(ecContinuous<float>* pCnt, ecIntervals* pIntervals);

  Par_Vtx_InputVariable* m_pPar = nullptr;  // not owned
};
