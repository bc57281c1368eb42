// Past 4 GiB. An archive of more than 4 GiB with entries of more than 4 GiB, stored and
// deflated, from sparse files: ZIP64 extra fields for their sizes and for the offsets after
// them, and the ZIP64 end record for the directory's offset, read back by the real readers.
// And sources of unknown size (an endless /dev/zero) read into a stream that keeps nothing:
// their entries must fail once the size can no longer be described, not wrap their 32-bit
// sizes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/zip_writer.h"

namespace {

using testsupport::Bytes;

constexpr std::int64_t kFourGibibytes = std::int64_t{1} << 32;

void ExpectEndlessSourceRefused(const char* name) {
  zwtest::SinkState sink;
  sink.discard = true;
  std::FILE* target = zwtest::OpenSink(&sink);
  std::FILE* zeros = std::fopen("/dev/zero", "rb");
  ASSERT_NE(zeros, nullptr);
  ZipHandle* h = ZipCreateOnHandle(target, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZipAddOpenFile(h, name, zeros), ZipResult::WriteError);
  std::fclose(zeros);
  // Reading stopped before the limit, so the (empty) directory still has a valid offset.
  EXPECT_EQ(ZipFinish(h), ZipResult::Success);
  zwtest::CloseCustom(target);
  // Reading stopped at the limit rather than running on.
  EXPECT_LT(sink.total_written, 0x100000000u + (1u << 20));
}

TEST(BeyondFourGibibytes, StoredEntryFromAnEndlessSource) {
  ExpectEndlessSourceRefused("z.gz");
}

TEST(BeyondFourGibibytes, DeflatedEntryFromAnEndlessSource) {
  ExpectEndlessSourceRefused("z.txt");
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
