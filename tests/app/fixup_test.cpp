// The attribute fix-up: the record walk over hand-built archives, in memory and over a file
// (the two must agree), and the whole pass on files, with its messages, its limits, the
// copy's fallbacks and its failures.
#include "app/fixup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/archive_copy.h"
#include "app/platform.h"
#include "app/record_walk.h"
#include "app/run_status.h"
#include "jobs/job_pool.h"
#include "tests/app/test_support.h"
#include "testsupport/files.h"
#include "testsupport/memory_walk.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace bundlezip {
namespace {

using testing::Cp932;
using testing::StdinRedirect;
using testsupport::PatchCentralAttributes;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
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
  // A ZIP64 end record whose size field says `rest` bytes follow it (44 in a well-formed
  // one), with that many bytes, and the locator that follows it.
  std::size_t Zip64End(std::uint64_t rest = 44, std::size_t present = 44) {
    const std::size_t at = Signature(6, 6);
    U32(static_cast<std::uint32_t>(rest));
    U32(static_cast<std::uint32_t>(rest >> 32));
    Pad(present);
    return at;
  }
  std::size_t Zip64Locator(std::uint64_t record_at) {
    const std::size_t at = Signature(6, 7);
    U32(0);
    U32(static_cast<std::uint32_t>(record_at));
    U32(static_cast<std::uint32_t>(record_at >> 32));
    U32(1);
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

// A one-entry archive as the command writes it: its bytes and its central header's offset.
struct OneEntryArchive {
  Bytes bytes;
  std::size_t central;
};
OneEntryArchive OneEntry() {
  ArchiveBuilder a;
  a.Local("Foo.app/PkgInfo", 8);
  const std::size_t central = a.Central("Foo.app/PkgInfo");
  a.End();
  return {a.bytes(), central};
}

// Applies the patch the walk should make to the central headers at `offsets`: host 3 in the
// high byte of version made by (0x0B17 becomes 0x0317), and the attributes.
Bytes Patched(Bytes bytes, const std::vector<std::size_t>& offsets) {
  for (std::size_t at : offsets) {
    bytes[at + 5] = 3;
    std::copy(kPatched, kPatched + 4, bytes.begin() + at + 38);
  }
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
    a.bytes().resize(c + 40);  // the attribute bytes lie past the data; the host byte is kept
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
  {
    // An archive of 65,535 entries or more ends with the ZIP64 end record and its locator
    // before the end record; the walk steps over both.
    ArchiveBuilder a;
    a.Local("Foo.app/a", 5);
    const std::size_t c = a.Central("Foo.app/a");
    a.Zip64Locator(a.Zip64End());
    a.End();
    cases.push_back({"ZIP64 end record and locator", a.bytes(), {c}, false});
  }
  {
    ArchiveBuilder a;
    const std::size_t c = a.Central("Foo.app/a");
    a.Zip64End(44 + 0x100000000);  // the size's high half: past any data
    a.End();
    cases.push_back({"ZIP64 end record size past 32 bits", a.bytes(), {c}, true});
  }
  {
    ArchiveBuilder a;
    a.Zip64End(45);  // says one byte more than there is
    cases.push_back({"ZIP64 end record past the data", a.bytes(), {}, true});
  }
  {
    ArchiveBuilder a;
    a.Zip64End(44, 30);  // fixed part cut short
    cases.push_back({"ZIP64 end record cut short", a.bytes(), {}, true});
  }
  {
    ArchiveBuilder a;
    a.Zip64Locator(0);
    a.bytes().pop_back();
    cases.push_back({"locator cut short", a.bytes(), {}, true});
  }
  {
    // A central directory of about 140 KB, larger than the file walk's 64 KiB window, with
    // records across the window's edges; then the same ending in a record cut short.
    ArchiveBuilder a;
    std::vector<std::size_t> centrals;
    for (int i = 0; i < 2000; ++i)
      a.Local("Foo.app/file" + std::to_string(i), static_cast<std::uint32_t>(i % 7));
    for (int i = 0; i < 2000; ++i)
      centrals.push_back(a.Central("Foo.app/file" + std::to_string(i)));
    a.End();
    cases.push_back({"2000 entries", a.bytes(), centrals, false});
    const std::size_t last = a.Central("Foo.app/last");
    centrals.push_back(last);
    a.bytes().resize(last + 46);  // fixed part whole, name missing
    cases.push_back({"2000 entries, last header cut", a.bytes(), centrals, true});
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

// A walk case as a file: its bytes written to `dir`/archive and opened for reading (`in`,
// -1 when the open failed), with the bytes and the outcome the walk in memory gives them.
struct CaseOnFile {
  Bytes in_memory;
  WalkOutcome want;
  int in;
};
CaseOnFile PutOnFile(const TempDir& dir, const WalkCase& c) {
  CaseOnFile f{c.input, {}, -1};
  f.want = PatchCentralAttributes(f.in_memory);
  WriteFile(dir / "archive", c.input);
  f.in = open((dir / "archive").c_str(), O_RDONLY);
  return f;
}

// The walk over a file agrees with the walk in memory on every case: outcome, count, and the
// bytes it writes into a copy of the file.
TEST(WalkArchiveFile, AgreesWithTheWalkInMemory) {
  TempDir dir;
  for (const WalkCase& c : WalkCases()) {
    SCOPED_TRACE(c.label);
    const auto [in_memory, want, in] = PutOnFile(dir, c);
    WriteFile(dir / "copy", c.input);
    const int copy = open((dir / "copy").c_str(), O_WRONLY);
    ASSERT_GE(in, 0);
    ASSERT_GE(copy, 0);
    const std::int64_t length = static_cast<std::int64_t>(c.input.size());
    const FileWalk walked = WalkArchiveFile(in, length, RealSystemCalls);
    EXPECT_EQ(PatchCentralHeaders(in, length, walked, copy, RealSystemCalls), 0);
    close(in);
    close(copy);
    EXPECT_EQ(walked.error, 0);
    EXPECT_EQ(walked.outcome.malformed, want.malformed);
    EXPECT_EQ(walked.outcome.central_count, want.central_count);
    EXPECT_TRUE(ReadFile(dir / "archive") == c.input) << "the archive was written";
    EXPECT_TRUE(ReadFile(dir / "copy") == in_memory) << "bytes differ from the walk in memory";
  }
}

// The real calls but for the kernel copy, which declines every copy (as between two file
// systems), so that every byte is read and written.
const SystemCalls declined = [] {
  SystemCalls calls = RealSystemCalls;
  calls.copy_file_range = [](int, off_t*, int, off_t*, std::size_t) -> ssize_t {
    errno = EXDEV;
    return -1;
  };
  return calls;
}();

// The copying walk agrees with the walk in memory too: with the kernel copying the data
// between records far apart, and with the kernel declining, so that every byte is read and
// written. A temp file shorter than the length it is given walks as if padded with zeros
// and ends the copy as "ended early".
TEST(WalkAndCopyArchive, AgreesWithTheWalkInMemory) {
  TempDir dir;
  for (const WalkCase& c : WalkCases()) {
    SCOPED_TRACE(c.label);
    const auto [in_memory, want, in] = PutOnFile(dir, c);
    ASSERT_GE(in, 0);
    for (const SystemCalls* calls : {&RealSystemCalls, &declined}) {
      SCOPED_TRACE(calls == &declined ? "kernel copy declined" : "kernel copy");
      const int copy = open((dir / "copy").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(copy, 0);
      const CopyingWalk pass =
          WalkAndCopyArchive(in, static_cast<std::int64_t>(c.input.size()), copy, *calls);
      close(copy);
      EXPECT_EQ(pass.walk.error, 0);
      EXPECT_EQ(pass.copy.status, CopyStatus::Copied);
      EXPECT_EQ(pass.walk.outcome.malformed, want.malformed);
      EXPECT_EQ(pass.walk.outcome.central_count, want.central_count);
      EXPECT_TRUE(ReadFile(dir / "copy") == in_memory) << "bytes differ from the walk in memory";
    }
    Bytes padded = c.input;
    padded.resize(padded.size() + 100, 0);
    const WalkOutcome want_padded = PatchCentralAttributes(padded);
    const int copy = open((dir / "copy").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const CopyingWalk short_pass =
        WalkAndCopyArchive(in, static_cast<std::int64_t>(padded.size()), copy, RealSystemCalls);
    close(copy);
    close(in);
    EXPECT_EQ(short_pass.walk.error, 0);
    EXPECT_EQ(short_pass.copy.status, CopyStatus::SourceEndedEarly);
    EXPECT_EQ(short_pass.walk.outcome.malformed, want_padded.malformed);
    EXPECT_EQ(short_pass.walk.outcome.central_count, want_padded.central_count);
  }
}

// A copy made while the archive grew (the copy behind the writer) gets some prefix of it
// and steps the walk over the local records wholly inside; the copying walk then goes on
// from there. Whatever prefix was final, in one step or two, the copy and the outcome are
// those of one walk over the whole file: with the kernel copying and with it declining.
TEST(WalkAndCopyArchive, GoesOnFromACopyMadeWhileTheArchiveGrew) {
  TempDir dir;
  std::vector<std::uint8_t> window(kLeastWalkWindow);
  for (const WalkCase& c : WalkCases()) {
    SCOPED_TRACE(c.label);
    const auto [in_memory, want, in] = PutOnFile(dir, c);
    ASSERT_GE(in, 0);
    const std::int64_t size = static_cast<std::int64_t>(c.input.size());
    for (const std::int64_t settled : {std::int64_t{1}, std::int64_t{30}, std::int64_t{31},
                                       size / 3, size / 2, size - 1, size}) {
      if (settled < 0 || settled > size) continue;
      SCOPED_TRACE("final bytes " + std::to_string(settled));
      // The copy behind in two steps: half the final bytes, then all of them.
      int error = -1;
      std::int64_t walked =
          StepOverSettledLocals(in, 0, settled / 2, window, RealSystemCalls, error);
      ASSERT_EQ(error, 0);
      walked = StepOverSettledLocals(in, walked, settled, window, RealSystemCalls, error);
      ASSERT_EQ(error, 0);
      ASSERT_LE(walked, settled);
      for (const SystemCalls* calls : {&RealSystemCalls, &declined}) {
        SCOPED_TRACE(calls == &declined ? "kernel copy declined" : "kernel copy");
        WriteFile(dir / "copy", Bytes(c.input.begin(), c.input.begin() + settled));
        const int copy = open((dir / "copy").c_str(), O_RDWR);
        ASSERT_GE(copy, 0);
        const CopyingWalk pass = WalkAndCopyArchive(in, size, copy, *calls, {walked, settled});
        close(copy);
        EXPECT_EQ(pass.walk.error, 0);
        EXPECT_EQ(pass.copy.status, CopyStatus::Copied);
        EXPECT_EQ(pass.walk.outcome.malformed, want.malformed);
        EXPECT_EQ(pass.walk.outcome.central_count, want.central_count);
        EXPECT_TRUE(ReadFile(dir / "copy") == in_memory) << "bytes differ from the walk in memory";
      }
    }
    close(in);
  }
}

// The whole pass, run in a scratch folder with standard input at its end.
class FixArchiveAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override { RunFailed = false; }
  void TearDown() override { RunFailed = false; }

  std::string RunPass(const std::string& temp, const std::string& archive,
                      const SystemCalls& calls = RealSystemCalls,
                      const CopiedArchive& copied = {}) {
    StdinRedirect no_keys;
    ::testing::internal::CaptureStdout();
    FixArchiveAttributes(temp.c_str(), archive.c_str(), calls, copied);
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  const std::string start_ = Cp932("--- Zipファイルの修正を開始します\n");
  const std::string done_ = Cp932("Zipファイルを修正しました\n");
  const std::string prompt_ = Cp932("[ 何かキーを押して下さい ]\n");
};

TEST_F(FixArchiveAttributesTest, WritesThePatchedArchiveAndKeepsTheTempFile) {
  const OneEntryArchive a = OneEntry();
  WriteFile(dir_ / "Foo.zip.tmp", a.bytes);

  EXPECT_EQ(RunPass(dir_ / "Foo.zip.tmp", dir_ / "Foo.zip"), start_ + done_);
  EXPECT_EQ(ReadFile(dir_ / "Foo.zip"), Patched(a.bytes, {a.central}));
  EXPECT_EQ(ReadFile(dir_ / "Foo.zip.tmp"), a.bytes);
  EXPECT_STREQ(FixupTargetName, (dir_ / "Foo.zip").c_str());
  EXPECT_FALSE(RunFailed);
}

TEST_F(FixArchiveAttributesTest, EmptyAndMalformedFilesAreWrittenBackUnchanged) {
  WriteFile(dir_ / "empty.tmp", {});
  EXPECT_EQ(RunPass(dir_ / "empty.tmp", dir_ / "empty.zip"), start_ + done_);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "empty.zip"));
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "empty.zip"), 0u);

  const Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  WriteFile(dir_ / "junk.tmp", junk);
  EXPECT_EQ(
      RunPass(dir_ / "junk.tmp", dir_ / "junk.zip"),
      start_ + Cp932("Error: zipファイルが異常です (処理を中断しました)\n") + prompt_ + done_);
  EXPECT_EQ(ReadFile(dir_ / "junk.zip"), junk);
  EXPECT_FALSE(RunFailed);
}

TEST_F(FixArchiveAttributesTest, LargestAcceptedArchiveIsPatched) {
  // One stored entry padded so the archive is exactly 64 MiB.
  ArchiveBuilder probe;
  probe.Local("A.app/big.zip", 0);
  const std::size_t overhead = probe.bytes().size() + 46 + 13 + 9 + 22;
  ArchiveBuilder a;
  a.Local("A.app/big.zip", static_cast<std::uint32_t>(kLargestFixupArchive - overhead));
  const std::size_t c = a.Central("A.app/big.zip");
  a.End();
  ASSERT_EQ(static_cast<std::int64_t>(a.bytes().size()), kLargestFixupArchive);
  WriteFile(dir_ / "A.zip.tmp", a.bytes());

  EXPECT_EQ(RunPass(dir_ / "A.zip.tmp", dir_ / "A.zip"), start_ + done_);
  EXPECT_TRUE(ReadFile(dir_ / "A.zip") == Patched(a.bytes(), {c}));
}

TEST_F(FixArchiveAttributesTest, UnwritableArchiveNameIsReportedAndNothingIsWritten) {
  ArchiveBuilder a;
  a.End();
  WriteFile(dir_ / "Foo.zip.tmp", a.bytes());
  const std::string target = dir_ / "no-such-folder/Foo.zip";

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunPass(dir_ / "Foo.zip.tmp", target), start_);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("cannot open " + target + " for writing"), std::string::npos) << errors;
  EXPECT_TRUE(RunFailed);
  EXPECT_EQ(ReadFile(dir_ / "Foo.zip.tmp"), a.bytes());
}

