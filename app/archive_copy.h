// Copies the temp file to the archive name for the fix-up pass without holding the archive
// in memory: the file system shares the blocks where it can (a reflink), the kernel copies
// them where it cannot, and a buffered copy of at most 1 MiB at a time is the last resort
// where the kernel refuses (another file system, an old kernel, a special file).
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/system_calls.h"

namespace bundlezip {

// Bytes the buffered copy moves at a time.
inline constexpr std::size_t kCopyChunkSize = std::size_t{1} << 20;

enum class CopyStatus {
  Copied,            // all `length` bytes are in the target
  Failed,            // a call failed; its errno is in CopyResult::error
  SourceEndedEarly,  // the temp file held fewer than `length` bytes
  Refused,           // (KernelCopyRange only) the kernel declined to copy between these files
};

struct CopyResult {
  CopyStatus status;
  int error;  // errno of the call that failed, 0 otherwise
};

// Makes `out_fd`, an empty regular file, share the whole content of `in_fd` (a reflink),
// retrying across signals. False where the file system cannot; nothing has changed then.
bool ShareWholeFile(int in_fd, int out_fd, const SystemCalls& calls);

// Copies bytes `from` to `to` of `in_fd` to the same offsets of `out_fd` in the kernel,
// moving `from` on past what was copied. Interrupted and partial copies are continued. When
// the kernel declines (another file system, an old kernel, a special file) the status is
// Refused and `from` is where it stopped; the rest can be copied another way.
CopyResult KernelCopyRange(int in_fd, int out_fd, std::int64_t& from, std::int64_t to,
                           const SystemCalls& calls);

// Copies the first `length` bytes of `in_fd` to offset 0 of `out_fd`, an empty regular file
// open for writing. Calls interrupted by a signal and partial copies are continued where they
// stopped; the kernel copy falls back to the buffered one from the point it reached.
CopyResult CopyArchive(int in_fd, int out_fd, std::int64_t length, const SystemCalls& calls);

}  // namespace bundlezip
