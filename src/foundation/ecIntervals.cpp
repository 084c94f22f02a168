#include "foundation/ecIntervals.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <numeric>
#include <string>

#include "foundation/ecError.h"

namespace {

// A and B share at least one sample.
bool Overlap(const Int02& a, const Int02& b) {
  return (a.i1 <= b.i1 && a.i2 >= b.i1) || (b.i1 <= a.i1 && b.i2 >= a.i1);
}

// List indices ordered by start (ties by list index, so the order is total).
std::vector<size_t> OrderByStart(const std::vector<Int02>& v) {
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&v](size_t a, size_t b) { return v[a].i1 < v[b].i1; });
  return order;
}

}  // namespace

void ecIntervals::CheckAssumptions() const {
  static const std::string sPrefix = "[ecIntervals::CheckAssumptions] ";
  if (iMax < 0) throw ecError(sPrefix + "Technical error: (iMax<0).");
  for (const Int02& t : vInterval) {
    if (t.i1 < 0 || t.i1 >= iMax || t.i2 < 0 || t.i2 >= iMax || t.i1 > t.i2)
      throw ecError(sPrefix + "Technical error: Interval assumptions not satisfied.");
  }
}

bool ecIntervals::AreOverlapping() const {
  CheckAssumptions();
  // Some pair overlaps exactly when, in start order, an interval starts at
  // or before the largest end seen so far (same answer as testing all pairs).
  const std::vector<size_t> order = OrderByStart(vInterval);
  // Ends are not monotone in start order; track the running maximum.
  int iEndMax = INT_MIN;
  for (size_t k = 0; k < order.size(); ++k) {
    const Int02& t = vInterval[order[k]];
    if (k > 0 && t.i1 <= iEndMax) return true;
    iEndMax = std::max(iEndMax, t.i2);
  }
  return false;
}

namespace {

// Pairwise merging: repeatedly join the first overlapping pair (i, j),
// i < j, in list order, starting again from the first pair. After a join at
// (i, j) every pair before it is still apart except those with the grown
// entry i, so the scan resumes at the first (k, i), k < i, that now
// overlaps, or else at (i, i + 1). Throws when a join would cross a
// discontinuity; the joins made before stay made.
void PairwiseMerge(std::vector<Int02>& v) {
  size_t i = 0;
  size_t j = 1;
  for (;;) {
    bool bFound = false;
    for (; i < v.size() && !bFound; ++i, j = i + 1) {
      for (; j < v.size(); ++j) {
        if (Overlap(v[i], v[j])) {
          bFound = true;
          break;
        }
      }
      if (bFound) break;
    }
    if (!bFound) return;
    const Int02& a = v[i];
    const Int02& b = v[j];
    const int m = std::min(a.i1, b.i1);
    if ((a.i1 == m && b.bFlag) || (b.i1 == m && a.bFlag))
      throw ecError("[ecIntervals::Merge] Inconsistent overlap across temporal discontinuity");
    v[i] = Int02(m, std::max(a.i2, b.i2), a.bFlag || b.bFlag);
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(j));
    size_t k = 0;
    while (k < i && !Overlap(v[k], v[i])) ++k;
    if (k < i) {
      j = i;
      i = k;
    } else {
      j = i + 1;
    }
  }
}

}  // namespace

