// The compressor's thresholds, each exercised on both sides of its boundary and checked
// against an independent party: zlib's raw deflate byte for byte where the two must agree
// (fewer than 4096 symbols), zlib's inflate, and a stream parser that knows nothing of the
// compressor. The thresholds: the far-short-match distance, the per-level search limits
// (chain budget, good-enough length, lazy limit, stop length), the 32767-symbol block end
// and the early end every 4096 symbols.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <random>

#include "deflate/compressor.h"
#include "deflate_test_support.h"
#include "testsupport/zlib_oracle.h"

namespace deflate_test {
namespace {

constexpr int kFirstLazyLevel = 4;  // levels 1-3 take matches greedily
constexpr std::uint32_t kSymbolsPerBlock = 32767;
constexpr std::uint32_t kEarlyEndStep = 4096;

using StatePtr = std::unique_ptr<deflate::CompressorState, void (*)(deflate::CompressorState*)>;

StatePtr new_state() {
  return StatePtr(deflate::create_compressor(), deflate::destroy_compressor);
}

// Compresses at `level` and requires the very bytes zlib writes, after checking that the
// input tallies fewer than 4096 symbols (where both must end blocks at the same places).
void expect_same_as_zlib(deflate::CompressorState& state, const Bytes& input, int level,
                         const std::string& what) {
  SourceOptions options;
  options.level = level;
  const Compressed r = compress(state, input, options);
  const Bytes reference = testsupport::raw_deflate(input, level);
  ASSERT_LT(read_tokens(reference).size(), kEarlyEndStep) << what << ": fixture too long";
  EXPECT_EQ(r.stream, reference) << what << ", level " << level << ": stream differs from zlib's ("
                                 << r.stream.size() << " bytes against " << reference.size() << ")";
  EXPECT_FALSE(r.outcome.check_failed) << what << ", level " << level;
}

// "#abc", a run of one byte that shares no string with "abc", then "abc?", so that the
// only earlier occurrence of the 3-byte string "abc" is `distance` bytes back.
Bytes far_short_match(std::uint32_t distance) {
  Bytes input = to_bytes("#abc");
  input.insert(input.end(), distance - 3, 'z');
  for (char c : std::string("abc?"))
    input.push_back(static_cast<std::uint8_t>(c));
  return input;
}

TEST(Thresholds, FarShortMatchDistanceAgreesWithZlibAroundTheLimit) {
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  for (const std::uint32_t distance : {4094u, 4095u, 4096u, 4097u, 4098u, 32506u}) {
    const Bytes input = far_short_match(distance);
    for (int level = 1; level <= 8; ++level) {
      expect_same_as_zlib(*state, input, level,
                          "3-byte match " + std::to_string(distance) + " bytes back");
    }
  }
}

// Units "XYZ" + two code bytes unique to the unit, `depth` + 1 of them, then "XYZ" and the
// codes of the first two units: the one long match lies `depth` + 1 candidates down the
// hash chain of "XYZ", behind `depth` candidates of 3 or 4 bytes.
Bytes chain_depth(std::uint32_t depth) {
  Bytes input;
  auto unit = [&input](std::uint32_t i) {
    for (char c : std::string("XYZ"))
      input.push_back(static_cast<std::uint8_t>(c));
    input.push_back(static_cast<std::uint8_t>(0x80 + (i >> 6)));
    input.push_back(static_cast<std::uint8_t>(0xC0 + (i & 0x3F)));
  };
  for (std::uint32_t i = 0; i <= depth; ++i)
    unit(i);
  unit(0);
  unit(1);
  input.push_back('!');
  return input;
}

TEST(Thresholds, ChainBudgetOfEveryLevelAgreesWithZlib) {
  // Every level's chain budget (4, 8, 32, 16, 32, 128, 256, 1024), and a quarter of each
  // (the budget once a match is good enough), each from two below to two above.
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  for (const std::uint32_t budget : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 1024u}) {
    for (std::uint32_t depth = budget > 2 ? budget - 2 : 0; depth <= budget + 2; ++depth) {
      const Bytes input = chain_depth(depth);
      for (int level = 1; level <= 8; ++level) {
        expect_same_as_zlib(*state, input, level,
                            "long match " + std::to_string(depth + 1) + " candidates down");
      }
    }
  }
}

// Match lengths next to every level's good-enough length, lazy limit and stop length.
constexpr std::uint32_t kEdgeLengths[] = {3,  4,  5,  6,  7,   8,   9,   15,  16,  17,
                                          31, 32, 33, 63, 127, 128, 129, 256, 257, 258};

// Pieces of one sequence in which no 3-byte string occurs twice, so that the only matches
// are the ones a fixture plants.
class Pieces {
 public:
  explicit Pieces(std::uint32_t seed) : bytes_(unmatchable_bytes(4000, seed)) {}
  Bytes next(std::size_t size) {
    Bytes out(bytes_.begin() + used_, bytes_.begin() + used_ + size);
    used_ += size;
    return out;
  }

