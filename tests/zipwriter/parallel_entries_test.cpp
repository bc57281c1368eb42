// Entries compressed ahead on worker threads: for every bundle, target and thread count the
// archive is byte for byte the one-thread archive, and every result is the same, also when
// files vanish, grow or turn unreadable between their announcement and their add, and when
// the target fails half way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jobs/job_pool.h"
#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_reader.h"
#include "zipwriter/cipher.h"
#include "zipwriter/platform_identity.h"
#include "zipwriter/zip_writer.h"
#include "zipwriter/zip_writer_impl.h"
#include "zipwriter/zip_writer_pool.h"

namespace {

using testsupport::Bytes;

// One file of a bundle: its entry name and where it is read from.
struct Item {
  std::string name;
  std::string path;
};

enum class Target { File, Memory, Pipe, Stream };

constexpr const char* kTargetNames[] = {"file", "memory", "pipe", "stream"};
constexpr std::uint32_t kMemoryTargetSize = 24u << 20;

// What a run did: every result in order, the archive, and how many entries a worker made.
struct Outcome {
  std::vector<ZipResult> results;
  Bytes archive;
  std::uint64_t prepared = 0;
  std::uint64_t chunked = 0;  // entries compressed in chunks on several threads
};

// Changes a file between the announcements and the add of entry `before`.
struct Mutation {
  std::size_t before;
  std::function<void(const std::string& path)> apply;
};

std::unique_ptr<testsupport::TempDir> g_folder;  // the suite's folder, made once
std::string g_dir;                               // and its path

// Under the thread sanitizer every byte costs tens of times more; the threads meet and hand
// over entries in the same ways with less data, so the bundles are made smaller there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#elif defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
constexpr int kSmallFiles = kUnderThreadSanitizer ? 60 : 240;
constexpr std::size_t kLargestMixed = kUnderThreadSanitizer ? 70000 : 5000000;

class ParallelEntriesTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { g_folder.reset(); }
  static void SetUpTestSuite() {
    g_folder = std::make_unique<testsupport::TempDir>();
    g_dir = g_folder->path().string();
    MakeBundles();
    // Files changed within the last two seconds are left to the add; wait until these are
    // old enough, and read each once so that their access times settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (const auto& bundle : {many_small_, mixed_}) {
      for (const Item& item : bundle)
        testsupport::ReadFile(item.path);
    }
  }

  static void MakeBundles() {
    const char* suffixes[] = {".txt", ".plist", ".gz", ".png", "", ".ZIP", ".nib"};
    for (int i = 0; i < kSmallFiles; ++i) {
      const std::string name = "small" + std::to_string(i) + suffixes[i % 7];
      const std::size_t size = static_cast<std::size_t>((i * 7919) % 20000);
      const Bytes data = i % 5 == 3 ? testsupport::random_bytes(size, 100 + i)
                                    : testsupport::sample_bytes(size, 100 + i);
      many_small_.push_back(Add(name, data));
    }
    struct Sized {
      const char* name;
      std::size_t size;
      bool noise;
    };
    const Sized mixed[] = {
        {"empty", 0, false},           {"one.txt", 1, false},
        {"edge.bin", 65274, false},    {"window.bin", 65536, false},
        {"noise.dat", 300000, true},   {"text.strings", 600000, false},
        {"big.dylib", 4500000, false}, {"archive.zip", 70000, true},
        {"mid.js", 400000, false},     {"empty.gz", 0, true},
        {"last.txt", 40000, false},
    };
    for (const Sized& m : mixed) {
      if (m.size > kLargestMixed) continue;
      const Bytes data =
          m.noise ? testsupport::random_bytes(m.size, 7) : testsupport::sample_bytes(m.size, 9);
      mixed_.push_back(Add(m.name, data));
    }
  }

  static Item Add(const std::string& name, const Bytes& data) {
    Item item{"Bundle.app/" + name, g_dir + "/" + name};
    testsupport::WriteFile(item.path, data);
    return item;
  }

  // Writes `items` with `threads` threads (0: never asks for threads), or on the threads of
  // `pool` when it is given, announcing them all first, applying `mutations` before the adds
  // they name.
  static Outcome Write(const std::vector<Item>& items, unsigned threads, Target target,
                       const char* password, const std::vector<Mutation>& mutations = {},
                       jobs::JobPool* pool = nullptr) {
    Outcome run;
    const std::string out = g_dir + "/out.zip";
    Bytes memory;
    std::FILE* stream = nullptr;
    int pipe_fds[2] = {-1, -1};
    std::thread drain;
    ZipHandle* h = nullptr;
    switch (target) {
      case Target::File:
        h = ZipCreateFile(out.c_str(), password);
        break;
      case Target::Memory:
        memory.assign(kMemoryTargetSize, 0);
        h = ZipCreateInMemory(memory.data(), kMemoryTargetSize, password);
        break;
      case Target::Pipe:
        EXPECT_EQ(pipe(pipe_fds), 0);
        drain = std::thread([&run, fd = pipe_fds[0]] {
          std::uint8_t block[65536];
          for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
            run.archive.insert(run.archive.end(), block, block + n);
        });
        stream = fdopen(pipe_fds[1], "wb");
        h = ZipCreateOnHandle(stream, password);
        break;
      case Target::Stream:
        stream = std::fopen(out.c_str(), "w+b");
        std::fputs("prefix", stream);
        h = ZipCreateOnHandle(stream, password);
        break;
    }
    EXPECT_NE(h, nullptr);
    if (pool != nullptr) {
      run.results.push_back(ZipSetThreadPool(h, *pool));
    } else if (threads != 0) {
      run.results.push_back(ZipSetThreads(h, threads));
    }
    for (const Item& item : items) {
      run.results.push_back(ZipPrepareFile(h, item.name.c_str(), item.path.c_str()));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (const Mutation& m : mutations) {
        if (m.before == i) m.apply(items[i].path);
      }
      run.results.push_back(ZipAddFile(h, items[i].name.c_str(), items[i].path.c_str()));
    }
    run.prepared = h->writer->prepared_entries_written();
    run.chunked = h->writer->chunked_entries_written();
    if (target == Target::Memory) {
      void* block = nullptr;
      std::uint32_t length = 0;
      run.results.push_back(ZipFetchMemory(h, &block, &length));
      run.archive.assign(memory.begin(), memory.begin() + length);
    }
    run.results.push_back(ZipFinish(h));
    if (target == Target::Pipe) {
      std::fclose(stream);
      drain.join();
      close(pipe_fds[0]);
    } else if (target == Target::Stream) {
      std::fclose(stream);
      run.archive = testsupport::ReadFile(out);
    } else if (target == Target::File) {
      run.archive = testsupport::ReadFile(out);
    }
    return run;
  }

  static std::vector<Item> many_small_;
  static std::vector<Item> mixed_;
};

