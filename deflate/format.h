// Constants of the raw deflate format (RFC 1951): match limits, the three alphabets,
// code length limits, the block types, and the extra-bit and send-order tables. They
// hold for any deflate encoder; how this compressor sizes its own window, hash and
// buffers is in compressor_state.h.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace deflate {

// ---- Matches -----------------------------------------------------------------------

inline constexpr std::uint32_t MIN_MATCH = 3;    // shortest match a length code can send
inline constexpr std::uint32_t MAX_MATCH = 258;  // longest match

// ---- Alphabets ---------------------------------------------------------------------

inline constexpr int LITERALS = 256;     // literal bytes 0..255
inline constexpr int END_BLOCK = 256;    // the literal/length symbol that ends a block
inline constexpr int LENGTH_CODES = 29;  // symbols 257..285
inline constexpr int LIT_CODES = LITERALS + 1 + LENGTH_CODES;  // 286 literal/length symbols
inline constexpr int DIST_CODES = 30;
inline constexpr int BL_CODES = 19;          // the alphabet that sends code lengths
inline constexpr int FIXED_LIT_CODES = 288;  // the fixed code also defines 286 and 287
inline constexpr int MAX_BITS = 15;          // longest literal/length or distance code
inline constexpr int MAX_BL_BITS = 7;        // longest code-length code

// Repeat codes of the code-length alphabet.
inline constexpr int REP_3_6 = 16;      // the previous length 3..6 times (2 extra bits)
inline constexpr int REPZ_3_10 = 17;    // length 0 3..10 times (3 extra bits)
inline constexpr int REPZ_11_138 = 18;  // length 0 11..138 times (7 extra bits)

// ---- Blocks ------------------------------------------------------------------------

// Block types, sent in the two bits after a block's final-block bit.
inline constexpr int STORED_BLOCK = 0;
inline constexpr int FIXED_BLOCK = 1;
inline constexpr int DYNAMIC_BLOCK = 2;
inline constexpr std::uint32_t BLOCK_HEADER_BITS = 3;  // final-block bit and type
inline constexpr std::uint32_t STORED_LEN_BYTES = 4;   // a stored block's LEN and NLEN

// ---- Tables ------------------------------------------------------------------------

// Extra bits of the length codes 257..285.
inline constexpr std::array<std::int32_t, LENGTH_CODES> LENGTH_EXTRA{
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Extra bits of the distance codes 0..29.
inline constexpr std::array<std::int32_t, DIST_CODES> DIST_EXTRA{
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Extra bits of the distance code of a distance (1..32768) without the code: every code
// from 4 on covers a power of two of distances, so they follow from the distance's bit
// length.
constexpr std::uint32_t distance_extra_bits(std::uint32_t distance) {
  const auto width = static_cast<std::uint32_t>(std::bit_width(distance - 1));
  return width > 2 ? width - 2 : 0;
}
static_assert([] {
  std::uint32_t distance = 1;  // the first distance of each code in turn
  for (const std::int32_t extra : DIST_EXTRA) {
    const std::uint32_t count = 1u << extra;
    for (std::uint32_t d = distance; d < distance + count; ++d) {
      if (distance_extra_bits(d) != static_cast<std::uint32_t>(extra)) return false;
    }
    distance += count;
  }
  return distance == 32769;
}());

// Extra bits of the code-length codes 0..18.
inline constexpr std::array<std::int32_t, BL_CODES> BL_EXTRA{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which a dynamic block sends the code-length code lengths.
inline constexpr std::array<std::uint8_t, BL_CODES> BL_SEND_ORDER{
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace deflate
