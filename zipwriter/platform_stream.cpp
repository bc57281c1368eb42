// POSIX implementation of the stream status, I/O, position and time helpers.
//
// A read that a signal interrupts leaves stdio's error flag set and errno at EINTR, having
// delivered every byte it read before the interruption; clearing the flag and reading on
// loses nothing. Writes through stdio cannot be retried that way (see WriteStream).
#include "zipwriter/platform_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zipwriter {
namespace {

// Permissions of a created archive before the umask, as fopen() gives them.
constexpr mode_t kCreateMode = 0666;

// Waits until the non-blocking descriptor `fd` can take bytes, as a write to a blocking one
// would, for as long as that takes. False when it never will (its reader is gone, it failed,
// it is not open), or when the wait itself fails; the write that follows a true result
// reports any failure itself.
bool WaitUntilWritable(int fd) {
  pollfd wanted{fd, POLLOUT, 0};
  for (;;) {
    const int ready = poll(&wanted, 1, -1);
    if (ready > 0) return (wanted.revents & POLLOUT) != 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

StreamStatus StatusFromStat(const struct stat& st) {
  StreamStatus status{};
  status.mode = static_cast<std::uint32_t>(st.st_mode) & 0xFFFF;
  status.size = static_cast<std::int64_t>(st.st_size);
  status.access_time = static_cast<std::int64_t>(st.st_atime);
  status.modification_time = static_cast<std::int64_t>(st.st_mtime);
  status.change_time = static_cast<std::int64_t>(st.st_ctime);
  return status;
}

bool QueryStreamStatus(std::FILE* stream, StreamStatus* status) {
  if (stream == nullptr) return false;
  const int fd = fileno(stream);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  *status = StatusFromStat(st);
  return true;
}

std::FILE* OpenForReading(const char* path) {
  // Opening a FIFO waits for its writer, and a signal may end that wait.
  std::FILE* stream = nullptr;
  do {
    errno = 0;
    stream = std::fopen(path, "rb");
  } while (stream == nullptr && errno == EINTR);
  return stream;
}

TransferCount ReadStream(std::FILE* stream, std::uint8_t* buffer, std::size_t max_count) {
  std::size_t got = 0;
  while (got < max_count) {
    errno = 0;
    got += std::fread(buffer + got, 1, max_count - got, stream);
    if (got == max_count || std::feof(stream) != 0) break;
    if (std::ferror(stream) == 0) break;  // short without a failure: the end as well
    if (errno != EINTR) return {got, true};
    std::clearerr(stream);
  }
  return {got, false};
}

TransferCount ReadRegularFile(int fd, std::uint8_t* buffer, std::size_t max_count,
                              std::int64_t expected, bool* ended) {
  std::size_t got = 0;
  while (got < max_count) {
    const ssize_t n = read(fd, buffer + got, max_count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {got, true};
    }
    if (n == 0) {
      *ended = true;
      break;
    }
    got += static_cast<std::size_t>(n);
    // Exactly the stated size: a file that grew, or a pseudo-file whose status says 0,
    // is read on to its real end.
    if (got < max_count && static_cast<std::int64_t>(got) == expected) {
      *ended = true;
      break;
    }
  }
  return {got, false};
}

TransferCount WriteStream(std::FILE* stream, const std::uint8_t* bytes, std::size_t count) {
  const std::size_t written = std::fwrite(bytes, 1, count, stream);
  // Some streams report a failed delivery only through their error flag.
  return {written, written < count || std::ferror(stream) != 0};
}

int StreamDescriptor(std::FILE* stream) {
  return fileno(stream);
}

int CreateForWriting(const char* path, FileCreation creation) {
  // An exclusive create neither follows a link at the name nor opens a file made by
  // someone else: it makes the file or fails.
  const int flags =
      creation == FileCreation::NewOnly ? O_CREAT | O_EXCL | O_NOFOLLOW : O_CREAT | O_TRUNC;
  int fd = -1;
  do {
    fd = open(path, O_WRONLY | flags | O_CLOEXEC, kCreateMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// Writes all of `bytes` at `position`, or at the descriptor's own position when `position`
// is negative. Goes on after signals and short writes, and waits while a non-blocking
// descriptor is full.
TransferCount WriteAll(int fd, const std::uint8_t* bytes, std::size_t count,
                       std::int64_t position) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = position < 0
                          ? write(fd, bytes + done, count - done)
                          : pwrite(fd, bytes + done, count - done,
                                   static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitUntilWritable(fd)) return {done, true};
    } else if (n == 0 || errno != EINTR) {
      return {done, true};
    }
  }
  return {done, false};
}

}  // namespace

TransferCount WriteDescriptor(int fd, const std::uint8_t* bytes, std::size_t count) {
  return WriteAll(fd, bytes, count, -1);
}

TransferCount WriteDescriptorAt(int fd, const std::uint8_t* bytes, std::size_t count,
                                std::int64_t position) {
  return WriteAll(fd, bytes, count, position);
}

bool SeekDescriptor(int fd, std::int64_t position) {
  return lseek(fd, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

bool CloseDescriptor(int fd) {
  return close(fd) == 0 || errno == EINTR;
}

std::int64_t StreamTell(std::FILE* stream) {
  return static_cast<std::int64_t>(ftello(stream));
}

bool StreamSeek(std::FILE* stream, std::int64_t position) {
  return fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
}

std::int64_t CurrentCalendarTime() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

bool BreakDownUtc(std::int64_t calendar_time, std::tm* fields) {
  const auto t = static_cast<std::time_t>(calendar_time);
  return gmtime_r(&t, fields) != nullptr;
}

}  // namespace zipwriter
