// The POSIX layer: enumeration order and item kinds, file-only delete and rename (also with
// the blocks freed on another thread), opening and creating files whatever another process
// put under their names, and reading one key from a pipe or a terminal.
#include "app/platform.h"

#include "app/block_release.h"

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jobs/job_pool.h"
#include "tests/app/test_support.h"
#include "testsupport/files.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace bundlezip {
namespace {

namespace fs = std::filesystem;
using testing::StdinRedirect;
using testsupport::TempDir;

// Runs the platform layer against real files, links, pipes and a pseudo-terminal, mostly inside a
// scratch folder owned by the test. The enumeration tests go through the begin, next and end calls
// and compare whole listings of name and kind. The file tests check return values, errno and what
// is left on disk. The key tests put a pipe or terminal in place of standard input, and two of
// them type from a second thread while ReadOneKey waits. Umask, working folder and signal mask
// belong to the process or thread, so they are put back after use.
std::vector<std::pair<std::string, ItemKind>> Enumerate(const std::string& pattern) {
  std::vector<std::pair<std::string, ItemKind>> items;
  FolderEnumeration enumeration;
  EXPECT_TRUE(BeginFolderEnumeration(pattern.c_str(), enumeration)) << pattern;
  FolderItem item;
  // Any result other than Item ends the walk, so a failure midway would show as a short list in
  // the caller's comparison.
  while (NextFolderItem(enumeration, item) == NextItem::Item)
    items.emplace_back(item.name, item.kind);
  EndFolderEnumeration(enumeration);
  return items;
}

TEST(FolderEnumeration, SortedByNameWithKindsFollowingLinks) {
  TempDir dir;
  const fs::path root = dir.path() / "B.app";
  fs::create_directory(root);
  std::ofstream(root / "b.txt") << "x";
  // Made after b.txt but expected before it: names sort by byte value, and 'A' (0x41) is below 'b'
  // (0x62).
  std::ofstream(root / "A.txt") << "x";
  fs::create_directory(root / "sub");
  fs::create_symlink("b.txt", root / "link-file");
  fs::create_symlink("sub", root / "link-folder");
  // Following this link fails, yet the item must still be listed, as a File.
  fs::create_symlink("missing", root / "link-dangling");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);

  const auto items = Enumerate(root.string() + "/*");
  const std::vector<std::pair<std::string, ItemKind>> expected = {
      {".", ItemKind::Folder},           {"..", ItemKind::Folder},
      {"A.txt", ItemKind::File},         {"b.txt", ItemKind::File},
      {"link-dangling", ItemKind::File}, {"link-file", ItemKind::File},
      {"link-folder", ItemKind::Folder}, {"pipe", ItemKind::Special},
      {"sub", ItemKind::Folder},
  };
  EXPECT_EQ(items, expected);
}

TEST(FolderEnumeration, WorkingFolderPatternAndRefusals) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // The working folder is shared by the whole process, so it is restored before the first ASSERT,
  // which could leave the test early.
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  const auto items = Enumerate("*");
  fs::current_path(saved);
  // The three items are ".", ".." and "file"; the size must hold before items[2] is read.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].first, "file");

  FolderEnumeration enumeration;
  // In turn: a folder that does not exist, a plain file used as a folder, a path with no wildcard,
  // a wildcard other than a bare "*", and an empty pattern.
  for (const std::string& pattern : {dir / "missing/*", dir / "file/*", dir.path().string(),
                                     dir.path().string() + "/*.txt", std::string()}) {
    EXPECT_FALSE(BeginFolderEnumeration(pattern.c_str(), enumeration)) << pattern;
  }
}

TEST(FileOperations, DeleteAndRenameTouchFilesOnly) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  std::ofstream(dir / "a") << "first";
  std::ofstream(dir / "b") << "second";

  EXPECT_FALSE(DeleteFileNamed((dir / "folder").c_str()));
  EXPECT_FALSE(DeleteFileNamed((dir / "none").c_str()));
  EXPECT_FALSE(RenameFile((dir / "folder").c_str(), (dir / "moved").c_str()));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));

  EXPECT_TRUE(RenameFile((dir / "a").c_str(), (dir / "b").c_str()));  // replaces b
  EXPECT_EQ(testsupport::ReadFile(dir / "b").size(), 5u);
  EXPECT_TRUE(DeleteFileNamed((dir / "b").c_str()));
  EXPECT_FALSE(fs::exists(dir.path() / "b"));
}

