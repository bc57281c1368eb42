// Raw (headerless) inflate through zlib.
#include "raw_inflate.h"

#include <zlib.h>

namespace golden {

// Decodes the stream in a single inflate call; output shorter than expected_size, or one byte
// longer, is still returned, so the caller must compare it.
std::optional<std::vector<std::uint8_t>> raw_inflate(std::span<const std::uint8_t> stream,
                                                     std::size_t expected_size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out(expected_size + 1);  // one spare byte exposes excess output
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // Two or more excess bytes fill the buffer before Z_STREAM_END; stray input after the final
  // block leaves avail_in above zero.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace golden
