// Failures on demand: targets that stop taking bytes, refuse to move or fail when closed, a
// full device, a non-blocking pipe whose reader stalls or goes away, and sources that fail,
// grow or shrink while being read. Each gives its result code, and no entry is recorded with
// wrong data. (Sizes and offsets past 32 bits are ZIP64's, in zip64_test.cpp and
// big_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "testsupport/corpus.h"
#include "testsupport/zip_reader.h"
#include "testsupport/zlib_oracle.h"
#include "zipwriter/zip_writer.h"

namespace {

using testsupport::Bytes;
using testsupport::ParsedArchive;

class FaultsTest : public zwtest::FolderTest {};

// Results of one fixed sequence of operations on a sink that fails after `limit` bytes.
struct SequenceRun {
  std::vector<ZipResult> results;  // three adds, then the finish
  std::uint64_t bytes_taken;
};

SequenceRun RunSequence(std::int64_t limit, const char* password, bool buffered) {
  const Bytes text = testsupport::sample_bytes(30000, 1);
  const Bytes noise = testsupport::random_bytes(8000, 2);
  zwtest::SinkState sink;
  sink.fail_write_after = limit;
  std::FILE* target = zwtest::OpenSink(&sink);
  if (!buffered) setvbuf(target, nullptr, _IONBF, 0);
  ZipHandle* h = ZipCreateOnHandle(target, password);
  SequenceRun run;
  run.results.push_back(ZipAddMemory(h, "text.txt", text.data(), 30000));
  run.results.push_back(ZipAddMemory(h, "noise.gz", noise.data(), 8000));
  run.results.push_back(ZipAddEmptyFolder(h, "dir"));
  run.results.push_back(ZipFinish(h));
  zwtest::CloseCustom(target);
  run.bytes_taken = sink.total_written;
  return run;
}

TEST_F(FaultsTest, TargetThatStopsTakingBytes) {
  for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
    SCOPED_TRACE(password == nullptr ? "plain" : "encrypted");
    const SequenceRun full = RunSequence(-1, password, false);
    ASSERT_EQ(full.results, std::vector<ZipResult>(4, ZipResult::Success));
    const auto size = static_cast<std::int64_t>(full.bytes_taken);
    // Limits in the first local header, in its encryption header or compressed data, in the
    // second entry's stored data, in a data descriptor, in the directory and the end record.
    for (std::int64_t limit :
         {std::int64_t{0}, std::int64_t{10}, std::int64_t{40}, std::int64_t{60}, std::int64_t{2000},
          std::int64_t{size / 2}, size - 200, size - 90, size - 30, size - 10, size - 1}) {
      SCOPED_TRACE(limit);
      const SequenceRun run = RunSequence(limit, password, false);
      std::size_t first_failure = 0;
      while (first_failure < 4 && run.results[first_failure] == ZipResult::Success) {
        ++first_failure;
      }
      // A lost byte is never reported as success: some step fails, with WriteError, and
      // every later add is refused.
      ASSERT_LT(first_failure, 4u);
      EXPECT_EQ(run.results[first_failure], ZipResult::WriteError);
      for (std::size_t i = first_failure + 1; i < 3; ++i) {
        EXPECT_EQ(run.results[i], ZipResult::PreviousError);
      }
      EXPECT_EQ(run.results[3], ZipResult::WriteError);
    }
  }
}