std::vector<Item> ParallelEntriesTest::many_small_;
std::vector<Item> ParallelEntriesTest::mixed_;

// The results of a run without the ZipSetThreads call (one thread asks for none).
std::vector<ZipResult> WithoutSetThreads(std::vector<ZipResult> results) {
  results.erase(results.begin());
  return results;
}

// An encrypted archive with every encryption header's random bytes made zero and every
// entry's data decrypted, so two archives of the same entries compare equal.
Bytes Decrypted(const Bytes& archive, const char* password) {
  Bytes plain = archive;
  const testsupport::ParsedArchive parsed = testsupport::ParseArchive(archive);
  EXPECT_TRUE(parsed.ok);
  for (const auto& entry : parsed.entries) {
    if ((entry.flags & 1) == 0) continue;
    const testsupport::LocalRecord local = testsupport::ParseLocal(archive, entry.local_offset);
    zipwriter::CipherKeys keys{};
    zipwriter::InitKeys(
        keys, std::span(reinterpret_cast<const std::uint8_t*>(password), std::strlen(password)));
    std::span<std::uint8_t> data(plain.data() + local.data_offset, entry.compressed_size);
    zipwriter::DecryptBytes(keys, data);
    std::fill(data.begin(), data.begin() + 11, 0);
  }
  return plain;
}

