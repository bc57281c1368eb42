// Bit output: buffer hand-over, byte alignment and stored-block payloads.
#include "deflate/bit_output.h"

namespace deflate {

void start_output(CompressorState& s, std::uint8_t* buffer, std::uint32_t size) {
  s.obuf = buffer;
  s.obuf_size = size;
  s.obuf_used = 0;
  s.bit_acc = 0;
  s.bit_fill = 0;
  s.bits_written = 0;
}

// The owner takes the bytes and sets obuf_used back to 0, which keeps the buffer within
// its size whether or not the target accepted them.
void drain_output(CompressorState& s) {
  s.write_output(s.owner, s.obuf, &s.obuf_used);
}

void align_output(CompressorState& s) {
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

void emit_stored(CompressorState& s, const std::uint8_t* data, std::uint32_t len) {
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

}  // namespace deflate
