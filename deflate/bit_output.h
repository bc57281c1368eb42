// Bit output: packs variable-width codes least significant bit first into the owner's
// output buffer and hands the buffer over through `write_output`.
//
// Bits gather in a 32-bit accumulator and leave it two bytes at a time, so a pair of
// bytes is never split across two hand-overs. `bits_written` counts every emitted bit
// (padding and stored bytes included) so block emission can check its own accounting.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "deflate/compressor_state.h"

namespace deflate {

void start_output(BitOutput& s, std::uint8_t* buffer, std::uint32_t size);
void drain_output(BitOutput& s);
void align_output(BitOutput& s);
// Writes what follows a stored block's 3 header bits: padding, LEN, NLEN and the bytes,
// which go to the owner straight from `data` without passing through the buffer.
void emit_stored(BitOutput& s, const std::uint8_t* data, std::uint32_t len);
// Sends `count` bits that another output packed least significant bit first from bit 0 of
// `bits` (a block coded elsewhere): the bytes are those of sending each through emit_bits,
// though the buffer may be handed over after other counts of them.
void emit_bit_string(BitOutput& s, const std::uint8_t* bits, std::uint64_t count);
// Writes the pending bits into the buffer as whole bytes, zero-padded, without handing the
// buffer over; bits_written is unchanged. For an output that packs a bit string for another.
void flush_pending_bits(BitOutput& s);

// The low n bits of value in reverse order (0 <= n <= 16). The low 16 bits are reversed
// by swapping halves of ever smaller width, then the n wanted ones are shifted down: no
// loop and no branch, since gen_codes calls it for every symbol of every tree.
constexpr std::uint32_t reverse_bits(std::uint32_t value, int n) {
  std::uint32_t v = value & 0xFFFF;
  v = ((v & 0x5555) << 1) | ((v >> 1) & 0x5555);
  v = ((v & 0x3333) << 2) | ((v >> 2) & 0x3333);
  v = ((v & 0x0F0F) << 4) | ((v >> 4) & 0x0F0F);
  v = ((v & 0x00FF) << 8) | (v >> 8);
  return v >> (16 - n);
}

// The 8 bytes at p as a number, lowest byte first.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 0; i < 8; ++i)
      v |= std::uint64_t{p[i]} << (8 * i);
  }
  return v;
}

// Stores the 8 bytes of v at p, lowest byte first.
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (int i = 0; i < 8; ++i)
      p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Appends two bytes, draining first when fewer than two slots are free.
inline void put_pair(BitOutput& s, std::uint32_t low16) {
  if (s.obuf_used >= s.obuf_size - 1) drain_output(s);
  s.obuf[s.obuf_used++] = static_cast<std::uint8_t>(low16);
  s.obuf[s.obuf_used++] = static_cast<std::uint8_t>(low16 >> 8);
}

inline void put_byte(BitOutput& s, std::uint32_t byte) {
  if (s.obuf_used >= s.obuf_size) drain_output(s);
  s.obuf[s.obuf_used++] = static_cast<std::uint8_t>(byte);
}

// Sends the low n bits of value (1 <= n <= 15; value must fit in n bits). Up to 16 bits
// stay pending; only a 17th bit pushes the oldest 16 out.
inline void emit_bits(BitOutput& s, std::uint32_t value, int n) {
  record_check(s, n >= 1 && n <= 15, "invalid length");
  s.bits_written += static_cast<std::uint32_t>(n);
  s.bit_acc |= value << s.bit_fill;
  s.bit_fill += n;
  if (s.bit_fill > 16) {
    put_pair(s, s.bit_acc);
    s.bit_fill -= 16;
    // The bits of value that did not fit in the 16 just written.
    s.bit_acc = value >> (n - s.bit_fill);
  }
}

}  // namespace deflate
