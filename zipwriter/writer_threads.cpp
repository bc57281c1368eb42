// Making and releasing a writer's pool and its per-thread resources (see writer_threads.h).
#include "zipwriter/writer_threads.h"

#include <memory>
#include <new>

#include "zipwriter/trace_events.h"

namespace zipwriter {

namespace {

// A job that makes one thread's compressor state: each state is some hundreds of KiB to
// clear, so the workers make theirs side by side instead of the writer's thread making all.
struct StateMaker {
  deflate::CompressorState* made = nullptr;  // written by the job, read once it ended
  bool done = false;                         // published through the pool's update
  jobs::JobPool* pool = nullptr;

  static void Run(void* context, unsigned) {
    auto& maker = *static_cast<StateMaker*>(context);
    deflate::CompressorState* made = deflate::create_compressor();
    maker.pool->update([&] {
      maker.made = made;
      maker.done = true;
    });
  }
};

}  // namespace

ZipResult WriterThreads::Start(unsigned count) {
  Stop();
  std::unique_ptr<StateMaker[]> makers;
  try {
    states_.assign(count, nullptr);
    buffers_.reset(new Buffer[count]);
    makers.reset(new StateMaker[count]);
  } catch (const std::bad_alloc&) {
    Stop();
    return ZipResult::NoMemory;
  }
  pool_.reset(jobs::JobPool::create(count));
  if (pool_ == nullptr) {
    Stop();
    return ZipResult::NoMemory;
  }
  // The workers' states are made by jobs; the writer's own here, and any job no worker has
  // taken by the time it waits.
  for (unsigned i = 1; i < count; ++i) {
    makers[i].pool = pool_.get();
    if (!pool_->submit({StateMaker::Run, &makers[i], {}}, jobs::JobPool::Lane::now))
      StateMaker::Run(&makers[i], 0);
  }
  states_[0] = deflate::create_compressor();
  pool_->run_until([&] {
    for (unsigned i = 1; i < count; ++i)
      if (!makers[i].done) return false;
    return true;
  });
  bool all = states_[0] != nullptr;
  for (unsigned i = 1; i < count; ++i) {
    states_[i] = makers[i].made;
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
  pool_.reset();  // ends the workers before their states go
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
