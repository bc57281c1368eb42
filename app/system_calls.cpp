// The real system calls behind the fix-up pass's table.
#include "app/system_calls.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace bundlezip {
namespace {

ssize_t CopyRange(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, std::size_t count) {
  return ::copy_file_range(in_fd, in_offset, out_fd, out_offset, count, 0);
}

int CloneFile(int out_fd, int in_fd) {
  return ::ioctl(out_fd, FICLONE, in_fd);
}

}  // namespace

const SystemCalls RealSystemCalls = {::pread, ::pwrite, CopyRange, CloneFile};

}  // namespace bundlezip
