#pragma once
// Nested pointer tables over one contiguous, zero-filled block. Alloc returns
// false when memory is short (or the extents are negative or overflow); Free
// releases and clears the pointer, so a second Free does nothing.
// AllocUninitialized gives the same table over a block left uninitialized, for
// blocks that are always written before they are read (a large buffer then
// costs neither the clearing nor touching every page up front).
//
// Every table is preceded by hidden slots that remember the blocks beneath
// it, so extents of 0 are allowed and Free needs no sizes.
#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "host/ecParallel.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ecArray {
namespace detail {
inline bool Product(std::size_t& out, std::initializer_list<long long> n) {
  std::size_t p = 1;
  for (long long x : n) {
    if (x < 0) return false;
    if (x != 0 && p > std::numeric_limits<std::size_t>::max() / 16 / static_cast<std::size_t>(x))
      return false;
    p *= static_cast<std::size_t>(x);
  }
  out = p;
  return true;
}
}  // namespace detail

template <class T>
bool Alloc(T*& p, int n1) {
  p = nullptr;
  std::size_t n;
  if (!detail::Product(n, {n1})) return false;
  p = new (std::nothrow) T[n == 0 ? 1 : n]();
  return p != nullptr;
}
template <class T>
void Free(T*& p) {
  delete[] p;
  p = nullptr;
}

// A large block not yet touched may be backed by 2 MB pages where the system
// offers them on request: far fewer page faults when it is filled and when it
// is released, and fewer TLB misses when it is read out of order. Only the
// whole 2 MB pages inside the block are marked; failure changes nothing.
inline void AdviseLargePages(void* p, std::size_t nBytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kPage = std::size_t(2) << 20;
  if (nBytes < 4 * kPage) return;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (a + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t hi = (a + nBytes) & ~(kPage - 1);
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)p;
  (void)nBytes;
#endif
}

namespace detail {
template <class T>
bool Alloc2(T**& p, int n1, int n2, bool bClear) {
  p = nullptr;
  std::size_t n;
  if (!Product(n, {n1, n2})) return false;
  const std::size_t nAlloc = n == 0 ? 1 : n;
  T* data = bClear ? new (std::nothrow) T[nAlloc]() : new (std::nothrow) T[nAlloc];
  if (!data) return false;
  if (!bClear) AdviseLargePages(data, nAlloc * sizeof(T));
  T** tab = new (std::nothrow) T*[static_cast<std::size_t>(n1) + 1];
  if (!tab) {
    delete[] data;
    return false;
  }
  tab[0] = data;
  for (int i = 0; i < n1; ++i) tab[i + 1] = data + static_cast<std::size_t>(i) * n2;
  p = tab + 1;
  return true;
}
// Rows r of nLen values each at data + r nLen: rows[r] pointed there. With
// bShared the values are cleared too, ranges of rows on the pool's threads
// (nRows within int; a block of no values still holds its one value, which
// is cleared); otherwise the block was cleared when it was made.
template <class T>
void LayRows(T* data, T** rows, std::size_t nRows, std::size_t nLen, bool bShared) {
  if (!bShared) {
    for (std::size_t r = 0; r < nRows; ++r) rows[r] = data + r * nLen;
    return;
  }
  const int nR = static_cast<int>(nRows);
  const int nParts = static_cast<int>(std::min<std::size_t>(64, nRows * nLen / 16384 + 1));
  ecParallel::For(nParts, [&](int t) {
    const int r0 = ecParallel::PartBegin(nR, nParts, t);
    const int r1 = ecParallel::PartBegin(nR, nParts, t + 1);
    for (int r = r0; r < r1; ++r) rows[r] = data + static_cast<std::size_t>(r) * nLen;
    if (r1 > r0) std::fill(data + r0 * nLen, data + r1 * nLen, T());
  });
  if (nRows * nLen == 0) data[0] = T();
}
}  // namespace detail

template <class T>
bool Alloc(T**& p, int n1, int n2) {
  return detail::Alloc2(p, n1, n2, true);
}
// As Alloc, but the block's values are indeterminate until written.
template <class T>
bool AllocUninitialized(T**& p, int n1, int n2) {
  return detail::Alloc2(p, n1, n2, false);
}
template <class T>
void Free(T**& p) {
  if (!p) return;
  T** tab = p - 1;
  delete[] tab[0];
  delete[] tab;
  p = nullptr;
}

