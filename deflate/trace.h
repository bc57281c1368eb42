// A record of where a writer's threads spend their time, for the scaling simulator
// (bench/scaling).
//
// Built with -DBUNDLEZIP_TRACE=ON, and with BUNDLEZIP_TRACE_FILE naming a file in the
// environment, the process records:
//   - every job of a pool: its kind and what it belongs to, the thread that ran it, the wall
//     times of its queueing, start and end, and the CPU time of its thread while it ran;
//   - marks on the writer's thread, in program order, each with the thread's own CPU time
//     so far (its CPU time less that of the jobs it ran while it waited) and the wall time:
//     the steps of its ordered work and the begin and end of every wait, with what it waited
//     for.
// The records are kept in memory and written as text, one per line, when the process ends.
// Without the option every function here is empty and the job tag holds nothing; without
// the variable nothing is recorded.
#pragma once

#include <cstdint>

namespace deflate::trace {

#ifdef BUNDLEZIP_TRACE
inline constexpr bool kTrace = true;
#else
inline constexpr bool kTrace = false;
#endif

// What a job is.
enum class JobKind : std::uint8_t {
  none,     // not tagged
  parse,    // a chunk's parse: a = the chunked entry's number, b = the chunk
  ahead,    // an entry compressed ahead: a = its announcement's number, b = bytes reserved
  reparse,  // a chunk parsed again on the writer's thread: a = entry, b = chunk
  block,    // a block of a chunked entry coded: a = the chunked entry's number, b = the block
};

// The marks of the writer's thread; a, b and c as listed (0 where nothing is listed).
enum class Mark : std::uint8_t {
  threads,        // a = the pool's threads
  announce,       // an entry announced: a = its number
  queue_ahead,    // an entry queued ahead: a = its number, b = bytes reserved
  budget_full,    // queueing ahead stopped for the budget: a = the entry that did not fit
  entry_begin,    // an add begins: a = the add's number
  entry_end,      // and ends
  take,           // the add takes its entry announced: a = number, b = 1 if its job had
                  // started, c = bytes its result held
  inline_begin,   // the add reads and compresses the data itself: a = its input size
  inline_end,     // a = the data's size as written
  chunked_begin,  // the add compresses in chunks: a = the chunked entry's number
  chunked_end,    // a = chunks parsed
  queue_begin,    // queueing parses begins
  queued,         // a chunk's input was pulled and its parse queued: a = chunk
  queue_end,      // queueing parses ends
  ring_full,      // queueing stopped for ring room: a = the chunk that did not fit
  coded,          // a chunk's part was coded: a = chunk, b = 0 before its end, 1 after the join
  joined,         // two parses were joined: a = chunk, b = 1 if it was parsed again
  block_queued,   // the ordered pass ended a block and queued its coding: a = block
  block_written,  // a coded block was sent in order: a = block
  wait_begin,     // a wait begins: a = what (WaitFor), b = job or entry
  wait_end,       // and ends
};

// What a wait waits for.
enum class WaitFor : std::uint8_t {
  parse,  // a chunk's parse: b = chunk
  block,  // a block's coding: b = block
  ahead,  // an entry compressed ahead: b = its number
  drain,  // the parses still queued of an entry that ends
  stop,   // every job compressing ahead, before the writer stops
};

#ifdef BUNDLEZIP_TRACE
// A job's identity and queueing time, carried with it through the queue.
struct JobTag {
  JobKind kind = JobKind::none;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t queued_ns = 0;
  constexpr JobTag() = default;
  constexpr JobTag(JobKind k, std::uint64_t a_, std::uint64_t b_) : kind(k), a(a_), b(b_) {}
};

// A number kept only in the traced build.
struct Number {
  std::uint64_t value = 0;
  void set(std::uint64_t v) { value = v; }
  std::uint64_t get() const { return value; }
};

// Whether this process records (BUNDLEZIP_TRACE_FILE is set).
bool recording() noexcept;
std::uint64_t wall_ns() noexcept;
std::uint64_t thread_cpu_ns() noexcept;
// A job ran on pool thread `thread` from start_ns to now, using cpu_ns of its thread.
void job_ran(const JobTag& tag, unsigned thread, std::uint64_t start_ns,
             std::uint64_t cpu_ns) noexcept;
// A stretch of a job's work run inline on the writer's thread; its CPU time stays in the
// thread's own.
void inline_job(const JobTag& tag, std::uint64_t start_ns, std::uint64_t cpu_ns) noexcept;
void mark(Mark m, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) noexcept;

// Stamps a tag with its queueing time.
inline void stamp_queued(JobTag& tag) noexcept {
  if (recording()) tag.queued_ns = wall_ns();
}

// Runs f() as a traced job on pool thread `thread`.
template <class F>
void run_job(const JobTag& tag, unsigned thread, F f) {
  if (!recording()) return f();
  const std::uint64_t start = wall_ns();
  const std::uint64_t cpu = thread_cpu_ns();
  f();
  job_ran(tag, thread, start, thread_cpu_ns() - cpu);
}

// Runs f() on the writer's thread as the work of a job that stays the writer's own.
template <class F>
void run_inline(const JobTag& tag, F f) {
  if (!recording()) return f();
  const std::uint64_t start = wall_ns();
  const std::uint64_t cpu = thread_cpu_ns();
  f();
  inline_job(tag, start, thread_cpu_ns() - cpu);
}
#else
struct JobTag {
  constexpr JobTag() = default;
  constexpr JobTag(JobKind, std::uint64_t, std::uint64_t) {}
};
struct Number {
  void set(std::uint64_t) {}
  std::uint64_t get() const { return 0; }
};
inline bool recording() noexcept {
  return false;
}
inline std::uint64_t wall_ns() noexcept {
  return 0;
}
inline std::uint64_t thread_cpu_ns() noexcept {
  return 0;
}
inline void job_ran(const JobTag&, unsigned, std::uint64_t, std::uint64_t) noexcept {}
inline void inline_job(const JobTag&, std::uint64_t, std::uint64_t) noexcept {}
inline void mark(Mark, std::uint64_t = 0, std::uint64_t = 0, std::uint64_t = 0) noexcept {}
inline void stamp_queued(JobTag&) noexcept {}
template <class F>
void run_job(const JobTag&, unsigned, F f) {
  f();
}
template <class F>
void run_inline(const JobTag&, F f) {
  f();
}
#endif

// Marks a wait for the length of its scope.
class WaitScope {
 public:
  WaitScope(WaitFor what, std::uint64_t which) noexcept : what_(what), which_(which) {
    mark(Mark::wait_begin, static_cast<std::uint64_t>(what_), which_);
  }
  ~WaitScope() { mark(Mark::wait_end, static_cast<std::uint64_t>(what_), which_); }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  WaitFor what_;
  std::uint64_t which_;
};

}  // namespace deflate::trace
