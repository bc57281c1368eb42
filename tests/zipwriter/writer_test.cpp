// The writer's behaviour through its public API: results and LastZipResult, names, methods
// and flags, folder entries, memory targets, the two ways sizes reach the archive, stream
// targets and sources, and encryption. Archives are examined with an independent parser and
// their deflated data with zlib.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/zip_reader.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/cipher.h"
#include "zipwriter/zip_writer.h"
#include "zipwriter/zip_writer_impl.h"

namespace {

using testsupport::Bytes;
using testsupport::CentralRecord;
using testsupport::ParsedArchive;

class WriterTest : public zwtest::FolderTest {};

// Checks an entry's data against the source bytes: deflated data must inflate with zlib,
// and the CRC must be zlib's.
void ExpectEntryHolds(const Bytes& archive, const CentralRecord& e, const Bytes& source) {
  const Bytes data = testsupport::EntryBytes(archive, e);
  EXPECT_EQ(e.crc, testsupport::zlib_crc32(source)) << e.name;
  EXPECT_EQ(e.uncompressed_size, source.size()) << e.name;
  if (e.method == 8) {
    const auto inflated = testsupport::raw_inflate(data);
    ASSERT_TRUE(inflated.has_value()) << e.name;
    EXPECT_EQ(*inflated, source) << e.name;
  } else {
    EXPECT_EQ(data, source) << e.name;
  }
}

// Adds an entry of each kind of source but the named file: "stream.txt", the file at
// `stream_path` as an open stream; "block.bin" from memory; "piped.txt", `piped` read from a
// pipe; and the empty folder "folder".
void AddSourcesWithoutNames(ZipHandle* h, const std::string& stream_path, const Bytes& block,
                            const Bytes& piped) {
  std::FILE* stream = std::fopen(stream_path.c_str(), "rb");
  EXPECT_EQ(ZipAddOpenFile(h, "stream.txt", stream), ZipResult::Success);
  std::fclose(stream);
  EXPECT_EQ(ZipAddMemory(h, "block.bin", block.data(), static_cast<std::uint32_t>(block.size())),
            ZipResult::Success);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  close(fds[1]);
  std::FILE* pipe_stream = fdopen(fds[0], "rb");
  EXPECT_EQ(ZipAddOpenFile(h, "piped.txt", pipe_stream), ZipResult::Success);
  std::fclose(pipe_stream);
  EXPECT_EQ(ZipAddEmptyFolder(h, "folder"), ZipResult::Success);
}

TEST_F(WriterTest, EmptyArchiveIsTheEndRecordAlone) {
  ZipHandle* h = ZipCreateFile(Path("e.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(ZipIsWriterHandle(h));
  EXPECT_EQ(ZipFinish(h), ZipResult::Success);
  EXPECT_EQ(LastZipResult, ZipResult::Success);
  const Bytes bytes = testsupport::ReadFile(Path("e.zip"));
  const Bytes expected = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
}

TEST_F(WriterTest, CreateFileFollowsALinkAndCreateNewFileTakesOnlyAFreeName) {
  namespace fs = std::filesystem;
  const std::string source = MakeFile("src.txt", testsupport::text_bytes(20000, 3));
  auto write_archive = [&](ZipHandle* h) {
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ZipAddFile(h, "src.txt", source.c_str()), ZipResult::Success);
    EXPECT_EQ(ZipFinish(h), ZipResult::Success);
  };
  // Create-or-truncate, as fopen "wb": through a link, into the file it leads to.
  MakeFile("target", Bytes(50000, 'x'));
  fs::create_symlink(Path("target"), Path("link.zip"));
  write_archive(ZipCreateFile(Path("link.zip").c_str(), nullptr));
  EXPECT_TRUE(fs::is_symlink(Path("link.zip")));
  const Bytes through_link = testsupport::ReadFile(Path("target"));

  // A new file: the same bytes (the header rewritten in place), on a free name only.
  write_archive(ZipCreateNewFile(Path("new.zip").c_str(), nullptr));
  EXPECT_EQ(testsupport::ReadFile(Path("new.zip")), through_link);
  fs::create_symlink(Path("missing"), Path("dangling.zip"));
  fs::create_directory(Path("folder.zip"));
  for (const char* taken : {"target", "link.zip", "dangling.zip", "folder.zip", "new.zip"}) {
    LastZipResult = ZipResult::Success;
    EXPECT_EQ(ZipCreateNewFile(Path(taken).c_str(), nullptr), nullptr) << taken;
    EXPECT_EQ(LastZipResult, ZipResult::CannotOpen) << taken;
  }
  EXPECT_EQ(testsupport::ReadFile(Path("target")), through_link);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("missing")))) << "a dangling link was followed";
}

TEST_F(WriterTest, HandleChecks) {
  ZipHandle reader{1, nullptr};
  struct Case {
    ZipHandle* handle;
    ZipResult expected;
  };
  for (const Case& c :
       {Case{nullptr, ZipResult::BadArguments}, Case{&reader, ZipResult::WrongHandleKind}}) {
    char name[] = "n";
    const std::uint8_t block[1] = {1};
    EXPECT_EQ(ZipAddEntry(c.handle, name, nullptr, 0, SourceKind::Folder), c.expected);
    EXPECT_EQ(ZipAddFile(c.handle, "n", "/etc/hostname"), c.expected);
    EXPECT_EQ(ZipAddMemory(c.handle, "n", block, 1), c.expected);
    EXPECT_EQ(ZipAddOpenFile(c.handle, "n", stdin), c.expected);
    EXPECT_EQ(ZipAddOpenFileSized(c.handle, "n", stdin, 3), c.expected);
    LastZipResult = ZipResult::Success;
    EXPECT_EQ(ZipAddEmptyFolder(c.handle, "n"), c.expected);
    EXPECT_EQ(LastZipResult, c.expected);
    LastZipResult = ZipResult::Success;
    EXPECT_EQ(ZipFinish(c.handle), c.expected);
    EXPECT_EQ(LastZipResult, c.expected);
    EXPECT_FALSE(ZipIsWriterHandle(c.handle));
  }
  // The foreign handle is left alone.
  EXPECT_EQ(reader.tag, 1);

  // A missing handle clears the outputs; a foreign one leaves them untouched.
  void* block = &reader;
  std::uint32_t length = 7;
  EXPECT_EQ(ZipFetchMemory(nullptr, &block, &length), ZipResult::BadArguments);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(ZipFetchMemory(nullptr, nullptr, nullptr), ZipResult::BadArguments);
  block = &reader;
  length = 7;
  EXPECT_EQ(ZipFetchMemory(&reader, &block, &length), ZipResult::WrongHandleKind);
  EXPECT_EQ(LastZipResult, ZipResult::WrongHandleKind);
  EXPECT_EQ(block, &reader);
  EXPECT_EQ(length, 7u);
}

