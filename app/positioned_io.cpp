// Whole reads and writes at a file offset, retried across signals and partial transfers.
#include "app/positioned_io.h"

#include <cerrno>

namespace bundlezip {

ssize_t ReadAt(const SystemCalls& calls, int fd, std::uint8_t* buffer, std::size_t count,
               off_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = calls.pread(fd, buffer + done, count - done, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;  // end of the file
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool WriteAt(const SystemCalls& calls, int fd, const std::uint8_t* buffer, std::size_t count,
             off_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = calls.pwrite(fd, buffer + done, count - done, offset + done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {  // a regular file takes at least one byte or says why not
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace bundlezip
