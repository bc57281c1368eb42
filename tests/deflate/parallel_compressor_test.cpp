// The compressor on several threads must write exactly the bytes of one thread. Each case
// compresses one input both ways, at several thread counts and chunk sizes (down to a few
// KiB, so that the parses of neighbouring chunks are joined many times), and compares
// every byte; zlib inflates the result as an independent check. The block structure cases
// read the one-pass stream back first, to show that their input has the structure named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "deflate/compressor.h"
#include "deflate/input_ring.h"
#include "deflate/parallel_compressor.h"
#include "testsupport/corpus.h"
#include "testsupport/deflate_symbols.h"
#include "testsupport/memory_entry.h"
#include "testsupport/zlib_oracle.h"

namespace {

using testsupport::Bytes;

struct ParallelDeleter {
  void operator()(deflate::ParallelCompressor* pc) const {
    deflate::destroy_parallel_compressor(pc);
  }
};
struct StateDeleter {
  void operator()(deflate::CompressorState* s) const { deflate::destroy_compressor(s); }
};

struct Outcome {
  Bytes bytes;
  deflate::EntryOutcome result;
};

Outcome OneThread(const Bytes& input, int level) {
  std::unique_ptr<deflate::CompressorState, StateDeleter> state(deflate::create_compressor());
  testsupport::MemoryEntry entry;
  entry.input = input;
  std::vector<std::uint8_t> transfer(16384);
  const auto r = deflate::compress_entry(*state, &entry, testsupport::ReadFromMemory,
                                         testsupport::WriteToMemory, transfer, level);
  return {entry.output, r};
}

Outcome Parallel(deflate::ParallelCompressor& pc, deflate::CompressorState& state,
                 const Bytes& input, int level, std::uint64_t expected_size = 0) {
  testsupport::MemoryEntry entry;
  entry.input = input;
  std::vector<std::uint8_t> transfer(16384);
  const auto r = deflate::compress_entry_parallel(pc, state, &entry, testsupport::ReadFromMemory,
                                                  testsupport::WriteToMemory, transfer, level,
                                                  nullptr, expected_size);
  return {entry.output, r};
}

struct Config {
  std::uint32_t threads;
  std::uint32_t chunk;
  std::uint32_t overlap;
  // The expected size told, in eighths of the input's: 0 tells none; 8 the right one, which
  // makes the last round's chunks half as long; others a wrong one, which must not matter.
  std::uint32_t expected_eighths = 0;
};

void ExpectSameBytes(const Bytes& input, const std::vector<Config>& configs, int level = 8) {
  const Outcome want = OneThread(input, level);
  ASSERT_FALSE(want.result.check_failed);
  const auto inflated = testsupport::raw_inflate(want.bytes);
  ASSERT_TRUE(inflated.has_value() && *inflated == input) << "zlib reads back other bytes";
  for (const Config& c : configs) {
    std::unique_ptr<deflate::ParallelCompressor, ParallelDeleter> pc(
        deflate::create_parallel_compressor({c.threads, c.chunk, c.overlap}));
    ASSERT_NE(pc, nullptr);
    std::unique_ptr<deflate::CompressorState, StateDeleter> state(deflate::create_compressor());
    const Outcome got = Parallel(*pc, *state, input, level, input.size() * c.expected_eighths / 8);
    SCOPED_TRACE(testing::Message()
                 << "threads " << c.threads << " chunk " << c.chunk << " overlap " << c.overlap
                 << " size " << input.size() << " expected " << c.expected_eighths << "/8");
    EXPECT_FALSE(got.result.check_failed);
    EXPECT_EQ(got.result.compressed_size, want.result.compressed_size);
    ASSERT_EQ(got.bytes.size(), want.bytes.size());
    EXPECT_TRUE(got.bytes == want.bytes);
  }
}

const std::vector<Config> kConfigs{
    {1, 4096, 1024},   {2, 4096, 1024},    {3, 8192, 2048},     {8, 4096, 1024},
    {2, 65536, 16384}, {8, 8192, 1024, 8}, {3, 16384, 1024, 5}, {2, 16384, 1024, 12},
};

TEST(ParallelCompressorTest, EveryKindMatchesOneThread) {
  for (const testsupport::Kind kind : testsupport::kAllKinds) {
    SCOPED_TRACE(testsupport::kind_name(kind));
    ExpectSameBytes(testsupport::make(kind, 300000, 7), kConfigs);
  }
}

// Sizes around the window's slide point and its size, the chunk size of the small
// configurations and its multiples, and the shortest inputs.
TEST(ParallelCompressorTest, EdgeSizesMatchOneThread) {
  const Bytes text = testsupport::make(testsupport::Kind::Mixed, 140000, 11);
  for (const std::size_t size :
       {0,    1,     2,     3,     261,   262,   263,   4095,  4096,   4097,
        5120, 12288, 65273, 65274, 65275, 65536, 65537, 98304, 131072, 131073}) {
    ExpectSameBytes(Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size)),
                    {{1, 4096, 1024}, {2, 4096, 1024}, {4, 16384, 4096}});
  }
}

