// ZIP64 where an archive needs it, and nowhere else: entry counts of 65,535 and more, a
// central directory past 64 KiB, room reserved in the local header for an entry announced
// near 4 GiB, and offsets past 4 GiB (an archive far into a sparse file). Every archive is
// read by the real readers and by the reader in testsupport/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/files.h"
#include "testsupport/zip_reader.h"
#include "zipwriter/zip_writer.h"

namespace {

using testsupport::Bytes;
using zwtest::ExpectedEntry;

class Zip64Test : public zwtest::FolderTest {};

constexpr std::uint64_t kFourGibibytes = std::uint64_t{1} << 32;

// Small entries, every seventh stored by its suffix; names padded to `name_length`.
std::vector<ExpectedEntry> ManySmallEntries(std::size_t count, std::size_t name_length) {
  std::vector<ExpectedEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = std::to_string(i % 10);  // spread over ten folders
    name.append("/e").append(std::to_string(i));
    if (name.size() + 4 < name_length) name += std::string(name_length - 4 - name.size(), 'n');
    name += i % 7 == 0 ? ".gz" : ".txt";
    std::string text = std::to_string(i);
    text.append(i % 3 == 0 ? " of many\n" : "\n");
    entries.push_back({name, testsupport::to_bytes(text)});
  }
  return entries;
}

// The end record's 16-bit count and 32-bit directory size, as written.
struct EndFields {
  std::uint16_t count;
  std::uint32_t size;
};
EndFields EndRecordFields(const Bytes& archive) {
  const std::size_t end = archive.size() - 22;
  return {testsupport::Get16(archive, end + 10), testsupport::Get32(archive, end + 12)};
}

TEST_F(Zip64Test, EntryCountAndDirectorySize) {
  struct Case {
    const char* what;
    std::size_t entries, name_length;
    bool zip64;  // the end records carry a ZIP64 end record and locator
  };
  const Case cases[] = {
      {"a directory past 64 KiB, below the count limit", 1200, 100, false},
      {"65,535 entries: the count field's value is its all-ones marker", 65535, 0, true},
      {"70,000 entries", 70000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entries = ManySmallEntries(c.entries, c.name_length);
    const std::string archive = Path("many.zip");
    ZipHandle* h = ZipCreateFile(archive.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    for (const ExpectedEntry& e : entries) {
      ASSERT_EQ(
          ZipAddMemory(h, e.name.c_str(), e.data.data(), static_cast<std::uint32_t>(e.data.size())),
          ZipResult::Success);
    }
    ASSERT_EQ(ZipFinish(h), ZipResult::Success);

    const Bytes bytes = testsupport::ReadFile(archive);
    const testsupport::ParsedArchive parsed = testsupport::ParseArchive(bytes);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.zip64, c.zip64);
    EXPECT_EQ(parsed.entries_total, c.entries);
    EXPECT_GT(parsed.directory_size, 65536u);
    const EndFields end = EndRecordFields(bytes);
    EXPECT_EQ(end.count, c.zip64 ? 0xFFFF : c.entries);
    EXPECT_EQ(end.size, parsed.directory_size);
    for (const testsupport::CentralRecord& e : parsed.entries) {
      ASSERT_EQ(e.version_needed, 20) << e.name;  // the entries themselves need no ZIP64
    }
    zwtest::ExpectReadersRead(archive, entries);
  }
}

// The ZIP64 end records depend only on what is added, in add order: files compressed ahead
// on several threads give the very bytes of one thread past the 65,535-entry limit too.
TEST_F(Zip64Test, ManyFilesAtAnyThreadCount) {
  const auto entries = ManySmallEntries(66000, 0);
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string name = "f";
    paths.push_back(Path(name.append(std::to_string(i))));
    ASSERT_TRUE(testsupport::WriteFile(paths.back(), entries[i].data));
    // Reads leave an access time after the change time as it is.
    ASSERT_TRUE(testsupport::SetFileTimes(paths.back(), 2000000000, 1500000000));
  }
  sleep(3);  // files changed in the last two seconds are not compressed ahead
  auto write = [&](std::uint32_t threads) {
    std::string name = "threads";
    const std::string archive = Path(name.append(std::to_string(threads)).append(".zip"));
    ZipHandle* h = ZipCreateFile(archive.c_str(), nullptr);
    EXPECT_EQ(ZipSetThreads(h, threads), ZipResult::Success);
    for (std::size_t i = 0; i < entries.size(); ++i)
      ZipPrepareFile(h, entries[i].name.c_str(), paths[i].c_str());
    for (std::size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(ZipAddFile(h, entries[i].name.c_str(), paths[i].c_str()), ZipResult::Success);
    EXPECT_EQ(ZipFinish(h), ZipResult::Success);
    return testsupport::ReadFile(archive);
  };
  const Bytes one = write(1);
  const testsupport::ParsedArchive parsed = testsupport::ParseArchive(one);
  ASSERT_TRUE(parsed.ok);
  EXPECT_TRUE(parsed.zip64);
  EXPECT_EQ(parsed.entries_total, entries.size());
  EXPECT_TRUE(write(4) == one) << "4 threads wrote other bytes than one past 65,535 entries";
}

std::FILE* PipeWith(const Bytes& bytes) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  // The pipe's buffer takes these few bytes without a reader.
  if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return nullptr;
  }
  close(fds[1]);
  return fdopen(fds[0], "rb");
}

