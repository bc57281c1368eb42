// The job pool on its own: the order a waiter runs the lanes in, the awaited job first, the
// wide-pool rule, and the contract it refuses to see broken.
#include "jobs/job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

using jobs::JobPool;
using Lane = JobPool::Lane;

// A job that notes its name and the thread that ran it; `done` is published through the
// pool's update, as the pool's users publish theirs, and `ran` is for threads outside it.
struct Noted {
  JobPool* pool;
  std::string name;
  std::vector<std::string>* order;  // the names of the jobs thread 0 ran, in order
  unsigned thread = ~0u;
  bool done = false;
  std::atomic<bool> ran{false};

  static void run(void* context, unsigned thread) {
    auto& job = *static_cast<Noted*>(context);
    job.thread = thread;
    if (thread == 0) job.order->push_back(job.name);
    job.ran.store(true);
    job.pool->update([&job] { job.done = true; });
  }
};

// A job that holds its worker until released, so that the jobs queued after it stay queued.
struct Gate {
  std::atomic<unsigned>* entered;
  std::binary_semaphore open{0};
  static void run(void* context, unsigned) {
    auto& gate = *static_cast<Gate*>(context);
    gate.entered->fetch_add(1);
    gate.open.acquire();
  }
};

TEST(JobPoolTest, AWaiterRunsUrgentThenNowThenAheadEachInQueueingOrder) {
  std::unique_ptr<JobPool> pool(JobPool::create(1));  // no workers: the owner runs them all
  ASSERT_NE(pool, nullptr);
  std::vector<std::string> order;
  const std::vector<std::pair<const char*, Lane>> queued{
      {"ahead 1", Lane::ahead}, {"now 1", Lane::now},       {"urgent 1", Lane::urgent},
      {"ahead 2", Lane::ahead}, {"urgent 2", Lane::urgent}, {"now 2", Lane::now}};
  std::vector<std::unique_ptr<Noted>> jobs;
  for (const auto& [name, lane] : queued) {
    jobs.emplace_back(new Noted{pool.get(), name, &order});
    ASSERT_TRUE(pool->submit({Noted::run, jobs.back().get(), {}}, lane));
  }
  // A wait for `now` work runs no `ahead` job.
  pool->run_until([&] { return jobs[1]->done && jobs[5]->done; }, Lane::now);
  EXPECT_EQ(order, (std::vector<std::string>{"urgent 1", "urgent 2", "now 1", "now 2"}));
  pool->run_until([&] { return jobs[0]->done && jobs[3]->done; });
  EXPECT_EQ(order.size(), 6u);
  EXPECT_EQ(order[4], "ahead 1");
  EXPECT_EQ(order[5], "ahead 2");
}

TEST(JobPoolTest, TheAwaitedJobRunsFirstAndAloneWhenItIsAllTheWaitNeeds) {
  std::unique_ptr<JobPool> pool(JobPool::create(1));
  ASSERT_NE(pool, nullptr);
  std::vector<std::string> order;
  Noted urgent{pool.get(), "urgent", &order};
  Noted ahead{pool.get(), "ahead", &order};
  ASSERT_TRUE(pool->submit({Noted::run, &urgent, {}}, Lane::urgent));
  ASSERT_TRUE(pool->submit({Noted::run, &ahead, {}}, Lane::ahead));
  // Named in its lane, the awaited job goes before the urgent one; a wait that would run
  // only urgent and now jobs still runs the ahead job it names.
  pool->run_until([&] { return ahead.done; }, Lane::now, {&ahead, Lane::ahead});
  EXPECT_EQ(order, std::vector<std::string>{"ahead"});
  pool->run_until([&] { return urgent.done; });
  EXPECT_EQ(order, (std::vector<std::string>{"ahead", "urgent"}));
}

