// Compresses bytes held in memory with our compressor, for the benchmarks: the input
// callback copies from a span, the output callback only counts what leaves.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "deflate/compressor.h"
#include "zipwriter/deflate_fields.h"

namespace benchsupport {

struct MemorySource {
  std::span<const std::uint8_t> input;
  std::size_t pos = 0;
};

inline std::uint32_t ReadFromMemory(deflate::CompressorState* state, std::uint8_t* buffer,
                                    std::uint32_t max_count) {
  auto* source = static_cast<MemorySource*>(deflate::compressor_owner(*state));
  const std::size_t left = source->input.size() - source->pos;
  const auto n = static_cast<std::uint32_t>(left < max_count ? left : max_count);
  std::memcpy(buffer, source->input.data() + source->pos, n);
  source->pos += n;
  return n;
}

inline std::uint32_t DiscardOutput(void*, std::uint8_t*, std::uint32_t* count) {
  *count = 0;
  return 0;
}

// Compresses `input` as one entry through `transfer` and returns the compressed size.
inline std::uint32_t CompressFromMemory(deflate::CompressorState& compressor,
                                        std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> transfer) {
  MemorySource source{input};
  return deflate::compress_entry(compressor, &source, ReadFromMemory, DiscardOutput, transfer,
                                 zipwriter::kWriterLevel)
      .compressed_size;
}

}  // namespace benchsupport
