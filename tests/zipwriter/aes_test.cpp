// AES (AE-2) encryption: the key derivation, counter mode and authentication code against
// values computed independently by the openssl command-line tool; the call's results; the
// records of AES entries as the testsupport reader checks them; 7-Zip and bsdtar decrypting
// what the writer encrypted, and refusing a wrong password and altered data; and the same
// bytes at any thread count given the same salts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/files.h"
#include "testsupport/zip_reader.h"
#include "zipwriter/aes_entry.h"
#include "zipwriter/zip_writer.h"
#include "zipwriter/zip_writer_impl.h"

namespace {

using testsupport::Bytes;
using zwtest::Quote;

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The hexadecimal digits of a tool's output as bytes; colons, spaces and anything after a
// space-separated file name are dropped.
Bytes FromHex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char c : text.substr(0, text.find(" *"))) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// PBKDF2-HMAC-SHA1 by the openssl tool.
Bytes CliPbkdf2(const std::string& password, const Bytes& salt, int iterations, int size) {
  const zwtest::CommandResult r = zwtest::Run(
      "openssl kdf -keylen " + std::to_string(size) +
      " -kdfopt digest:SHA1 -kdfopt pass:" + Quote(password) + " -kdfopt hexsalt:" + Hex(salt) +
      " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2");
  EXPECT_EQ(r.status, 0) << r.output;
  return FromHex(r.output);
}

// Salts that count up from `next`, one byte after another, across entries.
struct CountingSalts {
  std::uint8_t next = 0;
  static bool Fill(void* context, std::span<std::uint8_t> salt) {
    auto* self = static_cast<CountingSalts*>(context);
    for (std::uint8_t& b : salt)
      b = self->next++;
    return true;
  }
  zipwriter::SaltSource source() { return {Fill, this}; }
};

// A salt source that gives the bytes of a buffer.
bool FixedSalt(void* context, std::span<std::uint8_t> salt) {
  const Bytes& bytes = *static_cast<const Bytes*>(context);
  if (bytes.size() != salt.size()) return false;
  std::copy(bytes.begin(), bytes.end(), salt.begin());
  return true;
}

class AesTest : public zwtest::FolderTest {
 protected:
  void SetUp() override {
    if (!zipwriter::AesBuiltIn()) GTEST_SKIP() << "the library was built without AES";
    for (const char* tool : {"openssl", "7z", "bsdtar"})
      ASSERT_TRUE(zwtest::HaveTool(tool)) << tool << " is required (scripts/install-deps.sh)";
  }
};

