#pragma once
// A reusable block for raw bytes read from a file. It grows when a larger
// block is asked for and is never cleared: every byte used is read from the
// file first, so clearing would only cost time and touch every page.
#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "foundation/ecError.h"

class ecRawChunk {
 public:
  // At least n bytes of indeterminate contents. Throws ecError naming sWhat
  // when memory is short.
  unsigned char* Get(std::size_t n, const std::string& sWhat) {
    if (n > m_nBytes || !m_p) {
      m_p.reset();
      m_nBytes = 0;
      m_p.reset(new (std::nothrow) unsigned char[n == 0 ? 1 : n]);
      if (!m_p) throw ecError("[ecRawChunk::Get] Out of memory reading " + sWhat);
      m_nBytes = n;
    }
    return m_p.get();
  }
  std::size_t Size() const { return m_nBytes; }

 private:
  std::unique_ptr<unsigned char[]> m_p;
  std::size_t m_nBytes = 0;
};