// Streams announced near 4 GiB that deliver a few bytes: the local header reserves the ZIP64
// extra field, whatever the data turns out to be, on a target that rewrites the header and
// on one that writes a data descriptor (then with 8-byte sizes). An entry announced well
// below the limit reserves nothing. (On the pipe target that entry is left out: its
// provisional header keeps the announced size, which bsdtar holds against the directory.)
TEST_F(Zip64Test, RoomReservedForAnEntryAnnouncedNearFourGibibytes) {
  struct Source {
    const char* name;
    std::uint32_t announced;
    bool reserved;
  };
  const Source sources[] = {{"near.txt", 0xFFFFFFF0u, true},
                            {"last.txt", 0xFFFFFFFFu, true},
                            {"three.txt", 0xC0000000u, false}};
  for (const bool pipe_target : {false, true}) {
    SCOPED_TRACE(pipe_target ? "pipe target" : "file target");
    const std::string archive = Path("near.zip");
    std::FILE* out = pipe_target ? popen(("cat > " + zwtest::Quote(archive)).c_str(), "w")
                                 : std::fopen(archive.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ZipHandle* h = ZipCreateOnHandle(out, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<ExpectedEntry> entries;
    const std::size_t count = pipe_target ? 2 : std::size(sources);
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes data = testsupport::sample_bytes(3000 + i, static_cast<std::uint32_t>(i));
      std::FILE* in = PipeWith(data);
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(ZipAddOpenFileSized(h, sources[i].name, in, sources[i].announced),
                ZipResult::Success);
      std::fclose(in);
      entries.push_back({sources[i].name, data});
    }
    ASSERT_EQ(ZipFinish(h), ZipResult::Success);
    ASSERT_EQ(pipe_target ? pclose(out) : std::fclose(out), 0);

    const Bytes bytes = testsupport::ReadFile(archive);
    const testsupport::ParsedArchive parsed = testsupport::ParseArchive(bytes);
    ASSERT_TRUE(parsed.ok);
    EXPECT_FALSE(parsed.zip64);
    for (std::size_t i = 0; i < count; ++i) {
      const testsupport::CentralRecord& c = parsed.entries[i];
      const testsupport::LocalRecord l = testsupport::ParseLocal(bytes, c.local_offset);
      EXPECT_EQ(l.zip64, sources[i].reserved) << c.name;
      EXPECT_EQ(c.version_needed, sources[i].reserved ? 45 : 20) << c.name;
      EXPECT_EQ(c.zip64_values, 0u) << c.name;  // the final sizes fit
      if (!pipe_target) {
        // The rewritten header carries the final sizes in its ZIP64 field.
        EXPECT_EQ(l.compressed_size, c.compressed_size) << c.name;
        EXPECT_EQ(l.uncompressed_size, c.uncompressed_size) << c.name;
      } else {
        // The provisional ZIP64 field promises nothing; the descriptor has the sizes.
        EXPECT_EQ(l.compressed_size, 0u) << c.name;
        EXPECT_EQ(l.uncompressed_size, 0u) << c.name;
      }
    }
    zwtest::ExpectReadersRead(archive, entries);
  }
}

// A stream target that starts just below 4 GiB, or past it, in a sparse file: local header
// offsets and the directory's offset past 32 bits go to ZIP64 fields, the others stay.
TEST_F(Zip64Test, OffsetsPastFourGibibytes) {
  const Bytes small(10, 's');
  const Bytes text = testsupport::sample_bytes(1000, 7);
  const std::string file = MakeFile("source.txt", testsupport::sample_bytes(5000, 8));
  struct Case {
    const char* what;
    std::int64_t start;
  };
  const Case cases[] = {
      {"crosses the limit", static_cast<std::int64_t>(kFourGibibytes) - 0x100},
      {"starts past the limit", static_cast<std::int64_t>(kFourGibibytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = Path("far.zip");
    std::FILE* f = std::fopen(archive.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, c.start, SEEK_SET), 0);
    ZipHandle* h = ZipCreateOnHandle(f, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZipAddMemory(h, "small.gz", small.data(), 10), ZipResult::Success);
    ASSERT_EQ(ZipAddMemory(h, "text.txt", text.data(), 1000), ZipResult::Success);
    ASSERT_EQ(ZipAddFile(h, "file.txt", file.c_str()), ZipResult::Success);
    ASSERT_EQ(ZipFinish(h), ZipResult::Success);
    ASSERT_EQ(std::fclose(f), 0);

    // Only the tail of the file holds bytes; the records are read from there.
    std::FILE* in = std::fopen(archive.c_str(), "rb");
    ASSERT_EQ(fseeko(in, 0, SEEK_END), 0);
    const std::int64_t length = ftello(in);
    Bytes tail(static_cast<std::size_t>(length - c.start));
    ASSERT_EQ(fseeko(in, c.start, SEEK_SET), 0);
    ASSERT_EQ(std::fread(tail.data(), 1, tail.size(), in), tail.size());
    std::fclose(in);
    const std::size_t end = tail.size() - 22;
    EXPECT_EQ(testsupport::Get32(tail, end + 16), 0xFFFFFFFFu);  // the directory's offset
    EXPECT_EQ(testsupport::Get16(tail, end + 10), 3);            // the count fits
    EXPECT_EQ(testsupport::Get32(tail, end - 20), 0x07064B50u);  // the locator before it

    // 7-Zip opens no archive this far into a file (not even one Python's zipfile wrote);
    // it reads offsets past 4 GiB in the slow tests' archives.
    zwtest::ExpectReadersRead(
        archive,
        {{"small.gz", small}, {"text.txt", text}, {"file.txt", testsupport::ReadFile(file)}},
        false);
    unlink(archive.c_str());
  }
}

}  // namespace