// The tool itself first: RFC 6070's answers.
TEST_F(AesTest, ToolDerivesRfc6070Answers) {
  const Bytes salt = testsupport::to_bytes("salt");
  EXPECT_EQ(Hex(CliPbkdf2("password", salt, 1, 20)), "0c60c80f961f0e71f3a9b524af6012062fe037a6");
  EXPECT_EQ(Hex(CliPbkdf2("password", salt, 2, 20)), "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  EXPECT_EQ(Hex(CliPbkdf2("password", salt, 4096, 20)), "4b007901b765489abead49d926f721d065a429c1");
}

// The entry cipher, fed in pieces that split blocks anywhere, gives the verification value,
// cipher text and code that the tool computes from the same password and salt: its keys, its
// AES over the little-endian counter blocks 1, 2, ... (past 255, where the counter carries
// into its second byte) and its HMAC-SHA1 over the cipher text.
TEST_F(AesTest, EntryCipherMatchesTheTool) {
  const std::string password = "p\xC3\xA4ss w\xC3\xB6rd";
  const Bytes plain = testsupport::random_bytes(5000, 7);  // 313 blocks, the last partial
  const std::size_t pieces[] = {0, 1, 15, 16, 17, 31, 100, 2048, 0, 3, 1000, 1200, 569};
  for (const std::uint32_t bits : {128u, 192u, 256u}) {
    SCOPED_TRACE(bits);
    const std::uint32_t key = bits / 8;
    Bytes salt(bits / 16);
    for (std::size_t i = 0; i < salt.size(); ++i)
      salt[i] = static_cast<std::uint8_t>(0xA0 + i * 7);
    const Bytes keys = CliPbkdf2(password, salt, 1000, static_cast<int>(2 * key + 2));
    ASSERT_EQ(keys.size(), 2 * key + 2);

    const std::unique_ptr<zipwriter::EntryCipher> cipher =
        zipwriter::MakeAesCipher(bits, {FixedSalt, &salt});
    ASSERT_NE(cipher, nullptr);
    ASSERT_EQ(cipher->header_size(), salt.size() + 2);
    ASSERT_EQ(cipher->trailer_size(), 10u);
    ASSERT_EQ(cipher->Begin(testsupport::to_bytes(password), 0), ZipResult::Success);
    Bytes want_header = salt;
    want_header.push_back(keys[2 * key]);  // the verification value
    want_header.push_back(keys[2 * key + 1]);
    EXPECT_TRUE(Bytes(cipher->header().begin(), cipher->header().end()) == want_header);
    Bytes cipher_text(plain.size());
    std::size_t at = 0;
    for (const std::size_t n : pieces) {
      ASSERT_EQ(
          cipher->Encrypt(std::span(plain).subspan(at, n), std::span(cipher_text).subspan(at, n)),
          ZipResult::Success);
      at += n;
    }
    ASSERT_EQ(at, plain.size());
    std::array<std::uint8_t, 10> code{};
    ASSERT_EQ(cipher->Finish(code), ZipResult::Success);

    Bytes counters;
    for (std::uint32_t block = 1; block <= (plain.size() + 15) / 16; ++block) {
      Bytes counter(16, 0);
      counter[0] = static_cast<std::uint8_t>(block);
      counter[1] = static_cast<std::uint8_t>(block >> 8);
      counters.insert(counters.end(), counter.begin(), counter.end());
    }
    testsupport::WriteFile(Path("counters"), counters);
    const zwtest::CommandResult aes = zwtest::Run(
        "openssl enc -aes-" + std::to_string(bits) + "-ecb -nopad -K " +
        Hex(std::span(keys).first(key)) + " -in " + Path("counters") + " -out " + Path("stream"));
    ASSERT_EQ(aes.status, 0) << aes.output;
    const Bytes stream = testsupport::ReadFile(Path("stream"));
    ASSERT_EQ(stream.size(), counters.size());
    Bytes expected(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
      expected[i] = plain[i] ^ stream[i];
    EXPECT_TRUE(cipher_text == expected);

    testsupport::WriteFile(Path("cipher"), cipher_text);
    const zwtest::CommandResult mac = zwtest::Run(
        "openssl dgst -sha1 -r -mac HMAC -macopt hexkey:" + Hex(std::span(keys).subspan(key, key)) +
        " " + Path("cipher"));
    ASSERT_EQ(mac.status, 0) << mac.output;
    EXPECT_EQ(Hex(code), Hex(FromHex(mac.output)).substr(0, 20));
  }
}

TEST(AesCall, Results) {
  std::vector<std::uint8_t> block(1 << 16);
  auto create = [&](const char* password) {
    return ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), password);
  };
  auto check = [](ZipHandle* h, std::uint32_t bits, ZipResult want) {
    const ZipResult r = ZipSetAesEncryption(h, bits);
    EXPECT_EQ(r, want) << bits;
    EXPECT_EQ(LastZipResult, r);
  };
  check(nullptr, 256, ZipResult::BadArguments);
  ZipHandle foreign{1, nullptr};
  check(&foreign, 256, ZipResult::WrongHandleKind);

  // Without AES built in, every call refuses as a key size it does not know.
  const ZipResult valid = zipwriter::AesBuiltIn() ? ZipResult::Success : ZipResult::BadArguments;
  ZipHandle* h = create("pw");
  for (const std::uint32_t bits : {0u, 64u, 127u, 255u, 257u, 512u, 0xFFFFFFFFu})
    check(h, bits, ZipResult::BadArguments);
  check(h, 128, valid);
  check(h, 192, valid);
  check(h, 256, valid);  // the last call before the first add decides
  const std::uint8_t data[] = {1, 2, 3};
  ASSERT_EQ(ZipAddMemory(h, "a.txt", data, 3), ZipResult::Success);
  check(h, 256, zipwriter::AesBuiltIn() ? ZipResult::CannotChangeMind : ZipResult::BadArguments);
  check(h, 100, ZipResult::BadArguments);
  ASSERT_EQ(ZipFetchMemory(h, nullptr, nullptr), ZipResult::Success);
  check(h, 256, ZipResult::AlreadyFinished);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  // A writer without a password, or with an empty one, has nothing to derive keys from.
  for (const char* password : {static_cast<const char*>(nullptr), ""}) {
    h = create(password);
    check(h, 256, ZipResult::BadArguments);
    ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  }
  // A failed add that wrote nothing leaves the choice open.
  h = create("pw");
  ASSERT_EQ(ZipAddMemory(h, "", data, 3), ZipResult::BadArguments);
  check(h, 256, valid);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
}

