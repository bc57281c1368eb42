// Compressing one entry on several threads (see parallel_compressor.h): the parse jobs, the
// block jobs, and the caller's ordered pass between them.
//
// Parse jobs are numbered in input order; job n parses chunk n and lives in parse slot
// n % slots. The caller's thread queues them on the pool as far as free slots and ring room
// allow, and walks the joined parse in order: chunk k's part runs from where it met chunk
// k - 1's parse to where it meets chunk k + 1's. The walk is the ordered pass: it counts
// the symbols of the open block and the cost of its distances, ends the block where the
// one-pass loop ends it, follows where the one-pass window slides (only a block whose first
// byte is still in the window may be stored), and copies each block's matches and literal
// bytes into a block slot whose job codes it. Blocks are numbered too; block m lives in
// block slot m % slots, and the caller sends finished blocks in order when it needs their
// slot and at the entry's end. Every wait is the pool's run_until and names the job it waits
// for, so the caller runs that job itself if no thread has taken it (and, on a pool that is
// not wide, other queued jobs while it waits).
//
// A slot's fields are written by the caller's thread before its job is queued and by the
// job's thread while it runs; `done`, published through the pool's update, orders the two.
// The ring stretch of a parse job stays untouched from its queueing until the caller has
// walked its part, and the bytes of the window the one-pass loop would hold stay until the
// window moves past them: the ring's low-water mark stays at or below both.
#include "deflate/parallel_compressor.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "deflate/bit_output.h"
#include "deflate/block_job.h"
#include "deflate/compressor_state.h"
#include "deflate/input_ring.h"
#include "deflate/match_finder.h"
#include "deflate/one_pass_rules.h"
#include "deflate/parse_join.h"
#include "deflate/parse_record.h"
#include "deflate/trace_events.h"
#include "deflate/trees.h"

namespace deflate {

namespace {

static_assert(PARSE_TAIL == LOOKAHEAD_FLOOR + MAX_MATCH);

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

// What a run of matches adds up to: the input bytes they cover, and their distance codes
// cost in the block-end rule's measure (5 bits each plus the extra bits).
struct MatchPrefix {
  std::uint32_t covered;
  std::uint32_t dist_bits;
};
// A parse keeps the sums before every this many matches; the sums before any other match
// are made from the nearest one below.
constexpr std::uint32_t PREFIX_STEP = 16;

// Adds match m to the sums.
void add_match(MatchPrefix& sum, const ParsedMatch& m) {
  sum.covered += m.length;
  sum.dist_bits += 5 + distance_extra_bits(m.distance);
}

// One part of a parse record as the ordered pass walks it: the record's geometry, and the
// walk's place in it. A symbol is decided at the position after its first byte; the
// record counts its symbols from its first one, and its literals are the positions from
// there on that no match covers.
struct PartWalk {
  const ParseRecord& r;
  const MatchPrefix* prefixes;  // the record's sums before every PREFIX_STEP matches
  std::uint64_t first_symbol;   // input offset of the record's first symbol
  std::uint32_t m;              // the next match to commit
  std::uint32_t part_end;       // the matches decided within the part are [m, part_end)
  std::uint64_t end;            // the part's last boundary
  std::uint64_t literal;        // the next literal to commit

  std::uint64_t start_of(std::uint32_t i) const { return r.origin + r.matches[i].offset; }
  // The sums of matches [0, i).
  MatchPrefix prefix(std::uint32_t i) const {
    MatchPrefix sum = prefixes[i / PREFIX_STEP];
    for (std::uint32_t k = i / PREFIX_STEP * PREFIX_STEP; k < i; ++k)
      add_match(sum, r.matches[k]);
    return sum;
  }
  // The symbol number of match i.
  std::uint64_t symbol_of(std::uint32_t i) const {
    return start_of(i) - first_symbol - prefix(i).covered + i;
  }
  // The literal number of a symbol boundary p with matches [0, i) before it.
  std::uint64_t literal_at(std::uint64_t p, std::uint32_t i) const {
    return p - first_symbol - prefix(i).covered;
  }
  // The number of matches decided before position `at`.
  std::uint32_t decided_before(std::uint64_t at) const {
    const ParsedMatch* const matches = r.matches.data();
    return static_cast<std::uint32_t>(
        std::partition_point(matches, matches + r.match_count,
                             [&](const ParsedMatch& x) { return r.origin + x.offset + 1 < at; }) -
        matches);
  }
};

// Where the open block's next check falls within a part.
struct BlockCheck {
  std::uint32_t after;   // the matches [walk.m, after) come before its symbol or are it
  std::uint64_t cursor;  // where the one-pass loop tallies that symbol
  std::uint64_t stop;    // the boundary after it
};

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
                        int level, const ChunkDigest* digest, std::uint64_t expected_size);
  const ParallelStats& stats() const { return stats_; }
  // Takes the pool and the parse states it runs on, for a compressor made by the
  // one-argument create.
  void adopt(std::unique_ptr<JobPool> pool, OwnedStates& states) {
    own_states_.states.swap(states.states);
    own_pool_ = std::move(pool);
  }

