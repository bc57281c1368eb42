// zlib wrappers for the tests; see zlib_oracle.h.
#include "zlib_oracle.h"

#include <zlib.h>

#include <stdexcept>

namespace oracle {

std::optional<std::vector<std::uint8_t>> raw_inflate(std::span<const std::uint8_t> stream,
                                                     std::size_t expected_size) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or Adler-32 trailer; 15 allows
  // distances up to 32 KiB.
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::vector<std::uint8_t> out(expected_size + 1);  // room to notice extra output
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // One call must finish the stream. With expected_size 10, an 11-byte result still ends and is
  // returned at its true length, while a longer one fills the buffer before Z_STREAM_END and gives
  // nullopt.
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> raw_deflate(std::span<const std::uint8_t> input, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The bound depends on the settings made by deflateInit2, so it comes after it; this much room
  // lets a single Z_FINISH call complete.
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace oracle
