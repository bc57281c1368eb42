// Golden bytes: the SHA-256 of every compressed stream and whole archive made from the
// generated corpus is pinned in golden_hashes.txt. Speed work on the compressor, the CRC
// and the writer must leave every one of them unchanged.
//
// Streams come straight from deflate::compress_entry with one reused state, the way the
// writer drives it; each is also inflated by zlib, so a pinned value is known to hold its
// input. Archives carry times, which are made deterministic as follows:
//  - the archive of named files: each source file gets fixed access and modification
//    times (utimensat) and mode 0644, so its MS-DOS time, attributes and extended
//    timestamp are fixed; only the change time, which no call can set, is masked (the four
//    bytes of the local header's extended timestamp that hold it; the central copy has
//    none);
//  - the archive of memory blocks in a memory target: its sources carry the current time,
//    so every time field is masked: the MS-DOS time and date of both headers and every
//    time in both extended timestamps.
//
// To pin new values after an intended change of output, run the test binary directly with
// BUNDLEZIP_GOLDEN_WRITE=<file>; it appends "name hash" lines for every check it makes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deflate/compressor.h"
#include "sha256.h"
#include "testsupport/corpus.h"
#include "testsupport/files.h"
#include "testsupport/memory_entry.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/deflate_fields.h"
#include "zipwriter/zip_writer.h"

namespace golden {
namespace {

using testsupport::Bytes;
using testsupport::kAllKinds;
using testsupport::Kind;
using testsupport::kind_name;
using testsupport::make;
using testsupport::raw_inflate;

const std::map<std::string, std::string>& pinned() {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(GOLDEN_HASHES_PATH);
    std::string name;
    std::string hash;
    while (in >> name >> hash)
      m[name] = hash;
    return m;
  }();
  return values;
}

void expect_pinned(const std::string& name, std::span<const std::uint8_t> bytes) {
  const std::string actual = sha256_hex(bytes);
  if (const char* path = std::getenv("BUNDLEZIP_GOLDEN_WRITE")) {
    std::ofstream(path, std::ios::app) << name << ' ' << actual << '\n';
  }
  const auto it = pinned().find(name);
  if (it == pinned().end()) {
    ADD_FAILURE() << "no pinned value for " << name << " (now " << actual << ")";
    return;
  }
  EXPECT_EQ(it->second, actual) << name << " changed (" << bytes.size() << " bytes)";
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding needs a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.input.data());
    EXPECT_EQ(sha256_hex({p, c.input.size()}), c.digest) << c.input.size() << " bytes";
  }
}

// ---- Compressed streams ----------------------------------------------------------------

using StatePtr = std::unique_ptr<deflate::CompressorState, void (*)(deflate::CompressorState*)>;

// Plays the writer's part: input in reads of at most `chunk` bytes (0: as much as asked),
// output collected.
std::vector<std::uint8_t> compress(deflate::CompressorState& state,
                                   std::span<const std::uint8_t> input, std::uint32_t chunk) {
  testsupport::MemoryEntry entry;
  entry.input = input;
  if (chunk != 0) entry.read_sizes = std::span(&chunk, 1);
  std::array<std::uint8_t, 16384> buffer{};
  const deflate::EntryOutcome outcome =
      deflate::compress_entry(state, &entry, testsupport::ReadFromMemory,
                              testsupport::WriteToMemory, buffer, zipwriter::kWriterLevel);
  EXPECT_FALSE(outcome.check_failed);
  EXPECT_EQ(outcome.compressed_size, entry.output.size());
  return entry.output;
}

// Sizes around every edge of the window: the match length, the hash chain span, the
// window half, the slide point and the whole window.
constexpr std::size_t kEdgeSizes[] = {0,    1,     2,     3,     258,   259,  4095,
                                      4096, 32767, 32768, 65273, 65274, 65536};

class GoldenStreams : public ::testing::TestWithParam<Kind> {};

TEST_P(GoldenStreams, EdgeSizesAndAFewMegabytes) {
  const Kind kind = GetParam();
  StatePtr state(deflate::create_compressor(), deflate::destroy_compressor);
  ASSERT_NE(state, nullptr);

  std::vector<std::size_t> sizes(std::begin(kEdgeSizes), std::end(kEdgeSizes));
  sizes.push_back(kind == Kind::Random ? 1000000 : 3000000);
  for (std::size_t size : sizes) {
    const Bytes input = make(kind, size);
    const std::vector<std::uint8_t> stream = compress(*state, input, 0);
    const std::string name = std::string("stream/") + kind_name(kind) + "/" + std::to_string(size);
    expect_pinned(name, stream);
    const auto back = raw_inflate(stream, input.size());
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_TRUE(*back == input) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, GoldenStreams, ::testing::ValuesIn(kAllKinds),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// A source that trickles in small reads fills the window in many steps and slides it at
// other moments than one read whole.
TEST(GoldenStreams, TrickledInput) {
  StatePtr state(deflate::create_compressor(), deflate::destroy_compressor);
  ASSERT_NE(state, nullptr);
  struct Case {
    std::size_t size;
    std::uint32_t chunk;
  };
  for (const Case c : {Case{300000, 1000}, Case{140000, 7}, Case{70000, 262}}) {
    const Bytes input = make(Kind::Mixed, c.size, 2);
    const std::vector<std::uint8_t> stream = compress(*state, input, c.chunk);
    const std::string name =
        "trickle/mixed/" + std::to_string(c.size) + "/" + std::to_string(c.chunk);
    expect_pinned(name, stream);
    const auto back = raw_inflate(stream, input.size());
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_TRUE(*back == input) << name;
  }
}

// ---- Whole archives --------------------------------------------------------------------

std::uint32_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b.at(at) | std::uint32_t{b.at(at + 1)} << 8;
}
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return u16(b, at) | u16(b, at + 2) << 16;
}