TEST_F(ParallelEntriesTest, EveryThreadCountWritesTheOneThreadArchive) {
  for (const auto* bundle : {&many_small_, &mixed_}) {
    for (Target target : {Target::File, Target::Memory, Target::Pipe, Target::Stream}) {
      const Outcome one = Write(*bundle, 0, target, nullptr);
      ASSERT_TRUE(testsupport::ParseArchive(one.archive).ok);
      std::uint64_t prepared = 0;
      for (unsigned threads : {1u, 2u, 3u, 8u, 16u}) {
        SCOPED_TRACE(std::string(kTargetNames[static_cast<int>(target)]) + ", " +
                     std::to_string(bundle->size()) + " files, " + std::to_string(threads) +
                     " threads");
        const Outcome many = Write(*bundle, threads, target, nullptr);
        EXPECT_EQ(many.results.front(), ZipResult::Success);
        EXPECT_EQ(WithoutSetThreads(many.results), one.results);
        EXPECT_TRUE(many.archive == one.archive);
        if (threads == 1) {
          EXPECT_EQ(many.prepared, 0u);
          EXPECT_EQ(many.chunked, 0u);
        } else if (bundle == &mixed_ && !kUnderThreadSanitizer) {
          EXPECT_EQ(many.chunked, 1u);  // the one file too large to compress ahead
        }
        prepared += many.prepared;
      }
      // The workers' results were really used, not only the adds' own work.
      EXPECT_GT(prepared, bundle->size() / 2);
    }
  }
}

// A writer on its caller's pool, whose threads also run a job of the caller's own, writes the
// one-thread archive with the one-thread results.
TEST_F(ParallelEntriesTest, ACallersPoolWritesTheOneThreadArchive) {
  const Outcome one = Write(mixed_, 0, Target::File, nullptr);
  for (unsigned threads : {2u, 5u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::unique_ptr<jobs::JobPool> pool(jobs::JobPool::create(threads));
    ASSERT_NE(pool, nullptr);
    struct Own {
      jobs::JobPool* pool;
      bool done = false;  // guarded by the pool's lock
    } own{pool.get()};
    const auto run_own = [](void* context, unsigned) {
      auto& o = *static_cast<Own*>(context);
      o.pool->update([&] { o.done = true; });
    };
    ASSERT_TRUE(pool->submit({run_own, &own, {}}, jobs::JobPool::Lane::ahead));
    const Outcome many = Write(mixed_, 0, Target::File, nullptr, {}, pool.get());
    pool->run_until([&] { return own.done; });
    EXPECT_EQ(many.results.front(), ZipResult::Success);
    EXPECT_EQ(WithoutSetThreads(many.results), one.results);
    EXPECT_TRUE(many.archive == one.archive);
    EXPECT_GT(many.prepared, 0u);
  }
}

// Two writers on one pool at once, on its owner's thread, their adds taken in turns: each
// archive is the one-thread archive (a wait of either runs the other's jobs as thread 0).
TEST_F(ParallelEntriesTest, TwoWritersOnOnePoolWriteTheOneThreadArchive) {
  const Outcome one = Write(mixed_, 0, Target::File, nullptr);
  std::unique_ptr<jobs::JobPool> pool(jobs::JobPool::create(4));
  ASSERT_NE(pool, nullptr);
  const std::string paths[] = {g_dir + "/first.zip", g_dir + "/second.zip"};
  ZipHandle* writers[] = {ZipCreateFile(paths[0].c_str(), nullptr),
                          ZipCreateFile(paths[1].c_str(), nullptr)};
  for (ZipHandle* h : writers) {
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZipSetThreadPool(h, *pool), ZipResult::Success);
    for (const Item& item : mixed_)
      ASSERT_EQ(ZipPrepareFile(h, item.name.c_str(), item.path.c_str()), ZipResult::Success);
  }
  for (const Item& item : mixed_) {
    for (ZipHandle* h : writers)
      EXPECT_EQ(ZipAddFile(h, item.name.c_str(), item.path.c_str()), ZipResult::Success);
  }
  std::uint64_t prepared = 0;
  for (ZipHandle* h : writers) {
    prepared += h->writer->prepared_entries_written();
    EXPECT_EQ(ZipFinish(h), ZipResult::Success);
  }
  for (const std::string& path : paths)
    EXPECT_TRUE(testsupport::ReadFile(path) == one.archive) << path;
  EXPECT_GT(prepared, 0u);
}

