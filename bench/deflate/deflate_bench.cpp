// Compression speed and size of our compressor against zlib at level 8 on the same
// corpus. Our compressor runs as a zip writer drives it: one reused state, a 16 KiB
// output buffer handed over through the callback, input pulled in window-sized reads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/compress_from_memory.h"
#include "deflate/compressor.h"
#include "zlib_baseline.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCorpusSize = 4 << 20;

Bytes text_corpus(std::size_t size) {
  static constexpr std::string_view kWords[] = {
      "the",    "of",    "and",     "archive", "bundle", "entry",    "window",  "match",
      "a",      "to",    "in",      "is",      "that",   "for",      "with",    "compressed",
      "data",   "block", "tree",    "code",    "length", "distance", "stream",  "input",
      "output", "bytes", "every",   "writer",  "folder", "file",     "name",    "time",
      "which",  "where", "because", "without", "before", "after",    "between", "through"};
  std::mt19937 rng(1);
  std::string text;
  while (text.size() < size) {
    text += kWords[rng() % std::size(kWords)];
    text += rng() % 12 == 0 ? ".\n" : " ";
  }
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

Bytes source_corpus(std::size_t size) {
  static constexpr std::string_view kLines[] = {"  for (std::uint32_t i = 0; i < count; ++i) {\n",
                                                "    const auto value = table[i & mask];\n",
                                                "  if (state.cursor >= limit) return;\n",
                                                "}\n",
                                                "  // Moves the window down by one half.\n",
                                                "  std::memcpy(dst, src, size);\n",
                                                "int main(int argc, char** argv) {\n",
                                                "    total += weights[n] * lengths[n];\n",
                                                "  return result;\n",
                                                "#include <cstdint>\n"};
  std::mt19937 rng(2);
  std::string text;
  while (text.size() < size) {
    std::string line(kLines[rng() % std::size(kLines)]);
    if (rng() % 4 == 0) line.insert(line.size() - 1, " // " + std::to_string(rng() % 100000));
    text += line;
  }
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

// Executable-like binary: records of counters, flags and sparse noise.
Bytes binary_corpus(std::size_t size) {
  std::mt19937 rng(3);
  Bytes out;
  out.reserve(size + 16);
  std::uint32_t counter = 0;
  while (out.size() < size) {
    counter += 1 + rng() % 3;
    const std::uint32_t fields[4] = {counter, static_cast<std::uint32_t>(rng() % 16),
                                     static_cast<std::uint32_t>(0x00010000u | (rng() % 4)),
                                     rng() % 5 == 0 ? static_cast<std::uint32_t>(rng()) : 0u};
    for (std::uint32_t f : fields) {
      for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(f >> (8 * i)));
    }
  }
  out.resize(size);
  return out;
}

Bytes random_corpus(std::size_t size) {
  std::mt19937 rng(4);
  Bytes out(size);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

// Long runs and long repeats, as in images with flat areas or padded files.
Bytes repetitive_corpus(std::size_t size) {
  std::mt19937 rng(5);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const std::size_t run = 100 + rng() % 4000;
    const std::size_t unit = 1 + rng() % 64;
    Bytes pattern(unit);
    for (auto& b : pattern)
      b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i < run; ++i)
      out.push_back(pattern[i % unit]);
  }
  out.resize(size);
  return out;
}

const Bytes& corpus(int kind) {
  static const Bytes corpora[] = {text_corpus(kCorpusSize), source_corpus(kCorpusSize),
                                  binary_corpus(kCorpusSize), random_corpus(kCorpusSize),
                                  repetitive_corpus(kCorpusSize)};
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
    compressed = benchsupport::CompressFromMemory(*compressor, input, transfer);
  }
  deflate::destroy_compressor(compressor);
  report(state, input.size(), compressed);
}

void BM_Zlib8(benchmark::State& state) {
  const Bytes& input = corpus(static_cast<int>(state.range(0)));
  state.SetLabel(kCorpusNames[state.range(0)]);
  std::vector<std::uint8_t> out;
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = baseline::zlib_raw_deflate(input, 8, out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, input.size(), compressed);
}

BENCHMARK(BM_Ours)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib8)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
