// Whole reads and writes at a file offset through the fix-up's system-call table: a call
// that a signal interrupts (EINTR) or that moves fewer bytes than asked is continued where it
// stopped, so only the end of the file or a real error stops it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "app/system_calls.h"

namespace bundlezip {

// Reads up to `count` bytes at `offset`. Returns the number read, fewer than `count` only at
// the end of the file, or -1 with errno set.
ssize_t ReadAt(const SystemCalls& calls, int fd, std::uint8_t* buffer, std::size_t count,
               off_t offset);

// Writes all `count` bytes at `offset`. Returns false with errno set when that fails.
bool WriteAt(const SystemCalls& calls, int fd, const std::uint8_t* buffer, std::size_t count,
             off_t offset);

}  // namespace bundlezip
