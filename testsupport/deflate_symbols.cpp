// The raw deflate reader of deflate_symbols.h: a bit-by-bit canonical Huffman decoder,
// slow and plain, sharing no table or code with the compressor.
#include "testsupport/deflate_symbols.h"

#include <algorithm>
#include <stdexcept>

namespace testsupport {

namespace {

// LSB-first bit reader over a deflate stream.
class BitReader {
 public:
  // Only a view is kept, so the bytes must outlive the reader.
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  // The first bit read becomes bit 0 of the result. From the byte 0x05, bits(1) gives 1 and then
  // bits(2) gives 2. With n = 0 it returns 0 and consumes nothing, which codes without extra bits
  // rely on.
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= 8 * data_.size()) throw std::runtime_error("stream ends early");
      v |= static_cast<std::uint32_t>((data_[pos_ >> 3] >> (pos_ & 7)) & 1) << i;
      ++pos_;
    }
    return v;
  }
  // Rounds up to a multiple of 8: position 3 becomes 8, and 8 stays 8.
  void align() { pos_ = (pos_ + 7) & ~std::size_t{7}; }
  std::size_t byte_pos() const { return pos_ >> 3; }
  std::size_t bit_pos() const { return pos_; }
  // The position must be on a byte boundary, since the whole current byte is returned whatever
  // bits of it were already read. Stored blocks meet this by calling align() and then reading two
  // 16-bit fields.
  std::uint8_t byte() {
    if (pos_ >= 8 * data_.size()) throw std::runtime_error("stream ends early");
    const std::uint8_t b = data_[pos_ >> 3];
    pos_ += 8;
    return b;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Canonical Huffman decoder built from code lengths, decoding bit by bit.
class Decoder {
 public:
  // Each length must be 0 to 15, as it indexes the count array; 0 marks a symbol that has no code.
  explicit Decoder(const std::vector<int>& lengths) {
    for (int len : lengths)
      ++count_[len];
    count_[0] = 0;
    // Symbols sorted by code length, then by value.
    int start = 0;
    for (int len = 1; len < 16; ++len) {
      first_index_[len] = start;
      start += count_[len];
    }
    symbols_.resize(static_cast<std::size_t>(start));
    int fill[16];
    std::copy(first_index_, first_index_ + 16, fill);
    // Going through the symbols in ascending order keeps them sorted within each length. Lengths
    // {2, 1, 0, 2} give symbols_ = {1, 0, 3}, with codes 0, 10 and 11.
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] != 0)
        symbols_[static_cast<std::size_t>(fill[lengths[s]]++)] = static_cast<int>(s);
    }
  }

  int decode(BitReader& in) const {
    int code = 0;
    int first = 0;
    // Codes of one length are consecutive numbers starting at `first`. For the lengths above and
    // the bits 1, 1: at length 1 the code 1 is not below the count 1, so `first` becomes 2; at
    // length 2 the code is 3, its offset is 1, and symbols_[1 + 1] is 3.
    for (int len = 1; len < 16; ++len) {
      // Huffman codes arrive highest bit first, so each bit enters from the right, unlike the
      // numbers bits() assembles.
      code |= static_cast<int>(in.bits(1));
      const int count = count_[len];
      if (code - first < count) return symbols_[first_index_[len] + (code - first)];
      first = (first + count) << 1;
      code <<= 1;
    }
    throw std::runtime_error("bad code");
  }

 private:
  int count_[16] = {};
  int first_index_[16] = {};
  std::vector<int> symbols_;
};

// Indexed by the symbol minus 257. Symbol 265 has index 8: base 11 and one extra bit, so length 11
// or 12.
constexpr int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header stores the lengths of the code-length code. A header may
// stop early, and the symbols left over keep length 0.
constexpr int kLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

std::uint32_t distance_extra_bits(std::uint32_t distance) {
  int code = 0;
  // Stops at the last code whose base does not exceed the distance; the bound of 29 keeps code + 1
  // inside the table. Distance 6 lies between bases 5 and 7, so it gets code 4 and one extra bit.
  while (code < 29 && kDistBase[code + 1] <= static_cast<int>(distance))
    ++code;
  return static_cast<std::uint32_t>(kDistExtra[code]);
}

