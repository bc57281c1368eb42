// The LZ77 half of the compressor.
//
// Positions are offsets into the 64 KiB window. Position 0 doubles as "no earlier
// position" in the hash tables, so the string at position 0 is never a match source.
// While input lasts at least LOOKAHEAD_FLOOR bytes stay ahead of the cursor; once the
// cursor reaches slide_cursor (one_pass_rules.h) the upper half moves down and every stored
// position is rebased, which keeps every string a match may reach (MATCH_REACH back) in the
// window.
#include "deflate/match_finder.h"

#include <bit>
#include <cstring>

#include "deflate/block_emit.h"
#include "deflate/one_pass_rules.h"
#include "deflate/parse_record.h"

namespace deflate {

namespace {

// Largest offset the match extension compares; a match never gets longer.
constexpr std::uint32_t SCAN_END = MAX_MATCH;
static_assert((SCAN_END + 1 - MIN_MATCH) % 8 == 0, "the extension steps cover 3..258 exactly");

std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Index of the first differing byte of two loaded words, given their exclusive-or.
std::uint32_t first_differing_byte(std::uint64_t diff) {
  const int bit =
      std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
  return static_cast<std::uint32_t>(bit) / 8;
}

bool read_ended(std::uint32_t count) {
  return count == READ_END || count == READ_FAILED;
}

WindowPos rebased(std::uint32_t v) {
  return static_cast<WindowPos>(v >= WINDOW_HALF ? v - WINDOW_HALF : 0);
}

void slide_window(MatchFinder& s) {
  std::memcpy(s.window_bytes, s.window_bytes + WINDOW_HALF, WINDOW_HALF);
  s.window_origin += WINDOW_HALF;
  // found_at may wrap below 0; distances taken from it stay right because the
  // cursor moves by the same amount.
  s.found_at -= WINDOW_HALF;
  s.cursor -= WINDOW_HALF;
  s.block_origin -= static_cast<std::int32_t>(WINDOW_HALF);
  for (std::uint32_t i = 0; i < HASH_SIZE; ++i)
    s.bucket_heads[i] = rebased(s.bucket_heads[i]);
  // Every inserted position is below the cursor, so the upper half of the chain
  // entries moves down with the bytes; the upper half keeps stale entries that no chain
  // reaches until their positions are inserted again.
  for (std::uint32_t i = 0; i < WINDOW_HALF; ++i) {
    for (std::size_t k = 0; k < CHAIN_STEPS; ++k)
      s.chain_links[i][k] = rebased(s.chain_links[i + WINDOW_HALF][k]);
  }
}

}  // namespace

bool start_finder(MatchFinder& s, void* owner, ReadInputFn read_input, int level) {
  s.owner = owner;
  s.read_input = read_input;
  s.failure_note = nullptr;
  return start_level(s, level);
}

bool start_level(MatchFinder& s, int level) {
  record_check(s, level >= MIN_VALID_LEVEL && level <= MAX_VALID_LEVEL, "bad pack level");
  if (level < 0 || level >= LEVEL_ROWS) return false;  // no row to read

  // Chain links need no clearing: a link is only reached through a bucket head, and
  // a position gets its link when it is inserted.
  std::memset(s.bucket_heads, 0, sizeof s.bucket_heads);

  const LevelRow& row = level_table[static_cast<std::size_t>(level)];
  s.good_enough = row.good_enough;
  s.lazy_limit = row.lazy_limit;
  s.stop_length = row.stop_length;
  s.chain_budget = row.chain_budget;

  s.cursor = 0;
  s.window_origin = 0;
  s.block_origin = 0;

  // The first read asks for the whole window.
  s.bytes_ahead = s.read_input(s.owner, s.window_bytes, WINDOW_SIZE);
  if (read_ended(s.bytes_ahead)) {
    s.input_ended = 1;
    s.bytes_ahead = 0;
    return true;
  }
  s.input_ended = 0;
  if (top_up_due(s.bytes_ahead)) top_up_window(s);

  // With a single byte read the second is stale; no string is inserted then, so it
  // has no effect.
  s.run_hash = 0;
  s.run_hash = update_hash(s.run_hash, s.window_bytes[0]);
  s.run_hash = update_hash(s.run_hash, s.window_bytes[1]);
  return true;
}

void prime_parse(MatchFinder& s, std::uint64_t start, std::uint32_t history) {
  s.window_origin = start - history;
  // The one-pass loop has entered every string that lies wholly in the input by the time
  // it reaches `start`.
  const std::uint32_t available = s.cursor + s.bytes_ahead;
  const std::uint32_t entered = available >= MIN_MATCH ? available - (MIN_MATCH - 1) : 0;
  for (std::uint32_t p = 0; p < history && p < entered; ++p)
    chain_insert(s, p);
  s.cursor = history;
  s.bytes_ahead = available - history;
  if (top_up_due(s.bytes_ahead)) top_up_window(s);
}

void top_up_window(MatchFinder& s) {
  do {
    std::uint32_t free_space = WINDOW_SIZE - s.bytes_ahead - s.cursor;

    // The slide test comes before the end-of-input test, so the window also slides
    // after the input has ended.
    if (s.cursor >= slide_cursor(s.cursor + s.bytes_ahead)) {
      slide_window(s);
      free_space += WINDOW_HALF;
    }
    if (s.input_ended != 0) return;

    record_check(s, free_space >= 2, "more < 2");
    const std::uint32_t got =
        s.read_input(s.owner, s.window_bytes + s.cursor + s.bytes_ahead, free_space);
    if (read_ended(got)) {
      s.input_ended = 1;
    } else {
      s.bytes_ahead += got;
    }
  } while (top_up_due(s.bytes_ahead) && s.input_ended == 0);
}

namespace {

// The chain walk, inlined into the match loops: a call per probed position costs
// as much as a short walk.
[[gnu::always_inline]] inline std::uint32_t walk_chain(MatchFinder& s,
                                                       std::uint32_t first_candidate) {
  std::uint32_t budget = s.chain_budget;
  std::uint32_t best = s.held_length;
  const std::uint32_t cursor = s.cursor;
  const std::uint32_t limit = cursor > MATCH_REACH ? cursor - MATCH_REACH : 0;
  const std::uint32_t stop_length = s.stop_length;
  static_assert(CHAIN_STEPS == 4, "the walk below takes four candidates per step");
  const std::uint8_t* const window = s.window_bytes;
  if (best >= s.good_enough) budget >>= 2;

  record_check(s, cursor <= WINDOW_SIZE - LOOKAHEAD_FLOOR, "insufficient lookahead");

  // A candidate can only beat `best` when its offsets 0 to best all agree with the
  // current string (offset 2 follows from 0 and 1, see chain_insert). The quick rejection
  // compares the pair of bytes ending at `best`, then the first pair, two bytes at a time;
  // it rejects exactly the candidates the byte-by-byte order would.
  const std::uint8_t* const scan = window + cursor;
  const std::uint16_t scan_start = load16(scan);
  std::uint16_t scan_end = load16(scan + best - 1);
  // Candidate q's pair ending at offset `best` starts at end_base + q; keeping the base
  // in a register makes the first test one load and one compare.
  const std::uint8_t* end_base = window + best - 1;
  // Candidates lie strictly between limit and cursor; one unsigned compare tells whether
  // q is inside that range, and only a q outside it needs the two cases told apart.
  const std::size_t range_from = limit + 1;
  const std::size_t range_span = cursor - range_from;

  // Tests candidate q; true when its match is long enough to end the walk.
  const auto try_candidate = [&](std::size_t q) {
    if (load16(end_base + q) != scan_end || load16(window + q) != scan_start) return false;
    const std::uint8_t* const match = window + q;
    // Extension over offsets 3..258, eight offsets per step: 32 steps cover them
    // exactly, so no read goes past offset 258. The length is the first offset that
    // differs; a difference at offset 258 itself still gives 258.
    std::uint32_t off = MIN_MATCH;
    for (; off < SCAN_END; off += 8) {
      const std::uint64_t diff = load64(scan + off) ^ load64(match + off);
      if (diff != 0) {
        off += first_differing_byte(diff);
        break;
      }
    }
    if (off > SCAN_END) off = SCAN_END;
    const std::uint32_t len = off;
    record_check(s, cursor + off <= WINDOW_SIZE - 1, "wild scan");

    if (static_cast<std::int32_t>(len) > static_cast<std::int32_t>(best)) {
      s.found_at = static_cast<std::uint32_t>(q);
      best = len;
      if (len >= stop_length) return true;
      scan_end = load16(scan + best - 1);
      end_base = window + best - 1;
    }
    return false;
  };
  // True when the walk ends before candidate q: q is past the chain's end (or breaks
  // the "behind the cursor" invariant), or the budget is spent.
  const auto chain_ends_before = [&](std::size_t q) {
    if (q - range_from >= range_span) [[unlikely]] {
      if (q <= limit) return true;
      record_check(s, false, "no future");
    }
    return --budget == 0;
  };

  // Four candidates per step: q and the three after it. The next q is the deepest lane
  // of q's entry, which depends only on this q, so one load brings all four.
  std::size_t q = first_candidate;
  record_check(s, q < cursor, "no future");
  for (;;) {
    if (try_candidate(q)) return best;
    const std::uint64_t entry = load_chain_entry(s, q);
    const std::size_t next = chain_lane(entry, 0);
    if (chain_ends_before(next)) break;
    if (try_candidate(next)) return best;
    const std::size_t after = chain_lane(entry, 1);
    if (chain_ends_before(after)) break;
    if (try_candidate(after)) return best;
    const std::size_t third = chain_lane(entry, 2);
    if (chain_ends_before(third)) break;
    if (try_candidate(third)) return best;
    const std::size_t fourth = chain_lane(entry, 3);
    if (chain_ends_before(fourth)) break;
    q = fourth;
  }

  return best;
}

// Whether the lazy loop walks the chain from `first`, the newest earlier position with
// the cursor's hash (or 0), whose chain entry is first_entry. False when the walk is not
// made (first is 0 or out of reach) or cannot find a match longer than held_length: the
// chain ends within first's entry and every candidate up to its end fails the first
// test of the walk's quick rejection. Apart from one test that sends long chains
// straight to the walk, it has no branch on the data, so on short chains (noise, raw
// pixels) the loop's one branch on its answer is predictable where the walk's own tests
// are not. It checks a prefix of what the walk visits with a weaker test, so a true
// answer only costs the walk.
[[gnu::always_inline]] inline bool chain_may_improve(MatchFinder& s, std::uint32_t first,
                                                     std::uint64_t first_entry) {
  const std::uint32_t cursor = s.cursor;
  const std::uint32_t limit = cursor > MATCH_REACH ? cursor - MATCH_REACH : 0;
  const bool in_reach = (first != 0) & (cursor - first <= MATCH_REACH);
  // A chain that goes on past the entry's last lane is walked.
  if (in_reach & (chain_lane(first_entry, CHAIN_STEPS - 1) > limit)) return true;
  record_check(s, cursor <= WINDOW_SIZE - LOOKAHEAD_FLOOR, "insufficient lookahead");

  // Candidate q can beat held_length only if its byte pair ending at offset held_length
  // equals the cursor's. Lanes behind a chain's end hold stale positions, which may lie
  // anywhere in the window: their reads stay within window_bytes' tail (held_length is
  // below MAX_MATCH here), and their outcome is masked off below.
  const std::uint8_t* const end_base = s.window_bytes + s.held_length - 1;
  const std::uint16_t scan_end = load16(end_base + cursor);
  const auto passes = [&](std::size_t q) { return load16(end_base + q) == scan_end; };
  static_assert(CHAIN_STEPS == 4, "the test below follows the first candidate's four lanes");
  const std::size_t c1 = chain_lane(first_entry, 0);
  const std::size_t c2 = chain_lane(first_entry, 1);
  const std::size_t c3 = chain_lane(first_entry, 2);
  // From the deepest candidate up: the walk reaches candidate i only while every link
  // before it is past the limit. (Every link the walk follows lies below the cursor:
  // see chain_links.)
  bool may = passes(c3);
  may = passes(c2) | ((c3 > limit) & may);
  may = passes(c1) | ((c2 > limit) & may);
  return in_reach & (passes(first) | ((c1 > limit) & may));
}

}  // namespace

std::uint32_t probe_chain(MatchFinder& s, std::uint32_t first_candidate) {
  return walk_chain(s, first_candidate);
}

std::uint32_t compress_greedy(CompressorState& state) {
  MatchFinder& s = state.finder;
  const auto in_bytes = [&s] { return s.cursor - static_cast<std::uint32_t>(s.block_origin); };
  s.held_length = MIN_MATCH - 1;  // every probe must beat 2
  std::uint32_t match_length = 0;

  while (s.bytes_ahead != 0) {
    std::uint32_t candidate = 0;
    if (s.bytes_ahead >= MIN_MATCH) candidate = chain_insert(s, s.cursor);

    if (candidate != 0 && s.cursor - candidate <= MATCH_REACH) {
      if (s.stop_length > s.bytes_ahead) s.stop_length = s.bytes_ahead;
      match_length = probe_chain(s, candidate);
      if (match_length > s.bytes_ahead) match_length = s.bytes_ahead;
    }

    int end_now;
    if (match_length >= MIN_MATCH) {
      end_now = ct_tally(state.block, s.cursor - s.found_at, match_length - MIN_MATCH, in_bytes);
      s.bytes_ahead -= match_length;
      if (match_length <= s.lazy_limit && s.bytes_ahead >= MIN_MATCH) {
        // Enter the strings inside the match into the chains.
        for (std::uint32_t i = 1; i < match_length; ++i) {
          ++s.cursor;
          chain_insert(s, s.cursor);
        }
        ++s.cursor;
      } else {
        s.cursor += match_length;
        prime_hash_at(s, s.cursor);
      }
      match_length = 0;
    } else {
      end_now = ct_tally(state.block, 0, s.window_bytes[s.cursor], in_bytes);
      --s.bytes_ahead;
      ++s.cursor;
    }

    if (end_now != 0) end_block(state);
    if (top_up_due(s.bytes_ahead)) top_up_window(s);
  }
  return final_block(state);
}

namespace {

// The lazy loop hands each decided symbol to a sink. The block sink codes it into the
// current block, as compressing an entry does; the parse sink only notes it, for a parse
// that runs ahead of the coding (parse_record.h). The loop is one template so that both
// make exactly the same choices.
struct BlockSink {
  CompressorState& state;  // whose finder the loop runs on