void ecIntervals::Merge() {
  CheckAssumptions();
  std::vector<Int02>& v = vInterval;
  if (v.size() < 2) return;

  // Groups of transitively overlapping intervals, found in start order.
  // Joins happen only inside a group, and the joins of one group follow the
  // same sequence whatever the other groups hold (removals keep the order of
  // the rest). So when no group refuses a join on its own, the pairwise
  // merging ends with each group as one interval (flags or-ed) at the list
  // place of its first member; only a group without flags is sure not to
  // refuse, the others are tried alone. When one refuses, the whole list is
  // merged pairwise so that the joins made before the refusal are the same.
  const std::vector<size_t> order = OrderByStart(v);
  std::vector<size_t> group(v.size());
  std::vector<bool> groupFlagged;
  std::vector<size_t> groupSize;
  int iEndMax = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const Int02& t = v[order[k]];
    if (k == 0 || t.i1 > iEndMax) {
      groupFlagged.push_back(false);
      groupSize.push_back(0);
      iEndMax = t.i2;
    } else {
      iEndMax = std::max(iEndMax, t.i2);
    }
    group[order[k]] = groupFlagged.size() - 1;
    ++groupSize.back();
    if (t.bFlag) groupFlagged.back() = true;
  }
  const size_t nGroup = groupSize.size();
  if (nGroup == v.size()) return;  // nothing overlaps

  std::vector<std::vector<Int02>> flaggedMembers(nGroup);
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t g = group[i];
    if (groupSize[g] > 1 && groupFlagged[g]) flaggedMembers[g].push_back(v[i]);
  }
  for (std::vector<Int02>& members : flaggedMembers) {
    if (members.empty()) continue;
    try {
      PairwiseMerge(members);
    } catch (const ecError&) {
      PairwiseMerge(v);  // throws the same refusal, after the same joins
      return;
    }
  }

  std::vector<long> slot(nGroup, -1);
  std::vector<Int02> merged;
  merged.reserve(nGroup);
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t g = group[i];
    if (slot[g] < 0) {
      slot[g] = static_cast<long>(merged.size());
      merged.push_back(v[i]);
    } else {
      Int02& m = merged[static_cast<size_t>(slot[g])];
      m.i1 = std::min(m.i1, v[i].i1);
      m.i2 = std::max(m.i2, v[i].i2);
      m.bFlag = m.bFlag || v[i].bFlag;
    }
  }
  v = std::move(merged);
}

void ecIntervals::Sort() {
  std::vector<Int02>& v = vInterval;
  // The exchange sort below swaps only on a strictly smaller start, so a
  // list already in order stays as it is, and with distinct starts its
  // result is the one order by start. Only equal starts need the exchange
  // itself: it puts them in its own order, which callers may see.
  bool bSorted = true;
  for (size_t k = 1; k < v.size() && bSorted; ++k) bSorted = v[k - 1].i1 <= v[k].i1;
  if (bSorted) return;
  std::vector<int> starts(v.size());
  for (size_t k = 0; k < v.size(); ++k) starts[k] = v[k].i1;
  std::sort(starts.begin(), starts.end());
  if (std::adjacent_find(starts.begin(), starts.end()) == starts.end()) {
    std::sort(v.begin(), v.end(), [](const Int02& a, const Int02& b) { return a.i1 < b.i1; });
    return;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t j = i + 1; j < v.size(); ++j) {
      if (v[j].i1 < v[i].i1) std::swap(v[i], v[j]);
    }
  }
}

void ecIntervals::Complement() {
  Merge();
  const int imin = nPadding;
  const int imax = iMax - nPadding - 1;
  if (imin > imax) {
    Clear();
    throw ecError("[ecIntervals::Complement] Technical error (imin>imax)");
  }
  // The excluded intervals, merged, are disjoint. Each one, clipped to
  // [imin, imax] (an exclusion reaching over an edge still removes the part
  // inside; one wholly outside changes nothing), splits the one good piece
  // that contains it: the part before keeps that piece's flag, the part
  // after takes the exclusion's flag. Splitting in any order therefore ends
  // in the same pieces, which are disjoint and, once sorted, in sample
  // order: the gaps between the clipped exclusions taken in sample order,
  // each flagged as the exclusion just before it.
  std::vector<Int02> vExcluded;
  vExcluded.reserve(vInterval.size());
  for (const Int02& t : vInterval) {
    const int t1 = std::max(t.i1, imin);
    const int t2 = std::min(t.i2, imax);
    if (t1 <= t2) vExcluded.emplace_back(t1, t2, t.bFlag);
  }
  std::sort(vExcluded.begin(), vExcluded.end(),
            [](const Int02& a, const Int02& b) { return a.i1 < b.i1; });
  Clear();
  int iNext = imin;  // first sample not yet excluded or handed out
  bool bFlag = false;
  for (const Int02& t : vExcluded) {
    if (iNext <= t.i1 - 1) vInterval.emplace_back(iNext, t.i1 - 1, bFlag);
    iNext = t.i2 + 1;
    bFlag = t.bFlag;
  }
  if (iNext <= imax) vInterval.emplace_back(iNext, imax, bFlag);
}

