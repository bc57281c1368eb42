// The deletes whose blocks another thread frees (see block_release.h).
#include "app/block_release.h"

#include <cerrno>
#include <system_error>

#include "app/platform.h"
#include "app/stop_signals.h"

namespace bundlezip {

BlockRelease::~BlockRelease() {
  if (releaser_.joinable()) releaser_.join();
  for (std::size_t i = 0; i < count_; ++i)
    ReleaseHeldFile(held_[i]);
}

bool BlockRelease::Delete(const char* path) {
  const int held = count_ < held_.size() ? HoldRegularFile(path) : -1;
  if (!DeleteFileNamed(path)) {
    const int error = errno;
    if (held >= 0) ReleaseHeldFile(held);
    errno = error;
    return false;
  }
  if (held >= 0) held_[count_++] = held;
  return true;
}

void BlockRelease::Start() {
  if (count_ == 0) return;
  if (releaser_.joinable()) releaser_.join();
  const std::array<int, kMostHeld> held = held_;
  const std::size_t count = count_;
  try {
    // The thread never takes a stop signal: the handler runs on the main thread.
    const StopSignalsHeld signals_held;
    releaser_ = std::thread([held, count] {
      for (std::size_t i = 0; i < count; ++i)
        ReleaseHeldFile(held[i]);
    });
  } catch (const std::system_error&) {
    return;  // the destructor releases them here
  }
  count_ = 0;
}

}  // namespace bundlezip
