// zlib's raw inflate as an independent check that a pinned stream really holds its input.
// zlib's header stays in its own file: its `deflate` function clashes with our namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace golden {

// The inflated bytes, or nothing when the stream is invalid, unfinished or followed by
// stray bytes.
std::optional<std::vector<std::uint8_t>> raw_inflate(std::span<const std::uint8_t> stream,
                                                     std::size_t expected_size);

}  // namespace golden
