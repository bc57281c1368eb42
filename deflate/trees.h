// Huffman trees: the fixed codes and symbol maps, length-limited tree construction from
// a block's frequencies, canonical codes, cost estimates, and the run-length coded
// transmission of a dynamic block's code lengths.
#pragma once

#include <array>
#include <cstdint>

#include "deflate/bit_output.h"
#include "deflate/compressor_state.h"

namespace deflate {

// On a new block coder: points the three descriptors at their trees and clears the block
// counters. Once per coder, before the first ct_init.
void setup_tree_descs(BlockCoder& s);
// Entry start, after start_output: data_type is Unknown, the entry's size counters are 0,
// the code maps and fixed trees are built (on the coder's first entry only) and the block
// is empty (reset_block).
void ct_init(BlockCoder& s);
// Fills len_map, dist_map, len_base, dist_base and the fixed trees from the format's
// tables; they depend on nothing else. Leaves len_count holding the fixed literal code's.
void build_constant_tables(BlockCoder& s);
// Empties the block: every dynamic weight 0 except END_BLOCK's 1, both cost estimates 0,
// no symbols buffered and no flag bits pending.
void reset_block(BlockCoder& s);

// Entry: desc.tree's first halves hold the weights of symbols 0..symbol_count-1.
// Return: lengths (at most length_limit) and canonical codes for every symbol up to
// desc.max_code, a complete code of at least two symbols; dyn_bits and stat_bits grew by
// the symbols' cost under this code and the fixed one (forced symbols cost nothing).
void make_tree(BlockCoder& s, TreeDescriptor& desc);
// Entry: heap_keys[1..heap_count] is a heap except perhaps at slot k. Return: a heap,
// lightest node (ties: shallowest) at slot 1. Of two children that tie the right one is
// taken, and the moving key stops above a child it ties with.
void sift_down(BlockCoder& s, int k);
// Entry: make_tree's merged tree, parents set, nodes in node_heap from sorted_from up.
// Return: every symbol up to max_code has its length (clipped to the limit, with the
// code kept complete), len_count counts them and dyn_bits/stat_bits include their cost.
void assign_lengths(BlockCoder& s, TreeDescriptor& desc);
// Entry: len_count counts the lengths of tree's symbols 0..highest, a complete code
// (else "inconsistent bit counts" is recorded). Return: each symbol with a length has
// its canonical code, bit-reversed for sending; symbols of length 0 are unchanged.
void gen_codes(BlockCoder& s, HuffNode* tree, int highest);

// Entry: tree has lengths for 0..max_code and a slot at max_code + 1. Return: bl_tree's
// weights grew by the code-length symbols that send those lengths; the slot holds the
// guard that emit_lengths relies on.
void count_runs(BlockCoder& s, HuffNode* tree, int max_code);
// Entry: lit_tree and dist_tree built for the block. Return: bl_tree built from their
// runs, dyn_bits includes the dynamic header, and the result is the last index of
// BL_SEND_ORDER from 3 up whose code-length length is not 0 (2 when none is).
int prepare_bl_tree(BlockCoder& s);
// Entry: prepare_bl_tree ran for this block; the counts are max_code + 1 of the literal,
// distance and code-length trees. Return: the dynamic block header (counts, code-length
// lengths, both trees' lengths) has been sent.
void emit_trees(BlockCoder& s, BitOutput& out, int lcodes, int dcodes, int blcodes);
// Entry: count_runs ran on tree with this max_code, and bl_tree holds codes. Return:
// tree's lengths 0..max_code have been sent through bl_tree.
void emit_lengths(BlockCoder& s, BitOutput& out, HuffNode* tree, int max_code);

// Distance code of a distance minus 1 (0..32767): two lookups.
inline int d_code(const BlockCoder& s, std::uint32_t dist) {
  return dist < 256 ? s.dist_map[dist] : s.dist_map[256 + (dist >> 7)];
}

// Sends symbol's code from a built tree.
inline void emit_code(BitOutput& out, int symbol, const HuffNode* tree) {
  emit_bits(out, tree[symbol].code(), tree[symbol].length());
}

}  // namespace deflate
