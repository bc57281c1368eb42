// Compressing one entry on several threads (see parallel_compressor.h): the parse jobs,
// and the caller's loop that pulls the input, joins the parses and codes the joined parse.
//
// Jobs are numbered in input order; job n parses chunk n and lives in slot n % slots. The
// caller's thread queues jobs on the pool as far as free slots and ring room allow, and
// codes the chunks in order: chunk k's part of the parse runs from where it met chunk
// k - 1's parse to where it meets chunk k + 1's. Every wait is the pool's run_until, so
// the caller runs queued jobs (parses, or whatever else the pool holds) while it waits.
//
// A slot's fields are written by the caller's thread before the job is queued and by the
// job's thread while it runs; `done`, published through the pool's update, orders the
// two. The ring stretch of a job stays untouched from its queueing until the caller has
// coded its part: the ring's low-water mark stays at or below it.
#include "deflate/parallel_compressor.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "deflate/bit_output.h"
#include "deflate/compressor_state.h"
#include "deflate/input_ring.h"
#include "deflate/match_finder.h"
#include "deflate/parse_join.h"
#include "deflate/parse_record.h"
#include "deflate/symbol_replay.h"
#include "deflate/trace.h"
#include "deflate/trees.h"

namespace deflate {

namespace {

// Input past a parse's stop that its last positions may look at: the lookahead the loop
// keeps while the input lasts, and a longest match beyond it.
constexpr std::uint32_t PARSE_TAIL = LOOKAHEAD_FLOOR + MAX_MATCH;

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

// The window a parse starting at `start` primes its chains with.
std::uint64_t history_before(std::uint64_t start) {
  return std::min<std::uint64_t>(start, WINDOW_HALF);
}

// Parse states a compressor made for itself.
struct OwnedStates {
  std::vector<CompressorState*> states;
  OwnedStates() = default;
  OwnedStates(const OwnedStates&) = delete;
  OwnedStates& operator=(const OwnedStates&) = delete;
  ~OwnedStates() {
    for (CompressorState* s : states)
      destroy_compressor(s);
  }
};

}  // namespace

class ParallelCompressor {
 public:
  // Throws std::bad_alloc.
  ParallelCompressor(const ParallelSettings& settings, JobPool& pool,
                     std::span<CompressorState* const> thread_states);
  ParallelCompressor(const ParallelCompressor&) = delete;
  ParallelCompressor& operator=(const ParallelCompressor&) = delete;

  EntryOutcome compress(CompressorState& s, void* owner, ReadInputFn read_input,
                        WriteOutputFn write_output, std::span<std::uint8_t> output_buffer,
                        int level);
  const ParallelStats& stats() const { return stats_; }

  // A compressor made by the one-argument create owns its parse states and its pool; the
  // pool ends its workers before the states go.
  OwnedStates own_states;
  std::unique_ptr<JobPool> own_pool;

 private:
  // One chunk's parse.
  struct Slot {
    ParallelCompressor* pc;  // the compressor the job belongs to
    // Set by the caller's thread before the job is queued.
    ParseStart from;              // where the parse starts and what it carries in
    std::uint64_t chunk_end;      // the next chunk's first position
    std::uint64_t data_end;       // the parse reads the input up to here
    std::atomic<bool> cancelled;  // the entry no longer needs the parse: skip it
    // Storage for the record's spans, sized once; only what a parse fills is touched.
    std::unique_ptr<ParsedMatch[]> matches;
    std::unique_ptr<CarriedState[]> lead;
    std::unique_ptr<CarriedState[]> tail;
    // Written by the thread that runs the job.
    ParseRecord record;
    const char* failure_note;  // the parse state's note after the job, or null
    // Guarded by the pool's lock: the job has ended (or the slot holds no job).
    bool done;
  };

  // The coding side of one entry, on the caller's thread.
  struct Run {
    ParallelCompressor* pc;
    CompressorState* coder;     // the state that codes the joined parse
    void* owner;                // the caller's owner, for write_output
    WriteOutputFn write;        // the caller's write_output
    std::uint64_t replay_next;  // next input offset the coding's window reads
    std::uint64_t position;     // next input offset the coding decides
    std::uint64_t queued;       // jobs numbered below this are queued
    std::uint64_t consumed;     // jobs numbered below this are coded and their slots free
    [[no_unique_address]] trace::Number traced;  // the entry's number in the traced build
  };

  static void run_slot(void* context, unsigned thread);
  static std::uint32_t replay_read(void* owner, std::uint8_t* buffer, std::uint32_t max_count);
  static std::uint32_t write_through(void* owner, std::uint8_t* buffer, std::uint32_t* count);

