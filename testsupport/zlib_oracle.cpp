// The zlib calls behind zlib_oracle.h. A failure to set up a stream is a broken test
// machine, not a finding, so it throws.
#include "testsupport/zlib_oracle.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr int kRawWindowBits = -15;  // 32 KiB window, no zlib or gzip wrapper
constexpr std::size_t kInflateChunk = 65536;
constexpr int kZlibLevels = 10;  // 0..9

}  // namespace

std::optional<std::vector<std::uint8_t>> raw_inflate(std::span<const std::uint8_t> stream,
                                                     std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, kRawWindowBits) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, kInflateChunk> chunk;
  int rc = Z_OK;
  // Z_BUF_ERROR with room left in the chunk means the input ran out before the end.
  while (rc == Z_OK) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - z.avail_out;
    if (produced > limit - std::min(limit, out.size())) {
      rc = Z_DATA_ERROR;  // more than the caller allows
      break;
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> raw_deflate(std::span<const std::uint8_t> input, int level,
                                      int memory_level) {
  ZlibDeflater deflater(level, memory_level);
  std::vector<std::uint8_t> out;
  out.resize(deflater.compress(input, out));
  return out;
}

struct ZlibDeflater::Stream {
  z_stream z{};
};

ZlibDeflater::ZlibDeflater(int level, int memory_level) : stream_(std::make_unique<Stream>()) {
  if (deflateInit2(&stream_->z, level, Z_DEFLATED, kRawWindowBits, memory_level,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
}

ZlibDeflater::~ZlibDeflater() {
  deflateEnd(&stream_->z);
}

std::size_t ZlibDeflater::compress(std::span<const std::uint8_t> input,
                                   std::vector<std::uint8_t>& out) {
  z_stream& z = stream_->z;
  if (deflateReset(&z) != Z_OK) throw std::runtime_error("deflateReset");
  out.resize(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (::deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  return z.total_out;
}

std::vector<std::uint8_t> kept_raw_deflate(std::span<const std::uint8_t> input, int level) {
  // deflateReset keeps a stream's level and its memory, so each level keeps its own.
  static std::array<std::unique_ptr<ZlibDeflater>, kZlibLevels> deflaters;
  if (level < 0 || level >= kZlibLevels) throw std::out_of_range("zlib level");
  std::unique_ptr<ZlibDeflater>& deflater = deflaters[static_cast<std::size_t>(level)];
  if (!deflater) deflater = std::make_unique<ZlibDeflater>(level);
  std::vector<std::uint8_t> out;
  out.resize(deflater->compress(input, out));
  return out;
}

bool kept_raw_inflate(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out,
                      std::size_t expected_size) {
  static z_stream z{};
  static bool ready = false;  // inflateInit2 has set `z` up; later calls reset it
  if (!ready) {
    if (inflateInit2(&z, kRawWindowBits) != Z_OK) throw std::runtime_error("inflateInit2");
    ready = true;
  } else if (inflateReset(&z) != Z_OK) {
    throw std::runtime_error("inflateReset");
  }
  // One byte of room past the expected size shows output that runs long.
  out.resize(expected_size + 1);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const bool whole = status == Z_STREAM_END && z.avail_in == 0 && z.total_out == expected_size;
  out.resize(z.total_out);
  return whole;
}

std::uint32_t zlib_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  return static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::uint32_t zlib_crc32_combine(std::uint32_t first, std::uint32_t second,
                                 std::uint64_t second_length) {
  return static_cast<std::uint32_t>(
      ::crc32_combine64(first, second, static_cast<z_off64_t>(second_length)));
}

}  // namespace testsupport
