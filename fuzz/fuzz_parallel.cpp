// Fuzz target for compressing one entry on several threads: the bytes must be exactly
// those of one thread, whatever the input, the thread count and the chunk size.
//
// The input chooses the thread count (1 to 8), the chunk size (4 KiB to 64 KiB, so that
// the parses of neighbouring chunks are joined often, and an overlap of a quarter chunk),
// the level, and an entry: its own bytes, optionally stretched to up to 200 KB by
// repeating them with sparse changes or by runs of one byte, so that matches, long runs
// and lazy decisions cross chunk edges and the window slides. Checked: the same bytes,
// size, data type and no failed internal check; zlib's raw inflate gives the entry back.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "deflate/compressor.h"
#include "testsupport/memory_entry.h"
#include "testsupport/zlib_oracle.h"

namespace {

constexpr std::size_t kOutputBufferSize = 16384;
constexpr std::size_t kLongestEntry = 200000;
constexpr std::array<std::uint32_t, 4> kChunkSizes{4096, 8192, 16384, 65536};

void Fail(const char* what, std::size_t size) {
  std::fprintf(stderr, "parallel compressor: %s (entry of %zu bytes)\n", what, size);
  std::abort();
}

// One compressor per thread count and chunk size, kept across inputs: starting threads
// for every input would make most of the run's time.
struct Destroy {
  void operator()(deflate::ParallelCompressor* pc) const {
    deflate::destroy_parallel_compressor(pc);
  }
};

deflate::ParallelCompressor& CompressorFor(std::uint32_t threads, std::uint32_t chunk) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>,
                  std::unique_ptr<deflate::ParallelCompressor, Destroy>>
      made;
  auto& pc = made[{threads, chunk}];
  if (pc == nullptr) {
    pc.reset(deflate::create_parallel_compressor({threads, chunk, chunk / 4}));
    if (pc == nullptr) Fail("cannot create the parallel compressor", 0);
  }
  return *pc;
}

std::vector<std::uint8_t> MakeEntry(FuzzedDataProvider& in) {
  const int shape = in.ConsumeIntegralInRange(0, 2);
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, kLongestEntry);
  const std::uint8_t run_byte = in.ConsumeIntegral<std::uint8_t>();
  const std::uint32_t change_every = in.ConsumeIntegralInRange<std::uint32_t>(1, 5000);
  std::vector<std::uint8_t> unit = in.ConsumeRemainingBytes<std::uint8_t>();
  if (shape == 0 || unit.empty()) return unit;
  std::vector<std::uint8_t> entry;
  entry.reserve(length);
  std::uint32_t rng = 0x9E3779B9u ^ static_cast<std::uint32_t>(unit.size());
  while (entry.size() < length) {
    if (shape == 1) {
      // The unit again, with a byte changed now and then.
      for (std::uint8_t b : unit) {
        rng = rng * 1664525u + 1013904223u;
        entry.push_back((rng >> 8) % change_every == 0 ? static_cast<std::uint8_t>(rng >> 24) : b);
      }
    } else {
      // The unit, then a run of one byte as long as the unit's first bytes say.
      entry.insert(entry.end(), unit.begin(), unit.end());
      const std::size_t run = (unit[0] | (unit.size() > 1 ? unit[1] << 8 : 0)) % 9000;
      entry.insert(entry.end(), run, run_byte);
    }
  }
  entry.resize(length);
  return entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint32_t threads = in.ConsumeIntegralInRange<std::uint32_t>(1, 8);
  const std::uint32_t chunk = in.PickValueInArray(kChunkSizes);
  const int level = in.ConsumeIntegralInRange(4, 8);
  const std::vector<std::uint8_t> entry = MakeEntry(in);

  static deflate::CompressorState* one = deflate::create_compressor();
  static deflate::CompressorState* many = deflate::create_compressor();
  static std::vector<std::uint8_t> transfer(kOutputBufferSize);

  testsupport::MemoryEntry a;
  a.input = entry;
  const deflate::EntryOutcome want = deflate::compress_entry(
      *one, &a, testsupport::ReadFromMemory, testsupport::WriteToMemory, transfer, level);
  testsupport::MemoryEntry b;
  b.input = entry;
  const deflate::EntryOutcome got = deflate::compress_entry_parallel(
      CompressorFor(threads, chunk), *many, &b, testsupport::ReadFromMemory,
      testsupport::WriteToMemory, transfer, level);
  if (want.check_failed || got.check_failed) Fail("an internal check failed", entry.size());
  if (got.compressed_size != want.compressed_size || b.output != a.output) {
    Fail("the bytes differ from one thread's", entry.size());
  }
  const auto inflated = testsupport::raw_inflate(b.output, entry.size() + 1);
  if (!inflated || *inflated != entry) Fail("zlib does not give the entry back", entry.size());
  return 0;
}
