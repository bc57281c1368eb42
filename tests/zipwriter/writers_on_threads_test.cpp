// Writers on several threads at once: four threads each write the same set of archives
// (traditional cipher and AES, memory and file targets, one thread and two per writer) at
// the same time, and every archive must be byte for byte the one the same writer made when
// the writers ran one after another; each thread's LastZipResult must be its own. Run under
// ThreadSanitizer (scripts/ci-tsan.sh), where a state the writers share unguarded is a race.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/files.h"
#include "testsupport/zip_reader.h"
#include "zipwriter/aes_entry.h"
#include "zipwriter/cipher.h"
#include "zipwriter/zip_writer.h"
#include "zipwriter/zip_writer_impl.h"

namespace {

using testsupport::Bytes;

constexpr int kThreads = 4;
constexpr const char* kPassword = "threads";
constexpr std::uint32_t kMemoryTargetSize = 8u << 20;

// One writer's settings. The seed fixes its random bytes: the traditional cipher's header
// bytes come from the calling thread's generator, AES salts from the writer's salt source.
struct Job {
  bool memory;            // a memory target, else a file
  bool aes;               // AES-256, else the traditional cipher
  std::uint32_t threads;  // ZipSetThreads
  std::uint32_t seed;
};

std::vector<Job> Jobs() {
  std::vector<Job> jobs;
  std::uint32_t seed = 1;
  for (bool memory : {false, true}) {
    for (bool aes : {false, true}) {
      for (std::uint32_t threads : {1u, 2u})
        jobs.push_back({memory, aes, threads, seed++});
    }
  }
  return jobs;
}

// Salts counting up from the writer's seed.
struct SeededSalts {
  std::uint32_t next;
  static bool Fill(void* context, std::span<std::uint8_t> salt) {
    auto* self = static_cast<SeededSalts*>(context);
    for (std::uint8_t& b : salt)
      b = static_cast<std::uint8_t>(self->next++);
    return true;
  }
};

// The file target of job `job` written by thread `thread` (-1: the reference run).
std::string TargetName(int thread, std::size_t job) {
  char name[48];
  std::snprintf(name, sizeof name, "t%d_j%zu.zip", thread, job);
  return name;
}

struct Item {
  std::string name;
  std::string path;
  Bytes data;
};

class WritersOnThreadsTest : public zwtest::FolderTest {
 protected:
  void SetUp() override {
    if (!zipwriter::AesBuiltIn()) GTEST_SKIP() << "the library was built without AES";
    const struct {
      const char* name;
      Bytes data;
    } files[] = {
        {"notes.txt", testsupport::text_bytes(40000, 1)},
        {"noise.bin", testsupport::random_bytes(9000, 2)},
        {"packed.gz", testsupport::random_bytes(5000, 3)},
        {"empty.txt", {}},
        // Past the size from which one entry is compressed on every thread of its writer.
        {"large.dylib", testsupport::sample_bytes((1 << 20) + 5000, 4)},
    };
    for (const auto& f : files)
      items_.push_back({std::string("App.app/") + f.name, MakeFile(f.name, f.data), f.data});
    // Files changed within the last two seconds are not compressed ahead, and reading each
    // once settles its access time, which the archive holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (const Item& item : items_)
      testsupport::ReadFile(item.path);
  }

  // Writes the job's archive on the calling thread; `file` names its file target. Every
  // result is checked against the calling thread's LastZipResult, and one deliberate
  // failure against ZipFormatResult(Recent), while the other threads' writers succeed.
  Bytes Write(const Job& job, const std::string& file) const {
    zipwriter::SeedHeaderRandom(job.seed);
    SeededSalts salts{job.seed * 1000};
    Bytes memory(job.memory ? kMemoryTargetSize : 0);
    ZipHandle* h = job.memory ? ZipCreateInMemory(memory.data(), kMemoryTargetSize, kPassword)
                              : ZipCreateFile(file.c_str(), kPassword);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return {};
    EXPECT_EQ(LastZipResult, ZipResult::Success);
    h->writer->SetSaltSource({SeededSalts::Fill, &salts});
    auto check = [](ZipResult r, ZipResult expected) {
      EXPECT_EQ(r, expected);
      EXPECT_EQ(LastZipResult, r);
    };
    check(ZipSetThreads(h, job.threads), ZipResult::Success);
    if (job.aes) check(ZipSetAesEncryption(h, 256), ZipResult::Success);
    for (const Item& item : items_)
      check(ZipPrepareFile(h, item.name.c_str(), item.path.c_str()), ZipResult::Success);
    for (const Item& item : items_) {
      check(ZipAddFile(h, item.name.c_str(), item.path.c_str()), ZipResult::Success);
      check(ZipAddFile(h, "", item.path.c_str()), ZipResult::BadArguments);
      char text[64];
      ZipFormatResult(ZipResult::Recent, text, sizeof text);
      EXPECT_STREQ(text, "Caller: faulty arguments");
    }
    Bytes archive;
    if (job.memory) {
      void* block = nullptr;
      std::uint32_t length = 0;
      check(ZipFetchMemory(h, &block, &length), ZipResult::Success);
      archive.assign(memory.begin(), memory.begin() + length);
    }
    check(ZipFinish(h), ZipResult::Success);
    return job.memory ? archive : testsupport::ReadFile(file);
  }

  std::vector<Item> items_;
};

TEST_F(WritersOnThreadsTest, SameBytesAsOneAfterAnother) {
  const std::vector<Job> jobs = Jobs();
  std::vector<Bytes> reference;
  for (std::size_t j = 0; j < jobs.size(); ++j)
    reference.push_back(Write(jobs[j], Path(TargetName(-1, j))));

  // The reference archives read back by the independent reader, so that equal bytes mean
  // equal good archives.
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    std::vector<testsupport::ReadEntry> read;
    std::string why;
    ASSERT_TRUE(testsupport::ReadArchive(reference[j], kPassword, read, why)) << j << ": " << why;
    ASSERT_EQ(read.size(), items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      EXPECT_EQ(read[i].name, items_[i].name);
      EXPECT_EQ(read[i].aes_strength, jobs[j].aes ? 3 : 0) << read[i].name;
      EXPECT_TRUE(read[i].data == items_[i].data) << j << ": " << read[i].name;
    }
  }

  // Every thread writes every job's archive, starting at a different job, so that each
  // kind of writer meets each other kind on another thread.
  std::vector<std::vector<Bytes>> got(kThreads, std::vector<Bytes>(jobs.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < jobs.size(); ++k) {
        const std::size_t j = (k + 2 * static_cast<std::size_t>(t)) % jobs.size();
        got[t][j] = Write(jobs[j], Path(TargetName(t, j)));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      EXPECT_TRUE(got[t][j] == reference[j])
          << "thread " << t << ", job " << j << " (" << (jobs[j].memory ? "memory" : "file") << ", "
          << (jobs[j].aes ? "AES" : "traditional") << ", " << jobs[j].threads
          << " threads): " << got[t][j].size() << " bytes against " << reference[j].size();
    }
  }
}

}  // namespace
