// zlib as an independent black box: raw inflate to check our streams, raw deflate as a
// byte-for-byte reference and a benchmark baseline, and its CRC-32; the one place the tests,
// fuzzers and benchmarks reach zlib through. zlib's header stays in zlib_oracle.cpp: its
// `deflate` function clashes with our namespace of the same name, so no file that includes
// the compressor's headers may include it.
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

// The kept streams: raw deflate and inflate on zlib streams set up once for the whole run and
// reset per call, for callers that make very many short calls (a fuzz target running
// thousands of inputs a second, where setting up a fresh stream costs more than compressing
// a short entry). One stream per deflate level and one inflate stream, shared by every
// caller of the process: not for two threads at once.

// Raw deflate of `input` at `level` (0..9) on the level's kept stream: the bytes of
// raw_deflate at the default memory level.
std::vector<std::uint8_t> kept_raw_deflate(std::span<const std::uint8_t> input, int level);

// Raw inflate of `stream` into `out` on the kept inflate stream. True when the stream ends
// exactly at the end of `stream` and inflates to exactly `expected_size` bytes.
bool kept_raw_inflate(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out,
                      std::size_t expected_size);

// zlib's CRC-32 of `bytes`, continuing from `crc` (0 to start).
std::uint32_t zlib_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
// zlib's CRC-32 of two runs one after the other, from each run's CRC and the second's length.
std::uint32_t zlib_crc32_combine(std::uint32_t first, std::uint32_t second,
                                 std::uint64_t second_length);

}  // namespace testsupport
