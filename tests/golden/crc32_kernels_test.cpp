// The two CRC-32 kernels each against zlib's crc32, and the dispatching Crc32: every
// length around the folding strides (16, 64 and 256 bytes), several start alignments and
// running values, and a long buffer; and the combination of two runs' CRCs. The table
// kernel is the path of every processor without carry-less multiplication, so it is
// checked on its own, not only through Crc32.
#include <gtest/gtest.h>

#include "testsupport/corpus.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/crc32.h"
#include "zipwriter/crc32_kernels.h"

namespace golden {
namespace {

using testsupport::Bytes;
using testsupport::Kind;
using testsupport::make;

std::uint32_t zlib_crc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return testsupport::zlib_crc32({p, n}, crc);
}

TEST(Crc32Kernels, AgreeWithZlibAcrossLengthsAlignmentsAndRunningValues) {
  // The folding kernel needs carry-less multiplication; without it only the table kernel
  // (the one Crc32 then uses) is checked, and the test says it skipped the other.
  const bool folding = zipwriter::CrcFoldingAvailable();
  const Bytes data = make(Kind::Random, 5000, 11);
  for (const std::uint32_t running : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
    for (const std::size_t offset : {0, 1, 3, 8, 15}) {
      for (std::size_t n = 0; n <= 1100; ++n) {
        const std::uint8_t* p = data.data() + offset;
        const std::uint32_t expected = zlib_crc(running, p, n);
        ASSERT_EQ(~zipwriter::CrcRegisterByTable(~running, p, n), expected)
            << "table, length " << n << " offset " << offset;
        if (folding) {
          ASSERT_EQ(~zipwriter::CrcRegisterByFolding(~running, p, n), expected)
              << "folding, length " << n << " offset " << offset;
        }
        ASSERT_EQ(zipwriter::Crc32(running, p, n), expected) << "length " << n;
      }
    }
  }
  if (!folding) {
    GTEST_SKIP() << "no carry-less multiplication on this processor: folding kernel not tested";
  }
}

TEST(Crc32Kernels, LongBufferInPiecesEqualsWhole) {
  const Bytes data = make(Kind::Mixed, 3000000, 12);
  const std::uint32_t whole = zlib_crc(0, data.data(), data.size());
  EXPECT_EQ(zipwriter::Crc32(0, data.data(), data.size()), whole);
  EXPECT_EQ(~zipwriter::CrcRegisterByTable(~0u, data.data(), data.size()), whole);
  // Pieces of uneven sizes, as reads from a file deliver them.
  std::uint32_t crc = 0;
  std::size_t at = 0;
  for (std::size_t piece = 1; at < data.size(); piece = piece * 3 + 1) {
    const std::size_t n = std::min(piece % 70001, data.size() - at);
    crc = zipwriter::Crc32(crc, data.data() + at, n);
    at += n;
  }
  EXPECT_EQ(crc, whole);
  EXPECT_EQ(zipwriter::Crc32(0x5555, nullptr, 10), 0u);
}

// The CRC of two runs from the CRC of each: against zlib for shifts of no byte, one, odd
// counts, the powers of two on either side of 4 GiB and counts past it that set many bits,
// each with values whose bits are all set, none, or mixed; and against the CRC of the whole
// for real splits, one of them at every position of a short run.
TEST(Crc32Kernels, CombineAgreesWithZlibAndWithTheWhole) {
  const std::uint64_t lengths[] = {0,
                                   1,
                                   3,
                                   7,
                                   255,
                                   32768,
                                   196613,
                                   (std::uint64_t{1} << 31) + 1,
                                   (std::uint64_t{1} << 32) - 1,
                                   std::uint64_t{1} << 32,
                                   (std::uint64_t{1} << 32) + 1,
                                   0x1234567890ABull,
                                   0x7FFFFFFFFFFFFFFFull};
  const std::uint32_t values[][2] = {
      {0, 0}, {0xFFFFFFFFu, 0}, {0x89ABCDEFu, 0x01234567u}, {0, 0xFFFFFFFFu}};
  for (const std::uint64_t length : lengths) {
    for (const auto& v : values) {
      EXPECT_EQ(zipwriter::Crc32Combine(v[0], v[1], length),
                testsupport::zlib_crc32_combine(v[0], v[1], length))
          << std::hex << v[0] << " " << v[1] << " after " << std::dec << length << " bytes";
    }
  }
  const Bytes data = make(Kind::Mixed, 300000, 13);
  const std::uint32_t whole = zlib_crc(0, data.data(), data.size());
  for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{196608},
                                  std::size_t{196609}, data.size() - 1, data.size()}) {
    const std::uint32_t head = zipwriter::Crc32(0, data.data(), split);
    const std::uint32_t tail = zipwriter::Crc32(0, data.data() + split, data.size() - split);
    EXPECT_EQ(zipwriter::Crc32Combine(head, tail, data.size() - split), whole) << split;
  }
  for (std::size_t split = 0; split <= 40; ++split) {
    const std::uint32_t short_whole = zlib_crc(0, data.data(), 40);
    const std::uint32_t head = zipwriter::Crc32(0, data.data(), split);
    const std::uint32_t tail = zipwriter::Crc32(0, data.data() + split, 40 - split);
    ASSERT_EQ(zipwriter::Crc32Combine(head, tail, 40 - split), short_whole) << split;
  }
}

}  // namespace
}  // namespace golden