void ecIntervals::CopyWithPadding(const ecIntervals* pSrc) {
  static const std::string sPrefix = "[ecIntervals::CopyWithPadding] ";
  if (pSrc == nullptr) throw ecError(sPrefix + "Technical error (pSrc==NULL)");
  // Work from a copy: the source may be this set itself.
  const ecIntervals src = *pSrc;
  const bool bOverlapping = src.AreOverlapping();
  Clear();
  nPadding = src.nPadding;
  iMax = src.iMax;
  for (const Int02& t : src.vInterval) {
    const long long a = static_cast<long long>(t.i1) - nPadding;
    const long long b = static_cast<long long>(t.i2) + nPadding;
    if (a < 0) throw ecError(sPrefix + "Padding precedes start of data.");
    if (b >= iMax) throw ecError(sPrefix + "Padding exceeds start of data.");
    vInterval.emplace_back(static_cast<int>(a), static_cast<int>(b), false);
  }
  nPadding = 0;
  if (!bOverlapping) {
    Merge();
    Sort();
  }
}

int ecIntervals::NumSamples(int i) const {
  static const std::string sPrefix = "[ecIntervals::NumSamples] ";
  if (i < 0 || static_cast<size_t>(i) >= vInterval.size())
    throw ecError(sPrefix + "Technical error: Interval index out of range");
  const long long n = static_cast<long long>(vInterval[static_cast<size_t>(i)].i2) -
                      vInterval[static_cast<size_t>(i)].i1 + 1;
  if (n < 1 || n > INT_MAX) throw ecError(sPrefix + "Technical error: Invalid number of samples");
  return static_cast<int>(n);
}

int ecIntervals::NumSamples() const {
  CheckAssumptions();
  long long n = 0;
  for (size_t i = 0; i < vInterval.size(); ++i) n += NumSamples(static_cast<int>(i));
  // Overlapping intervals can count more samples than an int holds.
  if (n > INT_MAX)
    throw ecError("[ecIntervals::NumSamples] Technical error: Total number of samples too large");
  return static_cast<int>(n);
}

int ecIntervals::ConvertIndexSequentialToSample(int k) const {
  static const std::string sPrefix = "[ecIntervals::ConvertIndexSequentialToSample] ";
  if (k < 0 || k >= NumSamples())
    throw ecError(sPrefix + "Technical error (sequential index out of range)");
  long long c = 0;
  for (const Int02& t : vInterval) {
    const long long c2 = c + (static_cast<long long>(t.i2) - t.i1 + 1);
    if (k < c2) return static_cast<int>(t.i1 - c + k);
    c = c2;
  }
  throw ecError(sPrefix + "Technical error (interval index not found");
}

int ecIntervals::Included(int iSamp) const {
  for (size_t i = 0; i < vInterval.size(); ++i) {
    if (vInterval[i].i1 <= iSamp && iSamp <= vInterval[i].i2) return static_cast<int>(i);
  }
  return -1;
}

int ecIntervals::IncludedWithPadding(int a, int b) const {
  const long long lo = static_cast<long long>(std::min(a, b)) - nPadding;
  const long long hi = static_cast<long long>(std::max(a, b)) + nPadding;
  for (size_t i = 0; i < vInterval.size(); ++i) {
    const Int02& t = vInterval[i];
    if (t.i1 <= lo && lo <= t.i2 && t.i1 <= hi && hi <= t.i2) return static_cast<int>(i);
  }
  return -1;
}