 private:
  // One chunk's parse.
  struct Slot {
    ParallelCompressor* pc;  // the compressor the job belongs to
    // Set by the caller's thread before the job is queued.
    ParseStart from;              // where the parse starts and what it carries in
    std::uint64_t chunk_start;    // the chunk's first position
    std::uint64_t chunk_end;      // the next chunk's first position
    std::uint64_t data_end;       // the parse reads the input up to here
    std::atomic<bool> cancelled;  // the entry no longer needs the parse: skip it
    // Storage for the record's spans, sized once; only what a parse fills is touched.
    std::unique_ptr<ParsedMatch[]> matches;
    std::unique_ptr<std::uint8_t[]> literals;
    std::unique_ptr<CarriedState[]> lead;
    std::unique_ptr<CarriedState[]> tail;
    // Written by the thread that runs the job.
    ParseRecord record;
    // Where the job tells the parse before it that its lead states are complete; reset to
    // NO_PARSE for every entry while no job runs.
    LeadBoard board;
    // [i]: what the record's matches before match i * PREFIX_STEP add up to, for every
    // such index up to its match count; with them the ordered pass counts a part's symbols
    // and costs without visiting each match.
    std::unique_ptr<MatchPrefix[]> prefixes;
    const char* failure_note;  // the parse state's note after the job, or null
    std::uint32_t digest;      // the digest of the chunk's own bytes, when one is made
    std::uint64_t digest_end;  // the end of those bytes
    // Guarded by the pool's lock: the job has ended (or the slot holds no job).
    bool done;
  };

  // One block's coding.
  struct BlockSlot {
    ParallelCompressor* pc;  // the compressor the job belongs to
    BlockWork work;          // the block, and the job's result
    // Guarded by the pool's lock: the job has ended (or the slot holds no job).
    bool done = true;
  };

  // The ordered pass's view of the one-pass loop at the end of the symbols walked so far.
  struct Cut {
    std::uint64_t block_start;    // input offset of the open block's first byte
    std::uint32_t symbols;        // symbols in the open block
    std::uint32_t matches;        // matches in it
    std::uint32_t dist_bits;      // its matches' distance codes at 5 bits plus extra bits
    std::uint32_t next_check;     // the symbol count at which its end is next decided
    std::uint64_t window_origin;  // input offset of the one-pass window's first byte
  };

  // The caller's side of one entry.
  struct Run {
    ParallelCompressor* pc;
    CompressorState* coder;    // the state whose output the blocks are sent through
    std::uint64_t position;    // the input offset of the next symbol's first byte
    std::uint64_t queued;      // parse jobs numbered below this are queued
    std::uint64_t next_chunk;  // the first position of the chunk of parse job `queued`
    std::uint64_t consumed;    // parse jobs numbered below this are walked and their slots free
    std::uint64_t blocks;      // blocks numbered below this are queued; this one is open
    std::uint64_t written;     // blocks numbered below this are sent
    std::uint32_t size;        // the entry's compressed size after the last block sent
    bool stopped;              // a part did not join on: the walk takes no more symbols
    Cut cut;
    [[no_unique_address]] jobs::trace::Number traced;  // the entry's number in the traced build
  };

  static void run_slot(void* context, unsigned thread);
  static void run_block(void* context, unsigned thread);

