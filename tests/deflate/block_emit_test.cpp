// Symbol recording, when a block ends, the choice of block form, and the data type.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "deflate/block_emit.h"
#include "deflate/block_job.h"
#include "deflate_test_support.h"
#include "testsupport/zlib_oracle.h"

namespace deflate_test {
namespace {

using deflate::HuffNode;

// Tallies `count` symbols and returns the (1-based) numbers of those that asked for the
// block to end.
std::vector<std::uint32_t> tally_ends(Harness& h, std::uint32_t count, bool matches_too) {
  std::vector<std::uint32_t> ends;
  for (std::uint32_t i = 1; i <= count; ++i) {
    const bool as_match = matches_too && i % 2 == 0;
    if (tally(h, as_match ? 1 : 0, as_match ? 0 : 'a') != 0) ends.push_back(i);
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
    h.s.block.level = c.level;
    h.s.finder.block_origin = 0;
    h.s.finder.cursor = c.covered;
    EXPECT_EQ(tally_ends(h, c.symbols, c.matches_too), c.ends)
        << "the symbols after which the block-end rule ended the block";
  }
}

TEST(BlockEmit, The32767thSymbolEndsTheBlock) {
  Harness h;
  h.s.block.level = 1;  // no early end
  EXPECT_EQ(tally_ends(h, 32767, true), std::vector<std::uint32_t>{32767});
  EXPECT_EQ(h.s.block.last_lit, 32767u);
  EXPECT_EQ(deflate::gather_notes(h.s), nullptr);
}

TEST(BlockEmit, TallyRecordsSymbolsFlagsAndFrequencies) {
  Harness h;
  tally(h, 0, 'x');
  tally(h, 300, 5);  // length 8 at distance 300
  EXPECT_EQ(h.s.block.lit_buf[0], 'x');
  EXPECT_EQ(h.s.block.lit_buf[1], 5);
  EXPECT_EQ(h.s.block.dist_buf[0], 299);
  EXPECT_EQ(h.s.block.pending_flags, 0b10);
  EXPECT_EQ(h.s.block.lit_tree[static_cast<unsigned char>('x')].weight(), 1);
  EXPECT_EQ(h.s.block.lit_tree[257 + 5].weight(), 1);
  EXPECT_EQ(h.s.block.dist_tree[deflate::d_code(h.s.block, 299)].weight(), 1);

  tally(h, 32507, 0);  // beyond the farthest distance
  EXPECT_STREQ(deflate::gather_notes(h.s), "ct_tally: bad match");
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
      EXPECT_EQ(blocks[i].type, c.types[i])
          << "block " << i << ": the window-slide rule slides at cursor 65274 in the input's "
          << "last window and at 65275 before it, and a block whose start slid out is not stored";
      EXPECT_EQ(blocks[i].tokens.size(), c.symbols[i]) << i;
      EXPECT_EQ(blocks[i].final, i + 1 == blocks.size()) << i;
    }
    EXPECT_EQ(testsupport::raw_inflate(r.stream, input.size()), input);
    EXPECT_EQ(r.outcome.compressed_size, r.stream.size());
    EXPECT_FALSE(r.outcome.check_failed);
  }
}

