// The system calls the fix-up pass makes on open files, and the two that make and name the
// unnamed file it writes, gathered in one table so that tests can stand in for any of them
// (a copy the kernel refuses, a write that fails, a signal that interrupts a read, a file
// system without unnamed files) without touching the rest of the pass. The pass is handed
// the table; the program uses RealSystemCalls, in which a call the system lacks fails with
// ENOSYS, as a kernel without it would, so that the pass takes its other path.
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
  // Opens a new regular file without a name in `folder`, for reading and writing, with the
  // mode a new file made by "wb" gets (O_TMPFILE); the descriptor, or -1 and errno.
  int (*open_unnamed)(const char* folder);
  // Gives the unnamed file `fd` the name `path`, which must not exist yet; 0 or -1 and errno
  // (EEXIST when something has that name).
  int (*link_unnamed)(int fd, const char* path);
};

// The table of the real calls.
extern const SystemCalls RealSystemCalls;

}  // namespace bundlezip