  static constexpr bool stops_before(const MatchFinder&, bool, std::uint32_t) { return false; }
  int take_literal(const MatchFinder& s, std::uint32_t at) {
    return ct_tally(state.block, 0, s.window_bytes[at], [&s] { return covered(s); });
  }
  int take_match(const MatchFinder& s, std::uint32_t distance, std::uint32_t length) {
    return ct_tally(state.block, distance, length - MIN_MATCH, [&s] { return covered(s); });
  }
  void end_block() { deflate::end_block(state); }
  // The input from the block's first byte to the cursor.
  static std::uint32_t covered(const MatchFinder& s) {
    return s.cursor - static_cast<std::uint32_t>(s.block_origin);
  }
};

struct ParseSink {
  ParseRecord& record;
  // Positions from here up to tail_from keep no state: lead_end, once the parse has told
  // its board that its lead states are complete (until then, beyond any position).
  std::uint64_t quiet_from;
  const ParseRecord* next = nullptr;  // the parse after's record, once its lead is complete
  std::uint32_t next_lead = 0;        // the first of its lead states not behind the position

  explicit ParseSink(ParseRecord& r)
      : record(r), quiet_from(r.own_board != nullptr ? NO_PARSE : r.lead_end) {}

  // A parse codes nothing: its take functions never end a block.
  static void end_block() {}