 private:
  Bytes bytes_;
  std::size_t used_ = 0;
};

void append(Bytes& out, const Bytes& part, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  out.insert(out.end(), part.begin() + from, part.begin() + std::min(to, part.size()));
}

// A string whose match at one position is `length` bytes and one byte later 258 bytes (is
// the next position searched?), followed by a string found only inside that first match
// (were the strings of the match inserted?).
Bytes lazy_edge(std::uint32_t length) {
  Pieces p(length);
  const Bytes a = p.next(length);
  const Bytes b = p.next(258);
  Bytes input{'#'};  // position 0 is never a match source
  append(input, a);
  input.push_back('q');
  append(input, p.next(20));
  input.push_back('x');
  append(input, a, 1);
  append(input, b);
  append(input, p.next(20));
  append(input, a);
  append(input, b);
  append(input, p.next(20));
  append(input, a, 1);
  append(input, b, 0, 10);
  input.push_back('!');
  return input;
}

// A string with two earlier copies: the newer one matches `length` bytes, the older one
// five more (does the search stop at the newer one?). Between them, decoys that match 3
// bytes put the older copy well down the chain, past any group of candidates the search
// may weigh together.
Bytes stop_edge(std::uint32_t length) {
  Pieces p(length + 1000);
  const Bytes t = p.next(300);
  Bytes input{'#'};
  append(input, t, 0, length + 5);
  input.push_back('o');
  for (int decoy = 0; decoy < 9; ++decoy) {
    append(input, p.next(10));
    append(input, t, 0, 3);
  }
  append(input, p.next(20));
  append(input, t, 0, length);
  input.push_back('n');
  append(input, p.next(20));
  append(input, t);
  input.push_back('!');
  return input;
}

TEST(Thresholds, LazyLimitStopLengthAndInsertLimitAgreeWithZlib) {
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  for (const std::uint32_t length : kEdgeLengths) {
    for (int level = 1; level <= 8; ++level) {
      expect_same_as_zlib(*state, lazy_edge(length), level,
                          "match of " + std::to_string(length) + " then one of 258");
      expect_same_as_zlib(*state, stop_edge(length), level,
                          "newer match of " + std::to_string(length) + ", older 5 longer");
    }
  }
}

// Bytes made by copying earlier stretches, with `gap` random bytes between copies: lengths
// are spread evenly over 3..300 and distances over 1..`reach`, so every match length a level
// treats specially (good enough, lazy limit, stop length, 258) occurs often, on chains that
// a small `alphabet` of the random bytes makes long.
Bytes copies(std::size_t size, std::uint32_t reach, std::uint32_t alphabet, std::uint32_t seed,
             int gap = 1) {
  std::mt19937 rng(seed);
  Bytes out;
  auto random_byte = [&] { return static_cast<std::uint8_t>('a' + rng() % alphabet); };
  while (out.size() < 16)
    out.push_back(random_byte());
  while (out.size() < size) {
    for (int i = 0; i < gap; ++i)
      out.push_back(random_byte());
    const std::size_t length = 3 + rng() % 298;
    const std::size_t distance = 1 + rng() % std::min<std::size_t>(reach, out.size());
    for (std::size_t i = 0; i < length && out.size() < size; ++i)
      out.push_back(out[out.size() - distance]);
  }
  return out;
}

TEST(Thresholds, MatchLengthsOnEitherSideOfEveryLevelLimitAgreeWithZlib) {
  struct Case {
    std::size_t size;
    std::uint32_t reach;
    std::uint32_t alphabet;
  };
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  for (const Case c : {Case{3000, 300, 4}, Case{20000, 2000, 3}, Case{20000, 8000, 26},
                       Case{30000, 32000, 2}, Case{90000, 32000, 150}}) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
      const Bytes input = copies(c.size, c.reach, c.alphabet, seed);
      for (int level = 1; level <= 8; ++level) {
        expect_same_as_zlib(*state, input, level,
                            "copies of " + std::to_string(c.size) + " bytes, reach " +
                                std::to_string(c.reach) + ", alphabet " +
                                std::to_string(c.alphabet) + ", seed " + std::to_string(seed));
      }
    }
  }
}