  Slot& slot(std::uint64_t n) { return slots_[n % slots_.size()]; }
  BlockSlot& block_slot(std::uint64_t m) { return blocks_[m % blocks_.size()]; }
  // Parses a slot's chunk with the given match finder, on whichever thread runs it.
  void parse(MatchFinder& ps, Slot& job);
  // The first input offset of a slot's chunk.
  std::uint64_t chunk_start(const Slot& job) const { return job.chunk_start; }
  // The length of the chunk that starts at `start`: the settings' chunk size, and half of it
  // (no less than 4 overlaps) once the input expected from `start` on is no more than a chunk
  // for every thread, so that the last round of parses, which leaves the workers idle one by
  // one as they end, is of shorter parses.
  std::uint64_t chunk_length(std::uint64_t start) const;
  // Makes the digest of a parsed chunk's own bytes: up to the next chunk's start, or to the
  // input's end when the parse reached it (the last chunk walked, which may then run past
  // its end by up to an overlap: no chunk follows it).
  void digest_chunk(Slot& job) const;
  // Hands a walked chunk's digest to the owner, in order.
  void take_digest(const Slot& job) const;
  // Has the memory the caller's thread fills (the ring, the block slots) touched by the
  // pool's threads, once.
  void touch_memory();
  // Keeps the ring's low-water mark at the lowest input offset a live job or the window of
  // the ordered pass still needs.
  void release_ring(const Run& run);
  // Queues the chunks' jobs as far as free slots and ring room allow.
  void queue_jobs(Run& run);
  // Returns once job n has ended.
  void wait_for(std::uint64_t n);
  // Cancels the queued jobs that have not started and waits until every job has ended.
  void drain(const Run& run);

  // The ordered pass over the symbols that `job`'s parse decides at positions [from, to):
  // the literal or match that starts one position before each. A symbol is decided at the
  // position after its first byte. `input_end` is the input's length when the part runs to
  // it, else beyond any offset. It finds each check of the open block within the part, ends
  // the block there if the block-end rule says so, and commits the rest of the part.
  void walk_part(Run& run, const Slot& job, std::uint64_t from, std::uint64_t to,
                 std::uint64_t input_end);
  // The symbol at which the open block's next check falls, if it lies within the part.
  static std::optional<BlockCheck> find_next_check(const Run& run, const PartWalk& walk,
                                                   std::uint64_t input_end);
  // Moves the symbols from run.position to the boundary `p` (the matches [walk.m, upto)
  // among them) into the open block.
  void commit_run(Run& run, PartWalk& walk, std::uint64_t p, std::uint32_t upto);
  // Moves the window as the one-pass loop has moved it at every top-up position up to
  // `limit`.
  void slide_until(Run& run, std::uint64_t limit);
  // Ends the open block at `end` and queues its coding; the next block opens there.
  // `slid_to` is the last top-up position the one-pass loop passed before ending it.
  void end_block_at(Run& run, std::uint64_t end, std::uint64_t slid_to, bool last, bool by_rule);
  // Waits for block m's job and sends the block.
  void write_next_block(Run& run);

  ParallelSettings settings_;
  JobPool& pool_;                             // runs the parses and the blocks
  std::span<CompressorState* const> states_;  // [t]: the state jobs on pool thread t use
  InputRing ring_;                            // the entry's input
  std::vector<Slot> slots_;                   // parse job n lives in slot n % size
  std::vector<BlockSlot> blocks_;             // block m lives in slot m % size
  std::uint32_t match_capacity_;              // matches a job may record
  std::uint32_t literal_capacity_;            // literals a job may record
  int level_ = 0;                             // the level jobs parse at
  std::uint64_t expected_size_ = 0;           // the entry's expected length, 0 if not known
  const ChunkDigest* digest_ = nullptr;       // the entry's digest, or null
  void* owner_ = nullptr;                     // the entry's owner, for digest_->take
  ParallelStats stats_{};                     // the caller's thread only
  // Last, so that they go first: a pool of its own ends its workers while the slots, the
  // ring and the parse states they work on are still there, and the states go after it.
  OwnedStates own_states_;             // parse states made by the one-argument create
  std::unique_ptr<JobPool> own_pool_;  // the pool made by it, or null
};

