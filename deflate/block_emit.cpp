// Block emission: symbol recording, the early-end estimate, and the choice between a
// stored, a fixed-code and a dynamic-code block by their byte-rounded costs.
#include "deflate/block_emit.h"

#include "deflate/bit_output.h"

namespace deflate {

namespace {

constexpr int STORED_BLOCK = 0;
constexpr int FIXED_BLOCK = 1;
constexpr int DYNAMIC_BLOCK = 2;
constexpr std::uint32_t BLOCK_HEADER_BITS = 3;
constexpr std::uint32_t STORED_LEN_BYTES = 4;  // LEN and NLEN

}  // namespace

int ct_tally(CompressorState& s, std::uint32_t dist, std::uint32_t lc) {
  s.lit_buf[s.last_lit++] = static_cast<std::uint8_t>(lc);
  if (dist == 0) {
    ++s.lit_tree[lc].weight();
  } else {
    --dist;
    // d_code covers distances below 32768; masking keeps a bad distance in the table
    // while the check below reports it.
    const int dcode = d_code(s, dist & 0x7FFF);
    record_check(s, (dist & 0xFFFF) < MATCH_REACH && (lc & 0xFFFF) <= 255 && dcode < DIST_CODES,
                 "ct_tally: bad match");
    ++s.lit_tree[LITERALS + 1 + s.len_map[lc & 0xFF]].weight();
    ++s.dist_tree[dcode].weight();
    s.dist_buf[s.last_dist++] = static_cast<std::uint16_t>(dist);
    s.pending_flags |= s.next_flag;
  }
  s.next_flag = static_cast<std::uint8_t>(s.next_flag << 1);

  if ((s.last_lit & 7) == 0) {
    s.match_flags[s.flag_index++] = s.pending_flags;
    s.pending_flags = 0;
    s.next_flag = 1;
  }

  // Every 4096 symbols, end the block early when its symbols already look well
  // compressed: few matches, and a rough coded size under half the input covered.
  if (s.level > 2 && (s.last_lit % EARLY_END_STEP) == 0) {
    std::uint32_t out = s.last_lit * 8;
    for (int d = 0; d < DIST_CODES; ++d) {
      out += s.dist_tree[d].weight() * static_cast<std::uint32_t>(5 + DIST_EXTRA[d]);
    }
    out >>= 3;
    const std::uint32_t in = s.cursor - static_cast<std::uint32_t>(s.block_origin);
    if (s.last_dist < s.last_lit / 2 && out < in / 2) return 1;
  }
  // One slot of lit_buf stays free: a block never holds 32768 symbols.
  return (s.last_lit == SYMBOL_SLOTS - 1 || s.last_dist == SYMBOL_SLOTS) ? 1 : 0;
}

std::uint32_t emit_block(CompressorState& s, const std::uint8_t* data, std::uint32_t stored_len,
                         int eof) {
  s.match_flags[s.flag_index] = s.pending_flags;  // the unfinished flag byte

  if (*s.data_type_word == DATA_TYPE_UNKNOWN) detect_data_type(s);

  make_tree(s, s.lit_spec);
  make_tree(s, s.dist_spec);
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
    emit_trees(s, s.lit_spec.max_code + 1, s.dist_spec.max_code + 1, max_blindex + 1);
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

void emit_symbols(CompressorState& s, const HuffNode* ltree, const HuffNode* dtree) {
  std::uint32_t dx = 0;
  std::uint8_t flags = 0;
  for (std::uint32_t i = 0; i < s.last_lit; ++i) {
    if ((i & 7) == 0) flags = s.match_flags[i >> 3];
    const std::uint32_t lc = s.lit_buf[i];
    if ((flags & 1) == 0) {
      emit_code(s, static_cast<int>(lc), ltree);
    } else {
      int code = s.len_map[lc];
      emit_code(s, LITERALS + 1 + code, ltree);
      int extra = LENGTH_EXTRA[code];
      if (extra != 0) emit_bits(s, lc - static_cast<std::uint32_t>(s.len_base[code]), extra);

      const std::uint32_t dist = s.dist_buf[dx++];
      code = d_code(s, dist);
      record_check(s, code < DIST_CODES, "bad d_code");
      emit_code(s, code, dtree);
      extra = DIST_EXTRA[code];
      if (extra != 0) emit_bits(s, dist - static_cast<std::uint32_t>(s.dist_base[code]), extra);
    }
    flags >>= 1;
  }
  emit_code(s, END_BLOCK, ltree);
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
  *s.data_type_word = (text >> 2) >= bin ? DATA_TYPE_TEXT : DATA_TYPE_BINARY;
}

}  // namespace deflate
