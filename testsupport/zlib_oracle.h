// zlib as an independent black box: raw inflate to check our streams, raw deflate as a
// byte-for-byte reference and a benchmark baseline, and its CRC-32. zlib's header stays in
// zlib_oracle.cpp: its `deflate` function clashes with our namespace of the same name, so
// no file that includes the compressor's headers may include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace testsupport {

// zlib's default memory level, the one our compressor's hash table matches.
inline constexpr int kZlibMemoryLevel = 8;

// Inflates a raw (headerless) deflate stream. Empty when the stream is invalid, does not
// end with a final block, has bytes left over after it, or inflates to more than `limit`
// bytes.
std::optional<std::vector<std::uint8_t>> raw_inflate(
    std::span<const std::uint8_t> stream,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

// Raw deflate of `input` as one stream: 32 KiB window, the default strategy.
std::vector<std::uint8_t> raw_deflate(std::span<const std::uint8_t> input, int level,
                                      int memory_level = kZlibMemoryLevel);

// One zlib raw-deflate stream reused for many inputs, as a benchmark baseline: each call
// resets the stream and compresses one input whole.
class ZlibDeflater {
 public:
  explicit ZlibDeflater(int level, int memory_level = kZlibMemoryLevel);
  ~ZlibDeflater();
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;
  // Compresses `input` into the first bytes of `out` and returns their count. `out` is
  // left at zlib's bound for the input, so a reused vector is never shrunk and regrown.
  std::size_t compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;  // the z_stream, kept out of this header
};

// zlib's CRC-32 of `bytes`, continuing from `crc` (0 to start).
std::uint32_t zlib_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace testsupport
