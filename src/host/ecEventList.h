#pragma once
// The events of a recording, with its sampling rate, a read position and the
// event file (a tab-separated text; see ecEventList.cpp for its layout).
#include <string>
#include <vector>

#include "host/ecEvent.h"

class ecEventList {
 public:
  void Clear() {
    m_vEvents.clear();
    m_iRead = 0;
  }
  void AppendOneEvent(const ecEvent& e) { m_vEvents.push_back(e); }
  // Stable sort by begin sample, then end sample. The text is unused.
  void SortEventListInTimelyOrder(const std::string& sUnused);

  // Keeps one segment boundary per sample: a boundary (excluded, flagged)
  // that begins where an earlier one in the list begins is removed, and the
  // one kept ends at the later of the two ends. Two formats' markers of one
  // join (a new segment and a boundary comment, a gap and a boundary
  // annotation) are one discontinuity; two flagged stretches with one start
  // would make the usable data impossible to find. Other events keep their
  // order. Returns the number removed; the read position returns to the
  // first event when any is.
  int MergeCoincidentBoundaries();

  int GetNumEvents() const { return static_cast<int>(m_vEvents.size()); }
  ecEvent& GetEvent(int i) { return m_vEvents.at(static_cast<std::size_t>(i)); }
  const ecEvent& GetEvent(int i) const { return m_vEvents.at(static_cast<std::size_t>(i)); }
  std::vector<ecEvent>& Events() { return m_vEvents; }
  const std::vector<ecEvent>& Events() const { return m_vEvents; }

  void ResetReadPosition() { m_iRead = 0; }
  // The event at the read position, advancing it; null at the end. The flag
  // is the host's and unused. The pointer stays valid until the list changes.
  ecEvent* GetNextEvent(bool bUnused = false);

  // True when an excluded event (ExclusionLevel() >= 0) overlaps [first, last].
  bool IsOverlappingExclude(int iFirst, int iLast, bool bUnused = false) const;

  float GetSamplingRate() const { return m_fSamplingRate; }
  void SetSamplingRate(float f) { m_fSamplingRate = f; }

  // Writes the event file; false when it cannot be written.
  bool Write(const std::string& sPath) const;
  // Reads an event file written by Write; throws ecError naming the file and
  // line on malformed content.
  void Read(const std::string& sPath);

 private:
  std::vector<ecEvent> m_vEvents;
  std::size_t m_iRead = 0;
  float m_fSamplingRate = 0.0f;
};
