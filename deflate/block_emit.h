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
int ct_tally(CompressorState& s, std::uint32_t dist, std::uint32_t lc);

// Sends the current block. `data` points at the block's first input byte in the window,
// or is null once that byte has slid out (a block without its bytes is never stored).
// `eof` marks the final block. Returns the entry's compressed size so far in bytes.
std::uint32_t emit_block(CompressorState& s, const std::uint8_t* data, std::uint32_t stored_len,
                         int eof);

void emit_symbols(CompressorState& s, const HuffNode* ltree, const HuffNode* dtree);
void detect_data_type(CompressorState& s);

}  // namespace deflate
