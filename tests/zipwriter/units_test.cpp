// The writer's building blocks: CRC-32, MS-DOS times, attribute words from real file modes,
// the suffix rule, case-blind comparison, result messages, the timestamp field, the cipher,
// the records' ZIP64 forms at the edges of their 16-bit and 32-bit fields, and a file
// source at its size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "deflate/compressor.h"
#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_reader.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/cipher.h"
#include "zipwriter/crc32.h"
#include "zipwriter/deflate_fields.h"
#include "zipwriter/entry_source.h"
#include "zipwriter/failure_latch.h"
#include "zipwriter/metadata.h"
#include "zipwriter/platform_identity.h"
#include "zipwriter/records.h"
#include "zipwriter/zip64_plan.h"
#include "zipwriter/zip_writer.h"

namespace {

using testsupport::Bytes;

TEST(Crc32, CheckValueNullAndBlockwiseAgreeWithZlib) {
  const std::string digits = "123456789";
  EXPECT_EQ(zipwriter::Crc32(0, reinterpret_cast<const std::uint8_t*>(digits.data()), 9),
            0xCBF43926u);
  EXPECT_EQ(zipwriter::Crc32(0x1234, nullptr, 5), 0u);
  EXPECT_EQ(zipwriter::Crc32(0, nullptr, 0), 0u);

  // Lengths around the eight-byte stride, unaligned starts and odd block splits.
  const Bytes data = testsupport::random_bytes(5000, 7);
  for (std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 4990}) {
    for (std::size_t start : {0, 1, 3}) {
      const Bytes part(data.begin() + static_cast<long>(start),
                       data.begin() + static_cast<long>(start + length));
      const std::uint32_t whole = zipwriter::Crc32(0, part.data(), part.size());
      EXPECT_EQ(whole, testsupport::zlib_crc32(part)) << length << "@" << start;
      const std::size_t cut = length / 3;
      const std::uint32_t first = zipwriter::Crc32(0, part.data(), cut);
      EXPECT_EQ(zipwriter::Crc32(first, part.data() + cut, length - cut), whole);
    }
  }
}

// A file source at its size limit: of the read that passes the limit it delivers the bytes
// before the last multiple of deflate::READ_PIECE at or below it, then nothing, so reads
// that end on pieces (one thread's) lose that read whole and a long read (the chunked
// path's) stops on the same byte. Unfolded pulls leave the CRC to AppendCrc, and the CRC
// is complete once the appended runs cover every byte pulled.
TEST(EntrySourceLimit, EndsOnThePieceBelowTheLimitWhateverTheRead) {
  const testsupport::TempDir dir;
  const Bytes data = testsupport::random_bytes(300000, 9);
  ASSERT_TRUE(testsupport::WriteFile(dir / "f", data));
  const std::uint64_t piece = deflate::READ_PIECE;
  struct Case {
    std::uint64_t limit;
    std::uint32_t ask;
    std::uint64_t delivered;
  };
  for (const Case& c : {Case{200000, 229376, 6 * piece}, Case{200000, 32768, 6 * piece},
                        Case{6 * piece, 229376, 6 * piece}, Case{20000, 65536, 0},
                        Case{299999, 196608, 9 * piece}}) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " ask " << c.ask);
    zipwriter::FailureLatch latch;
    zipwriter::EntrySource source(latch);
    ASSERT_EQ(source.BeginFile((dir / "f").c_str()), ZipResult::Success);
    source.SetSizeLimit(c.limit);
    Bytes buffer(c.ask);
    std::uint64_t got = 0;
    std::uint32_t crc = 0;
    for (std::uint32_t n; (n = source.PullUnfolded(buffer.data(), c.ask)) != 0; got += n) {
      crc = zipwriter::Crc32(0, buffer.data(), n);
      EXPECT_FALSE(source.crc_complete());
      source.AppendCrc(crc, n);
      EXPECT_TRUE(source.crc_complete());
    }
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(source.overflowed(), c.delivered < data.size());
    EXPECT_EQ(source.crc(), testsupport::zlib_crc32({data.data(), got}));
    source.End();
  }
}

