// POSIX implementation of the stream status, position and time helpers.
#include "zipwriter/platform_stream.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zipwriter {

bool QueryStreamStatus(std::FILE* stream, StreamStatus* status) {
  if (stream == nullptr) return false;
  const int fd = fileno(stream);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  status->mode = static_cast<std::uint32_t>(st.st_mode) & 0xFFFF;
  status->size = static_cast<std::int64_t>(st.st_size);
  status->access_time = static_cast<std::int64_t>(st.st_atime);
  status->modification_time = static_cast<std::int64_t>(st.st_mtime);
  status->change_time = static_cast<std::int64_t>(st.st_ctime);
  return true;
}

std::FILE* OpenForReading(const char* path) {
  return std::fopen(path, "rb");
}

std::FILE* OpenForWriting(const char* path) {
  return std::fopen(path, "wb");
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
