// Speed of the three hot paths against the baselines a user would otherwise run:
//  - the compressor against zlib and libdeflate, all at level 8, on the generated corpus
//    (the mixed corpus is the headline figure; the single kinds show where time goes),
//    and on the small bundle's 3000 files compressed one entry each;
//  - Crc32 against zlib's crc32;
//  - a stored entry added through the writer to a memory target, against plain memcpy.
// Our compressor runs as the writer drives it: one reused state, a 16 KiB output buffer
// handed over through the callback, input pulled in window-sized reads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "baselines.h"
#include "deflate/compressor.h"
#include "small_bundle.h"
#include "testsupport/corpus.h"
#include "testsupport/memory_entry.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/crc32.h"
#include "zipwriter/crc32_kernels.h"
#include "zipwriter/zip_writer.h"

namespace {

using testsupport::Kind;

constexpr Kind kCorpusKinds[] = {Kind::Mixed,  Kind::Text,  Kind::Source,
                                 Kind::Binary, Kind::Image, Kind::Random};

std::size_t corpus_size(Kind kind) {
  return kind == Kind::Mixed ? std::size_t{16} << 20 : std::size_t{4} << 20;
}

const testsupport::Bytes& corpus(std::int64_t index) {
  static std::vector<testsupport::Bytes> made(std::size(kCorpusKinds));
  testsupport::Bytes& b = made[static_cast<std::size_t>(index)];
  if (b.empty()) {
    const Kind kind = kCorpusKinds[index];
    b = testsupport::make(kind, corpus_size(kind), 7);
  }
  return b;
}

void report(benchmark::State& state, std::size_t input_size, std::size_t compressed) {
  state.SetLabel(testsupport::kind_name(kCorpusKinds[state.range(0)]));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input_size));
  state.counters["out_bytes"] = static_cast<double>(compressed);
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(compressed) / input_size;
}

void BM_CompressOurs(benchmark::State& state) {
  const testsupport::Bytes& input = corpus(state.range(0));
  deflate::CompressorState* compressor = deflate::create_compressor();
  std::vector<std::uint8_t> transfer(16384);
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = testsupport::CompressAndCount(*compressor, input, transfer);
  }
  deflate::destroy_compressor(compressor);
  report(state, input.size(), compressed);
}

void BM_CompressZlib8(benchmark::State& state) {
  const testsupport::Bytes& input = corpus(state.range(0));
  testsupport::ZlibDeflater z(8);
  std::vector<std::uint8_t> out;
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = z.compress(input, out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, input.size(), compressed);
}

void BM_CompressLibdeflate8(benchmark::State& state) {
  const testsupport::Bytes& input = corpus(state.range(0));
  baseline::Libdeflate c(8);
  std::vector<std::uint8_t> out;
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = c.compress(input, out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, input.size(), compressed);
}

// The 3000 files of the small bundle, each one entry: the per-entry and per-block costs
// (clearing tables, building three trees, sending a dynamic header) weigh here.
const std::vector<bench::SmallFile>& small_files() {
  static const std::vector<bench::SmallFile> files = bench::small_bundle_files();
  return files;
}

void report_small(benchmark::State& state, std::size_t compressed) {
  std::size_t input_size = 0;
  for (const bench::SmallFile& f : small_files())
    input_size += f.bytes.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input_size));
  state.counters["out_bytes"] = static_cast<double>(compressed);
}

void BM_SmallEntriesOurs(benchmark::State& state) {
  deflate::CompressorState* compressor = deflate::create_compressor();
  std::vector<std::uint8_t> transfer(16384);
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (const bench::SmallFile& f : small_files())
      compressed += testsupport::CompressAndCount(*compressor, f.bytes, transfer);
  }
  deflate::destroy_compressor(compressor);
  report_small(state, compressed);
}

void BM_SmallEntriesZlib8(benchmark::State& state) {
  testsupport::ZlibDeflater z(8);
  std::vector<std::uint8_t> out;
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (const bench::SmallFile& f : small_files()) {
      compressed += z.compress(f.bytes, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report_small(state, compressed);
}

BENCHMARK(BM_SmallEntriesOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallEntriesZlib8)->Unit(benchmark::kMillisecond);

constexpr std::int64_t kKindCount = static_cast<std::int64_t>(std::size(kCorpusKinds));
BENCHMARK(BM_CompressOurs)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressZlib8)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressLibdeflate8)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond);

// ---- CRC-32 ------------------------------------------------------------------------------

const testsupport::Bytes& crc_input() {
  static const testsupport::Bytes b = testsupport::make(Kind::Random, std::size_t{4} << 20, 8);
  return b;
}

void BM_Crc32Ours(benchmark::State& state) {
  const testsupport::Bytes& b = crc_input();
  std::uint32_t crc = 0;
  for (auto _ : state) {
    crc = zipwriter::Crc32(crc, b.data(), b.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

// The portable table kernel alone, as on a processor without carry-less multiplication.
void BM_Crc32TableKernel(benchmark::State& state) {
  const testsupport::Bytes& b = crc_input();
  std::uint32_t reg = 0;
  for (auto _ : state) {
    reg = zipwriter::CrcRegisterByTable(reg, b.data(), b.size());
    benchmark::DoNotOptimize(reg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void BM_Crc32Zlib(benchmark::State& state) {
  const testsupport::Bytes& b = crc_input();
  std::uint32_t crc = 0;
  for (auto _ : state) {
    crc = testsupport::zlib_crc32(b, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

BENCHMARK(BM_Crc32Ours);
BENCHMARK(BM_Crc32TableKernel);
BENCHMARK(BM_Crc32Zlib);

// ---- Stored entries through the writer ---------------------------------------------------

constexpr std::size_t kStoredSize = std::size_t{64} << 20;

const testsupport::Bytes& stored_input() {
  static const testsupport::Bytes b = testsupport::make(Kind::Random, kStoredSize, 9);
  return b;
}

// One entry whose name the suffix rule stores, added from a memory block to a memory
// target: read into the transfer buffer, CRC, copy to the target, header rewritten.
void BM_StoredEntryToMemory(benchmark::State& state) {
  const testsupport::Bytes& data = stored_input();
  std::vector<std::uint8_t> target(kStoredSize + (1 << 20));
  for (auto _ : state) {
    ZipHandle* h =
        ZipCreateInMemory(target.data(), static_cast<std::uint32_t>(target.size()), nullptr);
    const ZipResult r =
        ZipAddMemory(h, "Payload.gz", data.data(), static_cast<std::uint32_t>(data.size()));
    ZipFinish(h);
    if (r != ZipResult::Success) state.SkipWithError("add failed");
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const testsupport::Bytes& data = stored_input();
  std::vector<std::uint8_t> target(kStoredSize + (1 << 20));
  for (auto _ : state) {
    std::memcpy(target.data(), data.data(), data.size());
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_StoredEntryToMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
