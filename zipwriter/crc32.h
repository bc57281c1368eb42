// CRC-32 of the zip format (reflected polynomial 0xEDB88320, initial and final complement).
//
// The running value is passed in and returned in finished form, so a caller starts from 0
// and feeds each block's result into the next call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zipwriter {

inline constexpr std::uint32_t kCrcPolynomial = 0xEDB88320u;

// kCrcTables[0] is the plain byte table. kCrcTables[k][b] is the CRC register after byte b
// followed by k zero bytes, which lets the loop fold eight bytes per pass.
inline constexpr auto kCrcTables = [] {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t v = b;
    for (int bit = 0; bit < 8; ++bit)
      v = (v & 1) ? (v >> 1) ^ kCrcPolynomial : v >> 1;
    t[0][b] = v;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t b = 0; b < 256; ++b)
      t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}();

// One table step without complement: the key update of the traditional cipher uses it.
constexpr std::uint32_t CrcStep(std::uint32_t value, std::uint8_t byte) {
  return kCrcTables[0][(value ^ byte) & 0xFF] ^ (value >> 8);
}

// A null byte pointer returns 0 whatever the running value.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count);

// The CRC-32 of two runs of bytes one after the other, from the CRC-32 of each and the
// second's length: the first's value moved past `second_length` bytes (multiplied by
// x^(8 * second_length) modulo the polynomial) and added to the second's.
std::uint32_t Crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

}  // namespace zipwriter
