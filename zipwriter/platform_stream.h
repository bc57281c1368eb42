// The small POSIX layer under the writer: stream status, positions and time.
//
// Streams are stdio streams; their status comes from fstat() on the stream's descriptor, so
// a stream without a descriptor (a custom stream) has no status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace zipwriter {

struct StreamStatus {
  std::uint32_t mode;  // Unix mode: type in bits 12..15, permissions below
  std::int64_t size;
  std::int64_t access_time;
  std::int64_t modification_time;
  std::int64_t change_time;
};

inline constexpr std::uint32_t kModeTypeMask = 0xF000;
inline constexpr std::uint32_t kModeRegular = 0x8000;
inline constexpr std::uint32_t kModeFolder = 0x4000;
inline constexpr std::uint32_t kModeOwnerWrite = 0x0080;

bool QueryStreamStatus(std::FILE* stream, StreamStatus* status);

std::FILE* OpenForReading(const char* path);
std::FILE* OpenForWriting(const char* path);  // creates or truncates

// Position of the stream, or -1 when it cannot be told.
std::int64_t StreamTell(std::FILE* stream);
// Moves to an absolute position; false when the stream refuses.
bool StreamSeek(std::FILE* stream, std::int64_t position);

std::int64_t CurrentCalendarTime();
// UTC broken-down time; false when the platform cannot convert the value.
bool BreakDownUtc(std::int64_t calendar_time, std::tm* fields);

}  // namespace zipwriter
