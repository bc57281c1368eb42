// zlib baseline for the benchmarks; see zlib_baseline.h.
#include "zlib_baseline.h"

#include <zlib.h>

#include <stdexcept>

namespace baseline {

// Runs one complete zlib stream per call: set up, size `out` for the worst case, deflate in a
// single step, tear down.
std::size_t zlib_raw_deflate(std::span<const std::uint8_t> input, int level,
                             std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // With this much room one Z_FINISH call can complete the stream; `out` keeps the bound's length,
  // so only the returned count marks valid bytes.
  out.resize(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

}  // namespace baseline
