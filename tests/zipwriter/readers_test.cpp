// Real readers as oracles: Info-ZIP unzip and zipinfo, 7-Zip, bsdtar and Python's zipfile
// must accept what the writer produces on file, stream, pipe and memory targets, and must
// extract encrypted entries with the right password and refuse a wrong one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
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
using zwtest::Quote;

// Drives the zip writer through its different targets and lets outside command-line tools judge
// the result. The tests on file, pipe, prefixed stream, memory and encrypted targets share one set
// of contents: MakeContents supplies the bytes, AddAll or a loop over memory blocks adds them plus
// one folder, and ExpectReadersAccept runs the tools on the archive's path. The Unix attributes
// test builds its own entries and checks the extracted modes instead. Readers work from the path
// on disk, so the writer must be finished, and a pipe or stream closed, before any tool is
// started.
class ReadersTest : public zwtest::FolderTest {
 protected:
  void SetUp() override {
    // A missing tool fails each test. (A failure in a suite-wide set-up would only mark the
    // tests skipped, which ctest counts as passing.)
    for (const char* tool : {"unzip", "zipinfo", "7z", "bsdtar", "python3"}) {
      // The fatal assertion leaves SetUp at the first absent tool, and googletest then skips the
      // test body, so no archive is built.
      ASSERT_TRUE(zwtest::HaveTool(tool)) << tool << " is required";
    }
  }

  // The entries every archive here holds, keyed by entry name.
  std::map<std::string, Bytes> MakeContents() const {
    // The map sorts by name, so entries are added as noise.bin, one.txt, packed.gz,
    // sub/deeper/long.txt, text.txt, not in the order written here.
    return {
        {"text.txt", testsupport::sample_bytes(200000, 1)},
        {"noise.bin", testsupport::random_bytes(70000, 2)},  // does not compress
        {"packed.gz", testsupport::random_bytes(5000, 3)},   // stored by its suffix
        {"one.txt", testsupport::to_bytes("x")},
        {"sub/deeper/long.txt", testsupport::sample_bytes(100000, 4)},
    };
  }

  // Adds the contents (files from disk, by name) and one folder.
  void AddAll(ZipHandle* h, const std::map<std::string, Bytes>& contents) const {
    int i = 0;
    for (const auto& [name, bytes] : contents) {
      // Source files are named src0 to src4, with no suffix and no subfolder. The name in the
      // archive, and the choice to store packed.gz (read from src2), can therefore come only from
      // the entry name passed in.
      const std::string src = Path("src" + std::to_string(i++));
      testsupport::WriteFile(src, bytes);
      ASSERT_EQ(ZipAddFile(h, name.c_str(), src.c_str()), ZipResult::Success) << name;
    }
    // The name goes in with a backslash, while ExpectReadersAccept looks for "empty/folder/": the
    // writer has to turn the separator round and end the folder's name with a slash.
    ASSERT_EQ(ZipAddEmptyFolder(h, "empty\\folder"), ZipResult::Success);
  }

