// The two decisions of the one-pass loop that the chunked compressor's ordered pass must
// make at exactly the same places: where a block ends, and where the window slides. Each
// is a pure function of the counts it reads, so that the loop (ct_tally, top_up_window)
// and the ordered pass (parallel_compressor.cpp) ask the same question of the same numbers.
#pragma once

#include <algorithm>
#include <cstdint>

#include "deflate/compressor_state.h"

namespace deflate {

// ---- The block-end rule ---------------------------------------------------------------

// What the rule reads of the open block after a symbol was tallied.
struct BlockCounts {
  std::uint32_t symbols;    // symbols in the block, the one just tallied included
  std::uint32_t matches;    // of them, matches
  std::uint32_t dist_bits;  // its matches' distance codes at 5 bits each plus extra bits
  std::uint32_t in_bytes;   // input from the block's first byte to the loop's cursor
};

// Whether blocks of this level may end early (the lazy levels and level 3 do).
constexpr bool ends_early(int level) {
  return level > 2;
}

// The symbol count after `symbols` at which the loop next looks at the block's counts: the
// next multiple of EARLY_END_STEP where blocks may end early, and at the latest the last
// symbol a block can hold.
constexpr std::uint32_t next_block_check(std::uint32_t symbols, bool early) {
  if (!early) return SYMBOL_SLOTS - 1;
  return std::min((symbols / EARLY_END_STEP + 1) * EARLY_END_STEP, SYMBOL_SLOTS - 1);
}

// At a check (c.symbols == next_block_check(c.symbols - 1, early)): whether the block ends.
// It ends when full, or early when fewer than half its symbols are matches and a rough
// coded size (8 bits a symbol plus the distance bits, in whole bytes) is under half the
// input it covers.
constexpr bool block_ends(const BlockCounts& c, bool early) {
  if (c.symbols == SYMBOL_SLOTS - 1) return true;
  const std::uint32_t out = (c.symbols * 8 + c.dist_bits) >> 3;
  return early && c.matches < c.symbols / 2 && out < c.in_bytes / 2;
}

// ---- The window-slide rule ------------------------------------------------------------

// Whether the loop tops the window up with `bytes_ahead` bytes ahead of its cursor.
constexpr bool top_up_due(std::uint32_t bytes_ahead) {
  return bytes_ahead < LOOKAHEAD_FLOOR;
}

// The cursor (a window offset) at which the loop slides a window that holds `held` bytes
// from its first: the first cursor at or past SLIDE_POINT at which it tops up. A window
// filled whole tops up only once fewer than LOOKAHEAD_FLOOR bytes are ahead, one position
// past SLIDE_POINT; a window holding the input's end tops up at every position near it.
constexpr std::uint32_t slide_cursor(std::uint32_t held) {
  return std::max(SLIDE_POINT, held + 1 > LOOKAHEAD_FLOOR ? held + 1 - LOOKAHEAD_FLOOR : 0);
}

}  // namespace deflate
