// Past 4 GiB. An archive of more than 4 GiB with entries of more than 4 GiB, stored and
// deflated, from sparse files: ZIP64 extra fields for their sizes and for the offsets after
// them, and the ZIP64 end record for the directory's offset, read back by the real readers.
// And sources of unknown size (an endless /dev/zero) read into a stream that keeps nothing:
// their entries must be refused once the size can no longer be described, not wrap their
// 32-bit sizes, and leave the writer usable for the entries after them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/zip_reader.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/zip_writer.h"

namespace {

using testsupport::Bytes;

constexpr std::int64_t kFourGibibytes = std::int64_t{1} << 32;

// Adds an endless stream as `name`: the add must fail with WriteError at the limit, and the
// writer must go on. The archive's tail, from the next entry on, is kept and its directory
// read: it lists that entry alone.
void ExpectEndlessSourceRefused(const char* name, const char* password) {
  zwtest::SinkState sink;
  sink.discard = true;
  std::FILE* target = zwtest::OpenSink(&sink);
  std::FILE* zeros = std::fopen("/dev/zero", "rb");
  ASSERT_NE(zeros, nullptr);
  ZipHandle* h = ZipCreateOnHandle(target, password);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZipAddOpenFile(h, name, zeros), ZipResult::WriteError);
  EXPECT_EQ(LastZipResult, ZipResult::WriteError);
  std::fclose(zeros);
  // Reading stopped at the limit rather than running on.
  EXPECT_LT(sink.total_written, 0x100000000u + (1u << 20));

  // The sink is no regular file, so the writer writes it through stdio, unbuffered itself.
  ASSERT_EQ(std::fflush(target), 0);
  sink.keep_from = sink.position;
  sink.discard = false;
  EXPECT_EQ(ZipAddMemory(h, "after.txt", "after", 5), ZipResult::Success);
  EXPECT_EQ(ZipFinish(h), ZipResult::Success);
  zwtest::CloseCustom(target);

  // The end record (and the ZIP64 one where the directory lies past 4 GiB), then the
  // directory it points to, in the kept bytes.
  const Bytes& tail = sink.data;
  ASSERT_GE(tail.size(), 22u);
  const std::size_t end = tail.size() - 22;
  ASSERT_EQ(testsupport::Get32(tail, end), 0x06054b50u);
  std::uint64_t entries = testsupport::Get16(tail, end + 10);
  std::uint64_t directory = testsupport::Get32(tail, end + 16);
  if (directory == 0xFFFFFFFFu) {
    ASSERT_EQ(testsupport::Get32(tail, end - 20), 0x07064b50u);  // the locator
    const std::uint64_t zip64_end =
        testsupport::Get32(tail, end - 12) | std::uint64_t{testsupport::Get32(tail, end - 8)} << 32;
    const std::size_t at = zip64_end - sink.keep_from;
    ASSERT_EQ(testsupport::Get32(tail, at), 0x06064b50u);
    entries = testsupport::Get32(tail, at + 32) | std::uint64_t{testsupport::Get32(tail, at + 36)}
                                                      << 32;
    directory = testsupport::Get32(tail, at + 48) | std::uint64_t{testsupport::Get32(tail, at + 52)}
                                                        << 32;
  }
  EXPECT_EQ(entries, 1u) << name;
  ASSERT_GE(directory, sink.keep_from);
  const std::size_t header = directory - sink.keep_from;
  ASSERT_EQ(testsupport::Get32(tail, header), 0x02014b50u);
  const std::uint16_t name_length = testsupport::Get16(tail, header + 28);
  EXPECT_EQ(std::string(tail.begin() + header + 46, tail.begin() + header + 46 + name_length),
            "after.txt");
  // That entry's local header is the first kept byte: nothing of the refused one is listed.
  EXPECT_EQ(testsupport::Get32(tail, 0), 0x04034b50u);
}

// Stored, deflated, and deflated with the traditional cipher (12 header bytes more).
TEST(BeyondFourGibibytes, EntriesFromAnEndlessSourceAreRefused) {
  const struct {
    const char* name;
    const char* password;
  } cases[] = {{"z.gz", nullptr}, {"z.txt", nullptr}, {"z.txt", "secret"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.password != nullptr ? ", encrypted" : ""));
    ExpectEndlessSourceRefused(c.name, c.password);
  }
}

