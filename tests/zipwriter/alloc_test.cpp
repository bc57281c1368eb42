// Failed allocations: every allocation the writer makes is failed in turn, and each failure
// must come back as NoMemory (or, once latched, as the refusal of later adds) without a
// crash, an exception, or a damaged archive. The crypto library's allocations, which AES
// entries make, are failed the same way.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/zip_reader.h"
#include "zipwriter/aes_entry.h"
#include "zipwriter/zip_writer.h"

namespace {

// Counts down the non-throwing allocations (and the crypto library's) while armed; the one
// that reaches zero fails. The pool's workers allocate beside the test's thread (a writer's
// compressor states are made by its workers), so the count is atomic and exactly one
// allocation fails.
std::atomic<int> g_countdown{-1};
std::atomic<bool> g_injected{false};
std::atomic<long> g_allocations{0};  // allocations counted down or not, since the start

// Watches one array allocation of a given size and records whether it was zero when freed.
std::size_t g_watch_size = 0;
void* g_watched = nullptr;
bool g_watched_zero_at_release = false;

// Kept out of line, so that the compiler sees no free() of what a replaced new returned.
[[gnu::noinline]] void Release(void* p) noexcept {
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

bool g_crypto_injected = false;  // the allocation that failed was the crypto library's

bool CountDown() {
  ++g_allocations;
  int left = g_countdown.load();
  while (left >= 0) {
    if (g_countdown.compare_exchange_weak(left, left - 1)) {  // 0 becomes -1: disarmed
      if (left != 0) return true;
      g_injected = true;
      return false;
    }
  }
  return true;
}

// The C library's own allocations are not the writer's, and one of them cannot fail: the
// sanitizers' runtime, starting a thread, asks the thread library for the new thread's
// attributes (pthread_getattr_np, which callocs) before the thread runs any of our code, and
// stops the program if that fails. So a calloc whose caller lies in the C library (the object
// that holds pthread_getattr_np) is not counted; should that address be this program's own (a
// stub of a program not built position-independent), none is left out. The dynamic linker's
// allocation of a new thread's storage is still failed: it fails the thread's creation,
// which the writer must survive.
const void* CLibraryBase() {
  Dl_info library{};
  Dl_info program{};
  if (dladdr(reinterpret_cast<void*>(&pthread_getattr_np), &library) == 0 ||
      dladdr(reinterpret_cast<void*>(&CountDown), &program) == 0 ||
      library.dli_fbase == program.dli_fbase) {
    return nullptr;
  }
  return library.dli_fbase;
}
const void* const g_c_library = CLibraryBase();

// Whether `caller`, the return address of an allocation, lies in the C library. Asked only
// while armed.
bool ForTheCLibrary(void* caller) {
  if (g_countdown.load() < 0 || g_c_library == nullptr) return false;
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fbase == g_c_library;
}

void* CryptoMalloc(std::size_t size, const char*, int) {
  if (!CountDown()) {
    g_crypto_injected = true;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}
void* CryptoRealloc(void* p, std::size_t size, const char*, int) {
  if (!CountDown()) {
    g_crypto_injected = true;
    return nullptr;
  }
  return std::realloc(p, size);
}
void CryptoFree(void* p, const char*, int) {
  std::free(p);
}
// The library takes its allocation functions only before its first allocation: set here,
// before main.
const bool g_crypto_hooked = CRYPTO_set_mem_functions(CryptoMalloc, CryptoRealloc, CryptoFree);

}  // namespace

// The writer allocates only through the non-throwing forms of new and, for a compressor's
// state (zeroed memory), through calloc, so failing just these reaches every allocation of
// the library and none of the test framework's. Every form of new and delete is replaced,
// all on malloc and free, so each pair matches whoever allocated; calloc is replaced on
// malloc too, so that free matches it whatever runtime owns malloc.
// A failed calloc sets errno as the C library's does: the thread library checks it. The C
// library's own callocs are not counted (ForTheCLibrary).
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  if ((size != 0 && count > static_cast<std::size_t>(-1) / size) ||
      (!ForTheCLibrary(__builtin_return_address(0)) && !CountDown())) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = std::malloc(count * size == 0 ? 1 : count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (!CountDown()) return nullptr;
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
  Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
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

// An AES writer with allocations of an add failed, the crypto library's among them (after
// an add, so that the library's one-time set-up is done). Its key derivation makes
// thousands, so the first and last 64 of the add are failed in turn and those between at
// growing steps. A failure of the library, in whatever step, is NoMemory as zip_writer.h
// says; it leaves the archive whole, and the next add works unless the failure was latched.
TEST(AllocationFailures, AesLibraryFailuresAreNoMemory) {
  if (!zipwriter::AesBuiltIn()) GTEST_SKIP() << "the library was built without AES";
  ASSERT_TRUE(g_crypto_hooked) << "the crypto library allocated before the test could hook it";
  const Bytes text = testsupport::sample_bytes(40000, 3);
  Bytes block(1 << 18);
  {
    // The library's one-time set-up: not counted.
    ZipHandle* h = ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), "pw");
    ASSERT_EQ(ZipSetAesEncryption(h, 256), ZipResult::Success);
    ASSERT_EQ(ZipAddMemory(h, "a.txt", text.data(), 100), ZipResult::Success);
    ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  }
  int crypto_failures = 0;
  std::vector<long> failed_ones = {-1};  // first no failure, counting the add's allocations
  for (std::size_t i = 0; i < failed_ones.size(); ++i) {
    const long k = failed_ones[i];
    SCOPED_TRACE(k);
    g_injected = false;
    g_crypto_injected = false;
    ZipHandle* h = ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), "pw");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZipSetAesEncryption(h, 256), ZipResult::Success);
    const long before = g_allocations;
    g_countdown = static_cast<int>(k);
    const ZipResult first = ZipAddMemory(h, "a.txt", text.data(), 40000);
    g_countdown = -1;
    if (k < 0) {
      const long count = g_allocations - before;
      ASSERT_GT(count, 128);
      for (long j = 0; j < 64; ++j)
        failed_ones.push_back(j);
      for (long j = 64; j < count - 64; j += j / 4)
        failed_ones.push_back(j);
      for (long j = count - 64; j < count; ++j)
        failed_ones.push_back(j);
    } else {
      EXPECT_TRUE(g_injected);
    }
    const ZipResult second = ZipAddMemory(h, "b.gz", text.data(), 3000);
    std::uint32_t length = 0;
    EXPECT_EQ(ZipFetchMemory(h, nullptr, &length), ZipResult::Success);
    EXPECT_EQ(ZipFinish(h), ZipResult::Success);
    EXPECT_TRUE(first == ZipResult::Success || first == ZipResult::NoMemory)
        << "a failure of the AES cipher's library must be NoMemory (zip_writer.h), got 0x"
        << std::hex << static_cast<std::uint32_t>(first);
    EXPECT_EQ(second, first == ZipResult::NoMemory && k >= 0 ? second : ZipResult::Success);
    EXPECT_TRUE(second == ZipResult::Success || second == ZipResult::PreviousError);
    const std::size_t recorded = (first == ZipResult::Success) + (second == ZipResult::Success);
    const Bytes archive(block.begin(), block.begin() + length);
    std::vector<testsupport::ReadEntry> read;
    std::string why;
    ASSERT_TRUE(testsupport::ReadArchive(archive, "pw", read, why)) << why;
    EXPECT_EQ(read.size(), recorded);
    crypto_failures += g_crypto_injected;
  }
  EXPECT_GT(crypto_failures, 64) << "too few allocations of the crypto library were failed";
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