TEST_F(WriterTest, CreateFailures) {
  std::uint8_t block[100];
  struct Case {
    const char* what;
    void* target;
    std::uint32_t length;
    SourceKind kind;
    ZipResult expected;
  };
  const std::string missing = Path("no/such/dir/a.zip");
  const Case cases[] = {
      {"memory of length 0", block, 0, SourceKind::MemoryBlock, ZipResult::MemoryTooSmall},
      {"no block, length 0", nullptr, 0, SourceKind::MemoryBlock, ZipResult::MemoryTooSmall},
      {"no block", nullptr, 100, SourceKind::MemoryBlock, ZipResult::BadArguments},
      {"folder kind", block, 100, SourceKind::Folder, ZipResult::BadArguments},
      {"unknown kind", block, 100, static_cast<SourceKind>(9), ZipResult::BadArguments},
      {"uncreatable file", const_cast<char*>(missing.c_str()), 0, SourceKind::FileName,
       ZipResult::CannotOpen},
      {"no path", nullptr, 0, SourceKind::FileName, ZipResult::BadArguments},
      {"no stream", nullptr, 0, SourceKind::OpenFile, ZipResult::BadArguments},
  };
  for (const Case& c : cases) {
    LastZipResult = ZipResult::Success;
    EXPECT_EQ(ZipCreate(c.target, c.length, c.kind, "pw"), nullptr) << c.what;
    EXPECT_EQ(LastZipResult, c.expected) << c.what;
  }
  EXPECT_EQ(ZipCreateInMemory(block, 0, nullptr), nullptr);
  EXPECT_EQ(LastZipResult, ZipResult::MemoryTooSmall);
  EXPECT_EQ(ZipCreateOnHandle(nullptr, nullptr), nullptr);
  EXPECT_EQ(LastZipResult, ZipResult::BadArguments);
}