TEST_F(ParallelEntriesTest, EncryptedEntriesMatchOnceDecrypted) {
  for (Target target : {Target::File, Target::Pipe}) {
    const Outcome one = Write(mixed_, 0, target, "secret");
    for (unsigned threads : {4u, 16u}) {
      const Outcome many = Write(mixed_, threads, target, "secret");
      EXPECT_EQ(WithoutSetThreads(many.results), one.results);
      EXPECT_GT(many.prepared, 0u);
      ASSERT_EQ(many.archive.size(), one.archive.size());
      EXPECT_TRUE(Decrypted(many.archive, "secret") == Decrypted(one.archive, "secret"));
    }
  }
}

// Victim files made together, old enough to be compressed ahead, all with the same contents
// and times, so that each run can change one of its own.
class VictimFiles {
 public:
  explicit VictimFiles(int count) {
    const Bytes data = testsupport::sample_bytes(30000, 77);
    for (int attempt = 0; attempt < 5 && paths_.empty(); ++attempt) {
      for (int i = 0; i < count; ++i) {
        const std::string path =
            g_dir + "/victim" + std::to_string(attempt) + "_" + std::to_string(i);
        testsupport::WriteFile(path, data);
        testsupport::SetFileTimes(path, 1500000000, 1500000000);
        paths_.push_back(path);
      }
      // The change times (kept in seconds in the archive) must agree too.
      struct stat first {
      }, last{};
      stat(paths_.front().c_str(), &first);
      stat(paths_.back().c_str(), &last);
      if (first.st_ctim.tv_sec != last.st_ctim.tv_sec) paths_.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  }
  std::string Next() { return paths_.at(next_++); }

 private:
  std::vector<std::string> paths_;
  std::size_t next_ = 0;
};

// A changed file gets its modification time back, so that only its change time (set by the
// kernel at the moment of the change) differs between runs.
void ResetTimes(const std::string& path) {
  testsupport::SetFileTimes(path, 1500000000, 1500000000);
}

// The archive with the times in every local header named `name` made zero (also in that of
// an entry that failed and is not in the directory): the kernel sets a changed file's change
// time, and a source that is no regular file carries the time of its add.
Bytes WithoutTimes(Bytes archive, const std::string& name) {
  constexpr std::size_t kLocalHeaderSize = 30;
  constexpr std::size_t kDosTimeAt = 10;    // MS-DOS time and date, in the header
  constexpr std::size_t kExtraTimesAt = 5;  // three times, in the extra field after the name
  constexpr std::size_t kExtraTimesSize = 12;
  for (std::size_t at = kLocalHeaderSize;
       at + name.size() + kExtraTimesAt + kExtraTimesSize <= archive.size(); ++at) {
    if (std::memcmp(archive.data() + at, name.data(), name.size()) != 0) continue;
    const std::size_t header = at - kLocalHeaderSize;
    if (testsupport::Get32(archive, header) != 0x04034b50) continue;
    std::fill_n(archive.begin() + static_cast<std::ptrdiff_t>(header + kDosTimeAt), 4, 0);
    std::fill_n(archive.begin() + static_cast<std::ptrdiff_t>(at + name.size() + kExtraTimesAt),
                kExtraTimesSize, 0);
  }
  return archive;
}

TEST_F(ParallelEntriesTest, FilesThatChangeBetweenAnnouncementAndAdd) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
      {"vanishes", [](const std::string& path) { unlink(path.c_str()); }},
      {"grows",
       [](const std::string& path) {
         std::FILE* f = std::fopen(path.c_str(), "ab");
         std::fputs("more bytes at the end", f);
         std::fclose(f);
         ResetTimes(path);
       }},
      {"rewritten in place, same size",
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY);
         EXPECT_EQ(pwrite(fd, "XY", 2, 100), 2);
         close(fd);
         ResetTimes(path);
       }},
      // A folder opens for reading but every read of it fails: a read error latched.
      {"becomes unreadable",
       [](const std::string& path) {
         unlink(path.c_str());
         mkdir(path.c_str(), 0755);
         ResetTimes(path);
       }},
  };
  const std::vector<unsigned> thread_counts = {0, 2, 8};
  const std::vector<Target> targets = {Target::File, Target::Pipe};
  VictimFiles victims(static_cast<int>(changes.size() * thread_counts.size() * targets.size()));
  for (const auto& [what, change] : changes) {
    for (Target target : targets) {
      std::vector<Outcome> runs;
      for (unsigned threads : thread_counts) {
        std::vector<Item> items = many_small_;
        items.resize(60);
        items.insert(items.begin() + 40, Item{"Bundle.app/victim.txt", victims.Next()});
        runs.push_back(Write(items, threads, target, nullptr, {{40, change}}));
      }
      for (std::size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string(what) + ", " + kTargetNames[static_cast<int>(target)] + ", " +
                     std::to_string(thread_counts[i]) + " threads");
        EXPECT_EQ(WithoutSetThreads(runs[i].results), runs[0].results);
        EXPECT_TRUE(WithoutTimes(runs[i].archive, "Bundle.app/victim.txt") ==
                    WithoutTimes(runs[0].archive, "Bundle.app/victim.txt"));
      }
    }
  }
}

