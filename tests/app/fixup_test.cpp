// The attribute fix-up: the record walk over hand-built archives, and the whole pass on
// files, with its messages, its limits and its failures.
#include "app/fixup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/run_status.h"
#include "tests/app/test_support.h"

namespace bundlezip {
namespace {

using testing::Cp932;
using testing::ReadBytes;
using testing::StdinRedirect;
using testing::TempDir;
using testing::WriteBytes;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPatched[4] = {0x00, 0x00, 0xED, 0x81};

// Builds archives record by record, with the field values the walk reads.
class ArchiveBuilder {
 public:
  // A local header with a name, a 17-byte extra field and `data_size` data bytes; the
  // compressed size field says `declared_size` (by default the real size).
  std::size_t Local(const std::string& name, std::uint32_t data_size,
                    std::int64_t declared_size = -1) {
    const std::size_t at = Signature(3, 4);
    Pad(14);
    U32(declared_size < 0 ? data_size : static_cast<std::uint32_t>(declared_size));
    U32(data_size);
    U16(static_cast<std::uint16_t>(name.size()));
    U16(17);
    Text(name);
    Pad(17);
    bytes_.resize(bytes_.size() + data_size, 0xA5);
    local_offsets_.push_back(at);
    return at;
  }
  // A central header with external attributes 0x41ED0000 (a folder-like mode, so a patch is
  // visible) and a 9-byte extra field.
  std::size_t Central(const std::string& name) {
    const std::size_t at = Signature(1, 2);
    bytes_.insert(bytes_.end(), {0x17, 0x0B, 20, 0});
    Pad(20);
    U16(static_cast<std::uint16_t>(name.size()));
    U16(9);
    U16(0);  // comment length
    U16(0);
    U16(0);
    U32(0x41ED0000);
    U32(0);
    Text(name);
    Pad(9);
    return at;
  }
  std::size_t End(std::uint16_t comment_length = 0) {
    const std::size_t at = Signature(5, 6);
    Pad(16);
    U16(comment_length);
    bytes_.resize(bytes_.size() + comment_length, 'c');
    return at;
  }
  std::size_t DataDescriptor() {
    const std::size_t at = Signature(7, 8);
    Pad(12);
    return at;
  }
  void Raw(std::initializer_list<std::uint8_t> raw) { bytes_.insert(bytes_.end(), raw); }
  Bytes& bytes() { return bytes_; }

 private:
  std::size_t Signature(std::uint8_t a, std::uint8_t b) {
    const std::size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), {'P', 'K', a, b});
    return at;
  }
  void Pad(std::size_t n) { bytes_.resize(bytes_.size() + n, 0); }
  void U16(std::uint16_t v) {
    bytes_.insert(bytes_.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v));
    U16(static_cast<std::uint16_t>(v >> 16));
  }
  void Text(const std::string& s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }

  Bytes bytes_;
  std::vector<std::size_t> local_offsets_;
};

// Applies the patch the walk should make to the central headers at `offsets`.
Bytes Patched(Bytes bytes, const std::vector<std::size_t>& offsets) {
  for (std::size_t at : offsets)
    std::copy(kPatched, kPatched + 4, bytes.begin() + at + 38);
  return bytes;
}

// Runs the walk over `bytes` placed in front of guard bytes, so any write past the data
// shows up, and returns the data as the walk left it.
WalkOutcome Walk(Bytes& bytes) {
  Bytes padded = bytes;
  padded.resize(bytes.size() + 64, 0x5A);
  const WalkOutcome outcome = PatchCentralAttributes(std::span(padded.data(), bytes.size()));
  for (std::size_t i = bytes.size(); i < padded.size(); ++i) {
    EXPECT_EQ(padded[i], 0x5A) << "write past the data at " << i;
  }
  padded.resize(bytes.size());
  bytes = padded;
  return outcome;
}

struct WalkCase {
  const char* label;
  Bytes input;
  std::vector<std::size_t> patched;  // central headers expected patched
  bool malformed;
};

