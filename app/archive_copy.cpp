// The fix-up pass's copy: reflink, then the kernel copy, then a buffered copy.
#include "app/archive_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "app/positioned_io.h"

namespace bundlezip {
namespace {

// The buffered copy's buffer: process-wide and untouched (so not resident) unless the kernel
// copy is refused. One pass uses it at a time.
std::uint8_t CopyBuffer[kCopyChunkSize];

// Most bytes asked of one kernel copy call; the call may move fewer.
constexpr std::int64_t kKernelCopyStep = std::int64_t{1} << 30;

// Errors with which the kernel declines a copy it cannot do between these two files, as
// opposed to an error of the files themselves.
bool KernelCopyRefused(int error) {
  return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL ||
         error == EPERM;
}

CopyResult BufferedCopy(int in_fd, int out_fd, std::int64_t from, std::int64_t length,
                        const SystemCalls& calls) {
  for (std::int64_t done = from; done < length;) {
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::int64_t>(kCopyChunkSize, length - done));
    const ssize_t got = ReadAt(calls, in_fd, CopyBuffer, step, static_cast<off_t>(done));
    if (got < 0) return {CopyStatus::Failed, errno};
    if (got > 0 && !WriteAt(calls, out_fd, CopyBuffer, static_cast<std::size_t>(got),
                            static_cast<off_t>(done))) {
      return {CopyStatus::Failed, errno};
    }
    if (static_cast<std::size_t>(got) < step) return {CopyStatus::SourceEndedEarly, 0};
    done += got;
  }
  return {CopyStatus::Copied, 0};
}

}  // namespace

bool ShareWholeFile(int in_fd, int out_fd, const SystemCalls& calls) {
  for (;;) {
    if (calls.clone_file(out_fd, in_fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

CopyResult KernelCopyRange(int in_fd, int out_fd, std::int64_t& from, std::int64_t to,
                           const SystemCalls& calls) {
  off_t in_offset = static_cast<off_t>(from);
  off_t out_offset = in_offset;
  CopyResult result{CopyStatus::Copied, 0};
  while (in_offset < to) {
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::int64_t>(kKernelCopyStep, to - in_offset));
    const ssize_t copied = calls.copy_file_range(in_fd, &in_offset, out_fd, &out_offset, step);
    if (copied > 0) continue;  // the call moved both offsets on
    if (copied == 0) {
      result = {CopyStatus::SourceEndedEarly, 0};
    } else if (errno == EINTR) {
      continue;
    } else {
      result = {KernelCopyRefused(errno) ? CopyStatus::Refused : CopyStatus::Failed, errno};
    }
    break;
  }
  from = in_offset;
  return result;
}

CopyResult CopyArchive(int in_fd, int out_fd, std::int64_t length, const SystemCalls& calls) {
  if (length == 0) return {CopyStatus::Copied, 0};

  // A reflink shares the whole file at once. Any failure only means it is not to be had here:
  // the copies below report what is really wrong, if anything.
  if (ShareWholeFile(in_fd, out_fd, calls)) return {CopyStatus::Copied, 0};

  std::int64_t done = 0;
  const CopyResult result = KernelCopyRange(in_fd, out_fd, done, length, calls);
  if (result.status == CopyStatus::Refused) return BufferedCopy(in_fd, out_fd, done, length, calls);
  return result;
}

}  // namespace bundlezip
