// The black-box baselines the benchmarks compare against: zlib and libdeflate, each at
// level 8 producing a raw deflate stream, and zlib's crc32. Their headers stay in
// baselines.cpp, because zlib's `deflate` function clashes with our namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace baseline {

// zlib raw deflate (window 15 bits, memory level 8, default strategy), one stream reused.
class ZlibDeflate {
 public:
  explicit ZlibDeflate(int level);
  ~ZlibDeflate();
  // Compresses `input` whole into `out`; returns the compressed size.
  std::size_t compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// libdeflate's whole-buffer raw deflate, one compressor reused.
class Libdeflate {
 public:
  explicit Libdeflate(int level);
  ~Libdeflate();
  std::size_t compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

 private:
  void* compressor_;
};

std::uint32_t zlib_crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace baseline
