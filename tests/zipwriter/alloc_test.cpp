// Failed allocations: every allocation the writer makes is failed in turn, and each failure
// must come back as NoMemory (or, once latched, as the refusal of later adds) without a
// crash, an exception, or a damaged archive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/zip_reader.h"
#include "zipwriter/zip_writer.h"

namespace {

// Counts down the non-throwing allocations while armed; the one that reaches zero fails.
int g_countdown = -1;
bool g_injected = false;

// Watches one array allocation of a given size and records whether it was zero when freed.
std::size_t g_watch_size = 0;
void* g_watched = nullptr;
bool g_watched_zero_at_release = false;

void ReleaseArray(void* p) noexcept {
  if (p != nullptr && p == g_watched) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    g_watched_zero_at_release = true;
    for (std::size_t i = 0; i < g_watch_size; ++i) {
      if (bytes[i] != 0) g_watched_zero_at_release = false;
    }
    g_watched = nullptr;
  }
  std::free(p);
}

}  // namespace

// The writer allocates only through the non-throwing forms, so failing just these reaches
// every allocation of the library and none of the test framework's. Every form of new and
// delete is replaced, all on malloc and free, so each pair matches whoever allocated.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_countdown == 0) {
    g_countdown = -1;
    g_injected = true;
    return nullptr;
  }
  if (g_countdown > 0) --g_countdown;
  return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  void* p = operator new(size, tag);
  if (g_watch_size != 0 && size == g_watch_size && g_watched == nullptr) g_watched = p;
  return p;
}

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}

void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  ReleaseArray(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  ReleaseArray(p);
}

namespace {

using testsupport::Bytes;

TEST(AllocationFailures, EveryAllocationFailsCleanly) {
  const Bytes text = testsupport::sample_bytes(40000, 1);
  Bytes block(1 << 18);
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    g_injected = false;
    g_countdown = k;
    std::vector<ZipResult> results;
    ZipHandle* h = ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), "pw");
    if (h == nullptr) {
      g_countdown = -1;
      EXPECT_TRUE(g_injected);
      EXPECT_EQ(LastZipResult, ZipResult::NoMemory);
      continue;
    }
    results.push_back(ZipAddMemory(h, "a.txt", text.data(), 40000));
    results.push_back(ZipAddMemory(h, "b.gz", text.data(), 40000));
    results.push_back(ZipAddEmptyFolder(h, "dir"));
    results.push_back(ZipAddMemory(h, "c.txt", text.data(), 100));
    std::uint32_t length = 0;
    const ZipResult fetch = ZipFetchMemory(h, nullptr, &length);
    const ZipResult finish = ZipFinish(h);
    g_countdown = -1;

    // A failed record or compressor allocation leaves the writer usable; a failed scratch
    // buffer latches (the entry's data could not be written) and later adds are refused.
    std::size_t recorded = 0;
    bool refused = false;
    for (ZipResult r : results) {
      if (refused) {
        EXPECT_EQ(r, ZipResult::PreviousError);
        continue;
      }
      refused = r == ZipResult::PreviousError;
      EXPECT_TRUE(r == ZipResult::Success || r == ZipResult::NoMemory || refused)
          << std::hex << static_cast<std::uint32_t>(r);
      recorded += r == ZipResult::Success;
    }
    EXPECT_EQ(fetch, ZipResult::Success);
    EXPECT_EQ(finish, ZipResult::Success);
    const testsupport::ParsedArchive a =
        testsupport::ParseArchive(Bytes(block.begin(), block.begin() + length));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.entries.size(), recorded);
    if (!g_injected) {
      EXPECT_EQ(recorded, 4u);
      EXPECT_GT(k, 5);  // writer, password, handle, entries, compressor, scratch
      break;
    }
    EXPECT_LT(recorded, 4u);
  }
}

// An entry large enough to be compressed in chunks on two threads: a failed allocation of
// the chunked compressor's parse states leaves the add to one thread, with the same bytes;
// any other failed allocation is NoMemory.
TEST(AllocationFailures, ChunkedCompressorFallsBackToOneThread) {
  const Bytes data = testsupport::sample_bytes((1u << 20) + 5000, 2);
  Bytes block(1 << 21);
  auto write = [&](std::uint32_t threads, std::uint32_t* length) {
    ZipHandle* h =
        ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), nullptr);
    if (h == nullptr) return ZipResult::NoMemory;
    ZipSetThreads(h, threads);
    const ZipResult r =
        ZipAddMemory(h, "big.bin", data.data(), static_cast<std::uint32_t>(data.size()));
    ZipFetchMemory(h, nullptr, length);
    ZipFinish(h);
    return r;
  };
  std::uint32_t one_length = 0;
  ASSERT_EQ(write(1, &one_length), ZipResult::Success);
  const testsupport::ParsedArchive one =
      testsupport::ParseArchive(Bytes(block.begin(), block.begin() + one_length));
  ASSERT_TRUE(one.ok);
  const Bytes one_data =
      testsupport::EntryBytes(Bytes(block.begin(), block.begin() + one_length), one.entries.at(0));
  int fallbacks = 0;
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    g_injected = false;
    g_countdown = k;
    std::uint32_t length = 0;
    const ZipResult r = write(2, &length);
    g_countdown = -1;
    EXPECT_TRUE(r == ZipResult::Success || r == ZipResult::NoMemory)
        << std::hex << static_cast<std::uint32_t>(r);
    if (r == ZipResult::Success) {
      const Bytes archive(block.begin(), block.begin() + length);
      const testsupport::ParsedArchive a = testsupport::ParseArchive(archive);
      ASSERT_TRUE(a.ok);
      EXPECT_TRUE(testsupport::EntryBytes(archive, a.entries.at(0)) == one_data);
    }
    if (!g_injected) break;
    fallbacks += r == ZipResult::Success;
  }
  // The parse states of both threads were among the failed allocations.
  EXPECT_GE(fallbacks, 2);
}

TEST(AllocationFailures, PasswordCopyIsClearedWhenTheWriterIsReleased) {
  const char* password = "a rather distinctive password";
  const Bytes text = testsupport::sample_bytes(1000, 2);
  Bytes block(1 << 16);
  g_watch_size = std::strlen(password) + 1;  // the writer's copy, terminator included
  g_watched = nullptr;
  g_watched_zero_at_release = false;
  ZipHandle* h =
      ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), password);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(g_watched, nullptr);
  ASSERT_EQ(ZipAddMemory(h, "a.txt", text.data(), 1000), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  g_watch_size = 0;
  EXPECT_TRUE(g_watched_zero_at_release);
}

}  // namespace
