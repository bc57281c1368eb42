// libdeflate as a black-box baseline beside zlib (whose stream and crc32 come from
// testsupport/zlib_oracle.h): its whole-buffer raw deflate. Its header stays in
// baselines.cpp, away from our `deflate` namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace baseline {

// libdeflate's whole-buffer raw deflate, one compressor reused.
class Libdeflate {
 public:
  explicit Libdeflate(int level);
  ~Libdeflate();
  std::size_t compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

 private:
  void* compressor_;
};

}  // namespace baseline
