// A reader of raw deflate streams written for the tests, independent of the compressor:
// it parses a stream back into its blocks and symbols (literals and matches), so tests can
// compare what our compressor found with what zlib found, symbol for symbol.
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
};

// Parses a raw deflate stream into blocks. Throws std::runtime_error on a malformed
// stream, one that ends early, or bytes after the final block.
std::vector<Block> parse_deflate(std::span<const std::uint8_t> stream);

}  // namespace testsupport
