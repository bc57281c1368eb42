// CRC-32 of the zip format. Large runs go to carry-less multiplication folding when the
// processor has it; everything else, and every processor without it, uses the table method
// eight bytes per pass: the classic table extended with seven further tables, each
// advancing a byte's contribution past the bytes that follow it in the same pass.
#include "zipwriter/crc32.h"

#include "zipwriter/crc32_kernels.h"

namespace zipwriter {
namespace {

// Below this many bytes the table method is as fast and needs no dispatch.
constexpr std::size_t kFoldingThreshold = 128;

}  // namespace

std::uint32_t CrcRegisterByTable(std::uint32_t v, const std::uint8_t* bytes, std::size_t count) {
  const auto& t = kCrcTables;
  while (count >= 8) {
    // Assemble little-endian words byte by byte: no alignment or host byte-order assumption.
    const std::uint32_t lo = v ^ (std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                  std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
    v = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][bytes[4]] ^ t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
    bytes += 8;
    count -= 8;
  }
  while (count-- != 0)
    v = t[0][(v ^ *bytes++) & 0xFF] ^ (v >> 8);
  return v;
}

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count) {
  if (bytes == nullptr) return 0;
  if (count >= kFoldingThreshold && CrcFoldingAvailable())
    return ~CrcRegisterByFolding(~crc, bytes, count);
  return ~CrcRegisterByTable(~crc, bytes, count);
}

}  // namespace zipwriter
