// Huffman trees: construction, length limiting, canonical codes and cost estimates.
//
// Tree building keeps nodes in one array per alphabet: symbols first, internal nodes
// after them. A min-heap of keys that carry each node's weight, subtree height and index
// picks the two lightest nodes (ties broken by height, so trees stay shallow); the nodes
// leave the heap into a sorted list, from which lengths are handed out root first.
#include "deflate/trees.h"

#include "deflate/one_pass_rules.h"

namespace deflate {

namespace {

// The heap's first slot, which holds its lightest key.
constexpr int HEAP_TOP = 1;

}  // namespace

void setup_tree_descs(BlockCoder& s) {
  s.lit_desc = {
      s.lit_tree, s.fixed_lit_tree, LENGTH_EXTRA.data(), LITERALS + 1, LIT_CODES, MAX_BITS, 0};
  s.dist_desc = {s.dist_tree, s.fixed_dist_tree, DIST_EXTRA.data(), 0, DIST_CODES, MAX_BITS, 0};
  s.bl_desc = {s.bl_tree, nullptr, BL_EXTRA.data(), 0, BL_CODES, MAX_BL_BITS, 0};
  s.last_lit = 0;
  s.last_dist = 0;
  s.flag_index = 0;
}

void ct_init(BlockCoder& s) {
  s.data_type = DataType::Unknown;
  s.comp_bytes = 0;
  s.comp_bits = 0;
  // A non-zero fixed distance length marks the tables as built. They depend on nothing
  // but constants, so a coder builds them for its first entry and keeps them.
  if (s.fixed_dist_tree[0].length() == 0) build_constant_tables(s);
  reset_block(s);
}

void build_constant_tables(BlockCoder& s) {
  // Match length minus 3 -> length code.
  int length = 0;
  for (int code = 0; code < LENGTH_CODES - 1; ++code) {
    s.len_base[code] = length;
    for (int n = 0; n < (1 << LENGTH_EXTRA[code]); ++n) {
      s.len_map[length++ & 0xFF] = static_cast<std::uint8_t>(code);
    }
  }
  record_check(s, length == 256, "ct_init: length != 256");
  // Length 258 (index 255) has its own code, 285, rather than the last slot of 284. Its
  // base makes its (absent) extra value 0, so emit_symbols may add it unconditionally.
  s.len_map[255] = LENGTH_CODES - 1;
  s.len_base[LENGTH_CODES - 1] = 255;

  // Distance minus 1 -> distance code: direct for 0..255, by 128-wide steps above.
  int dist = 0;
  for (int code = 0; code < 16; ++code) {
    s.dist_base[code] = dist;
    for (int n = 0; n < (1 << DIST_EXTRA[code]); ++n) {
      s.dist_map[dist++ & 0x1FF] = static_cast<std::uint8_t>(code);
    }
  }
  record_check(s, dist == 256, "ct_init: dist != 256");
  dist >>= 7;
  for (int code = 16; code < DIST_CODES; ++code) {
    s.dist_base[code] = dist << 7;
    for (int n = 0; n < (1 << (DIST_EXTRA[code] - 7)); ++n) {
      s.dist_map[(256 + dist++) & 0x1FF] = static_cast<std::uint8_t>(code);
    }
  }
  record_check(s, dist == 256, "ct_init: 256+dist != 512");

  // The fixed literal/length code.
  for (auto& c : s.len_count)
    c = 0;
  int n = 0;
  for (; n <= 143; ++n)
    s.fixed_lit_tree[n].length() = 8, ++s.len_count[8];
  for (; n <= 255; ++n)
    s.fixed_lit_tree[n].length() = 9, ++s.len_count[9];
  for (; n <= 279; ++n)
    s.fixed_lit_tree[n].length() = 7, ++s.len_count[7];
  for (; n <= 287; ++n)
    s.fixed_lit_tree[n].length() = 8, ++s.len_count[8];
  gen_codes(s, s.fixed_lit_tree, FIXED_LIT_CODES - 1);

  // The fixed distance code: five bits each.
  for (int d = 0; d < DIST_CODES; ++d) {
    s.fixed_dist_tree[d].length() = 5;
    s.fixed_dist_tree[d].code() = static_cast<std::uint16_t>(reverse_bits(d, 5));
  }
}

void reset_block(BlockCoder& s) {
  for (int n = 0; n < LIT_CODES; ++n)
    s.lit_tree[n].weight() = 0;
  for (int n = 0; n < DIST_CODES; ++n)
    s.dist_tree[n].weight() = 0;
  for (int n = 0; n < BL_CODES; ++n)
    s.bl_tree[n].weight() = 0;
  s.lit_tree[END_BLOCK].weight() = 1;  // every block ends with it
  s.dyn_bits = 0;
  s.stat_bits = 0;
  s.last_lit = 0;
  s.last_dist = 0;
  s.next_check = next_block_check(0, ends_early(s.level));
  s.flag_index = 0;
  s.pending_flags = 0;
  s.next_flag = 1;
}

namespace {

// sift_down on a heap held in locals. Entry: heap[1..count] is a heap except perhaps at
// slot k, and heap[count + 1] is HEAP_GUARD, so a missing right child is never the
// lighter one.
[[gnu::always_inline]] inline void sift_keys(std::uint64_t* heap, int count, int k) {
  const std::uint64_t v = heap[k];
  // The child choice is an add rather than a branch: which child is lighter is data, and
  // a mispredicted branch at every level cost more than the rest of the step.
  for (int j = 2 * k; j <= count; j = 2 * k) {
    j += key_not_after(heap[j + 1], heap[j]) ? 1 : 0;  // the right child on a tie
    const std::uint64_t child = heap[j];
    if (key_not_after(v, child)) break;  // a tie stops v above the child
    heap[k] = child;
    k = j;
  }
  heap[k] = v;
}

// sift_keys from the top, done from the bottom: the lighter children move up along
// their path to the bottom first, with no test against the key, and the key then climbs
// back while it does not come after the key above it. Keys along the path never
// decrease, so the key stops where sift_keys would stop it and the heap is the same. The
// descent has no branch on the data and the climb is short for the keys make_tree sifts
// from the top (the heap's last key, a new internal node), which settle low; measured
// with fewer instructions and fewer mispredicted branches than sift_keys there.
// Entry and return as for sift_keys with k = 1.
[[gnu::always_inline]] inline void sift_keys_from_bottom(std::uint64_t* heap, int count) {
  const std::uint64_t v = heap[1];
  int k = 1;
  // Two levels a step while all four grandchildren exist: the lighter grandchild under
  // each child is found alongside the lighter child, so a step waits for one round of
  // loads rather than two.
  while (4 * k + 3 <= count) {
    // 0 or 1: which child, and which grandchild under each child, is the lighter one.
    // Combined by arithmetic: a conditional here became a branch on the data.
    const int right = key_not_after(heap[2 * k + 1], heap[2 * k]) ? 1 : 0;
    const int under_left = key_not_after(heap[4 * k + 1], heap[4 * k]) ? 1 : 0;
    const int under_right = key_not_after(heap[4 * k + 3], heap[4 * k + 2]) ? 1 : 0;
    const int j = 2 * k + right;
    const int g = 4 * k + 2 * right + ((under_right & right) | (under_left & (right ^ 1)));
    heap[k] = heap[j];
    heap[j] = heap[g];
    k = g;
  }
  for (int j = 2 * k; j <= count; j = 2 * k) {
    j += key_not_after(heap[j + 1], heap[j]) ? 1 : 0;
    heap[k] = heap[j];
    k = j;
  }
  while (k > 1 && key_not_after(v, heap[k / 2])) {
    heap[k] = heap[k / 2];
    k /= 2;
  }
  heap[k] = v;
}

}  // namespace

void sift_down(BlockCoder& s, int k) {
  s.heap_keys[s.heap_count + 1] = HEAP_GUARD;
  sift_keys(s.heap_keys, s.heap_count, k);
}

void make_tree(BlockCoder& s, TreeDescriptor& desc) {
  HuffNode* tree = desc.tree;
  std::uint64_t* const heap = s.heap_keys;
  int count = 0;
  int sorted_from = HEAP_SIZE;
  int max = -1;

  // Every symbol is written as a heap key, and only a used one is counted; a symbol's
  // second half is set to 0, which an unused symbol keeps as its length and a used one
  // loses to its parent below.
  for (int n = 0; n < desc.symbol_count; ++n) {
    const std::uint32_t weight = tree[n].weight();
    heap[count + 1] = heap_key(weight, 0, static_cast<std::uint32_t>(n));
    count += weight != 0 ? 1 : 0;
    max = weight != 0 ? n : max;
    tree[n].length() = 0;
  }

  // A code needs two symbols. Forced symbols get weight 1 and the cost estimates are
  // pre-charged so that the forced symbol costs nothing in either.
  while (count < 2) {
    const int node = max < 2 ? ++max : 0;
    heap[++count] = heap_key(1, 0, static_cast<std::uint32_t>(node));
    tree[node].weight() = 1;
    s.dyn_bits -= 1;
    if (desc.fixed_tree != nullptr) s.stat_bits -= desc.fixed_tree[node].length();
  }
  desc.max_code = max;

  heap[count + 1] = HEAP_GUARD;
  for (int k = count / 2; k >= 1; --k)
    sift_keys(heap, count, k);

  // The heap and the sorted list live in locals here; the state gets them at the end.
  std::int32_t* const sorted = s.node_heap;
  int next_node = desc.symbol_count;
  while (count >= 2) {
    const std::uint64_t n = heap[HEAP_TOP];
    heap[HEAP_TOP] = heap[count];
    heap[count--] = HEAP_GUARD;
    sift_keys_from_bottom(heap, count);
    const std::uint64_t m = heap[HEAP_TOP];

    sorted[--sorted_from] = key_node(n);
    sorted[--sorted_from] = key_node(m);

    const auto weight = static_cast<std::uint16_t>(key_weight(n) + key_weight(m));
    const auto height = static_cast<std::uint8_t>(
        (key_height(n) >= key_height(m) ? key_height(n) : key_height(m)) + 1);
    tree[next_node].weight() = weight;
    tree[key_node(n)].parent() = tree[key_node(m)].parent() = static_cast<std::uint16_t>(next_node);

    heap[HEAP_TOP] = heap_key(weight, height, static_cast<std::uint32_t>(next_node++));
    sift_keys_from_bottom(heap, count);
  }
  sorted[--sorted_from] = key_node(heap[HEAP_TOP]);
  s.heap_count = count;
  s.sorted_from = sorted_from;

  assign_lengths(s, desc);
  gen_codes(s, tree, desc.max_code);
}

void assign_lengths(BlockCoder& s, TreeDescriptor& desc) {
  HuffNode* tree = desc.tree;
  const int limit = desc.length_limit;
  const int max_code = desc.max_code;
  int overflow = 0;

  for (auto& c : s.len_count)
    c = 0;
  tree[s.node_heap[s.sorted_from]].length() = 0;  // the root

  // Parents sit in lower slots than their children, so one pass from the root down
  // gives every node its depth.
  for (int h = s.sorted_from + 1; h < HEAP_SIZE; ++h) {
    const int n = s.node_heap[h];
    int bits = tree[tree[n].parent()].length() + 1;
    if (bits > limit) bits = limit, ++overflow;
    tree[n].length() = static_cast<std::uint16_t>(bits);
    if (n > max_code) continue;  // internal node

    ++s.len_count[bits];
    const int xbits = n >= desc.extra_from ? desc.extra_table[n - desc.extra_from] : 0;
    const std::uint32_t f = tree[n].weight();
    s.dyn_bits += f * static_cast<std::uint32_t>(bits + xbits);
    if (desc.fixed_tree != nullptr) {
      s.stat_bits += f * static_cast<std::uint32_t>(desc.fixed_tree[n].length() + xbits);
    }
  }
  if (overflow == 0) return;

  // Move over-long codes up: each step turns a leaf at some shorter length into an
  // internal node with two children, making room for two codes clipped to the limit.
  do {
    int bits = limit - 1;
    while (s.len_count[bits] == 0)
      --bits;
    --s.len_count[bits];
    s.len_count[bits + 1] += 2;
    --s.len_count[limit];
    overflow -= 2;
  } while (overflow > 0);

  // Hand the lengths out again, longest codes to the least frequent symbols (the
  // sorted part lists them from the top of the array down).
  int h = HEAP_SIZE;
  for (int bits = limit; bits != 0; --bits) {
    int n = s.len_count[bits];
    while (n != 0) {
      const int m = s.node_heap[--h];
      if (m > max_code) continue;
      if (tree[m].length() != bits) {
        s.dyn_bits += static_cast<std::uint32_t>((bits - tree[m].length()) *
                                                 static_cast<int>(tree[m].weight()));
        tree[m].length() = static_cast<std::uint16_t>(bits);
      }
      --n;
    }
  }
}

void gen_codes(BlockCoder& s, HuffNode* tree, int highest) {
  // next[0] serves the symbols without a code, whose first half the loop below keeps.
  std::uint16_t next[MAX_BITS + 1];
  next[0] = 0;
  std::uint16_t code = 0;
  for (int bits = 1; bits <= MAX_BITS; ++bits) {
    code = static_cast<std::uint16_t>((code + s.len_count[bits - 1]) << 1);
    next[bits] = code;
  }
  record_check(s, code + s.len_count[MAX_BITS] - 1 == (1 << MAX_BITS) - 1,
               "inconsistent bit counts");

  // Without a branch on the length: whether a symbol has a code follows the data.
  for (int n = 0; n <= highest; ++n) {
    const int len = tree[n].length();
    const auto reversed = static_cast<std::uint16_t>(reverse_bits(next[len]++, len));
    tree[n].code() = len != 0 ? reversed : tree[n].code();
  }
}

// Runs of code lengths, shared by count_runs (which counts bl_tree frequencies) and
// emit_lengths (which sends). Both walk the same state machine, so each visits the
// runs exactly as the other does.
namespace {

template <typename OnRun>
void walk_runs(HuffNode* tree, int max_code, OnRun on_run) {
  int prev = -1;
  int next = tree[0].length();
  int count = 0;
  int max_count = 7;
  int min_count = 4;
  if (next == 0) max_count = 138, min_count = 3;

  for (int n = 0; n <= max_code; ++n) {
    const int cur = next;
    next = tree[n + 1].length();
    if (++count < max_count && cur == next) continue;
    on_run(cur, count, prev, min_count);
    count = 0;
    prev = cur;
    if (next == 0) {
      max_count = 138, min_count = 3;
    } else if (cur == next) {
      max_count = 6, min_count = 3;
    } else {
      max_count = 7, min_count = 4;
    }
  }
}

}  // namespace

void count_runs(BlockCoder& s, HuffNode* tree, int max_code) {
  tree[max_code + 1].length() = 0xFFFF;  // guard: ends the last run
  walk_runs(tree, max_code, [&s](int cur, int count, int prev, int min_count) {
    if (count < min_count) {
      s.bl_tree[cur].weight() = static_cast<std::uint16_t>(s.bl_tree[cur].weight() + count);
    } else if (cur != 0) {
      if (cur != prev) ++s.bl_tree[cur].weight();
      ++s.bl_tree[REP_3_6].weight();
    } else if (count <= 10) {
      ++s.bl_tree[REPZ_3_10].weight();
    } else {
      ++s.bl_tree[REPZ_11_138].weight();
    }
  });
}

void emit_lengths(BlockCoder& s, BitOutput& out, HuffNode* tree, int max_code) {
  // Relies on the guard that count_runs left after max_code.
  walk_runs(tree, max_code, [&s, &out](int cur, int count, int prev, int min_count) {
    if (count < min_count) {
      do
        emit_code(out, cur, s.bl_tree);
      while (--count != 0);
    } else if (cur != 0) {
      if (cur != prev) {
        emit_code(out, cur, s.bl_tree);
        --count;
      }
      record_check(s, count >= 3 && count <= 6, " 3_6?");
      emit_code(out, REP_3_6, s.bl_tree);
      emit_bits(out, count - 3, 2);
    } else if (count <= 10) {
      emit_code(out, REPZ_3_10, s.bl_tree);
      emit_bits(out, count - 3, 3);
    } else {
      emit_code(out, REPZ_11_138, s.bl_tree);
      emit_bits(out, count - 11, 7);
    }
  });
}

int prepare_bl_tree(BlockCoder& s) {
  count_runs(s, s.lit_tree, s.lit_desc.max_code);
  count_runs(s, s.dist_tree, s.dist_desc.max_code);
  make_tree(s, s.bl_desc);

  int i = BL_CODES - 1;
  for (; i >= 3; --i) {
    if (s.bl_tree[BL_SEND_ORDER[i]].length() != 0) break;
  }
  // The three counts (5 + 5 + 4 bits) and a 3-bit length per sent bl code.
  s.dyn_bits += 3 * static_cast<std::uint32_t>(i + 1) + 5 + 5 + 4;
  return i;
}

void emit_trees(BlockCoder& s, BitOutput& out, int lcodes, int dcodes, int blcodes) {
  record_check(s, lcodes >= 257 && dcodes >= 1 && blcodes >= 4, "not enough codes");
  record_check(s, lcodes <= LIT_CODES && dcodes <= DIST_CODES && blcodes <= BL_CODES,
               "too many codes");
  emit_bits(out, lcodes - 257, 5);
  emit_bits(out, dcodes - 1, 5);
  emit_bits(out, blcodes - 4, 4);
  for (int i = 0; i < blcodes; ++i)
    emit_bits(out, s.bl_tree[BL_SEND_ORDER[i]].length(), 3);
  emit_lengths(s, out, s.lit_tree, lcodes - 1);
  emit_lengths(s, out, s.dist_tree, dcodes - 1);
}

}  // namespace deflate