TEST_F(FixArchiveAttributesTest, FailedWriteBackIsReported) {
  ArchiveBuilder a;
  a.End();
  WriteFile(dir_ / "Foo.zip.tmp", a.bytes());

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunPass(dir_ / "Foo.zip.tmp", "/dev/full"), start_);  // the close finds no room
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("writing /dev/full failed"), std::string::npos) << errors;
  EXPECT_TRUE(RunFailed);
}

// What happens to one chosen write (a piece of the copy or of the patches).
enum class WriteFault {
  None,
  Short,        // takes half of the bytes, as a write on a nearly full disk does
  Interrupted,  // fails with EINTR before writing anything
  DiskFull,     // takes half of the bytes, then the disk is full: every later write fails
};

// Stand-ins for the pass's system calls, steered by `faults`. Every fault is off by default:
// the calls then behave like the real ones, except that the reflink is refused as on a file
// system without it, and that the kernel copy works even in a build without one (the
// stand-in then copies as the kernel would): the pass's way through it is the same code in
// every build.
struct Faults {
  int clone_error = EOPNOTSUPP;    // errno of the reflink; 0 lets it copy the whole file
  int copy_error = 0;              // errno of every kernel copy; 0 lets it copy
  std::size_t copy_step = 0;       // most bytes one kernel copy moves; 0 for no limit
  std::int64_t copy_ends_at = -1;  // source offset where the kernel copy finds the end
  int read_error = 0;              // errno of every read
  int write_error = 0;             // errno of every write (the kernel copy makes none)
  int unnamed_error = 0;           // errno of opening an unnamed file; 0 lets it open
  int link_error = 0;              // errno of naming the unnamed file; 0 lets it link
  bool interrupt = false;          // every call first fails with EINTR, then works
  int faulty_write = -1;           // the write, counted from 0, that gets `write_fault`
  WriteFault write_fault = WriteFault::None;
  bool disk_full = false;     // after a DiskFull write: writes and copies fail with ENOSPC
  int writes = 0;             // write calls that reached the stand-in
  int clones = 0;             // reflinks asked for
  int calls_interrupted = 0;  // how many calls the stand-ins interrupted
  int unnamed_opened = 0;     // unnamed files opened
  int kernel_copies = 0;      // kernel copy calls that moved bytes
  bool target_seen = false;   // the archive name existed while the pass wrote or copied
};
Faults faults;