// Extra bits of a match distance's code (RFC 1951, 3.2.5).
std::uint32_t distance_extra_bits(std::uint32_t distance) {
  if (distance <= 4) return 0;
  return static_cast<std::uint32_t>(std::bit_width(distance - 1)) - 2;
}

// Whether a block holding `symbols` (the first `n` of which are tallied) may end early
// after the n-th: fewer matches than half the symbols, and an estimated output under half
// the input the block covers up to the cursor at that tally.
bool looks_compressed(const std::vector<Token>& symbols, std::size_t n, int level) {
  std::uint32_t bits = 0;
  std::uint32_t matches = 0;
  std::uint32_t covered = 0;  // bytes before the n-th symbol
  for (std::size_t i = 0; i < n; ++i) {
    bits += 8;
    if (symbols[i].distance != 0) {
      ++matches;
      bits += 5 + distance_extra_bits(symbols[i].distance);
    }
    if (i + 1 < n) covered += symbols[i].distance != 0 ? symbols[i].value : 1;
  }
  // The lazy loop tallies a symbol one position after its start.
  const std::uint32_t cursor = covered + (level >= kFirstLazyLevel ? 1 : 0);
  const std::uint32_t out = bits / 8;
  return matches < n / 2 && out < cursor / 2;
}

TEST(Thresholds, BlocksEndAt32767SymbolsOrEarlyOnlyAtA4096StepThatLooksCompressed) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const std::vector<Case> cases{{"text", text_bytes(400000, 7)},
                                {"source", source_bytes(400000, 8)},
                                {"binary", binary_bytes(400000, 9)},
                                {"copies", copies(600000, 30000, 26, 10)},
                                // Two literals per match: blocks that end early.
                                {"sparse copies", copies(600000, 30000, 200, 11, 2)}};
  StatePtr state = new_state();
  ASSERT_NE(state, nullptr);
  for (const Case& c : cases) {
    for (int level = 1; level <= 8; ++level) {
      SCOPED_TRACE(testing::Message() << c.name << ", level " << level);
      SourceOptions options;
      options.level = level;
      const Compressed r = compress(*state, c.input, options);
      ASSERT_EQ(testsupport::raw_inflate(r.stream, c.input.size()), c.input);
      const std::vector<Block> blocks = read_blocks(r.stream);
      std::size_t early_ends = 0;
      for (std::size_t b = 0; b + 1 < blocks.size(); ++b) {
        const Block& block = blocks[b];
        if (block.type == BlockType::Stored) continue;  // its symbols are not visible
        const std::size_t n = block.tokens.size();
        const bool may_end_early = level > 2;
        for (std::size_t step = kEarlyEndStep; step < n; step += kEarlyEndStep) {
          ASSERT_FALSE(may_end_early && looks_compressed(block.tokens, step, level))
              << "block " << b << " did not end early after symbol " << step
              << " although the estimate was under half the input";
        }
        if (n == kSymbolsPerBlock) continue;
        ASSERT_TRUE(may_end_early && n % kEarlyEndStep == 0 &&
                    looks_compressed(block.tokens, n, level))
            << "block " << b << " ended after " << n
            << " symbols: neither the 32767-symbol end nor an early end";
        ++early_ends;
      }
      if (level >= 6 && c.name == std::string("sparse copies")) {
        EXPECT_GT(early_ends, 0u) << "the fixture never ends a block early";
      }
    }
  }
}

TEST(Thresholds, InputWithoutMatchesComesIn32767SymbolBlocks) {
  const Bytes input = unmatchable_bytes(100000, 3);
  for (int level : {1, 8}) {
    SourceOptions options;
    options.level = level;
    const Compressed r = compress(input, options);
    ASSERT_EQ(testsupport::raw_inflate(r.stream, input.size()), input);
    // No string repeats, so every symbol is a literal and a block's size is its count.
    std::vector<std::size_t> sizes;
    for (const Block& b : read_blocks(r.stream))
      sizes.push_back(b.tokens.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32767, 32767, 32767, 1699}))
        << "level " << level << ": symbols per block";
  }
}

}  // namespace
}  // namespace deflate_test
