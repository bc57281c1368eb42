// Byte-for-byte agreement with zlib's raw deflate at the same level and memory level 8.
//
// zlib searches, evaluates lazily, builds trees and chooses block forms the way this
// compressor does. It ends blocks at 16383 symbols instead of 32767 and has no early
// end every 4096 symbols, so on inputs that tally fewer than 4096 symbols the whole
// stream must match; on any input the symbols (literals and matches) must match, since
// where a block ends never changes what the match finder finds.
#include <gtest/gtest.h>

#include <memory>

#include "deflate/compressor.h"
#include "deflate_test_support.h"
#include "testsupport/zlib_oracle.h"

namespace deflate_test {
namespace {

using StatePtr = std::unique_ptr<deflate::CompressorState, void (*)(deflate::CompressorState*)>;

StatePtr new_state() {
  return StatePtr(deflate::create_compressor(), deflate::destroy_compressor);
}

using Generator = Bytes (*)(std::size_t, std::uint32_t);

struct DataClass {
  const char* name;
  Generator make;
};

const DataClass kClasses[] = {{"random", random_bytes},
                              {"text", text_bytes},
                              {"binary", binary_bytes},
                              {"source", source_bytes}};

TEST(ZlibEquivalence, EverySizeBelow4096BytesAtLevel8) {
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  for (const DataClass& c : kClasses) {
    const Bytes data = c.make(4095, 21);
    for (std::size_t size = 0; size <= data.size(); ++size) {
      const std::span<const std::uint8_t> input(data.data(), size);
      const Compressed r = compress(*state, input);
      ASSERT_EQ(r.stream, testsupport::raw_deflate(input, 8)) << c.name << ", " << size << " bytes";
      ASSERT_EQ(r.outcome.compressed_size, r.stream.size());
      ASSERT_FALSE(r.outcome.check_failed);
    }
  }
}

TEST(ZlibEquivalence, OtherValidLevelsOnShortInputs) {
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  for (int level = 1; level <= 7; ++level) {
    SourceOptions options;
    options.level = level;
    for (const DataClass& c : kClasses) {
      const Bytes data = c.make(4095, 22);
      for (std::size_t size = 0; size <= data.size(); size += 97) {
        const std::span<const std::uint8_t> input(data.data(), size);
        const Compressed r = compress(*state, input, options);
        ASSERT_EQ(r.stream, testsupport::raw_deflate(input, level))
            << "level " << level << ", " << c.name << ", " << size << " bytes";
      }
    }
  }
}

TEST(ZlibEquivalence, LongRepetitiveInputsThatSlide) {
  // Long repeats keep the symbol count under 4096 while the window slides many times.
  struct Case {
    std::size_t size;
    std::size_t unit;
  };
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  for (const Case c : {Case{65273, 300}, Case{65274, 300}, Case{65275, 300}, Case{65536, 1000},
                       Case{100000, 2000}, Case{300000, 1}, Case{1000000, 1}, Case{400000, 777},
                       Case{600000, 31}, Case{250000, 3000}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes of " << c.unit << "-byte units");
    const Bytes input = repeated_bytes(c.size, c.unit, static_cast<std::uint32_t>(c.size));
    const Compressed r = compress(*state, input);
    EXPECT_LT(read_tokens(r.stream).size(), 4096u);
    EXPECT_EQ(r.stream, testsupport::raw_deflate(input, 8));
  }
  // Text with long repeated stretches.
  Bytes mixed;
  const Bytes para = text_bytes(2500, 5);
  for (int i = 0; i < 120; ++i) {
    mixed.insert(mixed.end(), para.begin(), para.end());
    mixed.push_back(static_cast<std::uint8_t>('0' + i % 10));
  }
  const Compressed r = compress(*state, mixed);
  EXPECT_LT(read_tokens(r.stream).size(), 4096u);
  EXPECT_EQ(r.stream, testsupport::raw_deflate(mixed, 8));
}

TEST(ZlibEquivalence, SameSymbolsOnLargeInputs) {
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  for (const DataClass& c : kClasses) {
    for (int level : {1, 3, 6, 8}) {
      SCOPED_TRACE(testing::Message() << c.name << ", level " << level);
      const Bytes input = c.make(700000, static_cast<std::uint32_t>(level));
      SourceOptions options;
      options.level = level;
      const Compressed r = compress(*state, input, options);
      EXPECT_EQ(read_tokens(r.stream), read_tokens(testsupport::raw_deflate(input, level)));
    }
  }
}

TEST(ZlibEquivalence, ShortChainsWhoseOnlyMatchIsDeepInTheChain) {
  // Noise of 64 byte values keeps every other chain short (and the blocks coded, so their
  // symbols can be compared). An 8-byte prefix recurs `copies` times: the oldest copy
  // continues like the last one, the others have their second and third bytes changed
  // so that the first three bytes hash alike but fail the walk's first rejection test.
  // So the match is the chain's last candidate (or just out of reach). The lazy loop
  // decides from the first candidate's four links whether to walk: these cross that
  // boundary, end the chain inside it, and put the match in each of its positions.
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  struct Case {
    int copies;        // earlier copies of the prefix; the oldest one continues alike
    std::size_t gap;   // noise bytes after each copy's 40 bytes; the oldest is
                       // copies * (48 + gap) bytes back, MATCH_REACH is 32506
    std::size_t lead;  // noise bytes before the oldest copy
  };
  const Case cases[] = {{1, 100, 10},    {2, 100, 10},     {3, 100, 10},   {4, 100, 10},
                        {5, 100, 10},    {6, 100, 10},     {9, 100, 10},   {4, 8000, 10},
                        {5, 8126, 10},   {2, 16206, 5000}, {3, 20000, 10}, {4, 100, 40000},
                        {5, 100, 70000}, {1, 32458, 10},   {1, 32459, 10}, {2, 16205, 10}};
  for (const Case c : cases) {
    SCOPED_TRACE(testing::Message() << c.copies << " copies, gap " << c.gap << ", lead " << c.lead);
    const auto noise = [](std::size_t size, std::uint32_t seed) {
      Bytes b = random_bytes(size, seed);
      for (auto& v : b)
        v &= 0x3F;
      return b;
    };
    const Bytes prefix = to_bytes("Qz#8v!k@");
    Bytes decoy = prefix;  // ((b1 ^ 1) << 5) ^ (b2 ^ 32) == (b1 << 5) ^ b2
    decoy[1] ^= 1;
    decoy[2] ^= 32;
    const Bytes tail = noise(40, 7);
    std::uint32_t seed = 100;
    Bytes input = noise(c.lead, seed++);
    const auto append = [&input](const Bytes& b) { input.insert(input.end(), b.begin(), b.end()); };
    for (int i = 0; i < c.copies; ++i) {
      append(i == 0 ? prefix : decoy);
      append(i == 0 ? tail : noise(40, seed++));
      append(noise(c.gap, seed++));
    }
    append(prefix);
    append(tail);
    append(noise(300, seed++));
    const Compressed r = compress(*state, input);
    EXPECT_EQ(read_tokens(r.stream), read_tokens(testsupport::raw_deflate(input, 8)));
    EXPECT_FALSE(r.outcome.check_failed);
  }
}

TEST(ZlibEquivalence, CorpusRoundTripsThroughZlibInflate) {
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  const std::size_t sizes[] = {1,     2,     3,     257,   258,   259,   4095,  4096,  4097,
                               32767, 32768, 32769, 65273, 65274, 65275, 65536, 65537, 131072};
  for (const DataClass& c : kClasses) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << size << " bytes");
      const Bytes input = c.make(size, static_cast<std::uint32_t>(size));
      const Compressed r = compress(*state, input);
      EXPECT_EQ(testsupport::raw_inflate(r.stream, input.size()), input);
      EXPECT_EQ(r.outcome.compressed_size, r.stream.size());
      EXPECT_FALSE(r.outcome.check_failed);
    }
  }
  // Several megabytes of mixed content: many slides and many blocks of every form.
  Bytes big;
  for (std::uint32_t i = 0; big.size() < 6'000'000; ++i) {
    const Bytes part = kClasses[i % 4].make(50000 + 37000 * (i % 5), i);
    big.insert(big.end(), part.begin(), part.end());
    const Bytes run(1000 * (i % 7), static_cast<std::uint8_t>(i));
    big.insert(big.end(), run.begin(), run.end());
  }
  const Compressed r = compress(*state, big);
  EXPECT_EQ(testsupport::raw_inflate(r.stream, big.size()), big);
  EXPECT_EQ(r.outcome.compressed_size, r.stream.size());
  EXPECT_FALSE(r.outcome.check_failed);
}

}  // namespace
}  // namespace deflate_test
