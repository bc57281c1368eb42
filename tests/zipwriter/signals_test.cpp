// A signal is not an error: with a handler installed without SA_RESTART and an interval
// timer firing every 200 microseconds, entries fed slowly through pipes (and a FIFO opened
// by name) are added to an archive written into a pipe that is read slowly. Every read and
// write the writer makes is interrupted many times; every add must still succeed, and
// Python's zipfile must read back exactly the bytes that were fed, plain and encrypted.
// A program of its own, since the timer and the handler are process-wide.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/files.h"
#include "testsupport/signals.h"
#include "zipwriter/zip_writer.h"

namespace {

using zwtest::Bytes;

// Helper threads leave every alarm to the writing thread.
void BlockAlarmsInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Writes `data` to `fd` in small pieces with pauses, then closes it. Stops when the reading
// end has gone away.
void FeedSlowly(int fd, const Bytes& data) {
  BlockAlarmsInThisThread();
  constexpr std::size_t kPiece = 3000;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min(kPiece, data.size() - at);
    const ssize_t w = write(fd, data.data() + at, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    at += static_cast<std::size_t>(w);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  close(fd);
}

// Drains the archive pipe in small reads with pauses, so the writer keeps finding it full.
void DrainSlowly(int fd, Bytes* out) {
  BlockAlarmsInThisThread();
  std::uint8_t buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->insert(out->end(), buf, buf + n);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(fd);
}

// A scratch folder; SIGPIPE is ignored so a feeder whose reader went away sees an error
// instead of dying. The test interrupts the writing thread with testsupport's timer.
class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe_), 0);
  }
  void TearDown() override { sigaction(SIGPIPE, &old_pipe_, nullptr); }
  std::string Path(const std::string& name) const { return dir_ / name; }

  testsupport::TempDir dir_;
  struct sigaction old_pipe_ {};
};

// Adds one entry from a pipe fed slowly by another thread.
ZipResult AddFromPipe(ZipHandle* h, const char* name, const Bytes& data, bool sized) {
  int fds[2];
  if (pipe(fds) != 0) return ZipResult::CannotOpen;
  std::FILE* in = fdopen(fds[0], "rb");
  std::thread feeder(FeedSlowly, fds[1], std::cref(data));
  const ZipResult r =
      sized ? ZipAddOpenFileSized(h, name, in, static_cast<std::uint32_t>(data.size()))
            : ZipAddOpenFile(h, name, in);
  std::fclose(in);  // a feeder still writing now gets an error and stops
  feeder.join();
  return r;
}

// Adds one entry by the name of a FIFO that another thread opens and feeds slowly.
ZipResult AddFromFifo(ZipHandle* h, const char* name, const std::string& path, const Bytes& data) {
  if (mkfifo(path.c_str(), 0600) != 0) return ZipResult::CannotOpen;
  std::atomic<bool> add_over{false};
  std::thread feeder([&] {
    BlockAlarmsInThisThread();
    // Waits for the writer to open the FIFO, or gives up once the add is over without it.
    int fd = -1;
    while (fd < 0 && !add_over) {
      fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FeedSlowly(fd, data);
  });
  const ZipResult r = ZipAddFile(h, name, path.c_str());
  add_over = true;
  feeder.join();
  return r;
}

// Reads every entry with Python's zipfile and compares it byte for byte with the file of the
// same name in the expected folder.
constexpr const char* kCompareScript = R"(
import os, sys, zipfile
archive, expected, pwd = sys.argv[1], sys.argv[2], (sys.argv[3].encode() if len(sys.argv) > 3 else None)
names = sorted(os.listdir(expected))
with zipfile.ZipFile(archive) as z:
    listed = sorted(i.filename for i in z.infolist())
    if listed != names:
        sys.exit(f"entries {listed} != {names}")
    for n in names:
        if z.read(n, pwd=pwd) != open(os.path.join(expected, n), "rb").read():
            sys.exit(f"{n}: bytes differ")
print("ok")
)";

TEST_F(SignalsTest, InterruptedReadsAndWritesAreRetried) {
  ASSERT_TRUE(zwtest::HaveTool("python3"));
  testsupport::WriteFile(Path("compare.py"), testsupport::to_bytes(kCompareScript));
  struct Entry {
    const char* name;
    Bytes data;
  };
  const std::vector<Entry> entries = {
      {"text.txt", testsupport::sample_bytes(300000, 1)},    // deflated, unknown size
      {"noise.bin", testsupport::random_bytes(300000, 2)},   // deflated, output as large as input
      {"sized.gz", testsupport::random_bytes(200000, 3)},    // stored, size announced
      {"fifo.txt", testsupport::sample_bytes(150000, 4)},    // by name, from a FIFO
      {"memory.bin", testsupport::random_bytes(300000, 5)},  // from memory: only the target waits
  };
  ASSERT_EQ(mkdir(Path("expected").c_str(), 0700), 0);
  for (const Entry& e : entries)
    testsupport::WriteFile(Path("expected/") + e.name, e.data);

  for (const char* password : {static_cast<const char*>(nullptr), "Sig pass"}) {
    SCOPED_TRACE(password == nullptr ? "plain" : "encrypted");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* out = fdopen(fds[1], "wb");
    Bytes archive;
    std::thread drainer(DrainSlowly, fds[0], &archive);

    std::optional<testsupport::InterruptingTimer> timer;
    timer.emplace();
    ZipHandle* h = ZipCreateOnHandle(out, password);
    if (h == nullptr) {
      std::fclose(out);
      drainer.join();
      FAIL() << "no writer on the pipe";
    }
    EXPECT_EQ(AddFromPipe(h, "text.txt", entries[0].data, false), ZipResult::Success);
    EXPECT_EQ(AddFromPipe(h, "noise.bin", entries[1].data, false), ZipResult::Success);
    EXPECT_EQ(AddFromPipe(h, "sized.gz", entries[2].data, true), ZipResult::Success);
    const std::string fifo = Path(password == nullptr ? "fifo-plain" : "fifo-encrypted");
    EXPECT_EQ(AddFromFifo(h, "fifo.txt", fifo, entries[3].data), ZipResult::Success);
    EXPECT_EQ(ZipAddMemory(h, "memory.bin", entries[4].data.data(),
                           static_cast<std::uint32_t>(entries[4].data.size())),
              ZipResult::Success);
    EXPECT_EQ(ZipFinish(h), ZipResult::Success);
    timer.reset();
    const long alarms = testsupport::InterruptingTimer::Count();
    std::fclose(out);
    drainer.join();

    // The writing thread was interrupted throughout, not just once or twice.
    EXPECT_GT(alarms, 100);
    const std::string path = Path(password == nullptr ? "plain.zip" : "encrypted.zip");
    testsupport::WriteFile(path, archive);
    std::string command = "python3 " + zwtest::Quote(Path("compare.py")) + " " +
                          zwtest::Quote(path) + " " + zwtest::Quote(Path("expected"));
    if (password != nullptr) command += ' ' + zwtest::Quote(password);
    const zwtest::CommandResult check = zwtest::Run(command);
    EXPECT_EQ(check.status, 0) << check.output;
  }
}

}  // namespace
