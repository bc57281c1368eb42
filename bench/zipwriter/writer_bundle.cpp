// One bundle through the writer: every file of a folder announced and added as
// `Bundle.app/<name>` to an archive on disk, in name order, as the command adds a bundle,
// with T threads and optionally a password and AES; prints the wall time of the writer's
// work and the process's peak resident size. Run one process per case, on a bundle made by
// perf_make_bundle, whose files are older than two seconds (so that they are compressed
// ahead); time several processes interleaved for a ratio.
//
// Usage: writer_bundle FOLDER THREADS ARCHIVE [PASSWORD [AES_KEY_BITS]]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zipwriter/zip_writer.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: writer_bundle FOLDER THREADS ARCHIVE [PASSWORD [AES_KEY_BITS]]\n");
    return 2;
  }
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(argv[1]))
    names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  const auto threads = static_cast<std::uint32_t>(std::atoi(argv[2]));
  const auto start = std::chrono::steady_clock::now();
  ZipHandle* h = ZipCreateFile(argv[3], argc > 4 ? argv[4] : nullptr);
  if (h == nullptr || ZipSetThreads(h, threads) != ZipResult::Success) return 1;
  if (argc > 5 && ZipSetAesEncryption(h, static_cast<std::uint32_t>(std::atoi(argv[5]))) !=
                      ZipResult::Success) {
    return 1;
  }
  const auto entry = [](const std::string& name) { return "Bundle.app/" + name; };
  const auto path = [&](const std::string& name) { return std::string(argv[1]) + "/" + name; };
  for (const std::string& name : names)
    ZipPrepareFile(h, entry(name).c_str(), path(name).c_str());
  for (const std::string& name : names) {
    if (ZipAddFile(h, entry(name).c_str(), path(name).c_str()) != ZipResult::Success) return 1;
  }
  if (ZipFinish(h) != ZipResult::Success) return 1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%u threads: %.3f s, peak resident %ld KiB\n", threads, took.count(),
              usage.ru_maxrss);
  return 0;
}