  // Called at every position the loop reaches, with the values it carries into it.
  bool stops_before(const MatchFinder& s, bool pending, std::uint32_t held_length) {
    const std::uint64_t at = s.window_origin + s.cursor;
    // Most positions lie between the two stretches whose states are kept.
    if (at >= quiet_from && at < record.tail_from) return false;
    if (at >= record.lead_end && quiet_from != record.lead_end) {
      record.own_board->complete.store(record.parse_number, std::memory_order_release);
      quiet_from = record.lead_end;
      if (at < record.tail_from) return false;
    }
    const std::uint32_t distance = held_length >= MIN_MATCH ? s.cursor - 1 - s.found_at : 0;
    const std::uint32_t held = carried_bits(pending, held_length, distance);
    if (at >= record.stop) {
      record.stopped = true;
      record.last_position = at;
      record.last_held = held;
      return true;
    }
    const auto offset = static_cast<std::uint32_t>(at - record.origin);
    if (at < record.lead_end) {
      if (record.lead_count < record.lead.size()) {
        record.lead[record.lead_count++] = {offset, held};
      } else {
        record.overflowed = true;
      }
    }
    if (at >= record.tail_from) {
      if (record.tail_count < record.tail.size()) {
        record.tail[record.tail_count++] = {offset, held};
      } else {
        record.overflowed = true;
      }
      // Where the parse after agrees, the join takes it from here on: no need to go on.
      if (meets_next(at, held)) {
        record.stopped = true;
        record.last_position = at;
        record.last_held = held;
        return true;
      }
    }
    return false;
  }
  // Whether the parse after, if its lead states are complete, reached `at` with `held`.
  bool meets_next(std::uint64_t at, std::uint32_t held) {
    if (next == nullptr) {
      const LeadBoard* board = record.next_board;
      if (board == nullptr ||
          board->complete.load(std::memory_order_acquire) != record.parse_number + 1) {
        return false;
      }
      next = board->record;
    }
    const ParseRecord& n = *next;
    while (next_lead < n.lead_count && n.origin + n.lead[next_lead].offset < at)
      ++next_lead;
    return next_lead < n.lead_count && n.origin + n.lead[next_lead].offset == at &&
           n.lead[next_lead].held == held;
  }
  int take_literal(const MatchFinder& s, std::uint32_t at) {
    if (record.literal_count < record.literals.size()) {
      record.literals[record.literal_count++] = s.window_bytes[at];
    } else {
      record.overflowed = true;
    }
    return 0;
  }
  int take_match(const MatchFinder& s, std::uint32_t distance, std::uint32_t length) {
    // Called while the cursor is one past the match's start.
    if (record.match_count < record.matches.size()) {
      const std::uint64_t start = s.window_origin + s.cursor - 1;
      record.matches[record.match_count++] = {static_cast<std::uint32_t>(start - record.origin),
                                              static_cast<std::uint16_t>(length),
                                              static_cast<std::uint16_t>(distance)};
    } else {
      record.overflowed = true;
    }
    return 0;
  }
};

// The lazy match loop. `pending` and `match_length` are the values carried into the
// cursor's position (no pending byte and MIN_MATCH - 1 at an entry's start; found_at
// holds the held match's start when match_length is MIN_MATCH or more). It runs to the
// end of the input, or until the sink stops it at a position; either way it leaves the
// carried values for the position it reached behind in `pending` and `match_length`.
template <class Sink>
[[gnu::always_inline]] inline void lazy_loop(MatchFinder& s, Sink& sink, bool& pending,
                                             std::uint32_t& match_length_io) {
  std::uint32_t held_start = 0;
  bool literal_pending = pending;
  std::uint32_t match_length = match_length_io;

  while (s.bytes_ahead != 0) {
    if (sink.stops_before(s, literal_pending, match_length)) break;
    // chain_insert, keeping the candidate's chain entry for chain_may_improve.
    std::uint32_t candidate = 0;
    std::uint64_t candidate_entry = 0;
    if (s.bytes_ahead >= MIN_MATCH) {
      s.run_hash = update_hash(s.run_hash, s.window_bytes[s.cursor + MIN_MATCH - 1]);
      candidate = s.bucket_heads[s.run_hash];
      candidate_entry = link_position(s, s.cursor, static_cast<WindowPos>(candidate));
      s.bucket_heads[s.run_hash] = static_cast<WindowPos>(s.cursor);
    }

    s.held_length = match_length;
    held_start = s.found_at;
    match_length = MIN_MATCH - 1;

    if (s.held_length < s.lazy_limit && chain_may_improve(s, candidate, candidate_entry)) {
      if (s.stop_length > s.bytes_ahead) s.stop_length = s.bytes_ahead;
      match_length = walk_chain(s, candidate);
      if (match_length > s.bytes_ahead) match_length = s.bytes_ahead;
      // A 3-byte match far back costs more than three literals.
      if (match_length == MIN_MATCH && s.cursor - s.found_at > FAR_SHORT_LIMIT) {
        match_length = MIN_MATCH - 1;
      }
    }

    if (s.held_length >= MIN_MATCH && match_length <= s.held_length) {
      // Emit the match held from the previous position; it starts at cursor - 1.
      const std::uint32_t last_insert = s.cursor + s.bytes_ahead - MIN_MATCH;
      const int end_now = sink.take_match(s, s.cursor - 1 - held_start, s.held_length);
      s.bytes_ahead -= s.held_length - 1;
      // Strings that would run past the end of the input are not inserted. The hash
      // and the position stay in registers here: the loop runs for most input bytes.
      const std::uint32_t first = s.cursor + 1;
      const std::uint32_t past = s.cursor + s.held_length - 1;
      const std::uint32_t insert_end = past <= last_insert ? past : last_insert + 1;
      std::uint32_t hash = s.run_hash;
      WindowPos* const heads = s.bucket_heads;
      const std::uint8_t* const window = s.window_bytes;
      for (std::uint32_t p = first; p < insert_end; ++p) {
        hash = update_hash(hash, window[p + MIN_MATCH - 1]);
        const WindowPos head = heads[hash];
        link_position(s, p, head);
        heads[hash] = static_cast<WindowPos>(p);
      }
      s.run_hash = hash;
      s.cursor = past;
      literal_pending = false;
      match_length = MIN_MATCH - 1;
      if (end_now != 0) sink.end_block();
    } else if (literal_pending) {
      // The previous position's byte loses to the match found here or has none.
      if (sink.take_literal(s, s.cursor - 1) != 0) sink.end_block();
      ++s.cursor;
      --s.bytes_ahead;
    } else {
      literal_pending = true;
      ++s.cursor;
      --s.bytes_ahead;
    }

    if (top_up_due(s.bytes_ahead)) top_up_window(s);
  }
  pending = literal_pending;
  match_length_io = match_length;
}

}  // namespace

std::uint32_t compress_lazy(CompressorState& state) {
  BlockSink sink{state};
  MatchFinder& s = state.finder;
  bool literal_pending = false;
  std::uint32_t match_length = MIN_MATCH - 1;
  lazy_loop(s, sink, literal_pending, match_length);
  if (literal_pending) sink.take_literal(s, s.cursor - 1);
  return final_block(state);
}

void parse_lazy(MatchFinder& s, bool pending, std::uint32_t held_length, ParseRecord& record) {
  ParseSink sink(record);
  record.match_count = 0;
  record.literal_count = 0;
  record.lead_count = 0;
  record.tail_count = 0;
  record.stopped = false;
  record.overflowed = false;
  lazy_loop(s, sink, pending, held_length);
  // At the input's end the byte still pending is a literal, as compress_lazy codes it.
  if (!record.stopped && pending) sink.take_literal(s, s.cursor - 1);
}

}  // namespace deflate
