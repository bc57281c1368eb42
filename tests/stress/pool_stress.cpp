// Stress run of the writer's threads, meant for the build with perturbed scheduling
// (-DBUNDLEZIP_PERTURB=ON), where every synchronisation point of the job pool may yield
// or sleep a few microseconds drawn from a seed.
//
// Until its time is up, it writes archives with 1 to 16 threads, oversubscribing the
// CPUs it runs on, in scenarios that take every path the threads have: entries compressed
// ahead, entries compressed in chunks, a memory target that runs out part way, and files
// that change between their announcement and their add. Every archive and every result
// must equal those of one thread. A watchdog turns a run that stops making progress into
// a failure; every failure names the seed (BUNDLEZIP_PERTURB_SEED) that replays it.
//
// Usage: pool_stress [seconds, default 60]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jobs/sync_perturb.h"
#include "testsupport/corpus.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "zipwriter/zip_writer.h"
#include "zipwriter/zip_writer_impl.h"

namespace {

using testsupport::Bytes;

// A run whose adds make no progress for this long has hung (an add takes well under a
// second, even with 16 threads perturbed on one CPU).
constexpr std::chrono::seconds kDeadline{20};
constexpr std::uint32_t kMaxThreads = 16;
// Room for every archive below; the failing target gets a small part of it.
constexpr std::uint32_t kArchiveRoom = 8u << 20;

// The seed of the scheduling delays, which also chooses the scenarios; without delays,
// a seed drawn from the clock chooses them.
std::uint64_t seed_for_report() {
  static const std::uint64_t seed =
      jobs::kPerturbScheduling
          ? jobs::perturb_seed()
          : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "\npool_stress: FAILED: %s (BUNDLEZIP_PERTURB_SEED=%llu)\n", what.c_str(),
               static_cast<unsigned long long>(seed_for_report()));
  std::fflush(stderr);
  std::_Exit(1);
}

// What the scenario being run is, for the watchdog's message.
std::atomic<std::uint64_t> progress{0};
std::atomic<const char*> current_scenario{"start"};
std::atomic<std::uint32_t> current_threads{0};

void Watchdog() {
  std::uint64_t seen = progress.load();
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t now = progress.load();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > kDeadline) {
      std::string what = "hang: no progress for ";
      what.append(std::to_string(kDeadline.count())).append(" s in scenario '");
      what.append(current_scenario.load()).append("' with ");
      what.append(std::to_string(current_threads.load())).append(" threads");
      Fail(what);
    }
  }
}

// The files of a bundle: small ones (compressed ahead), stored ones, empty ones, and one
// large enough to be compressed in chunks. (Memory entries carry the current time, which
// would differ between two archives.)
// Writes a file with fixed times, the access time in the future (after the change time the
// write gives the file) so that reads leave it as it is: every archive of it is the same.
void Write(const std::string& path, const Bytes& content) {
  if (!testsupport::WriteFile(path, content) ||
      !testsupport::SetFileTimes(path, 2000000000, 1500000000)) {
    Fail("cannot write the fixture file " + path);
  }
}

struct Fixture {
  testsupport::TempDir dir;
  std::vector<std::string> names;  // entry names, in add order
  std::vector<std::string> paths;  // their files

  Fixture() {
    const testsupport::Kind kinds[] = {testsupport::Kind::Text, testsupport::Kind::Binary,
                                       testsupport::Kind::Source, testsupport::Kind::Mixed};
    for (int i = 0; i < 24; ++i) {
      const std::size_t size = (i % 7 == 0) ? 0 : 700 + static_cast<std::size_t>(i) * 5300;
      std::string name = "f";
      name.append(std::to_string(i)).append(i % 5 == 4 ? ".gz" : ".txt");
      Add(name, testsupport::make(kinds[i % 4], size, static_cast<std::uint64_t>(i) + 1));
    }
    Add("large.bin", testsupport::make(testsupport::Kind::Mixed, 1400000, 99));
    for (int i = 24; i < 30; ++i) {
      std::string name = "g";
      name.append(std::to_string(i)).append(".txt");
      Add(name, testsupport::make(kinds[i % 4], 9000, static_cast<std::uint64_t>(i)));
    }
  }

  void Add(const std::string& name, const Bytes& content) {
    const std::string path = dir / name;
    Write(path, content);
    names.push_back("bundle/" + name);
    paths.push_back(path);
  }
};

struct Outcome {
  std::vector<ZipResult> results;
  Bytes archive;
};

// Entries written from a job's result, and entries compressed in chunks, over the run: both
// paths of the threads must have been taken.
std::uint64_t prepared_total = 0;
std::uint64_t chunked_total = 0;

