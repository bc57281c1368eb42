// The entry sequence and the match loops, observed through the callbacks and through
// the symbols the stream carries.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "deflate/compressor.h"
#include "deflate_test_support.h"
#include "testsupport/zlib_oracle.h"

namespace deflate_test {
namespace {

std::vector<Token> literals(std::string_view text) {
  std::vector<Token> out;
  for (char c : text)
    out.push_back(lit(static_cast<std::uint8_t>(c)));
  return out;
}

std::vector<Token> concat(std::initializer_list<std::vector<Token>> parts) {
  std::vector<Token> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Decodes through the zlib oracle instead of the helpers that list tokens, and holds the size the
// outcome reports to the number of bytes that were really handed out.
void expect_round_trip(const Compressed& r, const Bytes& input) {
  EXPECT_EQ(testsupport::raw_inflate(r.stream, input.size()), input);
  EXPECT_EQ(r.outcome.compressed_size, r.stream.size());
}

TEST(Compressor, SmallEntriesGiveKnownBytes) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes expected;
  };
  // Both expectations are a single final block with fixed codes. The empty entry is 3 header bits
  // and the 7-bit end code, 10 bits in 2 bytes; "abc" adds three 8-bit literals, 34 bits in 5
  // bytes.
  for (const Case& c : {Case{"empty", {}, {0x03, 0x00}},
                        Case{"abc", to_bytes("abc"), {0x4B, 0x4C, 0x4A, 0x06, 0x00}}}) {
    SCOPED_TRACE(c.name);
    const Compressed r = compress(c.input);
    EXPECT_EQ(r.stream, c.expected);
    EXPECT_EQ(r.outcome.compressed_size, c.expected.size());
    EXPECT_FALSE(r.outcome.check_failed);
  }
}

TEST(Compressor, MatchDecisions) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Token> expected;
  };
  // Distances count back from the start of the repeat. In the run of equal bytes the second 'a'
  // must be a literal because position 0 cannot be a source, and then 2 + 3 * 258 + 224 = 1000. In
  // the tie, "abcd" at 13 matches position 1 (distance 12) and "bcde" at 14 matches position 7,
  // both 4 long, so the held one stays. In the next case "abc" is only 3 long against 4 for
  // "bcde", so 'a' goes out as a literal.
  const std::vector<Case> cases{
      {"position 0 is never a match source", to_bytes("abcabc"), literals("abcabc")},
      {"1000 equal bytes",
       Bytes(1000, 'a'),
       {lit('a'), lit('a'), match(1, 258), match(1, 258), match(1, 258), match(1, 224)}},
      {"lazy tie keeps the held match", to_bytes("1abcdQ2bcdeR3abcdeS"),
       concat(
           {literals("1abcdQ2"), {match(5, 3)}, literals("eR3"), {match(12, 4)}, literals("eS")})},
      {"a longer match one byte on wins", to_bytes("1abcQ2bcdeR3abcdeS"),
       concat({literals("1abcQ2bcdeR3a"), {match(7, 4)}, literals("S")})},
      {"fewer than three bytes left are literals", to_bytes("Zabcab"), literals("Zabcab")},
      {"a match is cut at the end of the input", to_bytes("Zabcdefgabcde"),
       concat({literals("Zabcdefg"), {match(7, 5)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Compressed r = compress(c.input);
    EXPECT_EQ(read_tokens(r.stream), c.expected);
    expect_round_trip(r, c.input);
  }
}

TEST(Compressor, StaleWindowBytesNeverLengthenAMatch) {
  // The first entry leaves "ij" just past where the second entry's input ends.
  std::unique_ptr<deflate::CompressorState, void (*)(deflate::CompressorState*)> state(
      deflate::create_compressor(), deflate::destroy_compressor);
  ASSERT_NE(state, nullptr);
  compress(*state, to_bytes("Zabcdefghijabcdefghij"));
  const Bytes second = to_bytes("Zabcdefghijabcdefgh");
  const Compressed r = compress(*state, second);
  // The repeat starts at 11 and the input ends after position 18. Positions 19 and 20 still hold
  // "ij" from the first entry, so a comparison that ran past the end would give length 10 instead
  // of 8.
  EXPECT_EQ(read_tokens(r.stream), concat({literals("Zabcdefghij"), {match(10, 8)}}));
  expect_round_trip(r, second);
}

// Random bytes from 0x80 up that never end a string hashing like one ending in `last`:
// the hash's low five bits are those of the string's last byte.
Bytes filler(std::size_t size, std::uint32_t seed, char last) {
  Bytes out = random_bytes(size, seed);
  for (auto& b : out) {
    // The high bit is set first and the flip touches only bit 0, so the result stays at 0x80 or
    // above while its low five bits differ from those of `last`. For 'Z' (0x5A), 0xDA becomes
    // 0xDB.
    b |= 0x80;
    if ((b & 31) == (last & 31)) b ^= 1;
  }
  return out;
}

// A 3-byte string whose only earlier occurrence is 5000 bytes back, between two runs
// of bytes from a disjoint range.
Bytes far_short_repeat() {
  // The leading '#' keeps "XYZ" off position 0, which is never a match source. The first copy is
  // at 1 and the second at 5 + 5000 = 5005, so the match distance is 5004.
  Bytes input = to_bytes("#XYZ!");
  const Bytes filler_bytes = filler(5000, 3, 'Z');
  input.insert(input.end(), filler_bytes.begin(), filler_bytes.end());
  for (char c : std::string("XYZ?"))
    input.push_back(static_cast<std::uint8_t>(c));
  return input;
}

TEST(Compressor, FarThreeByteMatchIsRefusedOnlyByTheLazyLoop) {
  const Bytes input = far_short_repeat();
  for (int level = 1; level <= 8; ++level) {
    SCOPED_TRACE(level);
    SourceOptions options;
    options.level = level;
    const Compressed r = compress(input, options);
    const std::vector<Token> tokens = read_tokens(r.stream);
    ASSERT_GE(tokens.size(), 4u);
    // Levels 1 to 3 end in one match and '?', two tokens; from level 4 on the same four bytes are
    // four literals. The size check above keeps the iterator arithmetic inside the vector.
    const std::vector<Token> tail(tokens.end() - (level <= 3 ? 2 : 4), tokens.end());
    if (level <= 3) {
      EXPECT_EQ(tail, (std::vector<Token>{match(5004, 3), lit('?')}));
    } else {
      EXPECT_EQ(tail, literals("XYZ?"));
    }
    expect_round_trip(r, input);
    EXPECT_FALSE(r.outcome.check_failed);
  }
}

TEST(Compressor, MatchesReachBackExactly32506Bytes) {
  // "abcdefgh" at 1, again `gap` bytes later, separated by filler that shares no hash
  // with "abc". A decoy "abc" soon after the first copy makes the older string the
  // second candidate.
  struct Case {
    const char* name;
    std::size_t gap;
    bool decoy;
    bool found;
  };
  // The limit is one byte tighter for an older candidate: the newest is accepted at 32506, while
  // one reached behind the decoy is accepted only up to 32505.
  for (const Case& c : {Case{"newest, 32506 back", 32506, false, true},
                        Case{"newest, 32507 back", 32507, false, false},
                        Case{"older, 32506 back", 32506, true, false},
                        Case{"older, 32505 back", 32505, true, true}}) {
    SCOPED_TRACE(c.name);
    // Sized so that the second copy, which starts at 1 + gap and is 8 bytes long, is followed by
    // exactly one filler byte.
    Bytes input = filler(1 + c.gap + 9, 5, 'c');
    const Bytes s = to_bytes("abcdefgh");
    std::copy(s.begin(), s.end(), input.begin() + 1);
    std::copy(s.begin(), s.end(), input.begin() + 1 + static_cast<long>(c.gap));
    if (c.decoy) {
      const Bytes d = to_bytes("abcQ");
      std::copy(d.begin(), d.end(), input.begin() + 20);
    }
    const Compressed r = compress(input);
    bool found = false;
    // Looks for the one match that matters anywhere in the stream, since random filler may hold
    // chance repeats of its own. The comparison with zlib below then covers all the other tokens.
    for (const Token& t : read_tokens(r.stream))
      found |= t == match(c.gap, 8);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(read_tokens(r.stream), read_tokens(testsupport::raw_deflate(input, 8)));
    expect_round_trip(r, input);
  }
}

TEST(Compressor, LevelsOutsideTheValidRange) {
  const Bytes input = text_bytes(20000, 9);
  // 0 and 9 have rows: they compress, but the entry fails.
  for (int level : {0, 9}) {
    SCOPED_TRACE(level);
    SourceOptions options;
    options.level = level;
    const Compressed r = compress(input, options);
    EXPECT_STREQ(r.failure_note, "bad pack level");
    EXPECT_TRUE(r.outcome.check_failed);
    expect_round_trip(r, input);
  }
  // Levels without a row are refused before anything is read.
  for (int level : {-1, 10, 1000}) {
    SCOPED_TRACE(level);
    SourceOptions options;
    options.level = level;
    const Compressed r = compress(input, options);
    EXPECT_STREQ(r.failure_note, "bad pack level");
    EXPECT_TRUE(r.outcome.check_failed);
    EXPECT_EQ(r.outcome.compressed_size, 0u);
    EXPECT_TRUE(r.reads.empty());
    EXPECT_TRUE(r.stream.empty());
    // An empty entry at a valid level reports Text, so Unknown shows that no block was coded here.
    EXPECT_EQ(r.data_type, deflate::DataType::Unknown);
  }
}

TEST(Compressor, FailureDoesNotCarryOverToTheNextEntry) {
  std::unique_ptr<deflate::CompressorState, void (*)(deflate::CompressorState*)> state(
      deflate::create_compressor(), deflate::destroy_compressor);
  ASSERT_NE(state, nullptr);
  SourceOptions bad;
  bad.level = 9;
  const Bytes input = source_bytes(100000, 4);
  // Level 9 has a row, so this entry runs through all its input and fails only in its outcome. The
  // next one therefore starts from a state that has been fully used, not one refused at the door.
  EXPECT_TRUE(compress(*state, input, bad).outcome.check_failed);
  const Compressed r = compress(*state, input);
  EXPECT_EQ(r.failure_note, nullptr);
  EXPECT_FALSE(r.outcome.check_failed);
  expect_round_trip(r, input);
  // A reused state gives the same bytes as a fresh one.
  EXPECT_EQ(r.stream, compress(input).stream);
}

TEST(Compressor, EmptyAndTinyEntriesReadUntilTheEnd) {
  struct Case {
    std::size_t size;
    std::vector<std::uint32_t> returns;
  };
  // A short read is not taken as the end: one or two bytes are followed by another read, and only
  // the end marker stops the asking.
  for (const Case& c : {Case{0, {0}}, Case{1, {1, 0}}, Case{2, {2, 0}}}) {
    SCOPED_TRACE(c.size);
    const Bytes input = to_bytes(std::string("xy").substr(0, c.size));
    const Compressed r = compress(input);
    std::vector<std::uint32_t> returns;
    for (const ReadCall& call : r.reads)
      returns.push_back(call.returned);
    EXPECT_EQ(returns, c.returns);
    EXPECT_EQ(r.reads.front().asked, 65536u);
    EXPECT_EQ(read_tokens(r.stream), literals(std::string("xy").substr(0, c.size)));
    expect_round_trip(r, input);
  }
}

TEST(Compressor, SourcesThatDeliverLittleAtATime) {
  // Every input is longer than the 65536-byte window, so the window has to slide while the source
  // is still delivering.
  const Bytes inputs[] = {text_bytes(150000, 2), random_bytes(70000, 2),
                          repeated_bytes(140000, 700, 2)};
  for (const Bytes& input : inputs) {
    // 261 and 262 lie on either side of the refill limit: one read of 262 bytes is enough to go
    // on, one of 261 needs a second.
    for (std::uint32_t chunk : {1u, 7u, 261u, 262u}) {
      for (std::uint32_t end_value : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message()
                     << input.size() << " bytes, chunk " << chunk << ", end " << end_value);
        SourceOptions options;
        options.chunk = chunk;
        options.end_value = end_value;
        const Compressed r = compress(input, options);
        expect_round_trip(r, input);
        EXPECT_FALSE(r.outcome.check_failed);

        // Each read asks for all free space; a read that leaves fewer than 262 bytes
        // ahead is followed by another before the cursor moves.
        ASSERT_EQ(r.reads.front().asked, 65536u);
        for (std::size_t i = 0; i < r.reads.size(); ++i) {
          const ReadCall& call = r.reads[i];
          if (i > 0) {
            // New bytes go right behind those still ahead and may fill the window to its end. With
            // chunk 7 the second read has cursor 0 and 7 bytes ahead, so it asks for 65529.
            ASSERT_EQ(call.cursor + call.bytes_ahead + call.asked, 65536u) << i;
          }
          const bool ended = call.returned == 0 || call.returned == 0xFFFFFFFF;
          if (ended) {
            ASSERT_EQ(i + 1, r.reads.size()) << "asked again after the end";
            continue;
          }
          // The first read starts with nothing ahead, so its count is taken as 0. With chunk 7 the
          // sum reaches 259 after 37 reads, still too few, and 266 after 38, and the cursor must
          // stay put until then.
          const std::uint32_t ahead = (i == 0 ? 0 : call.bytes_ahead) + call.returned;
          if (ahead < 262) {
            // With fewer than 262 bytes ahead and no end marker seen yet, this cannot have been
            // the last read.
            ASSERT_LT(i + 1, r.reads.size());
            ASSERT_EQ(r.reads[i + 1].cursor, call.cursor) << i;
            ASSERT_EQ(r.reads[i + 1].bytes_ahead, ahead) << i;
          }
        }
        EXPECT_EQ(r.reads.back().returned, end_value);
      }
    }
  }
}

TEST(Compressor, EndMarkersZeroAndAllOnesAreAlike) {
  const Bytes input = source_bytes(90000, 6);
  SourceOptions ones;
  ones.end_value = 0xFFFFFFFF;
  // The second call relies on the default end marker, which is 0, as the reads of the tiny entries
  // above show.
  EXPECT_EQ(compress(input, ones).stream, compress(input).stream);
}

TEST(Compressor, OutputBufferSizeDoesNotChangeTheStream) {
  const Bytes input = text_bytes(300000, 8);
  const Bytes reference = compress(input).stream;
  // Bits leave in two-byte pairs that are never split, so 2 is the smallest buffer that holds one.
  // Size 3 adds an odd slot that a pair cannot use, and the larger sizes hand over far less often.
  for (std::uint32_t size : {2u, 3u, 100u, 65536u}) {
    SCOPED_TRACE(size);
    SourceOptions options;
    options.output_buffer_size = size;
    const Compressed r = compress(input, options);
    EXPECT_EQ(r.stream, reference);
  }
}

TEST(Compressor, EntryOf65274BytesSlidesAndEndsWithOneFinalBlock) {
  // Long repeats: few symbols, one block that began before the slide.
  const Bytes input = repeated_bytes(65274, 1000, 12);
  const Compressed r = compress(input);
  const auto blocks = read_blocks(r.stream);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].final);
  // The slide has dropped the block's first bytes, so a stored block could no longer copy them
  // from the window.
  EXPECT_NE(blocks[0].type, BlockType::Stored);
  EXPECT_EQ(r.stream, testsupport::raw_deflate(input, 8));
  expect_round_trip(r, input);
}

}  // namespace
}  // namespace deflate_test