// The input's last byte is coded after the loop, where a full block is not ended: a last
// byte that is a block's 32767th symbol (inputs without a repeated 3-byte string of 32767
// and 65534 bytes) must not end that block and add an empty final one.
TEST(ParallelCompressorTest, LastByteOnABlockEndMatchesOneThread) {
  for (const std::size_t size : {32767u, 65534u}) {
    ExpectSameBytes(testsupport::unmatchable_bytes(size, 4),
                    {{2, 4096, 1024}, {3, 8192, 2048}, {2, 32768, 8192}});
  }
}

// ---- Block structure ---------------------------------------------------------------
//
// Where each block ends, whether it may be stored (only while its first byte is still in
// the window) and how its bits join the previous block's at any bit position. Each case
// first reads the one-pass stream back to show that its input has the structure it is
// about, then compares the bytes on 1 to 16 threads.

using testsupport::Block;
using testsupport::BlockType;

// Thread counts 1 to 16, with chunks down to the smallest.
const std::vector<Config> kThreadCounts{{1, 4096, 1024},  {2, 4096, 1024}, {3, 5120, 1280},
                                        {4, 8192, 2048},  {8, 4096, 1024}, {16, 4096, 1024},
                                        {16, 12288, 3072}};

std::vector<Block> OnePassBlocks(const Bytes& input) {
  return testsupport::parse_deflate(OneThread(input, 8).bytes);
}