// How long this suite's file system needs a change to be left before it is compressed
// ahead, as the writer works it out.
std::chrono::nanoseconds ChangeMarginHere(const std::string& path) {
  struct stat st {};
  std::uint64_t kind = 0;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  zipwriter::FileSystemKind(path.c_str(), &kind);  // stays 0 where it cannot be told
  return std::chrono::nanoseconds(zipwriter::ChangeStampMarginNs(kind, st.st_ctim.tv_nsec));
}

TEST_F(ParallelEntriesTest, FreshFilesGoAheadAndARewriteRightAfterTheirChangeIsSeen) {
  // Files written a moment ago, as a build leaves them: compressed ahead once their margin
  // (a few milliseconds where the file system stamps changes finely) has passed.
  std::vector<Item> fresh;
  for (int i = 0; i < 40; ++i) {
    const Bytes data = testsupport::sample_bytes(static_cast<std::size_t>(3000 + 97 * i), 500 + i);
    fresh.push_back(Add("fresh" + std::to_string(i) + ".txt", data));
  }
  // Access times a day ahead stay as they are when the files are read, so that both runs
  // archive the same ones (setting them is a change too: the files stay fresh).
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (const Item& item : fresh)
    testsupport::SetFileTimes(item.path, now + 86400, now);
  const std::chrono::nanoseconds margin = ChangeMarginHere(fresh.front().path);
  const bool fine = margin < std::chrono::seconds(1);
  if (fine) std::this_thread::sleep_for(margin + std::chrono::milliseconds(10));
  // The adds wait a moment first, so that the workers have run, however loaded the machine.
  const auto pause = [](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  const Outcome many = Write(fresh, 4, Target::File, nullptr, {{0, pause}});
  const Outcome one = Write(fresh, 0, Target::File, nullptr);
  EXPECT_EQ(WithoutSetThreads(many.results), one.results);
  EXPECT_TRUE(many.archive == one.archive);
  // Where the stamps are coarse or unknown, two seconds must pass, as before.
  if (fine) {
    EXPECT_GT(many.prepared, fresh.size() / 2);
  } else {
    EXPECT_EQ(many.prepared, 0u);
  }

  // A file rewritten in place (same size, its modification time put back) right after it
  // was written, within the tick of that change or just past the margin: the archive holds
  // it as it is at its add, whether or not its job read it before the rewrite.
  const Bytes before = testsupport::sample_bytes(30000, 78);
  Bytes after = before;
  after[100] ^= 0x5A;
  for (const auto delay :
       {std::chrono::nanoseconds(0), margin / 2, margin + std::chrono::milliseconds(5)}) {
    if (!fine && delay > std::chrono::seconds(0)) continue;
    SCOPED_TRACE(std::to_string(delay.count()) + " ns after the first write");
    const Item victim = Add("rewritten.txt", before);
    ResetTimes(victim.path);
    std::this_thread::sleep_for(delay);
    std::vector<Item> items(many_small_.begin(), many_small_.begin() + 20);
    items.push_back({"Bundle.app/rewritten.txt", victim.path});
    const auto rewrite = [&](const std::string& path) {
      const int fd = open(path.c_str(), O_WRONLY);
      EXPECT_EQ(pwrite(fd, after.data() + 100, 1, 100), 1);
      close(fd);
      ResetTimes(path);
    };
    const Outcome run = Write(items, 3, Target::File, nullptr, {{20, rewrite}});
    std::vector<testsupport::ReadEntry> entries;
    std::string why;
    ASSERT_TRUE(testsupport::ReadArchive(run.archive, "", entries, why)) << why;
    ASSERT_EQ(entries.size(), items.size());
    EXPECT_TRUE(entries.back().data == after);
  }
}

TEST_F(ParallelEntriesTest, AddsOutOfTheAnnouncedOrderAndUnannouncedAdds) {
  const std::vector<Item> items(many_small_.begin(), many_small_.begin() + 30);
  auto write = [&](unsigned threads) {
    Outcome run;
    const std::string out = g_dir + "/order.zip";
    ZipHandle* h = ZipCreateFile(out.c_str(), nullptr);
    if (threads != 0) ZipSetThreads(h, threads);
    for (const Item& item : items)
      ZipPrepareFile(h, item.name.c_str(), item.path.c_str());
    // Skips the first five, adds one twice, adds a memory entry and a folder in between,
    // and one file under another name than announced.
    for (std::size_t i = 5; i < items.size(); ++i) {
      run.results.push_back(ZipAddFile(h, items[i].name.c_str(), items[i].path.c_str()));
      if (i == 10) {
        run.results.push_back(ZipAddFile(h, items[i].name.c_str(), items[i].path.c_str()));
        run.results.push_back(ZipAddMemory(h, "mem", "abc", 3));
        run.results.push_back(ZipAddEmptyFolder(h, "dir"));
        run.results.push_back(ZipAddFile(h, "renamed", items[i + 1].path.c_str()));
      }
    }
    run.results.push_back(ZipAddFile(h, items[0].name.c_str(), items[0].path.c_str()));
    run.results.push_back(ZipFinish(h));
    run.archive = testsupport::ReadFile(out);
    return run;
  };
  const Outcome one = write(0);
  for (unsigned threads : {2u, 5u}) {
    const Outcome many = write(threads);
    EXPECT_EQ(many.results, one.results);
    // The memory entry and the folder carry the time of their add, which may differ by a
    // second between the runs; compare the parts of the archives around them.
    const testsupport::ParsedArchive a = testsupport::ParseArchive(one.archive);
    const testsupport::ParsedArchive b = testsupport::ParseArchive(many.archive);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      if (a.entries[i].name == "mem" || a.entries[i].name == "dir/") continue;
      EXPECT_EQ(testsupport::EntryBytes(one.archive, a.entries[i]),
                testsupport::EntryBytes(many.archive, b.entries[i]));
      EXPECT_EQ(a.entries[i].crc, b.entries[i].crc);
      EXPECT_EQ(a.entries[i].extra, b.entries[i].extra);
    }
  }
}

