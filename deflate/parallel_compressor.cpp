// Compressing one entry on several threads (see parallel_compressor.h): the parse jobs,
// the threads that run them, and the caller's loop that pulls the input, joins the
// parses and codes the joined parse.
//
// Jobs are numbered in input order; job n parses chunk n and lives in slot n % slots.
// The caller's thread queues jobs ahead, runs queued jobs itself while it waits, and
// codes job k's part of the parse once job k (and, for the join, job k + 1) is done.
//
// Invariants: a thread holds the lock only to claim a job or to mark one done, never
// while it parses; a job needs nothing from other jobs or from the caller once queued, so
// every wait ends. The ring stretch of a job stays untouched from its queueing until the
// caller has coded its part; the lock orders the caller's writes of a job and its input
// before the parse, and the parse's results before the caller reads them.
#include "deflate/parallel_compressor.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "deflate/bit_output.h"
#include "deflate/compressor_state.h"
#include "deflate/input_ring.h"
#include "deflate/match_finder.h"
#include "deflate/parse_record.h"
#include "deflate/symbol_replay.h"
#include "deflate/trees.h"

namespace deflate {

namespace {

// Input past a parse's stop that its last positions may look at: the lookahead the loop
// keeps while the input lasts, and a longest match beyond it.
constexpr std::uint32_t PARSE_TAIL = LOOKAHEAD_FLOOR + MAX_MATCH;

// One chunk's parse.
struct Job {
  // Set by the caller's thread before the job is queued.
  std::uint64_t start;          // first position the parse decides
  std::uint64_t chunk_end;      // the next chunk's first position
  std::uint64_t data_end;       // the parse reads the input up to here
  bool pending;                 // carried into `start`: a byte is pending
  std::uint32_t held_length;    // carried into `start`: the held match's length (2: none)
  std::uint32_t held_distance;  // carried into `start`: its distance
  // Storage for the record's spans, sized once; only what a parse fills is touched.
  std::unique_ptr<ParsedMatch[]> matches;
  std::unique_ptr<CarriedState[]> lead;
  std::unique_ptr<CarriedState[]> tail;
  // Written by the thread that runs the job.
  ParseRecord record;
  const char* failure_note;  // the parse state's note after the job, or null
};

// A parse job's input: the ring's bytes from `next` to `end`.
struct JobReader {
  const InputRing* ring;
  std::uint64_t next;
  std::uint64_t end;
};

std::uint32_t read_from_ring(void* owner, std::uint8_t* buffer, std::uint32_t max_count) {
  auto* r = static_cast<JobReader*>(owner);
  const std::uint64_t n = std::min<std::uint64_t>(max_count, r->end - r->next);
  r->ring->copy_out(r->next, buffer, static_cast<std::size_t>(n));
  r->next += n;
  return static_cast<std::uint32_t>(n);
}

std::uint64_t history_before(std::uint64_t start) {
  return std::min<std::uint64_t>(start, WINDOW_HALF);
}

// The first position at or past the tail's start where both parses arrived with the same
// carried values, if any. Both spans are in position order.
std::optional<std::uint64_t> meeting_position(const ParseRecord& before, const ParseRecord& after) {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  while (a < before.tail_count && b < after.lead_count) {
    const std::uint64_t pa = before.origin + before.tail[a].offset;
    const std::uint64_t pb = after.origin + after.lead[b].offset;
    if (pa < pb) {
      ++a;
    } else if (pb < pa) {
      ++b;
    } else {
      if (before.tail[a].held == after.lead[b].held) return pa;
      ++a;
      ++b;
    }
  }
  return std::nullopt;
}

}  // namespace

class ParallelCompressor {
 public:
  explicit ParallelCompressor(const ParallelSettings& settings);
  ~ParallelCompressor();
  ParallelCompressor(const ParallelCompressor&) = delete;
  ParallelCompressor& operator=(const ParallelCompressor&) = delete;

  // Throws std::bad_alloc or std::system_error; the destructor then cleans up.
  void start_workers();
  EntryOutcome compress(CompressorState& s, void* owner, ReadInputFn read_input,
                        WriteOutputFn write_output, std::span<std::uint8_t> output_buffer,
                        int level);
  const ParallelStats& stats() const { return stats_; }

 private:
  // The coding side of one entry, on the caller's thread.
  struct Run {
    ParallelCompressor* pc;
    void* owner;                // the caller's owner, for write_output
    WriteOutputFn write;        // the caller's write_output
    std::uint64_t replay_next;  // next input offset the coding's window reads
    std::uint64_t position;     // next input offset the coding decides
    std::uint64_t queued;       // jobs numbered below this are queued
    std::uint64_t consumed;     // jobs numbered below this are coded and their slots free
  };

