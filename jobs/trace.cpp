// The traced build's recorder (see trace.h): records kept in memory under one lock and
// written to BUNDLEZIP_TRACE_FILE when the process ends.
#include "jobs/trace.h"

#ifdef BUNDLEZIP_TRACE

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace jobs::trace {
namespace {

std::uint64_t clock_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// What a record is.
enum class RecordType : std::uint8_t { job, mark, wait_begin, wait_end };

// One record: a job, or a mark or a wait of the owner's thread.
struct Record {
  RecordType type;
  const char* kind;       // the job kind's, the mark's or the awaited thing's name
  std::uint64_t a, b, c;  // as the kind says (a wait: a = which)
  unsigned thread;        // a job's pool thread
  std::uint64_t t0;       // a job's queueing; a mark's wall time
  std::uint64_t t1, t2;   // a job's start and end
  std::uint64_t cpu;      // a job's CPU time; a mark's own CPU time of the writer's thread
  bool inline_run;        // a job run inline on the writer's thread
};

// CPU time of the jobs this thread ran from the pool, which its own CPU time leaves out.
thread_local std::uint64_t jobs_cpu = 0;
// Marks this thread has made, whose own cost its own CPU time leaves out too, and the own
// CPU time of the last one.
thread_local std::uint64_t marks_made = 0;
thread_local std::uint64_t last_own = 0;
// CPU time this thread spent setting the recorder up (its room and the calibration below),
// which the command without the trace never spends: left out like the jobs'.
thread_local std::uint64_t setup_cpu = 0;

// What a thread's own CPU time leaves out so far.
std::uint64_t left_out_so_far(std::uint64_t mark_cost) {
  return jobs_cpu + setup_cpu + marks_made * mark_cost;
}

// Records made by the calibration below.
constexpr int kCalibrationRecords = 4096;

class Recorder {
 public:
  Recorder() : path_(std::getenv("BUNDLEZIP_TRACE_FILE")), origin_(clock_ns(CLOCK_MONOTONIC)) {
    if (path_ != nullptr && *path_ == 0) path_ = nullptr;
    if (path_ == nullptr) return;
    const std::uint64_t before = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    records_.reserve(1 << 16);
    calibrate();
    setup_cpu += clock_ns(CLOCK_THREAD_CPUTIME_ID) - before;
  }
  ~Recorder() { write(); }

  bool on() const { return path_ != nullptr; }
  // The CPU time one mark takes from the thread that makes it.
  std::uint64_t mark_cost() const { return mark_cost_; }
  std::uint64_t since_origin() const { return clock_ns(CLOCK_MONOTONIC) - origin_; }
  void add(const Record& r) {
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  }

 private:
  // A mark reads its thread's CPU clock (a system call: half a microsecond here) and stores
  // a record under the lock, several times per entry on the writer's thread: left in, that
  // cost would show as the writer's own work. It is measured once, by making records as a
  // mark does into a scratch vector, and left out of every mark's own time.
  void calibrate() {
    std::vector<Record> scratch;
    scratch.reserve(kCalibrationRecords);
    const std::uint64_t before = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kCalibrationRecords; ++i) {
      const std::uint64_t own = clock_ns(CLOCK_THREAD_CPUTIME_ID);
      std::lock_guard lock(mutex_);
      scratch.push_back({RecordType::mark, "", 0, 0, 0, 0, since_origin(), 0, 0, own, false});
    }
    mark_cost_ = (clock_ns(CLOCK_THREAD_CPUTIME_ID) - before) / kCalibrationRecords;
  }

  void write() {
    if (path_ == nullptr) return;
    // The writer's thread ends the process: its own CPU time at the end closes the record.
    const std::uint64_t left_out = left_out_so_far(mark_cost_);
    const std::uint64_t raw = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    const std::uint64_t own = std::max(last_own, raw > left_out ? raw - left_out : 0);
    std::FILE* f = std::fopen(path_, "w");
    if (f == nullptr) return;
    std::fprintf(f, "# bundlezip trace: times in ns from the first record\n");
    std::fprintf(f, "# a mark's own cost, left out of the own CPU times: %llu ns\n",
                 static_cast<unsigned long long>(mark_cost_));
    for (const Record& r : records_) {
      if (r.type == RecordType::job) {
        std::fprintf(f, "job %s %llu %llu %u %llu %llu %llu %llu %d\n", r.kind,
                     static_cast<unsigned long long>(r.a), static_cast<unsigned long long>(r.b),
                     r.thread, static_cast<unsigned long long>(r.t0),
                     static_cast<unsigned long long>(r.t1), static_cast<unsigned long long>(r.t2),
                     static_cast<unsigned long long>(r.cpu), r.inline_run ? 1 : 0);
      } else if (r.type == RecordType::mark) {
        std::fprintf(f, "mark %s %llu %llu %llu %llu %llu\n", r.kind,
                     static_cast<unsigned long long>(r.a), static_cast<unsigned long long>(r.b),
                     static_cast<unsigned long long>(r.c), static_cast<unsigned long long>(r.cpu),
                     static_cast<unsigned long long>(r.t0));
      } else {
        std::fprintf(f, "wait %s %s %llu %llu %llu\n",
                     r.type == RecordType::wait_begin ? "begin" : "end", r.kind,
                     static_cast<unsigned long long>(r.a), static_cast<unsigned long long>(r.cpu),
                     static_cast<unsigned long long>(r.t0));
      }
    }
    std::fprintf(f, "end %llu %llu\n", static_cast<unsigned long long>(own),
                 static_cast<unsigned long long>(since_origin()));
    std::fclose(f);
  }

  const char* path_;             // the file to write; null: not recording
  std::uint64_t origin_;         // CLOCK_MONOTONIC at the first use
  std::uint64_t mark_cost_ = 0;  // a mark's CPU time, set once by calibrate()
  std::mutex mutex_;             // guards records_
  std::vector<Record> records_;  // in the order they were added
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

}  // namespace

bool recording() noexcept {
  static const bool on = recorder().on();
  return on;
}

std::uint64_t wall_ns() noexcept {
  return recorder().since_origin();
}

std::uint64_t thread_cpu_ns() noexcept {
  return clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

void job_ran(const JobTag& tag, unsigned thread, std::uint64_t start_ns,
             std::uint64_t cpu_ns) noexcept {
  jobs_cpu += cpu_ns;
  try {
    recorder().add({RecordType::job, tag.kind, tag.a, tag.b, 0, thread, tag.queued_ns, start_ns,
                    wall_ns(), cpu_ns, false});
  } catch (...) {  // a record lost to memory; the trace is then incomplete
  }
}

void inline_job(const JobTag& tag, std::uint64_t start_ns, std::uint64_t cpu_ns) noexcept {
  try {
    recorder().add({RecordType::job, tag.kind, tag.a, tag.b, 0, 0, start_ns, start_ns, wall_ns(),
                    cpu_ns, true});
  } catch (...) {
  }
}

namespace {

void add_mark(RecordType type, const char* name, std::uint64_t a, std::uint64_t b,
              std::uint64_t c) noexcept {
  if (!recording()) return;
  // Never below the mark before: the cost left out is an average.
  const std::uint64_t left_out = left_out_so_far(recorder().mark_cost());
  const std::uint64_t raw = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  const std::uint64_t own = std::max(last_own, raw > left_out ? raw - left_out : 0);
  last_own = own;
  ++marks_made;
  try {
    recorder().add({type, name, a, b, c, 0, wall_ns(), 0, 0, own, false});
  } catch (...) {
  }
}

}  // namespace

void mark(Event m, std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  add_mark(RecordType::mark, m.name, a, b, c);
}

void wait_mark(bool begin, Event what, std::uint64_t which) noexcept {
  add_mark(begin ? RecordType::wait_begin : RecordType::wait_end, what.name, which, 0, 0);
}

}  // namespace jobs::trace

#endif  // BUNDLEZIP_TRACE