// Bytes `from` to `from + size` of a stream in which no 3-byte string occurs twice: slices
// that do not overlap never match each other, and a block of noise alone is cheapest stored.
Bytes Noise(std::size_t from, std::size_t size) {
  static const Bytes noise = testsupport::unmatchable_bytes(std::size_t{1} << 20, 21);
  return Bytes(noise.begin() + static_cast<std::ptrdiff_t>(from),
               noise.begin() + static_cast<std::ptrdiff_t>(from + size));
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A run of zeros, then noise. The block holding the run ends early at its first check, 4096
// symbols in, inside the noise: a few hundred matches cover the run, so the block's coded
// size is far below half its input. One more zero moves that end on by one byte (by none or
// two where the run's last match would be shorter than 3 bytes).
Bytes ZerosThenNoise(std::size_t zeros, std::size_t noise) {
  return Concat({Bytes(zeros, 0), Noise(0, noise)});
}

// The n at which measure(make(n)) equals target, searched from `guess` for a measure that
// grows with n by steps of 0, 1 or 2; 0 when the search misses (a step of 2 skipped it).
template <class Make, class Measure>
std::size_t SearchLength(std::size_t guess, std::uint64_t target, Make make, Measure measure) {
  std::size_t n = guess;
  for (int attempt = 0; attempt < 12; ++attempt) {
    const std::uint64_t got = measure(make(n));
    if (got == target) return n;
    if (got < target) {
      n += static_cast<std::size_t>(target - got);
    } else {
      n -= static_cast<std::size_t>(got - target);
    }
  }
  return 0;
}

// The ZerosThenNoise run whose early block end is at input offset `end`.
std::size_t RunForEarlyEnd(std::uint64_t end, std::size_t noise) {
  return SearchLength(
      static_cast<std::size_t>(end - 4000), end,
      [noise](std::size_t zeros) { return ZerosThenNoise(zeros, noise); },
      [](const Bytes& input) { return OnePassBlocks(input).front().input_end; });
}

std::size_t MatchCount(const Block& b) {
  return static_cast<std::size_t>(std::count_if(b.tokens.begin(), b.tokens.end(),
                                                [](const auto& t) { return t.distance != 0; }));
}

// A block that a stored block would have written in fewer bits: a 3-bit header, at most 7
// bits to the byte edge, the 4 length bytes and the bytes themselves.
bool StoringIsShorter(const Block& b) {
  return 8 * (b.input_size() + 5) < b.bit_size();
}

// Stored blocks whose 3-bit header begins at each of the 8 bit positions of a byte. Each
// segment, a run of zeros and then noise, gives a compressed block that ends early in the
// noise and then a block of noise alone, stored, after bits whose count the run's length
// sets; the run lengths are searched until every position occurs.
TEST(ParallelCompressorTest, StoredBlocksAtEveryBitOffsetMatchOneThread) {
  constexpr std::size_t kSegmentNoise = 40000;
  Bytes input;
  std::set<std::uint64_t> positions;
  std::size_t noise_from = 0;
  for (std::size_t zeros = 9000; positions.size() < 8 && zeros < 12000; zeros += 61) {
    Bytes candidate = Concat({input, Bytes(zeros, 0), Noise(noise_from, kSegmentNoise)});
    std::set<std::uint64_t> found;
    for (const Block& b : OnePassBlocks(candidate)) {
      if (b.type == BlockType::Stored) found.insert(b.start_bit % 8);
    }
    if (found.size() > positions.size()) {
      input = std::move(candidate);
      positions = found;
      noise_from += kSegmentNoise;
    }
  }
  ASSERT_EQ(positions.size(), 8u) << "the inputs no longer show a stored block at every bit";
  ExpectSameBytes(input, kThreadCounts);
}

// A block of noise is stored only while its first byte is still in the window when it
// ends. The window's upper half moves down once the coding passes offset 65274, so a block
// of noise that starts below 32768 and spans that point is sent compressed although storing
// would be shorter, and one that starts at 32768 is stored. Noise alone makes full blocks
// from offset 0 (the second starts at 32767); a run of zeros before it puts the start
// of a block of noise at any offset. A full block of noise from 32507 ends at 65274 itself:
// the window has not moved yet when the input goes on past 65536 (the reads keep it full,
// so the move is due one position later), and has moved when the input ends within it.
TEST(ParallelCompressorTest, StoredBlockAtTheWindowEdgeMatchesOneThread) {
  struct Case {
    std::uint64_t start;  // where a block of noise begins
    std::size_t size;     // the input's length, or 0 for the zeros and 40000 bytes of noise
    bool stored;          // whether it may be stored
  };
  for (const Case c : {Case{32766, 0, false}, Case{32767, 0, false}, Case{32768, 0, true},
                       Case{32769, 0, true}, Case{32507, 0, true}, Case{32507, 65400, false}}) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.size);
    const std::size_t zeros = RunForEarlyEnd(c.start, 40000);
    ASSERT_NE(zeros, 0u) << "no run of zeros ends a block at the offset";
    Bytes input = ZerosThenNoise(zeros, 40000);
    if (c.size != 0) input.resize(c.size);
    const std::vector<Block> blocks = OnePassBlocks(input);
    ASSERT_GE(blocks.size(), 2u);
    const Block& b = blocks[1];
    ASSERT_EQ(b.input_start, c.start);
    ASSERT_EQ(MatchCount(b), 0u);
    ASSERT_GE(b.input_end, 65274u) << "the block ends before the window moves";
    if (c.stored) {
      ASSERT_EQ(b.type, BlockType::Stored);
    } else {
      ASSERT_NE(b.type, BlockType::Stored);
      ASSERT_TRUE(StoringIsShorter(b));
    }
    ExpectSameBytes(input, kThreadCounts);
  }
  const Bytes noise = Noise(0, 140000);
  const std::vector<Block> blocks = OnePassBlocks(noise);
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, BlockType::Stored);
  EXPECT_EQ(blocks[1].input_start, 32767u);
  EXPECT_NE(blocks[1].type, BlockType::Stored);
  EXPECT_TRUE(StoringIsShorter(blocks[1]));
  ExpectSameBytes(noise, kThreadCounts);
}

// The smallest chunk size of at least 4096 that divides `offset`, so that a chunk edge
// falls on it.
std::uint32_t ChunkWithEdgeAt(std::uint64_t offset) {
  for (std::uint64_t chunk = 4096; chunk < offset; ++chunk) {
    if (offset % chunk == 0) return static_cast<std::uint32_t>(chunk);
  }
  return static_cast<std::uint32_t>(offset);
}