TEST(FileOperations, DeletesWhoseBlocksAJobFreesActAsPlainDeletes) {
  // Each kind of name: the same result, errno and what is left as DeleteFileNamed; a FIFO is
  // never opened (the test would hang). The blocks are freed by a job on a pool, and without
  // one on the caller's thread.
  std::unique_ptr<jobs::JobPool> pool(jobs::JobPool::create(2));
  ASSERT_NE(pool, nullptr);
  for (jobs::JobPool* on : {pool.get(), static_cast<jobs::JobPool*>(nullptr)}) {
    SCOPED_TRACE(on != nullptr ? "on a pool" : "without one");
    TempDir dir;
    fs::create_directory(dir.path() / "folder");
    std::ofstream(dir / "target") << "kept";
    std::ofstream(dir / "big") << std::string(3 << 20, 'x');
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
      const char* name;
      bool deleted;
      int error;  // when not deleted
    };
    const Case cases[] = {{"big", true, 0},
                          {"link", true, 0},
                          {"fifo", true, 0},
                          {"folder", false, EISDIR},
                          {"none", false, ENOENT}};
    {
      BlockRelease release(on);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const bool deleted = release.Delete((dir / c.name).c_str());
        EXPECT_EQ(deleted, c.deleted);
        if (!c.deleted) {
          EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / c.name)),
                  !c.deleted && c.error != ENOENT);
      }
      release.Start();
    }
    EXPECT_EQ(testsupport::ReadFile(dir / "target").size(), 4u);  // a link's target stays
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  }
}

// What another process can put under a name beside the command's files: each name in `dir`
// holds the thing it is called after; "file", the target of the links, holds "kept".
void PlantEveryKindOfName(const TempDir& dir) {
  std::ofstream(dir / "file") << "kept";
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "file", dir.path() / "symlink");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  fs::create_hard_link(dir.path() / "file", dir.path() / "hard-link");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
}

TEST(FileOperations, OpenOwnFileForReadingTakesOnlyAFileOfOneNameAndTellsLength) {
  TempDir dir;
  PlantEveryKindOfName(dir);
  std::ofstream(dir / "own") << "12345";
  const std::pair<const char*, int> refused[] = {
      {"folder", EISDIR},    {"missing", ENOENT}, {"symlink", ELOOP}, {"dangling", ELOOP},
      {"hard-link", EMLINK}, {"file", EMLINK},    {"fifo", ENXIO}};  // a FIFO is not waited on
  for (const auto& [name, error] : refused) {
    errno = 0;
    EXPECT_EQ(OpenOwnFileForReading((dir / name).c_str()), -1) << name;
    EXPECT_EQ(errno, error) << name;
  }
  const int fd = OpenOwnFileForReading((dir / "own").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
  EXPECT_EQ(FileLength(fd), 5);
  EXPECT_TRUE(CloseFile(fd));
  EXPECT_EQ(FileLength(fd), -1);
}

TEST(FileOperations, CreateNewFileTakesOnlyAFreeNameWithTheUmaskAppliedLikeStdio) {
  TempDir dir;
  PlantEveryKindOfName(dir);
  for (const char* name : {"file", "folder", "symlink", "dangling", "hard-link", "fifo"}) {
    errno = 0;
    EXPECT_EQ(CreateNewFile((dir / name).c_str()), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "file").size(), 4u);
  EXPECT_FALSE(fs::exists(dir.path() / "missing")) << "a dangling link was followed";
  EXPECT_EQ(CreateNewFile((dir / "no-such-folder/f").c_str()), -1);

  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    const mode_t saved = umask(mask);
    const int fd = CreateNewFile((dir / "new").c_str());
    std::FILE* stdio = std::fopen((dir / "stdio").c_str(), "wb");
    umask(saved);
    ASSERT_GE(fd, 0);
    ASSERT_NE(stdio, nullptr);
    EXPECT_EQ(write(fd, "x", 1), 1);
    CloseFile(fd);
    std::fclose(stdio);
    struct stat ours;
    struct stat theirs;
    ASSERT_EQ(stat((dir / "new").c_str(), &ours), 0);
    ASSERT_EQ(stat((dir / "stdio").c_str(), &theirs), 0);
    EXPECT_EQ(ours.st_mode, theirs.st_mode) << "umask " << mask;
    EXPECT_EQ(ours.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(ours.st_size, 1);
    fs::remove(dir.path() / "new");
    fs::remove(dir.path() / "stdio");
  }
}

TEST(FileOperations, OpenInPlaceForWritingOpensOnlyADevice) {
  // What any process can put under a name is refused without waiting, a FIFO with a reader
  // or without one alike; nothing is changed.
  TempDir dir;
  PlantEveryKindOfName(dir);
  const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::pair<const char*, int> refused[] = {
      {"file", EEXIST}, {"hard-link", EEXIST}, {"symlink", EEXIST}, {"dangling", EEXIST},
      {"fifo", EEXIST}, {"missing", ENOENT},   {"folder", EISDIR}};
  for (const bool with_reader : {true, false}) {
    if (!with_reader) CloseFile(reader);
    for (const auto& [name, error] : refused) {
      errno = 0;
      EXPECT_EQ(OpenInPlaceForWriting((dir / name).c_str()), -1) << name;
      EXPECT_EQ(errno, error) << name << (with_reader ? " with a reader" : "");
    }
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "file").size(), 4u);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  const int fd = OpenInPlaceForWriting("/dev/null");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_WRONLY);
  EXPECT_TRUE(CloseFile(fd));
}