ParallelCompressor::ParallelCompressor(const ParallelSettings& settings, JobPool& pool,
                                       std::span<CompressorState* const> thread_states)
    : settings_(settings),
      pool_(pool),
      states_(thread_states),
      ring_(ring_bytes(settings, WINDOW_SIZE, InputRing::PIECE)),
      slots_(parse_slots(settings.threads)),
      blocks_(block_slots(settings.threads)),
      match_capacity_((settings.chunk_size + settings.overlap + PARSE_TAIL) / MIN_MATCH + 2),
      literal_capacity_(settings.chunk_size + settings.overlap + PARSE_TAIL + 2) {
  for (Slot& job : slots_) {
    job.pc = this;
    job.done = true;
    job.board.record = &job.record;
    job.matches.reset(new ParsedMatch[match_capacity_]);
    job.literals.reset(new std::uint8_t[literal_capacity_]);
    job.prefixes.reset(new MatchPrefix[match_capacity_ / PREFIX_STEP + 1]);
    job.lead.reset(new CarriedState[settings.overlap + 1]);
    job.tail.reset(new CarriedState[settings.overlap + 1]);
    job.record.matches = {job.matches.get(), match_capacity_};
    job.record.literals = {job.literals.get(), literal_capacity_};
    job.record.lead = {job.lead.get(), settings.overlap + 1};
    job.record.tail = {job.tail.get(), settings.overlap + 1};
  }
  // A block's matches come in one run per part it spans, two parts a chunk: a block of
  // longest matches spans the most chunks, of the shortest length (chunk_length).
  const std::size_t shortest =
      std::max<std::size_t>(settings.chunk_size / 2, 4 * std::size_t{settings.overlap});
  const std::size_t most_parts =
      2 * (static_cast<std::size_t>(SYMBOL_SLOTS - 1) * MAX_MATCH / shortest + 1) + 2;
  for (BlockSlot& b : blocks_) {
    b.pc = this;
    b.work.segments.reserve(most_parts);
  }
  touch_memory();
}

void ParallelCompressor::touch_memory() {
  // The memory that the caller's thread fills, the ring by its pulls and the block slots by
  // the ordered pass, is had by the pool's threads side by side, a part each, and not by the
  // caller one page fault at a time while the workers wait for it.
  struct Part {
    ParallelCompressor* pc;
    std::size_t from;  // a stretch of the ring from here ...
    std::size_t count;
    BlockWork* block;  // ... or a block slot
    bool done;         // guarded by the pool's lock
  };
  const std::size_t stretches = pool_.threads();
  const std::size_t step = (ring_.size() / stretches + TOUCH_STEP - 1) / TOUCH_STEP * TOUCH_STEP;
  std::vector<Part> parts;
  parts.reserve(stretches + blocks_.size());
  for (std::size_t from = 0; from < ring_.size(); from += step)
    parts.push_back({this, from, std::min(step, ring_.size() - from), nullptr, false});
  for (BlockSlot& b : blocks_)
    parts.push_back({this, 0, 0, &b.work, false});
  const auto run = [](void* context, unsigned) {
    auto& part = *static_cast<Part*>(context);
    if (part.block != nullptr) {
      part.block->touch();
    } else {
      part.pc->ring_.touch(part.from, part.count);
    }
    part.pc->pool_.update([&part] { part.done = true; });
  };
  // Urgent, as blocks are: the caller's thread, which waits for them, may run them too on a
  // wide pool, and no worker takes an entry ahead before them.
  for (Part& part : parts) {
    if (!pool_.submit({run, &part, {}}, BLOCK_LANE)) run(&part, 0);
  }
  pool_.run_until(
      [&parts] {
        return std::all_of(parts.begin(), parts.end(), [](const Part& part) { return part.done; });
      },
      CHUNK_WAIT_RUNS);
}

void ParallelCompressor::run_slot(void* context, unsigned thread) {
  Slot& job = *static_cast<Slot*>(context);
  ParallelCompressor& pc = *job.pc;
  if (!job.cancelled.load(std::memory_order_relaxed)) {
    pc.parse(pc.states_[thread]->finder, job);
    if (pc.digest_ != nullptr) pc.digest_chunk(job);
  }
  // Once done is published the caller may reuse the slot: nothing touches it after.
  pc.pool_.update([&job] { job.done = true; });
}

void ParallelCompressor::run_block(void* context, unsigned thread) {
  BlockSlot& b = *static_cast<BlockSlot*>(context);
  ParallelCompressor& pc = *b.pc;
  code_block(pc.states_[thread]->block, b.work);
  pc.pool_.update([&b] { b.done = true; });
}

void ParallelCompressor::parse(MatchFinder& ps, Slot& job) {
  const std::uint64_t start = job.from.position;
  const std::uint64_t history = history_before(start);
  JobReader reader{&ring_, start - history, job.data_end};
  start_finder(ps, &reader, read_from_ring, level_);  // a lazy level: it has a row
  prime_parse(ps, start, static_cast<std::uint32_t>(history));
  if (job.from.held_length >= MIN_MATCH) {
    ps.found_at = static_cast<std::uint32_t>(start - 1 - job.from.held_distance - ps.window_origin);
  }
  parse_lazy(ps, job.from.pending, job.from.held_length, job.record);
  MatchPrefix sum{0, 0};
  for (std::uint32_t i = 0;; ++i) {
    if (i % PREFIX_STEP == 0) job.prefixes[i / PREFIX_STEP] = sum;
    if (i == job.record.match_count) break;
    add_match(sum, job.record.matches[i]);
  }
  job.failure_note = ps.failure_note;
}

