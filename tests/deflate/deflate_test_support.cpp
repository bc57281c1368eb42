// Test helpers: an in-memory owner, a raw deflate token reader and data generators.
#include "deflate_test_support.h"

#include <gtest/gtest.h>

#include "deflate/bit_output.h"
#include "deflate/trees.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace deflate_test {

namespace {

struct Owner {
  std::span<const std::uint8_t> input;
  std::size_t pos = 0;
  const SourceOptions* options = nullptr;
  bool ended = false;
  Compressed* result = nullptr;
};

std::uint32_t read_from_memory(deflate::CompressorState* state, std::uint8_t* buffer,
                               std::uint32_t max_count) {
  auto* owner = static_cast<Owner*>(deflate::compressor_owner(*state));
  std::uint32_t n = static_cast<std::uint32_t>(
      std::min<std::size_t>(max_count, owner->input.size() - owner->pos));
  if (owner->options->chunk != 0) n = std::min(n, owner->options->chunk);
  if (n != 0) std::memcpy(buffer, owner->input.data() + owner->pos, n);
  owner->pos += n;
  const std::uint32_t returned = n == 0 ? owner->options->end_value : n;
  owner->result->reads.push_back({state->cursor, state->bytes_ahead, max_count, returned});
  return returned;
}

std::uint32_t write_to_memory(void* owner_ptr, std::uint8_t* buffer, std::uint32_t* count) {
  auto* owner = static_cast<Owner*>(owner_ptr);
  if (*count == 0) return 0;
  owner->result->stream.insert(owner->result->stream.end(), buffer, buffer + *count);
  owner->result->output_calls.push_back(*count);
  *count = 0;
  return 0;
}

// LSB-first bit reader over a deflate stream.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= 8 * data_.size()) throw std::runtime_error("stream ends early");
      v |= static_cast<std::uint32_t>((data_[pos_ >> 3] >> (pos_ & 7)) & 1) << i;
      ++pos_;
    }
    return v;
  }
  void align() { pos_ = (pos_ + 7) & ~std::size_t{7}; }
  std::size_t byte_pos() const { return pos_ >> 3; }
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
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] != 0)
        symbols_[static_cast<std::size_t>(fill[lengths[s]]++)] = static_cast<int>(s);
    }
  }

  int decode(BitReader& in) const {
    int code = 0;
    int first = 0;
    for (int len = 1; len < 16; ++len) {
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

constexpr int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

std::vector<Block> parse(std::span<const std::uint8_t> stream) {
  BitReader in(stream);
  std::vector<Block> blocks;
  for (;;) {
    Block block;
    block.final = in.bits(1) != 0;
    const std::uint32_t type = in.bits(2);
    if (type == 0) {
      block.type = BlockType::Stored;
      in.align();
      const std::uint32_t len = in.bits(16);
      const std::uint32_t nlen = in.bits(16);
      if ((len ^ 0xFFFF) != nlen) throw std::runtime_error("bad NLEN");
      for (std::uint32_t i = 0; i < len; ++i)
        block.tokens.push_back(lit(in.byte()));
    } else if (type == 1 || type == 2) {
      std::vector<int> lit_lengths(288, 0);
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
          if (lc >= 29) throw std::runtime_error("bad length code");
          const int length = kLengthBase[lc] + static_cast<int>(in.bits(kLengthExtra[lc]));
          const int dc = dist_decoder.decode(in);
          if (dc >= 30) throw std::runtime_error("bad distance code");
          const int dist = kDistBase[dc] + static_cast<int>(in.bits(kDistExtra[dc]));
          block.tokens.push_back(
              match(static_cast<std::uint32_t>(dist), static_cast<std::uint32_t>(length)));
        }
      }
    } else {
      throw std::runtime_error("reserved block type");
    }
    blocks.push_back(std::move(block));
    if (blocks.back().final) break;
  }
  in.align();
  if (in.byte_pos() != stream.size()) throw std::runtime_error("bytes after the final block");
  return blocks;
}

}  // namespace

Compressed compress(deflate::CompressorState& state, std::span<const std::uint8_t> input,
                    const SourceOptions& options) {
  Compressed result{};
  Owner owner;
  owner.input = input;
  owner.options = &options;
  owner.result = &result;
  std::vector<std::uint8_t> buffer(options.output_buffer_size);
  result.outcome = deflate::compress_entry(state, &owner, read_from_memory, write_to_memory, buffer,
                                           options.level);
  result.failure_note = state.failure_note;
  return result;
}