std::vector<WalkCase> WalkCases() {
  std::vector<WalkCase> cases;
  cases.push_back({"empty file", {}, {}, false});
  {
    ArchiveBuilder a;
    a.End();
    cases.push_back({"lone end record", a.bytes(), {}, false});
  }
  {
    ArchiveBuilder a;
    a.Local("Foo.app/PkgInfo", 8);
    a.Local("Foo.app/Info.plist", 1000, 300);  // deflated: fewer bytes than read
    a.bytes().resize(a.bytes().size() - 700);
    const std::size_t c1 = a.Central("Foo.app/PkgInfo");
    const std::size_t c2 = a.Central("Foo.app/Info.plist");
    a.End();
    cases.push_back({"two entries", a.bytes(), {c1, c2}, false});
  }
  {
    ArchiveBuilder a;
    a.Local("Foo.app/a", 10);
    a.DataDescriptor();
    a.Central("Foo.app/a");
    a.End();
    cases.push_back({"data descriptor", a.bytes(), {}, true});
  }
  cases.push_back({"ten bytes without a record", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, true});
  {
    ArchiveBuilder a;
    a.Raw({'P', 'K', 9, 9});
    a.bytes().resize(40);
    cases.push_back({"unknown record kind", a.bytes(), {}, true});
  }
  {
    ArchiveBuilder a;
    a.Local("Foo.app/a", 10, 11);  // says one byte more than there is
    cases.push_back({"compressed size past the data", a.bytes(), {}, true});
  }
  {
    ArchiveBuilder a;
    a.Local("Foo.app/a", 0, 0xFFFFFFFF);
    a.bytes()[26] = 0xFF;  // name length 0xFFFF as well: the sum must not wrap
    a.bytes()[27] = 0xFF;
    cases.push_back({"largest lengths", a.bytes(), {}, true});
  }
  {
    ArchiveBuilder a;
    const std::size_t c = a.Central("Foo.app/a");
    a.bytes().resize(c + 40);  // the attribute bytes lie past the data
    cases.push_back({"central header cut short", a.bytes(), {}, true});
  }
  {
    ArchiveBuilder a;
    const std::size_t c = a.Central("Foo.app/a");
    a.bytes().resize(a.bytes().size() - 3);  // fixed part whole, extra field cut
    cases.push_back({"central name and extra past the data", a.bytes(), {c}, true});
  }
  {
    ArchiveBuilder a;
    a.End(5);
    a.bytes().pop_back();
    cases.push_back({"end record comment past the data", a.bytes(), {}, true});
  }
  {
    ArchiveBuilder a;
    const std::size_t c = a.Central("x");
    a.bytes()[c + 1] = '?';  // byte +1 is not examined
    a.End(3);
    const std::size_t after_end = a.Central("y");  // an end record does not end the walk
    a.Raw({0});                                    // but a stray byte does
    cases.push_back({"walk goes on past the end record", a.bytes(), {c, after_end}, true});
  }
  {
    ArchiveBuilder a;
    a.Local("Foo.app/big.gz", 0x01400000);  // 20 MiB: the size's high byte is non-zero
    a.Local("Foo.app/small", 3);
    const std::size_t c1 = a.Central("Foo.app/big.gz");
    const std::size_t c2 = a.Central("Foo.app/small");
    a.End();
    cases.push_back({"20 MiB entry", a.bytes(), {c1, c2}, false});
  }
  return cases;
}

TEST(PatchCentralAttributes, WalksRecordsAndPatchesOnlyCentralAttributes) {
  for (const WalkCase& c : WalkCases()) {
    SCOPED_TRACE(c.label);
    Bytes data = c.input;
    const WalkOutcome outcome = Walk(data);
    EXPECT_EQ(outcome.malformed, c.malformed);
    EXPECT_EQ(outcome.central_count, c.patched.size());
    EXPECT_TRUE(data == Patched(c.input, c.patched)) << "bytes differ from the expected patch";
  }
}

// The whole pass, run in a scratch folder with standard input at its end.
class FixArchiveAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override { RunFailed = false; }
  void TearDown() override { RunFailed = false; }

  std::string RunPass(const std::string& temp, const std::string& archive) {
    StdinRedirect no_keys;
    ::testing::internal::CaptureStdout();
    FixArchiveAttributes(temp.c_str(), archive.c_str());
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  const std::string start_ = Cp932("--- Zipファイルの修正を開始します\n");
  const std::string done_ = Cp932("Zipファイルを修正しました\n");
  const std::string prompt_ = Cp932("[ 何かキーを押して下さい ]\n");
};

TEST_F(FixArchiveAttributesTest, WritesThePatchedArchiveAndKeepsTheTempFile) {
  ArchiveBuilder a;
  a.Local("Foo.app/PkgInfo", 8);
  const std::size_t c = a.Central("Foo.app/PkgInfo");
  a.End();
  WriteBytes(dir_ / "Foo.zip.tmp", a.bytes());

  EXPECT_EQ(RunPass(dir_ / "Foo.zip.tmp", dir_ / "Foo.zip"), start_ + done_);
  EXPECT_EQ(ReadBytes(dir_ / "Foo.zip"), Patched(a.bytes(), {c}));
  EXPECT_EQ(ReadBytes(dir_ / "Foo.zip.tmp"), a.bytes());
  EXPECT_STREQ(FixupTargetName, (dir_ / "Foo.zip").c_str());
  EXPECT_FALSE(RunFailed);
}

