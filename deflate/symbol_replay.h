// Coding a parse decided elsewhere: the literals and matches of a parse that ran ahead
// are fed to the block machinery in the very order, and with the very window moves,
// that the lazy loop itself would have made, so blocks end where they would have ended
// and the output is the same.
//
// The lazy loop reaches every position except the inside of a match; at each position
// it reached it tops the window up when fewer than LOOKAHEAD_FLOOR bytes are ahead. A
// literal is coded at the position after it, a match at the position after its first
// byte, and the last byte's literal after the loop. The replay steps the cursor through
// the same positions and tops up at the same ones; the chains are not kept.
#pragma once

#include <cstdint>

#include "deflate/compressor_state.h"

namespace deflate {

// Entry: start_level succeeded on `s`, and the parse's choices before the cursor have been
// replayed. Codes the byte at the cursor as a literal and moves past it.
void replay_literal(CompressorState& s);
// Entry: as replay_literal. Codes a match of `length` bytes from the cursor, `distance`
// back, and moves past it.
void replay_match(CompressorState& s, std::uint32_t distance, std::uint32_t length);
// Entry: every byte of the input has been replayed. Sends the final block; returns the
// entry's compressed size.
std::uint32_t replay_finish(CompressorState& s);

}  // namespace deflate