Compressed compress(std::span<const std::uint8_t> input, const SourceOptions& options) {
  std::unique_ptr<deflate::CompressorState, void (*)(deflate::CompressorState*)> state(
      deflate::create_compressor(),
      [](deflate::CompressorState* s) { deflate::destroy_compressor(s); });
  if (!state) throw std::bad_alloc();
  return compress(*state, input, options);
}

std::vector<Block> read_blocks(std::span<const std::uint8_t> stream) {
  try {
    return parse(stream);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "malformed deflate stream: " << e.what();
    return {};
  }
}

std::vector<Token> read_tokens(std::span<const std::uint8_t> stream) {
  std::vector<Token> tokens;
  for (const Block& b : read_blocks(stream)) {
    tokens.insert(tokens.end(), b.tokens.begin(), b.tokens.end());
  }
  return tokens;
}

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes text_bytes(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {
      "the",    "of",    "and",   "archive", "bundle", "entry",    "window", "match",
      "a",      "to",    "in",    "is",      "that",   "for",      "with",   "compressed",
      "data",   "block", "tree",  "code",    "length", "distance", "stream", "input",
      "output", "bytes", "every", "writer",  "folder", "file",     "name",   "time"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[rng() % std::size(kWords)];
    text += rng() % 12 == 0 ? ".\n" : " ";
  }
  text.resize(size);
  return to_bytes(text);
}

Bytes binary_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);  // 32-bit results
  Bytes out;
  out.reserve(size + 16);
  std::uint32_t counter = rng() % 1000;
  while (out.size() < size) {
    counter += 1 + rng() % 3;
    const std::uint32_t fields[4] = {counter, static_cast<std::uint32_t>(rng() % 16),
                                     static_cast<std::uint32_t>(0x00010000u | (rng() % 4)),
                                     rng() % 5 == 0 ? static_cast<std::uint32_t>(rng()) : 0u};
    for (std::uint32_t f : fields) {
      for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(f >> (8 * i)));
    }
  }
  out.resize(size);
  return out;
}

Bytes source_bytes(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kLines[] = {"  for (std::uint32_t i = 0; i < count; ++i) {\n",
                                                "    const auto value = table[i & mask];\n",
                                                "  if (state.cursor >= limit) return;\n",
                                                "}\n",
                                                "  // Moves the window down by one half.\n",
                                                "  std::memcpy(dst, src, size);\n",
                                                "int main(int argc, char** argv) {\n",
                                                "    total += weights[n] * lengths[n];\n",
                                                "  return result;\n",
                                                "#include <cstdint>\n"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    std::string line(kLines[rng() % std::size(kLines)]);
    if (rng() % 4 == 0) line.insert(line.size() - 1, " // " + std::to_string(rng() % 100000));
    text += line;
  }
  text.resize(size);
  return to_bytes(text);
}

Bytes unmatchable_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<bool> seen(1u << 24);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const auto b = static_cast<std::uint8_t>(rng());
    if (out.size() >= 2) {
      const std::uint32_t key =
          (std::uint32_t{out[out.size() - 2]} << 16) | (std::uint32_t{out.back()} << 8) | b;
      if (seen[key]) continue;
      seen[key] = true;
    }
    out.push_back(b);
  }
  return out;
}

Bytes repeated_bytes(std::size_t size, std::size_t unit, std::uint32_t seed) {
  const Bytes pattern = random_bytes(unit, seed);
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = pattern[i % unit];
  return out;
}

}  // namespace deflate_test

namespace deflate_test {

namespace {

std::uint32_t write_to_harness(void* owner, std::uint8_t* buffer, std::uint32_t* count) {
  auto* h = static_cast<Harness*>(owner);
  h->output_calls.push_back(*count);
  h->out.insert(h->out.end(), buffer, buffer + *count);
  *count = 0;
  return 0;
}

deflate::CompressorState& new_state() {
  deflate::CompressorState* s = deflate::create_compressor();
  if (s == nullptr) throw std::bad_alloc();
  return *s;
}

}  // namespace

Harness::Harness(std::uint32_t buffer_size) : s(new_state()), buffer_(buffer_size) {
  s.owner = this;
  s.level = deflate::MAX_VALID_LEVEL;
  s.write_output = write_to_harness;
  s.failure_note = nullptr;
  s.fixed_dist_tree[0].length() = 0;
  deflate::start_output(s, buffer_.data(), buffer_size);
  deflate::ct_init(s);
}

Harness::~Harness() {
  deflate::destroy_compressor(&s);
}

}  // namespace deflate_test
