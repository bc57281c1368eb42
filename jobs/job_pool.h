// One small pool of threads that every parallel path of a writer shares: one queue of jobs,
// the worker threads that run them, and the one way any thread of the writer waits.
//
// A pool of T threads starts T - 1 workers; the thread that owns the pool (the writer's)
// is the T-th: whenever it waits, it runs queued jobs itself. The pool knows nothing of
// deflate or zip, and lives below both. A job is a function and an argument, run once on some
// thread with that thread's index (0 for the owner's thread, 1..T-1 for the workers), so that its
// owner can give every thread resources of its own.
//
// The queue has three lanes, each taken in the order its jobs were queued and before the
// lanes after it: `urgent` (short jobs the owner's ordered work needs next: the blocks of
// the entry being added), `now` (the longer jobs it waits on now: that entry's parses) and
// `ahead` (entries compressed ahead of their turn). A wait for `now` jobs runs only `urgent`
// and `now` jobs itself, so that the ordered work that follows each of them is never held
// up behind a whole entry compressed ahead.
//
// A waiter that names the job it waits for (its context and lane) runs that job itself
// first if no thread has taken it yet; it looks for it in that lane alone. On a pool of WIDE_POOL
// threads or more, and on one with more threads than the CPUs it runs on, it runs no other job
// but urgent ones: a long job taken up by it holds the ordered work, and every job queued behind
// that work, for the job's whole length, while its own thread is a small part of a wide pool, and
// on a pool with a worker for every CPU beside it adds no CPU, only one more thread to share them.
//
// The lock invariants, for the pool's one mutex:
//  1. State that a wait looks at (the queue, and whatever its owners publish with
//     `update`) changes only with the lock held.
//  2. Whoever changes such state looks, before it lets the lock go, at every waiter asleep
//     and wakes them if the change may end a sleep: `update` wakes them when one's
//     condition now holds, `submit` when one may run the job it queued. The end of a job
//     wakes no one by itself: what a waiter waits for, the job publishes with `update`.
//  3. A waiter looks at its condition with the lock held, before every sleep and after
//     every job it ran, and sleeps only in the critical section that found both its
//     condition false and no job queued that it may run, having put itself on the list of
//     sleepers in that same section.
// So a wake-up cannot be lost: a change made before the waiter's look is seen by it, and a
// change made after it finds the waiter on the list, where the changer looks. A waiter is
// woken only for a change that ends its sleep, not for every job that starts or ends
// around it. A job never waits and never takes the lock except through `update`, and a
// `now` job needs nothing from an `ahead` job, so every wait ends once the jobs it needs
// have run: the waiting thread runs them itself if no worker does, except on a wide pool,
// where it runs only the job it names and urgent ones and leaves the rest to its workers,
// which never wait.
//
// The contract, which the pool enforces in every build (it costs a thread-local flag set
// around each job) by aborting with a message that names the broken rule:
//  - A job never waits: run_until from inside a job, on any thread, is refused.
//  - A pool ends idle: its owner waits for every job it queued (one whose result no longer
//    matters may return at once) before it destroys the pool, which refuses to end with a
//    job still queued. So no job outlives what it works on; a worker still returning from a
//    job whose end its owner has seen is joined.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "jobs/sync_perturb.h"
#include "jobs/trace.h"

namespace jobs {

class JobPool {
 public:
  // A unit of work: run(context, thread) is called once, on the thread with that index.
  struct Job {
    void (*run)(void* context, unsigned thread) = nullptr;
    void* context = nullptr;
    [[no_unique_address]] trace::JobTag tag{};  // what the job is, in the traced build
  };
  // In the order the lanes are taken (it indexes lanes_).
  enum class Lane { urgent, now, ahead };
  // The job a waiter waits for: the context it was queued with, and its lane.
  struct Awaited {
    const void* context;  // null: none named
    Lane lane;
  };

  // From this many threads on, a waiter runs only urgent jobs and the one it waits for.
  static constexpr unsigned WIDE_POOL = 8;

  // Starts threads - 1 workers, for a process that runs on `cpus` CPUs (usable_cpus(),
  // platform_cpus.h, unless a test says otherwise). Null when a thread or the memory cannot be
  // had, or when threads is 0.
  static JobPool* create(unsigned threads, unsigned cpus) noexcept;
  static JobPool* create(unsigned threads) noexcept;
  // Ends the workers. Entry: no job is queued, and the owner has seen every job's end (the
  // contract above).
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Threads that run jobs, the owner's included.
  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Queues a job behind every job queued before it in its lane. False when the queue has
  // no memory left; the job is then not queued and the caller runs it itself.
  bool submit(Job job, Lane lane) noexcept;

