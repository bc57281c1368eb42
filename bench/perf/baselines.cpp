// libdeflate behind a small interface of our own; see baselines.h.
#include "baselines.h"

#include <libdeflate.h>

#include <cstdlib>

namespace baseline {

// Allocates one libdeflate compressor at construction, reuses it for each compression and frees it
// on destruction; a failed allocation or compression aborts the process.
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
  // Zero means the output did not fit, which the bound rules out; `out` stays longer than the n
  // valid bytes.
  if (n == 0) std::abort();
  return n;
}

}  // namespace baseline
