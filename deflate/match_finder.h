// The LZ77 half of the compressor: the sliding window, the hash chains, the longest
// match search and the greedy and lazy match loops.
#pragma once

#include <cstdint>

#include "deflate/compressor_state.h"
#include "deflate/parse_record.h"

namespace deflate {

// Prepares the match finder for one entry and fills the window. Levels without a row
// in level_table (outside 0..9) record "bad pack level" and return false without
// touching the table, the window or the input; every other level returns true (levels
// 0 and 9 also record "bad pack level", but are prepared and compress).
bool start_level(MatchFinder& s, int level);
// A parse's or an entry's start of the match finder: the input hook, no failure note, and
// start_level.
bool start_finder(MatchFinder& s, void* owner, ReadInputFn read_input, int level);

// Prepares a parse that starts `start` bytes into the input, for parse_lazy. Entry:
// start_level succeeded with read_input delivering the input from offset start - history
// on. Enters the strings of those `history` bytes (at most WINDOW_HALF) into the chains as
// the one-pass loop would have by then, and puts the cursor at `start`.
void prime_parse(MatchFinder& s, std::uint64_t start, std::uint32_t history);

// Slides the window where the window-slide rule says (slide_cursor, one_pass_rules.h),
// then reads until top_up_due no longer holds or the input has ended.
void top_up_window(MatchFinder& s);
// Entry: first_candidate is the newest earlier position with the cursor's hash and at
// most MATCH_REACH back. Return: the longest match found that beats held_length (its
// start in found_at), or held_length when none does.
std::uint32_t probe_chain(MatchFinder& s, std::uint32_t first_candidate);
// Entry: start_level succeeded on the state's finder, begin_output on the rest. Each runs
// its match loop to the end of the input, tallying into the state's block coder, and
// returns emit_block's result for the final block: the entry's compressed size.
// compress_greedy codes the longest match at each position; compress_lazy holds a
// match back one position in case the next one starts a longer one.
std::uint32_t compress_lazy(CompressorState& state);
// The lazy loop's choices without coding them: from the cursor, carrying `pending` and
// `held_length` (found_at holds the held match's start), until the input ends or the
// loop reaches record.stop; the matches, the literals and the states asked for go to
// `record`.
void parse_lazy(MatchFinder& s, bool pending, std::uint32_t held_length, ParseRecord& record);
std::uint32_t compress_greedy(CompressorState& state);

// Feeds one byte into a rolling hash value.
inline std::uint32_t update_hash(std::uint32_t h, std::uint8_t v) {
  return ((h << HASH_SHIFT) ^ v) & HASH_MASK;
}

// Links position p in front of `head`, the newest earlier position with p's hash (or
// 0): p's lane 0 is head and its lane k the head's lane k - 1; the head's deepest lane
// falls off. Returns the head's chain entry. The one place the chains are written on
// insert, so the lanes cannot disagree; the match loops call it for every inserted
// string.
[[gnu::always_inline]] inline std::uint64_t link_position(MatchFinder& s, std::uint32_t p,
                                                          WindowPos head) {
  const std::uint64_t head_entry = load_chain_entry(s, head);
  store_chain_entry(s, p, (head_entry << CHAIN_LANE_BITS) | head);
  return head_entry;
}

// Enters the string at p into its hash chain. run_hash must hold the string's first
// two bytes. Returns the newest earlier position with the same hash, or 0.
inline std::uint32_t chain_insert(MatchFinder& s, std::uint32_t p) {
  s.run_hash = update_hash(s.run_hash, s.window_bytes[p + MIN_MATCH - 1]);
  const WindowPos candidate = s.bucket_heads[s.run_hash];
  link_position(s, p, candidate);
  s.bucket_heads[s.run_hash] = static_cast<WindowPos>(p);
  return candidate;
}

// Sets run_hash to the first two bytes of the string at q.
inline void prime_hash_at(MatchFinder& s, std::uint32_t q) {
  s.run_hash = s.window_bytes[q];
  s.run_hash = update_hash(s.run_hash, s.window_bytes[q + 1]);
}

}  // namespace deflate