  // Every reader must list and test the archive, and the bytes must come back.
  void ExpectReadersAccept(const std::string& archive, const std::map<std::string, Bytes>& contents,
                           const std::string& password = "") const {
    // An empty password means a plain archive: unzip and the Python script then get no password
    // argument at all, and 7z gets an empty one.
    const std::string pw_unzip = password.empty() ? "" : " -P " + Quote(password);
    const std::string pw_7z = " -p" + Quote(password);
    // The second, more talkative run happens only on failure, because googletest evaluates the
    // streamed message only then.
    EXPECT_EQ(zwtest::Run("unzip -t -qq" + pw_unzip + " " + Quote(archive)).status, 0)
        << zwtest::Run("unzip -t" + pw_unzip + " " + Quote(archive)).output;
    const auto seven = zwtest::Run("7z t" + pw_7z + " " + Quote(archive));
    EXPECT_EQ(seven.status, 0) << seven.output;
    EXPECT_EQ(zwtest::Run("zipinfo -v " + Quote(archive)).status, 0);

    const auto oracle =
        zwtest::Run(std::string("python3 ") + ZIP_ORACLE_SCRIPT + " " + Quote(archive) +
                    (password.empty() ? "" : " " + Quote(password)));
    ASSERT_EQ(oracle.status, 0) << oracle.output;
    std::map<std::string, std::string> listed;
    std::istringstream lines(oracle.output);
    for (std::string line; std::getline(lines, line);) {
      // Cuts at the first tab: the name becomes the key, and the rest, starting with size and CRC,
      // the value. A line with no tab becomes both key and value, since npos + 1 wraps to 0.
      listed[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
    }
    // Five files and the folder make six. This count has to come before the loop below, where
    // listed[name] inserts an empty value for a name that is missing.
    EXPECT_EQ(listed.size(), contents.size() + 1);
    EXPECT_TRUE(listed.count("empty/folder/"));
    for (const auto& [name, bytes] : contents) {
      char expected[64];
      // For packed.gz this gives "5000", a tab and eight hex digits, 13 characters in all. Only
      // that many characters of the listed value are compared, so further columns from the script
      // do not matter.
      std::snprintf(expected, sizeof(expected), "%zu\t%08x", bytes.size(),
                    testsupport::zlib_crc32(bytes));
      EXPECT_EQ(listed[name].substr(0, std::string(expected).size()), expected) << name;
      // unzip and 7-Zip extract the same bytes.
      const auto u = zwtest::Run("unzip -p" + pw_unzip + " " + Quote(archive) + " " + Quote(name));
      EXPECT_EQ(u.output, std::string(bytes.begin(), bytes.end())) << "unzip " << name;
      const auto s = zwtest::Run("7z x -so" + pw_7z + " " + Quote(archive) + " " + Quote(name) +
                                 " 2>/dev/null");
      EXPECT_EQ(s.output, std::string(bytes.begin(), bytes.end())) << "7z " << name;
    }
    // The bsdtar commands pass no password, so they run on plain archives only.
    if (password.empty()) {
      const auto listing = zwtest::Run("bsdtar -tf " + Quote(archive));
      EXPECT_EQ(listing.status, 0) << listing.output;
      for (const auto& [name, bytes] : contents) {
        // The newline makes the name match only at the end of a listed line, so a longer name that
        // merely begins with it does not count.
        EXPECT_NE(listing.output.find(name + "\n"), std::string::npos) << name;
        const auto x = zwtest::Run("bsdtar -xOf " + Quote(archive) + " " + Quote(name));
        EXPECT_EQ(x.output, std::string(bytes.begin(), bytes.end())) << "bsdtar " << name;
      }
    }
  }
};

TEST_F(ReadersTest, FileTarget) {
  const auto contents = MakeContents();
  const std::string archive = Path("file.zip");
  ZipHandle* h = ZipCreateFile(archive.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  AddAll(h, contents);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  ExpectReadersAccept(archive, contents);
}

// A pipe cannot seek, so a local header already sent can't be filled in later with the CRC and
// sizes. The handle stays the test's to close: pclose comes after ZipFinish has written the end of
// the archive, and waits for cat to exit, so the file is complete when the readers open it.
TEST_F(ReadersTest, PipeTargetWithDataDescriptors) {
  const auto contents = MakeContents();
  const std::string archive = Path("pipe.zip");
  std::FILE* pipe = popen(("cat > " + Quote(archive)).c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  ZipHandle* h = ZipCreateOnHandle(pipe, nullptr);
  ASSERT_NE(h, nullptr);
  AddAll(h, contents);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  ASSERT_EQ(pclose(pipe), 0);
  ExpectReadersAccept(archive, contents);
}

// The writer receives a stream already at position 100, so the first local header lies at offset
// 100 of the file. Offsets counted from the archive's own start would be 100 too small, and unzip
// would warn of extra bytes and exit with a non-zero status.
TEST_F(ReadersTest, StreamTargetAfterAPrefix) {
  const auto contents = MakeContents();
  const std::string archive = Path("prefixed.zip");
  std::FILE* f = std::fopen(archive.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const Bytes prefix(100, 'p');
  std::fwrite(prefix.data(), 1, prefix.size(), f);
  ZipHandle* h = ZipCreateOnHandle(f, nullptr);
  ASSERT_NE(h, nullptr);
  AddAll(h, contents);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  ASSERT_EQ(std::fclose(f), 0);
  ExpectReadersAccept(archive, contents);
}

TEST_F(ReadersTest, MemoryTarget) {
  const auto contents = MakeContents();
  // The contents total 375,001 bytes, so 1,048,576 leaves ample room even if nothing shrinks.
  Bytes block(1 << 20);
  ZipHandle* h = ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), nullptr);
  ASSERT_NE(h, nullptr);
  for (const auto& [name, bytes] : contents) {
    ASSERT_EQ(ZipAddMemory(h, name.c_str(), bytes.data(), static_cast<std::uint32_t>(bytes.size())),
              ZipResult::Success);
  }
  ASSERT_EQ(ZipAddEmptyFolder(h, "empty/folder"), ZipResult::Success);
  std::uint32_t length = 0;
  // Only the length is asked for, as the test already owns the block. The call comes before
  // ZipFinish, the last use of the handle.
  ASSERT_EQ(ZipFetchMemory(h, nullptr, &length), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  const std::string archive = Path("memory.zip");
  // Only the bytes in use are saved; the rest of the block would otherwise trail the archive as
  // zeros.
  testsupport::WriteFile(archive, Bytes(block.begin(), block.begin() + length));
  ExpectReadersAccept(archive, contents);
}

// With Unix attributes every reader applies the entries' modes (at umask 022): a file's own,
// 0644 for a memory block, 0755 for an empty folder. Without them, the same readers would
// extract every file 0644 (bsdtar 0664) whatever its mode.
TEST_F(ReadersTest, UnixAttributesAreAppliedByEveryReader) {
  const Bytes program = testsupport::random_bytes(20000, 7);
  const Bytes text = testsupport::sample_bytes(30000, 8);
  const Bytes block = testsupport::sample_bytes(5000, 9);
  const std::string exec = Path("exec");
  const std::string plain = Path("plain");
  testsupport::WriteFile(exec, program);
  testsupport::WriteFile(plain, text);
  // Modes are set explicitly, so the umask the test runs under has no say in them.
  ASSERT_EQ(chmod(exec.c_str(), 0755), 0);
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  const std::string archive = Path("modes.zip");
  ZipHandle* h = ZipCreateFile(archive.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipSetUnixAttributes(h), ZipResult::Success);
  ASSERT_EQ(ZipAddFile(h, "app/run", exec.c_str()), ZipResult::Success);
  ASSERT_EQ(ZipAddFile(h, "app/notes.txt", plain.c_str()), ZipResult::Success);
  ASSERT_EQ(ZipAddMemory(h, "app/made.txt", block.data(), static_cast<std::uint32_t>(block.size())),
            ZipResult::Success);
  ASSERT_EQ(ZipAddEmptyFolder(h, "app/cache"), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);

  struct Expected {
    const char* name;
    mode_t mode;         // type and permission bits after extraction
    const Bytes* bytes;  // null for the folder
  };
  // A umask of 022 takes nothing away from 0755 or 0644, so the modes expected after extraction
  // equal the stored ones.
  const Expected expected[] = {{"app/run", S_IFREG | 0755, &program},
                               {"app/notes.txt", S_IFREG | 0644, &text},
                               {"app/made.txt", S_IFREG | 0644, &block},
                               {"app/cache", S_IFDIR | 0755, nullptr}};
  // The commands stop where the target folder is appended; 7z wants it joined to -o without a
  // space.
  const std::map<std::string, std::string> readers = {
      {"unzip", "unzip -q " + Quote(archive) + " -d "},
      {"bsdtar", "bsdtar -xf " + Quote(archive) + " -C "},
      {"7z", "7z x -tzip -bd " + Quote(archive) + " -o"},
  };
  for (const auto& [reader, command] : readers) {
    SCOPED_TRACE(reader);
    const std::string to = Path("x-" + reader);
    // The umask is set inside the command and leaves the test process alone. The folder is made
    // first because bsdtar's -C needs one that exists.
    const auto run = zwtest::Run("umask 022 && mkdir " + Quote(to) + " && " + command + Quote(to));
    ASSERT_EQ(run.status, 0) << run.output;
    std::string said = run.output;
    // Lower-casing lets one search catch any capitalisation of "warning", which a reader may print
    // and still exit with 0. The cast matters because tolower is undefined for negative values.
    for (char& c : said)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(said.find("warning"), std::string::npos) << run.output;
    for (const Expected& e : expected) {
      const std::string path = to + "/" + e.name;
      struct stat st {};
      // Unlike stat, lstat does not follow links, so an entry extracted as a symbolic link would
      // show up as the wrong type.
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << e.name;
      // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so a stray one
      // fails the comparison.
      EXPECT_EQ(st.st_mode & (S_IFMT | 07777), e.mode)
          << e.name << std::oct << " mode " << st.st_mode;
      if (e.bytes != nullptr) {
        EXPECT_TRUE(testsupport::ReadFile(path) == *e.bytes) << e.name;
      }
    }
  }
}

// Runs the same contents through a file and a pipe, giving file-enc.zip and pipe-enc.zip. The
// password contains a space, so it must be quoted to reach the tools as one argument.
TEST_F(ReadersTest, EncryptedArchives) {
  const auto contents = MakeContents();
  struct Case {
    const char* what;
    bool pipe;
  };
  for (const Case& c : {Case{"file", false}, Case{"pipe", true}}) {
    SCOPED_TRACE(c.what);
    const std::string archive = Path(std::string(c.what) + "-enc.zip");
    std::FILE* pipe = c.pipe ? popen(("cat > " + Quote(archive)).c_str(), "w") : nullptr;
    ZipHandle* h =
        c.pipe ? ZipCreateOnHandle(pipe, "Pa55 word") : ZipCreateFile(archive.c_str(), "Pa55 word");
    ASSERT_NE(h, nullptr);
    AddAll(h, contents);
    ASSERT_EQ(ZipFinish(h), ZipResult::Success);
    // Only the pipe case has something to close here; pclose also waits for cat to finish writing
    // the archive.
    if (pipe != nullptr) {
      ASSERT_EQ(pclose(pipe), 0);
    }
    ExpectReadersAccept(archive, contents, "Pa55 word");

    // A wrong password fails in every reader.
    EXPECT_NE(zwtest::Run("unzip -t -qq -P wrong " + Quote(archive)).status, 0);
    EXPECT_NE(zwtest::Run("7z t -pwrong " + Quote(archive)).status, 0);
    EXPECT_NE(
        zwtest::Run(std::string("python3 ") + ZIP_ORACLE_SCRIPT + " " + Quote(archive) + " wrong")
            .status,
        0);
  }
}

}  // namespace
