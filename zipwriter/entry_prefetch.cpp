// The jobs that compress announced entries ahead, the budget that bounds what they hold,
// and the hand-over of a finished entry to the writer at its turn (see entry_prefetch.h).
#include "zipwriter/entry_prefetch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "zipwriter/metadata.h"
#include "zipwriter/platform_identity.h"
#include "zipwriter/records.h"
#include "zipwriter/trace_events.h"
#include "zipwriter/writer_limits.h"

namespace zipwriter {

void EntryPrefetch::Start(WriterThreads& threads) {
  Stop();
  threads_ = &threads;
  budget_limit_ = kBudgetPerWorker * (threads.count() - 1);
}

void EntryPrefetch::Stop() {
  if (threads_ == nullptr) return;
  jobs::JobPool& pool = threads_->pool();
  pool.update([&] {
    for (const auto& entry : announced_)
      Forget(*entry);
  });
  announced_.clear();
  considered_ = 0;
  {
    const jobs::trace::WaitScope traced(trace_event::stop, 0);
    pool.run_until([&] { return jobs_live_ == 0; });
  }
  threads_ = nullptr;
  budget_used_ = 0;
}

ZipResult EntryPrefetch::Announce(const char* name, const char* path) {
  try {
    auto entry = std::make_shared<PreparedEntry>();
    entry->owner = this;
    entry->name_length = std::strlen(name);
    entry->names.reserve(entry->name_length + 1 + std::strlen(path));
    entry->names.append(name, entry->name_length).push_back('\0');
    entry->names.append(path);
    entry->stored = HasStoredSuffix(StoredName(name).data());
    entry->serial.set(announced_count_.get());
    announced_.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return ZipResult::NoMemory;
  }
  jobs::trace::mark(trace_event::announce, announced_count_.get());
  announced_count_.set(announced_count_.get() + 1);
  QueueAhead();
  return ZipResult::Success;
}

void EntryPrefetch::Hold(PreparedEntry& entry, std::uint64_t bytes) {
  budget_used_ -= entry.budget - bytes;
  entry.budget = bytes;
}

void EntryPrefetch::Forget(PreparedEntry& entry) {
  entry.cancelled.store(true, std::memory_order_relaxed);
  // A job that has not ended gives the budget back when it does.
  if (entry.stage == PrefetchStage::Done) Hold(entry, 0);
}

void EntryPrefetch::QueueAhead() {
  jobs::JobPool& pool = threads_->pool();
  // An entry given back for want of budget lies before considered_: look from the start
  // (the entries not yet taken, most of them queued already) for it.
  if (given_back_.exchange(false, std::memory_order_relaxed)) considered_ = 0;
  while (considered_ < announced_.size()) {
    const std::shared_ptr<PreparedEntry>& entry = announced_[considered_];
    enum class Outcome { queued, passed, full } outcome = Outcome::queued;
    std::uint64_t reserve = 0;
    pool.update([&] {
      if (entry->stage != PrefetchStage::Announced) {
        outcome = Outcome::passed;  // queued before
        return;
      }
      // The job looks the file up itself; a file it gave back says what it needs.
      reserve = std::max(kAheadReservation, entry->needed);
      if (budget_used_ + reserve > budget_limit_) {
        outcome = Outcome::full;
        return;
      }
      budget_used_ += reserve;
      entry->budget = reserve;
      entry->stage = PrefetchStage::Queued;
      ++jobs_live_;
    });
    if (outcome == Outcome::passed) {
      ++considered_;
      continue;
    }
    if (outcome == Outcome::full) {
      jobs::trace::mark(trace_event::budget_full, entry->serial.get());
      return;  // the budget is full: taking an entry makes room
    }
    ++considered_;
    jobs::trace::mark(trace_event::queue_ahead, entry->serial.get(), reserve);
    // The job holds the entry until it ends, whatever the writer does with it meanwhile.
    entry->job_hold = entry;
    const jobs::JobPool::Job job{
        RunJob, entry.get(), {trace_event::ahead, entry->serial.get(), reserve}};
    if (!pool.submit(job, jobs::JobPool::Lane::ahead)) {
      // No room in the queue: the entry is added the ordinary way.
      entry->job_hold.reset();
      pool.update([&] {
        Hold(*entry, 0);
        entry->stage = PrefetchStage::Done;
        --jobs_live_;
      });
    }
  }
}

bool EntryPrefetch::Grow(PreparedEntry& entry, std::uint64_t bytes) {
  EntryPrefetch& prefetch = *entry.owner;
  bool granted = false;
  prefetch.threads_->pool().update([&] {
    if (prefetch.budget_used_ - entry.budget + bytes > prefetch.budget_limit_) return;
    prefetch.budget_used_ += bytes - entry.budget;
    entry.budget = bytes;
    granted = true;
  });
  return granted;
}

void EntryPrefetch::RunJob(void* context, unsigned thread) {
  PreparedEntry& entry = *static_cast<PreparedEntry*>(context);
  EntryPrefetch& prefetch = *entry.owner;
  WriterThreads& threads = *prefetch.threads_;
  bool wanted = false;
  threads.pool().update([&] {
    wanted = !entry.cancelled.load(std::memory_order_relaxed);
    if (wanted) entry.stage = PrefetchStage::Running;
  });
  std::uint64_t kept = 0;
  if (wanted) {
    PrepareEntry(entry, threads.state(thread), threads.buffer(thread), Grow);
    // Only what the result holds stays counted: compressed data is mostly far smaller than
    // its reservation.
    try {
      if (!entry.ok) {
        entry.data = {};
        entry.pieces = {};
      }
      entry.data.shrink_to_fit();
      entry.pieces.shrink_to_fit();
    } catch (const std::bad_alloc&) {  // keeps the larger buffers, still within the budget
    }
    kept = std::min<std::uint64_t>(
        entry.budget, entry.data.capacity() + entry.pieces.capacity() * sizeof(std::uint32_t));
  }
  // Moved out before the stage is published: an entry given back is queued again, with a
  // new hold, once the writer's thread sees it so. The entry lasts until this job returns.
  const std::shared_ptr<PreparedEntry> hold = std::move(entry.job_hold);
  threads.pool().update([&] {
    const bool cancelled = entry.cancelled.load(std::memory_order_relaxed);
    prefetch.Hold(entry, cancelled ? 0 : kept);
    if (wanted && entry.wanted != 0 && !cancelled) {
      // Given back: queued again, with what it needs, once the budget has room.
      entry.needed = entry.wanted;
      entry.stage = PrefetchStage::Announced;
      prefetch.given_back_.store(true, std::memory_order_relaxed);
    } else {
      entry.stage = PrefetchStage::Done;
    }
    --prefetch.jobs_live_;
  });
}

std::size_t EntryPrefetch::Find(const char* name, const char* path) const {
  const auto announces = [&](const PreparedEntry& e) {
    return std::strcmp(e.name(), name) == 0 && std::strcmp(e.path(), path) == 0;
  };
  // Added in the order announced, the entry is the first one not yet added (Claim drops
  // those before it), so the look ends at the first comparison.
  for (std::size_t i = 0; i < announced_.size(); ++i) {
    if (announces(*announced_[i])) return i;
  }
  return announced_.size();
}

bool EntryPrefetch::Claim(std::size_t at, TakeBatch& batch) {
  PreparedEntry& entry = *announced_[at];
  bool started = false;
  threads_->pool().update([&] {
    // Entries announced before this one were never added: they are of no use any more.
    for (std::size_t i = 0; i < at; ++i)
      Forget(*announced_[i]);
    // An entry whose job has not started is added by the writer itself, without waiting.
    started = entry.stage == PrefetchStage::Running || entry.stage == PrefetchStage::Done;
    if (!started) {
      Forget(entry);
      return;
    }
    if (entry.stage != PrefetchStage::Running) return;
    // When its job is still running, the entries after it whose jobs are queued or running
    // join the wait (BatchEnded says how far).
    const std::size_t end = std::min(announced_.size(), at + static_cast<std::size_t>(kTakeBatch));
    for (std::size_t i = at + 1; i < end; ++i) {
      const PreparedEntry& next = *announced_[i];
      if (next.stage == PrefetchStage::Queued || next.stage == PrefetchStage::Running)
        batch.entries[batch.count++] = &next;
    }
  });
  announced_.erase(announced_.begin(), announced_.begin() + static_cast<std::ptrdiff_t>(at + 1));
  considered_ -= std::min(considered_, at + 1);
  return started;
}

// The wait for an entry also lasts until the jobs of the entries after it in `batch` have
// ended, so that the writer's thread sleeps and wakes once for several entries rather than
// for each, while the workers compress them; their adds then find them done. It goes only
// as far as the first of them that is not compressed ahead after all (given back, or found
// unfit), or whose file is larger than a job first reserves for: there the writer's own
// work comes next, or a long job that is worth a wait of its own. With the pool's lock held.
bool EntryPrefetch::BatchEnded(const TakeBatch& batch) {
  for (std::size_t i = 0; i < batch.count; ++i) {
    const PreparedEntry& e = *batch.entries[i];
    if (e.stage == PrefetchStage::Done) {
      if (!e.ok) return true;
      continue;
    }
    if (e.stage == PrefetchStage::Announced || e.budget > kAheadReservation) return true;
    return false;  // queued or running, on a file that fits the first reservation
  }
  return true;
}

bool EntryPrefetch::Await(PreparedEntry& entry, const TakeBatch& batch, std::uint64_t& kept) {
  jobs::JobPool& pool = threads_->pool();
  {
    const jobs::trace::WaitScope traced(trace_event::ahead, entry.serial.get());
    // Only ordered work runs on this thread: it waits, and runs no other entry's job. A
    // job ends with its entry done, or given back for want of budget.
    pool.run_until([&] { return entry.stage != PrefetchStage::Running && BatchEnded(batch); },
                   jobs::JobPool::Lane::urgent);
  }
  bool done = false;
  pool.update([&] {
    if constexpr (jobs::trace::kTrace) kept = entry.budget;
    done = entry.stage == PrefetchStage::Done;
    Forget(entry);
  });
  return done;
}

std::shared_ptr<PreparedEntry> EntryPrefetch::Take(const char* name, const char* path) {
  const std::size_t at = Find(name, path);
  if (at == announced_.size()) return nullptr;
  const std::shared_ptr<PreparedEntry> entry = announced_[at];
  TakeBatch batch;
  const bool started = Claim(at, batch);
  std::uint64_t kept = 0;
  const bool done = started && Await(*entry, batch, kept);
  jobs::trace::mark(trace_event::take, entry->serial.get(), done ? 1 : 0, kept);
  if (done) jobs::trace::mark(trace_event::ahead_size, entry->serial.get(), entry->read);
  QueueAhead();
  if (!done || !entry->ok) return nullptr;
  // The result stands for the file only if nothing about the file changed since it was read:
  // the add's one look at the file.
  FileIdentity now;
  if (!IdentifyPath(path, &now) || !(now == entry->identity)) return nullptr;
  return entry;
}

}  // namespace zipwriter
