// The POSIX layer's file identity, clock and file-system kind, for entries compressed
// ahead: what tells whether a file read earlier is still the file a path names now, how
// long ago its status last changed, and how finely its file system stamps a change.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zipwriter/platform_stream.h"

namespace zipwriter {

// What identifies a file and its contents without reading them: any write, truncation,
// rename over it, change of mode or owner moves one of these fields.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0;   // modification time, seconds
  std::int64_t modified_ns = 0;  // and nanoseconds
  std::int64_t changed_s = 0;    // status change time, seconds
  std::int64_t changed_ns = 0;   // and nanoseconds
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file a path names (following links); false when it has no status.
// With `status`, the same one status query also gives the entry's metadata fields.
bool IdentifyPath(const char* path, FileIdentity* identity, StreamStatus* status = nullptr);
// The identity of an open stream's file; false when it has no status.
bool IdentifyStream(std::FILE* stream, FileIdentity* identity);

// The calendar clock in nanoseconds since 1970 UTC, the clock of status change times;
// false when it cannot be read.
bool CalendarNanoseconds(std::int64_t* nanoseconds);

// The kind of file system `path` is on (statfs's f_type, as Linux numbers them); false when
// it cannot be told, and always on a system that numbers them otherwise.
bool FileSystemKind(const char* path, std::uint64_t* kind);

// How long after a change a file must be left before its status shows every later change:
// the span of one stamp of its change time, with room to spare. `kind` is the file system's
// (FileSystemKind; 0 when unknown) and `changed_ns` the sub-second part of a change time
// the file system gave (0 from one that keeps whole seconds only).
std::int64_t ChangeStampMarginNs(std::uint64_t kind, std::int64_t changed_ns);

}  // namespace zipwriter
