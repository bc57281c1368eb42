// Throughput of the writer: one multi-megabyte memory block added to a memory archive,
// deflated, stored, encrypted with the traditional cipher and with AES-256; one 28 MB entry on one
// and on two threads; and the writer's CRC-32 against zlib's crc32.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "testsupport/corpus.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/crc32.h"
#include "zipwriter/zip_writer.h"

namespace {

constexpr std::size_t kBlockSize = 8 << 20;

// Text-like data: words from a small vocabulary with occasional random bytes.
const std::vector<std::uint8_t>& SampleBlock() {
  static const std::vector<std::uint8_t> block = testsupport::sample_bytes(kBlockSize, 1);
  return block;
}

// `aes_bits` 0 keeps the traditional cipher for a password.
void AddToMemoryArchive(benchmark::State& state, const char* name, const char* password,
                        std::uint32_t aes_bits = 0) {
  const auto& data = SampleBlock();
  std::vector<std::uint8_t> target(kBlockSize + (1 << 20));
  for (auto _ : state) {
    ZipHandle* h =
        ZipCreateInMemory(target.data(), static_cast<std::uint32_t>(target.size()), password);
    if (aes_bits != 0 && ZipSetAesEncryption(h, aes_bits) != ZipResult::Success) {
      state.SkipWithError("AES refused");
    }
    const ZipResult r = ZipAddMemory(h, name, data.data(), static_cast<std::uint32_t>(data.size()));
    ZipFinish(h);
    if (r != ZipResult::Success) state.SkipWithError("add failed");
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}

void BM_AddDeflated(benchmark::State& state) {
  AddToMemoryArchive(state, "block.txt", nullptr);
}
void BM_AddStored(benchmark::State& state) {
  AddToMemoryArchive(state, "block.gz", nullptr);
}
void BM_AddDeflatedEncrypted(benchmark::State& state) {
  AddToMemoryArchive(state, "block.txt", "password");
}
void BM_AddStoredEncrypted(benchmark::State& state) {
  AddToMemoryArchive(state, "block.gz", "password");
}
void BM_AddDeflatedAes256(benchmark::State& state) {
  AddToMemoryArchive(state, "block.txt", "password", 256);
}
void BM_AddStoredAes256(benchmark::State& state) {
  AddToMemoryArchive(state, "block.gz", "password", 256);
}

// One 28 MB entry of mixed data on state.range(0) threads: the large entry compressed in
// chunks on every thread against the same build on one.
void BM_AddMixedEntryThreads(benchmark::State& state) {
  static const std::vector<std::uint8_t> data =
      testsupport::make(testsupport::Kind::Mixed, 28000000, 3);
  std::vector<std::uint8_t> target(data.size() + (1 << 20));
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    ZipHandle* h =
        ZipCreateInMemory(target.data(), static_cast<std::uint32_t>(target.size()), nullptr);
    ZipSetThreads(h, threads);
    const ZipResult r =
        ZipAddMemory(h, "Engine.dylib", data.data(), static_cast<std::uint32_t>(data.size()));
    ZipFinish(h);
    if (r != ZipResult::Success) state.SkipWithError("add failed");
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}

void BM_Crc32(benchmark::State& state) {
  const auto& data = SampleBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zipwriter::Crc32(0, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}

void BM_ZlibCrc32(benchmark::State& state) {
  const auto& data = SampleBlock();
  for (auto _ : state) {
    benchmark::DoNotOptimize(testsupport::zlib_crc32(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}

BENCHMARK(BM_AddDeflated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddStored)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddDeflatedEncrypted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddStoredEncrypted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddDeflatedAes256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddStoredAes256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddMixedEntryThreads)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