  // Returns once done() holds, running queued jobs on this thread (as thread 0) meanwhile:
  // first the `awaited` job (if named and still queued), then those of the lanes up to
  // `runs` (only urgent ones on a wide pool). done() is called with the lock held: it may
  // read whatever `update` publishes, and is also called by the threads that change that
  // state, to learn whether the change ends the wait: it only reads. Entry: the caller is not
  // inside a job.
  template <class Condition>
  void run_until(Condition done, Lane runs = Lane::ahead,
                 Awaited awaited = {nullptr, Lane::urgent}) {
    if (in_job_) refuse("run_until inside a job: a job never waits");
    perturb_point();
    std::unique_lock lock(mutex_);
    Sleeper self{[](void* c) { return static_cast<bool>((*static_cast<Condition*>(c))()); }, &done,
                 waiter_runs(runs), awaited};
    while (!done()) {
      Job job;
      if (take_for_waiter(job, self)) {
        run_taken(lock, job, 0);
        continue;  // looks at the condition again before it may sleep
      }
      perturb_point();
      sleep(lock, self);
      perturb_point();
    }
  }

  // Runs change() with the lock held and then wakes the sleepers if one's condition now
  // holds: the one way to publish a change that a run_until condition looks at.
  template <class Change>
  void update(Change change) {
    perturb_point();
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      change();
      for (const Sleeper* s = sleepers_; s != nullptr && !wake; s = s->next)
        wake = s->ready(s->condition);
    }
    perturb_point();
    if (wake) changed_.notify_all();
  }

 private:
  // A waiter asleep in run_until, as the threads whose changes may end its sleep see it. It
  // lives on the waiter's stack; the waiter links it into sleepers_ for each sleep and
  // unlinks it on waking, both with the lock held.
  struct Sleeper {
    bool (*ready)(void* condition);  // calls the wait's condition
    void* condition;                 // the waiter's done()
    Lane runs;                       // the last lane the waiter may take a job of
    Awaited awaited;                 // the job it names, looked for in its lane alone
    Sleeper* next = nullptr;         // the next sleeper on the list
  };

  JobPool() = default;
  // The last lane a waiter that may run jobs up to `runs` takes jobs of (only urgent ones on
  // a wide pool and on one with more threads than CPUs).
  Lane waiter_runs(Lane runs) const { return waiter_runs_urgent_only_ ? Lane::urgent : runs; }
  void worker_loop(unsigned index);
  // With the lock held: takes the first job of the first lane up to `last` that has one.
  bool take_first(Job& job, Lane last);
  // With the lock held: takes the job the waiter may run (see run_until), if any.
  bool take_for_waiter(Job& job, const Sleeper& waiter);
  // With the lock held: whether the waiter may take `job`, queued in `lane`.
  static bool may_take(const Sleeper& waiter, const Job& job, Lane lane);
  // With the lock held: sleeps once on changed_ with `self` on the list of sleepers.
  void sleep(std::unique_lock<std::mutex>& lock, Sleeper& self);
  // With the lock held and `job` taken: runs it with the lock let go and takes the lock
  // again.
  void run_taken(std::unique_lock<std::mutex>& lock, const Job& job, unsigned thread);
  // Prints the broken rule of the contract and aborts.
  [[noreturn]] static void refuse(const char* rule) noexcept;

  // Whether this thread is running a job of some pool (set around every job run).
  static inline thread_local bool in_job_ = false;

  std::mutex mutex_;                 // guards the fields below and what `update` publishes
  std::condition_variable work_;     // workers: a job was queued, or the pool ends
  std::condition_variable changed_;  // waiters: a change that ends a sleep (see Sleeper)
  Sleeper* sleepers_ = nullptr;      // the waiters asleep on changed_, newest first
  // [lane]: the jobs not yet started of each lane, oldest first, in the lanes' order.
  std::array<std::deque<Job>, 3> lanes_;
  bool stopping_ = false;             // the workers are to end once the queue is empty
  std::vector<std::thread> workers_;  // threads 1..T-1
  // Set by create, read by waiters: the pool is wide or has more threads than CPUs.
  bool waiter_runs_urgent_only_ = false;
};

// Without the trace a job is its function and argument alone.
static_assert(trace::kTrace || sizeof(JobPool::Job) == 2 * sizeof(void*));

}  // namespace jobs