void ParallelCompressor::digest_chunk(Slot& job) const {
  const std::uint64_t first = chunk_start(job);
  job.digest_end = job.record.stopped ? job.chunk_end : job.data_end;
  std::uint32_t value = digest_->empty;
  ring_.visit(first, static_cast<std::size_t>(job.digest_end - first),
              [&](const std::uint8_t* bytes, std::size_t count) {
                value = digest_->fold(value, bytes, count);
              });
  job.digest = value;
}

void ParallelCompressor::take_digest(const Slot& job) const {
  if (digest_ != nullptr) digest_->take(owner_, job.digest, job.digest_end - chunk_start(job));
}

void ParallelCompressor::wait_for(std::uint64_t n) {
  const Slot& job = slot(n);
  const jobs::trace::WaitScope traced(trace_event::parse, n);
  pool_.run_until([&job] { return job.done; }, CHUNK_WAIT_RUNS, {&job, PARSE_LANE});
}

void ParallelCompressor::drain(const Run& run) {
  for (std::uint64_t n = run.consumed; n < run.queued; ++n)
    slot(n).cancelled.store(true, std::memory_order_relaxed);
  // Each by name, so that one still queued is taken here and ends at once.
  for (std::uint64_t n = run.consumed; n < run.queued; ++n) {
    const Slot& job = slot(n);
    const jobs::trace::WaitScope traced(trace_event::drain, n);
    pool_.run_until([&job] { return job.done; }, CHUNK_WAIT_RUNS, {&job, PARSE_LANE});
  }
}

void ParallelCompressor::release_ring(const Run& run) {
  std::uint64_t low = run.cut.window_origin;
  if (run.consumed < run.queued) {
    const std::uint64_t start = slots_[run.consumed % slots_.size()].from.position;
    low = std::min(low, start - history_before(start));
  }
  ring_.release_before(low);
}

void ParallelCompressor::queue_jobs(Run& run) {
  jobs::trace::mark(trace_event::queue_begin);
  release_ring(run);
  while (run.queued < run.consumed + slots_.size()) {
    const std::uint64_t start = run.next_chunk;
    const std::uint64_t chunk = chunk_length(start);
    const std::uint64_t wanted = start + chunk + settings_.overlap + PARSE_TAIL;
    // The ordered pass must move on first when the ring has no room for this chunk yet.
    if (!ring_.has_room_for(wanted)) {
      jobs::trace::mark(trace_event::ring_full, run.queued);
      break;
    }
    ring_.pull_until(wanted);
    if (ring_.stored_end() <= start) break;  // the input ended before this chunk
    Slot& job = slot(run.queued);
    job.from = {start, false, MIN_MATCH - 1, 0};
    job.chunk_start = start;
    job.chunk_end = start + chunk;
    job.data_end = std::min(wanted, ring_.stored_end());
    job.cancelled.store(false, std::memory_order_relaxed);
    job.record.origin = start - 1;  // a carried match may start one position back
    job.record.stop = job.chunk_end + settings_.overlap;
    job.record.lead_end = start + settings_.overlap;
    job.record.tail_from = job.chunk_end;
    job.record.parse_number = run.queued;
    job.record.own_board = &job.board;
    job.record.next_board = &slot(run.queued + 1).board;
    job.failure_note = nullptr;
    pool_.update([&job] { job.done = false; });
    ++run.queued;
    run.next_chunk = job.chunk_end;
    // Without room in the queue the job runs here and now.
    const JobPool::Job parse_job{
        run_slot, &job, {trace_event::parse, run.traced.get(), run.queued - 1}};
    if (!pool_.submit(parse_job, PARSE_LANE)) run_slot(&job, 0);
    jobs::trace::mark(trace_event::queued, run.queued - 1);
  }
  jobs::trace::mark(trace_event::queue_end);
}

