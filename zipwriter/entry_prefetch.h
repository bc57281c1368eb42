// Compressing announced named-file entries ahead of their turn on worker threads.
//
// The caller announces entries (name and path) in the order it will add them. Workers take
// the announced entries in that order, each with its own compressor, and keep the results in
// memory within a budget. When the add of an announced entry comes, Take hands its result to
// the writer, which writes it in place of reading and compressing the file itself; Take
// returns nothing when the result cannot stand in for that work (see prepared_entry.h), and
// the add then runs as it always does. The writer thread never waits for an entry that no
// worker has started: it adds that one itself. While it waits for one a worker is still
// compressing, it prepares the next unclaimed entries itself, one at a time, as a worker
// would.
//
// Invariants: a thread holds the lock only to claim an entry or to hand one back, never
// while reading or compressing; a worker waits only when it holds no entry; the writer waits
// only for an entry a worker is running, which needs nothing from the writer to finish, and
// never for budget. So no wait can close a cycle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "zipwriter/prepared_entry.h"
#include "zipwriter/zip_writer.h"

namespace zipwriter {

class EntryPrefetch {
 public:
  EntryPrefetch() = default;
  EntryPrefetch(const EntryPrefetch&) = delete;
  EntryPrefetch& operator=(const EntryPrefetch&) = delete;
  ~EntryPrefetch() { Stop(); }

  // Runs `workers` worker threads from now on (0: none); entries announced before are
  // forgotten. NoMemory when a thread or a compressor cannot be had (then none runs).
  ZipResult Start(unsigned workers);
  // Forgets every announced entry and ends the workers.
  void Stop();
  bool running() const { return !workers_.empty(); }

  // Queues an entry to be compressed ahead. NoMemory when it cannot be queued.
  ZipResult Announce(const char* name, const char* path);

  // The result for the add of `name` from `path`, or null when the add must do the work
  // itself. Entries announced before it and never added are forgotten.
  std::shared_ptr<PreparedEntry> Take(const char* name, const char* path);

 private:
  void WorkerLoop();
  // With the lock held: claims the next unclaimed entry, prepares it with `compressor`
  // (the lock released meanwhile) and marks it done. False, having claimed nothing, when
  // there is none, when stopping, or when its budget is not free (a worker waits for the
  // budget; the writer's thread does not).
  bool PrepareNext(std::unique_lock<std::mutex>& lock, deflate::CompressorState& compressor,
                   std::span<std::uint8_t> buffer, bool wait_for_budget);
  // Drops an entry; its budget comes back now, or when its worker lets go of it.
  void Forget(std::shared_ptr<PreparedEntry> entry);

  std::mutex mutex_;                 // guards every field below
  std::condition_variable work_cv_;  // workers: an entry to claim, budget back, or stop
  std::condition_variable done_cv_;  // writer: a worker finished an entry
  std::deque<std::shared_ptr<PreparedEntry>> queue_;  // announced, not yet added, in order
  std::size_t claimed_ = 0;                           // queue_[0, claimed_) were claimed by workers
  std::uint64_t budget_used_ = 0;                     // bytes held by claimed entries not yet taken
  std::uint64_t budget_limit_ = 0;                    // kBudgetPerWorker for every worker
  bool stopping_ = false;                             // the workers are to end
  std::vector<std::thread> workers_;                  // the worker threads
  // The writer thread's compressor and output buffer for the entries it prepares while it
  // waits (used by that thread only, in Take); null when they could not be had.
  deflate::CompressorState* helper_compressor_ = nullptr;
  std::vector<std::uint8_t> helper_buffer_;
};

}  // namespace zipwriter
