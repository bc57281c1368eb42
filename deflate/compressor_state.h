// The compressor's one object: every table, buffer and counter it needs, plus the
// constants that size them and the per-level search limits (the constants of the
// format itself are in format.h).
//
// The state is about 750 KiB and is allocated once per owner; compressing an
// entry allocates nothing. It is made of three parts, one per kind of job (below): a
// match finder, a block coder and a bit output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "deflate/compressor.h"
#include "deflate/format.h"

namespace deflate {

// What the literals of an entry's first block suggest its data is: text when bytes 7..127
// outnumber bytes 0..6 and 128..255 at least four to one, binary otherwise. The one-pass
// loop decides it; nothing outside the compressor reads it.
enum class DataType : std::uint8_t {
  Unknown,  // no block was sent: the level was rejected before any input was read
  Binary,
  Text,  // also an empty input, whose only block holds no literal to argue otherwise
};

// ---- Match finder geometry -------------------------------------------------------

// Bytes kept ahead of the cursor while input lasts: a longest match plus the next
// string's first byte.
inline constexpr std::uint32_t LOOKAHEAD_FLOOR = MAX_MATCH + MIN_MATCH + 1;  // 262
inline constexpr std::uint32_t WINDOW_HALF = 32768;
inline constexpr std::uint32_t WINDOW_SIZE = 2 * WINDOW_HALF;
// The farthest distance of a match: after a slide every string a match may use is
// still in the window.
inline constexpr std::uint32_t MATCH_REACH = WINDOW_HALF - LOOKAHEAD_FLOOR;  // 32506
// The cursor position at which the upper window half moves down.
inline constexpr std::uint32_t SLIDE_POINT = WINDOW_HALF + MATCH_REACH;  // 65274
// Bytes past the window that a byte pair at offset MAX_MATCH - 1 from any 16-bit
// position may touch.
inline constexpr std::uint32_t WINDOW_TAIL = MAX_MATCH;
// The lazy loop refuses a 3-byte match farther back than this.
inline constexpr std::uint32_t FAR_SHORT_LIMIT = 4096;

inline constexpr std::uint32_t HASH_BITS = 15;
inline constexpr std::uint32_t HASH_SIZE = 1u << HASH_BITS;
inline constexpr std::uint32_t HASH_MASK = HASH_SIZE - 1;
inline constexpr std::uint32_t HASH_SHIFT = 5;  // three shifts push a byte out of 15 bits

// A window position as the hash tables store it. Positions are below WINDOW_SIZE (65536),
// so 16 bits hold every one exactly; the narrower tables halve the memory the chain walk
// touches, which keeps more of it in the first-level cache.
using WindowPos = std::uint16_t;
static_assert(WINDOW_SIZE - 1 <= 0xFFFF);

// How many steps down a chain each chain entry reaches: the chain walk takes this many
// candidates per dependent load. The steps are 16-bit lanes of one 64-bit entry.
inline constexpr std::size_t CHAIN_STEPS = 4;
inline constexpr unsigned CHAIN_LANE_BITS = 16;
static_assert(CHAIN_STEPS * CHAIN_LANE_BITS == 64, "the lanes fill one 64-bit entry");
static_assert(sizeof(WindowPos) * 8 == CHAIN_LANE_BITS, "a lane holds one position");

// Lane k of a chain entry: the position k + 1 steps down the chain.
constexpr std::size_t chain_lane(std::uint64_t entry, unsigned k) {
  return static_cast<WindowPos>(entry >> (CHAIN_LANE_BITS * k));
}

// ---- Trees and block buffers ---------------------------------------------------

inline constexpr int LIT_TREE_SIZE = 2 * LIT_CODES + 1;    // 573: symbols and internal nodes
inline constexpr int DIST_TREE_SIZE = 2 * DIST_CODES + 1;  // 61
inline constexpr int BL_TREE_SIZE = 2 * BL_CODES + 1;      // 39
inline constexpr int HEAP_SIZE = LIT_TREE_SIZE;
// The heap holds at most one key per symbol, from slot 1, and a guard after the last.
inline constexpr int HEAP_KEY_SLOTS = LIT_CODES + 2;

// A node as the heap orders it: bits 40..55 its weight, 32..39 its subtree height (0 for
// a leaf), 0..31 its index. Comparing the bits from 32 up orders by weight and breaks
// ties by height, so one compare of two keys does the work of both.
constexpr std::uint64_t heap_key(std::uint32_t weight, std::uint32_t height, std::uint32_t node) {
  return (std::uint64_t{weight} << 40) | (std::uint64_t{height} << 32) | node;
}
constexpr std::uint32_t key_weight(std::uint64_t key) {
  return (key >> 40) & 0xFFFF;
}
constexpr std::uint32_t key_height(std::uint64_t key) {
  return (key >> 32) & 0xFF;
}
constexpr std::int32_t key_node(std::uint64_t key) {
  return static_cast<std::int32_t>(key);
}
// Whether the node of key a leaves the heap no later than that of key b: lighter, or as
// heavy and no taller. The index bits take no part.
constexpr bool key_not_after(std::uint64_t a, std::uint64_t b) {
  return a <= (b | 0xFFFFFFFFu);
}
// Follows the last key during sift_down: heavier than any real key, so never taken.
inline constexpr std::uint64_t HEAP_GUARD = ~std::uint64_t{0};

inline constexpr std::uint32_t SYMBOL_SLOTS = 32768;  // a block holds at most one less
inline constexpr std::uint32_t FLAG_BYTES = SYMBOL_SLOTS / 8;
// Every this many symbols (above level 2) the block may end early.
inline constexpr std::uint32_t EARLY_END_STEP = 4096;

// ---- Level configuration -----------------------------------------------------------

struct LevelRow {
  std::uint16_t good_enough;  // from this length to beat, a probe takes a quarter budget
  // The lazy loop makes no search once the held match is this long; the greedy loop
  // enters no strings of a longer match into the chains.
  std::uint16_t lazy_limit;
  std::uint16_t stop_length;   // a probe stops at a match this long
  std::uint16_t chain_budget;  // candidates one probe examines at most
};

inline constexpr int LEVEL_ROWS = 10;
inline constexpr std::array<LevelRow, LEVEL_ROWS> level_table{{
    {0, 0, 0, 0},          // 0: not a valid level; greedy
    {4, 4, 8, 4},          // 1: greedy
    {4, 5, 16, 8},         // 2: greedy
    {4, 6, 32, 32},        // 3: greedy
    {4, 4, 16, 16},        // 4: lazy from here on
    {8, 16, 32, 32},       // 5
    {8, 16, 128, 128},     // 6
    {8, 32, 128, 256},     // 7
    {32, 128, 258, 1024},  // 8: the highest valid level
    {32, 258, 258, 4096},  // 9: not a valid level
}};

inline constexpr int MIN_VALID_LEVEL = 1;
// Levels up to this one use the greedy match loop, the higher ones the lazy loop.
inline constexpr int GREEDY_MAX_LEVEL = 3;
inline constexpr int MAX_VALID_LEVEL = 8;

// read_input reports the end of the input with either of these.
inline constexpr std::uint32_t READ_END = 0;
inline constexpr std::uint32_t READ_FAILED = 0xFFFFFFFF;

// ---- Huffman trees -----------------------------------------------------------------

// One tree entry. Before the tree is built the halves are the weight and the parent
// index; afterwards they are the bit-reversed code and its length.
struct HuffNode {
  std::uint16_t first;   // weight, later code
  std::uint16_t second;  // parent, later length

