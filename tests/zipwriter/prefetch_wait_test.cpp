// The writer's thread waiting for an announced entry that a worker is compressing.
//
// Each add of an entry compressed ahead looks its file up once, with the lock let go, to
// tell whether it changed since it was read. This program replaces `stat` (the library's
// calls reach this definition, so it is a program of its own) to make that look-up slow on
// the writer's thread only. Meanwhile the worker finishes the awaited entry and every entry
// left, so the writer comes back to entries already done, after the worker's last
// notification: each add must still see its entry done and go on, not wait for a
// notification that no thread will send.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/corpus.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_reader.h"
#include "zipwriter/zip_writer.h"

namespace {

// Look-ups of paths that begin with g_slow_prefix, made on the writer's thread, take 50 ms.
std::string g_slow_prefix;
std::atomic<bool> g_slow_lookups{false};
std::thread::id g_writer_thread;
std::atomic<int> g_slowed{0};

}  // namespace

extern "C" int stat(const char* path, struct stat* status) {
  if (g_slow_lookups.load() && std::this_thread::get_id() == g_writer_thread &&
      std::string_view(path).starts_with(g_slow_prefix)) {
    g_slowed.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fstatat(AT_FDCWD, path, status, 0);
}

namespace {

TEST(PrefetchWaitTest, AddFindsItsEntryDoneWhenTheWorkerFinishedEverythingMeanwhile) {
  testsupport::TempDir dir;
  // One entry that takes the worker a while (the largest compressed ahead is 1 MiB), then
  // small ones it finishes at once, while the add of the first one looks its file up.
  std::vector<std::pair<std::string, testsupport::Bytes>> files;
  files.emplace_back("big.txt", testsupport::text_bytes(1000 * 1000, 1));
  for (int i = 0; i < 4; ++i)
    files.emplace_back("small" + std::to_string(i) + ".txt", testsupport::text_bytes(2000, 10 + i));
  for (const auto& [name, bytes] : files)
    ASSERT_TRUE(testsupport::WriteFile(dir / name, bytes));
  // A file changed within the last two seconds is not compressed ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));

  const std::string out = dir / "out.zip";
  g_slow_prefix = dir.path().string();
  g_writer_thread = std::this_thread::get_id();
  ZipHandle* zip = ZipCreateFile(out.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(ZipSetThreads(zip, 2), ZipResult::Success);
  for (const auto& [name, bytes] : files)
    ASSERT_EQ(ZipPrepareFile(zip, name.c_str(), (dir / name).c_str()), ZipResult::Success);
  // Time for the worker to start and claim the first entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g_slow_lookups = true;
  for (const auto& [name, bytes] : files)
    EXPECT_EQ(ZipAddFile(zip, name.c_str(), (dir / name).c_str()), ZipResult::Success);
  g_slow_lookups = false;
  EXPECT_EQ(ZipFinish(zip), ZipResult::Success);
  EXPECT_GT(g_slowed.load(), 0) << "the writer's look-ups were not slowed";

  std::vector<testsupport::ReadEntry> entries;
  std::string why;
  ASSERT_TRUE(testsupport::ReadArchive(testsupport::ReadFile(out), "", entries, why)) << why;
  ASSERT_EQ(entries.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(entries[i].name, files[i].first);
    EXPECT_EQ(entries[i].data, files[i].second) << files[i].first;
  }
}

}  // namespace
