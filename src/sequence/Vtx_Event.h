#pragma once
// One event of a stimulus sequence: its type (an index into the sequence
// parameters' event-type list), the time to the next event and, for events
// read back from an event-list text, the name found there.
#include <string>
#include <utility>

struct Vtx_Event {
  Vtx_Event() = default;
  Vtx_Event(int iType_, float fSOA_, std::string sName_ = std::string())
      : iType(iType_), fSOA(fSOA_), sName(std::move(sName_)) {}
  Vtx_Event(const Vtx_Event&) = default;
  Vtx_Event& operator=(const Vtx_Event&) = default;
  Vtx_Event(Vtx_Event&&) = default;
  Vtx_Event& operator=(Vtx_Event&&) = default;
  virtual ~Vtx_Event() = default;

  int iType = 0;      // 0 for events read from a file
  float fSOA = 0;     // seconds from this event to the next
  std::string sName;  // empty for generated events
};
