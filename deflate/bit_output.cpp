// Bit output: buffer hand-over, byte alignment and stored-block payloads.
#include "deflate/bit_output.h"

#include <algorithm>

namespace deflate {

void start_output(BitOutput& s, std::uint8_t* buffer, std::uint32_t size) {
  s.obuf = buffer;
  s.obuf_size = size;
  s.obuf_used = 0;
  s.bit_acc = 0;
  s.bit_fill = 0;
  s.bits_written = 0;
}

// The owner takes the bytes and sets obuf_used back to 0, which keeps the buffer within
// its size whether or not the target accepted them.
void drain_output(BitOutput& s) {
  s.write_output(s.owner, s.obuf, &s.obuf_used);
}

void align_output(BitOutput& s) {
  if (s.bit_fill > 8) {
    put_pair(s, s.bit_acc);
  } else if (s.bit_fill > 0) {
    put_byte(s, s.bit_acc);
  }
  drain_output(s);
  s.bit_acc = 0;
  s.bit_fill = 0;
  s.bits_written = (s.bits_written + 7) & ~7u;
}

void emit_stored(BitOutput& s, const std::uint8_t* data, std::uint32_t len) {
  align_output(s);
  put_pair(s, len & 0xFFFF);
  put_pair(s, ~len & 0xFFFF);
  s.bits_written += 32;
  drain_output(s);
  // The payload goes to the owner straight from the window. The count travels in
  // obuf_used, which the owner resets to 0 as it does for the buffer itself.
  s.obuf_used = len;
  s.write_output(s.owner, const_cast<std::uint8_t*>(data), &s.obuf_used);
  s.bits_written += 8 * len;
}

void emit_bit_string(BitOutput& s, const std::uint8_t* bits, std::uint64_t count) {
  s.bits_written += static_cast<std::uint32_t>(count);
  // Between pieces at most 16 bits are pending, in the low bits of acc.
  std::uint64_t acc = s.bit_acc;
  std::uint32_t fill = static_cast<std::uint32_t>(s.bit_fill);
  while (count >= 64) {
    const std::uint32_t room = s.obuf_size - s.obuf_used;
    if (room < 16) {
      // Near the buffer's end, pair by pair, handing the buffer over when it is full.
      const std::uint64_t word = load_le64(bits);
      const std::uint64_t high = fill == 0 ? 0 : word >> (64 - fill);
      acc |= word << fill;
      for (int i = 0; i < 4; ++i) {
        put_pair(s, static_cast<std::uint32_t>(acc & 0xFFFF));
        acc >>= 16;
      }
      acc |= high;
      bits += 8;
      count -= 64;
      continue;
    }
    // Each 64-bit piece in, eight bytes out: the pending count stays as it was.
    std::uint8_t* out = s.obuf + s.obuf_used;
    const std::uint64_t pieces = std::min<std::uint64_t>(count / 64, room / 8 - 1);
    for (std::uint64_t i = 0; i < pieces; ++i, bits += 8, out += 8) {
      const std::uint64_t word = load_le64(bits);
      store_le64(out, acc | word << fill);
      acc = fill == 0 ? 0 : word >> (64 - fill);
    }
    s.obuf_used += static_cast<std::uint32_t>(8 * pieces);
    count -= 64 * pieces;
  }
  // The last 0..63 bits, byte by byte.
  for (; count != 0; ++bits) {
    const std::uint32_t n = count < 8 ? static_cast<std::uint32_t>(count) : 8;
    acc |= std::uint64_t{*bits & ((1u << n) - 1)} << fill;
    fill += n;
    count -= n;
    if (fill > 16) {
      put_pair(s, static_cast<std::uint32_t>(acc & 0xFFFF));
      acc >>= 16;
      fill -= 16;
    }
  }
  s.bit_acc = static_cast<std::uint32_t>(acc);
  s.bit_fill = static_cast<std::int32_t>(fill);
}

void flush_pending_bits(BitOutput& s) {
  if (s.bit_fill > 8) {
    put_pair(s, s.bit_acc);
  } else if (s.bit_fill > 0) {
    put_byte(s, s.bit_acc);
  }
  s.bit_acc = 0;
  s.bit_fill = 0;
}

}  // namespace deflate