// Blocks that end on chunk edges: early ends (at a multiple of 4096 symbols below 32767) and
// full blocks, the input's last block among them. Each case runs at the thread counts above
// and, for every block end, at the chunk size whose edges meet it.
TEST(ParallelCompressorTest, BlockEndsOnChunkEdgesMatchOneThread) {
  const auto early_end = [](const Block& b) {
    return !b.final && b.tokens.size() % 4096 == 0 && b.tokens.size() < 32767;
  };
  // A block of noise, early-ended after a run of zeros at symbol 8192, on a 4096 edge.
  const auto noise_and_zeros = [](std::size_t zeros) {
    return Concat({Noise(100000, 4090), Bytes(zeros, 0), Noise(0, 40000)});
  };
  const std::size_t late_run =
      SearchLength(20000, 5 * 4096 + 8192, noise_and_zeros,
                   [](const Bytes& input) { return OnePassBlocks(input).front().input_end; });
  ASSERT_NE(late_run, 0u);
  const std::size_t early_run = RunForEarlyEnd(3 * 4096, 40000);
  ASSERT_NE(early_run, 0u);

  struct Case {
    const char* name;
    Bytes input;
    std::function<bool(const std::vector<Block>&)> shows;
  };
  const std::vector<Case> cases{
      {"an early end at symbol 4096 on a 4096 edge", ZerosThenNoise(early_run, 40000),
       [&](const std::vector<Block>& blocks) {
         return early_end(blocks[0]) && blocks[0].tokens.size() == 4096 &&
                blocks[0].input_end % 4096 == 0;
       }},
      {"an early end at symbol 8192 on a 4096 edge", noise_and_zeros(late_run),
       [&](const std::vector<Block>& blocks) {
         return early_end(blocks[0]) && blocks[0].tokens.size() == 8192 &&
                blocks[0].input_end % 4096 == 0;
       }},
      {"full blocks, the last byte the last block's 32767th symbol", Noise(0, 4 * 32767),
       [](const std::vector<Block>& blocks) {
         return blocks.size() == 4 && blocks.back().tokens.size() == 32767;
       }},
      {"several blocks, the last ending on a 4096 edge",
       testsupport::make(testsupport::Kind::Mixed, 32 * 4096, 7),
       [](const std::vector<Block>& blocks) { return blocks.size() >= 3; }},
      {"an early end at symbol 28672, the last check before a block is full",
       testsupport::make(testsupport::Kind::Mixed, 300000, 8),
       [&](const std::vector<Block>& blocks) {
         return std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) {
           return early_end(b) && b.tokens.size() == 7 * 4096;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Block> blocks = OnePassBlocks(c.input);
    ASSERT_TRUE(c.shows(blocks)) << "the input no longer shows the case";
    std::vector<Config> configs = kThreadCounts;
    constexpr std::uint32_t kThreads[] = {2, 5, 16, 3, 8};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].input_end < 4096) continue;
      configs.push_back(
          {kThreads[i % std::size(kThreads)], ChunkWithEdgeAt(blocks[i].input_end), 1024});
    }
    ExpectSameBytes(c.input, configs);
  }
}

// What the one-pass coder's early-end estimate says when block b holds its first `symbols`
// tokens: fewer matches than half the symbols, and a rough coded size (8 bits a symbol, 5
// and the distance's extra bits more a match) under half the input covered up to the
// last symbol's first byte.
bool EarlyEndEstimate(const Block& b, std::size_t symbols) {
  std::uint64_t matches = 0;
  std::uint64_t bits = 8 * std::uint64_t{symbols};
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const testsupport::Token& t = b.tokens[i];
    if (t.distance != 0) {
      ++matches;
      bits += 5 + testsupport::distance_extra_bits(t.distance);
    }
    covered += i + 1 < symbols ? testsupport::input_bytes(t) : 1;
  }
  return matches < symbols / 2 && bits / 8 < covered / 2;
}

