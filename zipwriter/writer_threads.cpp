// Making and releasing a writer's pool and its per-thread resources (see writer_threads.h).
#include "zipwriter/writer_threads.h"

#include <memory>
#include <new>
#include <span>
#include <utility>

#include "zipwriter/trace_events.h"

namespace zipwriter {

namespace {

// A job that makes one thread's compressor state, or frees it at the end: each state is
// some hundreds of KiB that may need clearing when made (see create_compressor) and are
// handed back to the system when freed, so the workers make and free theirs side by side
// instead of the writer's thread doing all.
struct StateJob {
  deflate::CompressorState* state = nullptr;  // made: written by the job; freed: by the owner
  bool done = false;                          // published through the pool's update
  jobs::JobPool* pool = nullptr;

  static void Make(void* context, unsigned) {
    auto& job = *static_cast<StateJob*>(context);
    deflate::CompressorState* made = deflate::create_compressor();
    job.pool->update([&] {
      job.state = made;
      job.done = true;
    });
  }

  static void Free(void* context, unsigned) {
    auto& job = *static_cast<StateJob*>(context);
    deflate::destroy_compressor(job.state);
    job.pool->update([&] { job.done = true; });
  }
};

// Queues `run` for every job but the first on `pool` (running it at once where the queue
// has no room), runs `own` on the owner's thread for the first, and waits until all are done.
template <typename Own>
void RunOnWorkers(jobs::JobPool& pool, std::span<StateJob> jobs, void (*run)(void*, unsigned),
                  Own own) {
  for (StateJob& job : jobs.subspan(1)) {
    job.pool = &pool;
    if (!pool.submit({run, &job, {}}, jobs::JobPool::Lane::now)) run(&job, 0);
  }
  own();
  pool.run_until([&] {
    for (const StateJob& job : jobs.subspan(1))
      if (!job.done) return false;
    return true;
  });
}

}  // namespace

ZipResult WriterThreads::Start(unsigned count) {
  Stop();
  own_pool_.reset(jobs::JobPool::create(count));
  pool_ = own_pool_.get();
  if (pool_ == nullptr) return ZipResult::NoMemory;
  return StartOnPool();
}

ZipResult WriterThreads::Start(jobs::JobPool& pool) {
  Stop();
  pool_ = &pool;
  return StartOnPool();
}

ZipResult WriterThreads::StartOnPool() {
  const unsigned count = pool_->threads();
  std::unique_ptr<StateJob[]> makers;
  try {
    states_.assign(count, nullptr);
    buffers_.reset(new Buffer[count]);
    makers.reset(new StateJob[count]);
  } catch (const std::bad_alloc&) {
    Stop();
    return ZipResult::NoMemory;
  }
  // The workers' states are made by jobs; the writer's own here, and any job no worker has
  // taken by the time it waits.
  RunOnWorkers(*pool_, std::span(makers.get(), count), StateJob::Make,
               [&] { states_[0] = deflate::create_compressor(); });
  bool all = states_[0] != nullptr;
  for (unsigned i = 1; i < count; ++i) {
    states_[i] = makers[i].state;
    all = all && states_[i] != nullptr;
  }
  if (!all) {
    Stop();
    return ZipResult::NoMemory;
  }
  jobs::trace::mark(trace_event::threads, count);
  return ZipResult::Success;
}

void WriterThreads::Stop() {
  deflate::destroy_parallel_compressor(parallel_);
  parallel_ = nullptr;
  // The workers free their states as they made them, side by side; without the memory for
  // the jobs' records (or without a pool) the writer's thread frees them all.
  std::unique_ptr<StateJob[]> freers(pool_ != nullptr && states_.size() > 1
                                         ? new (std::nothrow) StateJob[states_.size()]
                                         : nullptr);
  if (freers != nullptr) {
    for (std::size_t i = 0; i < states_.size(); ++i)
      freers[i].state = std::exchange(states_[i], nullptr);
    RunOnWorkers(*pool_, std::span(freers.get(), states_.size()), StateJob::Free,
                 [&] { deflate::destroy_compressor(freers[0].state); });
  }
  pool_ = nullptr;
  own_pool_.reset();  // ends the workers of its own pool before their states go
  for (deflate::CompressorState* s : states_)
    deflate::destroy_compressor(s);
  states_.clear();
  buffers_.reset();
}

deflate::ParallelCompressor* WriterThreads::parallel() {
  if (parallel_ == nullptr && pool_ != nullptr) {
    parallel_ = deflate::create_parallel_compressor(
        {pool_->threads(), deflate::DEFAULT_CHUNK_SIZE, deflate::DEFAULT_OVERLAP}, *pool_, states_);
  }
  return parallel_;
}

}  // namespace zipwriter