// The archive name of the test running; the stand-ins for writes and copies look whether it
// exists, which it must not until the whole archive is in place.
std::string watched_target;

void WatchTarget() {
  if (!watched_target.empty() && std::filesystem::exists(watched_target)) {
    faults.target_seen = true;
  }
}

// With `faults.interrupt`, fails every other call with EINTR, starting with the first.
bool Interrupted() {
  static bool last_was_interrupted = false;
  if (!faults.interrupt || last_was_interrupted) {
    last_was_interrupted = false;
    return false;
  }
  last_was_interrupted = true;
  ++faults.calls_interrupted;
  errno = EINTR;
  return true;
}

ssize_t FakeRead(int fd, void* buffer, std::size_t count, off_t offset) {
  if (Interrupted()) return -1;
  if (faults.read_error != 0) {
    errno = faults.read_error;
    return -1;
  }
  return RealSystemCalls.pread(fd, buffer, count, offset);
}

ssize_t FakeWrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  WatchTarget();
  if (Interrupted()) return -1;
  if (faults.write_error != 0 || faults.disk_full) {
    errno = faults.disk_full ? ENOSPC : faults.write_error;
    return -1;
  }
  if (faults.writes++ == faults.faulty_write) {
    switch (faults.write_fault) {
      case WriteFault::None:
        break;
      case WriteFault::Interrupted:
        errno = EINTR;
        return -1;
      case WriteFault::DiskFull:
        faults.disk_full = true;
        [[fallthrough]];
      case WriteFault::Short:
        if (count / 2 == 0) {  // one byte cannot be taken in part: interrupted or refused
          errno = faults.disk_full ? ENOSPC : EINTR;
          return -1;
        }
        return RealSystemCalls.pwrite(fd, buffer, count / 2, offset);
    }
  }
  return RealSystemCalls.pwrite(fd, buffer, count, offset);
}

