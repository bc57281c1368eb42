// zlib as the independent party for the compressor target: raw deflate as the reference its
// bytes are compared with, and raw inflate to check its streams. Each keeps its zlib stream
// for the whole run and resets it per call, so that a call allocates nothing (setting up a
// fresh stream costs more than compressing a short entry). Kept apart from the targets
// because zlib's `deflate` function clashes with our namespace of the same name.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace testsupport {

// Raw deflate (32 KiB window, memory level 8, default strategy) of `input` at `level`
// (1..9). Empty when zlib fails, which a valid level never makes it do.
std::vector<std::uint8_t> ZlibRawDeflate(std::span<const std::uint8_t> input, int level);

// Raw inflate of `stream` into `out`. True when the stream ends exactly at the end of
// `stream` and inflates to exactly `expected_size` bytes.
bool ZlibRawInflate(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out,
                    std::size_t expected_size);

}  // namespace testsupport
