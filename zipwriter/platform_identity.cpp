// File identities from stat()/fstat() and the calendar clock from clock_gettime().
#include "zipwriter/platform_identity.h"

#include <sys/stat.h>

#include <ctime>

#include "zipwriter/platform_stream.h"

namespace zipwriter {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

FileIdentity FromStatus(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.mode = static_cast<std::uint32_t>(st.st_mode);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  id.changed_s = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return id;
}

}  // namespace

bool IdentifyPath(const char* path, FileIdentity* identity) {
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  *identity = FromStatus(st);
  return true;
}

bool IdentifyStream(std::FILE* stream, FileIdentity* identity) {
  const int fd = StreamDescriptor(stream);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  *identity = FromStatus(st);
  return true;
}

bool CalendarNanoseconds(std::int64_t* nanoseconds) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  *nanoseconds = static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
  return true;
}

}  // namespace zipwriter
