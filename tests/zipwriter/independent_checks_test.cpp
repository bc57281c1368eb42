// Fields and bytes that only an independent party can vouch for: the cipher against the
// format's published constants and Python's zipfile decrypter, an encrypted entry's data
// against the unencrypted data of the same source, and the times and attribute words of
// every kind of source against the wall clock and the file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_reader.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/cipher.h"
#include "zipwriter/zip_writer.h"

namespace {

using testsupport::Bytes;
using testsupport::CentralRecord;
using testsupport::ParsedArchive;

constexpr std::size_t kEncryptionHeader = 12;
constexpr std::uint16_t kTimestampTag = 0x5455;

class IndependentChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked per test: a failed suite-wide set-up only marks the tests skipped.
    ASSERT_TRUE(zwtest::HaveTool("python3")) << "python3 is required";
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

  // Decrypts `data` with Python's zipfile decrypter, which shares no code with ours.
  Bytes PythonDecrypt(const Bytes& data, const std::string& password) const {
    testsupport::WriteFile(Path("cipher.in"), data);
    const std::string script =
        "import os, sys, zipfile\n"
        "data = open(sys.argv[2], 'rb').read()\n"
        "open(sys.argv[3], 'wb').write(zipfile._ZipDecrypter(os.fsencode(sys.argv[1]))(data))\n";
    const zwtest::CommandResult r =
        zwtest::Run("python3 -c " + zwtest::Quote(script) + " " + zwtest::Quote(password) + " " +
                    zwtest::Quote(Path("cipher.in")) + " " + zwtest::Quote(Path("cipher.out")));
    EXPECT_EQ(r.status, 0) << r.output;
    return testsupport::ReadFile(Path("cipher.out"));
  }

  testsupport::TempDir dir_;
};

// The entry's data as written: the encryption header (if any) and the stored or deflated
// bytes.
Bytes RawEntryData(const Bytes& archive, const CentralRecord& e) {
  const testsupport::LocalRecord l = testsupport::ParseLocal(archive, e.local_offset);
  return Bytes(archive.begin() + static_cast<std::ptrdiff_t>(l.data_offset),
               archive.begin() + static_cast<std::ptrdiff_t>(l.data_offset + e.compressed_size));
}

std::int64_t DosToUnix(std::uint16_t date, std::uint16_t time) {
  std::tm t{};
  t.tm_year = (date >> 9) + 80;
  t.tm_mon = ((date >> 5) & 0x0F) - 1;
  t.tm_mday = date & 0x1F;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 0x3F;
  t.tm_sec = (time & 0x1F) * 2;
  return timegm(&t);
}

// The modification, access and change times of a local extended-timestamp field, and the
// modification time of a central one.
struct Times {
  std::uint32_t modification = 0, access = 0, change = 0;
};
Times LocalTimes(const Bytes& extra) {
  EXPECT_EQ(extra.size(), 17u);
  if (extra.size() < 17) return {};
  EXPECT_EQ(testsupport::Get16(extra, 0), kTimestampTag);
  EXPECT_EQ(testsupport::Get16(extra, 2), 13);
  EXPECT_EQ(extra[4], 7);
  return {testsupport::Get32(extra, 5), testsupport::Get32(extra, 9),
          testsupport::Get32(extra, 13)};
}
std::uint32_t CentralModification(const Bytes& extra) {
  EXPECT_EQ(extra.size(), 9u);
  if (extra.size() < 9) return 0;
  EXPECT_EQ(testsupport::Get16(extra, 0), kTimestampTag);
  EXPECT_EQ(testsupport::Get16(extra, 2), 5);
  EXPECT_EQ(extra[4], 7);
  return testsupport::Get32(extra, 5);
}

