// The two CRC-32 kernels each against zlib's crc32, and the dispatching Crc32: every
// length around the folding strides (16, 64 and 256 bytes), several start alignments and
// running values, and a long buffer. The table kernel is the path of every processor
// without carry-less multiplication, so it is checked on its own, not only through Crc32.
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
  ASSERT_TRUE(zipwriter::CrcFoldingAvailable()) << "this machine is expected to fold";
  const Bytes data = make(Kind::Random, 5000, 11);
  for (const std::uint32_t running : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
    for (const std::size_t offset : {0, 1, 3, 8, 15}) {
      for (std::size_t n = 0; n <= 1100; ++n) {
        const std::uint8_t* p = data.data() + offset;
        const std::uint32_t expected = zlib_crc(running, p, n);
        ASSERT_EQ(~zipwriter::CrcRegisterByTable(~running, p, n), expected)
            << "table, length " << n << " offset " << offset;
        ASSERT_EQ(~zipwriter::CrcRegisterByFolding(~running, p, n), expected)
            << "folding, length " << n << " offset " << offset;
        ASSERT_EQ(zipwriter::Crc32(running, p, n), expected) << "length " << n;
      }
    }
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

}  // namespace
}  // namespace golden