// An AES entry whose salt cannot be had is a ReadError, the code zip_writer.h gives it. It
// leaves no trace: the next add, with a salt, is the archive's first entry.
TEST(AesCall, EntryWithoutASaltIsAReadErrorAndLeavesNoTrace) {
  if (!zipwriter::AesBuiltIn()) GTEST_SKIP() << "the library was built without AES";
  struct FailingOnce {
    bool failed = false;
    static bool Fill(void* context, std::span<std::uint8_t> salt) {
      auto* self = static_cast<FailingOnce*>(context);
      if (!self->failed) {
        self->failed = true;
        return false;
      }
      std::fill(salt.begin(), salt.end(), 0x5A);
      return true;
    }
  } salts;
  std::vector<std::uint8_t> block(1 << 16);
  ZipHandle* h = ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), "pw");
  ASSERT_NE(h, nullptr);
  h->writer->SetSaltSource({FailingOnce::Fill, &salts});
  ASSERT_EQ(ZipSetAesEncryption(h, 128), ZipResult::Success);
  const std::uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(ZipAddMemory(h, "a.txt", data, 3), ZipResult::ReadError)
      << "an AES entry without a salt must fail with ReadError (zip_writer.h)";
  EXPECT_EQ(ZipAddMemory(h, "b.txt", data, 3), ZipResult::Success);
  std::uint32_t length = 0;
  ASSERT_EQ(ZipFetchMemory(h, nullptr, &length), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const Bytes archive(block.begin(), block.begin() + length);
  const testsupport::ParsedArchive parsed = testsupport::ParseArchive(archive);
  ASSERT_TRUE(parsed.ok);
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].name, "b.txt");
  EXPECT_EQ(parsed.entries[0].local_offset, 0u) << "the failed entry left bytes behind";
  std::vector<testsupport::ReadEntry> read;
  std::string why;
  ASSERT_TRUE(testsupport::ReadArchive(archive, "pw", read, why)) << why;
  EXPECT_TRUE(read.at(0).data == Bytes(data, data + 3));
}

