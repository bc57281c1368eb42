// One compression of a generated corpus, by our compressor or by zlib at level 8, for
// instruction-count profiling (valgrind --tool=callgrind) where timings are too noisy.
// Usage: perf_once <ours|zlib> <kind> <KiB> [repeats]
//   kind: text source binary image runs random mixed
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "baselines.h"
#include "deflate/compressor.h"
#include "tests/golden/corpus.h"

namespace {

struct MemoryOwner {
  const golden::Bytes* input;
  std::size_t pos;
  std::size_t produced;
};

std::uint32_t read_input(deflate::CompressorState* state, std::uint8_t* buffer,
                         std::uint32_t max_count) {
  auto* owner = static_cast<MemoryOwner*>(deflate::compressor_owner(*state));
  const std::size_t left = owner->input->size() - owner->pos;
  const auto n = static_cast<std::uint32_t>(left < max_count ? left : max_count);
  std::memcpy(buffer, owner->input->data() + owner->pos, n);
  owner->pos += n;
  return n;
}

std::uint32_t write_output(void* owner_ptr, std::uint8_t*, std::uint32_t* count) {
  static_cast<MemoryOwner*>(owner_ptr)->produced += *count;
  *count = 0;
  return 0;
}

}  // namespace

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
      MemoryOwner owner{&input, 0, 0};
      std::uint16_t internal_attributes = 0;
      std::uint16_t flags = 0;
      compressed = deflate::compress_entry(*compressor, &owner, read_input, write_output, transfer,
                                           &internal_attributes, &flags)
                       .compressed_size;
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
