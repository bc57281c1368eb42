// Helpers shared by the compressor tests: one entry compressed from memory with every
// callback recorded, the shared token reader and data generators under short names, and a
// state prepared by hand for the internal operations.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "deflate/compressor.h"
#include "deflate/compressor_state.h"
#include "testsupport/corpus.h"
#include "testsupport/deflate_symbols.h"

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
  deflate::DataType data_type;  // what the state decided the data is
  std::vector<ReadCall> reads;
  std::vector<std::uint32_t> output_calls;  // count of each non-empty write_output call
};

// Compresses `input` as one entry with the given state (reused across calls).
Compressed compress(deflate::CompressorState& state, std::span<const std::uint8_t> input,
                    const SourceOptions& options = {});
// The same with a fresh state.
Compressed compress(std::span<const std::uint8_t> input, const SourceOptions& options = {});

// ---- Reading a stream back ---------------------------------------------------------

using testsupport::Block;
using testsupport::BlockType;
using testsupport::lit;
using testsupport::match;
using testsupport::Token;

// Parses a raw deflate stream into blocks; fails the current test on a malformed one.
std::vector<Block> read_blocks(std::span<const std::uint8_t> stream);
// All tokens of all blocks.
std::vector<Token> read_tokens(std::span<const std::uint8_t> stream);

// ---- Test data ---------------------------------------------------------------------

using testsupport::binary_bytes;
using testsupport::random_bytes;
using testsupport::repeated_bytes;
using testsupport::source_bytes;
using testsupport::text_bytes;
using testsupport::to_bytes;
using testsupport::unmatchable_bytes;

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

// ct_tally on the harness's block coder, with the input the block covers taken from its
// match finder (cursor - block_origin), as the one-pass loop does.
int tally(Harness& h, std::uint32_t dist, std::uint32_t lc);

}  // namespace deflate_test