// Writes the fixture's archive with `threads` threads into a block of `room` bytes. With
// `change` (a fixture index), that file is rewritten after every file was announced and
// before its own add.
Outcome WriteArchive(Fixture& f, std::uint32_t threads, std::uint32_t room, int change,
                     std::uint32_t change_seed) {
  Outcome out;
  std::vector<std::uint8_t> block(room);
  ZipHandle* h = ZipCreateInMemory(block.data(), room, nullptr);
  if (h == nullptr) Fail("cannot create a writer");
  out.results.push_back(ZipSetThreads(h, threads));
  for (std::size_t i = 0; i < f.names.size(); ++i)
    out.results.push_back(ZipPrepareFile(h, f.names[i].c_str(), f.paths[i].c_str()));
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    if (static_cast<int>(i) == change) {
      Write(f.paths[i],
            testsupport::make(testsupport::Kind::Text, 5000 + change_seed % 7000, change_seed));
    }
    out.results.push_back(ZipAddFile(h, f.names[i].c_str(), f.paths[i].c_str()));
    ++progress;
  }
  prepared_total += h->writer->prepared_entries_written();
  chunked_total += h->writer->chunked_entries_written();
  void* data = nullptr;
  std::uint32_t length = 0;
  out.results.push_back(ZipFetchMemory(h, &data, &length));
  out.results.push_back(ZipFinish(h));
  if (data != nullptr) out.archive.assign(block.data(), block.data() + length);
  ++progress;
  return out;
}

void Expect(const Outcome& got, const Outcome& want, const char* scenario, std::uint32_t threads) {
  if (got.results != want.results) {
    std::string what = "results differ from one thread's in '";
    what.append(scenario).append("' with ").append(std::to_string(threads)).append(" threads");
    for (std::size_t i = 0; i < got.results.size() && i < want.results.size(); ++i) {
      if (got.results[i] != want.results[i]) {
        what.append(": call ").append(std::to_string(i)).append(" gave ");
        what.append(std::to_string(static_cast<std::uint32_t>(got.results[i])));
        what.append(", one thread ");
        what.append(std::to_string(static_cast<std::uint32_t>(want.results[i])));
        break;
      }
    }
    Fail(what);
  }
  if (got.archive != want.archive) {
    // Both archives are kept for a look with a zip reader.
    testsupport::WriteFile("pool_stress_threads.zip", got.archive);
    testsupport::WriteFile("pool_stress_one_thread.zip", want.archive);
    std::string what = "archive differs from one thread's (both kept as pool_stress_*.zip) in '";
    what.append(scenario).append("' with ").append(std::to_string(threads)).append(" threads");
    Fail(what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::uint64_t seed = seed_for_report();
  std::printf("pool_stress: %d s, %u CPUs, perturbed scheduling %s, seed %llu\n", seconds,
              std::thread::hardware_concurrency(), jobs::kPerturbScheduling ? "on" : "off",
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::thread(Watchdog).detach();

  Fixture f;
  // The racy margin keeps files changed in the last two seconds from being compressed
  // ahead; the fixture must be older than that for the threads to take every path.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  std::mt19937_64 choose(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t archives = 0;
  std::uint64_t one_thread_size = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto threads = static_cast<std::uint32_t>(2 + choose() % (kMaxThreads - 1));
    current_threads = threads;
    switch (choose() % 3) {
      case 0: {
        current_scenario = "announced files, chunked entries";
        const Outcome want = WriteArchive(f, 1, kArchiveRoom, -1, 0);
        one_thread_size = want.archive.size();
        Expect(WriteArchive(f, threads, kArchiveRoom, -1, 0), want, current_scenario, threads);
        break;
      }
      case 1: {
        current_scenario = "a target that runs out part way";
        if (one_thread_size == 0) break;
        const auto room = static_cast<std::uint32_t>(choose() % one_thread_size);
        const Outcome want = WriteArchive(f, 1, room, -1, 0);
        Expect(WriteArchive(f, threads, room, -1, 0), want, current_scenario, threads);
        break;
      }
      default: {
        current_scenario = "a file that changes between announcement and add";
        // Any file but the large one, which must stay large enough for chunks.
        int change = static_cast<int>(choose() % f.names.size());
        if (f.names[static_cast<std::size_t>(change)] == "bundle/large.bin") change = 0;
        const auto change_seed = static_cast<std::uint32_t>(choose());
        const Outcome got = WriteArchive(f, threads, kArchiveRoom, change, change_seed);
        // The file's new contents, written the same way with one thread.
        const Outcome want = WriteArchive(f, 1, kArchiveRoom, -1, 0);
        Expect(got, want, current_scenario, threads);
        break;
      }
    }
    archives += 2;
  }
  std::printf(
      "pool_stress: %llu archives (%llu entries from jobs, %llu in chunks), no hang, no "
      "difference (seed %llu)\n",
      static_cast<unsigned long long>(archives), static_cast<unsigned long long>(prepared_total),
      static_cast<unsigned long long>(chunked_total), static_cast<unsigned long long>(seed));
  if (prepared_total == 0 || chunked_total == 0) Fail("a path of the threads was never taken");
  return 0;
}
