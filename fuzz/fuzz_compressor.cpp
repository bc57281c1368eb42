// Fuzz target for the deflate compressor: one compression per input, kept cheap so that
// the fuzzer runs thousands of inputs a second.
//
// Input layout: byte 0 chooses the level (1 + byte % 8), every later byte is the entry.
// Checked:
//  - no internal check fails, the reported size is the number of bytes pushed, the whole
//    input is read, and the data type is text or binary;
//  - zlib's raw inflate gives back exactly the entry;
//  - while the entry is shorter than 4096 bytes (so it tallies fewer than 4096 symbols and
//    no block can end early), the stream is byte for byte zlib's raw deflate at the same
//    level with a 32 KiB window and memory level 8.
// Slides, read patterns and reused states are the business of fuzz_slides.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "deflate/compressor.h"
#include "deflate/compressor_state.h"
#include "testsupport/zlib_oracle.h"

namespace {

// The writer's transfer buffer, which it hands the compressor as its output buffer.
constexpr std::size_t kOutputBufferSize = 16384;
// Below this many bytes an entry has fewer symbols than the early-end step.
constexpr std::size_t kZlibIdenticalBelow = 4096;
constexpr int kLevels = 8;

struct Owner {
  std::span<const std::uint8_t> entry;
  std::size_t position = 0;
  std::vector<std::uint8_t> out;
};

std::uint32_t Read(void* owner, std::uint8_t* buffer, std::uint32_t max) {
  auto* o = static_cast<Owner*>(owner);
  std::size_t n = o->entry.size() - o->position;
  if (n > max) n = max;
  std::copy_n(o->entry.data() + o->position, n, buffer);
  o->position += n;
  return static_cast<std::uint32_t>(n);
}

std::uint32_t Write(void* owner, std::uint8_t* buffer, std::uint32_t* count) {
  auto* o = static_cast<Owner*>(owner);
  o->out.insert(o->out.end(), buffer, buffer + *count);
  *count = 0;
  return 0;
}

[[noreturn]] void Fail(const char* what, std::size_t size, int level) {
  std::fprintf(stderr, "compressor: %s (entry of %zu bytes, level %d)\n", what, size, level);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int level = 1 + data[0] % kLevels;
  const std::span<const std::uint8_t> entry(data + 1, size - 1);

  // One state for the whole run, as the writer keeps one for all its entries: every entry
  // must compress as it would on a fresh state, and the zlib comparison checks that.
  static deflate::CompressorState* state = deflate::create_compressor();
  static std::array<std::uint8_t, kOutputBufferSize> buffer;
  if (state == nullptr) Fail("no memory for the state", 0, level);

  static Owner owner;  // its output buffer is reused from run to run
  owner.entry = entry;
  owner.position = 0;
  owner.out.clear();
  const deflate::EntryOutcome outcome =
      deflate::compress_entry(*state, &owner, Read, Write, buffer, level);
  if (outcome.check_failed) Fail("an internal check failed", entry.size(), level);
  if (outcome.compressed_size != owner.out.size())
    Fail("size differs from output", entry.size(), level);
  if (owner.position != entry.size()) Fail("input not read to the end", entry.size(), level);
  if (state->block.data_type == deflate::DataType::Unknown)
    Fail("data type not decided", entry.size(), level);

  static std::vector<std::uint8_t> back;
  if (!testsupport::kept_raw_inflate(owner.out, back, entry.size()) ||
      !std::equal(back.begin(), back.end(), entry.begin(), entry.end()))
    Fail("stream does not inflate to the entry", entry.size(), level);

  if (entry.size() < kZlibIdenticalBelow &&
      owner.out != testsupport::kept_raw_deflate(entry, level))
    Fail("stream differs from zlib's raw deflate", entry.size(), level);
  return 0;
}
