// One compression of a generated corpus, by our compressor or by zlib at level 8, for
// instruction-count profiling (valgrind --tool=callgrind) where timings are too noisy.
// Usage: perf_once <ours|zlib> <kind> <KiB> [repeats]
//   kind: text source binary image runs random mixed
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deflate/compressor.h"
#include "testsupport/corpus.h"
#include "testsupport/memory_entry.h"
#include "testsupport/zlib_oracle.h"

namespace {}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: perf_once <ours|zlib> <kind> <KiB> [repeats]\n");
    return 2;
  }
  const bool ours = std::strcmp(argv[1], "ours") == 0;
  testsupport::Kind kind = testsupport::Kind::Mixed;
  for (testsupport::Kind k : testsupport::kAllKinds) {
    if (std::strcmp(testsupport::kind_name(k), argv[2]) == 0) kind = k;
  }
  const std::size_t size = std::strtoull(argv[3], nullptr, 10) << 10;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 1;
  const testsupport::Bytes input = testsupport::make(kind, size, 7);

  std::size_t compressed = 0;
  if (ours) {
    deflate::CompressorState* compressor = deflate::create_compressor();
    std::vector<std::uint8_t> transfer(16384);
    for (int r = 0; r < repeats; ++r) {
      compressed = testsupport::CompressAndCount(*compressor, input, transfer);
    }
    deflate::destroy_compressor(compressor);
  } else {
    testsupport::ZlibDeflater z(8);
    std::vector<std::uint8_t> out;
    for (int r = 0; r < repeats; ++r)
      compressed = z.compress(input, out);
  }
  std::printf("%s %s %zu -> %zu\n", argv[1], testsupport::kind_name(kind), input.size(),
              compressed);
  return 0;
}
