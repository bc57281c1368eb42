// How the chunks' parses meet: for each kind of the corpus, one entry compressed in chunks
// of the default size on two threads, and how far past each chunk edge the parse of the
// chunk before and the parse of the chunk after first arrived at a position with the same
// carried values (the distance the second parse ran on its own), or whether they did not
// meet within the overlap and the chunk was parsed again. Also checks that the bytes equal
// one thread's. Prints a Markdown table.
// Usage: parse_joins [megabytes per kind, default 16]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "deflate/compressor.h"
#include "testsupport/corpus.h"
#include "testsupport/memory_entry.h"

int main(int argc, char** argv) {
  const std::size_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16) * 1000000;
  deflate::CompressorState* one = deflate::create_compressor();
  deflate::CompressorState* coder = deflate::create_compressor();
  std::vector<std::uint8_t> transfer(16384);
  std::printf(
      "| kind | chunk edges | met | mean bytes to meet | longest | parsed again | same bytes |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const testsupport::Kind kind : testsupport::kAllKinds) {
    const testsupport::Bytes input = testsupport::make(kind, size, 21);
    deflate::ParallelCompressor* pc = deflate::create_parallel_compressor(
        {2, deflate::DEFAULT_CHUNK_SIZE, deflate::DEFAULT_OVERLAP});
    if (pc == nullptr || one == nullptr || coder == nullptr) return 1;
    testsupport::MemoryEntry a;
    a.input = input;
    deflate::compress_entry(*one, &a, testsupport::ReadFromMemory, testsupport::WriteToMemory,
                            transfer, 8);
    testsupport::MemoryEntry b;
    b.input = input;
    deflate::compress_entry_parallel(*pc, *coder, &b, testsupport::ReadFromMemory,
                                     testsupport::WriteToMemory, transfer, 8);
    const deflate::ParallelStats s = deflate::parallel_stats(*pc);
    std::printf("| %s | %llu | %llu | %.1f | %llu | %llu | %s |\n", testsupport::kind_name(kind),
                static_cast<unsigned long long>(s.chunk_edges),
                static_cast<unsigned long long>(s.met),
                s.met != 0 ? static_cast<double>(s.meet_bytes) / static_cast<double>(s.met) : 0.0,
                static_cast<unsigned long long>(s.longest_meet),
                static_cast<unsigned long long>(s.reparsed), a.output == b.output ? "yes" : "NO");
    deflate::destroy_parallel_compressor(pc);
  }
  deflate::destroy_compressor(coder);
  deflate::destroy_compressor(one);
  return 0;
}
