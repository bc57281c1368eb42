// A reader of raw deflate streams written for the tests, independent of the compressor:
// it parses a stream back into its blocks and symbols (literals and matches), so tests can
// compare what our compressor found with what zlib found, symbol for symbol, and see where
// each block lies in the stream and in the input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace testsupport {

enum class BlockType { Stored = 0, Fixed = 1, Dynamic = 2 };

struct Token {
  std::uint32_t distance;  // 0 for a literal
  std::uint32_t value;     // the literal byte, or the match length

  bool operator==(const Token&) const = default;
};

inline Token lit(std::uint8_t byte) {
  return {0, byte};
}
inline Token match(std::uint32_t distance, std::uint32_t length) {
  return {distance, length};
}

struct Block {
  BlockType type;
  bool final;
  std::vector<Token> tokens;  // for a stored block: one literal per byte
  std::uint64_t start_bit;    // where the block's 3-bit header begins in the stream
  std::uint64_t end_bit;      // just past its end-of-block code, or past a stored payload
  std::uint64_t input_start;  // the first input offset the block codes
  std::uint64_t input_end;    // one past the last

  std::uint64_t input_size() const { return input_end - input_start; }
  std::uint64_t bit_size() const { return end_bit - start_bit; }
};

// The input bytes a token codes: 1 for a literal, the length of a match.
inline std::uint32_t input_bytes(const Token& t) {
  return t.distance == 0 ? 1 : t.value;
}

// The count of extra bits that follow the code of a match distance (1..32768).
std::uint32_t distance_extra_bits(std::uint32_t distance);

// Parses a raw deflate stream into blocks. Throws std::runtime_error on a malformed
// stream, one that ends early, or bytes after the final block.
std::vector<Block> parse_deflate(std::span<const std::uint8_t> stream);

}  // namespace testsupport
