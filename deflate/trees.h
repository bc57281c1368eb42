// Huffman trees: the fixed codes and symbol maps, length-limited tree construction from
// a block's frequencies, canonical codes, cost estimates, and the run-length coded
// transmission of a dynamic block's code lengths.
#pragma once

#include <array>
#include <cstdint>

#include "deflate/bit_output.h"
#include "deflate/compressor_state.h"

namespace deflate {

// Extra bits of the length codes 257..285.
inline constexpr std::array<std::int32_t, LENGTH_CODES> LENGTH_EXTRA{
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Extra bits of the distance codes 0..29.
inline constexpr std::array<std::int32_t, DIST_CODES> DIST_EXTRA{
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Extra bits of the bit-length codes 0..18.
inline constexpr std::array<std::int32_t, BL_CODES> BL_EXTRA{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the bit-length code lengths are sent.
inline constexpr std::array<std::uint8_t, BL_CODES> BL_SEND_ORDER{
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

void setup_tree_descs(CompressorState& s);
void ct_init(CompressorState& s);
// The length and distance code maps and the fixed trees (constants of the format).
void build_constant_tables(CompressorState& s);
void reset_block(CompressorState& s);

void make_tree(CompressorState& s, TreeDescriptor& desc);
void sift_down(CompressorState& s, const HuffNode* tree, int k);
void assign_lengths(CompressorState& s, TreeDescriptor& desc);
void gen_codes(CompressorState& s, HuffNode* tree, int highest);

void count_runs(CompressorState& s, HuffNode* tree, int max_code);
int prepare_bl_tree(CompressorState& s);
void emit_trees(CompressorState& s, int lcodes, int dcodes, int blcodes);
void emit_lengths(CompressorState& s, HuffNode* tree, int max_code);

// Distance code of a distance minus 1 (0..32767): two lookups.
inline int d_code(const CompressorState& s, std::uint32_t dist) {
  return dist < 256 ? s.dist_map[dist] : s.dist_map[256 + (dist >> 7)];
}

inline void emit_code(CompressorState& s, int symbol, const HuffNode* tree) {
  emit_bits(s, tree[symbol].code(), tree[symbol].length());
}

}  // namespace deflate
