// Coding a block decided by the ordered pass, and sending it in order (see block_job.h).
#include "deflate/block_job.h"

#include <algorithm>

#include "deflate/bit_output.h"
#include "deflate/input_ring.h"
#include "deflate/trees.h"
#include "deflate/uninitialized_array.h"

namespace deflate {

namespace {

// A block's buffer is large enough for any coded block, so the packer never hands it
// over; if it did, the bits would be lost, and the entry is marked failed instead.
std::uint32_t refuse_output(void* owner, std::uint8_t*, std::uint32_t* count) {
  record_check(*static_cast<BitOutput*>(owner), *count == 0, "block output overflow");
  *count = 0;
  return 0;
}

}  // namespace

BlockWork::BlockWork()
    : stored(make_uninitialized_array<std::uint8_t>(WINDOW_SIZE)),
      bits(make_uninitialized_array<std::uint8_t>(BLOCK_BITS_CAPACITY)) {
  matches.reserve(SYMBOL_SLOTS);
  literals.reserve(SYMBOL_SLOTS);
}

void BlockWork::touch() {
  // Filling a vector up to its capacity writes it all; emptying it keeps the memory. The
  // matches, eight bytes each and far fewer than their room on most data, are left to be
  // had as they come.
  literals.resize(literals.capacity());
  literals.clear();
  touch_pages(stored.get(), WINDOW_SIZE);
}

void code_block(BlockCoder& s, BlockWork& b) {
  // The block's bits go to a buffer of its own, from bit 0.
  BitOutput out{};
  out.owner = &out;
  out.write_output = refuse_output;
  start_output(out, b.bits.get(), BLOCK_BITS_CAPACITY);
  s.failure_note = nullptr;
  s.level = b.level;
  ct_init(s);

  const auto symbols = static_cast<std::uint32_t>(
      std::min<std::size_t>(b.matches.size() + b.literals.size(), SYMBOL_SLOTS - 1));
  // A block never holds more symbols than the one-pass loop lets it; the pass gives it
  // more only after a failed check, and then the rest are dropped.
  std::uint32_t room = SYMBOL_SLOTS - 1;
  std::uint32_t ends = 0;  // tallies that said the block ends after them
  int said_end = 0;        // what the last tally said
  // `cursor` is where the one-pass loop has its cursor when it tallies the symbol, from
  // the block's start.
  const auto tally = [&](std::uint32_t dist, std::uint32_t lc, std::uint32_t cursor) {
    said_end = ct_tally(s, dist, lc, [cursor] { return cursor; });
    ends += static_cast<std::uint32_t>(said_end);
  };
  std::uint32_t position = 0;
  const std::uint8_t* literal = b.literals.data();
  const std::uint8_t* const literals_end = literal + b.literals.size();
  const auto take_literals = [&](std::uint32_t to) {
    const auto left = static_cast<std::uint32_t>(literals_end - literal);
    const std::uint32_t wanted = to > position ? to - position : 0;
    record_check(s, wanted <= left, "block literals");
    const std::uint32_t count = std::min(wanted, left);
    const std::uint32_t kept = std::min(count, room);
    for (std::uint32_t k = 0; k < kept; ++k)
      tally(0, literal[k], position + k + 1);
    if (kept < count) record_check(s, false, "block symbols");
    room -= kept;
    literal += count;
    position += count;
  };
  std::uint32_t i = 0;
  for (const BlockWork::Segment& segment : b.segments) {
    for (; i < segment.match_end && i < b.matches.size(); ++i) {
      const ParsedMatch& m = b.matches[i];
      const auto offset = static_cast<std::uint32_t>(segment.base + m.offset);
      take_literals(offset);
      if (room != 0) {
        tally(m.distance, m.length - MIN_MATCH, offset + 1);
        --room;
      } else {
        record_check(s, false, "block symbols");
      }
      position = offset + m.length;
    }
  }
  record_check(s, i == b.matches.size(), "block segments");
  take_literals(b.input_bytes);
  const std::uint32_t tallied = SYMBOL_SLOTS - 1 - room;
  record_check(s, position == b.input_bytes && tallied == symbols, "block symbols");
  // Only the block's last symbol may end it.
  record_check(s, ends == 0 || (ends == 1 && said_end != 0 && tallied == symbols),
               "block cut before its end");
  if (b.ended_by_rule) record_check(s, said_end != 0, "block cut past its end");

  b.form = finish_block(s, out, b.input_bytes, b.storable, b.last ? 1 : 0);
  b.bit_count = 0;
  if (b.form != BlockForm::stored) {
    record_check(s, 8 * s.comp_bytes + s.comp_bits == out.bits_written, "bad compressed size");
    b.bit_count = out.bits_written;
    flush_pending_bits(out);
  }
  b.failure_note = out.failure_note != nullptr ? out.failure_note : s.failure_note;
}

std::uint32_t write_block(CompressorState& coder, const BlockWork& b) {
  const int eof = b.last ? 1 : 0;
  BlockCoder& counts = coder.block;
  if (b.form == BlockForm::stored) {
    emit_stored_block(counts, coder.output, b.stored.get(), b.input_bytes, eof);
  } else {
    emit_bit_string(coder.output, b.bits.get(), b.bit_count);
    counts.comp_bits += static_cast<std::uint32_t>(b.bit_count);
    counts.comp_bytes += counts.comp_bits / 8;
    counts.comp_bits %= 8;
  }
  if (b.failure_note != nullptr) coder.failure_note = b.failure_note;
  return end_entry_block(counts, coder.output, eof);
}

}  // namespace deflate