// The input's last byte is coded after the loop, where no block ends, not even early: when
// its literal is a block's 4096th or 8192nd symbol and the estimate says end, the one-pass
// stream has no empty final block after it. A last symbol that is a match is coded in the
// loop, and then the block does end, early or full, and an empty final block follows.
TEST(ParallelCompressorTest, LastByteOnAnEarlyEndMatchesOneThread) {
  // The early end in a run of zeros then noise at symbol 4096, and in noise, a run and
  // noise at symbol 8192, where the check at 4096 finds too little input covered.
  struct LiteralCase {
    Bytes longer;        // the input and more: shows where the early end falls
    std::size_t symbol;  // the last literal's place in its block
  };
  for (const LiteralCase& c :
       {LiteralCase{ZerosThenNoise(20000, 8000), 4096},
        LiteralCase{Concat({Noise(100000, 4090), Bytes(20000, 0), Noise(0, 8000)}), 8192}}) {
    const Bytes& longer = c.longer;
    const Block first = OnePassBlocks(longer).front();
    ASSERT_FALSE(first.final);
    ASSERT_EQ(first.tokens.size(), c.symbol);
    ASSERT_EQ(first.tokens.back().distance, 0u);
    for (std::size_t check = 4096; check < c.symbol; check += 4096)
      ASSERT_FALSE(EarlyEndEstimate(first, check));
    const std::uint64_t end = first.input_end;
    SCOPED_TRACE(end);
    const Bytes input(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<Block> blocks = OnePassBlocks(input);
    ASSERT_EQ(blocks.size(), 1u) << "the last byte ended a block";
    ASSERT_EQ(blocks[0].tokens.size(), first.tokens.size());
    ASSERT_TRUE(EarlyEndEstimate(blocks[0], blocks[0].tokens.size()));
    // One byte more and the same symbol does end the block.
    const Bytes one_more(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(end + 1));
    const std::vector<Block> ended = OnePassBlocks(one_more);
    ASSERT_EQ(ended.size(), 2u);
    ASSERT_EQ(ended[0].input_end, end);
    ExpectSameBytes(input, kThreadCounts);
    ExpectSameBytes(one_more, kThreadCounts);
  }

  // A last match at symbol 4096 after a run of zeros (an early end), and at symbol 32767
  // after noise with a 12-byte copy from 40 bytes back every 50 bytes (a full block, which
  // compresses too well to be stored and too little to end early): `zeros` zeros, the
  // noise with `copies` copies, `tail` bytes of noise and a last copy.
  const auto ending_in_a_match = [](std::size_t zeros, std::size_t copies, std::size_t tail) {
    Bytes input(zeros, 0);
    const auto append_copy = [&input] {
      const Bytes copy(input.end() - 40, input.end() - 28);
      input.insert(input.end(), copy.begin(), copy.end());
    };
    for (std::size_t i = 0; i < copies; ++i) {
      const Bytes noise = Noise(50 * i, 50);
      input.insert(input.end(), noise.begin(), noise.end());
      append_copy();
    }
    const Bytes noise = Noise(50 * copies, tail);
    input.insert(input.end(), noise.begin(), noise.end());
    append_copy();
    return input;
  };
  const auto symbols = [](const Bytes& input) {
    std::uint64_t count = 0;
    for (const Block& b : OnePassBlocks(input))
      count += b.tokens.size();
    return count;
  };
  struct MatchCase {
    std::size_t zeros;
    std::size_t copies;
    std::uint64_t symbol;  // the last match's place in its block
  };
  for (const MatchCase c : {MatchCase{20000, 0, 4096}, MatchCase{0, 600, 32767}}) {
    SCOPED_TRACE(c.symbol);
    const std::size_t tail = SearchLength(
        1000, c.symbol, [&](std::size_t n) { return ending_in_a_match(c.zeros, c.copies, n); },
        symbols);
    ASSERT_NE(tail, 0u);
    const Bytes input = ending_in_a_match(c.zeros, c.copies, tail);
    const std::vector<Block> blocks = OnePassBlocks(input);
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_NE(blocks[0].type, BlockType::Stored);
    ASSERT_EQ(blocks[0].tokens.size(), c.symbol);
    ASSERT_NE(blocks[0].tokens.back().distance, 0u);
    ASSERT_EQ(blocks[0].input_end, input.size());
    ASSERT_TRUE(blocks[1].tokens.empty());
    ExpectSameBytes(input, kThreadCounts);
  }
}

// Inputs that defeat the parses' meeting or put long matches and runs across every edge.
TEST(ParallelCompressorTest, AdversarialInputsMatchOneThread) {
  Bytes zeros(200000, 0);
  Bytes sparse(200000, 0);
  for (std::size_t i = 4999; i < sparse.size(); i += 5000)
    sparse[i] = 1;
  const Bytes phrases = testsupport::repeated_bytes(200000, 300, 5);
  const Bytes repetitive = testsupport::repetitive_bytes(200000, 6);
  Bytes runs_and_noise;
  const Bytes noise = testsupport::random_bytes(20000, 9);
  for (int round = 0; round < 6; ++round) {
    runs_and_noise.insert(runs_and_noise.end(), 4096 * (round + 1) - 300, 'a');
    runs_and_noise.insert(runs_and_noise.end(), noise.begin(), noise.begin() + 3000 + 700 * round);
  }
  for (const Bytes* input :
       std::vector<const Bytes*>{&zeros, &sparse, &phrases, &repetitive, &runs_and_noise}) {
    ExpectSameBytes(*input, kConfigs);
  }
}

TEST(ParallelCompressorTest, EveryLevelMatchesOneThread) {
  const Bytes input = testsupport::make(testsupport::Kind::Mixed, 200000, 4);
  for (int level = 1; level <= 8; ++level) {
    SCOPED_TRACE(level);
    ExpectSameBytes(input, {{2, 4096, 1024}, {3, 32768, 8192}}, level);
  }
}

// One compressor for entries of every size in turn, as the writer uses it; and proof that
// the cases above take both ways of joining two chunks.
TEST(ParallelCompressorTest, ReusedForManyEntriesAndJoinsBothWays) {
  std::unique_ptr<deflate::ParallelCompressor, ParallelDeleter> pc(
      deflate::create_parallel_compressor({2, 4096, 1024}));
  ASSERT_NE(pc, nullptr);
  std::unique_ptr<deflate::CompressorState, StateDeleter> state(deflate::create_compressor());
  Bytes sparse(100000, 0);
  for (std::size_t i = 4999; i < sparse.size(); i += 5000)
    sparse[i] = 1;
  const std::vector<Bytes> inputs{testsupport::make(testsupport::Kind::Text, 150000, 1), Bytes{},
                                  testsupport::make(testsupport::Kind::Binary, 5000, 2), sparse,
                                  testsupport::make(testsupport::Kind::Source, 70000, 3)};
  for (const Bytes& input : inputs) {
    const Outcome want = OneThread(input, 8);
    const Outcome got = Parallel(*pc, *state, input, 8);
    EXPECT_TRUE(got.bytes == want.bytes) << input.size();
    EXPECT_EQ(got.result.compressed_size, want.result.compressed_size);
  }
  const deflate::ParallelStats stats = deflate::parallel_stats(*pc);
  EXPECT_GT(stats.met, 0u);
  EXPECT_GT(stats.reparsed, 0u);  // runs longer than the overlap
  EXPECT_EQ(stats.met + stats.reparsed, stats.chunk_edges);
}

// Two parses that never meet, where the first stopped holding a match back: the re-parse
// must start with that match, its distance included. A short period with a few changed
// bytes keeps the parses apart over a whole overlap (the case was found by searching such
// inputs; 4 of 180 show it).
TEST(ParallelCompressorTest, ReparseThatStartsWithAHeldMatch) {
  std::mt19937 random(5);
  Bytes base(50);
  for (auto& b : base)
    b = static_cast<std::uint8_t>(random() % 4);
  Bytes input(60000);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = base[i % base.size()];
  for (int change = 0; change < 15; ++change)
    input[random() % input.size()] = static_cast<std::uint8_t>(random());
  std::unique_ptr<deflate::ParallelCompressor, ParallelDeleter> pc(
      deflate::create_parallel_compressor({2, 4096, 1024}));
  ASSERT_NE(pc, nullptr);
  std::unique_ptr<deflate::CompressorState, StateDeleter> state(deflate::create_compressor());
  const Outcome want = OneThread(input, 8);
  const Outcome got = Parallel(*pc, *state, input, 8);
  ASSERT_GT(deflate::parallel_stats(*pc).reparsed_held, 0u) << "the input no longer shows the case";
  EXPECT_TRUE(got.bytes == want.bytes)
      << "a re-parse after two parses that did not meet lost the held match it starts with";
  EXPECT_FALSE(got.result.check_failed);
}

TEST(ParallelCompressorTest, OutputInflatesWithZlib) {
  const Bytes input = testsupport::make(testsupport::Kind::Mixed, 400000, 8);
  std::unique_ptr<deflate::ParallelCompressor, ParallelDeleter> pc(
      deflate::create_parallel_compressor({3, 16384, 2048}));
  ASSERT_NE(pc, nullptr);
  std::unique_ptr<deflate::CompressorState, StateDeleter> state(deflate::create_compressor());
  const Outcome got = Parallel(*pc, *state, input, 8);
  const auto inflated = testsupport::raw_inflate(got.bytes);
  ASSERT_TRUE(inflated.has_value());
  EXPECT_TRUE(*inflated == input);
}

// A source that ends the input at the first read that would pass `limit`, as the writer's
// source does at the 4 GiB an entry may hold: of that read it delivers only the bytes before
// the last multiple of READ_PIECE at or below the limit. It notes where each read that
// delivered bytes ended.
struct CappedSource {
  const Bytes* input;
  std::size_t position;
  std::size_t limit;
  bool ended;
  Bytes output;
  std::vector<std::size_t> read_ends;
};

std::uint32_t ReadCapped(void* owner, std::uint8_t* buffer, std::uint32_t max_count) {
  auto* c = static_cast<CappedSource*>(owner);
  if (c->ended) return 0;
  std::size_t n = std::min<std::size_t>(max_count, c->input->size() - c->position);
  if (c->position + n > c->limit) {
    c->ended = true;
    const std::size_t kept = c->limit / deflate::READ_PIECE * deflate::READ_PIECE;
    n = kept > c->position ? kept - c->position : 0;
  }
  std::copy_n(c->input->begin() + static_cast<std::ptrdiff_t>(c->position), n, buffer);
  c->position += n;
  if (n != 0) c->read_ends.push_back(c->position);
  return static_cast<std::uint32_t>(n);
}

std::uint32_t WriteCapped(void* owner, std::uint8_t* buffer, std::uint32_t* count) {
  auto* c = static_cast<CappedSource*>(owner);
  c->output.insert(c->output.end(), buffer, buffer + *count);
  *count = 0;
  return 0;
}

// The input ends after the same bytes on one thread and in chunks, whatever the limit: below
// one piece, inside the first window, on a piece's end and past it, inside a run the ring
// pulls in one read, and none. In chunks every read but the one that meets the input's end
// ends on a piece, and with chunks of several pieces a read takes at least a chunk.
TEST(ParallelCompressorTest, SourceThatDropsTheReadPastALimit) {
  const Bytes input = testsupport::make(testsupport::Kind::Mixed, 700000, 12);
  std::vector<std::uint8_t> transfer(16384);
  const std::vector<Config> configs{{2, 16384, 4096}, {3, deflate::DEFAULT_CHUNK_SIZE, 8192}};
  for (const std::size_t limit :
       {std::size_t{20000}, std::size_t{40000}, std::size_t{70000}, std::size_t{131072},
        std::size_t{131073}, std::size_t{200000}, std::size_t{500000}, input.size()}) {
    SCOPED_TRACE(limit);
    std::unique_ptr<deflate::CompressorState, StateDeleter> state(deflate::create_compressor());
    CappedSource one{&input, 0, limit, false, {}, {}};
    deflate::compress_entry(*state, &one, ReadCapped, WriteCapped, transfer, 8);
    for (const Config& c : configs) {
      SCOPED_TRACE(c.chunk);
      std::unique_ptr<deflate::ParallelCompressor, ParallelDeleter> pc(
          deflate::create_parallel_compressor({c.threads, c.chunk, c.overlap}));
      ASSERT_NE(pc, nullptr);
      CappedSource many{&input, 0, limit, false, {}, {}};
      deflate::compress_entry_parallel(*pc, *state, &many, ReadCapped, WriteCapped, transfer, 8);
      EXPECT_EQ(many.position, one.position);
      EXPECT_TRUE(many.output == one.output);
      std::size_t longest = 0;
      for (std::size_t i = 0; i < many.read_ends.size(); ++i) {
        if (i + 1 < many.read_ends.size() || many.position != input.size()) {
          EXPECT_EQ(many.read_ends[i] % deflate::READ_PIECE, 0u) << "read " << i;
        }
        longest = std::max(longest, many.read_ends[i] - (i == 0 ? 0 : many.read_ends[i - 1]));
      }
      if (c.chunk > deflate::READ_PIECE && many.position > 2 * c.chunk) {
        EXPECT_GE(longest, c.chunk);
      }
    }
  }
}

// The digest's chunks cover the input once, in order, on every path: in chunks of a few
// pieces and of less than one, on one thread and several, at a level the chunks serve and
// at one that goes to one thread, for sizes on either side of a chunk's end. zlib's CRC-32
// and its combination are the digest; the whole input's CRC is the answer.
struct DigestedMemory {
  testsupport::MemoryEntry entry;
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
};

std::uint32_t ReadDigested(void* owner, std::uint8_t* buffer, std::uint32_t max_count) {
  return testsupport::ReadFromMemory(&static_cast<DigestedMemory*>(owner)->entry, buffer,
                                     max_count);
}

std::uint32_t WriteDigested(void* owner, std::uint8_t* buffer, std::uint32_t* count) {
  return testsupport::WriteToMemory(&static_cast<DigestedMemory*>(owner)->entry, buffer, count);
}

TEST(ParallelCompressorTest, ChunkDigestsCoverTheInputInOrder) {
  const deflate::ChunkDigest digest{
      [](std::uint32_t value, const std::uint8_t* bytes, std::size_t count) {
        return testsupport::zlib_crc32({bytes, count}, value);
      },
      0,
      [](void* owner, std::uint32_t value, std::uint64_t length) {
        auto* d = static_cast<DigestedMemory*>(owner);
        d->crc = testsupport::zlib_crc32_combine(d->crc, value, length);
        d->length += length;
      }};
  const Bytes mixed = testsupport::make(testsupport::Kind::Mixed, 600000, 14);
  for (const Config& c : std::vector<Config>{
           {1, 65536, 16384}, {3, 65536, 16384}, {2, 4096, 1024}, {3, 16384, 1024, 8}}) {
    std::unique_ptr<deflate::ParallelCompressor, ParallelDeleter> pc(
        deflate::create_parallel_compressor({c.threads, c.chunk, c.overlap}));
    ASSERT_NE(pc, nullptr);
    std::unique_ptr<deflate::CompressorState, StateDeleter> state(deflate::create_compressor());
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{c.chunk - 1}, std::size_t{c.chunk},
          std::size_t{c.chunk + 1}, std::size_t{5 * c.chunk + 7}, mixed.size()}) {
      for (const int level : {8, 2}) {
        SCOPED_TRACE(testing::Message() << "threads " << c.threads << " chunk " << c.chunk
                                        << " size " << size << " level " << level);
        const Bytes input(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(size));
        DigestedMemory d;
        d.entry.input = input;
        std::vector<std::uint8_t> transfer(16384);
        const deflate::EntryOutcome r =
            deflate::compress_entry_parallel(*pc, *state, &d, ReadDigested, WriteDigested, transfer,
                                             level, &digest, size * c.expected_eighths / 8);
        EXPECT_FALSE(r.check_failed);
        EXPECT_EQ(d.length, size);
        EXPECT_EQ(d.crc, testsupport::zlib_crc32(input));
        EXPECT_TRUE(d.entry.output == OneThread(input, level).bytes);
      }
    }
  }
}

