// A submit the queue has no memory for: it says so, and the job is not queued (its owner
// then runs it itself). The global allocation is replaced here to fail on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "jobs/job_pool.h"

namespace {

bool g_fail = false;  // while set, every allocation fails

}  // namespace

void* operator new(std::size_t size) {
  if (!g_fail) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return g_fail ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using jobs::JobPool;

TEST(JobPoolAllocTest, ASubmitWithoutMemoryIsRefusedAndQueuesNothing) {
  std::unique_ptr<JobPool> pool(JobPool::create(1));
  ASSERT_NE(pool, nullptr);
  std::vector<int> ran(1024, 0);  // more than one block of either library's queue
  const auto job = [](void* c, unsigned) { ++*static_cast<int*>(c); };
  // The queue grows in blocks: once a block is full, the next submit needs memory. The first
  // submit may need it too (a library that makes a queue's first block on its first push):
  // it is given memory, so that jobs were queued before the refusal.
  ASSERT_TRUE(pool->submit({job, &ran[0], {}}, JobPool::Lane::now));
  std::size_t refused = ran.size();
  for (std::size_t i = 1; i < ran.size(); ++i) {
    g_fail = true;
    const bool queued = pool->submit({job, &ran[i], {}}, JobPool::Lane::now);
    g_fail = false;
    if (!queued) {
      refused = i;
      break;
    }
  }
  ASSERT_LT(refused, ran.size()) << "no submit needed memory";
  pool->run_until([] { return true; });
  int total = 0;
  pool->run_until([&] {
    total = 0;
    for (int n : ran)
      total += n;
    return total == static_cast<int>(refused);
  });
  for (std::size_t i = 0; i < refused; ++i)
    EXPECT_EQ(ran[i], 1) << "job " << i << " queued before the refusal did not run once";
  EXPECT_EQ(ran[refused], 0) << "the refused job ran";
  // The queue works again once memory is back.
  EXPECT_TRUE(pool->submit({job, &ran[refused], {}}, JobPool::Lane::now));
  pool->run_until([&] { return ran[refused] == 1; });
}

}  // namespace
