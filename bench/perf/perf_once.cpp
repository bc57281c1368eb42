// One compression of a generated corpus, by our compressor or by zlib at level 8, for
// instruction-count profiling (valgrind --tool=callgrind) where timings are too noisy.
// Usage: perf_once <ours|zlib> <kind> <KiB> [repeats]
//   kind: text source binary image runs random mixed
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "baselines.h"
#include "bench/compress_from_memory.h"
#include "deflate/compressor.h"
#include "tests/golden/corpus.h"

namespace {}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: perf_once <ours|zlib> <kind> <KiB> [repeats]\n");
    return 2;
  }
  const bool ours = std::strcmp(argv[1], "ours") == 0;
  golden::Kind kind = golden::Kind::Mixed;
  for (golden::Kind k : golden::kAllKinds) {
    if (std::strcmp(golden::kind_name(k), argv[2]) == 0) kind = k;
  }
  const std::size_t size = std::strtoull(argv[3], nullptr, 10) << 10;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 1;
  const golden::Bytes input = golden::make(kind, size, 7);

  std::size_t compressed = 0;
  if (ours) {
    deflate::CompressorState* compressor = deflate::create_compressor();
    std::vector<std::uint8_t> transfer(16384);
    for (int r = 0; r < repeats; ++r) {
      compressed = benchsupport::CompressFromMemory(*compressor, input, transfer);
    }
    deflate::destroy_compressor(compressor);
  } else {
    baseline::ZlibDeflate z(8);
    std::vector<std::uint8_t> out;
    for (int r = 0; r < repeats; ++r)
      compressed = z.compress(input, out);
  }
  std::printf("%s %s %zu -> %zu\n", argv[1], golden::kind_name(kind), input.size(), compressed);
  return 0;
}