TEST(DosTime, ConvertsInUtc) {
  struct Case {
    std::int32_t time;
    std::uint16_t date, clock;
  };
  const Case cases[] = {
      {315532800, 0x0021, 0x0000},   // 1980-01-01 00:00:00
      {1262303999, 0x3B9F, 0xBF7D},  // 2009-12-31 23:59:59: 59 s become 29
      {1276605045, 0x3CCF, 0x63D6},  // 2010-06-15 12:30:45
      {0, 0xEC21, 0x0000},           // 1970-01-01 wraps to 2098 by the 7-bit year
      {-86400, 0xEB9F, 0x0000},      // 1969-12-31 follows the same rule
  };
  for (const Case& c : cases) {
    std::uint16_t date = 0, clock = 0;
    zipwriter::MakeDosDateTime(c.time, &date, &clock);
    EXPECT_EQ(date, c.date) << c.time;
    EXPECT_EQ(clock, c.clock) << c.time;
  }
}

TEST(StreamStatus, AttributeWordsFromRealModes) {
  const testsupport::TempDir dir;
  const std::string path = dir / "f";
  testsupport::WriteFile(path, testsupport::to_bytes("abc"));
  struct Case {
    mode_t mode;
    std::uint32_t expected;
  };
  for (const Case& c :
       {Case{0644, 0x81A40000u}, Case{0444, 0x81240001u}, Case{0755, 0x81ED0000u}}) {
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    zipwriter::AttributeWord attributes = 0;
    std::int64_t size = 0;
    zipwriter::EntryTimes times{};
    zipwriter::DosDateTime dos = 0;
    ASSERT_EQ(zipwriter::ReadStreamStatus(f, &attributes, &size, &times, &dos), ZipResult::Success);
    EXPECT_EQ(attributes, c.expected) << std::oct << c.mode;
    EXPECT_EQ(size, 3);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(times.modification, static_cast<std::int32_t>(st.st_mtime));
    std::uint16_t date = 0, clock = 0;
    zipwriter::MakeDosDateTime(times.modification, &date, &clock);
    EXPECT_EQ(dos, zipwriter::JoinDosDateTime(date, clock));
    EXPECT_EQ(zipwriter::RegularFilePosition(f), 0);
    std::fclose(f);
  }
  // A folder carries the MS-DOS folder bit; an owner-writable one is not read-only.
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  std::FILE* d = std::fopen(dir.path().c_str(), "rb");
  ASSERT_NE(d, nullptr);
  zipwriter::AttributeWord attributes = 0;
  ASSERT_EQ(zipwriter::ReadStreamStatus(d, &attributes, nullptr, nullptr, nullptr),
            ZipResult::Success);
  EXPECT_EQ(attributes, 0x41C00010u);
  EXPECT_EQ(zipwriter::RegularFilePosition(d), -1);
  std::fclose(d);

  // A stream without a descriptor has no status; the outs stay untouched.
  zwtest::SinkState sink;
  std::FILE* custom = zwtest::OpenSink(&sink);
  attributes = 0x1234;
  EXPECT_EQ(zipwriter::ReadStreamStatus(custom, &attributes, nullptr, nullptr, nullptr),
            ZipResult::CannotOpen);
  EXPECT_EQ(attributes, 0x1234u);
  EXPECT_EQ(zipwriter::RegularFilePosition(custom), -1);
  zwtest::CloseCustom(custom);
}

TEST(ChangeStampMargin, FineOnlyWhereTheFileSystemKeepsNanoseconds) {
  constexpr std::int64_t kFine = 20'000'000;
  constexpr std::int64_t kCoarse = 2'000'000'000;
  const struct {
    const char* what;
    std::uint64_t kind;
    std::int64_t changed_ns;
    std::int64_t margin;
  } cases[] = {
      {"ext4", 0xEF53, 123456789, kFine},
      {"ext4 with 128-byte inodes (whole seconds)", 0xEF53, 0, kCoarse},
      {"XFS", 0x58465342, 1, kFine},
      {"btrfs", 0x9123683E, 999999999, kFine},
      {"tmpfs", 0x01021994, 5000, kFine},
      {"FAT", 0x4D44, 0, kCoarse},
      {"FAT, nanoseconds from the page cache", 0x4D44, 5000, kCoarse},
      {"NFS", 0x6969, 5000, kCoarse},
      {"overlay", 0x794C7630, 5000, kCoarse},
      {"unknown", 0, 5000, kCoarse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zipwriter::ChangeStampMarginNs(c.kind, c.changed_ns), c.margin) << c.what;
  }
}

