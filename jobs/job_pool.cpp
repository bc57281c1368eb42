// The job pool's workers and queue (see job_pool.h), and the seeded delays of the
// perturbed build.
#include "jobs/job_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "jobs/platform_cpus.h"

namespace jobs {

// Jobs enter a lane through submit and are taken out under the mutex, by worker_loop on the
// workers or by take_for_waiter on a waiting thread; run_taken then runs them with the lock let
// go. Workers sleep on work_ and waiters on changed_, so submit signals the two separately. The
// last part makes the seeded delays, one random draw for each call.
JobPool* JobPool::create(unsigned threads) noexcept {
  return create(threads, usable_cpus());
}

JobPool* JobPool::create(unsigned threads, unsigned cpus) noexcept {
  if (threads == 0) return nullptr;
  auto* pool = new (std::nothrow) JobPool;
  if (pool == nullptr) return nullptr;
  // With 4 CPUs, 5 threads are enough to set this; with 16 CPUs it takes 8.
  pool->waiter_runs_urgent_only_ = threads >= WIDE_POOL || threads > cpus;
  try {
    // Index 0 is the owner's thread. A pool of one thread has no workers, so its jobs run only
    // while the owner waits.
    pool->workers_.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i)
      pool->workers_.emplace_back(&JobPool::worker_loop, pool, i);
  } catch (const std::exception&) {  // std::system_error or std::bad_alloc
    // The destructor joins the workers already started; destroying a joinable std::thread would
    // terminate the process.
    delete pool;
    return nullptr;
  }
  return pool;
}

JobPool::~JobPool() {
  perturb_point();
  {
    std::lock_guard lock(mutex_);
    const bool idle =
        std::all_of(lanes_.begin(), lanes_.end(), [](const auto& lane) { return lane.empty(); });
    if (!idle) refuse("a pool ended with a job queued: its owner waits for its jobs");
    // Set under the lock, so that a worker cannot find it false and then fall asleep after the
    // notification has gone out.
    stopping_ = true;
  }
  perturb_point();
  work_.notify_all();
  for (std::thread& worker : workers_)
    worker.join();
}

void JobPool::refuse(const char* rule) noexcept {
  std::fprintf(stderr, "job pool: %s\n", rule);
  std::abort();
}

bool JobPool::submit(Job job, Lane lane) noexcept {
  trace::stamp_queued(job.tag);
  perturb_point();
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    try {
      lanes_[static_cast<std::size_t>(lane)].push_back(job);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // A waiter sleeps only while it finds no job it may run; this may be one.
    for (const Sleeper* s = sleepers_; s != nullptr && !wake; s = s->next)
      wake = may_take(*s, job, lane);
  }
  perturb_point();
  // One worker is enough, since a worker takes jobs of every lane. If none is asleep nothing is
  // lost, because workers look at the queue before they sleep.
  work_.notify_one();
  // Waking a single waiter could pick one that may not run this job.
  if (wake) changed_.notify_all();
  return true;
}

bool JobPool::take_first(Job& job, Lane last) {
  for (std::size_t i = 0; i <= static_cast<std::size_t>(last); ++i) {
    if (!lanes_[i].empty()) {
      job = lanes_[i].front();
      lanes_[i].pop_front();
      return true;
    }
  }
  return false;
}

// This has to accept whatever take_for_waiter would take, or submit would leave a waiter asleep
// beside a job it could run.
bool JobPool::may_take(const Sleeper& waiter, const Job& job, Lane lane) {
  if (lane == waiter.awaited.lane && job.context == waiter.awaited.context) return true;
  return static_cast<std::size_t>(lane) <= static_cast<std::size_t>(waiter.runs);
}

bool JobPool::take_for_waiter(Job& job, const Sleeper& waiter) {
  // The named job may lie in a lane beyond waiter.runs, such as an `ahead` job for a waiter held
  // to urgent ones.
  if (waiter.awaited.context != nullptr) {
    std::deque<Job>& lane = lanes_[static_cast<std::size_t>(waiter.awaited.lane)];
    const auto it = std::find_if(lane.begin(), lane.end(),
                                 [&](const Job& j) { return j.context == waiter.awaited.context; });
    if (it != lane.end()) {
      job = *it;
      lane.erase(it);
      return true;
    }
  }
  return take_first(job, waiter.runs);
}

void JobPool::sleep(std::unique_lock<std::mutex>& lock, Sleeper& self) {
  self.next = sleepers_;
  sleepers_ = &self;
  // There is no condition here: after a spurious wake-up, run_until looks again and may sleep once
  // more.
  changed_.wait(lock);
  // Others may have joined or left the list during the wait, so `self` need not be at its head.
  Sleeper** link = &sleepers_;
  while (*link != &self)
    link = &(*link)->next;
  *link = self.next;
}

void JobPool::run_taken(std::unique_lock<std::mutex>& lock, const Job& job, unsigned thread) {
  lock.unlock();
  perturb_point();
  in_job_ = true;
  trace::run_job(job.tag, thread, [&] { job.run(job.context, thread); });
  in_job_ = false;
  perturb_point();
  lock.lock();
}

void JobPool::worker_loop(unsigned index) {
  perturb_point();
  std::unique_lock lock(mutex_);
  for (;;) {
    Job job;
    if (take_first(job, Lane::ahead)) {
      run_taken(lock, job, index);
      continue;
    }
    if (stopping_) return;
    perturb_point();
    // The lock is held from the failed look at the queue until this wait, so a job queued in
    // between cannot be missed.
    work_.wait(lock);
    perturb_point();
  }
}

// The perturbed build's delays. Each thread draws from its own generator, seeded from the
// process's seed and the order in which the threads first reached a delay.
namespace {

std::uint64_t draw_seed() noexcept {
  if (const char* text = std::getenv("BUNDLEZIP_PERTURB_SEED"); text != nullptr && *text != 0)
    return std::strtoull(text, nullptr, 0);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ull;
}

std::uint64_t split_mix(std::uint64_t& x) noexcept {
  x += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = x;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::atomic<std::uint64_t> thread_order{0};

}  // namespace

std::uint64_t perturb_seed() noexcept {
  // A local static is initialised once even when threads arrive together, so one seed is drawn and
  // printed.
  static const std::uint64_t seed = [] {
    const std::uint64_t s = draw_seed();
    std::fprintf(stderr, "perturbed scheduling: BUNDLEZIP_PERTURB_SEED=%llu\n",
                 static_cast<unsigned long long>(s));
    return s;
  }();
  return seed;
}

void perturb_delay() noexcept {
  // The first thread gets number 0 and so starts from the seed itself. Relaxed order is enough, as
  // only distinct numbers are needed.
  thread_local std::uint64_t state =
      perturb_seed() ^
      (thread_order.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ull);
  const std::uint64_t r = split_mix(state);
  // One point in four yields, one in sixteen sleeps 1..50 microseconds; the rest run on.
  switch (r & 15) {
    case 0:
      // The low four bits chose the case, so the length comes from bits above them: r >> 8 of 123
      // gives 24 microseconds.
      std::this_thread::sleep_for(std::chrono::microseconds(1 + (r >> 8) % 50));
      break;
    case 1:
    case 2:
    case 3:
    case 4:
      std::this_thread::yield();
      break;
    default:
      break;
  }
}

}  // namespace jobs