TEST(FileOperations, CreateAgainAfterDeleteOutlastsANameTakenAFewTimes) {
  // The stand-in for the other process puts a link to "file" under the name before each of
  // the first `taken` creates.
  TempDir dir;
  std::ofstream(dir / "file") << "kept";
  const std::string name = dir / "new";
  for (const int taken : {0, 1, kCreateAttempts - 1, kCreateAttempts, kCreateAttempts + 2}) {
    SCOPED_TRACE(taken);
    int creates = 0;
    int fd = -1;
    const bool made = CreateAgainAfterDelete(name.c_str(), [&] {
      if (creates++ < taken) fs::create_symlink(dir.path() / "file", name);
      return (fd = CreateNewFile(name.c_str())) >= 0;
    });
    EXPECT_EQ(made, taken < kCreateAttempts);
    EXPECT_EQ(creates, std::min(taken + 1, kCreateAttempts));
    if (made) {
      EXPECT_FALSE(fs::is_symlink(name));
      CloseFile(fd);
    } else {
      EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(testsupport::ReadFile(dir / "file").size(), 4u);
    fs::remove(name);
  }
  // A folder under the name is not taken away: one create only.
  fs::create_directory(name);
  int creates = 0;
  EXPECT_FALSE(CreateAgainAfterDelete(name.c_str(), [&] {
    ++creates;
    return CreateNewFile(name.c_str()) >= 0;
  }));
  EXPECT_EQ(creates, 1);
}

TEST(ReadOneKey, FromAPipeReadsOneByteOrReturnsAtEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "kz", 2), 2);
  // With the write end closed, the third read sees the end of input; left open, it would block
  // forever.
  close(fds[1]);
  StdinRedirect redirect(fds[0]);
  close(fds[0]);
  EXPECT_EQ(ReadOneKey(), 'k');
  EXPECT_EQ(ReadOneKey(), 'z');
  EXPECT_EQ(ReadOneKey(), -1);  // end of input: returns at once
}

TEST(ReadOneKey, ASignalWhileWaitingIsNotTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The typist runs with SIGALRM blocked, so every signal interrupts the waiting read.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &alarm, &saved);
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(fds[1], "k", 1), 1);
  });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  int key = 0;
  long signals = 0;
  {
    StdinRedirect redirect(fds[0]);
    testsupport::InterruptingTimer timer;
    key = ReadOneKey();
    signals = testsupport::InterruptingTimer::Count();
  }
  typist.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(key, 'k');
  EXPECT_GT(signals, 0) << "no signal arrived while the read waited";
}

TEST(ReadOneKey, FromClosedStandardInputReturnsAtOnce) {
  const int saved = dup(STDIN_FILENO);
  close(STDIN_FILENO);
  EXPECT_EQ(ReadOneKey(), -1);
  dup2(saved, STDIN_FILENO);
  close(saved);
}

TEST(ReadOneKey, OnATerminalTakesOneKeyWithoutEnterAndRestoresSettings) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  // The terminal must start in line mode with echo on, or the restore checks at the end would
  // prove nothing.
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  // Type the key once the read has switched the terminal to single keys, so the echo test
  // below is fair. No line feed follows it: in line mode the read would wait for one, so
  // after a few seconds the typist gives up and sends one, and the test fails instead of
  // hanging.
  std::thread typist([&] {
    termios now;
    // 500 rounds of 10 milliseconds make the limit about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      if (tcgetattr(slave, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0) {
        ASSERT_EQ(write(master, "q", 1), 1);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(write(master, "q\n", 2), 2);
  });
  int key = 0;
  {
    StdinRedirect redirect(slave);
    key = ReadOneKey();
  }
  typist.join();
  EXPECT_EQ(key, 'q');

  termios after;
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);

  // Nothing was echoed back to the terminal.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[8];
  // The master is non-blocking, so with nothing echoed the read fails at once instead of hanging;
  // a positive count would be echoed bytes.
  EXPECT_LE(read(master, echoed, sizeof echoed), 0);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace bundlezip
