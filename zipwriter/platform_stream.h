// The small POSIX layer under the writer: stream status, opening, reading and writing,
// positions and time.
//
// Streams are stdio streams; their status comes from fstat() on the stream's descriptor, so
// a stream without a descriptor (a custom stream) has no status. A signal that interrupts a
// read or a write (EINTR) is not an error: every read and write here goes on where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct stat;

namespace zipwriter {

struct StreamStatus {
  std::uint32_t mode;              // Unix mode: type in bits 12..15, permissions below
  std::int64_t size;               // bytes, as the status reports them
  std::int64_t access_time;        // seconds since 1970 UTC
  std::int64_t modification_time;  // seconds since 1970 UTC
  std::int64_t change_time;        // seconds since 1970 UTC
};

inline constexpr std::uint32_t kModeTypeMask = 0xF000;
inline constexpr std::uint32_t kModeRegular = 0x8000;
inline constexpr std::uint32_t kModeFolder = 0x4000;
inline constexpr std::uint32_t kModeOwnerWrite = 0x0080;

// Whether a status mode is a regular file's: its whole type field, since other types share
// the regular bit (a socket is 0xC000).
constexpr bool IsRegularFileMode(std::uint32_t mode) {
  return (mode & kModeTypeMask) == kModeRegular;
}

bool QueryStreamStatus(std::FILE* stream, StreamStatus* status);
// The fields of a status query's result (struct stat from <sys/stat.h>).
StreamStatus StatusFromStat(const struct stat& st);

std::FILE* OpenForReading(const char* path);

// Outcome of a read or a write: how many bytes moved, and whether it stopped on a failure
// (as opposed to the end of the input).
struct TransferCount {
  std::size_t count;
  bool failed;
};

// Reads up to `max_count` bytes, going on after interruptions; stops early only at the end
// of the stream or on a real failure.
TransferCount ReadStream(std::FILE* stream, std::uint8_t* buffer, std::size_t max_count);

// Reads up to `max_count` bytes from the descriptor of a regular file that, by its status,
// holds `expected` more bytes; goes on after interruptions and short reads like ReadStream.
// A short read that ends exactly at `expected` is the end of the file: `ended` is set there
// (and when a read finds nothing), so the read of nothing that would only confirm it is not
// made.
TransferCount ReadRegularFile(int fd, std::uint8_t* buffer, std::size_t max_count,
                              std::int64_t expected, bool* ended);

// Writes through stdio. An interrupted delivery is a failure here: stdio may already have
// dropped bytes that an earlier call reported as taken, so they cannot be written again.
// Streams with a descriptor that can be interrupted (pipes, sockets, devices) are written
// through the descriptor instead.
TransferCount WriteStream(std::FILE* stream, const std::uint8_t* bytes, std::size_t count);

// The stream's descriptor, or -1 for a stream without one.
int StreamDescriptor(std::FILE* stream);

// How a file target is opened by name.
enum class FileCreation {
  CreateOrTruncate,  // as fopen "wb": follows a symbolic link, truncates an existing file
  NewOnly,           // a new file only: fails when anything has the name, a link included
};

// Opens a file for writing as `creation` says, with the mode bits 0666 less the process's
// umask for a new file; -1 when it cannot be opened, with errno set (EEXIST: the name is
// taken, for NewOnly).
int CreateForWriting(const char* path, FileCreation creation);
// Writes all bytes, going on after interruptions and partial writes; the count is short only
// when the descriptor failed. A non-blocking descriptor that cannot take bytes yet (EAGAIN)
// is waited for until it can, as a blocking one would be: neither a failure nor a retry at
// once, which would keep a processor busy for as long as the reader stalls.
TransferCount WriteDescriptor(int fd, const std::uint8_t* bytes, std::size_t count);
// Writes all bytes at an absolute position of a file, as WriteDescriptor does, without
// moving the descriptor's own position.
TransferCount WriteDescriptorAt(int fd, const std::uint8_t* bytes, std::size_t count,
                                std::int64_t position);
// Moves to an absolute position; false when the descriptor refuses.
bool SeekDescriptor(int fd, std::int64_t position);
// Closes; false when the close reports a failure (an interruption is not one: the
// descriptor is released either way).
bool CloseDescriptor(int fd);

// Position of the stream, or -1 when it cannot be told.
std::int64_t StreamTell(std::FILE* stream);
// Moves to an absolute position; false when the stream refuses.
bool StreamSeek(std::FILE* stream, std::int64_t position);

std::int64_t CurrentCalendarTime();
// UTC broken-down time; false when the platform cannot convert the value.
bool BreakDownUtc(std::int64_t calendar_time, std::tm* fields);

}  // namespace zipwriter
