// The deletes whose blocks a job on the command's pool frees (see block_release.h).
#include "app/block_release.h"

#include <cerrno>

#include "app/platform.h"

namespace bundlezip {

BlockRelease::~BlockRelease() {
  if (pool_ != nullptr) pool_->run_until([&] { return !running_; });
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
  if (pool_ == nullptr) {
    for (std::size_t i = 0; i < count_; ++i)
      ReleaseHeldFile(held_[i]);
    count_ = 0;
    return;
  }
  // One job at a time: the one before has handed_ until it ends.
  pool_->run_until([&] { return !running_; });
  handed_ = held_;
  handed_count_ = count_;
  count_ = 0;
  pool_->update([&] { running_ = true; });
  if (!pool_->submit({Run, this, {}}, jobs::JobPool::Lane::ahead)) Run(this, 0);
}

void BlockRelease::Run(void* context, unsigned) {
  auto& release = *static_cast<BlockRelease*>(context);
  for (std::size_t i = 0; i < release.handed_count_; ++i)
    ReleaseHeldFile(release.handed_[i]);
  release.pool_->update([&] { release.running_ = false; });
}

}  // namespace bundlezip