// On a pool of `threads` for `cpus` CPUs with every worker held in a gate: an urgent, a now and an
// ahead job queued, and the owner waiting for the now job, naming it or not. The gates open once
// the owner has run the urgent job and then the now job, or 200 ms after the urgent one
// when it leaves the now job alone. Returns the threads that ran the three.
struct ThreadsThatRan {
  unsigned urgent, now, ahead;
};
ThreadsThatRan RunGated(unsigned threads, unsigned cpus, bool name_it) {
  // The gates outlive the pool, whose end joins the workers leaving them.
  std::atomic<unsigned> entered{0};
  std::vector<std::unique_ptr<Gate>> gates;
  for (unsigned i = 1; i < threads; ++i)
    gates.emplace_back(new Gate{&entered});
  std::unique_ptr<JobPool> pool(JobPool::create(threads, cpus));
  EXPECT_NE(pool, nullptr);
  for (const auto& g : gates)
    EXPECT_TRUE(pool->submit({Gate::run, g.get(), {}}, Lane::ahead));
  while (entered.load() < threads - 1)
    std::this_thread::yield();
  std::vector<std::string> order;
  Noted urgent{pool.get(), "urgent", &order};
  Noted now{pool.get(), "now", &order};
  Noted ahead{pool.get(), "ahead", &order};
  EXPECT_TRUE(pool->submit({Noted::run, &urgent, {}}, Lane::urgent));
  EXPECT_TRUE(pool->submit({Noted::run, &now, {}}, Lane::now));
  EXPECT_TRUE(pool->submit({Noted::run, &ahead, {}}, Lane::ahead));
  std::thread opener([&] {
    while (!urgent.ran.load())
      std::this_thread::yield();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!now.ran.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    for (const auto& g : gates)
      g->open.release();
  });
  const JobPool::Awaited awaited = name_it ? JobPool::Awaited{&now, Lane::now} : JobPool::Awaited{};
  pool->run_until([&] { return now.done && urgent.done; }, Lane::now, awaited);
  pool->run_until([&] { return ahead.done; });
  opener.join();
  return {urgent.thread, now.thread, ahead.thread};
}

TEST(JobPoolTest, OnAWideOrOversubscribedPoolAWaiterRunsOnlyUrgentJobsAndTheOneItNames) {
  const unsigned wide = JobPool::WIDE_POOL;
  struct Case {
    const char* pool;
    unsigned threads, cpus;
    bool urgent_only;
  };
  const Case cases[] = {
      {"wide", wide, wide, true},
      {"narrow, a CPU for every thread", wide - 1, wide - 1, false},
      {"narrow, a thread more than CPUs", 3, 2, true},
      {"narrow, fewer threads than CPUs", 2, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    const ThreadsThatRan unnamed = RunGated(c.threads, c.cpus, false);
    EXPECT_EQ(unnamed.urgent, 0u);
    if (c.urgent_only) {
      EXPECT_NE(unnamed.now, 0u) << "the waiter ran a now job it did not name";
      const ThreadsThatRan named = RunGated(c.threads, c.cpus, true);
      EXPECT_EQ(named.now, 0u) << "the waiter did not run the job it named";
    } else {
      EXPECT_EQ(unnamed.now, 0u) << "the waiter left a now job to held workers";
    }
  }
}

TEST(JobPoolDeathTest, AWaitInsideAJobIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto wait_in_a_job = [] {
    std::unique_ptr<JobPool> pool(JobPool::create(1));
    struct Context {
      JobPool* pool;
      bool ended = false;
    } context{pool.get()};
    const auto job = [](void* c, unsigned) {
      auto& context = *static_cast<Context*>(c);
      context.pool->run_until([] { return true; });
      context.pool->update([&] { context.ended = true; });
    };
    pool->submit({job, &context, {}}, Lane::now);
    pool->run_until([&] { return context.ended; });
  };
  EXPECT_DEATH(wait_in_a_job(), "job pool: run_until inside a job: a job never waits");
}

TEST(JobPoolDeathTest, APoolEndingWithAJobQueuedIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto end_with_a_job = [] {
    std::atomic<unsigned> entered{0};
    Gate gate{&entered};
    std::unique_ptr<JobPool> pool(JobPool::create(2));
    pool->submit({Gate::run, &gate, {}}, Lane::ahead);
    pool->submit({[](void*, unsigned) {}, nullptr, {}}, Lane::ahead);
    pool.reset();
  };
  EXPECT_DEATH(end_with_a_job(), "job pool: a pool ended with a job queued");
}

}  // namespace
