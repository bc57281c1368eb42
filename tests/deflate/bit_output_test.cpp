// Bit packing, byte alignment, buffer hand-over and stored-block framing.
#include <gtest/gtest.h>

#include <random>

#include "deflate/bit_output.h"
#include "deflate_test_support.h"

namespace deflate_test {
namespace {

using deflate::align_output;
using deflate::emit_bit_string;
using deflate::emit_bits;
using deflate::emit_stored;
using deflate::reverse_bits;

Bytes pending_output(const Harness& h) {
  Bytes all = h.out;
  all.insert(all.end(), h.s.output.obuf, h.s.output.obuf + h.s.output.obuf_used);
  return all;
}

// A block coded elsewhere is appended at whatever bit the output has reached: the bytes
// must be those of sending its bits one by one, with every pending count (0..16) before
// it, lengths around the 32-bit pieces, and buffers small enough that pieces meet a
// hand-over at every place.
TEST(BitOutput, BitStringEqualsItsBitsSentOneByOne) {
  std::mt19937 random(7);
  for (const std::uint32_t buffer : {2u, 3u, 9u, 10u, 11u, 64u, 16384u}) {
    for (int pending = 0; pending <= 16; ++pending) {
      for (const std::uint64_t count : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 63u, 64u, 65u, 1000u}) {
        SCOPED_TRACE(testing::Message()
                     << "buffer " << buffer << " pending " << pending << " bits " << count);
        Bytes string((count + 7) / 8 + 4);
        for (std::uint8_t& b : string)
          b = static_cast<std::uint8_t>(random());
        // Bits past the count are noise the append must ignore.
        Harness want(buffer);
        Harness got(buffer);
        for (int i = 0; i < pending; ++i) {
          emit_bits(want.s.output, (i * 5 + 1) & 1, 1);
          emit_bits(got.s.output, (i * 5 + 1) & 1, 1);
        }
        for (std::uint64_t i = 0; i < count; ++i)
          emit_bits(want.s.output, (string[i / 8] >> (i % 8)) & 1, 1);
        emit_bit_string(got.s.output, string.data(), count);
        emit_bits(want.s.output, 5, 3);  // what follows lands on the same bit
        emit_bits(got.s.output, 5, 3);
        EXPECT_EQ(got.s.output.bits_written, want.s.output.bits_written);
        align_output(want.s.output);
        align_output(got.s.output);
        ASSERT_EQ(got.out, want.out);
      }
    }
  }
}

TEST(BitOutput, PacksLeastSignificantBitFirst) {
  Harness h;
  emit_bits(h.s.output, 5, 3);
  emit_bits(h.s.output, 1, 1);
  align_output(h.s.output);
  EXPECT_EQ(h.out, Bytes{0x0D});
}

TEST(BitOutput, SixteenPendingBitsWaitForTheSeventeenth) {
  Harness h;
  emit_bits(h.s.output, 0x2BCD, 15);
  emit_bits(h.s.output, 1, 1);
  EXPECT_EQ(h.s.output.obuf_used, 0u);
  EXPECT_EQ(h.s.output.bit_fill, 16);
  emit_bits(h.s.output, 1, 1);
  EXPECT_EQ(pending_output(h), (Bytes{0xCD, 0xAB}));
  EXPECT_EQ(h.s.output.bit_fill, 1);
  EXPECT_EQ(h.s.output.bit_acc, 1u);
}

TEST(BitOutput, AlignWritesOneByteUpToEightBitsAndTwoAboveAlwaysHandingOver) {
  for (int pending = 0; pending <= 16; ++pending) {
    SCOPED_TRACE(pending);
    Harness h;
    for (int i = 0; i < pending; ++i)
      emit_bits(h.s.output, 1, 1);
    align_output(h.s.output);
    const std::size_t expected = pending == 0 ? 0 : pending <= 8 ? 1 : 2;
    EXPECT_EQ(h.out.size(), expected);
    ASSERT_EQ(h.output_calls.size(), 1u);  // handed over even when empty
    EXPECT_EQ(h.s.output.bit_fill, 0);
    EXPECT_EQ(h.s.output.bits_written, 8 * expected);
  }
}

TEST(BitOutput, PairIsNeverSplitAcrossHandOvers) {
  // One slot free: a pair drains first, a single byte still fits.
  {
    Harness h(8);
    h.s.output.obuf_used = 7;
    for (int i = 0; i < 9; ++i)
      emit_bits(h.s.output, 1, 1);
    align_output(h.s.output);
    EXPECT_EQ(h.output_calls, (std::vector<std::uint32_t>{7, 2}));
  }
  {
    Harness h(8);
    h.s.output.obuf_used = 7;
    for (int i = 0; i < 8; ++i)
      emit_bits(h.s.output, 1, 1);
    align_output(h.s.output);
    EXPECT_EQ(h.output_calls, (std::vector<std::uint32_t>{8}));
  }
}

TEST(BitOutput, BitsWrittenTracksEveryEmittedBit) {
  Harness h(64);  // small buffer: many hand-overs
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    const int n = 1 + static_cast<int>(rng() % 15);
    emit_bits(h.s.output, rng() & ((1u << n) - 1), n);
    ASSERT_EQ(h.s.output.bits_written,
              8 * (h.out.size() + h.s.output.obuf_used) + h.s.output.bit_fill);
    ASSERT_LE(h.s.output.obuf_used, h.s.output.obuf_size);
    ASSERT_LT(h.s.output.bit_acc, 1u << h.s.output.bit_fill);
  }
  EXPECT_EQ(deflate::gather_notes(h.s), nullptr);
}

TEST(BitOutput, InvalidWidthIsRecordedButStillPacked) {
  Harness h;
  emit_bits(h.s.output, 0, 0);
  EXPECT_STREQ(deflate::gather_notes(h.s), "invalid length");
  emit_bits(h.s.output, 0x1FFFF, 17);
  EXPECT_EQ(h.s.output.bits_written, 17u);
}

TEST(BitOutput, StoredPayloadFollowsAlignedLengthAndComplement) {
  Harness h;
  emit_bits(h.s.output, 1, 3);
  emit_stored(h.s.output, nullptr, 0);
  EXPECT_EQ(h.out, (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(h.s.output.bits_written, 40u);

  Harness g;
  const Bytes payload = to_bytes("hello");
  emit_stored(g.s.output, payload.data(), 5);
  EXPECT_EQ(g.out, (Bytes{0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'}));
  // The payload is handed over by itself, straight from the caller's bytes.
  EXPECT_EQ(g.output_calls.back(), 5u);
  EXPECT_EQ(g.s.output.obuf_used, 0u);
  EXPECT_EQ(g.s.output.bits_written, 8u * 9);
}

TEST(BitOutput, ReverseBits) {
  struct Case {
    std::uint32_t value;
    int n;
    std::uint32_t expected;
  };
  for (const Case c : {Case{1, 1, 1}, Case{1, 5, 16}, Case{0b110, 3, 0b011}, Case{0xFF, 4, 0xF},
                       Case{0x1234, 15, 0x1624}, Case{0b1011, 4, 0b1101}}) {
    EXPECT_EQ(reverse_bits(c.value, c.n), c.expected) << c.value << "/" << c.n;
  }
}

}  // namespace
}  // namespace deflate_test
