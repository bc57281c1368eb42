// The real system calls behind the fix-up pass's table. Where the system has no such call
// (platform_features.h), its entry fails with ENOSYS, as a kernel without it would, and the
// pass takes its other path: the buffered copy for the file system's and the kernel's copies,
// the named copy renamed into place for a file without a name.
#include "app/system_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform_features.h"

#if BUNDLEZIP_HAVE_FICLONE
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace bundlezip {
namespace {

ssize_t CopyRange([[maybe_unused]] int in_fd, [[maybe_unused]] off_t* in_offset,
                  [[maybe_unused]] int out_fd, [[maybe_unused]] off_t* out_offset,
                  [[maybe_unused]] std::size_t count) {
#if BUNDLEZIP_HAVE_COPY_FILE_RANGE
  return ::copy_file_range(in_fd, in_offset, out_fd, out_offset, count, 0);
#else
  errno = ENOSYS;
  return -1;
#endif
}

int CloneFile([[maybe_unused]] int out_fd, [[maybe_unused]] int in_fd) {
#if BUNDLEZIP_HAVE_FICLONE
  return ::ioctl(out_fd, FICLONE, in_fd);
#else
  errno = ENOSYS;
  return -1;
#endif
}

int OpenUnnamed([[maybe_unused]] const char* folder) {
#if BUNDLEZIP_HAVE_O_TMPFILE
  // The same mode as a file made by "wb"; the process's umask applies as it does there.
  constexpr mode_t kNewFileMode = 0666;
  int fd;
  do {
    fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
#else
  errno = ENOSYS;
  return -1;
#endif
}

int LinkUnnamed([[maybe_unused]] int fd, [[maybe_unused]] const char* path) {
#if BUNDLEZIP_HAVE_O_TMPFILE
  // An unnamed file is linked through its /proc entry; where /proc is missing, by the empty
  // path, which needs the right to look files up anywhere.
  char proc_path[48];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
#else
  errno = ENOSYS;  // there is no unnamed file to name
  return -1;
#endif
}

}  // namespace

const SystemCalls RealSystemCalls = {::pread,   ::pwrite,    CopyRange,
                                     CloneFile, OpenUnnamed, LinkUnnamed};

}  // namespace bundlezip
