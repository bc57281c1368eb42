// The writer's peak memory with T threads: every file of a folder announced and added as
// `Bundle.app/<name>` to an archive on disk, in name order, as the command adds a bundle;
// prints the process's peak resident size. Run one process per thread count, on a bundle
// made by perf_make_bundle, whose files are older than two seconds (so that they are
// compressed ahead).
//
// Usage: writer_peak_memory FOLDER THREADS ARCHIVE
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zipwriter/zip_writer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: writer_peak_memory FOLDER THREADS ARCHIVE\n");
    return 2;
  }
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(argv[1]))
    names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  const auto threads = static_cast<std::uint32_t>(std::atoi(argv[2]));
  ZipHandle* h = ZipCreateFile(argv[3], nullptr);
  if (h == nullptr || ZipSetThreads(h, threads) != ZipResult::Success) return 1;
  const auto entry = [](const std::string& name) { return "Bundle.app/" + name; };
  const auto path = [&](const std::string& name) { return std::string(argv[1]) + "/" + name; };
  for (const std::string& name : names)
    ZipPrepareFile(h, entry(name).c_str(), path(name).c_str());
  for (const std::string& name : names) {
    if (ZipAddFile(h, entry(name).c_str(), path(name).c_str()) != ZipResult::Success) return 1;
  }
  if (ZipFinish(h) != ZipResult::Success) return 1;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%u threads: peak resident %ld KiB\n", threads, usage.ru_maxrss);
  return 0;
}