// The kernel copy where the build has one; else the same copy made by reading and writing,
// offsets moved on as the kernel moves them.
ssize_t KernelCopy(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, std::size_t count) {
  const ssize_t copied =
      RealSystemCalls.copy_file_range(in_fd, in_offset, out_fd, out_offset, count);
  if (copied >= 0 || errno != ENOSYS) return copied;
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(count, std::size_t{1} << 20));
  const ssize_t got = pread(in_fd, bytes.data(), bytes.size(), *in_offset);
  if (got <= 0) return got;
  const ssize_t put = pwrite(out_fd, bytes.data(), static_cast<std::size_t>(got), *out_offset);
  if (put > 0) {
    *in_offset += put;
    *out_offset += put;
  }
  return put;
}

ssize_t FakeCopy(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset, std::size_t count) {
  WatchTarget();
  if (Interrupted()) return -1;
  if (faults.copy_error != 0 || faults.disk_full) {
    errno = faults.disk_full ? ENOSPC : faults.copy_error;
    return -1;
  }
  if (faults.copy_ends_at >= 0) {
    if (*in_offset >= faults.copy_ends_at) return 0;
    count = std::min<std::size_t>(count, faults.copy_ends_at - *in_offset);
  }
  if (faults.copy_step != 0) count = std::min(count, faults.copy_step);
  const ssize_t copied = KernelCopy(in_fd, in_offset, out_fd, out_offset, count);
  if (copied > 0) ++faults.kernel_copies;
  return copied;
}

int FakeClone(int out_fd, int in_fd) {
  WatchTarget();
  if (Interrupted()) return -1;
  ++faults.clones;
  if (faults.clone_error != 0) {
    errno = faults.clone_error;
    return -1;
  }
  off_t in_offset = 0;
  off_t out_offset = 0;
  const std::int64_t length = FileLength(in_fd);
  while (in_offset < length) {
    if (KernelCopy(in_fd, &in_offset, out_fd, &out_offset, length - in_offset) <= 0) {
      return -1;
    }
  }
  return 0;
}

int FakeOpenUnnamed(const char* folder) {
  if (faults.unnamed_error != 0) {
    errno = faults.unnamed_error;
    return -1;
  }
  const int fd = RealSystemCalls.open_unnamed(folder);
  if (fd >= 0) ++faults.unnamed_opened;
  return fd;
}

int FakeLinkUnnamed(int fd, const char* path) {
  if (faults.link_error != 0) {
    errno = faults.link_error;
    return -1;
  }
  return RealSystemCalls.link_unnamed(fd, path);
}

constexpr SystemCalls kFakeCalls = {FakeRead,  FakeWrite,       FakeCopy,
                                    FakeClone, FakeOpenUnnamed, FakeLinkUnnamed};

// The pass with faulty system calls, over an archive of about 2.2 MB: small entries read
// straight through, one entry of 600 KB whose data the copying walk leaves to the kernel,
// and a central directory (about 110 KB) that spans more than one of the walks' windows. The
// parameter is the way the archive name is written: through an unnamed file, or directly
// after the walk where the folder cannot hold one.
class FixupFaultTest : public FixArchiveAttributesTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FixArchiveAttributesTest::SetUp();
    faults = PathFaults();
    for (int i = 0; i < 1500; ++i) {
      const std::uint32_t size = i == 700 ? 600'000 : static_cast<std::uint32_t>(i * 37 % 2000);
      archive_.Local("Foo.app/f" + std::to_string(i), size);
    }
    for (int i = 0; i < 1500; ++i)
      centrals_.push_back(archive_.Central("Foo.app/f" + std::to_string(i)));
    archive_.End();
    WriteFile(temp_, archive_.bytes());
    watched_target = target_;
  }
  void TearDown() override {
    watched_target.clear();
    faults = Faults{};
    FixArchiveAttributesTest::TearDown();
  }

  // No faults, on this test's way of writing the archive name.
  static Faults PathFaults() {
    Faults path;
    if (!GetParam()) path.unnamed_error = EOPNOTSUPP;
    return path;
  }

  // Runs the pass and returns what it wrote on standard error.
  std::string RunWithFaults() {
    ::testing::internal::CaptureStderr();
    out_ = RunPass(temp_, target_, kFakeCalls);
    EXPECT_EQ(faults.unnamed_opened, GetParam() ? 1 : 0);
    EXPECT_FALSE(faults.target_seen) << "the archive name held part of an archive";
    EXPECT_FALSE(std::filesystem::exists(target_ + ".new")) << "the named copy was left";
    return ::testing::internal::GetCapturedStderr();
  }

  void ExpectWritten() {
    EXPECT_EQ(out_, start_ + done_);
    EXPECT_FALSE(RunFailed);
    EXPECT_TRUE(ReadFile(target_) == Patched(archive_.bytes(), centrals_));
    EXPECT_TRUE(ReadFile(temp_) == archive_.bytes());
  }

  void ExpectFailed(const std::string& errors, const std::string& reason) {
    EXPECT_EQ(out_, start_);  // no end line
    EXPECT_TRUE(RunFailed);   // the run ends with status 1
    EXPECT_NE(errors.find("writing " + target_ + " failed: " + reason + "; the archive stays in " +
                          temp_),
              std::string::npos)
        << errors;
    EXPECT_TRUE(ReadFile(temp_) == archive_.bytes()) << "the temp file changed";
    EXPECT_FALSE(std::filesystem::exists(target_))
        << "the archive name holds part of an archive after a failed write-back";
  }

  ArchiveBuilder archive_;
  std::vector<std::size_t> centrals_;
  const std::string temp_ = dir_ / "Foo.zip.tmp";
  const std::string target_ = dir_ / "Foo.zip";
  std::string out_;
};

