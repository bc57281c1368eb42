// zlib's raw deflate as the baseline. Its header stays in its own file because its
// `deflate` function clashes with our namespace of the same name.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace baseline {

// Compresses `input` as raw deflate at `level` (window 32 KiB, memory level 8) into
// `out`, reusing its capacity; returns the compressed size.
std::size_t zlib_raw_deflate(std::span<const std::uint8_t> input, int level,
                             std::vector<std::uint8_t>& out);

}  // namespace baseline
