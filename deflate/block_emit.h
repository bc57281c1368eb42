// Block emission: records each literal and match of the current block, decides when a
// block should end, and sends a finished block in the cheapest of the stored,
// fixed-code and dynamic-code forms.
#pragma once

#include <cstdint>

#include "deflate/compressor_state.h"
#include "deflate/trees.h"

namespace deflate {

// Records a literal (dist 0, lc = the byte) or a match (dist 1..32506, lc = length - 3).
// Returns 1 when the block should end now, else 0.
// Whether the block should end early: few matches, and a rough coded size under half
// the input covered. Asked every EARLY_END_STEP symbols above level 2.
int early_end_due(const CompressorState& s);

// Records a literal (dist 0, lc the byte) or a match (dist its distance, lc its length
// minus 3). Returns 1 when the block should end now. Inline: it runs once per symbol.
inline int ct_tally(CompressorState& s, std::uint32_t dist, std::uint32_t lc) {
  s.lit_buf[s.last_lit++] = static_cast<std::uint8_t>(lc);
  if (dist == 0) {
    ++s.lit_tree[lc].weight();
  } else {
    --dist;
    // d_code covers distances below 32768; masking keeps a bad distance in the table
    // while the check below reports it.
    const int dcode = d_code(s, dist & 0x7FFF);
    record_check(s, (dist & 0xFFFF) < MATCH_REACH && (lc & 0xFFFF) <= 255 && dcode < DIST_CODES,
                 "ct_tally: bad match");
    ++s.lit_tree[LITERALS + 1 + s.len_map[lc & 0xFF]].weight();
    ++s.dist_tree[dcode].weight();
    s.dist_buf[s.last_dist++] = static_cast<std::uint16_t>(dist);
    s.pending_flags |= s.next_flag;
  }
  s.next_flag = static_cast<std::uint8_t>(s.next_flag << 1);

  if ((s.last_lit & 7) == 0) {
    s.match_flags[s.flag_index++] = s.pending_flags;
    s.pending_flags = 0;
    s.next_flag = 1;
  }

  if (s.level > 2 && (s.last_lit % EARLY_END_STEP) == 0 && early_end_due(s) != 0) return 1;
  // One slot of lit_buf stays free: a block never holds 32768 symbols.
  return (s.last_lit == SYMBOL_SLOTS - 1 || s.last_dist == SYMBOL_SLOTS) ? 1 : 0;
}

// Sends the current block. `data` points at the block's first input byte in the window,
// or is null once that byte has slid out (a block without its bytes is never stored).
// `eof` marks the final block. Returns the entry's compressed size so far in bytes.
std::uint32_t emit_block(CompressorState& s, const std::uint8_t* data, std::uint32_t stored_len,
                         int eof);

void emit_symbols(CompressorState& s, const HuffNode* ltree, const HuffNode* dtree);
void detect_data_type(CompressorState& s);

}  // namespace deflate
