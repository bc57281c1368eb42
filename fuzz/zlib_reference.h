// zlib's raw deflate as the reference the compressor's bytes are compared with. Kept apart
// from the targets because zlib's `deflate` function clashes with our namespace of the same
// name.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fuzzsupport {

// Raw deflate (32 KiB window, memory level 8, default strategy) of `input` at `level`.
// Empty when zlib fails, which a valid level never makes it do.
std::vector<std::uint8_t> ZlibRawDeflate(std::span<const std::uint8_t> input, int level);

}  // namespace fuzzsupport
