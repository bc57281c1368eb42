// Compressing announced named-file entries ahead of their turn, as jobs of the writer's
// pool.
//
// The caller announces entries (name and path) in the order it will add them. The writer's
// thread queues a job for each announced entry in that order as long as the memory budget
// allows, without looking the files up: each job reserves what the largest file it takes
// needs (its input size plus deflate's worst-case growth), looks its file up itself, and
// keeps only what its result holds until the writer takes it. When the add of an announced
// entry comes, Take hands its result to the writer, which writes it in place of reading and
// compressing the file itself, after one look at the file; Take returns nothing when the
// result cannot stand in for that work (see prepared_entry.h), and the add then runs as it
// always does. The writer never waits for an entry whose job has not started: it cancels
// the job and adds that entry itself. While it waits for one a worker is still compressing,
// it runs no other entry's job: the writer's thread does the ordered work (headers and
// writes), and the files are opened, read and compressed by the workers.
//
// The budget is taken when a job is queued (QueueAhead, on the writer's thread) and by a
// job whose file needs more than it reserved (Grow, under the pool's lock), and given back
// in one place (Hold, under the pool's lock): by a job that ends with less than it
// reserved, and by the writer when it takes or forgets an entry. A job that finds no room
// for its file gives the entry back unread, and the writer queues it again with its size.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "zipwriter/prepared_entry.h"
#include "zipwriter/writer_limits.h"
#include "zipwriter/writer_threads.h"
#include "zipwriter/zip_writer.h"

namespace zipwriter {

class EntryPrefetch {
 public:
  EntryPrefetch() = default;
  EntryPrefetch(const EntryPrefetch&) = delete;
  EntryPrefetch& operator=(const EntryPrefetch&) = delete;
  ~EntryPrefetch() { Stop(); }

  // Compresses ahead on the threads of `threads` from now on; entries announced before are
  // forgotten.
  void Start(WriterThreads& threads);
  // Forgets every announced entry and returns once none of its jobs is running.
  void Stop();
  bool running() const { return threads_ != nullptr; }

  // Queues an entry to be compressed ahead. NoMemory when it cannot be queued.
  ZipResult Announce(const char* name, const char* path);

  // The result for the add of `name` from `path`, or null when the add must do the work
  // itself. Entries announced before it and never added are forgotten.
  std::shared_ptr<PreparedEntry> Take(const char* name, const char* path);

 private:
  // The entries after the one taken that its wait also covers (at most kTakeBatch - 1).
  struct TakeBatch {
    std::array<const PreparedEntry*, kTakeBatch - 1> entries{};
    std::size_t count = 0;  // entries[0, count) are set
  };

  // Take's steps. Find: the place of the announced entry for `name` and `path` in
  // announced_, or its size when none is; at 0, one comparison, when adds come in the
  // order announced. Claim: forgets the entries before it and takes it out of announced_;
  // true when its job has started (else it is forgotten), with `batch` set while the job
  // runs. Await: waits for the job and the batch (BatchEnded); true when the job ended
  // with the entry done, `kept` then the budget its result held (traced build).
  std::size_t Find(const char* name, const char* path) const;
  bool Claim(std::size_t at, TakeBatch& batch);
  static bool BatchEnded(const TakeBatch& batch);
  bool Await(PreparedEntry& entry, const TakeBatch& batch, std::uint64_t& kept);

  static void RunJob(void* context, unsigned thread);
  // A job's request for more of the budget than its entry holds (GrowBudget).
  static bool Grow(PreparedEntry& entry, std::uint64_t bytes);
  // Queues jobs for the announced entries in order while the budget has room for them.
  void QueueAhead();
  // With the pool's lock held: the entry holds `bytes` of the budget from now on.
  void Hold(PreparedEntry& entry, std::uint64_t bytes);
  // With the pool's lock held: the writer no longer wants the entry.
  void Forget(PreparedEntry& entry);

  WriterThreads* threads_ = nullptr;  // the pool the jobs run on; null: not running
  // The writer's thread only.
  std::deque<std::shared_ptr<PreparedEntry>> announced_;  // announced, not yet added, in order
  std::size_t considered_ = 0;  // announced_[0, considered_) were queued or passed over
  // Guarded by the pool's lock.
  std::uint64_t budget_used_ = 0;   // bytes held by entries queued and not yet taken
  std::uint64_t budget_limit_ = 0;  // kBudgetPerWorker for every worker
  std::uint64_t jobs_live_ = 0;     // jobs queued or running
  // Set by a job (under the pool's lock) that gave its entry back, cleared by the writer's
  // thread when it looks for that entry again.
  std::atomic<bool> given_back_{false};
  // The writer's thread only: entries announced so far, in the traced build.
  [[no_unique_address]] jobs::trace::Number announced_count_;
};

}  // namespace zipwriter