TEST(Suffix, StoredOrDeflated) {
  for (const char* name : {"x.tar.gz", "X.ZIP", "A.Z", "a.z", ".zip", "a.zoo", "b.ARC", "c.lzh",
                           "d.arj", "e.tgz", "dir/x.Gz"}) {
    EXPECT_TRUE(zipwriter::HasStoredSuffix(name)) << name;
  }
  // The last dot of the whole name counts, even inside a folder part.
  for (const char* name :
       {"x.zip.bak", "README", "dir.zip/file", "x.7z", "a.b/c", "x.zipx", "gz"}) {
    EXPECT_FALSE(zipwriter::HasStoredSuffix(name)) << name;
  }
}

TEST(CompareIgnoringCase, MapsOnlyAsciiLetters) {
  struct Case {
    const char *a, *b;
    int expected;
  };
  const Case cases[] = {
      {"ABC", "abc", 0},    {"", "", 0},      {"a", "b", -1}, {"b", "A", 1},
      {"ab", "abc", -1},    {"abc", "ab", 1}, {"[", "a", -1},  // '[' sits between 'Z' and 'a'
      {"\xC4", "\xE4", -1},                                    // bytes above ASCII are not mapped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zipwriter::CompareIgnoringCase(c.a, c.b), c.expected) << c.a << " " << c.b;
  }
}