// A target that stops taking bytes part way: the same results, the same bytes taken, and
// no wait left hanging, whatever the thread count.
TEST_F(ParallelEntriesTest, TargetFailingPartWay) {
  // Every entry of the mixed bundle but the one too large to be compressed ahead.
  std::vector<Item> items = mixed_;
  std::erase_if(items, [](const Item& item) { return item.name == "Bundle.app/big.dylib"; });
  auto write = [&](unsigned threads, std::int64_t limit) {
    zwtest::SinkState sink;
    sink.fail_write_after = limit;
    std::FILE* target = zwtest::OpenSink(&sink);
    ZipHandle* h = ZipCreateOnHandle(target, nullptr);
    std::vector<ZipResult> results;
    if (threads != 0) ZipSetThreads(h, threads);
    for (const Item& item : items)
      ZipPrepareFile(h, item.name.c_str(), item.path.c_str());
    for (const Item& item : items) {
      results.push_back(ZipAddFile(h, item.name.c_str(), item.path.c_str()));
    }
    results.push_back(ZipFinish(h));
    zwtest::CloseCustom(target);
    return std::make_pair(results, sink.data);
  };
  const auto full = write(0, -1);
  const auto size = static_cast<std::int64_t>(full.second.size());
  for (std::int64_t limit :
       {std::int64_t{10}, std::int64_t{70000}, size / 3, size / 2, size - 30}) {
    SCOPED_TRACE("fails after " + std::to_string(limit));
    const auto one = write(0, limit);
    EXPECT_NE(one.first.back(), ZipResult::Success);
    for (unsigned threads : {2u, 6u, 16u}) {
      const auto many = write(threads, limit);
      EXPECT_EQ(many.first, one.first);
      EXPECT_TRUE(many.second == one.second);
    }
  }
}

