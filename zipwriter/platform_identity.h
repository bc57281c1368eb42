// The POSIX layer's file identity and clock, for entries compressed ahead: what tells
// whether a file read earlier is still the file a path names now, and how long ago its
// status last changed.
#pragma once

#include <cstdint>
#include <cstdio>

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
bool IdentifyPath(const char* path, FileIdentity* identity);
// The identity of an open stream's file; false when it has no status.
bool IdentifyStream(std::FILE* stream, FileIdentity* identity);

// The calendar clock in nanoseconds since 1970 UTC, the clock of status change times;
// false when it cannot be read.
bool CalendarNanoseconds(std::int64_t* nanoseconds);

}  // namespace zipwriter
