// zlib as an independent black box: raw inflate to check our streams, and raw deflate
// as a byte-for-byte reference. zlib's header is kept out of every other test file
// because its `deflate` function clashes with our namespace of the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace oracle {

// Inflates a raw deflate stream. Empty when the stream is invalid, does not end with a
// final block, or has bytes left over after it.
std::optional<std::vector<std::uint8_t>> raw_inflate(std::span<const std::uint8_t> stream,
                                                     std::size_t expected_size);

// Raw deflate with a 32 KiB window, memory level 8 and the default strategy.
std::vector<std::uint8_t> raw_deflate(std::span<const std::uint8_t> input, int level);

}  // namespace oracle