  static std::uint32_t replay_read(void* owner, std::uint8_t* buffer, std::uint32_t max_count);
  static std::uint32_t write_through(void* owner, std::uint8_t* buffer, std::uint32_t* count);

  Job& slot(std::uint64_t n) { return jobs_[n % jobs_.size()]; }
  // The lowest input offset some live job or the coding still needs.
  std::uint64_t lowest_in_use(const Run& run);
  // Queues the chunks' jobs as far as free slots and ring room allow.
  void queue_jobs(Run& run);
  // Returns once job n is done, running queued jobs on this thread meanwhile.
  void wait_for(std::uint64_t n);
  // Marks every queued job nobody has claimed as done and waits for the running ones.
  void drain(const Run& run);
  void worker_loop(std::size_t index);
  void run_job(CompressorState& ps, Job& job);
  // Codes the part of `job` that the parse decides before position `limit`, from its
  // match `*next` on.
  void replay_until(CompressorState& s, Run& run, const Job& job, std::uint32_t* next,
                    std::uint64_t limit);

  ParallelSettings settings_;
  InputRing ring_;
  std::vector<Job> jobs_;  // the slots
  struct StateDeleter {
    void operator()(CompressorState* ps) const { destroy_compressor(ps); }
  };
  // Parse states: [0] the caller's, [i] worker i. Owned here, so that a constructor that
  // fails half way frees the ones it made.
  std::vector<std::unique_ptr<CompressorState, StateDeleter>> states_;
  std::vector<std::thread> workers_;  // the worker threads
  std::uint32_t match_capacity_;      // matches a job may record
  ParallelStats stats_{};             // the caller's thread only

  std::mutex mutex_;                 // guards the fields below
  std::condition_variable work_cv_;  // workers: a job queued, or stop
  std::condition_variable done_cv_;  // caller: a job done
  std::vector<std::uint8_t> done_;   // per slot: its job is done
  std::uint64_t queued_end_ = 0;     // jobs numbered below this are queued
  std::uint64_t next_claim_ = 0;     // the lowest job number not yet claimed
  int level_ = 0;                    // the level jobs parse at
  bool stopping_ = false;            // the workers are to end
};

ParallelCompressor::ParallelCompressor(const ParallelSettings& settings)
    : settings_(settings),
      // The oldest job in use reads from a window's half before its chunk; the newest
      // reads an overlap and a parse's tail past its chunk; the coding stays within an
      // overlap and a match of the oldest job's chunk and reads at most a window ahead.
      // A pull may also run on to the end of a ring piece.
      ring_((settings.threads + 4) * static_cast<std::size_t>(settings.chunk_size) +
            2 * static_cast<std::size_t>(settings.overlap) + 2 * WINDOW_SIZE + InputRing::PIECE),
      // Three slots more than threads: every thread has a job while the caller codes one,
      // waits for the next, and a worker that finishes early finds one more queued.
      jobs_(static_cast<std::size_t>(settings.threads) + 3),
      match_capacity_((settings.chunk_size + settings.overlap + PARSE_TAIL) / MIN_MATCH + 2),
      done_(jobs_.size(), 1) {
  for (Job& job : jobs_) {
    job.matches.reset(new ParsedMatch[match_capacity_]);
    job.lead.reset(new CarriedState[settings.overlap + 1]);
    job.tail.reset(new CarriedState[settings.overlap + 1]);
    job.record.matches = {job.matches.get(), match_capacity_};
    job.record.lead = {job.lead.get(), settings.overlap + 1};
    job.record.tail = {job.tail.get(), settings.overlap + 1};
  }
  states_.reserve(settings.threads);
  for (std::uint32_t i = 0; i < settings.threads; ++i) {
    states_.emplace_back(create_compressor());
    if (states_.back() == nullptr) throw std::bad_alloc();
  }
}

ParallelCompressor::~ParallelCompressor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& worker : workers_)
    worker.join();
}

void ParallelCompressor::start_workers() {
  workers_.reserve(states_.size() - 1);
  for (std::size_t i = 1; i < states_.size(); ++i)
    workers_.emplace_back(&ParallelCompressor::worker_loop, this, i);
}

void ParallelCompressor::worker_loop(std::size_t index) {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || next_claim_ < queued_end_; });
    if (stopping_) return;
    const std::uint64_t n = next_claim_++;
    lock.unlock();
    run_job(*states_[index], slot(n));
    lock.lock();
    done_[n % jobs_.size()] = 1;
    done_cv_.notify_all();
  }
}