// The ring refuses a pull that would fill a slot still in use: below the low-water mark's
// reach it pulls whole pieces, past it nothing more, and the bytes in use stay as they were.
TEST(InputRingTest, PullsStopAtTheLowWaterMark) {
  const Bytes input = testsupport::make(testsupport::Kind::Text, 400000, 3);
  testsupport::MemoryEntry entry;
  entry.input = input;
  deflate::InputRing ring(4 * deflate::InputRing::PIECE);
  ring.reset(&entry, testsupport::ReadFromMemory);
  EXPECT_TRUE(ring.has_room_for(ring.size()));
  EXPECT_FALSE(ring.has_room_for(ring.size() + 1));
  EXPECT_TRUE(ring.pull_until(ring.size()));
  EXPECT_FALSE(ring.pull_until(ring.size() + 1)) << "a pull overwrote bytes still in use";
  EXPECT_EQ(ring.stored_end(), ring.size());
  ring.release_before(deflate::InputRing::PIECE + 10);
  EXPECT_TRUE(ring.has_room_for(ring.size() + deflate::InputRing::PIECE));
  EXPECT_FALSE(ring.has_room_for(ring.size() + deflate::InputRing::PIECE + 11));
  EXPECT_TRUE(ring.pull_until(ring.size() + 1));
  EXPECT_EQ(ring.stored_end(), ring.size() + deflate::InputRing::PIECE);
  Bytes kept(ring.size() - deflate::InputRing::PIECE);
  ring.copy_out(deflate::InputRing::PIECE + 10, kept.data(), kept.size() - 10);
  EXPECT_TRUE(
      std::equal(kept.begin(), kept.end() - 10, input.begin() + deflate::InputRing::PIECE + 10));
}

TEST(ParallelCompressorTest, RejectsSettingsOutOfRange) {
  for (const deflate::ParallelSettings& bad :
       std::vector<deflate::ParallelSettings>{{0, 65536, 4096}, {2, 65536, 512}, {2, 4095, 1024}}) {
    EXPECT_EQ(deflate::create_parallel_compressor(bad), nullptr);
  }
}

}  // namespace
