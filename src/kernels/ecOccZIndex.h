#pragma once
// Partial occasions ordered by padded start, so that the pieces overlapping a
// window are found without walking all of them. A piece that reaches the
// window's first index ps starts at or after ps - (longest piece) + 1, so the
// candidates are one run of the ordered list, found by binary search; a query
// costs O(log P + pieces starting in that run).
//
// The index describes the list it was built from (its address and size). The
// kernels rebuild it whenever they find their pieces again; code that edits
// pieces in place must call Build again.
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "data/OccZ.h"

class ecOccZIndex {
 public:
  void Build(const std::vector<OccZ>& v) {
    const int n = static_cast<int>(v.size());
    m_viOrder.resize(static_cast<std::size_t>(n));
    std::iota(m_viOrder.begin(), m_viOrder.end(), 0);
    std::stable_sort(m_viOrder.begin(), m_viOrder.end(), [&v](int a, int b) {
      return v[static_cast<std::size_t>(a)].iPadded < v[static_cast<std::size_t>(b)].iPadded;
    });
    m_viStart.resize(static_cast<std::size_t>(n));
    m_nMaxLen = 0;
    for (int i = 0; i < n; ++i) {
      const OccZ& o = v[static_cast<std::size_t>(m_viOrder[static_cast<std::size_t>(i)])];
      m_viStart[static_cast<std::size_t>(i)] = o.iPadded;
      m_nMaxLen = std::max(m_nMaxLen, o.nSamples);
    }
    m_pData = v.data();
    m_nSize = v.size();
  }

  void Clear() {
    m_viOrder.clear();
    m_viStart.clear();
    m_nMaxLen = 0;
    m_pData = nullptr;
    m_nSize = 0;
  }

  bool Fits(const std::vector<OccZ>& v) const {
    return m_nSize == v.size() && (m_nSize == 0 || m_pData == v.data());
  }

  // Indices of the pieces j != iExcluded that share at least one padded index
  // with [ps, pe], in list order (the order in which a walk over the list
  // would add them, so sums come out bit for bit the same).
  void Overlapping(const std::vector<OccZ>& v, int ps, int pe, int iExcluded,
                   std::vector<int>& out) const {
    out.clear();
    if (pe < ps || m_viStart.empty()) return;
    const long long lo = static_cast<long long>(ps) - m_nMaxLen + 1;
    auto it = std::lower_bound(m_viStart.begin(), m_viStart.end(), lo,
                               [](int s, long long x) { return s < x; });
    for (; it != m_viStart.end() && *it <= pe; ++it) {
      const int j = m_viOrder[static_cast<std::size_t>(it - m_viStart.begin())];
      if (j == iExcluded) continue;
      const OccZ& o = v[static_cast<std::size_t>(j)];
      if (o.nSamples < 1) continue;
      if (static_cast<long long>(o.iPadded) + o.nSamples - 1 < ps) continue;
      out.push_back(j);
    }
    std::sort(out.begin(), out.end());
  }

 private:
  std::vector<int> m_viOrder;  // piece index at each position of the ordered list
  std::vector<int> m_viStart;  // padded starts, ascending
  int m_nMaxLen = 0;
  const OccZ* m_pData = nullptr;
  std::size_t m_nSize = 0;
};
