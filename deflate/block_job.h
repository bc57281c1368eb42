// A block of a chunked entry, coded on any thread into bits of its own.
//
// The ordered pass of the chunked compressor (parallel_compressor.cpp) decides where every
// block ends, exactly where the one-pass loop ends it, and hands each block's symbols to a
// job. The job tallies them and hands them to the block coder the one-pass loop uses
// (finish_block), which builds the block's trees, chooses stored, fixed or dynamic, and
// packs a coded block into the job's own buffer from bit 0. The writer's
// thread then sends the blocks in order: a coded block's bits are appended at whatever bit
// offset the output has reached, and a stored block is sent there, its padding depending
// on that offset, which is why the job only chooses the stored form and leaves sending it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "deflate/block_emit.h"
#include "deflate/compressor_state.h"
#include "deflate/parse_record.h"

namespace deflate {

// Bytes a coded block may take: 32767 symbols of at most 31 bits each under the fixed
// code (a dynamic block is only chosen when smaller), its header and end code, and the
// 8 bytes the symbol packer may store past its last pair.
inline constexpr std::uint32_t BLOCK_BITS_CAPACITY =
    ((SYMBOL_SLOTS - 1) * 31 + BLOCK_HEADER_BITS + 15 + 7) / 8 + 16;

struct BlockWork {
  // Set by the ordered pass before the job is queued.
  std::uint32_t input_bytes;  // input bytes the block covers
  int level;                  // the entry's level
  bool last;                  // the entry's final block
  bool ended_by_rule;         // ended by the symbol limit or an early end, not by the input
  bool storable;              // its first byte was still in the window: it may be stored
  // Its matches as their parses recorded them, in runs that share an origin: the matches
  // before segments[i].match_end (and after the runs before) have offsets that count from
  // `base` bytes after the block's first byte.
  struct Segment {
    std::int64_t base;
    std::uint32_t match_end;
  };
  std::vector<Segment> segments;
  std::vector<ParsedMatch> matches;
  std::vector<std::uint8_t> literals;  // its literals' bytes, in order
  // Its input bytes when storable (input_bytes of them), in a buffer of WINDOW_SIZE bytes.
  std::unique_ptr<std::uint8_t[]> stored;

  // Set by code_block.
  std::unique_ptr<std::uint8_t[]> bits;  // a coded block, BLOCK_BITS_CAPACITY bytes
  std::uint64_t bit_count;               // bits of it; 0 for a stored block
  BlockForm form;                        // the form chosen
  const char* failure_note;              // the state's note after coding, or null

  // Reserves the vectors for the largest block, so that filling them never allocates; the
  // segments, whose count depends on the chunk size, are reserved by the owner.
  // Throws std::bad_alloc.
  BlockWork();
  // Writes once the literals' and the stored bytes' buffers, which the ordered pass fills
  // whole on many blocks, so that the caller's thread takes no page fault there
  // (touch_pages). Entry: no one else uses it meanwhile; the vectors are empty.
  void touch();
};

// The job: tallies b's symbols into `s`, a block coder no one else uses meanwhile, and codes
// them with the block coder (finish_block) into b's own bits; it holds no match finder and
// no output but that of b's bits. Entry: the fields the ordered pass sets are set. Every
// symbol is tallied with the cursor where the one-pass loop has it, and ct_tally's own
// decision is checked against the pass's: a block ended by rule must say end at its last
// symbol and nowhere before.
void code_block(BlockCoder& s, BlockWork& b);

// Sends block `b` through `coder`'s output, after every block before it; of coder's block
// coder only the entry's size counters are used. Return: the entry's compressed size so far
// (after the final block: all of it, aligned).
std::uint32_t write_block(CompressorState& coder, const BlockWork& b);

}  // namespace deflate
