// The real system calls behind the fix-up pass's table.
#include "app/system_calls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace bundlezip {
namespace {

ssize_t CopyRange(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, std::size_t count) {
  return ::copy_file_range(in_fd, in_offset, out_fd, out_offset, count, 0);
}

int CloneFile(int out_fd, int in_fd) {
  return ::ioctl(out_fd, FICLONE, in_fd);
}

int OpenUnnamed(const char* folder) {
  // The same mode as a file made by "wb"; the process's umask applies as it does there.
  constexpr mode_t kNewFileMode = 0666;
  int fd;
  do {
    fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int LinkUnnamed(int fd, const char* path) {
  // An unnamed file is linked through its /proc entry; where /proc is missing, by the empty
  // path, which needs the right to look files up anywhere.
  char proc_path[48];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
}

}  // namespace

const SystemCalls RealSystemCalls = {::pread,   ::pwrite,    CopyRange,
                                     CloneFile, OpenUnnamed, LinkUnnamed};

}  // namespace bundlezip