void ParallelCompressor::run_job(CompressorState& ps, Job& job) {
  const std::uint64_t history = history_before(job.start);
  JobReader reader{&ring_, job.start - history, job.data_end};
  ps.owner = &reader;
  ps.read_input = read_from_ring;
  ps.write_output = nullptr;  // a parse writes nothing
  ps.failure_note = nullptr;
  ps.level = level_;
  start_parse(ps, level_, job.start, static_cast<std::uint32_t>(history));
  if (job.held_length >= MIN_MATCH) {
    ps.found_at = static_cast<std::uint32_t>(job.start - 1 - job.held_distance - ps.window_origin);
  }
  parse_lazy(ps, job.pending, job.held_length, job.record);
  job.failure_note = ps.failure_note;
}

void ParallelCompressor::wait_for(std::uint64_t n) {
  std::unique_lock lock(mutex_);
  while (done_[n % jobs_.size()] == 0) {
    if (next_claim_ < queued_end_) {
      const std::uint64_t mine = next_claim_++;
      lock.unlock();
      run_job(*states_[0], slot(mine));
      lock.lock();
      done_[mine % jobs_.size()] = 1;
      continue;
    }
    done_cv_.wait(lock);
  }
}

void ParallelCompressor::drain(const Run& run) {
  std::unique_lock lock(mutex_);
  for (std::uint64_t n = next_claim_; n < queued_end_; ++n)
    done_[n % jobs_.size()] = 1;
  next_claim_ = queued_end_;
  done_cv_.wait(lock, [&] {
    for (std::uint64_t n = run.consumed; n < run.queued; ++n) {
      if (done_[n % jobs_.size()] == 0) return false;
    }
    return true;
  });
}

std::uint64_t ParallelCompressor::lowest_in_use(const Run& run) {
  std::uint64_t low = run.replay_next;
  if (run.consumed < run.queued) {
    const Job& oldest = slot(run.consumed);
    low = std::min(low, oldest.start - history_before(oldest.start));
  }
  return low;
}

void ParallelCompressor::queue_jobs(Run& run) {
  const std::uint64_t chunk = settings_.chunk_size;
  while (run.queued < run.consumed + jobs_.size()) {
    const std::uint64_t start = run.queued * chunk;
    const std::uint64_t wanted = start + chunk + settings_.overlap + PARSE_TAIL;
    // The pull runs on to the end of a ring piece; the coding must move on first when the
    // ring has no room for that.
    const std::uint64_t reach =
        (wanted + InputRing::PIECE - 1) / InputRing::PIECE * InputRing::PIECE;
    if (reach > lowest_in_use(run) + ring_.size()) return;
    ring_.pull_until(wanted);
    if (ring_.stored_end() <= start) return;  // the input ended before this chunk
    Job& job = slot(run.queued);
    job.start = start;
    job.chunk_end = start + chunk;
    job.data_end = std::min(wanted, ring_.stored_end());
    job.pending = false;
    job.held_length = MIN_MATCH - 1;
    job.held_distance = 0;
    job.record.origin = start - 1;  // a carried match may start one position back
    job.record.stop = job.chunk_end + settings_.overlap;
    job.record.lead_end = start + settings_.overlap;
    job.record.tail_from = job.chunk_end;
    job.failure_note = nullptr;
    {
      std::lock_guard lock(mutex_);
      done_[run.queued % jobs_.size()] = 0;
      queued_end_ = ++run.queued;
    }
    work_cv_.notify_one();
  }
}

std::uint32_t ParallelCompressor::replay_read(void* owner, std::uint8_t* buffer,
                                              std::uint32_t max_count) {
  Run& run = *static_cast<Run*>(owner);
  InputRing& ring = run.pc->ring_;
  ring.pull_until(run.replay_next + max_count);
  const std::uint64_t n = std::min<std::uint64_t>(max_count, ring.stored_end() - run.replay_next);
  ring.copy_out(run.replay_next, buffer, static_cast<std::size_t>(n));
  run.replay_next += n;
  return static_cast<std::uint32_t>(n);
}

std::uint32_t ParallelCompressor::write_through(void* owner, std::uint8_t* buffer,
                                                std::uint32_t* count) {
  const Run& run = *static_cast<const Run*>(owner);
  return run.write(run.owner, buffer, count);
}

void ParallelCompressor::replay_until(CompressorState& s, Run& run, const Job& job,
                                      std::uint32_t* next, std::uint64_t limit) {
  const ParseRecord& r = job.record;
  std::uint32_t i = *next;
  // A symbol is decided at the position after its first byte.
  for (; i < r.match_count; ++i) {
    const ParsedMatch& m = r.matches[i];
    const std::uint64_t start = r.origin + m.offset;
    if (start + 1 >= limit) break;
    record_check(s, start >= run.position, "parse join");
    for (; run.position < start; ++run.position)
      replay_literal(s);
    replay_match(s, m.distance, m.length);
    run.position = start + m.length;
  }
  for (; run.position + 1 < limit; ++run.position)
    replay_literal(s);
  *next = i;
}