// An archive of AES entries of every kind: the testsupport reader checks every field, the
// salts are the injected ones, and 7-Zip and bsdtar extract every entry byte for byte.
TEST_F(AesTest, ReadersDecryptEveryKindOfEntry) {
  struct Item {
    std::string name;
    Bytes data;
  };
  const std::vector<Item> items = {
      {"stored.zip", testsupport::random_bytes(70000, 1)},
      {"text.txt", testsupport::text_bytes(200000, 2)},
      {"empty.txt", {}},
      {"empty.gz", {}},
      {"tiny.plist", testsupport::to_bytes("x")},
      {"large.bin", testsupport::sample_bytes(3 << 20, 3)},
      {"large.gz", testsupport::random_bytes(2 << 20, 4)},
  };
  const std::string password = "s3cret pass";
  for (const std::uint32_t bits : {128u, 192u, 256u}) {
    SCOPED_TRACE(bits);
    const std::string archive = Path("aes" + std::to_string(bits) + ".zip");
    CountingSalts salts{static_cast<std::uint8_t>(bits)};
    const std::uint8_t first_salt = salts.next;
    ZipHandle* h = ZipCreateFile(archive.c_str(), password.c_str());
    ASSERT_NE(h, nullptr);
    h->writer->SetSaltSource(salts.source());
    ASSERT_EQ(ZipSetAesEncryption(h, bits), ZipResult::Success);
    for (const Item& item : items) {
      const std::string path = MakeFile("src_" + item.name, item.data);
      ASSERT_EQ(ZipAddFile(h, item.name.c_str(), path.c_str()), ZipResult::Success) << item.name;
    }
    ASSERT_EQ(ZipAddEmptyFolder(h, "folder"), ZipResult::Success);
    ASSERT_EQ(ZipFinish(h), ZipResult::Success);

    const Bytes bytes = testsupport::ReadFile(archive);
    std::vector<testsupport::ReadEntry> read;
    std::string why;
    ASSERT_TRUE(testsupport::ReadArchive(bytes, password, read, why)) << why;
    ASSERT_EQ(read.size(), items.size() + 1);
    const testsupport::ParsedArchive parsed = testsupport::ParseArchive(bytes);
    const std::uint32_t salt_size = bits / 16;
    const std::uint8_t strength = static_cast<std::uint8_t>(bits / 64 - 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(items[i].name);
      const testsupport::CentralRecord& c = parsed.entries[i];
      const bool stored = items[i].name.ends_with(".zip") || items[i].name.ends_with(".gz");
      EXPECT_TRUE(read[i].data == items[i].data);
      EXPECT_EQ(read[i].aes_strength, strength);
      EXPECT_EQ(read[i].method, stored ? 0 : 8);
      EXPECT_EQ(c.method, 99);
      EXPECT_EQ(c.flags, 0x0009);
      EXPECT_EQ(c.crc, 0u);
      EXPECT_EQ(c.version_needed, 51);
      EXPECT_EQ(c.uncompressed_size, items[i].data.size());
      if (stored) {
        EXPECT_EQ(c.compressed_size, items[i].data.size() + salt_size + 2 + 10);
      }
      const Bytes want_extra = {
          0x01, 0x99, 7, 0, 2, 0, 'A', 'E', strength, static_cast<std::uint8_t>(stored ? 0 : 8), 0};
      EXPECT_TRUE(Bytes(c.extra.end() - 11, c.extra.end()) == want_extra) << Hex(c.extra);
      // Each entry's salt is the next one drawn, in the order of the adds.
      const Bytes data = testsupport::EntryBytes(bytes, c);
      for (std::uint32_t k = 0; k < salt_size; ++k)
        EXPECT_EQ(data[k], static_cast<std::uint8_t>(first_salt + i * salt_size + k));
    }
    EXPECT_EQ(parsed.entries.back().method, 0);  // the folder is not encrypted
    EXPECT_EQ(read.back().aes_strength, 0);

    const std::string seven = Path("7z" + std::to_string(bits));
    const std::string tar = Path("tar" + std::to_string(bits));
    ASSERT_EQ(zwtest::Run("mkdir -p " + tar).status, 0);
    const zwtest::CommandResult x7 =
        zwtest::Run("7z x -y -p" + Quote(password) + " -o" + Quote(seven) + " " + Quote(archive));
    EXPECT_EQ(x7.status, 0) << x7.output.substr(0, 2000);
    const zwtest::CommandResult xt = zwtest::Run("bsdtar -x --passphrase " + Quote(password) +
                                                 " -C " + Quote(tar) + " -f " + Quote(archive));
    EXPECT_EQ(xt.status, 0) << xt.output.substr(0, 2000);
    for (const Item& item : items) {
      EXPECT_TRUE(testsupport::ReadFile(seven + "/" + item.name) == item.data)
          << "7z: " << item.name;
      EXPECT_TRUE(testsupport::ReadFile(tar + "/" + item.name) == item.data)
          << "bsdtar: " << item.name;
    }
  }
}

