// Symbol recording, when a block ends, the choice of block form, and the data type.
#include <gtest/gtest.h>

#include "deflate/block_emit.h"
#include "deflate_test_support.h"
#include "testsupport/zlib_oracle.h"

namespace deflate_test {
namespace {

// Tallies `count` symbols and returns the (1-based) numbers of those that asked for the
// block to end.
std::vector<std::uint32_t> tally_ends(Harness& h, std::uint32_t count, bool matches_too) {
  std::vector<std::uint32_t> ends;
  for (std::uint32_t i = 1; i <= count; ++i) {
    const bool as_match = matches_too && i % 2 == 0;
    if (deflate::ct_tally(h.s, as_match ? 1 : 0, as_match ? 0 : 'a') != 0) ends.push_back(i);
  }
  return ends;
}

TEST(BlockEmit, BlockEndsEarlyOnlyEvery4096SymbolsWhenItLooksCompressed) {
  struct Case {
    const char* name;
    int level;
    std::uint32_t covered;  // input bytes the block covers
    bool matches_too;       // every second symbol a match
    std::uint32_t symbols;
    std::vector<std::uint32_t> ends;
  };
  const std::vector<Case> cases{
      {"compressed literals", 8, 100000, false, 8193, {4096, 8192}},
      {"level 3", 3, 100000, false, 4097, {4096}},
      {"level 2 never estimates", 2, 100000, false, 8193, {}},
      {"output not under half the input", 8, 8193, false, 4097, {}},
      {"output just under half the input", 8, 8194, false, 4097, {4096}},
      {"half of the symbols matches", 8, 100000, true, 8193, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.s.level = c.level;
    h.s.block_origin = 0;
    h.s.cursor = c.covered;
    EXPECT_EQ(tally_ends(h, c.symbols, c.matches_too), c.ends);
  }
}

TEST(BlockEmit, The32767thSymbolEndsTheBlock) {
  Harness h;
  h.s.level = 1;  // no early end
  EXPECT_EQ(tally_ends(h, 32767, true), std::vector<std::uint32_t>{32767});
  EXPECT_EQ(h.s.last_lit, 32767u);
  EXPECT_EQ(h.s.failure_note, nullptr);
}

TEST(BlockEmit, TallyRecordsSymbolsFlagsAndFrequencies) {
  Harness h;
  deflate::ct_tally(h.s, 0, 'x');
  deflate::ct_tally(h.s, 300, 5);  // length 8 at distance 300
  EXPECT_EQ(h.s.lit_buf[0], 'x');
  EXPECT_EQ(h.s.lit_buf[1], 5);
  EXPECT_EQ(h.s.dist_buf[0], 299);
  EXPECT_EQ(h.s.pending_flags, 0b10);
  EXPECT_EQ(h.s.lit_tree['x'].weight(), 1);
  EXPECT_EQ(h.s.lit_tree[257 + 5].weight(), 1);
  EXPECT_EQ(h.s.dist_tree[deflate::d_code(h.s, 299)].weight(), 1);

  deflate::ct_tally(h.s, 32507, 0);  // beyond the farthest distance
  EXPECT_STREQ(h.s.failure_note, "ct_tally: bad match");
}

// n distinct bytes from 144 up cost 9 bits each with fixed codes, so the fixed estimate
// is ceil((9n + 10) / 8) bytes against n + 4 stored.
TEST(BlockEmit, StoredWinsTiesAndFixedWinsWhenCheaper) {
  struct Case {
    std::size_t n;
    BlockType type;
  };
  for (const Case c : {Case{14, BlockType::Fixed}, Case{15, BlockType::Stored},
                       Case{22, BlockType::Stored}, Case{23, BlockType::Stored}}) {
    SCOPED_TRACE(c.n);
    Bytes input(c.n);
    for (std::size_t i = 0; i < c.n; ++i)
      input[i] = static_cast<std::uint8_t>(144 + i);
    const Compressed r = compress(input);
    const auto blocks = read_blocks(r.stream);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].type, c.type);
    EXPECT_EQ(r.stream, testsupport::raw_deflate(input, 8));
  }
}

TEST(BlockEmit, BlockWhoseStartSlidOutIsNeverStored) {
  // No byte repeats a 3-byte string: every block is 32767 literals and is cheapest
  // stored. A block ending by 65273 still has its
  // bytes; from 65274 on the window slides before the block ends, and its bytes are gone.
  struct Case {
    std::size_t size;
    std::vector<BlockType> types;
    std::vector<std::size_t> symbols;
  };
  const BlockType S = BlockType::Stored;
  for (const Case& c :
       {Case{65273, {S, S}, {32767, 32506}}, Case{65274, {S, BlockType::Dynamic}, {32767, 32507}},
        Case{70000, {S, BlockType::Dynamic, S}, {32767, 32767, 4466}}}) {
    SCOPED_TRACE(c.size);
    const Bytes input = unmatchable_bytes(c.size, 11);
    const Compressed r = compress(input);
    const auto blocks = read_blocks(r.stream);
    ASSERT_EQ(blocks.size(), c.types.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].type, c.types[i]) << i;
      EXPECT_EQ(blocks[i].tokens.size(), c.symbols[i]) << i;
      EXPECT_EQ(blocks[i].final, i + 1 == blocks.size()) << i;
    }
    EXPECT_EQ(testsupport::raw_inflate(r.stream, input.size()), input);
    EXPECT_EQ(r.outcome.compressed_size, r.stream.size());
    EXPECT_FALSE(r.outcome.check_failed);
  }
}

TEST(BlockEmit, DataTypeIsDecidedByTheFirstBlock) {
  using deflate::DataType;
  struct Case {
    const char* name;
    Bytes input;
    DataType found;
  };
  const std::vector<Case> cases{
      {"english text", text_bytes(3000, 1), DataType::Text},
      {"random bytes", random_bytes(3000, 1), DataType::Binary},
      {"four text bytes per binary byte", to_bytes(std::string_view("abcd\0", 5)), DataType::Text},
      {"three text bytes per binary byte", to_bytes(std::string_view("abc\x80", 4)),
       DataType::Binary},
      {"bytes 7 and 127 are text, 6 is not", to_bytes("\x07\x7F\x07\x7F\x06"), DataType::Text},
      {"empty input", {}, DataType::Text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compress(c.input).outcome.data_type, c.found);
  }
}

}  // namespace
}  // namespace deflate_test