// Whether this build's pass opens files without a name: not when the call is missing
// (ENOSYS). Any other failure (a working folder that cannot hold one) still runs that way,
// and fails there.
bool UnnamedFilesHere() {
  const int fd = RealSystemCalls.open_unnamed(".");
  if (fd < 0) return errno != ENOSYS;
  close(fd);
  return true;
}

// Through an unnamed file where the build has them, directly in every build.
std::vector<bool> WaysHere() {
  if (UnnamedFilesHere()) return {true, false};
  return {false};
}

INSTANTIATE_TEST_SUITE_P(Ways, FixupFaultTest, ::testing::ValuesIn(WaysHere()),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UnnamedFile" : "Directly";
                         });

TEST_P(FixupFaultTest, EveryWayOfCopyingGivesTheSameArchive) {
  struct Case {
    const char* label;
    Faults faults;
    bool kernel_copies;  // the kernel copy must have moved bytes
  };
  Faults reflink = PathFaults();
  reflink.clone_error = 0;
  Faults kernel = PathFaults();
  Faults kernel_in_steps = PathFaults();
  kernel_in_steps.copy_step = 4099;  // partial copies are continued
  Faults buffered = PathFaults();    // kernel copy refused: everything read and written
  buffered.copy_error = EXDEV;
  Faults interrupted = PathFaults();  // every call interrupted once by a signal
  interrupted.interrupt = true;
  interrupted.copy_step = 50000;
  Faults interrupted_buffered = interrupted;
  interrupted_buffered.copy_error = ENOSYS;
  std::vector<Case> cases = {{"reflink", reflink, false},
                             {"kernel copy", kernel, true},
                             {"kernel copy in steps", kernel_in_steps, true},
                             {"buffered copy", buffered, false},
                             {"interrupted kernel copy", interrupted, true},
                             {"interrupted buffered copy", interrupted_buffered, false}};
  for (const int refusal : {EXDEV, ENOSYS, EOPNOTSUPP, EINVAL, EPERM}) {
    Faults refused = PathFaults();
    refused.copy_error = refusal;
    cases.push_back({std::strerror(refusal), refused, false});
  }
  if (GetParam()) {
    // The unnamed file cannot be given the name: it is copied to the name instead.
    for (const int link_error : {EEXIST, ENOENT, EPERM}) {
      Faults unlinkable = PathFaults();
      unlinkable.link_error = link_error;
      cases.push_back({std::strerror(link_error), unlinkable, true});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    faults = c.faults;
    RunFailed = false;
    std::filesystem::remove(target_);
    EXPECT_EQ(RunWithFaults(), "");
    ExpectWritten();
    EXPECT_EQ(faults.kernel_copies > 0, c.kernel_copies);
    if (c.faults.interrupt) {
      EXPECT_GT(faults.calls_interrupted, 10);
    }
  }
}

TEST_P(FixupFaultTest, KernelCopyRefusedPartWayIsFinishedByReadingAndWriting) {
  // The fake refuses from its second call on; the first moved 100,000 bytes.
  static int copies = 0;
  copies = 0;
  SystemCalls calls = kFakeCalls;
  calls.copy_file_range = [](int in_fd, off_t* in_offset, int out_fd, off_t* out_offset,
                             std::size_t count) -> ssize_t {
    if (copies++ > 0) {
      errno = EXDEV;
      return -1;
    }
    return FakeCopy(in_fd, in_offset, out_fd, out_offset, std::min<std::size_t>(count, 100000));
  };
  ::testing::internal::CaptureStderr();
  out_ = RunPass(temp_, target_, calls);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(copies, 2);
  ExpectWritten();
}

// Whatever a refused reflink says (which errno means "no shared blocks here" differs between
// file systems and kernels), it changed nothing, and the pass goes on to the kernel copy, or
// to the buffered copy where the kernel refuses as well.
TEST_P(FixupFaultTest, EveryRefusedReflinkFallsBackToTheNextWayOfCopying) {
  for (const int refusal : {EOPNOTSUPP, EXDEV, EINVAL, ENOTTY, ETXTBSY, EPERM, EBADF, EISDIR,
                            ENOSYS, EIO, ENOSPC, ENOMEM}) {
    for (const bool kernel_copy : {true, false}) {
      const std::string next = kernel_copy ? "kernel copy" : "buffered copy";
      SCOPED_TRACE(std::string("reflink refused with ") + strerrorname_np(refusal) + ", then the " +
                   next);
      faults = PathFaults();
      faults.clone_error = refusal;
      if (!kernel_copy) faults.copy_error = EXDEV;
      RunFailed = false;
      std::filesystem::remove(target_);
      const std::string errors = RunWithFaults();
      EXPECT_EQ(faults.clones, 1) << "the reflink was not tried";
      EXPECT_EQ(errors, "") << "a refused reflink failed the write-back instead of falling back "
                               "to the "
                            << next;
      EXPECT_FALSE(RunFailed) << "a refused reflink failed the write-back";
      EXPECT_EQ(faults.kernel_copies > 0, kernel_copy);
      ExpectWritten();
    }
  }
}

// Each write of the pass in turn, in each way of copying (a reflink and the patches alone,
// the kernel copy, the buffered copy), is taken short, interrupted, or cut short by a disk
// that fills there. A short or interrupted write is continued where it stopped, so the
// archive comes out whole; a full disk fails the pass, with nothing under the archive name.
TEST_P(FixupFaultTest, ShortInterruptedAndFullWritesAtEveryPiece) {
  struct Way {
    const char* label;
    Faults faults;
  };
  Way reflink{"reflink and patches", PathFaults()};
  reflink.faults.clone_error = 0;
  Way kernel{"kernel copy", PathFaults()};
  Way buffered{"buffered copy", PathFaults()};
  buffered.faults.copy_error = EXDEV;
  for (const Way& way : {reflink, kernel, buffered}) {
    faults = way.faults;
    RunFailed = false;
    std::filesystem::remove(target_);
    EXPECT_EQ(RunWithFaults(), "");
    ExpectWritten();
    const int pieces = faults.writes;
    ASSERT_GT(pieces, 0) << way.label << ": no write to put a fault in";
    for (int piece = 0; piece < pieces; ++piece) {
      for (const WriteFault fault :
           {WriteFault::Short, WriteFault::Interrupted, WriteFault::DiskFull}) {
        const char* what = fault == WriteFault::Short         ? "short write"
                           : fault == WriteFault::Interrupted ? "interrupted write"
                                                              : "disk full";
        SCOPED_TRACE(std::string(way.label) + ": " + what + " at write " + std::to_string(piece) +
                     " of " + std::to_string(pieces));
        faults = way.faults;
        faults.faulty_write = piece;
        faults.write_fault = fault;
        RunFailed = false;
        std::filesystem::remove(target_);
        const std::string errors = RunWithFaults();
        if (fault == WriteFault::DiskFull) {
          ExpectFailed(errors, std::strerror(ENOSPC));
          continue;
        }
        EXPECT_EQ(errors, "");
        EXPECT_EQ(out_, start_ + done_);
        EXPECT_FALSE(RunFailed);
        EXPECT_TRUE(std::filesystem::exists(target_) &&
                    ReadFile(target_) == Patched(archive_.bytes(), centrals_))
            << "the " << what << " was taken as complete: the archive differs from the patched "
            << "temp file";
        EXPECT_TRUE(ReadFile(temp_) == archive_.bytes()) << "the temp file changed";
      }
    }
  }
}

// A real limit on the size of files (RLIMIT_FSIZE), set in a child process that ignores
// SIGXFSZ: the kernel takes the write or copy that reaches the limit short and refuses the
// next with EFBIG. Wherever the limit falls, even in the last bytes, the pass fails with
// status 1, the archive name holds nothing and the temp file stays.
TEST_P(FixupFaultTest, FileSizeLimitFailsThePassAndLeavesNoArchive) {
  const auto length = static_cast<rlim_t>(archive_.bytes().size());
  const std::string out = dir_ / "out";
  for (const bool kernel_copy : {true, false}) {
    for (const rlim_t limit : {rlim_t{4096 + 7}, length / 2, length - 10}) {
      SCOPED_TRACE(std::string(kernel_copy ? "kernel copy" : "buffered copy") + ", limit " +
                   std::to_string(limit) + " of " + std::to_string(length) + " bytes");
      faults = PathFaults();
      if (!kernel_copy) faults.copy_error = EXDEV;
      std::filesystem::remove(target_);
      // The child: the pass under the limit, ending as the program does.
      const auto limited_pass = [&] {
        std::freopen(out.c_str(), "w", stdout);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit file_size{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) std::_Exit(2);
        StdinRedirect no_keys;
        RunFailed = false;
        FixArchiveAttributes(temp_.c_str(), target_.c_str(), kFakeCalls);
        std::fflush(stdout);
        std::_Exit(RunFailed ? 1 : 0);
      };
      EXPECT_EXIT(limited_pass(), ::testing::ExitedWithCode(1),
                  std::string("failed: ") + std::strerror(EFBIG) + "; the archive stays in")
          << "the write-back under a file size limit was taken as complete";
      const Bytes printed = ReadFile(out);
      EXPECT_EQ(std::string(printed.begin(), printed.end()), start_);
      EXPECT_FALSE(std::filesystem::exists(target_))
          << "the archive name holds part of an archive after a failed write-back";
      EXPECT_TRUE(ReadFile(temp_) == archive_.bytes()) << "the temp file changed";
    }
  }
}

TEST_P(FixupFaultTest, FailuresAreReportedAndNeverTakenForSuccess) {
  Faults stops_short = PathFaults();  // the kernel copy finds the end of the temp file too soon
  stops_short.copy_ends_at = 70000;
  Faults copy_fails = PathFaults();  // the kernel copy fails for a reason of the files themselves
  copy_fails.copy_error = EIO;
  Faults buffered_write_fails = PathFaults();
  buffered_write_fails.copy_error = EXDEV;
  buffered_write_fails.write_error = ENOSPC;
  Faults write_fails = PathFaults();  // the kernel copy works, writing fails
  write_fails.write_error = ENOSPC;
  Faults unlinkable_write_fails = write_fails;  // and the unnamed file cannot be named
  unlinkable_write_fails.link_error = EEXIST;
  struct Case {
    const char* label;
    Faults faults;
    std::string reason;
  };
  for (const Case& c :
       {Case{"copy stops short", stops_short, "the temp file ended early"},
        Case{"copy fails", copy_fails, std::strerror(EIO)},
        Case{"buffered write fails", buffered_write_fails, std::strerror(ENOSPC)},
        Case{"write fails", write_fails, std::strerror(ENOSPC)},
        Case{"write fails, no link", unlinkable_write_fails, std::strerror(ENOSPC)}}) {
    SCOPED_TRACE(c.label);
    faults = c.faults;
    RunFailed = false;
    std::filesystem::remove(target_);
    ExpectFailed(RunWithFaults(), c.reason);
    if (GetParam()) {
      EXPECT_FALSE(std::filesystem::exists(target_)) << "a failed unnamed file was named";
    }
  }
}

TEST_P(FixupFaultTest, FailedWriteStillReportsTheMalformedArchiveFirst) {
  // The walk's outcome does not depend on the copy: the message and key wait come first,
  // then the failure.
  archive_.Raw({'P', 'K', 9, 9});
  WriteFile(temp_, archive_.bytes());
  faults.write_error = ENOSPC;
  faults.copy_error = EXDEV;
  const std::string errors = RunWithFaults();
  EXPECT_EQ(out_, start_ + Cp932("Error: zipファイルが異常です (処理を中断しました)\n") + prompt_);
  EXPECT_TRUE(RunFailed);
  EXPECT_NE(errors.find("writing " + target_ + " failed: " + std::strerror(ENOSPC)),
            std::string::npos)
      << errors;
}

TEST_P(FixupFaultTest, UnreadableTempFileIsReportedAndNothingIsWritten) {
  faults.read_error = EIO;
  const std::string errors = RunWithFaults();
  EXPECT_EQ(out_, start_);
  EXPECT_TRUE(RunFailed);
  EXPECT_NE(errors.find("reading " + temp_ + " failed: " + std::strerror(EIO) + "; " + target_ +
                        " not written"),
            std::string::npos)
      << errors;
  EXPECT_FALSE(std::filesystem::exists(target_));
  EXPECT_TRUE(ReadFile(temp_) == archive_.bytes());
}

TEST_P(FixupFaultTest, MalformedArchiveIsReportedBeforeTheArchiveNameIsWritten) {
  // The key wait comes before the write-back. The pass blocks on the key until the typist
  // presses it, and the typist first looks whether the archive name exists yet.
  archive_.Raw({'P', 'K', 9, 9});
  WriteFile(temp_, archive_.bytes());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  bool existed_before_key = true;
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    existed_before_key = std::filesystem::exists(target_);
    ASSERT_EQ(write(fds[1], "k", 1), 1);
  });
  ::testing::internal::CaptureStdout();
  {
    testing::StdinRedirect key(fds[0]);
    FixArchiveAttributes(temp_.c_str(), target_.c_str(), kFakeCalls);
  }
  typist.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      start_ + Cp932("Error: zipファイルが異常です (処理を中断しました)\n") + prompt_ + done_);
  EXPECT_FALSE(existed_before_key);
  EXPECT_TRUE(ReadFile(target_) == Patched(archive_.bytes(), centrals_));
  EXPECT_FALSE(RunFailed);
}

