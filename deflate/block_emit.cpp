// Block emission: symbol recording, the early-end estimate, and the choice between a
// stored, a fixed-code and a dynamic-code block by their byte-rounded costs.
#include "deflate/block_emit.h"

#include "deflate/bit_output.h"

namespace deflate {

BlockCounts block_counts(const BlockCoder& s, std::uint32_t in_bytes) {
  std::uint32_t dist_bits = 0;
  for (int d = 0; d < DIST_CODES; ++d)
    dist_bits += s.dist_tree[d].weight() * static_cast<std::uint32_t>(5 + DIST_EXTRA[d]);
  return {s.last_lit, s.last_dist, dist_bits, in_bytes};
}

BlockPlan plan_block(BlockCoder& s, std::uint32_t stored_len, bool storable) {
  s.match_flags[s.flag_index] = s.pending_flags;  // the unfinished flag byte

  if (s.data_type == DataType::Unknown) detect_data_type(s);

  make_tree(s, s.lit_desc);
  make_tree(s, s.dist_desc);
  const int max_blindex = prepare_bl_tree(s);

  // Costs in whole bytes, header bits included, rounded up.
  std::uint32_t opt = (s.dyn_bits + BLOCK_HEADER_BITS + 7) / 8;
  const std::uint32_t stat = (s.stat_bits + BLOCK_HEADER_BITS + 7) / 8;
  if (stat <= opt) opt = stat;

  if (stored_len + STORED_LEN_BYTES <= opt && storable) return {BlockForm::stored, max_blindex};
  return {stat == opt ? BlockForm::fixed : BlockForm::dynamic, max_blindex};
}

void emit_coded_block(BlockCoder& s, BitOutput& out, BlockPlan plan, int eof) {
  const std::uint32_t last = eof != 0 ? 1 : 0;
  if (plan.form == BlockForm::fixed) {
    emit_bits(out, (FIXED_BLOCK << 1) + last, 3);
    emit_symbols(s, out, s.fixed_lit_tree, s.fixed_dist_tree);
    s.comp_bits += BLOCK_HEADER_BITS + s.stat_bits;
  } else {
    emit_bits(out, (DYNAMIC_BLOCK << 1) + last, 3);
    emit_trees(s, out, s.lit_desc.max_code + 1, s.dist_desc.max_code + 1, plan.max_blindex + 1);
    emit_symbols(s, out, s.lit_tree, s.dist_tree);
    s.comp_bits += BLOCK_HEADER_BITS + s.dyn_bits;
  }
  s.comp_bytes += s.comp_bits / 8;
  s.comp_bits %= 8;
}

BlockForm finish_block(BlockCoder& s, BitOutput& out, std::uint32_t stored_len, bool storable,
                       int eof) {
  const BlockPlan plan = plan_block(s, stored_len, storable);
  if (plan.form != BlockForm::stored) emit_coded_block(s, out, plan, eof);
  reset_block(s);
  return plan.form;
}

void emit_stored_block(BlockCoder& s, BitOutput& out, const std::uint8_t* data,
                       std::uint32_t stored_len, int eof) {
  emit_bits(out, (STORED_BLOCK << 1) + (eof != 0 ? 1 : 0), 3);
  s.comp_bytes += (s.comp_bits + BLOCK_HEADER_BITS + 7) / 8 + stored_len + STORED_LEN_BYTES;
  s.comp_bits = 0;
  emit_stored(out, data, stored_len);
}

std::uint32_t end_entry_block(BlockCoder& s, BitOutput& out, int eof) {
  record_check(s, 8 * s.comp_bytes + s.comp_bits == out.bits_written, "bad compressed size");
  if (eof != 0) {
    align_output(out);
    s.comp_bits += 7;
  }
  return s.comp_bytes + s.comp_bits / 8;
}

std::uint32_t emit_block(CompressorState& s, const std::uint8_t* data, std::uint32_t stored_len,
                         int eof) {
  if (finish_block(s.block, s.output, stored_len, data != nullptr, eof) == BlockForm::stored) {
    emit_stored_block(s.block, s.output, data, stored_len, eof);
  }
  return end_entry_block(s.block, s.output, eof);
}

namespace {

// The bit output of emit_bits, held in locals for the length of one block's symbols.
// Bits gather in a 64-bit word with at most 16 pending at the start of a symbol, so a
// whole match (at most 15 + 5 + 15 + 13 = 48 bits) fits before the word is flushed once
// per symbol. A flush writes every pair beyond the last 1..16 pending bits, as emit_bits
// would have written them one by one: with room for 8 more bytes (so no pair reaches the
// room rule's drain) the word is stored whole and only its full pairs are counted, else
// pair by pair through put_pair. The bytes, the moments the buffer is handed over and the
// state left at the end are therefore those of emit_bits.
struct SymbolBits {
  std::uint64_t acc;        // pending bits, oldest in the lowest bit
  std::uint32_t fill;       // how many bits of acc are pending
  std::uint8_t* out;        // where the next pair goes: obuf + obuf_used
  std::uint8_t* segment;    // where out was after the last pair-by-pair flush, or at first
  std::uint32_t pairs;      // pairs written before segment
  std::uintptr_t room_end;  // address of obuf + obuf_size - 8, or 0 if obuf_size < 8
};

// Adds the low n bits of value (which has no bits above them) to b. Unchecked: the caller
// keeps the pending bits within 64.
[[gnu::always_inline]] inline void add_bits(SymbolBits& b, std::uint32_t value, std::uint32_t n) {
  b.acc |= std::uint64_t{value} << b.fill;
  b.fill += n;
}

// The flush without room for the whole word: pair by pair, with the room rule's drains.
// Takes and returns the bits by value, so that the caller's copy can live in registers.
[[gnu::noinline]] SymbolBits flush_by_pairs(BitOutput& s, SymbolBits b, std::uint32_t pairs) {
  b.pairs += static_cast<std::uint32_t>(b.out - b.segment) / 2 + pairs;
  s.obuf_used = static_cast<std::uint32_t>(b.out - s.obuf);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    put_pair(s, static_cast<std::uint32_t>(b.acc & 0xFFFF));
    b.acc >>= 16;
  }
  b.fill -= 16 * pairs;
  b.out = s.obuf + s.obuf_used;
  b.segment = b.out;
  return b;
}

// Entry: at most 64 bits pending. Return: 1..16 bits pending (0 if none were), the rest
// written.
[[gnu::always_inline]] inline void flush_bits(BitOutput& s, SymbolBits& b) {
  // fill - 1 (0 for none) in sixteens: at most 3 pairs, so the shifts stay below 64.
  const std::uint32_t pairs = (b.fill - (b.fill != 0 ? 1 : 0)) / 16;
  if (reinterpret_cast<std::uintptr_t>(b.out) <= b.room_end) [[likely]] {
    store_le64(b.out, b.acc);  // bytes past the counted pairs are written again later
    b.out += 2 * pairs;
    b.acc >>= 16 * pairs;
    b.fill -= 16 * pairs;
  } else {
    b = flush_by_pairs(s, b, pairs);
  }
}

}  // namespace

