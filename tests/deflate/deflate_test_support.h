// Helpers shared by the compressor tests: an owner that feeds an entry from memory and
// collects the output, a token reader that parses a raw deflate stream back into its
// blocks and symbols, and generators for test data.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "deflate/compressor.h"
#include "deflate/compressor_state.h"

namespace deflate_test {

using Bytes = std::vector<std::uint8_t>;

// One call of the input callback, with the match finder's position at that moment.
struct ReadCall {
  std::uint32_t cursor;
  std::uint32_t bytes_ahead;
  std::uint32_t asked;
  std::uint32_t returned;
};

struct SourceOptions {
  std::uint32_t chunk = 0;               // largest count per call; 0 = as much as asked
  std::uint32_t end_value = 0;           // what the source returns at the end: 0 or 0xFFFFFFFF
  int level = deflate::MAX_VALID_LEVEL;  // the level the zip writer uses
  std::uint32_t output_buffer_size = 16384;
};

struct Compressed {
  Bytes stream;  // every byte handed to write_output, in order
  deflate::EntryOutcome outcome;
  const char* failure_note;
  std::vector<ReadCall> reads;
  std::vector<std::uint32_t> output_calls;  // count of each non-empty write_output call
};

// Compresses `input` as one entry with the given state (reused across calls).
Compressed compress(deflate::CompressorState& state, std::span<const std::uint8_t> input,
                    const SourceOptions& options = {});
// The same with a fresh state.
Compressed compress(std::span<const std::uint8_t> input, const SourceOptions& options = {});

// ---- Reading a stream back ---------------------------------------------------------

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

// Parses a raw deflate stream into blocks; fails the current test on a malformed one.
std::vector<Block> read_blocks(std::span<const std::uint8_t> stream);
// All tokens of all blocks.
std::vector<Token> read_tokens(std::span<const std::uint8_t> stream);

// ---- Test data ---------------------------------------------------------------------

Bytes to_bytes(std::string_view text);
Bytes random_bytes(std::size_t size, std::uint32_t seed);
// English-like words separated by spaces and line feeds.
Bytes text_bytes(std::size_t size, std::uint32_t seed);
// Structured binary: little-endian records with small counters, flags and some noise.
Bytes binary_bytes(std::size_t size, std::uint32_t seed);
// C++-like source lines.
Bytes source_bytes(std::size_t size, std::uint32_t seed);
// Random-looking bytes in which no 3-byte string occurs twice: no matches at all, and
// about 8 bits of entropy per byte.
Bytes unmatchable_bytes(std::size_t size, std::uint32_t seed);
// `unit` random bytes repeated to `size` bytes.
Bytes repeated_bytes(std::size_t size, std::size_t unit, std::uint32_t seed);

}  // namespace deflate_test

namespace deflate_test {

// A state prepared by hand for tests of the internal operations: level 8, output into
// a buffer of the given size, every write_output call recorded (empty ones too).
class Harness {
 public:
  explicit Harness(std::uint32_t buffer_size = 16384);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  deflate::CompressorState& s;
  Bytes out;                                // bytes handed over so far
  std::vector<std::uint32_t> output_calls;  // the count of every call, 0 included

 private:
  Bytes buffer_;
};

}  // namespace deflate_test