// Entries large enough to be parsed in chunks on every thread: a file by name and a memory
// block, plain and encrypted, into a target that takes everything or fails part way. The
// memory block carries the time of its add, so it is compared field by field and by its
// decrypted data; everything before it byte for byte.
TEST_F(ParallelEntriesTest, LargeEntriesInChunks) {
  const Bytes block = testsupport::make(testsupport::Kind::Mixed, (1u << 20) + 70000, 5);
  const Item file = Add("large.bin", testsupport::sample_bytes((1u << 20) + 300000, 6));
  auto write = [&](unsigned threads, std::int64_t limit, const char* password) {
    zwtest::SinkState sink;
    sink.fail_write_after = limit;
    std::FILE* target = zwtest::OpenSink(&sink);
    ZipHandle* h = ZipCreateOnHandle(target, password);
    Outcome run;
    if (threads != 0) ZipSetThreads(h, threads);
    run.results.push_back(ZipAddFile(h, file.name.c_str(), file.path.c_str()));
    run.results.push_back(ZipAddMemory(h, "Bundle.app/block", block.data(),
                                       static_cast<std::uint32_t>(block.size())));
    run.chunked = h->writer->chunked_entries_written();
    run.results.push_back(ZipFinish(h));
    zwtest::CloseCustom(target);
    run.archive = sink.data;
    return run;
  };
  auto plain_data = [](const Bytes& archive, const testsupport::CentralRecord& entry,
                       const char* password) {
    const Bytes stored = testsupport::EntryBytes(archive, entry);
    if (password == nullptr) return stored;
    const Bytes decrypted = testsupport::Decrypt(stored, password);
    return Bytes(decrypted.begin() + 12, decrypted.end());
  };
  for (const char* password : {static_cast<const char*>(nullptr), "secret"}) {
    const Outcome full = write(0, -1, password);
    const testsupport::ParsedArchive parsed = testsupport::ParseArchive(full.archive);
    ASSERT_TRUE(parsed.ok);
    ASSERT_EQ(parsed.entries.size(), 2u);
    const std::size_t block_header = parsed.entries[1].local_offset;
    const auto size = static_cast<std::int64_t>(full.archive.size());
    for (std::int64_t limit : {std::int64_t{-1}, std::int64_t{5000}, size / 2, size - 10}) {
      SCOPED_TRACE("fails after " + std::to_string(limit));
      const Outcome one = write(0, limit, password);
      for (unsigned threads : {2u, 4u, 16u}) {
        const Outcome many = write(threads, limit, password);
        EXPECT_EQ(many.results, one.results);
        EXPECT_EQ(many.chunked, one.results.front() == ZipResult::Success ? 2u : 1u);
        ASSERT_EQ(many.archive.size(), one.archive.size());
        const std::size_t first = std::min(block_header, one.archive.size());
        if (password == nullptr) {
          EXPECT_TRUE(
              std::equal(many.archive.begin(), many.archive.begin() + first, one.archive.begin()));
        }
        if (limit >= 0) continue;
        const testsupport::ParsedArchive a = testsupport::ParseArchive(many.archive);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(a.entries.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
          const testsupport::CentralRecord& want = parsed.entries[i];
          const testsupport::CentralRecord& got = a.entries[i];
          EXPECT_EQ(got.crc, want.crc);
          EXPECT_EQ(got.compressed_size, want.compressed_size);
          EXPECT_EQ(got.flags, want.flags);
          EXPECT_EQ(got.internal_attributes, want.internal_attributes);
          EXPECT_TRUE(plain_data(many.archive, got, password) ==
                      plain_data(full.archive, want, password));
        }
      }
    }
  }
}

