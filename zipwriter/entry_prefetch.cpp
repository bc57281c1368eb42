// The workers that compress announced entries ahead, the budget that bounds what they hold,
// and the hand-over of a finished entry to the writer at its turn.
#include "zipwriter/entry_prefetch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <system_error>

#include "zipwriter/metadata.h"
#include "zipwriter/prefetch_limits.h"
#include "zipwriter/records.h"
#include "zipwriter/zip_writer_impl.h"

namespace zipwriter {
namespace {

// The add's suffix rule on the add's form of the name: cut to the stored length, with
// backslashes as slashes.
bool StoredByName(const char* name) {
  std::array<char, kMaxNameInput + 1> stored{};
  const std::size_t length = strnlen(name, kMaxNameInput);
  std::memcpy(stored.data(), name, length);
  std::replace(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(length), '\\', '/');
  return HasStoredSuffix(stored.data());
}

}  // namespace

ZipResult EntryPrefetch::Start(unsigned workers) {
  Stop();
  if (workers == 0) return ZipResult::Success;
  {
    std::lock_guard lock(mutex_);
    budget_limit_ = kBudgetPerWorker * workers;
  }
  // The writer's thread prepares entries too while it waits for a worker's; without the
  // memory for that it only waits.
  helper_compressor_ = deflate::create_compressor();
  try {
    helper_buffer_.assign(kTransferBufferSize, 0);
  } catch (const std::bad_alloc&) {
    deflate::destroy_compressor(helper_compressor_);
    helper_compressor_ = nullptr;
  }
  try {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
      workers_.emplace_back(&EntryPrefetch::WorkerLoop, this);
  } catch (const std::exception&) {  // std::system_error or std::bad_alloc
    Stop();
    return ZipResult::NoMemory;
  }
  return ZipResult::Success;
}

void EntryPrefetch::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& entry : queue_)
      entry->cancelled.store(true, std::memory_order_relaxed);
    queue_.clear();
    claimed_ = 0;
  }
  work_cv_.notify_all();
  for (std::thread& worker : workers_)
    worker.join();
  workers_.clear();
  deflate::destroy_compressor(helper_compressor_);
  helper_compressor_ = nullptr;
  helper_buffer_ = {};
  std::lock_guard lock(mutex_);
  stopping_ = false;
  budget_used_ = 0;
}

ZipResult EntryPrefetch::Announce(const char* name, const char* path) {
  try {
    auto entry = std::make_shared<PreparedEntry>();
    entry->name = name;
    entry->path = path;
    entry->stored = StoredByName(name);
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return ZipResult::NoMemory;
  }
  work_cv_.notify_one();
  return ZipResult::Success;
}

void EntryPrefetch::Forget(std::shared_ptr<PreparedEntry> entry) {
  // Called with the lock held, for an entry already out of the queue.
  entry->cancelled.store(true, std::memory_order_relaxed);
  if (entry->done) {
    budget_used_ -= entry->budget;
  } else {
    entry->forgotten = true;
  }
}

std::shared_ptr<PreparedEntry> EntryPrefetch::Take(const char* name, const char* path) {
  std::shared_ptr<PreparedEntry> entry;
  {
    std::unique_lock lock(mutex_);
    const auto match = std::find_if(queue_.begin(), queue_.end(), [&](const auto& e) {
      return e->name == name && e->path == path;
    });
    if (match == queue_.end()) return nullptr;
    // Entries announced before this one were never added: they are of no use any more.
    const auto skipped = static_cast<std::size_t>(match - queue_.begin());
    for (std::size_t i = 0; i < skipped; ++i) {
      if (i < claimed_) Forget(queue_[i]);
    }
    queue_.erase(queue_.begin(), match);
    claimed_ -= std::min(claimed_, skipped);
    entry = queue_.front();
    queue_.pop_front();
    if (claimed_ == 0) {
      // No worker has started it: the add does the work itself, without waiting.
      work_cv_.notify_all();
      return nullptr;
    }
    --claimed_;
    // While a worker finishes it, the writer's thread prepares the next unclaimed entries
    // itself, so that it does not sit idle: it comes back after each one.
    while (!entry->done) {
      if (helper_compressor_ != nullptr &&
          PrepareNext(lock, *helper_compressor_, helper_buffer_, false)) {
        continue;
      }
      // PrepareNext may have let go of the lock before it found nothing to claim, and the
      // worker may have finished the entry meanwhile: that notification is gone, so look
      // again before waiting for the next one.
      if (entry->done) break;
      done_cv_.wait(lock);
    }
    budget_used_ -= entry->budget;
  }
  work_cv_.notify_all();
  if (!entry->ok) return nullptr;
  // The result stands for the file only if nothing about the file changed since it was read.
  FileIdentity now;
  if (!IdentifyPath(path, &now) || !(now == entry->identity)) return nullptr;
  return entry;
}

bool EntryPrefetch::PrepareNext(std::unique_lock<std::mutex>& lock,
                                deflate::CompressorState& compressor,
                                std::span<std::uint8_t> buffer, bool wait_for_budget) {
  if (stopping_ || claimed_ >= queue_.size()) return false;
  // The file's size, taken before the claim, says how much of the budget the entry needs.
  const std::shared_ptr<PreparedEntry> entry = queue_[claimed_];
  lock.unlock();
  FileIdentity id;
  const bool fits = IdentifyPath(entry->path.c_str(), &id) && id.size >= 0 &&
                    static_cast<std::uint64_t>(id.size) <= kMaxPreparedInput;
  const std::uint64_t reserve = fits ? ReservedBytes(static_cast<std::uint64_t>(id.size)) : 0;
  lock.lock();
  const auto still_next = [&] { return claimed_ < queue_.size() && queue_[claimed_] == entry; };
  const auto budget_free = [&] { return budget_used_ + reserve <= budget_limit_; };
  if (wait_for_budget) {
    // Waiting for budget, the worker holds no entry: the writer adds this one itself if
    // its turn comes first, and another worker may claim it.
    work_cv_.wait(lock, [&] { return stopping_ || !still_next() || budget_free(); });
  }
  if (stopping_ || !still_next() || !budget_free()) return false;
  ++claimed_;
  entry->budget = reserve;
  budget_used_ += reserve;
  lock.unlock();

  if (fits) PrepareEntry(*entry, compressor, buffer);
  // Only what the result holds stays counted: compressed data is mostly far smaller than
  // its reservation.
  try {
    if (!entry->ok) {
      entry->data = {};
      entry->pieces = {};
    }
    entry->data.shrink_to_fit();
    entry->pieces.shrink_to_fit();
  } catch (const std::bad_alloc&) {  // keeps the larger buffers, still within the budget
  }
  const std::uint64_t held =
      entry->data.capacity() + entry->pieces.capacity() * sizeof(std::uint32_t);

  lock.lock();
  if (held < entry->budget) {
    budget_used_ -= entry->budget - held;
    entry->budget = held;
  }
  entry->done = true;
  if (entry->forgotten) budget_used_ -= entry->budget;
  done_cv_.notify_all();
  work_cv_.notify_all();
  return true;
}

void EntryPrefetch::WorkerLoop() {
  deflate::CompressorState* compressor = deflate::create_compressor();
  if (compressor == nullptr) return;  // the other threads do the work
  std::array<std::uint8_t, kTransferBufferSize> buffer{};
  std::unique_lock lock(mutex_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || claimed_ < queue_.size(); });
    if (stopping_) break;
    PrepareNext(lock, *compressor, buffer, true);
  }
  lock.unlock();
  deflate::destroy_compressor(compressor);
}

}  // namespace zipwriter