void zero(std::vector<std::uint8_t>& b, std::size_t at, std::size_t count) {
  ASSERT_LE(at + count, b.size());
  std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), count, 0);
}

enum class Mask { ChangeTime, AllTimes };

// Zeroes the times of the extended-timestamp fields in an extra block. `keep` is how many
// leading times survive (1 to keep only the modification time, 0 to keep none).
void mask_timestamp_extra(std::vector<std::uint8_t>& b, std::size_t extra, std::size_t length,
                          std::size_t keep) {
  std::size_t at = extra;
  while (at + 4 <= extra + length) {
    const std::uint32_t tag = u16(b, at);
    const std::uint32_t size = u16(b, at + 2);
    if (tag == 0x5455) {
      for (std::size_t t = keep; 1 + 4 * t + 4 <= size; ++t)
        zero(b, at + 4 + 1 + 4 * t, 4);
    }
    at += 4 + size;
  }
}

// Walks local headers (with their data), central headers and the end record, masking
// the time fields that `mask` names. Fails the test on anything else.
void mask_times(std::vector<std::uint8_t>& b, Mask mask) {
  std::size_t p = 0;
  for (;;) {
    ASSERT_LE(p + 4, b.size());
    const std::uint32_t signature = u32(b, p);
    if (signature == 0x04034B50) {
      ASSERT_EQ(u16(b, p + 6) & 0x0008, 0u) << "no data descriptors expected";
      const std::size_t name = u16(b, p + 26);
      const std::size_t extra = u16(b, p + 28);
      if (mask == Mask::AllTimes) zero(b, p + 10, 4);
      // Local times: modification, access, change.
      mask_timestamp_extra(b, p + 30 + name, extra, mask == Mask::AllTimes ? 0 : 2);
      p += 30 + name + extra + u32(b, p + 18);
    } else if (signature == 0x02014B50) {
      const std::size_t name = u16(b, p + 28);
      const std::size_t extra = u16(b, p + 30);
      if (mask == Mask::AllTimes) {
        zero(b, p + 12, 4);
        mask_timestamp_extra(b, p + 46 + name, extra, 0);
      }
      p += 46 + name + extra + u16(b, p + 32);
    } else {
      ASSERT_EQ(signature, 0x06054B50u) << "unexpected record at " << p;
      ASSERT_EQ(p + 22 + u16(b, p + 20), b.size());
      return;
    }
  }
}

struct ArchiveFile {
  const char* name;
  Kind kind;
  std::size_t size;
};

// Named files of every kind, sizes at window edges, an empty one, and one the suffix
// rule stores.
const ArchiveFile kArchiveFiles[] = {
    {"Bundle.app/Info.plist", Kind::Text, 4096},
    {"Bundle.app/empty", Kind::Text, 0},
    {"Bundle.app/one", Kind::Text, 1},
    {"Bundle.app/main.c", Kind::Source, 32768},
    {"Bundle.app/Exec", Kind::Binary, 300000},
    {"Bundle.app/icon.rgb", Kind::Image, 65274},
    {"Bundle.app/runs.dat", Kind::Runs, 100000},
    {"Bundle.app/noise.bin", Kind::Random, 70000},
    {"Bundle.app/assets.gz", Kind::Random, 50000},
    {"Bundle.app/Mixed.data", Kind::Mixed, 2000000},
};

TEST(GoldenArchives, NamedFilesOnAFileTarget) {
  const testsupport::TempDir folder;
  const std::string archive = folder / "Bundle.zip";
  ZipHandle* h = ZipCreateFile(archive.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  int index = 0;
  for (const ArchiveFile& f : kArchiveFiles) {
    const std::string path = folder / ("source" + std::to_string(index++));
    const Bytes data = make(f.kind, f.size, 3);
    ASSERT_TRUE(testsupport::WriteFile(path, data));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const timespec times[2] = {{1600000000, 0}, {1500000000 + index * 7, 0}};  // access, modify
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(ZipAddFile(h, f.name, path.c_str()), ZipResult::Success) << f.name;
  }
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  std::vector<std::uint8_t> bytes = testsupport::ReadFile(archive);
  mask_times(bytes, Mask::ChangeTime);
  expect_pinned("archive/named-files", bytes);
}

TEST(GoldenArchives, MemoryBlocksInAMemoryTarget) {
  std::vector<std::uint8_t> block(4 << 20);
  ZipHandle* h = ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<Bytes> sources;  // the writer reads a block while adding it; keep them anyway
  for (const ArchiveFile& f : kArchiveFiles) {
    if (f.size == 0) continue;  // a memory block must hold at least one byte
    sources.push_back(make(f.kind, f.size, 4));
    ASSERT_EQ(ZipAddMemory(h, f.name, sources.back().data(),
                           static_cast<std::uint32_t>(sources.back().size())),
              ZipResult::Success)
        << f.name;
  }
  ASSERT_EQ(ZipAddEmptyFolder(h, "Bundle.app/Resources"), ZipResult::Success);
  void* data = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(ZipFetchMemory(h, &data, &length), ZipResult::Success);
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data),
                                  static_cast<std::uint8_t*>(data) + length);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  mask_times(bytes, Mask::AllTimes);
  expect_pinned("archive/memory-blocks", bytes);
}

}  // namespace
}  // namespace golden
