// The attribute fix-up pass alone, on archives written by the writer: one 62 MB entry of
// random bytes (stored by its suffix, so the archive is as large as the data), and 3000
// small entries. "Streaming" is the command's pass (the archive written into an unnamed
// file in one copying walk, then named); "StreamingBuffered" is the same with the kernel copy
// refused (every byte read and written); "StreamingDirect" is the pass where the folder
// cannot hold an unnamed file (the header walk, then the kernel copy and the patches).
// "WholeRead" is the pass as it was before, which read the temp file whole into a 64 MiB
// buffer, walked it in memory and wrote it back with one buffered write, kept here as the
// baseline. "CopyOnly" is the kernel copy alone, with no walk and no patch.
//
// Both read the temp file from the page cache and leave the archive in it (nothing is
// synced). The archive name is deleted between iterations, outside the timing. Run pinned
// to one CPU: taskset -c 0 build/bench/fixup/fixup_bench
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/archive_copy.h"
#include "app/fixup.h"
#include "app/record_walk.h"
#include "app/system_calls.h"
#include "testsupport/memory_walk.h"
#include "zipwriter/zip_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLargeEntrySize = 62'000'000;
constexpr int kSmallEntries = 3000;
constexpr std::size_t kSmallEntrySize = 4000;

// The old pass's process-wide buffer.
std::uint8_t WholeReadBuffer[std::size_t{64} * 1024 * 1024];

// A scratch folder with the two temp files, made once for the whole run.
class Archives {
 public:
  Archives() {
    std::string pattern = (fs::temp_directory_path() / "fixup-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    std::mt19937_64 random(1);
    std::vector<std::uint8_t> bytes(kLargeEntrySize);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(random());
    Write(bytes, "large.gz");
    Make("large.zip", {"large.gz"});
    std::vector<std::string> names;
    for (int i = 0; i < kSmallEntries; ++i) {
      names.push_back("small" + std::to_string(i) + ".gz");
      Write(std::vector<std::uint8_t>(bytes.begin() + i, bytes.begin() + i + kSmallEntrySize),
            names.back());
    }
    Make("small.zip", names);
  }
  ~Archives() { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  void Write(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    std::FILE* f = std::fopen(Path(name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  void Make(const std::string& archive, const std::vector<std::string>& sources) {
    ZipHandle* zip = ZipCreateFile(Path(archive + ".tmp").c_str(), nullptr);
    for (const std::string& source : sources)
      ZipAddFile(zip, source.c_str(), Path(source).c_str());
    if (ZipFinish(zip) != ZipResult::Success) std::abort();
  }
  fs::path dir_;
};

const Archives& Shared() {
  static const Archives archives;
  return archives;
}

// The pass before: read whole, walk in memory, one buffered write.
void WholeReadPass(const char* temp_name, const char* archive_name) {
  std::FILE* in = std::fopen(temp_name, "rb");
  std::fseek(in, 0, SEEK_END);
  const long length = std::ftell(in);
  std::fseek(in, 0, SEEK_SET);
  const std::size_t got = std::fread(WholeReadBuffer, 1, static_cast<std::size_t>(length), in);
  std::fclose(in);
  testsupport::PatchCentralAttributes(std::span(WholeReadBuffer, got));
  std::FILE* out = std::fopen(archive_name, "wb");
  std::fwrite(WholeReadBuffer, 1, got, out);
  std::fclose(out);
}

// Sends standard output to /dev/null for its lifetime: the pass prints its progress lines.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

template <void (*Pass)(const char*, const char*)>
void RunPass(benchmark::State& state, const std::string& archive) {
  const Archives& archives = Shared();
  const std::string temp = archives.Path(archive + ".tmp");
  const std::string target = archives.Path(archive);
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    Pass(temp.c_str(), target.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(temp)));
}

void Streaming(const char* temp, const char* archive) {
  bundlezip::FixArchiveAttributes(temp, archive);
}

// The pass with the kernel copy refused, as between two file systems: the buffered copy.
ssize_t RefusedCopy(int, off_t*, int, off_t*, std::size_t) {
  errno = EXDEV;
  return -1;
}

void StreamingBuffered(const char* temp, const char* archive) {
  bundlezip::SystemCalls calls = bundlezip::RealSystemCalls;
  calls.copy_file_range = RefusedCopy;
  bundlezip::FixArchiveAttributes(temp, archive, calls);
}

// The pass without unnamed files, as on a file system that has none.
int NoUnnamedFile(const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

void StreamingDirect(const char* temp, const char* archive) {
  bundlezip::SystemCalls calls = bundlezip::RealSystemCalls;
  calls.open_unnamed = NoUnnamedFile;
  bundlezip::FixArchiveAttributes(temp, archive, calls);
}

// The kernel copy alone (no walk, no patches): the floor under the command's pass.
void CopyOnly(const char* temp, const char* archive) {
  const int in = open(temp, O_RDONLY | O_CLOEXEC);
  const int out = open(archive, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const off_t length = lseek(in, 0, SEEK_END);
  if (bundlezip::CopyArchive(in, out, length, bundlezip::RealSystemCalls).status !=
      bundlezip::CopyStatus::Copied) {
    std::abort();
  }
  close(out);
  close(in);
}

void BM_CopyOnly_Large(benchmark::State& state) {
  RunPass<CopyOnly>(state, "large.zip");
}
void BM_CopyOnly_3000Entries(benchmark::State& state) {
  RunPass<CopyOnly>(state, "small.zip");
}

void BM_Streaming_Large(benchmark::State& state) {
  RunPass<Streaming>(state, "large.zip");
}
void BM_StreamingBuffered_Large(benchmark::State& state) {
  RunPass<StreamingBuffered>(state, "large.zip");
}
void BM_StreamingDirect_Large(benchmark::State& state) {
  RunPass<StreamingDirect>(state, "large.zip");
}
void BM_WholeRead_Large(benchmark::State& state) {
  RunPass<WholeReadPass>(state, "large.zip");
}
void BM_Streaming_3000Entries(benchmark::State& state) {
  RunPass<Streaming>(state, "small.zip");
}
void BM_StreamingBuffered_3000Entries(benchmark::State& state) {
  RunPass<StreamingBuffered>(state, "small.zip");
}
void BM_StreamingDirect_3000Entries(benchmark::State& state) {
  RunPass<StreamingDirect>(state, "small.zip");
}
void BM_WholeRead_3000Entries(benchmark::State& state) {
  RunPass<WholeReadPass>(state, "small.zip");
}

BENCHMARK(BM_CopyOnly_Large)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyOnly_3000Entries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streaming_Large)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingBuffered_Large)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingDirect_Large)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRead_Large)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streaming_3000Entries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingBuffered_3000Entries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingDirect_3000Entries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRead_3000Entries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