  std::uint16_t& weight() { return first; }
  std::uint16_t& code() { return first; }
  std::uint16_t& parent() { return second; }
  std::uint16_t& length() { return second; }
  std::uint16_t weight() const { return first; }
  std::uint16_t code() const { return first; }
  std::uint16_t parent() const { return second; }
  std::uint16_t length() const { return second; }
};
static_assert(sizeof(HuffNode) == 4);

// Describes one dynamic tree: where it lives, its fixed counterpart (for the cost
// estimate), its extra-bit counts and its limits.
struct TreeDescriptor {
  HuffNode* tree;                   // the dynamic tree
  const HuffNode* fixed_tree;       // its fixed counterpart, or null (the bl tree has none)
  const std::int32_t* extra_table;  // extra bits of the symbols from extra_from on
  std::int32_t extra_from;          // first symbol with an entry in extra_table
  std::int32_t symbol_count;        // size of the alphabet
  std::int32_t length_limit;        // longest code allowed
  std::int32_t max_code;            // largest symbol with a code, set by make_tree
};

// ---- The state's parts ------------------------------------------------------------
//
// Each job of the compressor holds only the parts it works on:
//   compressing an entry on one thread   the whole CompressorState: all three parts;
//   a chunk's parse (parallel_compressor) a MatchFinder, and its ParseRecord (parse_record.h);
//   a block's coding (block_job.h)        a BlockCoder, and a BitOutput over the block's
//                                         own bit buffer;
//   sending the coded blocks in order     the BitOutput of the entry, and the size counters
//                                         and data type of a BlockCoder.
// A part notes its own failed checks (record_check); an entry's outcome gathers them.

// Bit output: where coded bits go, and the hook that takes the finished bytes.
struct BitOutput {
  void* owner;                 // handed back to write_output
  WriteOutputFn write_output;  // takes the finished bytes of obuf or of a stored block
  std::uint32_t bit_acc;       // pending bits, oldest in the lowest bit
  std::int32_t bit_fill;       // how many bits of bit_acc are pending, 0..16
  std::uint8_t* obuf;          // the owner's output buffer
  std::uint32_t obuf_used;     // bytes of obuf filled and not yet handed over
  std::uint32_t obuf_size;     // size of obuf
  std::uint32_t bits_written;  // every bit emitted since start_output, padding included
  const char* failure_note;    // the last failed check of the output, or null
};

// The block coder's part: one block's symbols, their frequencies, the trees made from
// them, and the entry's size counters.
struct BlockCoder {
  std::int32_t level;  // the entry's level; ct_tally's early-end test reads it