  Slot& slot(std::uint64_t n) { return slots_[n % slots_.size()]; }
  // Parses a slot's chunk with the given state, on whichever thread runs it.
  void parse(CompressorState& ps, Slot& job);
  // Keeps the ring's low-water mark at the lowest input offset a live job or the coding
  // still needs.
  void release_ring(const Run& run);
  // Queues the chunks' jobs as far as free slots and ring room allow.
  void queue_jobs(Run& run);
  // Returns once job n has ended.
  void wait_for(std::uint64_t n);
  // Cancels the queued jobs that have not started and waits until every job has ended.
  void drain(const Run& run);
  // Codes the symbols that `job`'s parse decides at positions [from, to): the literal or
  // match that starts one position before each. A symbol is decided at the position after
  // its first byte.
  void replay_part(Run& run, const Slot& job, std::uint64_t from, std::uint64_t to);

  ParallelSettings settings_;
  JobPool& pool_;                             // runs the parses
  std::span<CompressorState* const> states_;  // [t]: the parse state of pool thread t
  InputRing ring_;                            // the entry's input
  std::vector<Slot> slots_;                   // job n lives in slot n % size
  std::uint32_t match_capacity_;              // matches a job may record
  int level_ = 0;                             // the level jobs parse at
  ParallelStats stats_{};                     // the caller's thread only
};

ParallelCompressor::ParallelCompressor(const ParallelSettings& settings, JobPool& pool,
                                       std::span<CompressorState* const> thread_states)
    : settings_(settings),
      pool_(pool),
      states_(thread_states),
      // The oldest job in use reads from a window's half before its chunk; the newest
      // reads an overlap and a parse's tail past its chunk; the coding stays within an
      // overlap and a match of the oldest job's chunk and reads at most a window ahead.
      // A pull may also run on to the end of a ring piece.
      ring_((settings.threads + 4) * static_cast<std::size_t>(settings.chunk_size) +
            2 * static_cast<std::size_t>(settings.overlap) + 2 * WINDOW_SIZE + InputRing::PIECE),
      // Three slots more than threads: every thread has a job while the caller codes one,
      // waits for the next, and a worker that finishes early finds one more queued.
      slots_(static_cast<std::size_t>(settings.threads) + 3),
      match_capacity_((settings.chunk_size + settings.overlap + PARSE_TAIL) / MIN_MATCH + 2) {
  for (Slot& job : slots_) {
    job.pc = this;
    job.done = true;
    job.matches.reset(new ParsedMatch[match_capacity_]);
    job.lead.reset(new CarriedState[settings.overlap + 1]);
    job.tail.reset(new CarriedState[settings.overlap + 1]);
    job.record.matches = {job.matches.get(), match_capacity_};
    job.record.lead = {job.lead.get(), settings.overlap + 1};
    job.record.tail = {job.tail.get(), settings.overlap + 1};
  }
}

void ParallelCompressor::run_slot(void* context, unsigned thread) {
  Slot& job = *static_cast<Slot*>(context);
  ParallelCompressor& pc = *job.pc;
  if (!job.cancelled.load(std::memory_order_relaxed)) pc.parse(*pc.states_[thread], job);
  // Once done is published the caller may reuse the slot: nothing touches it after.
  pc.pool_.update([&job] { job.done = true; });
}

void ParallelCompressor::parse(CompressorState& ps, Slot& job) {
  const std::uint64_t start = job.from.position;
  const std::uint64_t history = history_before(start);
  JobReader reader{&ring_, start - history, job.data_end};
  begin_entry(ps, &reader, read_from_ring, nullptr, {}, level_);  // a lazy level: it has a row
  prime_parse(ps, start, static_cast<std::uint32_t>(history));
  if (job.from.held_length >= MIN_MATCH) {
    ps.found_at = static_cast<std::uint32_t>(start - 1 - job.from.held_distance - ps.window_origin);
  }
  parse_lazy(ps, job.from.pending, job.from.held_length, job.record);
  job.failure_note = ps.failure_note;
}

void ParallelCompressor::wait_for(std::uint64_t n) {
  const Slot& job = slot(n);
  const trace::WaitScope traced(trace::WaitFor::parse, n);
  pool_.run_until([&job] { return job.done; }, JobPool::Lane::now);
}

void ParallelCompressor::drain(const Run& run) {
  for (std::uint64_t n = run.consumed; n < run.queued; ++n)
    slot(n).cancelled.store(true, std::memory_order_relaxed);
  const trace::WaitScope traced(trace::WaitFor::drain, run.queued);
  pool_.run_until(
      [&] {
        for (std::uint64_t n = run.consumed; n < run.queued; ++n) {
          if (!slot(n).done) return false;
        }
        return true;
      },
      JobPool::Lane::now);
}

void ParallelCompressor::release_ring(const Run& run) {
  std::uint64_t low = run.replay_next;
  if (run.consumed < run.queued) {
    const std::uint64_t start = slots_[run.consumed % slots_.size()].from.position;
    low = std::min(low, start - history_before(start));
  }
  ring_.release_before(low);
}

void ParallelCompressor::queue_jobs(Run& run) {
  const std::uint64_t chunk = settings_.chunk_size;
  trace::mark(trace::Mark::queue_begin);
  release_ring(run);
  while (run.queued < run.consumed + slots_.size()) {
    const std::uint64_t start = run.queued * chunk;
    const std::uint64_t wanted = start + chunk + settings_.overlap + PARSE_TAIL;
    // The coding must move on first when the ring has no room for this chunk yet.
    if (!ring_.has_room_for(wanted)) {
      trace::mark(trace::Mark::ring_full, run.queued);
      break;
    }
    ring_.pull_until(wanted);
    if (ring_.stored_end() <= start) break;  // the input ended before this chunk
    Slot& job = slot(run.queued);
    job.from = {start, false, MIN_MATCH - 1, 0};
    job.chunk_end = start + chunk;
    job.data_end = std::min(wanted, ring_.stored_end());
    job.cancelled.store(false, std::memory_order_relaxed);
    job.record.origin = start - 1;  // a carried match may start one position back
    job.record.stop = job.chunk_end + settings_.overlap;
    job.record.lead_end = start + settings_.overlap;
    job.record.tail_from = job.chunk_end;
    job.failure_note = nullptr;
    pool_.update([&job] { job.done = false; });
    ++run.queued;
    // Without room in the queue the job runs here and now.
    const JobPool::Job parse_job{
        run_slot, &job, {trace::JobKind::parse, run.traced.get(), run.queued - 1}};
    if (!pool_.submit(parse_job, JobPool::Lane::now)) run_slot(&job, 0);
    trace::mark(trace::Mark::queued, run.queued - 1);
  }
  trace::mark(trace::Mark::queue_end);
}

std::uint32_t ParallelCompressor::replay_read(void* owner, std::uint8_t* buffer,
                                              std::uint32_t max_count) {
  Run& run = *static_cast<Run*>(owner);
  ParallelCompressor& pc = *run.pc;
  pc.release_ring(run);
  if (!pc.ring_.pull_until(run.replay_next + max_count)) {
    record_check(*run.coder, false, "input ring overrun");
  }
  const std::uint64_t n =
      std::min<std::uint64_t>(max_count, pc.ring_.stored_end() - run.replay_next);
  pc.ring_.copy_out(run.replay_next, buffer, static_cast<std::size_t>(n));
  run.replay_next += n;
  return static_cast<std::uint32_t>(n);
}

std::uint32_t ParallelCompressor::write_through(void* owner, std::uint8_t* buffer,
                                                std::uint32_t* count) {
  const Run& run = *static_cast<const Run*>(owner);
  return run.write(run.owner, buffer, count);
}

void ParallelCompressor::replay_part(Run& run, const Slot& job, std::uint64_t from,
                                     std::uint64_t to) {
  CompressorState& s = *run.coder;
  const ParseRecord& r = job.record;
  // The matches decided before `from` belong to the part of the parse that another
  // record stands for.
  const auto first =
      std::partition_point(r.matches.begin(), r.matches.begin() + r.match_count,
                           [&](const ParsedMatch& m) { return r.origin + m.offset + 1 < from; });
  for (auto m = first; m != r.matches.begin() + r.match_count; ++m) {
    const std::uint64_t start = r.origin + m->offset;
    if (start + 1 >= to) break;
    record_check(s, start >= run.position, "parse join");
    for (; run.position < start; ++run.position)
      replay_literal(s);
    replay_match(s, m->distance, m->length);
    run.position = start + m->length;
  }
  for (; run.position + 1 < to; ++run.position)
    replay_literal(s);
}

EntryOutcome ParallelCompressor::compress(CompressorState& s, void* owner, ReadInputFn read_input,
                                          WriteOutputFn write_output,
                                          std::span<std::uint8_t> output_buffer, int level) {
  // Job numbers start again at 0: the last entry's jobs were all drained.
  Run run{this, &s, owner, write_output, 0, 0, 0, 0, {}};
  if constexpr (trace::kTrace) {
    static std::uint64_t traced_entries = 0;  // the writer's thread only
    run.traced.set(traced_entries++);
    trace::mark(trace::Mark::chunked_begin, run.traced.get());
  }
  ring_.reset(owner, read_input);
  level_ = level;
  begin_entry(s, &run, replay_read, write_through, output_buffer, level);  // a lazy level
  s.chains_kept = false;  // the coding only replays: the parses keep the chains

  // Chunk k's part of the joined parse is [from, its meeting position with chunk k + 1).
  std::uint64_t from = 0;
  for (;;) {
    queue_jobs(run);
    if (run.consumed == run.queued) break;  // the input ended before this chunk
    const std::uint64_t k = run.consumed;
    wait_for(k);
    Slot& job = slot(k);
    if (job.failure_note != nullptr) s.failure_note = job.failure_note;
    if (job.record.overflowed) s.failure_note = "parse record full";
    if (!job.record.stopped) {
      // The job parsed to the input's end, which its reads reached.
      replay_part(run, job, from, job.data_end + 1);
      trace::mark(trace::Mark::coded, k, 0);
      run.consumed = k + 1;
      break;
    }
    // Whatever the parses agree on, they cannot meet before the chunk's end: code up to
    // there while the next chunk is parsed.
    replay_part(run, job, from, job.chunk_end);
    trace::mark(trace::Mark::coded, k, 0);
    // The parse went past the chunk's end, so the input goes on: the next job exists once
    // the ring has room for it, which it has for two chunks past k.
    queue_jobs(run);
    if (run.queued <= k + 1) {
      s.failure_note = "parse queue";
      break;
    }
    wait_for(k + 1);
    Slot& after = slot(k + 1);
    ++stats_.chunk_edges;
    const ParseJoin join = join_parses(job.record, after.record);
    if (join.met) {
      ++stats_.met;
      stats_.meet_bytes += join.position - job.chunk_end;
      stats_.longest_meet = std::max(stats_.longest_meet, join.position - job.chunk_end);
    } else {
      // The next chunk's parse started from a state that is not the true one there: it is
      // parsed again, on this thread, from the true state at this parse's stop. Its slot
      // is done and nobody else reads it, so it is parsed in place.
      ++stats_.reparsed;
      if (join.reparse.held_length >= MIN_MATCH) ++stats_.reparsed_held;
      after.from = join.reparse;
      after.record.origin = join.reparse.position - 1;
      after.record.lead_end = join.reparse.position;  // nothing to meet before it
      trace::run_inline({trace::JobKind::reparse, run.traced.get(), k + 1},
                        [&] { parse(*states_[0], after); });
    }
    trace::mark(trace::Mark::joined, k, join.met ? 0 : 1);
    replay_part(run, job, job.chunk_end, join.position);
    trace::mark(trace::Mark::coded, k, 1);
    from = join.position;
    run.consumed = k + 1;
  }
  drain(run);
  const std::uint32_t size = replay_finish(s);
  trace::mark(trace::Mark::chunked_end, run.queued);
  return {size, s.failure_note != nullptr, s.data_type};
}

namespace {

bool settings_valid(const ParallelSettings& settings) {
  return settings.threads != 0 && settings.overlap >= MIN_OVERLAP &&
         settings.chunk_size / 4 >= settings.overlap;
}

}  // namespace

ParallelCompressor* create_parallel_compressor(const ParallelSettings& settings) noexcept {
  if (!settings_valid(settings)) return nullptr;
  std::unique_ptr<JobPool> pool(JobPool::create(settings.threads));
  if (pool == nullptr) return nullptr;
  OwnedStates states;
  try {
    for (std::uint32_t i = 0; i < settings.threads; ++i) {
      states.states.push_back(create_compressor());
      if (states.states.back() == nullptr) return nullptr;
    }
    // Swapping the vector keeps its storage, which the compressor's span points into.
    auto* pc = new ParallelCompressor(settings, *pool, states.states);
    pc->own_states.states.swap(states.states);
    pc->own_pool = std::move(pool);
    return pc;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

ParallelCompressor* create_parallel_compressor(
    const ParallelSettings& settings, JobPool& pool,
    std::span<CompressorState* const> thread_states) noexcept {
  if (!settings_valid(settings) || settings.threads != pool.threads() ||
      thread_states.size() != pool.threads()) {
    return nullptr;
  }
  try {
    return new ParallelCompressor(settings, pool, thread_states);
  } catch (const std::bad_alloc&) {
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
