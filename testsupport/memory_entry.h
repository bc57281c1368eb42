// An owner for the compressor that feeds one entry from memory and collects (or only
// counts) its output: the part the zip writer plays, for tests, fuzzers and benchmarks.
// Install it with `compress_entry(state, &entry, ReadFromMemory, WriteToMemory, ...)`.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "deflate/compressor.h"

namespace testsupport {

struct MemoryEntry {
  std::span<const std::uint8_t> input;  // the entry's bytes
  std::size_t position = 0;             // bytes of `input` handed over so far
  // Largest count per read, used in turn and cycled; empty: as much as is asked.
  std::span<const std::uint32_t> read_sizes;
  std::size_t reads = 0;                    // reads answered so far (indexes `read_sizes`)
  std::uint32_t end_value = 0;              // returned once the input is over: 0 or 0xFFFFFFFF
  bool keep_output = true;                  // false: count the output, record nothing else
  std::vector<std::uint8_t> output;         // every byte pushed, in order
  std::uint64_t output_size = 0;            // bytes pushed, kept or not
  std::vector<std::uint32_t> output_calls;  // the count of each non-empty push, when kept
  // Called after every read with `observed`, the count asked and the value returned.
  const deflate::CompressorState* observed = nullptr;
  std::function<void(const deflate::CompressorState&, std::uint32_t, std::uint32_t)> on_read;
};

// The input callback: copies the next bytes of the entry's input.
std::uint32_t ReadFromMemory(void* owner, std::uint8_t* buffer, std::uint32_t max_count);
// The output callback: appends the bytes to `output` (unless it only counts) and empties
// the buffer. `owner` is the MemoryEntry.
std::uint32_t WriteToMemory(void* owner, std::uint8_t* buffer, std::uint32_t* count);

// Compresses `input` as one entry at the writer's level, with `transfer` as the output
// buffer, keeping none of the output; returns the compressed size. The benchmarks' way of
// driving the compressor as the writer does.
std::uint32_t CompressAndCount(deflate::CompressorState& state, std::span<const std::uint8_t> input,
                               std::span<std::uint8_t> transfer);

}  // namespace testsupport