namespace detail {
// Alloc3 and Alloc4: the tables of three and four extents over one block.
// bShared: the block cleared and its row table written by the pool's threads
// (LayRows); otherwise cleared as it is made, the table written here.
template <class T>
bool Alloc3(T***& p, int n1, int n2, int n3, bool bShared) {
  p = nullptr;
  std::size_t n, nr;
  if (!Product(n, {n1, n2, n3}) || !Product(nr, {n1, n2})) return false;
  if (nr > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  // The row table as Alloc(rows, nr, 0) makes it: a hidden slot for a block
  // of one value, then the rows.
  T* unit = new (std::nothrow) T[1]();
  T** rowTab = unit ? new (std::nothrow) T*[nr + 1] : nullptr;
  T* data = nullptr;
  if (rowTab)
    data = bShared ? new (std::nothrow) T[n == 0 ? 1 : n] : new (std::nothrow) T[n == 0 ? 1 : n]();
  T*** tab = data ? new (std::nothrow) T**[static_cast<std::size_t>(n1) + 2] : nullptr;
  if (!tab) {
    delete[] data;
    delete[] rowTab;
    delete[] unit;
    return false;
  }
  rowTab[0] = unit;
  T** rows = rowTab + 1;
  LayRows(data, rows, nr, static_cast<std::size_t>(n3), bShared);
  tab[0] = reinterpret_cast<T**>(data);
  tab[1] = rows;
  for (int i = 0; i < n1; ++i) tab[i + 2] = rows + static_cast<std::size_t>(i) * n2;
  p = tab + 2;
  return true;
}
}  // namespace detail

template <class T>
bool Alloc(T***& p, int n1, int n2, int n3) {
  return detail::Alloc3(p, n1, n2, n3, false);
}
// As Alloc, zero-filled as well, but the block is cleared and its row table
// written by the pool's threads, each a range of rows: for blocks of
// megabytes, whose fresh pages are then faulted in side by side rather than
// by the calling thread alone. Freed by Free as any other.
template <class T>
bool AllocShared(T***& p, int n1, int n2, int n3) {
  return detail::Alloc3(p, n1, n2, n3, true);
}
template <class T>
void Free(T***& p) {
  if (!p) return;
  T*** tab = p - 2;
  delete[] reinterpret_cast<T*>(tab[0]);
  T** rows = tab[1];
  Free(rows);
  delete[] tab;
  p = nullptr;
}

namespace detail {
template <class T>
bool Alloc4(T****& p, int n1, int n2, int n3, int n4, bool bShared) {
  p = nullptr;
  std::size_t n, nr, np;
  if (!Product(n, {n1, n2, n3, n4}) || !Product(nr, {n1, n2, n3}) || !Product(np, {n1, n2}))
    return false;
  if (nr > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  T* data = bShared ? new (std::nothrow) T[n == 0 ? 1 : n] : new (std::nothrow) T[n == 0 ? 1 : n]();
  if (!data) return false;
  T** rows = new (std::nothrow) T*[nr == 0 ? 1 : nr];
  T*** planes = rows ? new (std::nothrow) T**[np + 1] : nullptr;
  T**** tab = planes ? new (std::nothrow) T***[static_cast<std::size_t>(n1) + 4] : nullptr;
  if (!tab) {
    delete[] planes;
    delete[] rows;
    delete[] data;
    return false;
  }
  LayRows(data, rows, nr, static_cast<std::size_t>(n4), bShared);
  for (std::size_t q = 0; q < np; ++q) planes[q] = rows + q * n3;
  tab[0] = reinterpret_cast<T***>(data);
  tab[1] = reinterpret_cast<T***>(rows);
  tab[2] = planes;
  tab[3] = nullptr;
  for (int i = 0; i < n1; ++i) tab[i + 4] = planes + static_cast<std::size_t>(i) * n2;
  p = tab + 4;
  return true;
}
}  // namespace detail

template <class T>
bool Alloc(T****& p, int n1, int n2, int n3, int n4) {
  return detail::Alloc4(p, n1, n2, n3, n4, false);
}
// As Alloc for four extents, zero-filled, with the block cleared and its
// tables written by the pool's threads (see the three-extent AllocShared).
template <class T>
bool AllocShared(T****& p, int n1, int n2, int n3, int n4) {
  return detail::Alloc4(p, n1, n2, n3, n4, true);
}
template <class T>
void Free(T****& p) {
  if (!p) return;
  T**** tab = p - 4;
  delete[] reinterpret_cast<T*>(tab[0]);
  delete[] reinterpret_cast<T**>(tab[1]);
  delete[] tab[2];
  delete[] tab;
  p = nullptr;
}
}  // namespace ecArray