class BigArchiveTest : public zwtest::FolderTest {
 protected:
  // A sparse file of `size` bytes with random bytes at its start and end.
  std::string MakeSparse(const std::string& name, std::int64_t size, std::uint32_t seed) const {
    const std::string path = Path(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const Bytes head = testsupport::random_bytes(4096, seed);
    const Bytes tail = testsupport::random_bytes(4096, seed + 1);
    EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), 4096);
    EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), size - 4096), 4096);
    close(fd);
    return path;
  }
  // Size and CRC-32 of a file, as the readers print them.
  static std::string SizeAndCrc(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    Bytes buffer(1 << 20);
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) {
      crc = testsupport::zlib_crc32(std::span(buffer.data(), n), crc);
      size += n;
    }
    std::fclose(f);
    char text[64];
    std::snprintf(text, sizeof(text), "%llu\t%08x", static_cast<unsigned long long>(size), crc);
    return text;
  }
};

// A small entry, a stored entry past 4 GiB, a small entry whose header lies past 4 GiB, and
// a deflated entry past 4 GiB (its data compresses well, so only its original size needs
// ZIP64). unzip and 7-Zip test every CRC, Python's zipfile reads every byte, bsdtar lists.
TEST_F(BigArchiveTest, EntriesAndOffsetsPastFourGibibytes) {
  for (const char* tool : {"unzip", "7z", "bsdtar", "python3"}) {
    ASSERT_TRUE(zwtest::HaveTool(tool)) << tool << " is required";
  }
  const std::string stored = MakeSparse("stored.bin", kFourGibibytes + 5000, 1);
  const std::string deflated = MakeSparse("deflated.bin", kFourGibibytes + 70000, 3);
  const Bytes small = testsupport::sample_bytes(3000, 5);
  const std::string archive = Path("big.zip");
  ZipHandle* h = ZipCreateFile(archive.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipAddMemory(h, "first.txt", small.data(), 3000), ZipResult::Success);
  ASSERT_EQ(ZipAddFile(h, "stored.gz", stored.c_str()), ZipResult::Success);
  ASSERT_EQ(ZipAddMemory(h, "after.txt", small.data(), 3000), ZipResult::Success);
  ASSERT_EQ(ZipAddFile(h, "deflated.txt", deflated.c_str()), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  const std::string small_crc = [&] {
    char text[64];
    std::snprintf(text, sizeof(text), "3000\t%08x", testsupport::zlib_crc32(small));
    return std::string(text);
  }();
  const std::map<std::string, std::string> expected = {{"first.txt", small_crc},
                                                       {"stored.gz", SizeAndCrc(stored)},
                                                       {"after.txt", small_crc},
                                                       {"deflated.txt", SizeAndCrc(deflated)}};
  unlink(stored.c_str());
  unlink(deflated.c_str());

  const std::string a = zwtest::Quote(archive);
  const auto unzip = zwtest::Run("unzip -t -qq " + a);
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  const auto seven = zwtest::Run("7z t " + a);
  EXPECT_EQ(seven.status, 0) << seven.output;
  EXPECT_NE(seven.output.find("Files: 4"), std::string::npos) << seven.output;
  const auto listing = zwtest::Run("bsdtar -tf " + a);
  EXPECT_EQ(listing.status, 0) << listing.output;
  EXPECT_EQ(listing.output, "first.txt\nstored.gz\nafter.txt\ndeflated.txt\n");
  const auto python = zwtest::Run(std::string("python3 ") + ZIP_ORACLE_SCRIPT + " " + a);
  ASSERT_EQ(python.status, 0) << python.output;
  std::map<std::string, std::string> read;
  std::istringstream lines(python.output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t name_end = line.find('\t');
    const std::size_t crc_end = line.find('\t', line.find('\t', name_end + 1) + 1);
    read[line.substr(0, name_end)] = line.substr(name_end + 1, crc_end - name_end - 1);
  }
  EXPECT_EQ(read, expected);
}

}  // namespace
