// Fuzz target for the deflate compressor's window slides and read patterns, the slow
// paths that fuzz_compressor leaves out so that it stays fast.
//
// The input chooses an entry (its bytes, optionally stretched past the 64 KiB window by
// repeating or by pseudo-random filler), a pattern of read sizes, and a previous entry that
// the state compresses first. Checked:
//  - no internal check fails and the reported size is the number of bytes pushed;
//  - zlib's raw inflate gives back exactly the entry, for a whole-window read and for the
//    read pattern alike;
//  - the bytes do not depend on the read pattern while the entry is shorter than the window.
//    Past that the first slide may fall on a different step (a short read calls for more
//    input, and so for the slide test, at a position where a whole-window read does not),
//    and a block that straddles it can then lose the stored form, so only the round trip
//    is required there.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "deflate/compressor.h"
#include "deflate/compressor_state.h"
#include "testsupport/memory_entry.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/deflate_fields.h"

namespace {

// Entries shorter than this never slide before their input has ended.
constexpr std::size_t kWindowSize = 65536;
// The writer's transfer buffer, which it hands the compressor as its output buffer.
constexpr std::size_t kOutputBufferSize = 16384;
// Long enough for a few slides; stretching is kept rare so that short entries run fast.
constexpr std::size_t kLargestStretch = 140000;

void Fail(const char* what, std::size_t size) {
  std::fprintf(stderr, "compressor: %s (entry of %zu bytes)\n", what, size);
  std::abort();
}

// Fills the whole window with zeros, which leaves the state as a new one would be (at the
// fastest level: only the window's contents matter here).
void Reset(deflate::CompressorState& state) {
  static const std::vector<std::uint8_t> zeros(kWindowSize, 0);
  static std::array<std::uint8_t, kOutputBufferSize> buffer;
  testsupport::MemoryEntry entry;
  entry.input = zeros;
  entry.keep_output = false;
  if (deflate::compress_entry(state, &entry, testsupport::ReadFromMemory,
                              testsupport::WriteToMemory, buffer, 1)
          .check_failed)
    Fail("an internal check failed on zeros", zeros.size());
}

std::vector<std::uint8_t> Compress(deflate::CompressorState& state,
                                   const std::vector<std::uint8_t>& entry,
                                   const std::vector<std::uint32_t>* pattern) {
  testsupport::MemoryEntry source;
  source.input = entry;
  if (pattern != nullptr) source.read_sizes = *pattern;
  std::vector<std::uint8_t> buffer(kOutputBufferSize);
  const deflate::EntryOutcome outcome =
      deflate::compress_entry(state, &source, testsupport::ReadFromMemory,
                              testsupport::WriteToMemory, buffer, zipwriter::kWriterLevel);
  if (outcome.check_failed) Fail("an internal check failed", entry.size());
  if (outcome.compressed_size != source.output.size())
    Fail("size differs from output", entry.size());
  if (source.position != entry.size()) Fail("input not read to the end", entry.size());
  if (state.block.data_type == deflate::DataType::Unknown)
    Fail("data type not decided", entry.size());
  if (testsupport::raw_inflate(source.output, entry.size()) != entry)
    Fail("stream does not inflate to the entry", entry.size());
  return std::move(source.output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int stretch = in.ConsumeIntegralInRange(0, 7);
  const std::size_t target = in.ConsumeIntegralInRange<std::size_t>(0, kLargestStretch);
  std::vector<std::uint32_t> pattern(in.ConsumeIntegralInRange(1, 8));
  for (std::uint32_t& p : pattern) {
    // Mostly small reads, sometimes large ones; a read of 0 would end the input.
    p = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(1, 600)
                         : in.ConsumeIntegralInRange<std::uint32_t>(1, 70000);
  }
  const std::size_t previous_length = in.ConsumeIntegralInRange<std::size_t>(0, 4096);
  std::vector<std::uint8_t> previous = in.ConsumeBytes<std::uint8_t>(previous_length);
  std::vector<std::uint8_t> entry = in.ConsumeRemainingBytes<std::uint8_t>();

  if (stretch == 6 && !entry.empty()) {
    // Repeats with a twist, so long matches and far distances both occur.
    const std::size_t period = entry.size();
    for (std::size_t i = period; i < target; ++i)
      entry.push_back(static_cast<std::uint8_t>(entry[i - period] + (i / period % 3 == 0)));
  } else if (stretch == 7) {
    // Incompressible filler: blocks here are stored when the window still holds them.
    std::uint32_t x = 2463534242u ^ static_cast<std::uint32_t>(entry.size());
    while (entry.size() < target) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      entry.push_back(static_cast<std::uint8_t>(x >> 24));
    }
  }

  // Two states with the same history, so that only the read pattern differs. They live
  // across runs (a fresh 400 KiB state per run costs more than the run itself) and are
  // reset first, so a finding reproduces from its input alone. The previous entry then
  // leaves its bytes in the window, as the writer's reused state does between entries.
  static deflate::CompressorState* whole = deflate::create_compressor();
  static deflate::CompressorState* pieces = deflate::create_compressor();
  if (whole == nullptr || pieces == nullptr) Fail("no memory for the states", 0);
  for (deflate::CompressorState* state : {whole, pieces}) {
    Reset(*state);
    Compress(*state, previous, nullptr);
  }
  const std::vector<std::uint8_t> reference = Compress(*whole, entry, nullptr);
  const std::vector<std::uint8_t> patterned = Compress(*pieces, entry, &pattern);
  if (entry.size() < kWindowSize && reference != patterned)
    Fail("bytes depend on the read pattern", entry.size());
  return 0;
}
