// A record of where a writer's threads spend their time, for the scaling simulator
// (bench/scaling).
//
// Built with -DBUNDLEZIP_TRACE=ON, and with BUNDLEZIP_TRACE_FILE naming a file in the
// environment, the process records:
//   - every job of a pool: its kind and what it belongs to, the thread that ran it, the wall
//     times of its queueing, start and end, and the CPU time of its thread while it ran;
//   - marks on the pool owner's thread, in program order, each with the thread's own CPU
//     time so far (its CPU time less that of the jobs it ran while it waited, and less what
//     the marks before it cost, measured once when recording starts) and the wall
//     time: the steps of its ordered work and the begin and end of every wait, with what it
//     waited for.
// The records are kept in memory and written as text, one per line, when the process ends:
//   job KIND a b thread queued start end cpu inline
//   mark NAME a b c own_cpu wall
//   wait begin|end WHAT which own_cpu wall
//   end own_cpu wall
// Without the option every function here is empty and the job tag holds nothing; without
// the variable nothing is recorded.
#pragma once

#include <cstdint>

namespace jobs::trace {

#ifdef BUNDLEZIP_TRACE
inline constexpr bool kTrace = true;
#else
inline constexpr bool kTrace = false;
#endif

// The name of a job kind, a mark or what a wait is for. The trace knows none of them: each
// layer declares its own (deflate/trace_events.h, zipwriter/trace_events.h) and the records
// carry the name as text.
struct Event {
  const char* name;
};

#ifdef BUNDLEZIP_TRACE
// A job's identity and queueing time, carried with it through the queue.
struct JobTag {
  const char* kind = "none";  // the job kind's name
  std::uint64_t a = 0;        // as the kind says
  std::uint64_t b = 0;
  std::uint64_t queued_ns = 0;  // when it was queued
  constexpr JobTag() = default;
  constexpr JobTag(Event k, std::uint64_t a_, std::uint64_t b_) : kind(k.name), a(a_), b(b_) {}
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
void mark(Event m, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) noexcept;
// The begin or end of a wait for `what`, `which` saying which one.
void wait_mark(bool begin, Event what, std::uint64_t which) noexcept;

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
  constexpr JobTag(Event, std::uint64_t, std::uint64_t) {}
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
inline void mark(Event, std::uint64_t = 0, std::uint64_t = 0, std::uint64_t = 0) noexcept {}
inline void wait_mark(bool, Event, std::uint64_t) noexcept {}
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
  WaitScope(Event what, std::uint64_t which) noexcept : what_(what), which_(which) {
    wait_mark(true, what_, which_);
  }
  ~WaitScope() { wait_mark(false, what_, which_); }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  Event what_;           // what the wait is for
  std::uint64_t which_;  // which one
};

}  // namespace jobs::trace