TEST_F(FaultsTest, DeferredWriteFailureShowsAtFinish) {
  // Buffered: nothing reaches the failing sink until the finish flushes it.
  const SequenceRun run = RunSequence(0, nullptr, true);
  EXPECT_EQ(run.results[3], ZipResult::WriteError);
  EXPECT_EQ(LastZipResult, ZipResult::WriteError);

  // A full device behind a file name: the failure surfaces when the writer closes it.
  ZipHandle* empty = ZipCreateFile("/dev/full", nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(ZipFinish(empty), ZipResult::WriteError);

  // With more data than the target's buffer the add itself notices; later adds are refused.
  const Bytes noise = testsupport::random_bytes(300000, 3);
  ZipHandle* h = ZipCreateFile("/dev/full", nullptr);
  ASSERT_NE(h, nullptr);
  const ZipResult add = ZipAddMemory(h, "n.gz", noise.data(), 300000);
  EXPECT_TRUE(add == ZipResult::WriteError || add == ZipResult::NotSeekable)
      << std::hex << static_cast<std::uint32_t>(add);
  EXPECT_EQ(ZipAddEmptyFolder(h, "d"), ZipResult::PreviousError);
  EXPECT_EQ(ZipFinish(h), ZipResult::WriteError);
}

// A file target on a disk that fills after `limit` bytes (the file size limit, with its
// signal ignored, so that a write past it fails with EFBIG): the results of a fixed
// sequence of entries, with `threads` threads (0: none asked for), and the bytes written;
// after each add, the bytes the writer then called settled (ZipSettledBytes), as the file
// held them.
struct FilledRun {
  std::vector<ZipResult> results;
  Bytes archive;
  std::vector<Bytes> settled;
};
FilledRun WriteToFillingDisk(const std::string& path, rlim_t limit, unsigned threads,
                             const std::vector<std::string>& files) {
  FilledRun run;
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limited{limit, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limited);
  ZipHandle* h = ZipCreateFile(path.c_str(), nullptr);
  if (h != nullptr) {
    if (threads != 0) ZipSetThreads(h, threads);
    for (const std::string& f : files)
      ZipPrepareFile(h, f.c_str(), f.c_str());
    for (const std::string& f : files) {
      run.results.push_back(ZipAddFile(h, f.c_str(), f.c_str()));
      const std::uint64_t settled = ZipSettledBytes(h);
      Bytes held = testsupport::ReadFile(path);
      EXPECT_GE(held.size(), settled) << "settled bytes not in the file";
      held.resize(std::min<std::uint64_t>(held.size(), settled));
      run.settled.push_back(std::move(held));
    }
    run.results.push_back(ZipFinish(h));
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  run.archive = testsupport::ReadFile(path);
  return run;
}

TEST_F(FaultsTest, FileTargetOnADiskThatFillsAtEveryPiece) {
  // Small files that many at a time fill one of the target's writes, and a stored entry
  // larger than one, so that the disk fills before, inside and after a write of the buffer,
  // in a header, and in the stored data; a header rewritten by a positioned write too.
  // (Files only: a memory block or a folder carries the time of its add.)
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    name += ".txt";
    files.push_back(
        MakeFile(name, testsupport::sample_bytes(static_cast<std::size_t>(2000 + 301 * i), i)));
    if (i == 20) files.push_back(MakeFile("noise.gz", testsupport::random_bytes(300000, 5)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // old enough to go ahead
  // Read once, so that their access times (in the archive) settle before the first run:
  // the workers read files that a failed run's adds never reach.
  for (const std::string& f : files)
    testsupport::ReadFile(f);
  // Bytes called settled are never rewritten, however the run fails, and only grow.
  const auto expect_settled_kept = [](const FilledRun& run) {
    std::size_t before = 0;
    for (const Bytes& held : run.settled) {
      EXPECT_GE(held.size(), before);
      before = held.size();
      ASSERT_LE(held.size(), run.archive.size());
      EXPECT_TRUE(std::equal(held.begin(), held.end(), run.archive.begin()))
          << "settled bytes rewritten below " << held.size();
    }
  };
  const std::string out = Path("out.zip");
  const FilledRun whole = WriteToFillingDisk(out, RLIM_INFINITY, 0, files);
  ASSERT_EQ(whole.results, std::vector<ZipResult>(whole.results.size(), ZipResult::Success));
  ASSERT_TRUE(testsupport::ParseArchive(whole.archive).ok);
  expect_settled_kept(whole);
  EXPECT_GT(whole.settled.back().size(), whole.archive.size() / 2);
  const rlim_t size = whole.archive.size();
  std::vector<rlim_t> limits = {0, 1, 29, 31, size / 2, size - 22, size - 1};
  for (rlim_t piece = 65536; piece < size; piece += 65536) {
    for (const rlim_t near : {piece - 1, piece, piece + 1})
      limits.push_back(near);
  }
  for (const rlim_t limit : limits) {
    SCOPED_TRACE("the disk fills after " + std::to_string(limit) + " bytes");
    const FilledRun one = WriteToFillingDisk(out, limit, 0, files);
    // The call whose write met the failure reports it; every later add is refused, and the
    // finish never reports an archive whose bytes did not all arrive.
    std::size_t first = 0;
    while (first < one.results.size() && one.results[first] == ZipResult::Success)
      ++first;
    ASSERT_LT(first, one.results.size());
    EXPECT_EQ(one.results[first], ZipResult::WriteError);
    for (std::size_t i = first + 1; i + 1 < one.results.size(); ++i)
      EXPECT_EQ(one.results[i], ZipResult::PreviousError);
    EXPECT_EQ(one.results.back(), ZipResult::WriteError);
    EXPECT_LE(one.archive.size(), limit);
    expect_settled_kept(one);
    for (unsigned threads : {3u, 16u}) {
      const FilledRun many = WriteToFillingDisk(out, limit, threads, files);
      EXPECT_EQ(many.results, one.results) << threads << " threads";
      EXPECT_TRUE(many.archive == one.archive) << threads << " threads";
      expect_settled_kept(many);
    }
  }
}

TEST_F(FaultsTest, NamedTargetThatCannotSeekRefusesTheHeaderRewrite) {
  // A FIFO by name: a small entry is still whole in the writer's buffer when its header is
  // rewritten, and the rewrite must fail as the seek would, not pass in the buffer.
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return;
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  });
  const Bytes text = testsupport::sample_bytes(3000, 4);
  ZipHandle* h = ZipCreateFile(fifo.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZipAddMemory(h, "small.txt", text.data(), 3000), ZipResult::NotSeekable);
  EXPECT_EQ(ZipAddEmptyFolder(h, "d"), ZipResult::PreviousError);
  ZipFinish(h);
  reader.join();
}

// The scheduler's state of a thread of this process ('R' running, 'S' sleeping, ...), or 0
// once the thread has ended.
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t name_end = line.rfind(')');  // the name may hold spaces and parentheses
  return name_end == std::string::npos || name_end + 2 >= line.size() ? 0 : line[name_end + 2];
}

// An archive written on its own thread to the non-blocking end of a pipe, whose other end
// this test reads (or not) at its own pace.
class NonBlockingPipeTest : public FaultsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zwtest::HaveTool("python3")) << "python3 is required";
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK), 0);
    target_ = fdopen(fds_[1], "wb");
    ASSERT_NE(target_, nullptr);
    // A closed reader must show as a failed write, not end the test program.
    old_sigpipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    if (fds_[0] >= 0) close(fds_[0]);
    std::signal(SIGPIPE, old_sigpipe_);
  }

  // Starts the writer: a stored entry of 1 MB, a deflated one and a folder, then the finish;
  // the stream is closed after it, so the reader sees the end.
  void StartWriter() {
    writer_ = std::thread([this] {
      writer_tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      ZipHandle* h = ZipCreateOnHandle(target_, nullptr);
      if (h != nullptr) {
        results_.push_back(
            ZipAddMemory(h, "noise.gz", noise_.data(), static_cast<std::uint32_t>(noise_.size())));
        results_.push_back(
            ZipAddMemory(h, "text.txt", text_.data(), static_cast<std::uint32_t>(text_.size())));
        results_.push_back(ZipAddEmptyFolder(h, "folder"));
        results_.push_back(ZipFinish(h));
      }
      std::fclose(target_);
      writer_done_ = true;
    });
    while (writer_tid_ == 0)
      std::this_thread::yield();
  }

  // Reads nothing until the pipe is full and the writer sleeps, waiting for room. False when
  // that does not happen: the writer finished (it gave up on the full pipe) or keeps running
  // (it retries the write at once, for as long as the reader stalls). Ten seconds without
  // either is taken as the latter.
  bool WriterWaitsOnTheFullPipe() {
    for (int i = 0; i < 2000 && !writer_done_; ++i) {
      // Full as the writer sees it: its end would not take a byte. (The writer closes that
      // end only once it is done.)
      pollfd writing_end{fds_[1], POLLOUT, 0};
      const bool full = poll(&writing_end, 1, 0) == 0;
      if (full && ThreadState(writer_tid_) == 'S') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Reads up to `count` bytes (all of them up to the end when -1) into `archive_`.
  void Read(long count) {
    std::uint8_t buffer[65536];
    while (count != 0) {
      const std::size_t want =
          count < 0 ? sizeof buffer : std::min<std::size_t>(sizeof buffer, count);
      const ssize_t got = read(fds_[0], buffer, want);
      if (got <= 0) break;
      archive_.insert(archive_.end(), buffer, buffer + got);
      if (count > 0) count -= got;
    }
  }

  int fds_[2] = {-1, -1};
  std::FILE* target_ = nullptr;  // the writing end, handed to the writer
  void (*old_sigpipe_)(int) = nullptr;
  const Bytes noise_ = testsupport::random_bytes(1'000'000, 31);
  const Bytes text_ = testsupport::sample_bytes(300'000, 32);
  std::thread writer_;
  std::atomic<pid_t> writer_tid_{0};
  std::atomic<bool> writer_done_{false};
  std::vector<ZipResult> results_;  // the writer's, read after it is joined
  Bytes archive_;                   // what the reader got
};

TEST_F(NonBlockingPipeTest, StalledReaderIsWaitedForAndTheArchiveIsWhole) {
  StartWriter();
  // The reader stalls at the start and again in the middle of the stored entry; each time the
  // writer must sleep until it reads on, and nothing may be lost meanwhile.
  for (const long then_read : {400'000L, -1L}) {
    EXPECT_TRUE(WriterWaitsOnTheFullPipe())
        << (writer_done_ ? "the writer gave up on the full non-blocking pipe"
                         : "the writer spins on the full non-blocking pipe instead of waiting");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(writer_done_) << "the writer ended while the reader stalled";
    Read(then_read);
  }
  writer_.join();
  EXPECT_EQ(results_, std::vector<ZipResult>(4, ZipResult::Success));

  // Python's zipfile reads the whole archive back.
  const std::string path = Path("piped.zip");
  ASSERT_TRUE(testsupport::WriteFile(path, archive_));
  const auto oracle =
      zwtest::Run(std::string("python3 ") + ZIP_ORACLE_SCRIPT + " " + zwtest::Quote(path));
  ASSERT_EQ(oracle.status, 0) << oracle.output;
  std::map<std::string, std::string> listed;  // name -> size and CRC-32
  std::istringstream lines(oracle.output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t name_end = line.find('\t');
    const std::size_t crc_end = line.find('\t', line.find('\t', name_end + 1) + 1);
    listed[line.substr(0, name_end)] = line.substr(name_end + 1, crc_end - name_end - 1);
  }
  const auto size_and_crc = [](const Bytes& bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%zu\t%08x", bytes.size(), testsupport::zlib_crc32(bytes));
    return std::string(text);
  };
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"noise.gz", size_and_crc(noise_)},
                                                        {"text.txt", size_and_crc(text_)},
                                                        {"folder/", "0\t00000000"}}));
}