void ParallelCompressor::slide_until(Run& run, std::uint64_t limit) {
  // The one-pass loop tops the window up at every position it reaches where top_up_due
  // holds, and a top-up slides where slide_cursor says, which depends on how much of the
  // window its reads have filled: they fill it whole while the input lasts. A slide due
  // inside a match happens at the match's end, which is the next position the loop reaches.
  Cut& cut = run.cut;
  for (;;) {
    // No window slides before SLIDE_POINT; from there on, what it holds says where.
    if (cut.window_origin + SLIDE_POINT > limit) return;
    const std::uint64_t full = cut.window_origin + WINDOW_SIZE;
    if (ring_.stored_end() < full) {
      release_ring(run);
      if (!ring_.pull_until(full)) record_check(*run.coder, false, "input ring overrun");
    }
    const auto held =
        static_cast<std::uint32_t>(std::min(ring_.stored_end(), full) - cut.window_origin);
    if (cut.window_origin + slide_cursor(held) > limit) return;
    cut.window_origin += WINDOW_HALF;
  }
}

void ParallelCompressor::end_block_at(Run& run, std::uint64_t end, std::uint64_t slid_to, bool last,
                                      bool by_rule) {
  Cut& cut = run.cut;
  slide_until(run, slid_to);
  BlockSlot& b = block_slot(run.blocks);
  BlockWork& w = b.work;
  w.input_bytes = static_cast<std::uint32_t>(end - cut.block_start);
  w.level = level_;
  w.last = last;
  w.ended_by_rule = by_rule;
  w.storable = cut.block_start >= cut.window_origin;
  if (w.storable && end - cut.block_start > WINDOW_SIZE) {
    record_check(*run.coder, false, "stored block length");  // the window holds no more
    w.storable = false;
  }
  if (w.storable) ring_.copy_out(cut.block_start, w.stored.get(), end - cut.block_start);
  pool_.update([&b] { b.done = false; });
  const JobPool::Job block_job{run_block, &b, {trace_event::block, run.traced.get(), run.blocks}};
  if (!pool_.submit(block_job, BLOCK_LANE)) run_block(&b, 0);
  jobs::trace::mark(trace_event::block_queued, run.blocks);
  ++run.blocks;

  cut.block_start = end;
  cut.symbols = 0;
  cut.matches = 0;
  cut.dist_bits = 0;
  cut.next_check = next_block_check(0, ends_early(level_));
  if (last) return;
  // The next block's slot is free once the block that had it is sent.
  if (run.blocks - run.written == blocks_.size()) write_next_block(run);
  BlockWork& next = block_slot(run.blocks).work;
  next.segments.clear();
  next.matches.clear();
  next.literals.clear();
}

void ParallelCompressor::write_next_block(Run& run) {
  BlockSlot& b = block_slot(run.written);
  {
    const jobs::trace::WaitScope traced(trace_event::block, run.written);
    pool_.run_until([&b] { return b.done; }, CHUNK_WAIT_RUNS, {&b, BLOCK_LANE});
  }
  run.size = write_block(*run.coder, b.work);
  jobs::trace::mark(trace_event::block_written, run.written);
  ++run.written;
}

std::optional<BlockCheck> ParallelCompressor::find_next_check(const Run& run, const PartWalk& walk,
                                                              std::uint64_t input_end) {
  const Cut& cut = run.cut;
  const ParsedMatch* const matches = walk.r.matches.data();
  const std::uint64_t target = walk.literal + walk.m + (cut.next_check - cut.symbols) - 1;
  // The first match after the target symbol, and whether the target is the one before.
  const auto after = static_cast<std::uint32_t>(
      std::partition_point(matches + walk.m, matches + walk.part_end,
                           [&](const ParsedMatch& x) {
                             return walk.symbol_of(static_cast<std::uint32_t>(&x - matches)) <=
                                    target;
                           }) -
      matches);
  if (after > walk.m && walk.symbol_of(after - 1) == target) {
    const std::uint64_t start = walk.start_of(after - 1);
    return BlockCheck{after, start + 1, start + matches[after - 1].length};
  }
  const std::uint64_t at = walk.first_symbol + (target - after) + walk.prefix(after).covered;
  if (at >= walk.end) return std::nullopt;  // past the part
  // The input's last byte is coded after the one-pass loop, where a full block is not
  // ended.
  if (at + 1 == input_end) return std::nullopt;
  return BlockCheck{after, at + 1, at + 1};
}