EntryOutcome ParallelCompressor::compress(CompressorState& s, void* owner, ReadInputFn read_input,
                                          WriteOutputFn write_output,
                                          std::span<std::uint8_t> output_buffer, int level) {
  Run run{this, owner, write_output, 0, 0, 0, 0};
  ring_.reset(owner, read_input);
  {
    // Job numbers start again at 0: the last entry's jobs were all drained.
    std::lock_guard lock(mutex_);
    level_ = level;
    queued_end_ = 0;
    next_claim_ = 0;
  }
  s.failure_note = nullptr;
  s.read_input = replay_read;
  s.write_output = write_through;
  s.owner = &run;
  s.level = level;
  start_output(s, output_buffer.data(), static_cast<std::uint32_t>(output_buffer.size()));
  ct_init(s);
  start_level(s, level);  // a lazy level: it has a row
  s.chains_kept = false;

  // The first position of the current job's part: where it met the job before.
  std::uint64_t part_from = 0;
  for (;;) {
    queue_jobs(run);
    if (run.consumed == run.queued) break;  // the input ended before this chunk
    const std::uint64_t k = run.consumed;
    wait_for(k);
    Job& job = slot(k);
    if (job.failure_note != nullptr) s.failure_note = job.failure_note;
    if (job.record.overflowed) s.failure_note = "parse record full";
    // The matches decided before part_from belong to a parse that had not met yet.
    std::uint32_t next = 0;
    while (next < job.record.match_count &&
           job.record.origin + job.record.matches[next].offset + 1 < part_from) {
      ++next;
    }
    if (!job.record.stopped) {
      // The job parsed to the input's end, which its reads reached.
      replay_until(s, run, job, &next, job.data_end + 1);
      run.consumed = k + 1;
      break;
    }
    // Whatever the parses agree on, they cannot meet before the chunk's end.
    replay_until(s, run, job, &next, job.chunk_end);
    // The parse went past the chunk's end, so the input goes on: the next job exists once
    // the ring has room for it.
    queue_jobs(run);
    if (run.queued <= k + 1) {  // cannot happen: the ring has room for two chunks past k
      s.failure_note = "parse queue";
      break;
    }
    wait_for(k + 1);
    Job& after = slot(k + 1);
    ++stats_.chunk_edges;
    std::optional<std::uint64_t> meet = meeting_position(job.record, after.record);
    if (meet) {
      ++stats_.met;
      stats_.meet_bytes += *meet - job.chunk_end;
      stats_.longest_meet = std::max(stats_.longest_meet, *meet - job.chunk_end);
    } else {
      // Parse the next chunk again from where this parse stopped: its state there is the
      // true one.
      ++stats_.reparsed;
      after.start = job.record.last_position;
      after.pending = carried_pending(job.record.last_held);
      after.held_length = carried_length(job.record.last_held);
      after.held_distance = carried_distance(job.record.last_held);
      after.record.origin = after.start - 1;
      after.record.lead_end = after.start;  // nothing to meet before it
      run_job(*states_[0], after);
      meet = after.start;
    }
    replay_until(s, run, job, &next, *meet);
    part_from = *meet;
    run.consumed = k + 1;
  }
  drain(run);
  const std::uint32_t size = replay_finish(s);
  return {size, s.failure_note != nullptr, s.data_type};
}

ParallelCompressor* create_parallel_compressor(const ParallelSettings& settings) noexcept {
  if (settings.threads == 0 || settings.overlap < MIN_OVERLAP ||
      settings.chunk_size / 4 < settings.overlap) {
    return nullptr;
  }
  ParallelCompressor* pc = nullptr;
  try {
    pc = new ParallelCompressor(settings);
    pc->start_workers();
    return pc;
  } catch (const std::exception&) {  // std::bad_alloc or std::system_error
    delete pc;
    return nullptr;
  }
}

void destroy_parallel_compressor(ParallelCompressor* pc) noexcept {
  delete pc;
}

EntryOutcome compress_entry_parallel(ParallelCompressor& pc, CompressorState& state, void* owner,
                                     ReadInputFn read_input, WriteOutputFn write_output,
                                     std::span<std::uint8_t> output_buffer, int level) noexcept {
  if (level <= GREEDY_MAX_LEVEL || level > MAX_VALID_LEVEL) {
    return compress_entry(state, owner, read_input, write_output, output_buffer, level);
  }
  return pc.compress(state, owner, read_input, write_output, output_buffer, level);
}

ParallelStats parallel_stats(const ParallelCompressor& pc) noexcept {
  return pc.stats();
}

}  // namespace deflate