  // Trees and their descriptors. A dynamic tree's first halves count the current
  // block's symbols until the block coder turns them into codes.
  HuffNode lit_tree[LIT_TREE_SIZE];          // literal/length symbols and internal nodes
  HuffNode dist_tree[DIST_TREE_SIZE];        // distance symbols and internal nodes
  HuffNode bl_tree[BL_TREE_SIZE];            // code-length symbols and internal nodes
  HuffNode fixed_lit_tree[FIXED_LIT_CODES];  // the fixed literal/length code, built once
  HuffNode fixed_dist_tree[DIST_CODES];      // the fixed distance code, built once
  TreeDescriptor lit_desc;                   // describes lit_tree
  TreeDescriptor dist_desc;                  // describes dist_tree
  TreeDescriptor bl_desc;                    // describes bl_tree

  // Tree-building scratch and code maps.
  std::uint16_t len_count[MAX_BITS + 1];  // codes of each length in the tree last built
  // The heap of make_tree: slots 1..heap_count hold heap keys (see heap_key), a min-heap
  // by weight and then subtree height; slot heap_count + 1 holds HEAP_GUARD while
  // sift_down runs.
  std::uint64_t heap_keys[HEAP_KEY_SLOTS];
  std::int32_t heap_count;              // keys in heap_keys
  std::int32_t node_heap[HEAP_SIZE];    // nodes as they leave the heap, from the top slot down
  std::int32_t sorted_from;             // first slot of the sorted part of node_heap
  std::uint8_t len_map[256];            // match length - 3 -> length code 0..28
  std::uint8_t dist_map[512];           // distance - 1 -> distance code (see d_code)
  std::int32_t len_base[LENGTH_CODES];  // first length - 3 of each length code
  std::int32_t dist_base[DIST_CODES];   // first distance - 1 of each distance code
  std::uint32_t dyn_bits;               // the block's size in bits with dynamic codes
  std::uint32_t stat_bits;              // the block's size in bits with the fixed codes

  // Block accounting.
  std::uint32_t last_lit;      // symbols in the current block (lit_buf entries)
  std::uint32_t last_dist;     // matches in the current block (dist_buf entries)
  std::uint32_t next_check;    // last_lit at which ct_tally next asks the block-end rule
  std::uint32_t flag_index;    // match_flags byte the next full flag byte goes to
  std::uint8_t pending_flags;  // the flag byte being filled, one bit per symbol
  std::uint8_t next_flag;      // the bit of pending_flags for the next symbol
  std::uint32_t comp_bytes;    // whole bytes of the entry's output so far, by the blocks
  std::uint32_t comp_bits;     // bits beyond comp_bytes, 0..7 between blocks
  DataType data_type;          // Unknown until the entry's first block decides it

  // The current block's symbols.
  std::uint8_t lit_buf[SYMBOL_SLOTS];    // a literal's byte, or a match's length - 3
  std::uint16_t dist_buf[SYMBOL_SLOTS];  // each match's distance - 1, in order
  std::uint8_t match_flags[FLAG_BYTES];  // bit i of byte i / 8: symbol i is a match

  const char* failure_note;  // the last failed check of the block coding, or null
};

// The match finder's part: the window, the hash chains and the lazy loop's cursor, and
// the hook that fills the window.
struct MatchFinder {
  void* owner;             // handed back to read_input
  ReadInputFn read_input;  // pulls the entry's bytes into the window