TEST(FormatResult, LengthsCutsAndUnknownCodes) {
  char buffer[64];
  EXPECT_EQ(ZipFormatResult(ZipResult::WriteError, buffer, 6), 21u);
  EXPECT_STREQ(buffer, "Error");
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(ZipFormatResult(ZipResult::WriteError, buffer, 1), 21u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_EQ(ZipFormatResult(ZipResult::WriteError, nullptr, 100), 21u);
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(ZipFormatResult(ZipResult::WriteError, buffer, 0), 21u);
  EXPECT_EQ(buffer[0], 'x');
  // Exactly n + 1 bytes hold the whole text.
  EXPECT_EQ(ZipFormatResult(ZipResult::WriteError, buffer, 22), 21u);
  EXPECT_STREQ(buffer, "Error writing to file");
  EXPECT_EQ(ZipFormatResult(static_cast<ZipResult>(0x12345), buffer, sizeof(buffer)), 23u);
  EXPECT_STREQ(buffer, "unknown zip result code");

  struct Case {
    ZipResult code;
    const char* text;
  };
  const Case cases[] = {
      {ZipResult::Success, "Success"},
      {ZipResult::DuplicateFailed, "Culdn't duplicate handle"},
      {ZipResult::CannotOpen, "Couldn't create/open file"},
      {ZipResult::NoMemory, "Failed to allocate memory"},
      {ZipResult::EntryNotFound, "File not found in the zipfile"},
      {ZipResult::MoreData, "Still more data to unzip"},
      {ZipResult::Corrupt, "Zipfile is corrupt or not a zipfile"},
      {ZipResult::ReadError, "Error reading file"},
      {ZipResult::BadArguments, "Caller: faulty arguments"},
      {ZipResult::NotMemoryTarget, "Caller: can only get memory of a memory zipfile"},
      {ZipResult::MemoryTooSmall, "Caller: not enough space allocated for memory zipfile"},
      {ZipResult::PreviousError, "Caller: there was a previous error"},
      {ZipResult::AlreadyFinished, "Caller: additions to the zip have already been ended"},
      {ZipResult::SizeMismatch, "Zip-bug: the anticipated size turned out wrong"},
      {ZipResult::PartlyUnzipped, "Caller: the file had already been partially unzipped"},
      {ZipResult::WrongHandleKind, "Caller: mixing creation and opening of zip"},
      {ZipResult::NotInitialised, "Zip-bug: internal initialisation not completed"},
      {ZipResult::NotSeekable, "Zip-bug: trying to seek the unseekable"},
      {ZipResult::CannotChangeMind, "Zip-bug: tried to change mind, but not allowed"},
      {ZipResult::DeflateFailed, "Zip-bug: an internal error during flation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZipFormatResult(c.code, buffer, sizeof(buffer)), std::strlen(c.text));
    EXPECT_STREQ(buffer, c.text);
  }

  // Recent stands for LastZipResult, which formatting leaves alone.
  LastZipResult = ZipResult::AlreadyFinished;
  EXPECT_EQ(ZipFormatResult(ZipResult::Recent, buffer, sizeof(buffer)), 52u);
  EXPECT_STREQ(buffer, "Caller: additions to the zip have already been ended");
  EXPECT_EQ(LastZipResult, ZipResult::AlreadyFinished);
}

TEST(TimestampExtra, LocalAndCentralForms) {
  std::array<std::uint8_t, zipwriter::kLocalExtraSize> local{};
  std::array<std::uint8_t, zipwriter::kCentralExtraSize> central{};
  zipwriter::MakeTimestampExtra({0x01020304, 0x11223344, -2}, local, central);
  const std::array<std::uint8_t, 17> expected_local = {
      0x55, 0x54, 13, 0, 7, 0x44, 0x33, 0x22, 0x11, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF};
  const std::array<std::uint8_t, 9> expected_central = {0x55, 0x54, 5,    0,   7,
                                                        0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(local, expected_local);
  EXPECT_EQ(central, expected_central);
}

std::uint32_t CollectRecord(void* out, const std::uint8_t* bytes, std::uint32_t count) {
  static_cast<Bytes*>(out)->insert(static_cast<Bytes*>(out)->end(), bytes, bytes + count);
  return count;
}

std::uint64_t Get64(const Bytes& b, std::size_t at) {
  return testsupport::Get32(b, at) | std::uint64_t{testsupport::Get32(b, at + 4)} << 32;
}

// A value equal to a field's all-ones marker is described in ZIP64 as well, or a reader would
// look for it there; one below stays in its field.
TEST(Zip64Records, EndRecordFieldsAtTheirLimits) {
  struct Case {
    std::uint64_t count, size, offset;
    bool zip64;
  };
  const Case cases[] = {
      {65534, 0xFFFFFFFE, 0xFFFFFFFE, false},
      {65535, 10, 20, true},
      {3, 0xFFFFFFFF, 20, true},
      {3, 10, 0xFFFFFFFF, true},
      {70000, 0x100000000, 0x123456789, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Bytes out;
    const zipwriter::EndPlan plan = zipwriter::PlanEnd(c.count, c.size, c.offset);
    zipwriter::WriteEndRecord(plan, 0, nullptr, CollectRecord, &out);
    ASSERT_EQ(out.size(), plan.size());
    ASSERT_EQ(out.size(), c.zip64 ? 22u + 56 + 20 : 22u)
        << "the ZIP64 end records come when a value is at or past its field's marker (>=)";
    const std::size_t end = out.size() - 22;
    EXPECT_EQ(testsupport::Get32(out, end), 0x06054B50u);
    EXPECT_EQ(testsupport::Get16(out, end + 8), c.count >= 0xFFFF ? 0xFFFF : c.count);
    EXPECT_EQ(testsupport::Get16(out, end + 10), c.count >= 0xFFFF ? 0xFFFF : c.count);
    EXPECT_EQ(testsupport::Get32(out, end + 12), c.size >= 0xFFFFFFFF ? 0xFFFFFFFF : c.size);
    EXPECT_EQ(testsupport::Get32(out, end + 16), c.offset >= 0xFFFFFFFF ? 0xFFFFFFFF : c.offset);
    if (!c.zip64) continue;
    EXPECT_EQ(testsupport::Get32(out, 0), 0x06064B50u);
    EXPECT_EQ(Get64(out, 4), 44u);
    EXPECT_EQ(testsupport::Get16(out, 14), 45);
    EXPECT_EQ(Get64(out, 24), c.count);
    EXPECT_EQ(Get64(out, 32), c.count);
    EXPECT_EQ(Get64(out, 40), c.size);
    EXPECT_EQ(Get64(out, 48), c.offset);
    EXPECT_EQ(testsupport::Get32(out, 56), 0x07064B50u);
    EXPECT_EQ(Get64(out, 64), c.offset + c.size);  // the ZIP64 end record follows the directory
    EXPECT_EQ(testsupport::Get32(out, 72), 1u);
    // Made by the central headers' host: under Unix attributes only that byte differs.
    EXPECT_EQ(testsupport::Get16(out, 12), 0x0B2D);
    Bytes on_unix;
    zipwriter::WriteEndRecord(plan, 0, nullptr, CollectRecord, &on_unix,
                              zipwriter::kUnixVersionMadeBy);
    Bytes want = out;
    want[13] = 3;
    EXPECT_EQ(on_unix, want);
  }
}

// A central header puts exactly the values of all ones or more in its ZIP64 field, in the
// format's order, ahead of the timestamp field; the reader in testsupport/ resolves them.
TEST(Zip64Records, CentralHeaderValuesAtTheirLimits) {
  struct Case {
    std::uint64_t uncompressed, compressed, offset;
    std::uint32_t zip64_values;
  };
  const Case cases[] = {
      {0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, 0},
      {0xFFFFFFFF, 0xFFFFFFFE, 0x100000000, 2},
      {0x1FFFFFFFF, 0x100000000, 0xFFFFFFFF, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zip64_values);
    zipwriter::CentralEntry e;
    e.name = "n.txt";
    e.name_length = 5;
    zipwriter::MakeTimestampExtra({1, 2, 3}, e.local_extra, e.central_extra);
    e.uncompressed_size = c.uncompressed;
    e.compressed_size = c.compressed;
    e.local_offset = c.offset;
    // Announced at its size, on a target that rewrites the header: room in the local header.
    e.zip64 = zipwriter::PlanEntry({static_cast<std::int64_t>(c.uncompressed), 0, c.offset, true,
                                    false, false, zipwriter::kVersionNeeded})
                  .zip64;
    ASSERT_TRUE(zipwriter::SettleZip64(e.zip64, c.compressed, c.uncompressed));
    Bytes out;
    ASSERT_EQ(zipwriter::WriteCentralHeader(e, CollectRecord, &out), 0);
    ASSERT_EQ(out.size(), zipwriter::CentralHeaderSize(e));
    EXPECT_EQ(testsupport::Get16(out, 30), 9 + (c.zip64_values == 0 ? 0 : 4 + 8 * c.zip64_values));
    const std::uint32_t directory_size = static_cast<std::uint32_t>(out.size());
    zipwriter::WriteEndRecord(zipwriter::PlanEnd(1, directory_size, 0), 0, nullptr, CollectRecord,
                              &out);
    const testsupport::ParsedArchive parsed = testsupport::ParseArchive(out);
    ASSERT_TRUE(parsed.ok);
    const testsupport::CentralRecord& got = parsed.entries.at(0);
    EXPECT_EQ(got.zip64_values, c.zip64_values);
    EXPECT_EQ(got.uncompressed_size, c.uncompressed);
    EXPECT_EQ(got.compressed_size, c.compressed);
    EXPECT_EQ(got.local_offset, c.offset);
    EXPECT_EQ(got.extra[got.extra.size() - 9], 0x55);  // the timestamp field comes last
  }
}

// The entry plan at each of its thresholds. The local header reserves ZIP64 room when the
// announced size, the encryption's bytes and the margin reach the marker; an offset at or
// past the marker goes to ZIP64; either makes the entry need version 45 (AES needs more).
TEST(Zip64Plan, EntryDecisionsAtTheirThresholds) {
  constexpr std::int64_t kMarker = 0xFFFFFFFF;
  constexpr std::int64_t kMargin = 64 << 20;
  struct Case {
    const char* what;
    std::int64_t size;
    std::uint32_t cipher_bytes;
    std::uint64_t offset;
    bool can_seek, encrypted, stored;
    std::uint16_t least_version;
    bool local, offset64;
    std::uint16_t version;
    bool rewritten, unpromised;
  };
  const Case cases[] = {
      {"small entry", 1000, 0, 0, true, false, false, 20, false, false, 20, true, false},
      {"size unknown, pipe target", -1, 0, 0, false, false, false, 20, false, false, 20, false,
       false},
      {"size and margin one below the marker", kMarker - kMargin - 1, 0, 0, true, false, false, 20,
       false, false, 20, true, false},
      {"size and margin at the marker", kMarker - kMargin, 0, 0, true, false, false, 20, true,
       false, 45, true, false},
      {"the cipher's bytes reach the marker", kMarker - kMargin - 12, 12, 0, true, true, false, 20,
       true, false, 45, false, true},
      {"stored, completed by a descriptor: its size stays", kMarker, 0, 0, false, false, true, 20,
       true, false, 45, false, false},
      {"offset one below the marker", 10, 0, kMarker - 1, true, false, false, 20, false, false, 20,
       true, false},
      {"offset at the marker", 10, 0, kMarker, true, false, false, 20, false, true, 45, true,
       false},
      {"AES needs more than ZIP64", kMarker, 28, kMarker, true, true, false, 51, true, true, 51,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zipwriter::Zip64Plan p = zipwriter::PlanEntry(
        {c.size, c.cipher_bytes, c.offset, c.can_seek, c.encrypted, c.stored, c.least_version});
    EXPECT_EQ(p.zip64.local, c.local)
        << "the local header reserves ZIP64 room once size, cipher bytes and margin reach the "
           "32-bit marker (>=)";
    EXPECT_EQ(p.zip64.local_room(), c.local ? 20u : 0u);
    EXPECT_EQ(p.zip64.offset, c.offset64) << "an offset at or past the 32-bit marker goes to ZIP64";
    EXPECT_EQ(p.version_needed, c.version)
        << "an entry with a ZIP64 field needs version 45 to extract, unless it needs more";
    EXPECT_EQ(p.data_limit, c.local ? 0x7FFFFFFFFFFFFFFFu : 0xFFFFFFFFu)
        << "without ZIP64 room the source stops at the 32-bit marker";
    EXPECT_EQ(p.rewritten, c.rewritten);
    EXPECT_EQ(p.size_unpromised, c.unpromised);
  }
}

// After the data: sizes at or past the marker go to the central header's ZIP64 field, and
// only an entry whose local header has room can hold them.
TEST(Zip64Plan, FinalSizesAtTheirThresholds) {
  struct Case {
    bool local;
    std::uint64_t compressed, uncompressed;
    bool fits, compressed64, uncompressed64;
  };
  const Case cases[] = {
      {false, 0xFFFFFFFE, 0xFFFFFFFE, true, false, false},
      {false, 0xFFFFFFFF, 10, false, true, false},
      {false, 10, 0xFFFFFFFF, false, false, true},
      {true, 0xFFFFFFFE, 0xFFFFFFFF, true, false, true},
      {true, 0x100000000, 0x1FFFFFFFF, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.local << " " << c.compressed << " " << c.uncompressed);
    zipwriter::EntryZip64 z;
    z.local = c.local;
    EXPECT_EQ(zipwriter::SettleZip64(z, c.compressed, c.uncompressed), c.fits)
        << "without ZIP64 room in the local header, sizes must lie below the 32-bit marker";
    EXPECT_EQ(z.compressed, c.compressed64) << "a size at or past the 32-bit marker goes to ZIP64";
    EXPECT_EQ(z.uncompressed, c.uncompressed64)
        << "a size at or past the 32-bit marker goes to ZIP64";
  }
}

TEST(Cipher, HeaderCheckByteAndRandomBytes) {
  // Decrypting with the same password restores the header and the data after it.
  const std::string password = "s3cret";
  const std::span<const std::uint8_t> pw(reinterpret_cast<const std::uint8_t*>(password.data()),
                                         password.size());
  zipwriter::EncryptionHeader header = zipwriter::MakeEncryptionHeader(0xAB);
  EXPECT_EQ(header[11], 0xAB);
  Bytes stream(header.begin(), header.end());
  const Bytes plain = testsupport::to_bytes("payload bytes");
  stream.insert(stream.end(), plain.begin(), plain.end());
  zipwriter::CipherKeys keys{};
  zipwriter::InitKeys(keys, pw);
  Bytes cipher = stream;
  zipwriter::EncryptBytes(keys, cipher);
  EXPECT_NE(cipher, stream);
  zipwriter::InitKeys(keys, pw);
  zipwriter::DecryptBytes(keys, cipher);
  EXPECT_EQ(cipher, stream);

  // Generator values stay in 0..32767 and the header bytes are not constant.
  std::uint32_t seen_or = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t v = zipwriter::NextHeaderRandom();
    ASSERT_LE(v, 32767u);
    seen_or |= v;
  }
  EXPECT_EQ(seen_or, 0x7FFFu);
  EXPECT_NE(zipwriter::MakeEncryptionHeader(0), zipwriter::MakeEncryptionHeader(0));
}

TEST(DeflateFields, LevelFlagBitsAndInternalAttributes) {
  for (int level = -1; level <= 10; ++level) {
    SCOPED_TRACE(level);
    const std::uint16_t expected = level < 0 || level > 9 ? 0
                                   : level <= 2           ? 0x0004
                                   : level >= 8           ? 0x0002
                                                          : 0;
    EXPECT_EQ(zipwriter::LevelFlagBits(level), expected);
  }
  EXPECT_EQ(zipwriter::LevelFlagBits(zipwriter::kWriterLevel), 0x0002);
}

}  // namespace