TEST_F(NonBlockingPipeTest, ReaderThatGoesAwayWhileWaitedForIsAWriteError) {
  StartWriter();
  EXPECT_TRUE(WriterWaitsOnTheFullPipe())
      << (writer_done_ ? "the writer gave up on the full non-blocking pipe"
                       : "the writer spins on the full non-blocking pipe instead of waiting");
  close(fds_[0]);
  fds_[0] = -1;
  writer_.join();
  // The stored entry was being written: it fails, and the writer stays failed.
  EXPECT_EQ(results_, (std::vector<ZipResult>{ZipResult::WriteError, ZipResult::PreviousError,
                                              ZipResult::PreviousError, ZipResult::WriteError}));
}

TEST_F(FaultsTest, TargetThatRefusesToMove) {
  // A custom stream that passes for a regular file, so the writer rewrites headers in place.
  const std::string status_file = Path("status");
  testsupport::WriteFile(status_file, {});
  const int fd = open(status_file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const Bytes text = testsupport::sample_bytes(3000, 4);

  zwtest::SinkState sink;
  std::FILE* target = zwtest::OpenSink(&sink, fd);
  ZipHandle* h = ZipCreateOnHandle(target, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipAddMemory(h, "ok.txt", text.data(), 3000), ZipResult::Success);
  sink.fail_seek = true;
  EXPECT_EQ(ZipAddMemory(h, "moved.txt", text.data(), 3000), ZipResult::NotSeekable);
  EXPECT_EQ(LastZipResult, ZipResult::NotSeekable);
  EXPECT_EQ(ZipAddEmptyFolder(h, "d"), ZipResult::PreviousError);
  // Where the stream stands is unknown, so no directory can be placed.
  EXPECT_EQ(ZipFinish(h), ZipResult::WriteError);
  zwtest::CloseCustom(target);

  // The same stream without the fault makes a valid archive with both entries.
  zwtest::SinkState good;
  target = zwtest::OpenSink(&good, fd);
  h = ZipCreateOnHandle(target, nullptr);
  ASSERT_EQ(ZipAddMemory(h, "ok.txt", text.data(), 3000), ZipResult::Success);
  ASSERT_EQ(ZipAddMemory(h, "moved.txt", text.data(), 3000), ZipResult::Success);
  ASSERT_EQ(ZipFinish(h), ZipResult::Success);
  zwtest::CloseCustom(target);
  close(fd);
  const ParsedArchive a = testsupport::ParseArchive(good.data);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.entries.size(), 2u);
  EXPECT_EQ(a.entries[1].flags, 2);
}