  // Two halves; input is read in, matches found. The tail past WINDOW_SIZE is never
  // written: it only keeps the lazy loop's chain test (match_finder.cpp) in bounds when
  // it reads at a stale position, whose outcome it then ignores.
  std::uint8_t window_bytes[WINDOW_SIZE + WINDOW_TAIL];
  // The hash chains: one 64-bit entry of CHAIN_STEPS positions per window position, so
  // the walk indexes them without masking; only positions within MATCH_REACH of the
  // cursor are ever reached. Lane k of p's entry (bits 16k to 16k + 15 of the entry read
  // as one word by load_chain_entry) is the position k + 1 steps down p's chain: lane 0
  // is the previous position with p's hash (or 0), and wherever the walk reads them,
  // lane k of p == lane k - 1 of (lane 0 of p). link_position writes the whole entry
  // when p is inserted, from the entry of the bucket's previous head, which no later
  // insert changes while it is within MATCH_REACH; a slide rebases every position alike,
  // whatever its lane. The walk follows the deepest lane, so its dependent loads come
  // one per CHAIN_STEPS candidates, and one load (one cache line) brings all of them,
  // on insertion as in the walk.
  alignas(sizeof(std::uint64_t)) WindowPos chain_links[WINDOW_SIZE][CHAIN_STEPS];
  WindowPos bucket_heads[HASH_SIZE];  // newest position with each hash value, or 0
  std::int32_t block_origin;          // where the current block began; < 0 once slid out
  std::uint32_t run_hash;             // rolling hash of the bytes fed in so far (15 bits)
  std::uint32_t held_length;          // the length a probe must beat (the held match)
  std::uint32_t cursor;               // position of the string being coded
  std::uint64_t window_origin;        // input offset of window_bytes[0]
  std::uint32_t found_at;             // where the match the last probe accepted begins
  std::uint32_t input_ended;          // read_input has reported the end of the input
  std::uint32_t bytes_ahead;          // valid input bytes from cursor on
  std::uint32_t chain_budget;         // level_table: candidates one probe examines at most
  std::uint32_t lazy_limit;           // level_table: see LevelRow
  std::uint32_t good_enough;          // level_table: a quarter of the budget from here on
  std::uint32_t stop_length;          // level_table: a probe stops at a match this long

  const char* failure_note;  // the last failed check of the match finder, or null
};

// ---- The state ---------------------------------------------------------------------

// Field order follows the data flow: the block coder, the bit output, the match finder.
struct CompressorState {
  BlockCoder block;    // the current block's symbols and trees
  BitOutput output;    // the entry's output
  MatchFinder finder;  // the window and chains
  // The last failed check of whoever drives the whole state (the ordered pass of the
  // chunked compressor, say), or null; after an entry, the entry's note (gather_notes).
  const char* failure_note;
};

// Every internal check goes through here: a false condition only leaves its message
// behind in the part that made the check (the last one wins); nothing stops.
template <typename Part>
inline void record_check(Part& part, bool condition, const char* message) {
  if (!condition) part.failure_note = message;
}

// Clears the failure notes of every part.
inline void clear_notes(CompressorState& s) {
  s.failure_note = nullptr;
  s.block.failure_note = nullptr;
  s.output.failure_note = nullptr;
  s.finder.failure_note = nullptr;
}

// The entry's note: the state's own, else the output's, the block coder's or the match
// finder's, in that order; it is left in s.failure_note. Null when no check failed.
inline const char* gather_notes(CompressorState& s) {
  if (s.failure_note == nullptr) s.failure_note = s.output.failure_note;
  if (s.failure_note == nullptr) s.failure_note = s.block.failure_note;
  if (s.failure_note == nullptr) s.failure_note = s.finder.failure_note;
  return s.failure_note;
}

// The one set-up of the state for an entry compressed on one thread: no failure note,
// the owner's hooks and level, the output buffer, cleared block counters, and the match
// finder for the level with its window filled (start_finder). False when the level has no
// row in level_table.
bool begin_entry(CompressorState& s, void* owner, ReadInputFn read_input,
                 WriteOutputFn write_output, std::span<std::uint8_t> output_buffer, int level);
// The part of begin_entry that a state needs to send blocks coded elsewhere: no failure
// note, the owner, the output hook and buffer, the level and cleared block counters; the
// match finder and the input are left alone.
void begin_output(CompressorState& s, void* owner, WriteOutputFn write_output,
                  std::span<std::uint8_t> output_buffer, int level);

// A position's chain entry as one word, whose lanes chain_lane reads.
inline std::uint64_t load_chain_entry(const MatchFinder& f, std::size_t p) {
  std::uint64_t entry;
  std::memcpy(&entry, f.chain_links[p], sizeof entry);
  return entry;
}

inline void store_chain_entry(MatchFinder& f, std::size_t p, std::uint64_t entry) {
  std::memcpy(f.chain_links[p], &entry, sizeof entry);
}

}  // namespace deflate
