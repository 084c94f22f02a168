#pragma once
// One event of a recording: a name, a begin and an end sample (equal for a
// point event) and the type, code and mask words.
//
// Type word bits: 2 marks a point event kernels may use, 8 keeps the event out
// of full occasions (it still yields partial occasions).
// ExclusionLevel() >= 0 marks an excluded stretch of data (-1: not excluded).
// A segment boundary is an excluded stretch at the join of separately recorded
// pieces: a temporal discontinuity.
#include <string>

#include "foundation/ecBase.h"

class ecEvent : public ecBase {
 public:
  static constexpr long kTypeUsable = 2;
  static constexpr long kTypeNoFullOccasion = 8;
  static constexpr long kDefaultMask = 0xFF00;

  ecEvent() = default;
  ecEvent(const std::string& sName, int iBegin, int iEnd)
      : m_sName(sName), m_iBegin(iBegin), m_iEnd(iEnd) {}

  std::string GetEventName() const { return m_sName; }
  void SetEventName(const std::string& s) { m_sName = s; }
  int GetBeginSample() const { return m_iBegin; }
  int GetEndSample() const { return m_iEnd; }
  void SetBeginSample(int i) { m_iBegin = i; }
  void SetEndSample(int i) { m_iEnd = i; }
  void SetSamples(int iBegin, int iEnd) {
    m_iBegin = iBegin;
    m_iEnd = iEnd;
  }

  long GetType() const { return m_nType; }
  void SetType(long n) { m_nType = n; }
  long GetCode() const { return m_nCode; }
  void SetCode(long n) { m_nCode = n; }
  long GetMask() const { return m_nMask; }
  void SetMask(long n) { m_nMask = n; }

  int ExclusionLevel() const { return m_nExclusionLevel; }
  void SetExclusionLevel(int n) { m_nExclusionLevel = n; }
  bool IsSegmentBoundary() const { return m_bSegmentBoundary; }
  // Turns the event into a segment-boundary event: an excluded point at a
  // temporal discontinuity, named "Boundary".
  void SetSegmentBoundaryDefaults() {
    m_sName = "Boundary";
    m_bSegmentBoundary = true;
    m_nExclusionLevel = 0;
  }
  void SetSegmentBoundary(bool b) { m_bSegmentBoundary = b; }

 private:
  std::string m_sName;
  int m_iBegin = 0;
  int m_iEnd = 0;
  long m_nType = 0;
  long m_nCode = 0;
  long m_nMask = kDefaultMask;
  int m_nExclusionLevel = -1;
  bool m_bSegmentBoundary = false;
};
