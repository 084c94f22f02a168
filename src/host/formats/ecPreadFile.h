#pragma once
// A data file opened for positioned reads: several threads may read parts of
// it at once (pread moves no shared file position).
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

class ecPreadFile {
 public:
  ecPreadFile() = default;
  ~ecPreadFile() { Close(); }
  ecPreadFile(const ecPreadFile&) = delete;
  ecPreadFile& operator=(const ecPreadFile&) = delete;

  // False when the file cannot be opened.
  bool Open(const std::string& sPath) {
    Close();
    m_fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    return m_fd >= 0;
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int Fd() const { return m_fd; }

  // Reads up to n bytes at iOffset of fd into p; returns the bytes read, fewer
  // only at the end of the file or on a read error.
  static std::size_t ReadAt(int fd, void* p, std::size_t n, std::uint64_t iOffset) {
    std::size_t nDone = 0;
    while (nDone < n) {
      const ssize_t r = ::pread(fd, static_cast<char*>(p) + nDone, n - nDone,
                                static_cast<off_t>(iOffset + nDone));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      nDone += static_cast<std::size_t>(r);
    }
    return nDone;
  }

 private:
  int m_fd = -1;
};
