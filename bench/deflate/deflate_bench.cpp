// Compression speed and size of our compressor against zlib at level 8 on the same
// corpus (the unit tests' generators, 4 MiB of each kind). Our compressor runs as a zip writer
// drives it: one reused state, a 16 KiB output buffer handed over through the callback, input
// pulled in window-sized reads.
#include <benchmark/benchmark.h>

#include <vector>

#include "deflate/compressor.h"
#include "testsupport/corpus.h"
#include "testsupport/memory_entry.h"
#include "testsupport/zlib_oracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCorpusSize = 4 << 20;

const Bytes& corpus(int kind) {
  static const Bytes corpora[] = {
      testsupport::text_bytes(kCorpusSize, 1), testsupport::source_bytes(kCorpusSize, 2),
      testsupport::binary_bytes(kCorpusSize, 3), testsupport::random_bytes(kCorpusSize, 4),
      testsupport::repetitive_bytes(kCorpusSize, 5)};
  return corpora[kind];
}

constexpr const char* kCorpusNames[] = {"text", "source", "binary", "random", "repetitive"};

void report(benchmark::State& state, std::size_t input_size, std::size_t compressed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input_size));
  state.counters["compressed"] = static_cast<double>(compressed);
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(compressed) / input_size;
}

void BM_Ours(benchmark::State& state) {
  const Bytes& input = corpus(static_cast<int>(state.range(0)));
  state.SetLabel(kCorpusNames[state.range(0)]);
  deflate::CompressorState* compressor = deflate::create_compressor();
  if (compressor == nullptr) {
    state.SkipWithError("out of memory");
    return;
  }
  std::vector<std::uint8_t> transfer(16384);
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = testsupport::CompressAndCount(*compressor, input, transfer);
  }
  deflate::destroy_compressor(compressor);
  report(state, input.size(), compressed);
}

void BM_Zlib8(benchmark::State& state) {
  const Bytes& input = corpus(static_cast<int>(state.range(0)));
  state.SetLabel(kCorpusNames[state.range(0)]);
  testsupport::ZlibDeflater zlib(8);
  std::vector<std::uint8_t> out;
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = zlib.compress(input, out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, input.size(), compressed);
}

BENCHMARK(BM_Ours)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib8)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