TEST_P(FixupFaultTest, RealCallsUnderAnInterruptingTimer) {
  // Reads of the key and of the files, and the copy, while signals arrive every 200 us.
  testsupport::InterruptingTimer timer;
  for (int i = 0; i < 20; ++i) {
    std::filesystem::remove(target_);
    out_ = RunPass(temp_, target_, GetParam() ? RealSystemCalls : kFakeCalls);
    ExpectWritten();
  }
  faults.copy_error = EXDEV;  // everything read and written, through the real calls
  for (int i = 0; i < 20; ++i) {
    std::filesystem::remove(target_);
    out_ = RunPass(temp_, target_, kFakeCalls);
    ExpectWritten();
  }
}

TEST_F(FixArchiveAttributesTest, ExistingArchiveNameIsReplacedInOneStep) {
  // A name that exists keeps its file until the whole archive replaces it: a second name
  // for the old file keeps the old bytes, and no named copy is left. Whatever holds the
  // named copy's name beforehand (a stale copy from a stopped run, a link that another
  // process put there) is removed, not written through.
  namespace fs = std::filesystem;
  const OneEntryArchive a = OneEntry();
  WriteFile(dir_ / "Foo.zip.tmp", a.bytes);
  for (const bool symlink : {false, true}) {
    SCOPED_TRACE(symlink ? "symbolic link" : "hard link");
    WriteFile(dir_ / "Foo.zip", Bytes(5000, 'x'));
    fs::create_hard_link(dir_.path() / "Foo.zip", dir_.path() / "other");
    if (symlink) {
      fs::create_symlink(dir_.path() / "other", dir_.path() / "Foo.zip.new");
    } else {
      fs::create_hard_link(dir_.path() / "Foo.zip", dir_.path() / "Foo.zip.new");
    }

    EXPECT_EQ(RunPass(dir_ / "Foo.zip.tmp", dir_ / "Foo.zip"), start_ + done_);
    EXPECT_EQ(ReadFile(dir_ / "Foo.zip"), Patched(a.bytes, {a.central}));
    EXPECT_EQ(ReadFile(dir_ / "other"), Bytes(5000, 'x'));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "Foo.zip.new")));
    EXPECT_FALSE(RunFailed);
    fs::remove(dir_.path() / "other");
  }
}

