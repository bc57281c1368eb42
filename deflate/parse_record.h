// What a parse of one stretch of an entry leaves behind when it runs ahead of the
// entry's block coding: the matches it chose, and the state it carried at the positions
// where it may meet a neighbouring parse.
//
// The lazy parse of a stretch depends on the data and on three values carried from the
// position before: whether that position's byte is still pending, and the length and
// distance of the match found there. With every earlier string entered into the chains
// (a whole-read entry enters every string), two parses that reach one position with the
// same carried values make the same choices from there on. A ParseRecord keeps those
// values at the positions of the stretch's first and last `overlap` bytes, so the
// parse of the stretch before and the one of the stretch after can be joined where they
// agree.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace deflate {

struct ParseRecord;

// No parse: what a LeadBoard holds before its parse has told anything.
inline constexpr std::uint64_t NO_PARSE = ~std::uint64_t{0};

// What a parse tells the parse of the stretch before it while both run: once every lead state
// of `record` is recorded, its parse stores its number in `complete` (release). From then on
// the record's lead states and origin stay as they are until the two stretches are joined, so
// the parse before may read them (after an acquire load that sees its neighbour's number) and
// stop in its tail at the first position where the two agree, where the join would take the
// parse after anyway.
struct LeadBoard {
  std::atomic<std::uint64_t> complete{NO_PARSE};  // the parse whose lead states are complete
  const ParseRecord* record = nullptr;            // that parse's record
};

// One match of the parse. Literals are the positions no match covers. Offsets count
// from the record's origin.
struct ParsedMatch {
  std::uint32_t offset;    // the match's first byte
  std::uint16_t length;    // MIN_MATCH..MAX_MATCH
  std::uint16_t distance;  // 1..MATCH_REACH
};

// The values the lazy loop carries into a position, packed so that two are equal exactly
// when the parse continues alike from there. The distance is 0 when no match is held.
struct CarriedState {
  std::uint32_t offset;  // the position the loop reached
  std::uint32_t held;    // bit 0: a byte is pending; bits 1..9: held length; 10..: distance
};

inline constexpr std::uint32_t carried_bits(bool pending, std::uint32_t held_length,
                                            std::uint32_t distance) {
  return (pending ? 1u : 0u) | (held_length << 1) | (distance << 10);
}
inline constexpr bool carried_pending(std::uint32_t bits) {
  return (bits & 1) != 0;
}
inline constexpr std::uint32_t carried_length(std::uint32_t bits) {
  return (bits >> 1) & 0x1FF;
}
inline constexpr std::uint32_t carried_distance(std::uint32_t bits) {
  return bits >> 10;
}

// The parse's instructions and its output. The owner sizes the spans: a stretch of n
// positions makes at most n / MIN_MATCH + 1 matches and n + 1 literals, and records at
// most `overlap` states in each of its two windows.
struct ParseRecord {
  std::uint64_t origin;  // input offset that the offsets below count from
  // The parse stops at the first position it reaches at or past this one, or earlier in
  // its tail where its state equals the parse after's (next_board).
  std::uint64_t stop;
  std::uint64_t lead_end;   // states are kept at positions below this one ...
  std::uint64_t tail_from;  // ... and at positions from this one on; at most `stop`
  std::span<ParsedMatch> matches;
  // The byte of every literal the parse chose, in order (a literal pending at the input's
  // end included), so that coding its part needs nothing else from the input.
  std::span<std::uint8_t> literals;
  std::span<CarriedState> lead;
  std::span<CarriedState> tail;
  std::uint32_t match_count;    // matches filled
  std::uint32_t literal_count;  // literals filled
  std::uint32_t lead_count;     // lead states filled
  std::uint32_t tail_count;     // tail states filled
  bool stopped;                 // the parse reached `stop`; false: it ran to the input's end
  bool overflowed;              // a span was too small and lost an entry: the record is unusable
  // The state at the position where it stopped (an input offset here, not from origin);
  // a held match starts one position back and reaches back its distance.
  std::uint64_t last_position;
  std::uint32_t last_held;
  // Meeting the parse after early (the boards may be null: then the parse runs to `stop`).
  std::uint64_t parse_number;   // this parse's number; the parse after has the next one
  LeadBoard* own_board;         // told once this parse's lead states are complete
  const LeadBoard* next_board;  // the parse after's board
};

}  // namespace deflate