// Entries compressed ahead and entries compressed in chunks share one pool: a writer told
// to use T threads never runs more, whatever it compresses (before the pool it ran 2T - 1
// while a large entry was compressed with entries ahead).
TEST_F(ParallelEntriesTest, NeverMoreThreadsThanTheCount) {
  const auto threads_now = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  std::vector<Item> items = mixed_;
  items.insert(items.begin() + 2, Add("chunked.bin", testsupport::sample_bytes(1300000, 8)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // old enough to go ahead
  for (const auto& [count, on_pool] : {std::pair{2u, false}, {5u, false}, {5u, true}}) {
    SCOPED_TRACE(std::to_string(count) + (on_pool ? " threads of the caller's pool" : " threads"));
    // A caller's pool is made before the count: the writer must add no thread to it.
    std::unique_ptr<jobs::JobPool> pool(on_pool ? jobs::JobPool::create(count) : nullptr);
    std::atomic<bool> writing{true};
    std::atomic<std::size_t> peak{0};
    std::thread sampler([&] {
      while (writing.load()) {
        peak = std::max(peak.load(), threads_now());
        std::this_thread::yield();
      }
    });
    // This thread, the sampler, and whatever threads a sanitizer's runtime keeps.
    const std::size_t before = threads_now();
    std::vector<std::uint8_t> block(kMemoryTargetSize);
    ZipHandle* h = ZipCreateInMemory(block.data(), kMemoryTargetSize, nullptr);
    ASSERT_EQ(on_pool ? ZipSetThreadPool(h, *pool) : ZipSetThreads(h, count), ZipResult::Success);
    for (const Item& item : items)
      ZipPrepareFile(h, item.name.c_str(), item.path.c_str());
    for (const Item& item : items)
      EXPECT_EQ(ZipAddFile(h, item.name.c_str(), item.path.c_str()), ZipResult::Success);
    const std::uint64_t chunked = h->writer->chunked_entries_written();
    const std::uint64_t prepared = h->writer->prepared_entries_written();
    EXPECT_EQ(ZipFinish(h), ZipResult::Success);
    writing = false;
    sampler.join();
    EXPECT_GT(chunked, 0u);
    EXPECT_GT(prepared, 0u);
    // The test's own thread is the writer's: count - 1 workers join it, or were there.
    EXPECT_EQ(peak.load(), on_pool ? before : before + count - 1)
        << "the writer ran another number of threads than it was given";
  }
}

TEST_F(ParallelEntriesTest, ThreadCallsCheckTheirArguments) {
  EXPECT_EQ(ZipSetThreads(nullptr, 2), ZipResult::BadArguments);
  EXPECT_EQ(LastZipResult, ZipResult::BadArguments);
  ZipHandle other{1, nullptr};
  EXPECT_EQ(ZipPrepareFile(&other, "a", "b"), ZipResult::WrongHandleKind);
  Bytes block(1000);
  ZipHandle* h = ZipCreateInMemory(block.data(), 1000, nullptr);
  EXPECT_EQ(ZipSetThreads(h, 0), ZipResult::BadArguments);
  EXPECT_EQ(ZipPrepareFile(h, "", "b"), ZipResult::BadArguments);
  EXPECT_EQ(ZipPrepareFile(h, "a", nullptr), ZipResult::BadArguments);
  EXPECT_EQ(ZipSetThreads(h, 1000), ZipResult::Success);
  EXPECT_EQ(ZipPrepareFile(h, "never/added", "/nonexistent"), ZipResult::Success);
  EXPECT_EQ(ZipFetchMemory(h, nullptr, nullptr), ZipResult::Success);
  EXPECT_EQ(ZipPrepareFile(h, "a", "b"), ZipResult::AlreadyFinished);
  EXPECT_EQ(ZipSetThreads(h, 2), ZipResult::AlreadyFinished);
  EXPECT_EQ(ZipFinish(h), ZipResult::Success);
}

}  // namespace