TEST_F(FaultsTest, SourceReadErrors) {
  // A source stream that passes for a regular file of the right size and fails part way.
  const Bytes content = testsupport::sample_bytes(50000, 5);
  const std::string status_file = Path("status");
  testsupport::WriteFile(status_file, content);
  const int fd = open(status_file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string folder = Path("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  struct Case {
    const char* what;
    const char* name;
    std::int64_t fail_after;  // -1: read a folder instead
    bool by_name;
  };
  const Case cases[] = {
      {"stored, fails at once", "a.gz", 0, false},
      {"stored, fails mid-way", "a.gz", 20000, false},
      {"deflated, fails at once", "a.txt", 0, false},
      {"deflated, fails mid-way", "a.txt", 20000, false},
      {"folder opened as a stream", "a.txt", -1, false},
      {"folder added by name", "a.txt", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive_path = Path("r.zip");
    ZipHandle* h = ZipCreateFile(archive_path.c_str(), nullptr);
    ASSERT_EQ(ZipAddMemory(h, "before.txt", content.data(), 1000), ZipResult::Success);
    zwtest::SourceState source{content, 0, c.fail_after};
    std::FILE* in =
        c.fail_after >= 0 ? zwtest::OpenSource(&source, fd) : std::fopen(folder.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    const ZipResult r =
        c.by_name ? ZipAddFile(h, c.name, folder.c_str()) : ZipAddOpenFile(h, c.name, in);
    EXPECT_EQ(r, ZipResult::ReadError);
    EXPECT_EQ(ZipAddEmptyFolder(h, "d"), ZipResult::PreviousError);
    // The directory of what was recorded is still written.
    EXPECT_EQ(ZipFinish(h), ZipResult::Success);
    c.fail_after >= 0 ? zwtest::CloseCustom(in) : std::fclose(in);
    const Bytes archive = testsupport::ReadFile(archive_path);
    const ParsedArchive a = testsupport::ParseArchive(archive);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].name, "before.txt");
  }
  close(fd);
}

// The settled bytes of a file target: those written out, never rewritten. An add that
// fails on its source after some of its bytes went out leaves them where they were before
// it, since the directory then goes where the failed entry began. Other targets have none.
TEST_F(FaultsTest, SettledBytesStayWhereTheyWereWhenAnAddFails) {
  const Bytes noise = testsupport::random_bytes(400000, 3);
  const std::string status_file = Path("status");
  testsupport::WriteFile(status_file, noise);
  const int fd = open(status_file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string archive_path = Path("s.zip");
  ZipHandle* h = ZipCreateFile(archive_path.c_str(), nullptr);
  EXPECT_EQ(ZipSettledBytes(h), 0u);
  ASSERT_EQ(ZipAddMemory(h, "before.gz", noise.data(), 300000), ZipResult::Success);
  const std::uint64_t before = ZipSettledBytes(h);
  EXPECT_GT(before, 0u);
  Bytes held = testsupport::ReadFile(archive_path);
  ASSERT_GE(held.size(), before);
  held.resize(before);

  zwtest::SourceState source{noise, 0, 350000};  // fails with two pieces of it written out
  std::FILE* in = zwtest::OpenSource(&source, fd);
  EXPECT_EQ(ZipAddOpenFile(h, "failed.gz", in), ZipResult::ReadError);
  EXPECT_EQ(ZipSettledBytes(h), before);
  EXPECT_EQ(ZipFinish(h), ZipResult::Success);
  zwtest::CloseCustom(in);
  close(fd);
  const Bytes archive = testsupport::ReadFile(archive_path);
  ASSERT_TRUE(testsupport::ParseArchive(archive).ok);
  EXPECT_TRUE(std::equal(held.begin(), held.end(), archive.begin()));

  std::vector<std::uint8_t> block(1 << 20);
  ZipHandle* memory =
      ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), nullptr);
  ASSERT_EQ(ZipAddMemory(memory, "a.gz", noise.data(), 300000), ZipResult::Success);
  EXPECT_EQ(ZipSettledBytes(memory), 0u);
  ZipFinish(memory);
  std::FILE* regular = std::tmpfile();
  ZipHandle* through_stdio = ZipCreateOnHandle(regular, nullptr);
  ASSERT_EQ(ZipAddMemory(through_stdio, "a.gz", noise.data(), 300000), ZipResult::Success);
  EXPECT_EQ(ZipSettledBytes(through_stdio), 0u);
  ZipFinish(through_stdio);
  std::fclose(regular);
  EXPECT_EQ(ZipSettledBytes(nullptr), 0u);
}

