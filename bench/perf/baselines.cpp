// zlib and libdeflate behind a small interface of our own.
#include "baselines.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>

namespace baseline {

struct ZlibDeflate::Impl {
  z_stream z{};
};

ZlibDeflate::ZlibDeflate(int level) : impl_(std::make_unique<Impl>()) {
  if (deflateInit2(&impl_->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
}

ZlibDeflate::~ZlibDeflate() {
  deflateEnd(&impl_->z);
}

std::size_t ZlibDeflate::compress(std::span<const std::uint8_t> input,
                                  std::vector<std::uint8_t>& out) {
  z_stream& z = impl_->z;
  deflateReset(&z);
  out.resize(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (::deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  return z.total_out;
}

Libdeflate::Libdeflate(int level) : compressor_(libdeflate_alloc_compressor(level)) {
  if (compressor_ == nullptr) std::abort();
}

Libdeflate::~Libdeflate() {
  libdeflate_free_compressor(static_cast<libdeflate_compressor*>(compressor_));
}

std::size_t Libdeflate::compress(std::span<const std::uint8_t> input,
                                 std::vector<std::uint8_t>& out) {
  auto* c = static_cast<libdeflate_compressor*>(compressor_);
  out.resize(libdeflate_deflate_compress_bound(c, input.size()));
  const std::size_t n =
      libdeflate_deflate_compress(c, input.data(), input.size(), out.data(), out.size());
  if (n == 0) std::abort();
  return n;
}

std::uint32_t zlib_crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace baseline