void ParallelCompressor::commit_run(Run& run, PartWalk& walk, std::uint64_t p, std::uint32_t upto) {
  Cut& cut = run.cut;
  const ParseRecord& r = walk.r;
  BlockWork& w = block_slot(run.blocks).work;
  const std::uint64_t literal_end = walk.literal_at(p, upto);
  const bool have = literal_end <= r.literal_count && walk.literal <= literal_end;
  record_check(*run.coder, have, "parse literals");
  if (have) {
    w.literals.insert(w.literals.end(), r.literals.data() + walk.literal,
                      r.literals.data() + literal_end);
  }
  if (upto > walk.m) {
    w.segments.push_back({static_cast<std::int64_t>(r.origin - cut.block_start),
                          static_cast<std::uint32_t>(w.matches.size() + (upto - walk.m))});
    w.matches.insert(w.matches.end(), r.matches.data() + walk.m, r.matches.data() + upto);
  }
  cut.symbols += static_cast<std::uint32_t>((upto - walk.m) + (literal_end - walk.literal));
  cut.matches += upto - walk.m;
  cut.dist_bits += walk.prefix(upto).dist_bits - walk.prefix(walk.m).dist_bits;
  run.position = p;
  walk.m = upto;
  walk.literal = literal_end;
}

void ParallelCompressor::walk_part(Run& run, const Slot& job, std::uint64_t from, std::uint64_t to,
                                   std::uint64_t input_end) {
  // A part that starts before the walk's position cannot be joined on; the entry has
  // failed then, and the walk stops so that no block takes symbols out of order.
  if (run.stopped) return;
  const ParseRecord& r = job.record;
  PartWalk walk{
      r, job.prefixes.get(), job.from.pending ? job.from.position - 1 : job.from.position, 0, 0, 0,
      0};
  walk.m = walk.decided_before(from);
  walk.part_end = walk.decided_before(to);
  if (walk.m < walk.part_end && walk.start_of(walk.m) < run.position) {
    record_check(*run.coder, false, "parse join");
    run.stopped = true;
    return;
  }
  // The part runs to the end of its last match or to the position before `to`, whichever is
  // later: the literals in between are decided before `to`.
  walk.end = walk.part_end > walk.m
                 ? walk.start_of(walk.part_end - 1) + r.matches[walk.part_end - 1].length
                 : run.position;
  walk.end = std::max(walk.end, to - 1);
  walk.literal = walk.literal_at(run.position, walk.m);

  // Every check the open block reaches within the part: the one-pass loop asks whether
  // the block ends when it holds next_check symbols.
  const bool early = ends_early(level_);
  Cut& cut = run.cut;
  while (const std::optional<BlockCheck> check = find_next_check(run, walk, input_end)) {
    const BlockCounts counts{
        cut.next_check, cut.matches + (check->after - walk.m),
        cut.dist_bits + walk.prefix(check->after).dist_bits - walk.prefix(walk.m).dist_bits,
        static_cast<std::uint32_t>(check->cursor - cut.block_start)};
    if (block_ends(counts, early)) {
      commit_run(run, walk, check->stop, check->after);
      end_block_at(run, check->stop, check->cursor, false, true);
    } else {
      cut.next_check = next_block_check(cut.next_check, early);
    }
  }
  commit_run(run, walk, walk.end, walk.part_end);
  // The window follows the walk, so that the ring may let go of what it no longer holds.
  slide_until(run, run.position);
}

std::uint64_t ParallelCompressor::chunk_length(std::uint64_t start) const {
  const std::uint64_t chunk = settings_.chunk_size;
  if (expected_size_ <= start || expected_size_ - start > settings_.threads * chunk) return chunk;
  return std::max<std::uint64_t>(chunk / 2, 4 * std::uint64_t{settings_.overlap});
}

