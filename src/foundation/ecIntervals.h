#pragma once
// A set of closed sample intervals inside the index range 0 .. iMax-1.
// The list is not kept sorted or disjoint: append to vInterval, then call
// Merge and Sort.
#include <vector>

#include "foundation/Int02.h"

struct ecIntervals {
  ecIntervals() = default;
  explicit ecIntervals(int n) : iMax(n) {}
  ecIntervals(const ecIntervals&) = default;
  ecIntervals& operator=(const ecIntervals&) = default;
  ~ecIntervals() = default;

  // Throws unless iMax >= 0 and every interval has 0 <= i1 <= i2 < iMax.
  void CheckAssumptions() const;
  // Empties the list; iMax and nPadding stay.
  void Clear() { vInterval.clear(); }
  // True if any two intervals share a sample.
  bool AreOverlapping() const;
  // Joins overlapping intervals (touching ones stay apart); refuses to join
  // across a discontinuity. Does not reorder the survivors.
  void Merge();
  // Orders the list by ascending i1 (exchange sort; i2 is no key).
  void Sort();
  // Replaces the set by its complement inside [nPadding, iMax-nPadding-1].
  // An excluded interval reaching over an edge of that range is clipped to
  // it; the good piece after an exclusion takes the exclusion's flag.
  void Complement();
  // Makes this set the copy of *pSrc with every interval widened by
  // pSrc->nPadding on both sides; nPadding becomes 0.
  void CopyWithPadding(const ecIntervals* pSrc);
  int NumSamples(int i) const;
  int NumSamples() const;
  // Sample index of the k-th sample when the intervals are walked in order.
  int ConvertIndexSequentialToSample(int k) const;
  // List index of the first interval containing iSamp, or -1.
  int Included(int iSamp) const;
  // List index of the first interval containing min(a,b)-nPadding ..
  // max(a,b)+nPadding, or -1.
  int IncludedWithPadding(int a, int b) const;

  int iMax = 0;
  int nPadding = 0;
  std::vector<Int02> vInterval;
};
