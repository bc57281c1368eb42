// Making and releasing a writer's pool and its per-thread resources (see writer_threads.h).
#include "zipwriter/writer_threads.h"

#include <new>

#include "zipwriter/trace_events.h"

namespace zipwriter {

ZipResult WriterThreads::Start(unsigned count) {
  Stop();
  try {
    states_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      states_.push_back(deflate::create_compressor());
      if (states_.back() == nullptr) throw std::bad_alloc();
    }
    buffers_.reset(new Buffer[count]);
  } catch (const std::bad_alloc&) {
    Stop();
    return ZipResult::NoMemory;
  }
  pool_.reset(jobs::JobPool::create(count));
  if (pool_ == nullptr) {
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