TEST_F(FixArchiveAttributesTest, EmptyAndMalformedFilesAreWrittenBackUnchanged) {
  WriteBytes(dir_ / "empty.tmp", {});
  EXPECT_EQ(RunPass(dir_ / "empty.tmp", dir_ / "empty.zip"), start_ + done_);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "empty.zip"));
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "empty.zip"), 0u);

  const Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  WriteBytes(dir_ / "junk.tmp", junk);
  EXPECT_EQ(
      RunPass(dir_ / "junk.tmp", dir_ / "junk.zip"),
      start_ + Cp932("Error: zipファイルが異常です (処理を中断しました)\n") + prompt_ + done_);
  EXPECT_EQ(ReadBytes(dir_ / "junk.zip"), junk);
  EXPECT_FALSE(RunFailed);
}

TEST_F(FixArchiveAttributesTest, LargestAcceptedArchiveIsPatched) {
  // One stored entry padded so the archive is exactly 64 MiB.
  ArchiveBuilder probe;
  probe.Local("A.app/big.zip", 0);
  const std::size_t overhead = probe.bytes().size() + 46 + 13 + 9 + 22;
  ArchiveBuilder a;
  a.Local("A.app/big.zip", static_cast<std::uint32_t>(kFixupBufferSize - overhead));
  const std::size_t c = a.Central("A.app/big.zip");
  a.End();
  ASSERT_EQ(a.bytes().size(), kFixupBufferSize);
  WriteBytes(dir_ / "A.zip.tmp", a.bytes());

  EXPECT_EQ(RunPass(dir_ / "A.zip.tmp", dir_ / "A.zip"), start_ + done_);
  EXPECT_TRUE(ReadBytes(dir_ / "A.zip") == Patched(a.bytes(), {c}));
}

TEST_F(FixArchiveAttributesTest, UnwritableArchiveNameIsReportedAndNothingIsWritten) {
  ArchiveBuilder a;
  a.End();
  WriteBytes(dir_ / "Foo.zip.tmp", a.bytes());
  const std::string target = dir_ / "no-such-folder/Foo.zip";

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunPass(dir_ / "Foo.zip.tmp", target), start_);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("cannot open " + target + " for writing"), std::string::npos) << errors;
  EXPECT_TRUE(RunFailed);
  EXPECT_EQ(ReadBytes(dir_ / "Foo.zip.tmp"), a.bytes());
}

TEST_F(FixArchiveAttributesTest, FailedWriteBackIsReported) {
  ArchiveBuilder a;
  a.End();
  WriteBytes(dir_ / "Foo.zip.tmp", a.bytes());

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunPass(dir_ / "Foo.zip.tmp", "/dev/full"), start_);  // the close finds no room
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("writing /dev/full failed"), std::string::npos) << errors;
  EXPECT_TRUE(RunFailed);
}

// The fatal paths end the process: run them in a child with standard output in a file.
class FixArchiveAttributesDeathTest : public FixArchiveAttributesTest {
 protected:
  void ExpectFatal(const std::string& temp, const std::string& archive, const std::string& out) {
    EXPECT_EXIT(
        {
          std::freopen(out.c_str(), "w", stdout);
          StdinRedirect no_keys;
          FixArchiveAttributes(temp.c_str(), archive.c_str());
        },
        ::testing::ExitedWithCode(1), "");
  }
};

TEST_F(FixArchiveAttributesDeathTest, MissingTempFileEndsTheRun) {
  ExpectFatal(dir_ / "Foo.zip.tmp", dir_ / "Foo.zip", dir_ / "out");
  const Bytes out = ReadBytes(dir_ / "out");
  EXPECT_EQ(std::string(out.begin(), out.end()),
            start_ + Cp932("Error: ファイルが見つかりません\n") + prompt_);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Foo.zip"));
}

TEST_F(FixArchiveAttributesDeathTest, ArchiveOneByteOverTheLimitEndsTheRun) {
  const std::string temp = dir_ / "A.zip.tmp";
  WriteBytes(temp, {});
  std::filesystem::resize_file(temp, kFixupBufferSize + 1);  // sparse: only the length counts
  ExpectFatal(temp, dir_ / "A.zip", dir_ / "out");
  const Bytes out = ReadBytes(dir_ / "out");
  EXPECT_EQ(std::string(out.begin(), out.end()),
            start_ + Cp932("Error: ファイルが大き過ぎです (67108865)\n") + prompt_);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "A.zip"));
  EXPECT_EQ(std::filesystem::file_size(temp), kFixupBufferSize + 1);
}

}  // namespace
}  // namespace bundlezip
