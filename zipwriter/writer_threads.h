// The threads of one writer: its job pool, and what each thread of the pool works with.
//
// ZipSetThreads(T) makes one pool of T threads (T - 1 workers and the writer's own; or the
// writer runs on a pool its caller made, ZipSetThreadPool), one
// compressor state and one output buffer per thread, allocated once (the states by the
// pool's threads side by side: each takes some hundreds of KiB to clear), and the chunked
// compressor on that pool and those states, made on the first entry large enough for it.
// Entries compressed ahead and the parses of a chunked entry are all jobs of the one pool,
// so a writer never runs more than T threads, and never holds more than T + 1 compressor
// states: these T and the writer's own, which codes every entry it adds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "deflate/compressor.h"
#include "jobs/job_pool.h"
#include "zipwriter/writer_limits.h"
#include "zipwriter/zip_writer.h"

namespace zipwriter {

class WriterThreads {
 public:
  WriterThreads() = default;
  WriterThreads(const WriterThreads&) = delete;
  WriterThreads& operator=(const WriterThreads&) = delete;
  ~WriterThreads() { Stop(); }

  // Makes the pool and the per-thread resources for `count` threads (at least 2). NoMemory
  // when a thread or the memory cannot be had; nothing runs then.
  ZipResult Start(unsigned count);
  // The same on `pool` (at least 2 threads), which its caller made, keeps and may run jobs
  // of its own on; it must outlive Stop.
  ZipResult Start(jobs::JobPool& pool);
  // Frees everything, and ends the workers of a pool of its own. Entry: no job of the writer
  // is queued or running (a pool of its own ends idle: jobs/job_pool.h).
  void Stop();

  bool running() const { return pool_ != nullptr; }
  unsigned count() const { return pool_ != nullptr ? pool_->threads() : 1; }
  jobs::JobPool& pool() { return *pool_; }
  // The compressor state and output buffer of the pool's thread `thread`.
  deflate::CompressorState& state(unsigned thread) { return *states_[thread]; }
  std::span<std::uint8_t> buffer(unsigned thread) { return buffers_[thread]; }
  // The chunked compressor on this pool, made on first use; null without the memory.
  deflate::ParallelCompressor* parallel();

 private:
  using Buffer = std::array<std::uint8_t, kTransferBufferSize>;
  // Sets up the per-thread resources on pool_ (Start's common part).
  ZipResult StartOnPool();

  std::unique_ptr<jobs::JobPool> own_pool_;          // the pool it made, if it made pool_
  jobs::JobPool* pool_ = nullptr;                    // T - 1 workers; null: one thread
  std::vector<deflate::CompressorState*> states_;    // [t]: thread t's compressor state
  std::unique_ptr<Buffer[]> buffers_;                // [t]: thread t's output buffer
  deflate::ParallelCompressor* parallel_ = nullptr;  // on pool_ and states_, made on use
};

}  // namespace zipwriter