TEST_F(IndependentChecks, CipherKnownAnswerFromThePublishedConstants) {
  // Keys start at 0x12345678, 0x23456789, 0x34567890 and take every password byte; the
  // values and the ciphertext below were computed from the format's description by a
  // separate implementation.
  const std::string password = "secret";
  zipwriter::CipherKeys keys{};
  zipwriter::InitKeys(
      keys, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  EXPECT_EQ(keys, (zipwriter::CipherKeys{0xDDA9E469u, 0x96212999u, 0xF9FC9651u}))
      << "keys after the password";
  const Bytes plain = testsupport::to_bytes("The quick brown fox jumps over the lazy dog");
  Bytes cipher = plain;
  zipwriter::EncryptBytes(keys, cipher);
  const std::array<std::uint8_t, 43> expected{
      0x9c, 0x1c, 0x38, 0xd7, 0x8a, 0xec, 0x80, 0x8a, 0x54, 0x4f, 0xd7, 0x4a, 0x7b, 0x1d, 0x55,
      0x9b, 0xea, 0xc4, 0x5a, 0xdf, 0x4a, 0xe8, 0xda, 0x9d, 0xb6, 0x3a, 0xec, 0x3b, 0xfc, 0xc4,
      0x01, 0xbd, 0x37, 0xe6, 0x9b, 0x2d, 0x86, 0x89, 0xec, 0x06, 0x4e, 0xd1, 0x90};
  EXPECT_EQ(cipher, Bytes(expected.begin(), expected.end())) << "ciphertext";
  EXPECT_EQ(PythonDecrypt(cipher, password), plain) << "Python's decrypter disagrees";

  // A longer text with every byte value, under a password with bytes above 0x7F.
  const std::string wide = "p\xE4ss w\xF6rd";
  Bytes all(20000);
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  Bytes encrypted = all;
  zipwriter::InitKeys(keys,
                      std::span(reinterpret_cast<const std::uint8_t*>(wide.data()), wide.size()));
  zipwriter::EncryptBytes(keys, encrypted);
  EXPECT_EQ(PythonDecrypt(encrypted, wide), all) << "Python's decrypter disagrees";
}

// 40,000 random bytes and a repeat of part of them: the repeat is matched against window
// bytes that earlier stored or matched output came from.
Bytes RandomThenRepeat() {
  Bytes data = testsupport::random_bytes(40000, 5);
  data.insert(data.end(), data.begin() + 15000, data.begin() + 40000);
  return data;
}

TEST_F(IndependentChecks, EncryptedEntryDecryptsToTheUnencryptedEntrysBytes) {
  struct Case {
    const char* name;  // the suffix decides stored or deflated
    Bytes data;
  };
  const std::vector<Case> cases{{"random-then-repeat.bin", RandomThenRepeat()},
                                {"text.txt", testsupport::sample_bytes(60000, 6)},
                                {"mixed.bin", testsupport::random_bytes(20000, 7)},
                                {"packed.gz", testsupport::sample_bytes(5000, 8)}};
  for (const bool memory_target : {false, true}) {
    Bytes archives[2];
    for (const bool encrypted : {false, true}) {
      const char* password = encrypted ? "pass" : nullptr;
      Bytes block(2000000);
      ZipHandle* h =
          memory_target
              ? ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), password)
              : ZipCreateFile(Path("e.zip").c_str(), password);
      ASSERT_NE(h, nullptr);
      for (const Case& c : cases) {
        ASSERT_EQ(ZipAddMemory(h, c.name, c.data.data(), static_cast<std::uint32_t>(c.data.size())),
                  ZipResult::Success);
      }
      if (memory_target) {
        void* out = nullptr;
        std::uint32_t length = 0;
        ASSERT_EQ(ZipFetchMemory(h, &out, &length), ZipResult::Success);
        archives[encrypted] = Bytes(block.begin(), block.begin() + length);
      }
      ASSERT_EQ(ZipFinish(h), ZipResult::Success);
      if (!memory_target) archives[encrypted] = testsupport::ReadFile(Path("e.zip"));
    }
    const ParsedArchive plain = testsupport::ParseArchive(archives[0]);
    const ParsedArchive secret = testsupport::ParseArchive(archives[1]);
    ASSERT_TRUE(plain.ok && secret.ok);
    ASSERT_EQ(secret.entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const CentralRecord& p = plain.entries[i];
      const CentralRecord& s = secret.entries[i];
      SCOPED_TRACE(testing::Message() << s.name << (memory_target ? " in memory" : " in a file"));
      EXPECT_EQ(s.method, p.method);
      EXPECT_EQ(s.compressed_size, p.compressed_size + kEncryptionHeader)
          << "encrypted data is not the plain data plus the 12-byte header";
      const Bytes decrypted = PythonDecrypt(RawEntryData(archives[1], s), "pass");
      ASSERT_GE(decrypted.size(), kEncryptionHeader);
      EXPECT_EQ(decrypted[kEncryptionHeader - 1], s.time >> 8)
          << "check byte is not the high byte of the MS-DOS time";
      EXPECT_TRUE(Bytes(decrypted.begin() + kEncryptionHeader, decrypted.end()) ==
                  RawEntryData(archives[0], p))
          << "decrypted data differs from the unencrypted entry's data";
      EXPECT_EQ(s.crc, testsupport::zlib_crc32(cases[i].data));
    }
  }
}

// A pipe holding `data`, its writing end closed: a source without a file status.
std::FILE* PipeHolding(const Bytes& data) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  if (write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) return nullptr;
  close(fds[1]);
  return fdopen(fds[0], "rb");
}

