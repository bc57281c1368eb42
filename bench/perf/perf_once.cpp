// One compression of a generated corpus, by our compressor or by zlib at level 8, for
// instruction-count profiling (valgrind --tool=callgrind) where timings are too noisy.
// Usage: perf_once <ours|zlib> <kind> <KiB> [repeats]
//   kind: text source binary image runs random mixed
//        perf_once <ours|zlib> small [repeats]
//   the small bundle's 3000 files, each compressed as one entry
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deflate/compressor.h"
#include "small_bundle.h"
#include "testsupport/corpus.h"
#include "testsupport/memory_entry.h"
#include "testsupport/zlib_oracle.h"

namespace {

// Compresses every input as one entry, `repeats` times; returns the last round's output size.
std::size_t compress_all(bool ours, const std::vector<testsupport::Bytes>& inputs, int repeats) {
  std::size_t compressed = 0;
  if (ours) {
    deflate::CompressorState* compressor = deflate::create_compressor();
    std::vector<std::uint8_t> transfer(16384);
    for (int r = 0; r < repeats; ++r) {
      compressed = 0;
      for (const testsupport::Bytes& input : inputs)
        compressed += testsupport::CompressAndCount(*compressor, input, transfer);
    }
    deflate::destroy_compressor(compressor);
  } else {
    testsupport::ZlibDeflater z(8);
    std::vector<std::uint8_t> out;
    for (int r = 0; r < repeats; ++r) {
      compressed = 0;
      for (const testsupport::Bytes& input : inputs)
        compressed += z.compress(input, out);
    }
  }
  return compressed;
}

}  // namespace

int main(int argc, char** argv) {
  const bool small = argc >= 3 && std::strcmp(argv[2], "small") == 0;
  if (argc < (small ? 3 : 4)) {
    std::fprintf(stderr,
                 "usage: perf_once <ours|zlib> <kind> <KiB> [repeats]\n"
                 "       perf_once <ours|zlib> small [repeats]\n");
    return 2;
  }
  const bool ours = std::strcmp(argv[1], "ours") == 0;
  std::vector<testsupport::Bytes> inputs;
  int repeats = 1;
  if (small) {
    for (bench::SmallFile& f : bench::small_bundle_files())
      inputs.push_back(std::move(f.bytes));
    repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  } else {
    testsupport::Kind kind = testsupport::Kind::Mixed;
    for (testsupport::Kind k : testsupport::kAllKinds) {
      if (std::strcmp(testsupport::kind_name(k), argv[2]) == 0) kind = k;
    }
    const std::size_t size = std::strtoull(argv[3], nullptr, 10) << 10;
    inputs.push_back(testsupport::make(kind, size, 7));
    repeats = argc > 4 ? std::atoi(argv[4]) : 1;
  }

  std::size_t input_size = 0;
  for (const testsupport::Bytes& input : inputs)
    input_size += input.size();
  const std::size_t compressed = compress_all(ours, inputs, repeats);
  std::printf("%s %s %zu -> %zu\n", argv[1], argv[2], input_size, compressed);
  return 0;
}
