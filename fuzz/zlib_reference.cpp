// zlib's raw deflate, for comparing the compressor's bytes with.
#include "fuzz/zlib_reference.h"

#include <zlib.h>

namespace fuzzsupport {
namespace {

// ZlibRawDeflate compresses the whole input in one deflate call, with settings that must stay
// fixed because they decide the exact bytes produced.
constexpr int kRawWindowBits = -15;  // no wrapper, 32 KiB window
constexpr int kMemoryLevel = 8;

}  // namespace

std::vector<std::uint8_t> ZlibRawDeflate(std::span<const std::uint8_t> input, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return {};
  // The bound depends on the settings, so it is asked for after deflateInit2. With that much room,
  // one Z_FINISH call can end the stream.
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(status == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace fuzzsupport