// A wrong password fails the verification value; a flipped byte of a stored entry's cipher
// text (whose CRC is 0, so only the code can tell) fails the authentication code.
TEST_F(AesTest, WrongPasswordAndAlteredDataAreRefused) {
  const Bytes data = testsupport::text_bytes(50000, 9);
  const std::string archive = Path("a.zip");
  ZipHandle* h = ZipCreateFile(archive.c_str(), "right");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipSetAesEncryption(h, 256), ZipResult::Success);
  const std::string source = MakeFile("src", data);
  ASSERT_EQ(ZipAddFile(h, "data.gz", source.c_str()), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const Bytes good = testsupport::ReadFile(archive);
  ASSERT_EQ(zwtest::Run("7z t -pright " + archive).status, 0);
  ASSERT_EQ(zwtest::Run("bsdtar -xOf " + archive + " --passphrase right").output,
            std::string(data.begin(), data.end()));

  std::vector<testsupport::ReadEntry> read;
  std::string why;
  EXPECT_FALSE(testsupport::ReadArchive(good, "wrong", read, why));
  EXPECT_NE(why.find("verification"), std::string::npos) << why;
  // Each reader says why: the verification value, or the code (7-Zip calls it the CRC).
  // bsdtar runs in a subshell, so that its messages are kept while its output is dropped.
  const zwtest::CommandResult w7 = zwtest::Run("7z t -pwrong " + archive);
  EXPECT_NE(w7.status, 0);
  EXPECT_NE(w7.output.find("Wrong password"), std::string::npos) << w7.output;
  const zwtest::CommandResult wt =
      zwtest::Run("(bsdtar -xOf " + archive + " --passphrase wrong >/dev/null)");
  EXPECT_NE(wt.status, 0);
  EXPECT_NE(wt.output.find("Incorrect passphrase"), std::string::npos) << wt.output;

  Bytes altered = good;
  const testsupport::LocalRecord local = testsupport::ParseLocal(good, 0);
  altered[local.data_offset + 16 + 2 + 20000] ^= 0x01;
  const std::string bad = Path("bad.zip");
  testsupport::WriteFile(bad, altered);
  EXPECT_FALSE(testsupport::ReadArchive(altered, "right", read, why));
  EXPECT_NE(why.find("authentication"), std::string::npos) << why;
  const zwtest::CommandResult t7 = zwtest::Run("7z t -pright " + bad);
  EXPECT_NE(t7.status, 0) << t7.output;
  EXPECT_NE(t7.output.find("CRC Failed in encrypted file"), std::string::npos) << t7.output;
  const zwtest::CommandResult bt =
      zwtest::Run("(bsdtar -xOf " + bad + " --passphrase right >/dev/null)");
  EXPECT_NE(bt.status, 0);
  EXPECT_NE(bt.output.find("bad Authentication code"), std::string::npos) << bt.output;
}

// The same files with the same salts make the same archive at one thread and at three:
// small files compressed ahead, and one of 1.5 MiB compressed in chunks, all encrypted as
// they are written.
TEST_F(AesTest, SameBytesAtAnyThreadCount) {
  std::vector<std::pair<std::string, std::string>> files;  // entry name, path
  for (int i = 0; i < 12; ++i) {
    std::string name = std::to_string(i);
    name.append(i % 4 == 3 ? ".gz" : ".txt");
    const Bytes data = i % 4 == 3 ? testsupport::random_bytes(3000 + i * 1000, i)
                                  : testsupport::text_bytes(5000 + i * 7000, i);
    files.emplace_back(name, MakeFile(name, data));
  }
  files.emplace_back("big.bin", MakeFile("big.bin", testsupport::sample_bytes(3 << 19, 5)));
  // Files whose status changed in the last two seconds are not compressed ahead. Each is
  // read once, so that its access time (which the archive holds) settles.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (const auto& f : files)
    testsupport::ReadFile(f.second);

  auto write = [&](std::uint32_t threads, std::uint64_t* prepared, std::uint64_t* chunked) {
    std::string file = std::to_string(threads);
    file.append(".zip");
    const std::string archive = Path(file);
    CountingSalts salts;
    ZipHandle* h = ZipCreateFile(archive.c_str(), "pw");
    EXPECT_NE(h, nullptr);
    h->writer->SetSaltSource(salts.source());
    EXPECT_EQ(ZipSetThreads(h, threads), ZipResult::Success);
    EXPECT_EQ(ZipSetAesEncryption(h, 256), ZipResult::Success);
    for (const auto& f : files)
      EXPECT_EQ(ZipPrepareFile(h, f.first.c_str(), f.second.c_str()), ZipResult::Success);
    for (const auto& f : files)
      EXPECT_EQ(ZipAddFile(h, f.first.c_str(), f.second.c_str()), ZipResult::Success);
    *prepared = h->writer->prepared_entries_written();
    *chunked = h->writer->chunked_entries_written();
    EXPECT_EQ(ZipFinish(h), ZipResult::Success);
    return testsupport::ReadFile(archive);
  };
  std::uint64_t prepared = 0, chunked = 0;
  const Bytes one = write(1, &prepared, &chunked);
  const Bytes three = write(3, &prepared, &chunked);
  EXPECT_GT(prepared, 0u);
  EXPECT_EQ(chunked, 1u);
  EXPECT_TRUE(one == three);
  std::vector<testsupport::ReadEntry> read;
  std::string why;
  ASSERT_TRUE(testsupport::ReadArchive(three, "pw", read, why)) << why;
  ASSERT_EQ(read.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(read[i].data == testsupport::ReadFile(files[i].second)) << files[i].first;
}

}  // namespace
