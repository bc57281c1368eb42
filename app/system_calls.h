// The system calls the fix-up pass makes on open files, gathered in one table so that tests
// can stand in for any of them (a copy the kernel refuses, a write that fails, a signal that
// interrupts a read) without touching the rest of the pass. The pass is handed the table;
// the program uses RealSystemCalls.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace bundlezip {

struct SystemCalls {
  // pread(2) and pwrite(2): no shared file position, so a retry goes on where it stopped.
  ssize_t (*pread)(int fd, void* buffer, std::size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, std::size_t count, off_t offset);
  // copy_file_range(2) with explicit offsets for both files and no flags.
  ssize_t (*copy_file_range)(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset,
                             std::size_t count);
  // Makes `out_fd` share the whole content of `in_fd` (the FICLONE ioctl); 0 or -1 and errno.
  int (*clone_file)(int out_fd, int in_fd);
};

// The table of the real calls.
extern const SystemCalls RealSystemCalls;

}  // namespace bundlezip
