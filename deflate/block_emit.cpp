// Block emission: symbol recording, the early-end estimate, and the choice between a
// stored, a fixed-code and a dynamic-code block by their byte-rounded costs.
#include "deflate/block_emit.h"

#include "deflate/bit_output.h"

namespace deflate {

int early_end_due(const CompressorState& s) {
  std::uint32_t out = s.last_lit * 8;
  for (int d = 0; d < DIST_CODES; ++d) {
    out += s.dist_tree[d].weight() * static_cast<std::uint32_t>(5 + DIST_EXTRA[d]);
  }
  out >>= 3;
  const std::uint32_t in = s.cursor - static_cast<std::uint32_t>(s.block_origin);
  return s.last_dist < s.last_lit / 2 && out < in / 2 ? 1 : 0;
}

std::uint32_t emit_block(CompressorState& s, const std::uint8_t* data, std::uint32_t stored_len,
                         int eof) {
  s.match_flags[s.flag_index] = s.pending_flags;  // the unfinished flag byte

  if (s.data_type == DataType::Unknown) detect_data_type(s);

  make_tree(s, s.lit_desc);
  make_tree(s, s.dist_desc);
  const int max_blindex = prepare_bl_tree(s);

  // Costs in whole bytes, header bits included, rounded up.
  std::uint32_t opt = (s.dyn_bits + BLOCK_HEADER_BITS + 7) / 8;
  const std::uint32_t stat = (s.stat_bits + BLOCK_HEADER_BITS + 7) / 8;
  if (stat <= opt) opt = stat;

  const std::uint32_t last = eof != 0 ? 1 : 0;
  if (stored_len + STORED_LEN_BYTES <= opt && data != nullptr) {
    emit_bits(s, (STORED_BLOCK << 1) + last, 3);
    s.comp_bytes += (s.comp_bits + BLOCK_HEADER_BITS + 7) / 8 + stored_len + STORED_LEN_BYTES;
    s.comp_bits = 0;
    emit_stored(s, data, stored_len);
  } else if (stat == opt) {
    emit_bits(s, (FIXED_BLOCK << 1) + last, 3);
    emit_symbols(s, s.fixed_lit_tree, s.fixed_dist_tree);
    s.comp_bits += BLOCK_HEADER_BITS + s.stat_bits;
    s.comp_bytes += s.comp_bits / 8;
    s.comp_bits %= 8;
  } else {
    emit_bits(s, (DYNAMIC_BLOCK << 1) + last, 3);
    emit_trees(s, s.lit_desc.max_code + 1, s.dist_desc.max_code + 1, max_blindex + 1);
    emit_symbols(s, s.lit_tree, s.dist_tree);
    s.comp_bits += BLOCK_HEADER_BITS + s.dyn_bits;
    s.comp_bytes += s.comp_bits / 8;
    s.comp_bits %= 8;
  }
  record_check(s, 8 * s.comp_bytes + s.comp_bits == s.bits_written, "bad compressed size");

  reset_block(s);

  if (eof != 0) {
    align_output(s);
    s.comp_bits += 7;
  }
  return s.comp_bytes + s.comp_bits / 8;
}

namespace {

// The bit output of emit_bits, held in registers for the length of one block's symbols.
// Bits gather in a 64-bit word and leave it three pairs at a time once more than 48 are
// pending; each pair still obeys the room rule, so the bytes and the moments the buffer is
// handed over are those of emit_bits. finish() writes pairs while more than 16 bits are
// pending, which leaves exactly the state emit_bits would have left.
class SymbolWriter {
 public:
  explicit SymbolWriter(CompressorState& s) : s_(s), acc_(s.bit_acc), fill_(s.bit_fill) {}

  void put(std::uint32_t value, std::uint32_t n) {
    valid_ &= n - 1 < 15;  // 1 <= n <= 15
    added_ += n;
    acc_ |= std::uint64_t{value} << fill_;
    fill_ += n;
    if (fill_ > 48) {
      if (s_.obuf_used + 6 <= s_.obuf_size - 1) {
        // None of the three room checks would drain: write the six bytes at once.
        std::uint8_t* out = s_.obuf + s_.obuf_used;
        for (int i = 0; i < 6; ++i)
          out[i] = static_cast<std::uint8_t>(acc_ >> (8 * i));
        s_.obuf_used += 6;
        acc_ >>= 48;
        fill_ -= 48;
      } else {
        flush_pairs_above(16);
      }
    }
  }

  void code(int symbol, const HuffNode* tree) { put(tree[symbol].code(), tree[symbol].length()); }

  void finish() {
    flush_pairs_above(16);
    s_.bit_acc = static_cast<std::uint32_t>(acc_);
    s_.bit_fill = static_cast<std::int32_t>(fill_);
    s_.bits_written += added_;
    record_check(s_, valid_, "invalid length");
  }

 private:
  void flush_pairs_above(std::uint32_t keep) {
    while (fill_ > keep) {
      put_pair(s_, static_cast<std::uint32_t>(acc_ & 0xFFFF));
      acc_ >>= 16;
      fill_ -= 16;
    }
  }

  CompressorState& s_;
  std::uint64_t acc_;
  std::uint32_t fill_;
  std::uint32_t added_ = 0;
  bool valid_ = true;
};

}  // namespace

void emit_symbols(CompressorState& s, const HuffNode* ltree, const HuffNode* dtree) {
  SymbolWriter out(s);
  std::uint32_t dx = 0;
  std::uint8_t flags = 0;
  bool dcodes_valid = true;
  for (std::uint32_t i = 0; i < s.last_lit; ++i) {
    if ((i & 7) == 0) flags = s.match_flags[i >> 3];
    const std::uint32_t lc = s.lit_buf[i];
    if ((flags & 1) == 0) {
      out.code(static_cast<int>(lc), ltree);
    } else {
      int code = s.len_map[lc];
      out.code(LITERALS + 1 + code, ltree);
      int extra = LENGTH_EXTRA[code];
      if (extra != 0) {
        out.put(lc - static_cast<std::uint32_t>(s.len_base[code]),
                static_cast<std::uint32_t>(extra));
      }

      const std::uint32_t dist = s.dist_buf[dx++];
      code = d_code(s, dist);
      dcodes_valid &= code < DIST_CODES;
      out.code(code, dtree);
      extra = DIST_EXTRA[code];
      if (extra != 0) {
        out.put(dist - static_cast<std::uint32_t>(s.dist_base[code]),
                static_cast<std::uint32_t>(extra));
      }
    }
    flags >>= 1;
  }
  out.code(END_BLOCK, ltree);
  out.finish();
  record_check(s, dcodes_valid, "bad d_code");
}

void detect_data_type(CompressorState& s) {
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

}  // namespace deflate
