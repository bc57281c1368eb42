// The replay of a parse's choices through the block machinery (see symbol_replay.h).
#include "deflate/symbol_replay.h"

#include "deflate/block_emit.h"
#include "deflate/match_finder.h"

namespace deflate {

namespace {

// The loop has finished the position before the cursor and moves on by one.
void step(CompressorState& s) {
  ++s.cursor;
  --s.bytes_ahead;
  if (s.bytes_ahead < LOOKAHEAD_FLOOR) top_up_window(s);
}

}  // namespace

void replay_literal(CompressorState& s) {
  step(s);
  // The input's last byte is coded after the loop, where a full block is not ended.
  if (s.bytes_ahead == 0) {
    ct_tally(s, 0, s.window_bytes[s.cursor - 1]);
    return;
  }
  if (ct_tally(s, 0, s.window_bytes[s.cursor - 1]) != 0) end_block(s);
}

void replay_match(CompressorState& s, std::uint32_t distance, std::uint32_t length) {
  step(s);
  const int end_now = ct_tally(s, distance, length - MIN_MATCH);
  s.bytes_ahead -= length - 1;
  s.cursor += length - 1;
  if (end_now != 0) end_block(s);
  if (s.bytes_ahead < LOOKAHEAD_FLOOR) top_up_window(s);
}

std::uint32_t replay_finish(CompressorState& s) {
  return final_block(s);
}

}  // namespace deflate