void emit_symbols(BlockCoder& s, BitOutput& o, const HuffNode* ltree, const HuffNode* dtree) {
  const std::uint32_t fill_before = static_cast<std::uint32_t>(o.bit_fill);
  std::uint8_t* const out = o.obuf + o.obuf_used;
  // A buffer smaller than the word never takes the whole-word store.
  const std::uintptr_t room_end =
      o.obuf_size >= sizeof(std::uint64_t)
          ? reinterpret_cast<std::uintptr_t>(o.obuf) + o.obuf_size - sizeof(std::uint64_t)
          : 0;
  SymbolBits b{o.bit_acc, fill_before, out, out, 0, room_end};
  const std::uint32_t count = s.last_lit;
  std::uint32_t dx = 0;
  // Failed checks, one bit each: a code length outside 1..15 (the check emit_bits makes;
  // extra-bit counts come from the format's tables), a distance code past the alphabet.
  constexpr std::uint32_t INVALID_LENGTH = 1;
  constexpr std::uint32_t BAD_DCODE = 2;
  std::uint32_t failed = 0;
  const auto add_code = [&](int symbol, const HuffNode* tree) {
    const std::uint32_t n = tree[symbol].length();
    failed |= n - 1 >= MAX_BITS ? INVALID_LENGTH : 0;
    add_bits(b, tree[symbol].code(), n);
  };

  // One flag byte for each eight symbols, read from bit 0 up.
  for (std::uint32_t i = 0, f = 0; i < count; ++f) {
    std::uint32_t flags = s.match_flags[f];
    const std::uint32_t byte_end = count - i < 8 ? count : i + 8;
    for (; i < byte_end; ++i, flags >>= 1) {
      const std::uint32_t lc = s.lit_buf[i];
      if ((flags & 1) == 0) {
        add_code(static_cast<int>(lc), ltree);
      } else {
        // Extra bits are added even when a code has none: the value is then 0 (len_base
        // covers the last length code too).
        int code = s.len_map[lc];
        add_code(LITERALS + 1 + code, ltree);
        add_bits(b, lc - static_cast<std::uint32_t>(s.len_base[code]),
                 static_cast<std::uint32_t>(LENGTH_EXTRA[code]));

        // d_code's two lookups, with a select in place of its branch: near and far
        // distances alternate as the data goes, and the branch was mispredicted often.
        const std::uint32_t dist = s.dist_buf[dx++];
        const std::uint32_t far_index = 256 + (dist >> 7);
        code = s.dist_map[dist < 256 ? dist : far_index];
        failed |= code >= DIST_CODES ? BAD_DCODE : 0;
        add_code(code, dtree);
        add_bits(b, dist - static_cast<std::uint32_t>(s.dist_base[code]),
                 static_cast<std::uint32_t>(DIST_EXTRA[code]));
      }
      flush_bits(o, b);
    }
  }
  add_code(END_BLOCK, ltree);
  flush_bits(o, b);

  const std::uint32_t pairs = b.pairs + static_cast<std::uint32_t>(b.out - b.segment) / 2;
  o.obuf_used = static_cast<std::uint32_t>(b.out - o.obuf);
  o.bit_acc = static_cast<std::uint32_t>(b.acc);
  o.bit_fill = static_cast<std::int32_t>(b.fill);
  o.bits_written += 16 * pairs + b.fill - fill_before;
  record_check(o, (failed & INVALID_LENGTH) == 0, "invalid length");
  record_check(s, (failed & BAD_DCODE) == 0, "bad d_code");
}

void detect_data_type(BlockCoder& s) {
  std::uint32_t bin = 0;
  std::uint32_t text = 0;
  for (int n = 0; n < 7; ++n)
    bin += s.lit_tree[n].weight();
  for (int n = 7; n < 128; ++n)
    text += s.lit_tree[n].weight();
  for (int n = 128; n < LITERALS; ++n)
    bin += s.lit_tree[n].weight();
  s.data_type = (text >> 2) >= bin ? DataType::Text : DataType::Binary;
}

namespace {

// The block's first input byte in the window, or null once it has slid out.
const std::uint8_t* block_start(const MatchFinder& f) {
  return f.block_origin >= 0 ? &f.window_bytes[f.block_origin] : nullptr;
}

}  // namespace

void end_block(CompressorState& s) {
  MatchFinder& f = s.finder;
  emit_block(s, block_start(f), f.cursor - static_cast<std::uint32_t>(f.block_origin), 0);
  f.block_origin = static_cast<std::int32_t>(f.cursor);
}

std::uint32_t final_block(CompressorState& s) {
  const MatchFinder& f = s.finder;
  return emit_block(s, block_start(f), f.cursor - static_cast<std::uint32_t>(f.block_origin), 1);
}

}  // namespace deflate
