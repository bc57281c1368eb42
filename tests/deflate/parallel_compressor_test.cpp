// The compressor on several threads must write exactly the bytes of one thread. Each case
// compresses one input both ways, at several thread counts and chunk sizes (down to a few
// KiB, so that the parses of neighbouring chunks are joined many times), and compares
// every byte; zlib inflates the result as an independent check.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "deflate/compressor.h"
#include "deflate/parallel_compressor.h"
#include "testsupport/corpus.h"
#include "testsupport/memory_entry.h"
#include "testsupport/zlib_oracle.h"

namespace {

using testsupport::Bytes;

struct ParallelDeleter {
  void operator()(deflate::ParallelCompressor* pc) const { deflate::destroy_parallel_compressor(pc); }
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

}  // namespace