// emit_symbols packs a whole symbol into a 64-bit word and flushes it with one store while
// the buffer has room. Sending the same symbols one emit_bits call at a time must give the
// same bytes, the same hand-overs (the room rule's drains) and the same state afterwards.
// Codes of up to 15 bits with the longest extra bits make matches of 48 bits; buffers
// near the word's size and bits already pending move the flushes across every drain.
TEST(BlockEmit, SymbolsLeaveAsEmitBitsWouldSendThem) {
  std::mt19937 rng(11);
  struct Symbol {
    std::uint32_t dist;  // 0 for a literal
    std::uint32_t lc;
  };
  std::vector<Symbol> symbols;
  for (int i = 0; i < 3000; ++i) {
    if (rng() % 3 == 0) {
      symbols.push_back({0, static_cast<std::uint32_t>(rng() % 256)});
    } else {
      // Favour the ends: lengths 257 and 258, the farthest distances (13 extra bits).
      const std::uint32_t lc = rng() % 2 == 0 ? 254 + rng() % 2 : rng() % 256;
      const std::uint32_t dist = rng() % 2 == 0 ? 32506 - rng() % 8000 : 1 + rng() % 32506;
      symbols.push_back({dist, lc});
    }
  }
  // Arbitrary codes, lengths 1..15 weighted to 15: emit_symbols only looks them up.
  HuffNode lit[deflate::LIT_CODES];
  HuffNode dist[deflate::DIST_CODES];
  const auto fill_tree = [&rng](HuffNode* tree, int count) {
    for (int n = 0; n < count; ++n) {
      const std::uint32_t len = rng() % 2 == 0 ? 15 : 1 + rng() % 15;
      tree[n].length() = static_cast<std::uint16_t>(len);
      tree[n].code() = static_cast<std::uint16_t>(rng() & ((1u << len) - 1));
    }
  };
  fill_tree(lit, deflate::LIT_CODES);
  fill_tree(dist, deflate::DIST_CODES);

  const auto reference = [&](Harness& r) {
    for (const Symbol& sym : symbols) {
      if (sym.dist == 0) {
        deflate::emit_code(r.s.output, static_cast<int>(sym.lc), lit);
        continue;
      }
      const int code = r.s.block.len_map[sym.lc];
      deflate::emit_code(r.s.output, deflate::LITERALS + 1 + code, lit);
      if (deflate::LENGTH_EXTRA[code] != 0)
        deflate::emit_bits(r.s.output, sym.lc - r.s.block.len_base[code],
                           deflate::LENGTH_EXTRA[code]);
      const std::uint32_t d = sym.dist - 1;
      const int dcode = deflate::d_code(r.s.block, d);
      deflate::emit_code(r.s.output, dcode, dist);
      if (deflate::DIST_EXTRA[dcode] != 0)
        deflate::emit_bits(r.s.output, d - r.s.block.dist_base[dcode], deflate::DIST_EXTRA[dcode]);
    }
    deflate::emit_code(r.s.output, deflate::END_BLOCK, lit);
  };

  for (const std::uint32_t size : {2u, 7u, 8u, 9u, 10u, 33u, 16384u}) {
    // Every pending count from 0 to 16 once: one of them ends the block with exactly 16
    // bits pending, which emit_bits keeps rather than writes.
    for (int pending = 0; pending <= 16; ++pending) {
      SCOPED_TRACE(testing::Message() << "buffer " << size << ", pending " << pending);
      Harness h(size), r(size);
      h.s.block.level = 1;  // no early end
      for (const Symbol& sym : symbols)
        tally(h, sym.dist, sym.lc);
      for (Harness* x : {&h, &r}) {
        x->s.output.obuf_used = size / 2;
        for (int left = pending; left > 0; left -= 8)  // emit_bits takes at most 15
          deflate::emit_bits(x->s.output, 0x5A & ((1u << std::min(left, 8)) - 1),
                             std::min(left, 8));
      }
      deflate::emit_symbols(h.s.block, h.s.output, lit, dist);
      reference(r);

      EXPECT_EQ(h.output_calls, r.output_calls);
      EXPECT_EQ(h.out, r.out);
      ASSERT_EQ(h.s.output.obuf_used, r.s.output.obuf_used);
      EXPECT_TRUE(
          std::equal(h.s.output.obuf, h.s.output.obuf + h.s.output.obuf_used, r.s.output.obuf));
      EXPECT_EQ(h.s.output.bit_acc, r.s.output.bit_acc);
      EXPECT_EQ(h.s.output.bit_fill, r.s.output.bit_fill);
      EXPECT_EQ(h.s.output.bits_written, r.s.output.bits_written);
      EXPECT_EQ(deflate::gather_notes(h.s), nullptr);
      EXPECT_EQ(deflate::gather_notes(r.s), nullptr);
    }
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
    EXPECT_EQ(compress(c.input).data_type, c.found);
  }
}

// A block job given more symbols than a block may hold (only after a failed check of the
// chunked coder) must refuse the rest with a note, not write past the state's symbol
// buffers.
TEST(BlockEmit, BlockJobRefusesSymbolsPastTheBlockLimit) {
  Harness h;
  deflate::BlockWork w;
  w.input_bytes = 40000;
  w.level = 8;
  w.last = true;
  w.ended_by_rule = false;
  w.storable = false;
  w.literals.assign(40000, 'a');
  deflate::code_block(h.s.block, w);
  ASSERT_NE(w.failure_note, nullptr);
  EXPECT_STREQ(w.failure_note, "block symbols");
}

}  // namespace
}  // namespace deflate_test