TEST_F(IndependentChecks, SourcesWithoutAFileStatusCarryTheCurrentTime) {
  const Bytes data = testsupport::sample_bytes(3000, 9);
  const std::int64_t before = std::time(nullptr);
  ZipHandle* h = ZipCreateFile(Path("now.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipAddMemory(h, "memory.txt", data.data(), 3000), ZipResult::Success);
  std::FILE* pipe_source = PipeHolding(data);
  ASSERT_NE(pipe_source, nullptr);
  ASSERT_EQ(ZipAddOpenFile(h, "pipe.txt", pipe_source), ZipResult::Success);
  std::fclose(pipe_source);
  ASSERT_EQ(ZipAddEmptyFolder(h, "folder"), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const std::int64_t after = std::time(nullptr);

  const Bytes archive = testsupport::ReadFile(Path("now.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 3u);
  const std::uint32_t expected_attributes[] = {0x80000000u, 0x80000000u, 0x41C00010u};
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const CentralRecord& e = a.entries[i];
    SCOPED_TRACE(e.name);
    const testsupport::LocalRecord l = testsupport::ParseLocal(archive, e.local_offset);
    // MS-DOS times keep even seconds.
    const std::int64_t dos = DosToUnix(e.date, e.time);
    EXPECT_TRUE(dos >= before - 1 && dos <= after) << "MS-DOS time " << dos << " is not now";
    EXPECT_EQ(l.date, e.date);
    EXPECT_EQ(l.time, e.time);
    const Times t = LocalTimes(l.extra);
    for (const std::uint32_t value : {t.modification, t.access, t.change}) {
      EXPECT_TRUE(value >= before && value <= after)
          << "extended-timestamp time " << value << " is not now";
    }
    EXPECT_EQ(CentralModification(e.extra), t.modification);
    EXPECT_EQ(e.external_attributes, expected_attributes[i]) << "attribute word";
  }
}

TEST_F(IndependentChecks, NamedFilesCarryTheirStatusTimesAndModes) {
  struct Case {
    const char* name;
    mode_t mode;
    std::uint32_t dos_bits;  // read-only when the owner cannot write
  };
  const Case cases[] = {{"rw.txt", 0644, 0x00},
                        {"exec.bin", 0755, 0x00},
                        {"ro.txt", 0444, 0x01},
                        {"group-writable.txt", 0464, 0x01}};
  constexpr std::size_t kFiles = std::size(cases);
  ZipHandle* h = ZipCreateFile(Path("files.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  struct stat status[kFiles];
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string path = Path(cases[i].name);
    testsupport::WriteFile(path, testsupport::sample_bytes(100 + i, 10));
    // Distinct access and modification times per file; odd seconds show that the
    // extended field keeps what the MS-DOS time rounds down.
    const std::int64_t access = 946684799 + 86400 * 1000 * i;
    const std::int64_t modification = 1276605045 + 3 * i;
    ASSERT_EQ(
        zwtest::Run("touch -a -d @" + std::to_string(access) + " " + zwtest::Quote(path) +
                    " && touch -m -d @" + std::to_string(modification) + " " + zwtest::Quote(path))
            .status,
        0);
    ASSERT_EQ(chmod(path.c_str(), cases[i].mode), 0);
    ASSERT_EQ(stat(path.c_str(), &status[i]), 0);
    ASSERT_EQ(ZipAddFile(h, cases[i].name, path.c_str()), ZipResult::Success);
  }
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const Bytes archive = testsupport::ReadFile(Path("files.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), kFiles);
  for (std::size_t i = 0; i < kFiles; ++i) {
    const CentralRecord& e = a.entries[i];
    SCOPED_TRACE(e.name);
    const struct stat& st = status[i];
    EXPECT_EQ(e.external_attributes, (std::uint32_t{st.st_mode} << 16) | cases[i].dos_bits)
        << "attribute word";
    const Times t = LocalTimes(testsupport::ParseLocal(archive, e.local_offset).extra);
    EXPECT_EQ(t.modification, static_cast<std::uint32_t>(st.st_mtime)) << "modification time";
    EXPECT_EQ(t.access, static_cast<std::uint32_t>(st.st_atime)) << "access time";
    EXPECT_EQ(t.change, static_cast<std::uint32_t>(st.st_ctime)) << "change time";
    EXPECT_EQ(CentralModification(e.extra), t.modification);
    EXPECT_EQ(DosToUnix(e.date, e.time), st.st_mtime / 2 * 2) << "MS-DOS time";
  }
}

}  // namespace