TEST_F(WriterTest, FailedAddsWriteNothingAndLeaveTheWriterUsable) {
  ZipHandle* h = ZipCreateFile(Path("a.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  const std::uint8_t block[4] = {1, 2, 3, 4};
  char name[] = "n";
  struct Case {
    const char* what;
    ZipResult result;
  };
  const Case cases[] = {
      {"empty name", ZipAddMemory(h, "", block, 4)},
      {"no name", ZipAddMemory(h, nullptr, block, 4)},
      {"no path", ZipAddFile(h, "n", nullptr)},
      {"missing file", ZipAddFile(h, "n", Path("absent").c_str())},
      {"no stream", ZipAddOpenFile(h, "n", nullptr)},
      {"no block", ZipAddMemory(h, "n", nullptr, 4)},
      {"empty block", ZipAddMemory(h, "n", block, 0)},
      {"kind 0",
       ZipAddEntry(h, name, const_cast<std::uint8_t*>(block), 4, static_cast<SourceKind>(0))},
      {"kind 5",
       ZipAddEntry(h, name, const_cast<std::uint8_t*>(block), 4, static_cast<SourceKind>(5))},
  };
  const ZipResult expected[] = {
      ZipResult::BadArguments, ZipResult::BadArguments, ZipResult::BadArguments,
      ZipResult::CannotOpen,   ZipResult::BadArguments, ZipResult::BadArguments,
      ZipResult::BadArguments, ZipResult::BadArguments, ZipResult::BadArguments,
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].result, expected[i]) << cases[i].what;
  }
  EXPECT_EQ(ZipAddMemory(h, "", block, 4), ZipResult::BadArguments);
  EXPECT_EQ(LastZipResult, ZipResult::BadArguments);
  EXPECT_EQ(ZipAddMemory(h, "ok.bin", block, 4), ZipResult::Success);
  EXPECT_EQ(LastZipResult, ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  const Bytes archive = testsupport::ReadFile(Path("a.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].name, "ok.bin");
  EXPECT_EQ(a.entries[0].local_offset, 0u);  // nothing was written before it
}

TEST_F(WriterTest, NamesAndFolders) {
  ZipHandle* h = ZipCreateFile(Path("n.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  const std::string long_name(2000, 'x');
  const std::string folder_1023(1023, 'f');
  const Bytes content = testsupport::to_bytes("hello");
  struct Case {
    std::string given;
    bool folder;
    std::string stored;
  };
  const Case cases[] = {
      {"dir\\sub\\f.txt", false, "dir/sub/f.txt"},
      {long_name, false, long_name.substr(0, 1023)},
      {"\x95\x5C.txt", false, "\x95/.txt"},  // 0x5C as the second byte of a double-byte char
      {"a\\b", true, "a/b/"},
      {"a/", true, "a/"},
      {folder_1023, true, folder_1023 + "/"},  // a stored name may reach 1024 bytes
  };
  for (const Case& c : cases) {
    const ZipResult r = c.folder ? ZipAddEmptyFolder(h, c.given.c_str())
                                 : ZipAddMemory(h, c.given.c_str(), content.data(), 5);
    EXPECT_EQ(r, ZipResult::Success) << c.stored;
  }
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  const Bytes archive = testsupport::ReadFile(Path("n.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), std::size(cases));
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const CentralRecord& e = a.entries[i];
    EXPECT_EQ(e.name, cases[i].stored);
    EXPECT_EQ(testsupport::ParseLocal(archive, e.local_offset).name, cases[i].stored);
    if (cases[i].folder) {
      EXPECT_EQ(e.method, 0);
      EXPECT_EQ(e.flags, 0);
      EXPECT_EQ(testsupport::ParseLocal(archive, e.local_offset).flags, 0);
      EXPECT_EQ(e.crc, 0u);
      EXPECT_EQ(e.compressed_size, 0u);
      EXPECT_EQ(e.uncompressed_size, 0u);
      EXPECT_EQ(e.external_attributes, 0x41C00010u);
    } else {
      ExpectEntryHolds(archive, e, content);
    }
  }
  // A folder has no data: the next record follows its header directly.
  const auto& folder = a.entries[3];
  EXPECT_EQ(a.entries[4].local_offset, folder.local_offset + 30 + 4 + 17);
}

// The directory keeps its copies of the names in blocks of 64 KiB: full-length names fill the
// first to 1023 bytes short of its end, where a folder's 1024-byte stored name must not go,
// and more follow it. Every central name must be its entry's, as the local header has it.
TEST_F(WriterTest, FullLengthNamesAcrossTheDirectorysNameBlocks) {
  auto name_of = [](std::size_t i, std::size_t length) {
    std::string name = std::to_string(i) + "-";
    name.resize(length, static_cast<char>('a' + i % 26));
    return name;
  };
  struct Added {
    std::string stored;
    bool folder;
  };
  std::vector<Added> added;
  for (std::size_t i = 0; i < 63; ++i)
    added.push_back({name_of(i, 1023), false});
  added.push_back({name_of(63, 64), false});  // 63 * 1023 + 64 = 65536 - 1023
  for (std::size_t i = 64; i < 130; ++i) {
    const bool folder = i % 2 == 0;
    added.push_back({name_of(i, 1023) + (folder ? "/" : ""), folder});
  }
  ZipHandle* h = ZipCreateFile(Path("long.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  const Bytes content = testsupport::to_bytes("x");
  for (const Added& a : added) {
    const std::string given = a.stored.substr(0, 1023);
    const ZipResult r = a.folder ? ZipAddEmptyFolder(h, given.c_str())
                                 : ZipAddMemory(h, given.c_str(), content.data(), 1);
    ASSERT_EQ(r, ZipResult::Success) << a.stored.size();
  }
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  const Bytes archive = testsupport::ReadFile(Path("long.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.entries[i].name, added[i].stored);
    EXPECT_EQ(testsupport::ParseLocal(archive, a.entries[i].local_offset).name, added[i].stored);
  }
}

TEST_F(WriterTest, RecordFieldsOfAPatchedArchive) {
  // What the command writes: a file target, files added by name, no password.
  const Bytes plist = testsupport::sample_bytes(1000, 3);
  const std::string src = MakeFile("Info.plist", plist);
  const Bytes noise = testsupport::random_bytes(3000, 4);
  const std::string gz = MakeFile("x.gz", noise);
  ZipHandle* h = ZipCreateFile(Path("c.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipAddFile(h, "Foo.app/Info.plist", src.c_str()), ZipResult::Success);
  ASSERT_EQ(ZipAddFile(h, "Foo.app/x.gz", gz.c_str()), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  const Bytes archive = testsupport::ReadFile(Path("c.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries_on_disk, 2);

  const CentralRecord& d = a.entries[0];
  const testsupport::LocalRecord l = testsupport::ParseLocal(archive, 0);
  EXPECT_EQ(archive.at(26), 18);  // name length
  EXPECT_EQ(archive.at(28), 17);  // extra length
  EXPECT_EQ(l.flags, 2);
  EXPECT_EQ(l.method, 8);
  EXPECT_EQ(l.version_needed, 20);
  EXPECT_EQ(l.crc, d.crc);  // rewritten in place with the final values
  EXPECT_EQ(l.compressed_size, d.compressed_size);
  EXPECT_EQ(l.uncompressed_size, 1000u);
  EXPECT_EQ(d.flags, 2);
  EXPECT_EQ(d.made_by, 0x0B17);
  EXPECT_EQ(d.version_needed, 20);
  EXPECT_EQ(d.extra.size(), 9u);
  EXPECT_EQ(d.comment_length, 0);
  EXPECT_EQ(d.disk_start, 0);
  EXPECT_EQ(d.internal_attributes, 0);
  EXPECT_EQ(d.local_offset, 0u);
  EXPECT_EQ(d.time, l.time);
  EXPECT_EQ(d.date, l.date);
  ExpectEntryHolds(archive, d, plist);
  // The central extra is the first nine bytes of the local one with size 5.
  Bytes central_from_local(l.extra.begin(), l.extra.begin() + 9);
  central_from_local[2] = 5;
  EXPECT_EQ(d.extra, central_from_local);
  EXPECT_EQ(l.extra[4], 7);

  // No data descriptor: the second header follows the first entry's data directly.
  const CentralRecord& s = a.entries[1];
  EXPECT_EQ(s.local_offset, 30 + 17 + 18 + d.compressed_size);
  EXPECT_EQ(s.method, 0);
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(testsupport::ParseLocal(archive, s.local_offset).flags, 0);
  ExpectEntryHolds(archive, s, noise);
  EXPECT_EQ(a.directory_offset, s.local_offset + 30 + 12 + 17 + s.compressed_size);
}

TEST_F(WriterTest, FilesByNameAreReadWholeWhateverTheirStatusSays) {
  // A file is read in blocks of the window's size and its end is taken from a short read
  // that meets the size its status gave; sizes around the block edges, and a pseudo-file
  // whose status says 0 but which holds text, must all arrive whole.
  const std::size_t sizes[] = {1, 4095, 65535, 65536, 65537, 131072, 200001};
  ZipHandle* h = ZipCreateFile(Path("r.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<Bytes> contents;
  for (const std::size_t size : sizes) {
    contents.push_back(testsupport::sample_bytes(size, static_cast<std::uint32_t>(size)));
    std::string name = "f";
    name += std::to_string(size);
    ASSERT_EQ(ZipAddFile(h, name.c_str(), MakeFile(name, contents.back()).c_str()),
              ZipResult::Success);
  }
  contents.push_back(testsupport::ReadFile("/proc/self/mountinfo"));
  ASSERT_GT(contents.back().size(), 0u);
  ASSERT_EQ(ZipAddFile(h, "mountinfo", "/proc/self/mountinfo"), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  const Bytes archive = testsupport::ReadFile(Path("r.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(a.entries[i].name);
    ExpectEntryHolds(archive, a.entries[i], contents[i]);
  }
}

TEST_F(WriterTest, SuffixRuleAndMethods) {
  const Bytes data = testsupport::sample_bytes(5000, 9);
  ZipHandle* h = ZipCreateFile(Path("m.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  struct Case {
    const char* name;
    std::uint16_t method;
  };
  const Case cases[] = {{"x.tar.gz", 0}, {"X.ZIP", 0},        {"A.Z", 0},
                        {"a.z", 0},      {".zip", 0},         {"x.zip.bak", 8},
                        {"README", 8},   {"dir.zip/file", 8}, {"x.7z", 8}};
  for (const Case& c : cases)
    ASSERT_EQ(ZipAddMemory(h, c.name, data.data(), 5000), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const Bytes archive = testsupport::ReadFile(Path("m.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(a.entries[i].method, cases[i].method) << cases[i].name;
    EXPECT_EQ(a.entries[i].flags, cases[i].method == 8 ? 2 : 0) << cases[i].name;
    EXPECT_EQ(a.entries[i].external_attributes, 0x80000000u);
    ExpectEntryHolds(archive, a.entries[i], data);
  }
}

TEST_F(WriterTest, FetchMemoryOnAMemoryTarget) {
  Bytes block(4096, 0xEE);
  ZipHandle* h = ZipCreateInMemory(block.data(), 4096, nullptr);
  ASSERT_NE(h, nullptr);
  const Bytes data = testsupport::sample_bytes(700, 1);
  ASSERT_EQ(ZipAddMemory(h, "a.txt", data.data(), 700), ZipResult::Success);
  void* out = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(ZipFetchMemory(h, &out, &length), ZipResult::Success);
  EXPECT_EQ(LastZipResult, ZipResult::Success);
  EXPECT_EQ(out, block.data());
  const Bytes archive(block.begin(), block.begin() + length);
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 1u);
  ExpectEntryHolds(archive, a.entries[0], data);
  EXPECT_EQ(block[length], 0xEE);

  // A second call writes nothing more; adds are refused; the writer still needs finishing.
  void* again = nullptr;
  std::uint32_t again_length = 0;
  EXPECT_EQ(ZipFetchMemory(h, &again, &again_length), ZipResult::Success);
  EXPECT_EQ(again, block.data());
  EXPECT_EQ(again_length, length);
  EXPECT_EQ(ZipFetchMemory(h, nullptr, nullptr), ZipResult::Success);
  EXPECT_EQ(ZipAddMemory(h, "b", data.data(), 1), ZipResult::AlreadyFinished);
  EXPECT_EQ(ZipAddEmptyFolder(h, "d"), ZipResult::AlreadyFinished);
  EXPECT_EQ(LastZipResult, ZipResult::AlreadyFinished);
  char text[64];
  EXPECT_EQ(ZipFormatResult(ZipResult::Recent, text, sizeof(text)), 52u);
  EXPECT_EQ(ZipFinish(h), ZipResult::Success);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + length), archive);  // the block stays
}

TEST_F(WriterTest, FetchMemoryOnAFileTarget) {
  ZipHandle* h = ZipCreateFile(Path("f.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipAddEmptyFolder(h, "d"), ZipResult::Success);
  void* out = &out;
  std::uint32_t length = 0;
  EXPECT_EQ(ZipFetchMemory(h, &out, &length), ZipResult::NotMemoryTarget);
  EXPECT_EQ(LastZipResult, ZipResult::NotMemoryTarget);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(length, 30u + 2 + 17 + 46 + 2 + 9 + 22);
  EXPECT_EQ(ZipAddEmptyFolder(h, "e"), ZipResult::AlreadyFinished);
  EXPECT_EQ(ZipFinish(h), ZipResult::Success);
  const Bytes archive = testsupport::ReadFile(Path("f.zip"));
  EXPECT_EQ(archive.size(), length);
  EXPECT_TRUE(testsupport::ParseArchive(archive).ok);
}

// Size of a one-entry memory archive's bytes up to the end of the entry, and in total.
struct MemorySizes {
  std::uint32_t entry_end, total;
};

MemorySizes MeasureMemoryArchive(const Bytes& data) {
  Bytes block(1 << 16);
  ZipHandle* h = ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), nullptr);
  EXPECT_EQ(ZipAddMemory(h, "s.gz", data.data(), static_cast<std::uint32_t>(data.size())),
            ZipResult::Success);
  std::uint32_t length = 0;
  EXPECT_EQ(ZipFetchMemory(h, nullptr, &length), ZipResult::Success);
  ZipFinish(h);
  return {static_cast<std::uint32_t>(30 + 4 + 17 + data.size()), length};
}

TEST_F(WriterTest, MemoryTargetHoldsAtMostNMinusOneBytes) {
  const Bytes data = testsupport::sample_bytes(300, 5);
  const MemorySizes sizes = MeasureMemoryArchive(data);

  // After a failed add the directory still goes where its offset points, so a block that
  // holds it yields a valid (smaller) archive; one that does not is never handed out as
  // complete.
  struct Case {
    std::uint32_t capacity;
    bool entry_fits;
    ZipResult fetch;
    std::size_t entries;  // in the handed-out archive, when complete
  };
  const Case cases[] = {
      {1, false, ZipResult::MemoryTooSmall, 0},
      {20, false, ZipResult::MemoryTooSmall, 0},        // the header does not fit
      {23, false, ZipResult::Success, 0},               // ...but an empty archive does
      {40, false, ZipResult::Success, 0},               // the name's extra field does not fit
      {60, false, ZipResult::MemoryTooSmall, 0},        // the data does not fit
      {sizes.entry_end, false, ZipResult::Success, 0},  // the directory lands on the header
      {sizes.entry_end + 1, true, ZipResult::MemoryTooSmall, 0},
      {sizes.total, true, ZipResult::MemoryTooSmall, 0},
      {sizes.total + 1, true, ZipResult::Success, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    Bytes block(c.capacity);
    ZipHandle* h = ZipCreateInMemory(block.data(), c.capacity, nullptr);
    ASSERT_NE(h, nullptr);
    const ZipResult add = ZipAddMemory(h, "s.gz", data.data(), 300);
    if (c.entry_fits) {
      EXPECT_EQ(add, ZipResult::Success);
    } else {
      EXPECT_TRUE(add == ZipResult::MemoryTooSmall || add == ZipResult::WriteError)
          << std::hex << static_cast<std::uint32_t>(add);
      EXPECT_EQ(ZipAddEmptyFolder(h, "later"), ZipResult::PreviousError);
      EXPECT_EQ(ZipAddMemory(h, "later", data.data(), 1), ZipResult::PreviousError);
    }
    std::uint32_t length = 0;
    void* out = nullptr;
    EXPECT_EQ(ZipFetchMemory(h, &out, &length), c.fetch);
    EXPECT_EQ(out, block.data());
    const ZipResult finish = ZipFinish(h);
    if (c.fetch == ZipResult::Success) {
      EXPECT_EQ(finish, ZipResult::Success);
      ASSERT_LT(length, c.capacity);
      const Bytes archive(block.begin(), block.begin() + length);
      const ParsedArchive a = testsupport::ParseArchive(archive);
      ASSERT_TRUE(a.ok);
      ASSERT_EQ(a.entries.size(), c.entries);
      if (c.entries == 1) ExpectEntryHolds(archive, a.entries[0], data);
    } else {
      EXPECT_EQ(finish, ZipResult::WriteError);
      EXPECT_LT(length, c.capacity);  // never more than the block holds
      // A record's fixed fields that do not all fit leave the bytes that do: the block
      // starts with a signature, and its last byte is never written.
      if (c.capacity >= 5) {
        EXPECT_EQ(block[0], 'P');
        EXPECT_EQ(block[1], 'K');
      }
      EXPECT_EQ(block[c.capacity - 1], 0);
    }
  }
}

TEST_F(WriterTest, StreamTargetAtByte100) {
  const std::string path = Path("s.zip");
  std::FILE* f = std::fopen(path.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  const Bytes prefix(100, 'p');
  ASSERT_EQ(std::fwrite(prefix.data(), 1, 100, f), 100u);
  ZipHandle* h = ZipCreateOnHandle(f, nullptr);
  ASSERT_NE(h, nullptr);
  const Bytes one = testsupport::sample_bytes(2000, 1), two = testsupport::sample_bytes(10, 2);
  ASSERT_EQ(ZipAddMemory(h, "one.txt", one.data(), 2000), ZipResult::Success);
  ASSERT_EQ(ZipAddMemory(h, "two.txt", two.data(), 10), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  // The caller's stream is not closed by the writer.
  EXPECT_EQ(std::fputc('!', f), '!');
  std::fclose(f);

  Bytes archive = testsupport::ReadFile(path);
  ASSERT_EQ(archive.back(), '!');
  archive.pop_back();
  EXPECT_EQ(Bytes(archive.begin(), archive.begin() + 100), prefix);
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.entries[0].local_offset, 100u);
  EXPECT_EQ(a.entries[1].local_offset, 100u + 30 + 7 + 17 + a.entries[0].compressed_size);
  EXPECT_EQ(a.directory_offset,
            a.entries[1].local_offset + 30 + 7 + 17 + a.entries[1].compressed_size);
  EXPECT_EQ(a.entries[0].flags, 2);  // a regular file can seek: headers rewritten in place
  ExpectEntryHolds(archive, a.entries[0], one);
  ExpectEntryHolds(archive, a.entries[1], two);

  // An empty archive on such a stream: the end record points at the start offset.
  std::FILE* g = std::fopen(Path("e.zip").c_str(), "w+b");
  ASSERT_EQ(std::fwrite(prefix.data(), 1, 100, g), 100u);
  ZipHandle* e = ZipCreateOnHandle(g, nullptr);
  ASSERT_EQ(ZipFinish(e), ZipResult::Success);
  std::fclose(g);
  const ParsedArchive empty = testsupport::ParseArchive(testsupport::ReadFile(Path("e.zip")));
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.directory_offset, 100u);
  EXPECT_EQ(empty.directory_size, 0u);
}

TEST_F(WriterTest, RegularStreamSourceIsTakenWholeFromAnyPosition) {
  const Bytes data = testsupport::sample_bytes(3000, 8);
  const std::string src = MakeFile("src.txt", data);
  std::FILE* in = std::fopen(src.c_str(), "rb");
  ASSERT_EQ(std::fseek(in, 1500, SEEK_SET), 0);
  ZipHandle* h = ZipCreateFile(Path("r.zip").c_str(), nullptr);
  // The announced length is ignored for a regular file.
  ASSERT_EQ(ZipAddOpenFileSized(h, "src.txt", in, 7), ZipResult::Success);
  EXPECT_EQ(std::ftell(in), 3000);  // left open where the reading stopped
  std::fclose(in);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const Bytes archive = testsupport::ReadFile(Path("r.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ExpectEntryHolds(archive, a.entries.at(0), data);
}

// A pipe: neither seekable nor a regular file. A thread drains the reading end.
class PipeCapture {
 public:
  PipeCapture() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    write_end_ = fdopen(fds[1], "wb");
    reader_ = std::thread([this, fd = fds[0]] {
      std::uint8_t buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0)
        bytes_.insert(bytes_.end(), buf, buf + n);
      close(fd);
    });
  }
  std::FILE* stream() const { return write_end_; }
  Bytes Finish() {
    std::fclose(write_end_);
    reader_.join();
    return bytes_;
  }

 private:
  std::FILE* write_end_;
  std::thread reader_;
  Bytes bytes_;
};

TEST_F(WriterTest, PipeTargetWritesDataDescriptors) {
  PipeCapture target;
  ZipHandle* h = ZipCreateOnHandle(target.stream(), nullptr);
  ASSERT_NE(h, nullptr);
  const Bytes text = testsupport::sample_bytes(40000, 6);
  ASSERT_EQ(ZipAddMemory(h, "t.txt", text.data(), 40000), ZipResult::Success);

  // A stored source of unknown size from a pipe cannot be described by its header.
  PipeCapture source_pipe;  // reused only for its descriptor pair below
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
  close(fds[1]);
  std::FILE* src = fdopen(fds[0], "rb");
  EXPECT_EQ(ZipAddOpenFile(h, "p.gz", src), ZipResult::CannotChangeMind);
  std::fclose(src);

  // Announced exactly, the same kind of source is fine.
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
  close(fds[1]);
  src = fdopen(fds[0], "rb");
  EXPECT_EQ(ZipAddOpenFileSized(h, "q.gz", src, 6), ZipResult::Success);
  std::fclose(src);
  // Deflated from a pipe of unknown size.
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abcdefabcdefabcdef", 18), 18);
  close(fds[1]);
  src = fdopen(fds[0], "rb");
  EXPECT_EQ(ZipAddOpenFile(h, "r.txt", src), ZipResult::Success);
  std::fclose(src);
  ASSERT_EQ(ZipAddEmptyFolder(h, "d"), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  source_pipe.Finish();

  const Bytes archive = target.Finish();
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 4u);  // p.gz is not recorded
  EXPECT_EQ(a.entries[1].name, "q.gz");

  struct Expect {
    std::uint32_t local_size;  // provisional uncompressed size
    std::uint32_t local_compressed;
    Bytes content;
  };
  const Expect expects[] = {{40000, 0, text},
                            {6, 6, testsupport::to_bytes("abcdef")},
                            {0xFFFFFFFF, 0, testsupport::to_bytes("abcdefabcdefabcdef")},
                            {0, 0, {}}};
  for (std::size_t i = 0; i < 4; ++i) {
    const CentralRecord& e = a.entries[i];
    SCOPED_TRACE(e.name);
    const testsupport::LocalRecord l = testsupport::ParseLocal(archive, e.local_offset);
    EXPECT_EQ(l.flags, 8);
    EXPECT_EQ(e.flags, 8);  // the compressor's 0x0002 is dropped
    EXPECT_EQ(l.crc, 0u);
    EXPECT_EQ(l.compressed_size, expects[i].local_compressed);
    EXPECT_EQ(l.uncompressed_size, expects[i].local_size);
    ExpectEntryHolds(archive, e, expects[i].content);
    const std::size_t dd = l.data_offset + e.compressed_size;
    EXPECT_EQ(testsupport::Get32(archive, dd), 0x08074B50u);
    EXPECT_EQ(testsupport::Get32(archive, dd + 4), e.crc);
    EXPECT_EQ(testsupport::Get32(archive, dd + 8), e.compressed_size);
    EXPECT_EQ(testsupport::Get32(archive, dd + 12), e.uncompressed_size);
  }
}

// An announced length within 12 bytes of 4 GiB: the header of a stored encrypted entry
// announces the length plus the 12-byte encryption header, past 32 bits, in its ZIP64 field;
// the entry must then deliver that length, as any stored entry with a descriptor must. The
// deflated entry announces no compressed size and may deliver less.
TEST_F(WriterTest, AnnouncedLengthNearTheLimitWithPassword) {
  auto pipe_with = [](const char* text) {
    int fds[2];
    if (pipe(fds) != 0) return static_cast<std::FILE*>(nullptr);
    const auto n = static_cast<ssize_t>(std::strlen(text));
    if (write(fds[1], text, static_cast<std::size_t>(n)) != n)
      return static_cast<std::FILE*>(nullptr);
    close(fds[1]);
    return fdopen(fds[0], "rb");
  };
  Bytes block(4096);
  ZipHandle* h = ZipCreateInMemory(block.data(), 4096, "pw");
  ASSERT_NE(h, nullptr);
  std::FILE* src = pipe_with("abcdef");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(ZipAddOpenFileSized(h, "big.gz", src, 0xFFFFFFF8u), ZipResult::CannotChangeMind);
  std::fclose(src);
  src = pipe_with("abcdefabcdef");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(ZipAddOpenFileSized(h, "big.txt", src, 0xFFFFFFF8u), ZipResult::Success);
  std::fclose(src);
  std::uint32_t length = 0;
  ASSERT_EQ(ZipFetchMemory(h, nullptr, &length), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const Bytes archive(block.begin(), block.begin() + length);
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 1u);
  EXPECT_EQ(a.entries[0].name, "big.txt");
  EXPECT_EQ(a.entries[0].uncompressed_size, 12u);
  const testsupport::LocalRecord l = testsupport::ParseLocal(archive, a.entries[0].local_offset);
  EXPECT_TRUE(l.zip64);
  std::vector<testsupport::ReadEntry> read;
  std::string why;
  ASSERT_TRUE(testsupport::ReadArchive(archive, "pw", read, why)) << why;
  EXPECT_EQ(read[0].data, testsupport::to_bytes("abcdefabcdef"));
}

// Decrypts an entry's 12-byte header and returns it.
zipwriter::EncryptionHeader DecryptHeader(const Bytes& archive, const CentralRecord& e,
                                          const std::string& password) {
  const Bytes data = testsupport::EntryBytes(archive, e);
  zipwriter::EncryptionHeader h{};
  std::copy(data.begin(), data.begin() + 12, h.begin());
  zipwriter::CipherKeys keys{};
  zipwriter::InitKeys(
      keys, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  zipwriter::DecryptBytes(keys, h);
  return h;
}

TEST_F(WriterTest, PasswordEncryptsEveryEntryButFolders) {
  const std::string empty = MakeFile("empty", {});
  const Bytes text = testsupport::sample_bytes(5000, 2);
  ZipHandle* h = ZipCreateFile(Path("p.zip").c_str(), "pw");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipAddMemory(h, "a.txt", text.data(), 5000), ZipResult::Success);
  ASSERT_EQ(ZipAddMemory(h, "b.gz", text.data(), 5000), ZipResult::Success);
  ASSERT_EQ(ZipAddEmptyFolder(h, "dir"), ZipResult::Success);
  ASSERT_EQ(ZipAddFile(h, "e.gz", empty.c_str()), ZipResult::Success);
  ASSERT_EQ(ZipAddFile(h, "e.txt", empty.c_str()), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  const Bytes archive = testsupport::ReadFile(Path("p.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), 5u);
  for (const CentralRecord& e : a.entries) {
    SCOPED_TRACE(e.name);
    const testsupport::LocalRecord l = testsupport::ParseLocal(archive, e.local_offset);
    if (e.name == "dir/") {
      EXPECT_EQ(e.flags, 0);
      EXPECT_EQ(l.flags, 0);
      EXPECT_EQ(e.compressed_size, 0u);
      continue;
    }
    EXPECT_EQ(e.flags, 9);
    EXPECT_EQ(l.flags, 9);
    EXPECT_EQ(l.crc, 0u);
    EXPECT_EQ(e.version_needed, 20);
    const std::size_t dd = l.data_offset + e.compressed_size;
    EXPECT_EQ(testsupport::Get32(archive, dd), 0x08074B50u);
    EXPECT_EQ(testsupport::Get32(archive, dd + 8), e.compressed_size);
    // The header decrypts to the check byte: the high byte of the MS-DOS time.
    EXPECT_EQ(DecryptHeader(archive, e, "pw")[11], e.time >> 8);
  }
  EXPECT_EQ(testsupport::ParseLocal(archive, a.entries[1].local_offset).compressed_size, 5012u);
  EXPECT_EQ(a.entries[1].compressed_size, 5012u);
  // Empty sources: stored is the header alone, deflated adds the empty stream.
  EXPECT_EQ(a.entries[3].compressed_size, 12u);
  EXPECT_GT(a.entries[4].compressed_size, 12u);
  for (int i : {3, 4}) {
    EXPECT_EQ(a.entries[i].crc, 0u);
    EXPECT_EQ(a.entries[i].uncompressed_size, 0u);
  }
  // Each entry starts from fresh keys; the random header bytes differ between entries.
  const auto h0 = DecryptHeader(archive, a.entries[0], "pw");
  const auto h1 = DecryptHeader(archive, a.entries[1], "pw");
  EXPECT_NE(Bytes(h0.begin(), h0.begin() + 11), Bytes(h1.begin(), h1.begin() + 11));
}

TEST_F(WriterTest, EmptyPasswordMeansNoEncryption) {
  ZipHandle* h = ZipCreateFile(Path("n.zip").c_str(), "");
  ASSERT_NE(h, nullptr);
  const Bytes text = testsupport::sample_bytes(100, 2);
  ASSERT_EQ(ZipAddMemory(h, "a.txt", text.data(), 100), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const Bytes archive = testsupport::ReadFile(Path("n.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.entries.at(0).flags, 2);
  ExpectEntryHolds(archive, a.entries[0], text);
}

TEST_F(WriterTest, DosTimeOfAFileReachesBothHeaders) {
  const std::string src = MakeFile("t.txt", testsupport::to_bytes("x"));
  const std::string touch = "touch -d @1276605045 " + zwtest::Quote(src);
  ASSERT_EQ(zwtest::Run(touch).status, 0);
  ZipHandle* h = ZipCreateFile(Path("t.zip").c_str(), nullptr);
  ASSERT_EQ(ZipAddFile(h, "t.txt", src.c_str()), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const Bytes archive = testsupport::ReadFile(Path("t.zip"));
  EXPECT_EQ(archive.at(10), 0xD6);
  EXPECT_EQ(archive.at(11), 0x63);
  EXPECT_EQ(archive.at(12), 0xCF);
  EXPECT_EQ(archive.at(13), 0x3C);
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.entries[0].time, 0x63D6);
  EXPECT_EQ(a.entries[0].date, 0x3CCF);
  EXPECT_EQ(testsupport::Get32(a.entries[0].extra, 5), 1276605045u);
  EXPECT_EQ(a.entries[0].external_attributes >> 16 & 0xF000, 0x8000u);
}

TEST_F(WriterTest, WritersAlternateOnOneThread) {
  ZipHandle* one = ZipCreateFile(Path("1.zip").c_str(), nullptr);
  ZipHandle* two = ZipCreateFile(Path("2.zip").c_str(), "pw");
  const Bytes data = testsupport::sample_bytes(20000, 3);
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(ZipAddMemory(one, name, data.data(), 20000), ZipResult::Success);
    ASSERT_EQ(ZipAddMemory(two, name, data.data(), 20000), ZipResult::Success);
  }
  ASSERT_EQ(ZipFinish(one), ZipResult::Success);
  ASSERT_EQ(ZipFinish(two), ZipResult::Success);
  const Bytes archive = testsupport::ReadFile(Path("1.zip"));
  const ParsedArchive a = testsupport::ParseArchive(archive);
  ASSERT_TRUE(a.ok);
  for (const CentralRecord& e : a.entries)
    ExpectEntryHolds(archive, e, data);
}

// Unix attributes: host 3 in every central header and a usable mode for each kind of source,
// the MS-DOS bits as before; an archive of the same inputs made without them differs only in
// those bytes of the central headers. The call is taken until an entry has been written. A
// socket is read like a pipe, though its type shares the regular-file bit.
TEST_F(WriterTest, UnixAttributesGiveHostThreeAndUsableModes) {
  const Bytes data = testsupport::text_bytes(3000, 5);
  struct Source {
    const char* name;
    int mode;  // of the file behind a named-file or stream entry; 0 for the others
    std::uint32_t without, with;  // attribute words without the call and with it
  };
  const Source sources[] = {
      {"exec", 0755, 0x81ED0000, 0x81ED0000},       {"plain.txt", 0644, 0x81A40000, 0x81A40000},
      {"locked.txt", 0444, 0x81240001, 0x81240001}, {"stream.txt", 0700, 0x81C00000, 0x81C00000},
      {"block.bin", 0, 0x80000000, 0x81A40000},     {"piped.txt", 0, 0x80000000, 0x81A40000},
      {"folder/", 0, 0x41C00010, 0x41ED0010},       {"socket.txt", 0, 0x80000000, 0x81A40000},
  };
  for (const Source& s : sources) {
    if (s.mode == 0) continue;
    ASSERT_EQ(chmod(MakeFile(s.name, data).c_str(), static_cast<mode_t>(s.mode)), 0);
  }
  auto write = [&](const std::string& archive, bool unix_modes) {
    ZipHandle* h = ZipCreateFile(archive.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZipSetTimeLimit(h, 1000000000), ZipResult::Success);  // every time the same
    // A failed add writes nothing, so the call is still taken after it, and again.
    EXPECT_EQ(ZipAddFile(h, "missing", Path("missing").c_str()), ZipResult::CannotOpen);
    if (unix_modes) {
      EXPECT_EQ(ZipSetUnixAttributes(h), ZipResult::Success);
      EXPECT_EQ(ZipSetUnixAttributes(h), ZipResult::Success);
    }
    for (const char* name : {"exec", "plain.txt", "locked.txt"})
      EXPECT_EQ(ZipAddFile(h, name, Path(name).c_str()), ZipResult::Success);
    EXPECT_EQ(ZipSetUnixAttributes(h), ZipResult::CannotChangeMind);
    EXPECT_EQ(LastZipResult, ZipResult::CannotChangeMind);
    AddSourcesWithoutNames(h, Path("stream.txt"), data, data);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    EXPECT_EQ(::write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(ends[1]);
    std::FILE* socket_stream = fdopen(ends[0], "rb");
    EXPECT_EQ(ZipAddOpenFile(h, "socket.txt", socket_stream), ZipResult::Success);
    std::fclose(socket_stream);
    ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  };
  write(Path("dos.zip"), false);
  write(Path("unix.zip"), true);
  const Bytes dos = testsupport::ReadFile(Path("dos.zip"));
  const Bytes unix = testsupport::ReadFile(Path("unix.zip"));
  const ParsedArchive a = testsupport::ParseArchive(dos);
  const ParsedArchive b = testsupport::ParseArchive(unix);
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_EQ(b.entries.size(), std::size(sources));
  ASSERT_EQ(dos.size(), unix.size());
  std::vector<bool> may_differ(dos.size());
  std::size_t at = static_cast<std::size_t>(b.directory_offset);
  for (std::size_t i = 0; i < b.entries.size(); ++i) {
    const CentralRecord& e = b.entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, sources[i].name);
    EXPECT_EQ(a.entries[i].made_by, 0x0B17);
    EXPECT_EQ(e.made_by, 0x0317);
    EXPECT_EQ(a.entries[i].external_attributes, sources[i].without);
    EXPECT_EQ(e.external_attributes, sources[i].with);
    may_differ[at + 5] = true;
    for (std::size_t k = 38; k < 42; ++k)
      may_differ[at + k] = true;
    at += 46 + e.name.size() + e.extra.size() + e.comment_length;
  }
  for (std::size_t i = 0; i < dos.size(); ++i)
    EXPECT_TRUE(may_differ[i] || dos[i] == unix[i]) << "byte " << i << " differs";
  ExpectEntryHolds(unix, b.entries.back(), data);  // the socket's bytes, to their end

  // The same rules as for the other calls made before the first add.
  ZipHandle reader{1, nullptr};
  EXPECT_EQ(ZipSetUnixAttributes(nullptr), ZipResult::BadArguments);
  EXPECT_EQ(ZipSetUnixAttributes(&reader), ZipResult::WrongHandleKind);
  std::uint8_t small[100];
  ZipHandle* h = ZipCreateInMemory(small, sizeof small, nullptr);
  ASSERT_NE(h, nullptr);
  const Bytes noise = testsupport::random_bytes(1000, 6);
  EXPECT_EQ(ZipAddMemory(h, "n.gz", noise.data(), 1000), ZipResult::MemoryTooSmall);
  EXPECT_EQ(ZipSetUnixAttributes(h), ZipResult::PreviousError);
  ZipFinish(h);
  std::uint8_t block[100];
  h = ZipCreateInMemory(block, sizeof block, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipFetchMemory(h, nullptr, nullptr), ZipResult::Success);
  EXPECT_EQ(ZipSetUnixAttributes(h), ZipResult::AlreadyFinished);
  ZipFinish(h);
}

// The time limit: 2023-11-14 22:13:20 UTC, in MS-DOS form date 0x576E and time 0xB1AA.
constexpr std::int64_t kTimeLimit = 1700000000;
constexpr std::uint16_t kLimitDosDate = 0x576E;
constexpr std::uint16_t kLimitDosTime = 0xB1AA;

TEST_F(WriterTest, TimeLimitIsSetBeforeTheFirstAdd) {
  EXPECT_EQ(ZipSetTimeLimit(nullptr, kTimeLimit), ZipResult::BadArguments);
  ZipHandle* h = ZipCreateFile(Path("t.zip").c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZipSetTimeLimit(h, -1), ZipResult::BadArguments);
  EXPECT_EQ(LastZipResult, ZipResult::BadArguments);
  EXPECT_EQ(ZipSetTimeLimit(h, 0), ZipResult::Success);
  EXPECT_EQ(ZipSetTimeLimit(h, kTimeLimit), ZipResult::Success);  // the last call holds
  ASSERT_EQ(ZipAddMemory(h, "a", "x", 1), ZipResult::Success);
  EXPECT_EQ(ZipSetTimeLimit(h, kTimeLimit), ZipResult::CannotChangeMind);
  EXPECT_EQ(LastZipResult, ZipResult::CannotChangeMind);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const ParsedArchive a = testsupport::ParseArchive(testsupport::ReadFile(Path("t.zip")));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.entries.at(0).date, kLimitDosDate);
  EXPECT_EQ(a.entries.at(0).time, kLimitDosTime);
}

// The same inputs with other times give the same archive under the limit: two copies of the
// files, with modification and access times past the limit (and change times of now), each
// written at one thread and at two (files compressed ahead); every kind of source (named
// file, regular-file stream, memory block, pipe, folder). A file older than the limit keeps
// its modification time.
TEST_F(WriterTest, TimeLimitMakesTheSameArchiveFromCopiesWithOtherTimes) {
  std::vector<std::pair<std::string, Bytes>> files;  // named-file entries, in order
  for (int i = 0; i < 10; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%d%s", i, i % 3 == 2 ? ".gz" : ".txt");
    files.emplace_back(name, i % 3 == 2 ? testsupport::random_bytes(2000 + 100 * i, i)
                                        : testsupport::text_bytes(9000 + 1000 * i, i));
  }
  files.emplace_back("old.txt", testsupport::to_bytes("from before the limit"));
  const Bytes streamed = testsupport::text_bytes(5000, 20);
  const Bytes block = testsupport::sample_bytes(7000, 21);
  const Bytes piped = testsupport::text_bytes(9000, 22);
  auto copy = [&](const std::string& folder, std::int64_t seconds) {
    ASSERT_EQ(mkdir(Path(folder).c_str(), 0755), 0);
    files.emplace_back("stream.txt", streamed);
    for (const auto& [name, data] : files) {
      const std::string path = MakeFile(folder + "/" + name, data);
      const auto t = static_cast<time_t>(name == "old.txt" ? 1600000000 : seconds);
      const timespec times[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    files.pop_back();
  };
  copy("a", 1800000000);
  copy("b", 1900000000);
  // Files changed in the last two seconds are not compressed ahead; reading each once sets
  // its access time to now (where the file system keeps them), where it then stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (const char* folder : {"a", "b"}) {
    for (const auto& f : files)
      testsupport::ReadFile(Path(folder) + "/" + f.first);
    testsupport::ReadFile(Path(folder) + "/stream.txt");
  }

  auto write = [&](const std::string& folder, std::uint32_t threads, bool limit) {
    std::string archive = Path(folder + std::to_string(threads));
    archive.append(limit ? "-limit.zip" : ".zip");
    ZipHandle* h = ZipCreateFile(archive.c_str(), nullptr);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(ZipSetThreads(h, threads), ZipResult::Success);
    if (limit) {
      EXPECT_EQ(ZipSetTimeLimit(h, kTimeLimit), ZipResult::Success);
    }
    const std::string dir = Path(folder) + "/";
    for (const auto& f : files)
      EXPECT_EQ(ZipPrepareFile(h, f.first.c_str(), (dir + f.first).c_str()), ZipResult::Success);
    // A file whose job has not started at its add is added the ordinary way: give the new
    // worker the time to start, so that the times of files compressed ahead are seen too.
    if (threads > 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    AddSourcesWithoutNames(h, dir + "stream.txt", block, piped);
    for (const auto& f : files)
      EXPECT_EQ(ZipAddFile(h, f.first.c_str(), (dir + f.first).c_str()), ZipResult::Success);
    if (threads > 1) {
      EXPECT_GT(h->writer->prepared_entries_written(), 0u);
    }
    EXPECT_EQ(ZipFinish(h), ZipResult::Success);
    return archive;
  };
  const std::string reference = write("a", 1, true);
  for (const auto& [folder, threads] : {std::pair{"a", 2u}, {"b", 1u}, {"b", 2u}}) {
    const std::string other = write(folder, threads, true);
    EXPECT_EQ(zwtest::Run("cmp " + zwtest::Quote(reference) + " " + zwtest::Quote(other)).status, 0)
        << folder << " at " << threads << " threads";
  }
  // Without the limit the copies' archives differ: the times are theirs.
  EXPECT_FALSE(testsupport::ReadFile(write("a", 1, false)) ==
               testsupport::ReadFile(write("b", 1, false)));

  const Bytes bytes = testsupport::ReadFile(reference);
  const ParsedArchive a = testsupport::ParseArchive(bytes);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.entries.size(), files.size() + 4);
  for (const CentralRecord& e : a.entries) {
    const bool old = e.name == "old.txt";
    EXPECT_EQ(e.date, old ? 0x512D : kLimitDosDate) << e.name;  // 2020-09-13 12:26:40
    EXPECT_EQ(e.time, old ? 0x6354 : kLimitDosTime) << e.name;
    // The extended timestamp: the modification time in the central header; modification,
    // access and change times in the local one. Reading a file sets its access time to now,
    // and its change time is now: past the limit, but for a file system that keeps access
    // times as they were set.
    EXPECT_EQ(testsupport::Get32(e.extra, 5), old ? 1600000000u : kTimeLimit) << e.name;
    const testsupport::LocalRecord l = testsupport::ParseLocal(bytes, e.local_offset);
    EXPECT_EQ(l.date, e.date) << e.name;
    EXPECT_EQ(l.time, e.time) << e.name;
    EXPECT_EQ(testsupport::Get32(l.extra, 5), old ? 1600000000u : kTimeLimit) << e.name;
    if (!old) {
      EXPECT_EQ(testsupport::Get32(l.extra, 9), kTimeLimit) << e.name;
    }
    EXPECT_EQ(testsupport::Get32(l.extra, 13), kTimeLimit) << e.name;
  }
  ASSERT_TRUE(zwtest::HaveTool("zipinfo")) << "zipinfo is required (scripts/install-deps.sh)";
  const zwtest::CommandResult info = zwtest::Run("TZ=UTC zipinfo -T " + zwtest::Quote(reference));
  ASSERT_EQ(info.status, 0) << info.output;
  for (const CentralRecord& e : a.entries) {
    const char* when = e.name == "old.txt" ? "20200913.122640 " : "20231114.221320 ";
    EXPECT_NE(info.output.find(when + e.name + "\n"), std::string::npos) << e.name << " in\n"
                                                                         << info.output;
  }
}

}  // namespace
