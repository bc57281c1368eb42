// Fixed codes and symbol maps, tree construction and length limiting, and the
// run-length coding of code lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "deflate/trees.h"
#include "deflate_test_support.h"

namespace deflate_test {
namespace {

using deflate::HuffNode;
using deflate::TreeDescriptor;

// Kraft sum scaled by 2^15: 32768 for a complete code.
std::uint32_t kraft(const HuffNode* tree, int count) {
  std::uint32_t sum = 0;
  for (int n = 0; n < count; ++n) {
    // Length 0 marks a symbol without a code and must be skipped, since its shift would add 32768,
    // as much as a whole complete code. Four codes of length 2 add 8192 each and reach exactly
    // 32768; a smaller sum means unused bit patterns, a larger one means codes that collide.
    if (tree[n].length() != 0) sum += 1u << (15 - tree[n].length());
  }
  return sum;
}

// Codes are stored bit-reversed, ready for output that goes low bit first. Literal 0 has the 8-bit
// code 00110000, kept as 00001100 or 0x0C; symbol 280 has 11000000, kept as 0x03; distance code 1
// is 00001, kept as 16.
TEST(Trees, FixedCodesAndMapsAfterInit) {
  Harness h;
  const auto& s = h.s;
  EXPECT_EQ(s.block.fixed_lit_tree[0].code(), 0x0C);
  EXPECT_EQ(s.block.fixed_lit_tree[0].length(), 8);
  EXPECT_EQ(s.block.fixed_lit_tree[256].code(), 0x00);
  EXPECT_EQ(s.block.fixed_lit_tree[256].length(), 7);
  EXPECT_EQ(s.block.fixed_lit_tree[280].code(), 0x03);
  EXPECT_EQ(s.block.fixed_lit_tree[280].length(), 8);
  EXPECT_EQ(s.block.fixed_lit_tree[144].length(), 9);
  EXPECT_EQ(s.block.fixed_dist_tree[1].code(), 16);
  EXPECT_EQ(s.block.fixed_dist_tree[1].length(), 5);

  // Distance minus 1 -> code.
  for (auto [distance, code] : {std::pair{1, 0}, {4, 3}, {5, 4}, {257, 16}, {32768, 29}}) {
    EXPECT_EQ(deflate::d_code(s.block, distance - 1), code) << distance;
  }
  // Length minus 3 -> code.
  for (auto [length, code] : {std::pair{3, 0}, {10, 7}, {11, 8}, {257, 27}, {258, 28}}) {
    // The pairs sit on range edges: 10 is the last length with a code to itself before 11 opens
    // the first shared range, and 258 has its own code 28 although 257 ends the range of code 27.
    EXPECT_EQ(s.block.len_map[length - 3], code) << length;
  }
  EXPECT_EQ(s.failure_note, nullptr);
}

struct ForcedCase {
  const char* name;
  std::vector<int> used;   // symbols given weight 3 in the distance tree
  std::vector<int> coded;  // symbols expected to get length 1
  int max_code;
};

// A tree with fewer than two used symbols is padded to two codes of one bit. The cases pin which
// symbol is added: the next one while the highest used symbol is below 2, otherwise symbol 0. The
// padding may raise max_code, as from 1 to 2, but must not show up in the bit totals.
TEST(Trees, SparseAlphabetsAreCompletedWithoutCost) {
  for (const ForcedCase& c :
       {ForcedCase{"no matches", {}, {0, 1}, 1}, ForcedCase{"only code 0", {0}, {0, 1}, 1},
        ForcedCase{"only code 1", {1}, {1, 2}, 2}, ForcedCase{"only code 7", {7}, {0, 7}, 7}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (int n : c.used)
      h.s.block.dist_tree[n].weight() = 3;
    deflate::make_tree(h.s.block, h.s.block.dist_desc);
    EXPECT_EQ(h.s.block.dist_desc.max_code, c.max_code);
    for (int n = 0; n < deflate::DIST_CODES; ++n) {
      const bool coded = std::find(c.coded.begin(), c.coded.end(), n) != c.coded.end();
      EXPECT_EQ(h.s.block.dist_tree[n].length(), coded ? 1 : 0) << n;
    }
    // Only the real symbols are charged: 1 bit (+ extra bits) each, 5 bits fixed.
    std::uint32_t dyn = 0, stat = 0;
    for (int n : c.used) {
      // For code 7, which has 2 extra bits, weight 3 gives 3 * (1 + 2) = 9 dynamic bits and 3 * (5
      // + 2) = 21 fixed bits.
      dyn += 3 * (1 + deflate::DIST_EXTRA[n]);
      stat += 3 * (5 + deflate::DIST_EXTRA[n]);
    }
    EXPECT_EQ(h.s.block.dyn_bits, dyn);
    EXPECT_EQ(h.s.block.stat_bits, stat);
  }
}

TEST(Trees, BlockWithOnlyEndOfBlockPairsItWithLiteralZero) {
  Harness h;  // reset_block leaves weight 1 on symbol 256 only
  deflate::make_tree(h.s.block, h.s.block.lit_desc);
  EXPECT_EQ(h.s.block.lit_desc.max_code, 256);
  EXPECT_EQ(h.s.block.lit_tree[256].length(), 1);
  EXPECT_EQ(h.s.block.lit_tree[0].length(), 1);
  EXPECT_EQ(kraft(h.s.block.lit_tree, deflate::LIT_CODES), 32768u);
}

TEST(Trees, EqualWeightLeavesMergeBeforeEqualWeightSubtrees) {
  // After 1+1 the three nodes of weight 2 tie; the two leaves must pair first, giving
  // four codes of length 2 rather than lengths 1, 2, 3, 3.
  Harness h;
  // Both possible shapes cost 12 bits in total, so a cost check could not tell them apart; only
  // the individual lengths reveal the tie rule.
  const int weights[4] = {2, 2, 1, 1};
  for (int n = 0; n < 4; ++n)
    h.s.block.dist_tree[n].weight() = weights[n];
  deflate::make_tree(h.s.block, h.s.block.dist_desc);
  for (int n = 0; n < 4; ++n)
    EXPECT_EQ(h.s.block.dist_tree[n].length(), 2) << n;
}

TEST(Trees, OverlongCodesAreRepairedIntoACompleteCodeWithinTheLimit) {
  // The member pointer lets one loop body run on either descriptor of a fresh coder.
  struct Case {
    const char* name;
    TreeDescriptor deflate::BlockCoder::*desc;
    int symbols;
  };
  for (const Case& c : {Case{"literal/length, limit 15", &deflate::BlockCoder::lit_desc, 30},
                        Case{"bit length, limit 7", &deflate::BlockCoder::bl_desc, 19}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    TreeDescriptor& desc = h.s.block.*c.desc;
    // Clears what the coder's reset left behind. The weight on symbol 256 would otherwise join the
    // literal tree as an extra symbol that the local weights, and so the cost, know nothing about.
    for (int n = 0; n < desc.symbol_count; ++n)
      desc.tree[n].weight() = 0;
    // Fibonacci weights give the deepest optimal tree for their count.
    std::vector<std::uint32_t> weights;
    std::uint32_t a = 1, b = 1;
    for (int n = 0; n < c.symbols; ++n) {
      weights.push_back(a);
      desc.tree[n].weight() = static_cast<std::uint16_t>(a);
      // The cap holds single weights and their sums within 16 bits. The sequence runs 1, 1, 2, 3
      // and so on up to 987 and then stays at 1000; uncapped, the 25th value would already be
      // 75025.
      const std::uint32_t next = std::min<std::uint32_t>(a + b, 1000);
      a = b;
      b = next;
    }
    // Starting from zero leaves only this tree's charge to compare with the cost below.
    h.s.block.dyn_bits = 0;
    deflate::make_tree(h.s.block, desc);  // codes replace the weights from here on

    std::uint32_t cost = 0;
    int longest = 0;
    for (int n = 0; n < c.symbols; ++n) {
      const int len = desc.tree[n].length();
      ASSERT_GE(len, 1);
      longest = std::max(longest, len);
      const int xbits = n >= desc.extra_from ? desc.extra_table[n - desc.extra_from] : 0;
      cost += weights[n] * static_cast<std::uint32_t>(len + xbits);
      // Weights never fall as n rises, so comparing neighbours is enough. Equal weights are left
      // out because repair may give them different lengths in either order.
      if (n > 0 && weights[n] > weights[n - 1]) {
        EXPECT_LE(len, desc.tree[n - 1].length()) << "heavier symbol got a longer code";
      }
    }
    EXPECT_EQ(longest, desc.length_limit);
    EXPECT_EQ(kraft(desc.tree, c.symbols), 32768u);
    EXPECT_EQ(h.s.block.dyn_bits, cost);
    EXPECT_EQ(deflate::gather_notes(h.s), nullptr);
  }
}

// The order in which nodes leave the heap decides every length. A plain heap of node
// indices, compared by weight and then subtree height, with the right child taken on a
// tie and a moving node stopping above a child it ties with, gives the order expected.
std::vector<int> leaving_order(std::vector<std::uint32_t> weight, int symbols) {
  // Indexed by node like weight, with leaves at height 0. Merged nodes are appended to both, so
  // weight must arrive with exactly `symbols` entries for the numbers given out by next to match.
  std::vector<int> height(weight.size(), 0);
  // Slot 0 is a dummy that puts the children of slot k at 2k and 2k + 1; the node count is
  // therefore size() - 1.
  std::vector<int> heap{0};  // from slot 1
  for (int n = 0; n < symbols; ++n) {
    if (weight[n] != 0) heap.push_back(n);
  }
  const auto lighter = [&](int a, int b) {
    // The <= lets a full tie count as lighter, which is what makes the right child win and the
    // moving node stop.
    return weight[a] < weight[b] || (weight[a] == weight[b] && height[a] <= height[b]);
  };
  const auto sift = [&](int k) {
    const int v = heap[k];
    const int count = static_cast<int>(heap.size()) - 1;
    for (int j = 2 * k; j <= count; j = 2 * k) {
      if (j < count && lighter(heap[j + 1], heap[j])) ++j;
      if (lighter(v, heap[j])) break;
      heap[k] = heap[j];
      k = j;
    }
    heap[k] = v;
  };
  for (int k = (static_cast<int>(heap.size()) - 1) / 2; k >= 1; --k)
    sift(k);
  std::vector<int> order;
  int next = symbols;
  while (heap.size() > 2) {
    const int n = heap[1];
    heap[1] = heap.back();
    heap.pop_back();
    sift(1);
    // The second node is only read here. Its slot is then overwritten by the new parent, so each
    // round shrinks the heap by one.
    const int m = heap[1];
    order.push_back(n);
    order.push_back(m);
    weight.push_back(weight[n] + weight[m]);
    height.push_back(std::max(height[n], height[m]) + 1);
    heap[1] = next++;
    sift(1);
  }
  // The root leaves last. Weights 1, 1, 2 give the order 0, 1, 2, 3, 4, where 3 joins 0 and 1, and
  // 4 is the root. At least one weight must be nonzero, or slot 1 would not exist.
  order.push_back(heap[1]);
  return order;
}

TEST(Trees, NodesLeaveTheHeapInTieBreakingOrder) {
  // The seed is fixed and the cases share this one generator by reference, so adding or reordering
  // cases changes the weights that later ones draw.
  std::mt19937 rng(5);
  struct Case {
    const char* name;
    std::function<std::uint32_t()> weight;
  };
  const std::vector<Case> cases{
      {"all equal", [] { return 7u; }},
      {"small weights, many ties", [&rng] { return static_cast<std::uint32_t>(rng() % 4); }},
      {"sparse",
       [&rng] { return rng() % 5 == 0 ? 1 + static_cast<std::uint32_t>(rng() % 50) : 0; }},
      {"wide range", [&rng] { return static_cast<std::uint32_t>(rng() % 120); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      Harness h;
      std::vector<std::uint32_t> weights(deflate::LIT_CODES);
      for (int n = 0; n < deflate::LIT_CODES; ++n) {
        weights[n] = c.weight();
        h.s.block.lit_tree[n].weight() = static_cast<std::uint16_t>(weights[n]);
      }
      // make_tree completes a code of fewer than two symbols; the reference does not.
      if (std::count_if(weights.begin(), weights.end(), [](auto w) { return w != 0; }) < 2)
        continue;
      deflate::make_tree(h.s.block, h.s.block.lit_desc);
      // The first node to leave sits at the top end and the root at sorted_from. Merged nodes are
      // numbered from LIT_CODES on both sides, so the lists compare directly.
      std::vector<int> left(h.s.block.node_heap + h.s.block.sorted_from,
                            h.s.block.node_heap + deflate::HEAP_SIZE);
      std::reverse(left.begin(), left.end());  // the sorted part fills from the top down
      EXPECT_EQ(left, leaving_order(weights, deflate::LIT_CODES)) << round;
      EXPECT_EQ(kraft(h.s.block.lit_tree, deflate::LIT_CODES), 32768u);
    }
  }
}

TEST(Trees, CanonicalCodesAreBitReversedInSymbolOrder) {
  Harness h;
  // 1 + 1 makes 2, joining the leaf of 2 makes 4, and 8 joins last. Codes then count up by length
  // and, within a length, by symbol: 0, 10, 110, 111.
  const int weights[4] = {8, 1, 1, 2};  // lengths 1, 3, 3, 2
  for (int n = 0; n < 4; ++n)
    h.s.block.dist_tree[n].weight() = weights[n];
  deflate::make_tree(h.s.block, h.s.block.dist_desc);
  const int lengths[4] = {1, 3, 3, 2};
  const int codes[4] = {0b0, 0b110, 0b111, 0b10};
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(h.s.block.dist_tree[n].length(), lengths[n]);
    EXPECT_EQ(h.s.block.dist_tree[n].code(), deflate::reverse_bits(codes[n], lengths[n]));
  }
}

// Code-length runs: what count_runs charges and what emit_lengths sends.
struct RunCase {
  const char* name;
  std::vector<int> lengths;
  // (bit-length symbol, extra value or -1) in sending order
  std::vector<std::pair<int, int>> sent;
};

std::vector<int> with_zeros(int before, int zeros, int after) {
  // Braces make one element holding `before`; parentheses would make that many zeros.
  std::vector<int> v{before};
  v.insert(v.end(), zeros, 0);
  v.push_back(after);
  return v;
}

TEST(Trees, CodeLengthRunsAreCountedAndSentAlike) {
  // Symbol 18 carries a zero run of 11 to 138 as run - 11, 17 one of 3 to 10 as run - 3, and 16
  // repeats the previous length 3 to 6 times as count - 3. So 139 zeros leave one over to be sent
  // plainly, and ten 4s become one 4, a repeat of six and a repeat of three.
  const std::vector<RunCase> cases{
      {"138 zeros", with_zeros(8, 138, 8), {{8, -1}, {18, 127}, {8, -1}}},
      {"139 zeros", with_zeros(8, 139, 8), {{8, -1}, {18, 127}, {0, -1}, {8, -1}}},
      {"10 zeros", with_zeros(8, 10, 8), {{8, -1}, {17, 7}, {8, -1}}},
      {"two zeros", with_zeros(8, 2, 8), {{8, -1}, {0, -1}, {0, -1}, {8, -1}}},
      {"seven equal after a different length",
       {5, 3, 3, 3, 3, 3, 3, 3},
       {{5, -1}, {3, -1}, {16, 3}}},
      {"equal run continued", {4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {{4, -1}, {16, 3}, {16, 0}}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    HuffNode* tree = h.s.block.lit_tree;
    const int max_code = static_cast<int>(c.lengths.size()) - 1;
    for (int n = 0; n <= max_code; ++n)
      tree[n].length() = static_cast<std::uint16_t>(c.lengths[n]);
    deflate::count_runs(h.s.block, tree, max_code);

    std::vector<int> expected_weights(deflate::BL_CODES, 0);
    for (auto [sym, extra] : c.sent)
      ++expected_weights[sym];
    // Checked before the codes are set below, because codes take the place of the weights.
    for (int n = 0; n < deflate::BL_CODES; ++n)
      EXPECT_EQ(h.s.block.bl_tree[n].weight(), expected_weights[n]) << n;

    // Send with 5-bit bit-length codes so the output can be read back directly.
    for (int n = 0; n < deflate::BL_CODES; ++n) {
      h.s.block.bl_tree[n].length() = 5;
      h.s.block.bl_tree[n].code() = static_cast<std::uint16_t>(deflate::reverse_bits(n, 5));
    }
    deflate::emit_lengths(h.s.block, h.s.output, tree, max_code);
    deflate::align_output(h.s.output);

    std::size_t bit = 0;
    // Reads n bits starting from the low end of each byte, first bit lowest. Extra values come out
    // as they are, while Huffman codes need reversing: symbol 18 is read as 9 and turned back.
    auto take = [&](int n) {
      std::uint32_t v = 0;
      for (int i = 0; i < n; ++i, ++bit)
        v |= ((h.out[bit >> 3] >> (bit & 7)) & 1u) << i;
      return v;
    };
    for (auto [sym, extra] : c.sent) {
      EXPECT_EQ(static_cast<int>(deflate::reverse_bits(take(5), 5)), sym);
      if (extra >= 0) {
        EXPECT_EQ(static_cast<int>(take(deflate::BL_EXTRA[sym])), extra);
      }
    }
    // Nothing may follow the expected symbols but padding: the 138-zero case takes 5 + 12 + 5 = 22
    // bits, hence 3 bytes.
    EXPECT_EQ((bit + 7) / 8, h.out.size());
    EXPECT_EQ(deflate::gather_notes(h.s), nullptr);
  }
}

}  // namespace
}  // namespace deflate_test