TEST_F(FixArchiveAttributesTest, FifoUnderTheArchiveNameIsReplacedNotWrittenInto) {
  // Any process can put a FIFO under the archive name; a reader holds it open, so that bytes
  // written into it would go to the reader instead of waiting.
  const OneEntryArchive a = OneEntry();
  WriteFile(dir_ / "Foo.zip.tmp", a.bytes);
  ASSERT_EQ(mkfifo((dir_ / "Foo.zip").c_str(), 0600), 0);
  const int reader = open((dir_ / "Foo.zip").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  EXPECT_EQ(RunPass(dir_ / "Foo.zip.tmp", dir_ / "Foo.zip"), start_ + done_);
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0) << "the archive was written into the FIFO";
  close(reader);
  ASSERT_TRUE(std::filesystem::is_regular_file(dir_.path() / "Foo.zip"))
      << "the FIFO is still under the archive name";
  EXPECT_EQ(ReadFile(dir_ / "Foo.zip"), Patched(a.bytes, {a.central}));
  EXPECT_FALSE(RunFailed);
}

// The copy behind the writer, fed as the command feeds it: the temp file grows piece by
// piece and the copy is told after each how much of it is final. The pass then gives the
// same archive as without the copy: when it takes the copy; when the archive name was taken
// meanwhile or the temp file replaced, so that it must not; and when the copy's own kernel
// copy failed part way, so that the pass goes on from where it stopped. In a build without
// unnamed files the copy never starts, and the pass writes the same archive by itself.
TEST_F(FixArchiveAttributesTest, CopyBehindTheWriterGivesTheSameArchive) {
  ArchiveBuilder a;
  std::vector<std::size_t> centrals;
  for (int i = 0; i < 300; ++i)
    a.Local("Foo.app/file" + std::to_string(i), 10000 + static_cast<std::uint32_t>(i));
  for (int i = 0; i < 300; ++i)
    centrals.push_back(a.Central("Foo.app/file" + std::to_string(i)));
  a.End();
  const Bytes& archive = a.bytes();
  Bytes other = archive;  // a temp file of the same size, one data byte apart
  other[100] ^= 0xFF;

  // The copy's kernel copies: the first moves at most 100,000 bytes, the next fails.
  static int copies_made;
  static const SystemCalls failing_second = [] {
    SystemCalls calls = RealSystemCalls;
    calls.copy_file_range = [](int in, off_t* in_at, int out, off_t* out_at,
                               std::size_t n) -> ssize_t {
      if (copies_made++ > 0) {
        errno = EIO;
        return -1;
      }
      return copy_file_range(in, in_at, out, out_at, std::min<std::size_t>(n, 100000), 0);
    };
    return calls;
  }();

  const bool unnamed = UnnamedFilesHere();
  enum class Meanwhile { Nothing, NameTaken, TempReplaced, CopyFails };
  for (const Meanwhile meanwhile :
       {Meanwhile::Nothing, Meanwhile::NameTaken, Meanwhile::TempReplaced, Meanwhile::CopyFails}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    std::filesystem::remove(dir_.path() / "Foo.zip");
    std::filesystem::remove(dir_.path() / "Foo.zip.tmp");
    const std::string temp = dir_ / "Foo.zip.tmp";
    const int writer = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(writer, 0);
    copies_made = 0;
    std::unique_ptr<jobs::JobPool> pool(jobs::JobPool::create(2));
    ASSERT_NE(pool, nullptr);
    CopyBehind copy(pool.get());
    copy.Start(temp.c_str(), (dir_ / "Foo.zip").c_str(),
               meanwhile == Meanwhile::CopyFails ? failing_second : RealSystemCalls);
    constexpr std::size_t kPiece = 256 * 1024;
    for (std::size_t at = 0; at < archive.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, archive.size() - at);
      ASSERT_EQ(pwrite(writer, archive.data() + at, n, static_cast<off_t>(at)),
                static_cast<ssize_t>(n));
      // The central directory is written by the finish: not final before it.
      copy.Advance(std::min(at + n, centrals.front()));
    }
    close(writer);
    const CopiedArchive copied = copy.Finish();
    if (unnamed) {
      ASSERT_GE(copied.out, 0);
      if (meanwhile == Meanwhile::CopyFails) {
        EXPECT_EQ(copied.done.copied, 100000);
      } else {
        EXPECT_GE(copied.done.copied, 2 * kCopyBehindStep);
      }
      EXPECT_LE(copied.done.walked, copied.done.copied);
      EXPECT_GT(copied.done.walked, 0);
    } else {
      EXPECT_LT(copied.out, 0);
    }

    Bytes want = Patched(archive, centrals);
    if (meanwhile == Meanwhile::NameTaken) WriteFile(dir_ / "Foo.zip", Bytes(5000, 'x'));
    if (meanwhile == Meanwhile::TempReplaced) {
      std::filesystem::remove(temp);
      WriteFile(temp, other);
      want = Patched(other, centrals);
    }
    EXPECT_EQ(RunPass(temp, dir_ / "Foo.zip", RealSystemCalls, copied), start_ + done_);
    EXPECT_TRUE(ReadFile(dir_ / "Foo.zip") == want);
    EXPECT_FALSE(RunFailed);
  }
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
  const Bytes out = ReadFile(dir_ / "out");
  EXPECT_EQ(std::string(out.begin(), out.end()),
            start_ + Cp932("Error: ファイルが見つかりません\n") + prompt_);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Foo.zip"));
}

TEST_F(FixArchiveAttributesDeathTest, ArchiveOneByteOverTheLimitEndsTheRun) {
  const std::string temp = dir_ / "A.zip.tmp";
  WriteFile(temp, {});
  std::filesystem::resize_file(temp, kLargestFixupArchive + 1);  // sparse: only the length counts
  ExpectFatal(temp, dir_ / "A.zip", dir_ / "out");
  const Bytes out = ReadFile(dir_ / "out");
  EXPECT_EQ(std::string(out.begin(), out.end()),
            start_ + Cp932("Error: ファイルが大き過ぎです (67108865)\n") + prompt_);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "A.zip"));
  EXPECT_EQ(std::filesystem::file_size(temp),
            static_cast<std::uintmax_t>(kLargestFixupArchive) + 1);
}

}  // namespace
}  // namespace bundlezip
