// One small pool of threads that every parallel path of a writer shares: one queue of jobs,
// the worker threads that run them, and the one way any thread of the writer waits.
//
// A pool of T threads starts T - 1 workers; the thread that owns the pool (the writer's)
// is the T-th: whenever it waits, it runs queued jobs itself. The pool knows nothing of
// deflate or zip. A job is a function and an argument, run once on some thread with that
// thread's index (0 for the owner's thread, 1..T-1 for the workers), so that its owner can
// give every thread resources of its own.
//
// The queue has two lanes. Jobs for the work the owner waits on now (the parses of the entry
// being added) go in the `now` lane and are taken before every job of the `ahead` lane
// (entries compressed ahead of their turn), each lane in the order its jobs were queued. A
// wait for `now` jobs runs only `now` jobs itself, so that the ordered work that follows
// each of them is never held up behind a whole entry compressed ahead.
//
// The lock invariants, for the pool's one mutex:
//  1. State that a wait looks at (the queue, and whatever its owners publish with
//     `update`) changes only with the lock held.
//  2. Whoever changes such state notifies the sleepers after the change: `update` does,
//     `submit` does, and so does the end of every job.
//  3. A waiter looks at its condition with the lock held, before every sleep and after
//     every job it ran, and sleeps only in the critical section that found both its
//     condition false and no job queued that it may run.
// So a wake-up cannot be lost: a change made before the waiter's look is seen by it, and a
// change made after it finds the waiter asleep. A job never waits and never takes the lock
// except through `update`, and a `now` job needs nothing from an `ahead` job, so every
// wait ends once the jobs it needs have run: the waiting thread runs them itself if no
// worker does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "deflate/sync_perturb.h"
#include "deflate/trace.h"

namespace deflate {

class JobPool {
 public:
  // A unit of work: run(context, thread) is called once, on the thread with that index.
  struct Job {
    void (*run)(void* context, unsigned thread);
    void* context;
    [[no_unique_address]] trace::JobTag tag{};  // what the job is, in the traced build
  };
  enum class Lane { now, ahead };

  // Starts threads - 1 workers. Null when a thread or the memory cannot be had, or when
  // threads is 0.
  static JobPool* create(unsigned threads) noexcept;
  // Runs whatever is still queued, then ends the workers.
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Threads that run jobs, the owner's included.
  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Queues a job behind every job queued before it in its lane. False when the queue has
  // no memory left; the job is then not queued and the caller runs it itself.
  bool submit(Job job, Lane lane) noexcept;

  // Returns once done() holds, running queued jobs on this thread (as thread 0) meanwhile:
  // those of the `now` lane, and with Lane::ahead those of both lanes. done() is called
  // with the lock held: it may read whatever `update` publishes.
  template <class Condition>
  void run_until(Condition done, Lane runs = Lane::ahead) {
    perturb_point();
    std::unique_lock lock(mutex_);
    while (!done()) {
      if (!now_.empty() || (runs == Lane::ahead && !ahead_.empty())) {
        run_one(lock, 0);
        continue;  // looks at the condition again before it may sleep
      }
      perturb_point();
      changed_.wait(lock);
      perturb_point();
    }
  }

  // Runs change() with the lock held and then wakes every sleeper: the one way to publish
  // a change that a run_until condition looks at.
  template <class Change>
  void update(Change change) {
    perturb_point();
    {
      std::lock_guard lock(mutex_);
      change();
    }
    perturb_point();
    changed_.notify_all();
  }

 private:
  JobPool() = default;
  void worker_loop(unsigned index);
  // With the lock held and a job queued: takes the first job of the first lane that has
  // one, runs it with the lock let go, takes the lock again and announces the job's end.
  void run_one(std::unique_lock<std::mutex>& lock, unsigned thread);

  std::mutex mutex_;                  // guards the fields below and what `update` publishes
  std::condition_variable work_;      // workers: a job was queued, or the pool ends
  std::condition_variable changed_;   // waiters: a job was queued or ended, or an update
  std::deque<Job> now_;               // jobs not yet started of the `now` lane, oldest first
  std::deque<Job> ahead_;             // and of the `ahead` lane
  bool stopping_ = false;             // the workers are to end once the queue is empty
  std::vector<std::thread> workers_;  // threads 1..T-1
};

// Without the trace a job is its function and argument alone.
static_assert(trace::kTrace || sizeof(JobPool::Job) == 2 * sizeof(void*));

}  // namespace deflate