// The latch keeps the first failure: a source that fails, and then a target that stops
// taking the data the compressor still writes for what was read, give the read's result.
TEST_F(FaultsTest, ReadErrorThenWriteErrorReportsTheRead) {
  const Bytes noise = testsupport::random_bytes(60000, 9);
  const std::string status_file = Path("status");
  testsupport::WriteFile(status_file, noise);
  const int fd = open(status_file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const char* name : {"deflated.txt", "stored.gz"}) {
    SCOPED_TRACE(name);
    zwtest::SinkState sink;
    sink.fail_write_after = 100;  // past the local header, inside the data
    std::FILE* target = zwtest::OpenSink(&sink);
    setvbuf(target, nullptr, _IONBF, 0);
    ZipHandle* h = ZipCreateOnHandle(target, nullptr);
    zwtest::SourceState source{noise, 0, 10000};
    std::FILE* in = zwtest::OpenSource(&source, fd);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(ZipAddOpenFile(h, name, in), ZipResult::ReadError)
        << "the failure latch kept a later write failure instead of the first, a read";
    EXPECT_EQ(ZipAddEmptyFolder(h, "d"), ZipResult::PreviousError);
    ZipFinish(h);
    zwtest::CloseCustom(in);
    zwtest::CloseCustom(target);
  }
  close(fd);
}

