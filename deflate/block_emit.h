// Block emission: records each literal and match of the current block, decides when a
// block should end, and sends a finished block in the cheapest of the stored,
// fixed-code and dynamic-code forms.
#pragma once

#include <cstdint>

#include "deflate/compressor_state.h"
#include "deflate/one_pass_rules.h"
#include "deflate/trees.h"

namespace deflate {

// The block-end rule's counts of the open block (one_pass_rules.h), its distance bits
// summed from dist_tree; `in_bytes` is the input from the block's first byte to the cursor.
BlockCounts block_counts(const BlockCoder& s, std::uint32_t in_bytes);

// Records a literal (dist 0, lc the byte) or a match (dist its distance 1..32506, lc its
// length minus 3) in the current block and counts it in lit_tree and dist_tree: the one
// place that counts a symbol, whoever codes the block. `in_bytes()` gives the input from
// the block's first byte to the cursor, past the symbol; it is asked only at a check.
// Entry: the block has room for one more symbol, which holds while every 1 returned
// ends the block. Return: 1 when the block-end rule (one_pass_rules.h) ends the block
// after this symbol, else 0. Inline: it runs once per symbol.
template <typename InBytes>
[[gnu::always_inline]] inline int ct_tally(BlockCoder& s, std::uint32_t dist, std::uint32_t lc,
                                           InBytes&& in_bytes) {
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

  // One slot of lit_buf stays free: a block never holds 32768 symbols, nor more matches.
  if (s.last_lit != s.next_check) return 0;
  const bool early = ends_early(s.level);
  s.next_check = next_block_check(s.last_lit, early);
  return block_ends(block_counts(s, in_bytes()), early) ? 1 : 0;
}

// The form a finished block is sent in, and what sending it in that form needs.
enum class BlockForm : std::uint8_t { stored, fixed, dynamic };
struct BlockPlan {
  BlockForm form;
  int max_blindex;  // prepare_bl_tree's result, for a dynamic block's header
};

// Entry: the block's symbols are tallied; it covers `stored_len` input bytes, which are
// still at hand when `storable`. Return: the trees are built and costed, data_type is
// decided, and the result is the cheapest form by byte-rounded cost (stored only when
// storable). Nothing is sent.
BlockPlan plan_block(BlockCoder& s, std::uint32_t stored_len, bool storable);
// Entry: plan_block chose fixed or dynamic for this block. Sends its header, trees and
// symbols to `out`, and adds its bits to comp_bytes/comp_bits. The block's symbols stay
// tallied.
void emit_coded_block(BlockCoder& s, BitOutput& out, BlockPlan plan, int eof);

// The block coder, the one end of every block whoever found its symbols (the one-pass
// loop, a block job): chooses the block's form as above and, unless it is stored, sends
// the coded block to `out`. Entry: the block's symbols are tallied; it covers
// `stored_len` input bytes, still at hand when `storable`; `eof` marks the final block.
// Return: the form; the block is empty again, data_type is decided. A stored block is
// left to the caller (emit_stored_block), which alone has its bytes and knows the bit
// offset its padding depends on.
BlockForm finish_block(BlockCoder& s, BitOutput& out, std::uint32_t stored_len, bool storable,
                       int eof);

// Sends a stored block of `stored_len` bytes from `data`: header, padding to the byte,
// LEN, NLEN and the bytes; comp_bytes/comp_bits count it.
void emit_stored_block(BlockCoder& s, BitOutput& out, const std::uint8_t* data,
                       std::uint32_t stored_len, int eof);
// After a block was sent: checks the size accounting against the bits sent and, after
// the final block (`eof`), aligns the output. Return: the entry's compressed size so far
// in bytes (after the final block: all of it).
std::uint32_t end_entry_block(BlockCoder& s, BitOutput& out, int eof);

// Sends the current block of a state compressing on one thread through the block coder.
// Entry: its symbols are tallied; `data` points at the block's first input byte in the
// window, or is null once that byte has slid out (a block without its bytes is never
// stored); `stored_len` is the input it covers; `eof` marks the final block. Return: the
// block is sent as stored, fixed or dynamic, whichever is smallest, the block is empty
// again, data_type is decided, and the result is the entry's compressed size so far in
// bytes (after the final block: all of it, aligned).
std::uint32_t emit_block(CompressorState& s, const std::uint8_t* data, std::uint32_t stored_len,
                         int eof);

// Entry: ltree and dtree hold codes for every symbol of the block. Return: the block's
// symbols and its END_BLOCK code have been sent.
void emit_symbols(BlockCoder& s, BitOutput& out, const HuffNode* ltree, const HuffNode* dtree);
// Entry: lit_tree's weights count the block's literals. Return: data_type is Text when
// bytes 7..127 outnumber bytes 0..6 and 128..255 at least four to one, else Binary.
void detect_data_type(BlockCoder& s);

// Ends the current block at the cursor with emit_block; the next block begins there.
void end_block(CompressorState& s);
// Sends the block up to the cursor as the final block and returns the entry's compressed
// size.
std::uint32_t final_block(CompressorState& s);

}  // namespace deflate
