// zlib's raw deflate and inflate on streams kept for the whole run.
#include "testsupport/zlib_reference.h"

#include <zlib.h>

#include <array>

namespace testsupport {
namespace {

constexpr int kRawWindowBits = -15;  // no wrapper, 32 KiB window
constexpr int kMemoryLevel = 8;
constexpr int kLevels = 10;  // 0..9

// One deflate stream per level: deflateReset keeps a stream's level and its memory.
z_stream* DeflateStream(int level) {
  static std::array<z_stream, kLevels> streams{};
  static std::array<bool, kLevels> ready{};
  z_stream& z = streams[static_cast<std::size_t>(level)];
  if (!ready[static_cast<std::size_t>(level)]) {
    if (deflateInit2(&z, level, Z_DEFLATED, kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      return nullptr;
    ready[static_cast<std::size_t>(level)] = true;
  } else if (deflateReset(&z) != Z_OK) {
    return nullptr;
  }
  return &z;
}

z_stream* InflateStream() {
  static z_stream z{};
  static bool ready = false;
  if (!ready) {
    if (inflateInit2(&z, kRawWindowBits) != Z_OK) return nullptr;
    ready = true;
  } else if (inflateReset(&z) != Z_OK) {
    return nullptr;
  }
  return &z;
}

}  // namespace

std::vector<std::uint8_t> ZlibRawDeflate(std::span<const std::uint8_t> input, int level) {
  if (level < 0 || level >= kLevels) return {};
  z_stream* z = DeflateStream(level);
  if (z == nullptr) return {};
  std::vector<std::uint8_t> out(deflateBound(z, static_cast<uLong>(input.size())));
  z->next_in = const_cast<Bytef*>(input.data());
  z->avail_in = static_cast<uInt>(input.size());
  z->next_out = out.data();
  z->avail_out = static_cast<uInt>(out.size());
  const int status = deflate(z, Z_FINISH);
  out.resize(status == Z_STREAM_END ? z->total_out : 0);
  return out;
}

bool ZlibRawInflate(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out,
                    std::size_t expected_size) {
  z_stream* z = InflateStream();
  if (z == nullptr) return false;
  // One byte of room past the expected size shows output that runs long.
  out.resize(expected_size + 1);
  z->next_in = const_cast<Bytef*>(stream.data());
  z->avail_in = static_cast<uInt>(stream.size());
  z->next_out = out.data();
  z->avail_out = static_cast<uInt>(out.size());
  const int status = inflate(z, Z_FINISH);
  const bool whole = status == Z_STREAM_END && z->avail_in == 0 && z->total_out == expected_size;
  out.resize(z->total_out);
  return whole;
}

}  // namespace testsupport