TEST_F(FaultsTest, SourceThatGrowsOrShrinksWhileRead) {
  // The status says 1000 bytes; the stream delivers more or fewer.
  const std::string status_file = Path("status");
  testsupport::WriteFile(status_file, Bytes(1000, 'x'));
  const int fd = open(status_file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    std::size_t actual;
    const char* name;
    const char* password;
    ZipResult expected;
  };
  const Case cases[] = {
      {1500, "g.gz", nullptr, ZipResult::Success},
      {1500, "g.txt", nullptr, ZipResult::Success},
      {500, "s.gz", nullptr, ZipResult::Success},
      {500, "s.txt", nullptr, ZipResult::Success},
      // An encrypted stored entry's header already promised the size.
      {1500, "g.gz", "pw", ZipResult::CannotChangeMind},
      {500, "s.gz", "pw", ZipResult::CannotChangeMind},
      {1500, "g.txt", "pw", ZipResult::Success},
      {1000, "e.gz", "pw", ZipResult::Success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.password ? " encrypted " : " ") +
                 std::to_string(c.actual));
    const Bytes content = testsupport::sample_bytes(c.actual, 6);
    zwtest::SourceState source{content, 0, -1};
    std::FILE* in = zwtest::OpenSource(&source, fd);
    const std::string archive_path = Path("g.zip");
    ZipHandle* h = ZipCreateFile(archive_path.c_str(), c.password);
    EXPECT_EQ(ZipAddOpenFile(h, c.name, in), c.expected);
    zwtest::CloseCustom(in);
    // The writer stays usable either way.
    ASSERT_EQ(ZipAddMemory(h, "after.txt", content.data(), 10), ZipResult::Success);
    ASSERT_EQ(ZipFinish(h), ZipResult::Success);

    const Bytes archive = testsupport::ReadFile(archive_path);
    const ParsedArchive a = testsupport::ParseArchive(archive);
    ASSERT_TRUE(a.ok);
    if (c.expected != ZipResult::Success) {
      ASSERT_EQ(a.entries.size(), 1u);
      continue;
    }
    ASSERT_EQ(a.entries.size(), 2u);
    EXPECT_EQ(a.entries[0].uncompressed_size, c.actual);
    EXPECT_EQ(a.entries[0].crc, testsupport::zlib_crc32(content));
    if (c.password == nullptr) {
      const Bytes data = testsupport::EntryBytes(archive, a.entries[0]);
      Bytes plain = data;
      if (a.entries[0].method == 8) {
        const auto inflated = testsupport::raw_inflate(data);
        ASSERT_TRUE(inflated.has_value());
        plain = *inflated;
      }
      EXPECT_EQ(plain, content);
    }
  }
  close(fd);
}

}  // namespace
