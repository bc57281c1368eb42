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

// Polynomials over GF(2) of degree below 32 in the CRC's reflected order: bit 31 is the
// coefficient of x^0, bit 0 that of x^31.
constexpr std::uint32_t kOne = 1u << 31;

// a * b modulo the CRC polynomial.
constexpr std::uint32_t MultiplyModulo(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t term = kOne; term != 0; term >>= 1) {
    if ((a & term) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kCrcPolynomial : b >> 1;  // b * x
  }
  return product;
}

// [k]: x^(2^k) modulo the polynomial, for every power of two a 64-bit byte count times 8
// can hold.
constexpr auto kPowersOfX = [] {
  std::array<std::uint32_t, 67> t{};
  t[0] = kOne >> 1;  // x
  for (std::size_t k = 1; k < t.size(); ++k)
    t[k] = MultiplyModulo(t[k - 1], t[k - 1]);
  return t;
}();

}  // namespace

std::uint32_t Crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
  // x^(8 * length) is the product of x^(2^(k + 3)) over the bits k set in the length.
  for (std::size_t k = 3; second_length != 0; ++k, second_length >>= 1) {
    if ((second_length & 1) != 0) first = MultiplyModulo(first, kPowersOfX[k]);
  }
  return first ^ second;
}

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