EntryOutcome ParallelCompressor::compress(CompressorState& s, void* owner, ReadInputFn read_input,
                                          WriteOutputFn write_output,
                                          std::span<std::uint8_t> output_buffer, int level,
                                          const ChunkDigest* digest, std::uint64_t expected_size) {
  // Job and block numbers start again at 0: the last entry's jobs were all drained.
  Run run{.pc = this,
          .coder = &s,
          .position = 0,
          .queued = 0,
          .next_chunk = 0,
          .consumed = 0,
          .blocks = 0,
          .written = 0,
          .size = 0,
          .stopped = false,
          .cut = {.block_start = 0,
                  .symbols = 0,
                  .matches = 0,
                  .dist_bits = 0,
                  .next_check = next_block_check(0, ends_early(level)),
                  .window_origin = 0},
          .traced = {}};
  if constexpr (jobs::trace::kTrace) {
    // Numbers chunked entries across the process, whose trace keys a parse's cost by its
    // entry: writers on several threads take numbers from it at once.
    static std::atomic<std::uint64_t> traced_entries{0};
    run.traced.set(traced_entries.fetch_add(1, std::memory_order_relaxed));
    jobs::trace::mark(trace_event::chunked_begin, run.traced.get());
  }
  ring_.reset(owner, read_input);
  expected_size_ = expected_size;
  // No job runs: no board may still hold a number of the last entry's parses.
  for (Slot& job : slots_)
    job.board.complete.store(NO_PARSE, std::memory_order_relaxed);
  level_ = level;
  digest_ = digest;
  owner_ = owner;
  // The coder only sends blocks: it needs its output, its size counters and the maps.
  begin_output(s, owner, write_output, output_buffer, level);
  block_slot(0).work.segments.clear();
  block_slot(0).work.matches.clear();
  block_slot(0).work.literals.clear();
  std::uint64_t input_end = ~std::uint64_t{0};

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
      input_end = job.data_end;
      walk_part(run, job, from, job.data_end + 1, input_end);
      jobs::trace::mark(trace_event::coded, k, 0);
      take_digest(job);
      run.consumed = k + 1;
      break;
    }
    // Whatever the parses agree on, they cannot meet before the chunk's end: walk up to
    // there while the next chunk is parsed.
    walk_part(run, job, from, job.chunk_end, input_end);
    jobs::trace::mark(trace_event::coded, k, 0);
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
      jobs::trace::run_inline({trace_event::reparse, run.traced.get(), k + 1},
                              [&] { parse(states_[0]->finder, after); });
    }
    jobs::trace::mark(trace_event::joined, k, join.met ? 0 : 1);
    walk_part(run, job, job.chunk_end, join.position, input_end);
    jobs::trace::mark(trace_event::coded, k, 1);
    take_digest(job);
    from = join.position;
    run.consumed = k + 1;
  }
  drain(run);
  // The final block holds what is left; the window has moved as far as the loop's last
  // position.
  end_block_at(run, run.position, run.position, true, false);
  while (run.written < run.blocks)
    write_next_block(run);
  jobs::trace::mark(trace_event::chunked_end, run.queued);
  return {run.size, gather_notes(s) != nullptr};
}

namespace {

bool settings_valid(const ParallelSettings& settings) {
  return settings.threads != 0 && settings.overlap >= MIN_OVERLAP &&
         settings.chunk_size / 4 >= settings.overlap && settings.chunk_size <= MAX_CHUNK_SIZE;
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
    pc->adopt(std::move(pool), states);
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

namespace {

// An entry compressed on one thread with a digest: the owner's callbacks, each read folded
// as it comes.
struct DigestedEntry {
  void* owner;
  ReadInputFn read_input;
  WriteOutputFn write_output;
  const ChunkDigest* digest;
};

std::uint32_t read_digested(void* owner, std::uint8_t* buffer, std::uint32_t max_count) {
  const auto* e = static_cast<DigestedEntry*>(owner);
  const std::uint32_t got = e->read_input(e->owner, buffer, max_count);
  if (got != 0 && got != 0xFFFFFFFF) {
    e->digest->take(e->owner, e->digest->fold(e->digest->empty, buffer, got), got);
  }
  return got;
}

std::uint32_t write_digested(void* owner, std::uint8_t* buffer, std::uint32_t* count) {
  const auto* e = static_cast<DigestedEntry*>(owner);
  return e->write_output(e->owner, buffer, count);
}

}  // namespace

EntryOutcome compress_entry_parallel(ParallelCompressor& pc, CompressorState& state, void* owner,
                                     ReadInputFn read_input, WriteOutputFn write_output,
                                     std::span<std::uint8_t> output_buffer, int level,
                                     const ChunkDigest* digest,
                                     std::uint64_t expected_size) noexcept {
  if (level <= GREEDY_MAX_LEVEL || level > MAX_VALID_LEVEL) {
    if (digest == nullptr) {
      return compress_entry(state, owner, read_input, write_output, output_buffer, level);
    }
    DigestedEntry e{owner, read_input, write_output, digest};
    return compress_entry(state, &e, read_digested, write_digested, output_buffer, level);
  }
  return pc.compress(state, owner, read_input, write_output, output_buffer, level, digest,
                     expected_size);
}

ParallelStats parallel_stats(const ParallelCompressor& pc) noexcept {
  return pc.stats();
}

}  // namespace deflate