std::vector<Block> parse_deflate(std::span<const std::uint8_t> stream) {
  BitReader in(stream);
  std::vector<Block> blocks;
  std::uint64_t input_at = 0;
  for (;;) {
    Block block{};
    // Taken before the header is read, so the three header bits count towards the block's size.
    block.start_bit = in.bit_pos();
    block.input_start = input_at;
    block.final = in.bits(1) != 0;
    const std::uint32_t type = in.bits(2);
    if (type == 0) {
      block.type = BlockType::Stored;
      in.align();
      const std::uint32_t len = in.bits(16);
      const std::uint32_t nlen = in.bits(16);
      // The second field must be the complement of the first: a length of 5 needs 0xFFFA.
      if ((len ^ 0xFFFF) != nlen) throw std::runtime_error("bad NLEN");
      for (std::uint32_t i = 0; i < len; ++i)
        block.tokens.push_back(lit(in.byte()));
    } else if (type == 1 || type == 2) {
      std::vector<int> lit_lengths(288, 0);
      // These are the fixed code's distance lengths, five bits each; a dynamic block replaces both
      // vectors.
      std::vector<int> dist_lengths(30, 5);
      if (type == 1) {
        block.type = BlockType::Fixed;
        for (int i = 0; i < 288; ++i)
          lit_lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      } else {
        block.type = BlockType::Dynamic;
        const int hlit = static_cast<int>(in.bits(5)) + 257;
        const int hdist = static_cast<int>(in.bits(5)) + 1;
        const int hclen = static_cast<int>(in.bits(4)) + 4;
        std::vector<int> cl(19, 0);
        for (int i = 0; i < hclen; ++i)
          cl[kLengthOrder[i]] = static_cast<int>(in.bits(3));
        const Decoder cl_decoder(cl);
        std::vector<int> lengths;
        // Literal and distance lengths form one sequence, and a repeat may run from the first set
        // into the second, so they are split only once all are read.
        while (static_cast<int>(lengths.size()) < hlit + hdist) {
          const int sym = cl_decoder.decode(in);
          if (sym < 16) {
            lengths.push_back(sym);
          } else if (sym == 16) {
            if (lengths.empty()) throw std::runtime_error("repeat without length");
            const int n = 3 + static_cast<int>(in.bits(2));
            lengths.insert(lengths.end(), n, lengths.back());
          } else {
            const int n =
                sym == 17 ? 3 + static_cast<int>(in.bits(3)) : 11 + static_cast<int>(in.bits(7));
            lengths.insert(lengths.end(), n, 0);
          }
        }
        // A repeat is added in full, so the last one can pass the announced total.
        if (static_cast<int>(lengths.size()) != hlit + hdist) {
          throw std::runtime_error("lengths overrun");
        }
        lit_lengths.assign(lengths.begin(), lengths.begin() + hlit);
        dist_lengths.assign(lengths.begin() + hlit, lengths.end());
      }
      const Decoder lit_decoder(lit_lengths);
      const Decoder dist_decoder(dist_lengths);
      for (;;) {
        const int sym = lit_decoder.decode(in);
        if (sym < 256) {
          block.tokens.push_back(lit(static_cast<std::uint8_t>(sym)));
        } else if (sym == 256) {
          break;
        } else {
          const int lc = sym - 257;
          // The fixed code also assigns codes to symbols 286 and 287, which have no entry in the
          // length tables.
          if (lc >= 29) throw std::runtime_error("bad length code");
          // The stream holds the length's extra bits before the distance code, so this read must
          // come first.
          const int length = kLengthBase[lc] + static_cast<int>(in.bits(kLengthExtra[lc]));
          const int dc = dist_decoder.decode(in);
          // A dynamic header can announce up to 32 distance codes, but the tables cover 30.
          if (dc >= 30) throw std::runtime_error("bad distance code");
          const int dist = kDistBase[dc] + static_cast<int>(in.bits(kDistExtra[dc]));
          block.tokens.push_back(
              match(static_cast<std::uint32_t>(dist), static_cast<std::uint32_t>(length)));
        }
      }
    } else {
      throw std::runtime_error("reserved block type");
    }
    block.end_bit = in.bit_pos();
    // An empty block adds nothing, so its input_start and input_end are equal.
    for (const Token& t : block.tokens)
      input_at += input_bytes(t);
    block.input_end = input_at;
    blocks.push_back(std::move(block));
    // The block has been moved from, so the flag is read from the stored copy.
    if (blocks.back().final) break;
  }
  in.align();
  // The final block may end inside a byte; the padding bits are skipped unread, and that byte must
  // be the last.
  if (in.byte_pos() != stream.size()) throw std::runtime_error("bytes after the final block");
  return blocks;
}

}  // namespace testsupport
