// The compressor on several threads must write exactly the bytes of one thread. Each case
// compresses one input both ways, at several thread counts and chunk sizes (down to a few
// KiB, so that the parses of neighbouring chunks are joined many times), and compares
// every byte; zlib inflates the result as an independent check.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "deflate/compressor.h"
#include "deflate/input_ring.h"
#include "deflate/parallel_compressor.h"
#include "testsupport/corpus.h"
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
                 const Bytes& input, int level) {
  testsupport::MemoryEntry entry;
  entry.input = input;
  std::vector<std::uint8_t> transfer(16384);
  const auto r = deflate::compress_entry_parallel(pc, state, &entry, testsupport::ReadFromMemory,
                                                  testsupport::WriteToMemory, transfer, level);
  return {entry.output, r};
}

struct Config {
  std::uint32_t threads;
  std::uint32_t chunk;
  std::uint32_t overlap;
};

void ExpectSameBytes(const Bytes& input, const std::vector<Config>& configs, int level = 8) {
  const Outcome want = OneThread(input, level);
  ASSERT_FALSE(want.result.check_failed);
  for (const Config& c : configs) {
    std::unique_ptr<deflate::ParallelCompressor, ParallelDeleter> pc(
        deflate::create_parallel_compressor({c.threads, c.chunk, c.overlap}));
    ASSERT_NE(pc, nullptr);
    std::unique_ptr<deflate::CompressorState, StateDeleter> state(deflate::create_compressor());
    const Outcome got = Parallel(*pc, *state, input, level);
    SCOPED_TRACE(testing::Message() << "threads " << c.threads << " chunk " << c.chunk
                                    << " overlap " << c.overlap << " size " << input.size());
    EXPECT_FALSE(got.result.check_failed);
    EXPECT_EQ(got.result.compressed_size, want.result.compressed_size);
    EXPECT_EQ(got.result.data_type, want.result.data_type);
    ASSERT_EQ(got.bytes.size(), want.bytes.size());
    EXPECT_TRUE(got.bytes == want.bytes);
  }
}

const std::vector<Config> kConfigs{
    {1, 4096, 1024}, {2, 4096, 1024}, {3, 8192, 2048}, {8, 4096, 1024}, {2, 65536, 16384},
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

// A source that ends the input at the first read that would pass `limit`, dropping that
// read, as the writer's source does at the 4 GiB an entry may hold: the input ends after
// the same bytes on one thread and in chunks.
struct CappedSource {
  const Bytes* input;
  std::size_t position;
  std::size_t limit;
  bool ended;
  Bytes output;
};

std::uint32_t ReadCapped(void* owner, std::uint8_t* buffer, std::uint32_t max_count) {
  auto* c = static_cast<CappedSource*>(owner);
  const std::size_t n = std::min<std::size_t>(max_count, c->input->size() - c->position);
  if (c->ended || c->position + n > c->limit) {
    c->ended = true;
    return 0;
  }
  std::copy_n(c->input->begin() + static_cast<std::ptrdiff_t>(c->position), n, buffer);
  c->position += n;
  return static_cast<std::uint32_t>(n);
}

std::uint32_t WriteCapped(void* owner, std::uint8_t* buffer, std::uint32_t* count) {
  auto* c = static_cast<CappedSource*>(owner);
  c->output.insert(c->output.end(), buffer, buffer + *count);
  *count = 0;
  return 0;
}

TEST(ParallelCompressorTest, SourceThatDropsTheReadPastALimit) {
  const Bytes input = testsupport::make(testsupport::Kind::Mixed, 400000, 12);
  std::vector<std::uint8_t> transfer(16384);
  for (const std::size_t limit : {200000u, 131072u, 131073u, 70000u}) {
    SCOPED_TRACE(limit);
    std::unique_ptr<deflate::CompressorState, StateDeleter> state(deflate::create_compressor());
    CappedSource one{&input, 0, limit, false, {}};
    deflate::compress_entry(*state, &one, ReadCapped, WriteCapped, transfer, 8);
    std::unique_ptr<deflate::ParallelCompressor, ParallelDeleter> pc(
        deflate::create_parallel_compressor({2, 16384, 4096}));
    ASSERT_NE(pc, nullptr);
    CappedSource many{&input, 0, limit, false, {}};
    deflate::compress_entry_parallel(*pc, *state, &many, ReadCapped, WriteCapped, transfer, 8);
    EXPECT_EQ(many.position, one.position);
    EXPECT_TRUE(many.output == one.output);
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
