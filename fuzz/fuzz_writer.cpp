// Fuzz target for the zip writer's public API.
//
// The input drives one writer through a sequence of calls: a target (a memory block of any
// size, a named file, an open stream that starts past some bytes of its own, or a pipe), an
// optional password (and AES asked for with any key size, or not), then adds from every
// source kind (memory, a named file, an open file positioned anywhere, a pipe with or
// without an announced length, folders) under arbitrary names, interleaved with Unix
// attributes asked for at any point and with misuse (bad names
// and kinds, a foreign handle, adds after the memory was fetched, result formatting into buffers of
// any size). A custom stream target can also fail: it stops taking bytes after some count (which
// shows at once or only when the buffer is flushed) or refuses to move. Checked after every call:
// the result is one that call can give in that situation and LastZipResult holds it; once a failure
// has latched every later add says so, and a target that failed never finishes with Success. At the
// end, when the archive was finished without error, an independent reader must find exactly the
// entries whose add returned Success, in order, with their bytes, CRC and sizes, the method
// their suffix calls for, their attribute words and version made by (host 3 and usable
// modes once Unix attributes were taken), and their times (a file's status times, or the
// current time for memory blocks, pipes and folders).
//
// A timer interrupts the writer's thread every few hundred microseconds with a handler
// installed without SA_RESTART, so that reads from pipe sources and writes to pipe targets
// are broken off by signals on every run and must be taken up again where they stopped.
// The target's own helper threads (a pipe target's drain, a pipe source's feed) start with
// every signal blocked, so that neither that signal nor the engine's SIGALRM breaks off
// their reads and writes, and they take up an interrupted call again all the same.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/zip_reader.h"
#include "zipwriter/zip_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kLargestName = 1100;  // past the 1023 bytes a name keeps
constexpr std::size_t kNameKeep = 1023;
constexpr std::size_t kLargestStretch = 100000;
constexpr std::uint32_t kLargestMemoryTarget = 200000;
constexpr int kMostCalls = 12;
// Attribute words of sources without a file status, and of folder entries.
constexpr std::uint32_t kPlainDataAttributes = 0x80000000u;
constexpr std::uint32_t kFolderAttributes = 0x41C00010u;
// The same under Unix attributes, and the version made by of the central headers.
constexpr std::uint32_t kUnixPlainDataAttributes = 0x81A40000u;
constexpr std::uint32_t kUnixFolderAttributes = 0x41ED0010u;
constexpr std::uint16_t kVersionMadeBy = 0x0B17;
constexpr std::uint16_t kUnixVersionMadeBy = 0x0317;
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kOwnerWrite = 0200;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "writer: %s\n", what.c_str());
  std::abort();
}

void Expect(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

std::string Hex(ZipResult r) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(r));
  return text;
}

bool OneOf(ZipResult r, std::initializer_list<ZipResult> allowed) {
  for (ZipResult a : allowed)
    if (r == a) return true;
  return false;
}

// Checks a result against what the call may give, and LastZipResult against the result.
// With BUNDLEZIP_FUZZ_TRACE set, every checked call is listed (for reading a finding).
void Check(const char* call, ZipResult r, std::initializer_list<ZipResult> allowed) {
  static const bool trace = std::getenv("BUNDLEZIP_FUZZ_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "%s -> %s\n", call, Hex(r).c_str());
  if (!OneOf(r, allowed)) Fail(std::string(call) + " gave " + Hex(r));
  if (LastZipResult != r) Fail(std::string(call) + ": LastZipResult differs");
}

// A folder of scratch files, made once per process and removed at exit. Its name is kept
// in plain storage so that it outlives every destructor run at exit.
char scratch_folder[] = "/tmp/bundlezip-fuzz-XXXXXX";

// The scratch files every run reuses.
constexpr const char* kScratchLeaves[] = {"source", "stream", "archive.zip", "status"};

void RemoveScratch() {
  for (const char* leaf : kScratchLeaves) {
    char path[sizeof scratch_folder + 16];
    std::snprintf(path, sizeof path, "%s/%s", scratch_folder, leaf);
    unlink(path);
  }
  rmdir(scratch_folder);
}

// The signal that interrupts the writer: a real-time one, which the fuzzing engine leaves
// alone (it takes SIGALRM for its timeouts and SIGUSR1/SIGUSR2 for stopping).
int InterruptSignal() {
  return SIGRTMIN + 1;
}
constexpr long kInterruptIntervalNs = 300'000;  // 0.3 ms

// Does nothing: the interrupt matters only for the call it breaks off.
void OnInterrupt(int) {}

// Installs a handler without SA_RESTART and a timer that raises the signal every
// kInterruptIntervalNs for the rest of the process.
void StartInterruptingTimer() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
  if (sigaction(InterruptSignal(), &action, nullptr) != 0) Fail("no interrupt handler");
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = InterruptSignal();
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) Fail("no interrupt timer");
  const itimerspec every{{0, kInterruptIntervalNs}, {0, kInterruptIntervalNs}};
  if (timer_settime(timer, 0, &every, nullptr) != 0) Fail("interrupt timer not started");
}

// Starts a helper thread of the harness with every signal blocked. A thread takes the
// signal mask of its creator, so the mask is full from its first instruction; the creator's
// own mask is restored at once. Signals meant for the process (the interrupt timer's, the
// engine's SIGALRM for its timeouts) then land on the writer's thread or the engine's,
// never in the harness's own reads and writes, whose failure would look like the writer's.
template <typename Body>
std::thread StartHelper(Body body) {
  sigset_t all;
  sigfillset(&all);
  sigset_t creator;
  pthread_sigmask(SIG_SETMASK, &all, &creator);
  std::thread helper(std::move(body));
  pthread_sigmask(SIG_SETMASK, &creator, nullptr);
  return helper;
}

const char* ScratchFolder() {
  static const bool made = [] {
    if (mkdtemp(scratch_folder) == nullptr) Fail("no scratch folder");
    signal(SIGPIPE, SIG_IGN);  // a feeder may write into a pipe whose reader has gone
    StartInterruptingTimer();
    std::atexit(RemoveScratch);
    return true;
  }();
  (void)made;
  return scratch_folder;
}

std::string ScratchPath(const std::string& leaf) {
  return std::string(ScratchFolder()) + "/" + leaf;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Fail("cannot write " + path);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

Bytes ReadFile(const std::string& path) {
  Bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Fail("cannot read " + path);
  std::uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return out;
}

// The read end of a pipe, drained into memory by a thread of its own.
struct PipeSink {
  std::FILE* stream = nullptr;  // the write end, handed to the writer
  Bytes received;
  std::thread drain;

  bool Open() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    stream = fdopen(fds[1], "wb");
    const int in = fds[0];
    drain = StartHelper([this, in] {
      std::uint8_t chunk[65536];
      for (;;) {
        const ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the writer closed its end, or the pipe failed
        received.insert(received.end(), chunk, chunk + n);
      }
      close(in);
    });
    return stream != nullptr;
  }
  void Close() {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
    if (drain.joinable()) drain.join();
  }
  ~PipeSink() { Close(); }
};

// A pipe fed with fixed bytes by a thread of its own.
struct PipeSource {
  std::FILE* stream = nullptr;  // the read end, handed to the writer
  std::thread feed;

  bool Open(const Bytes& bytes) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    stream = fdopen(fds[0], "rb");
    const int out = fds[1];
    feed = StartHelper([&bytes, out] {
      std::size_t at = 0;
      while (at < bytes.size()) {
        const ssize_t n = write(out, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the writer closed its end (EPIPE): it wants no more
        at += static_cast<std::size_t>(n);
      }
      close(out);
    });
    return stream != nullptr;
  }
  void Close() {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
    if (feed.joinable()) feed.join();
  }
  ~PipeSource() { Close(); }
};

// An entry's times as the archive must carry them: a file's modification time, or any
// time within the span of the writer's run.
// A stream target over memory that fails on demand: it stops taking bytes once it holds
// `fail_after` of them, and refuses every absolute move when `refuse_moves` is set. It
// borrows the descriptor of a scratch file for its status, so that the writer takes it for
// a regular file and rewrites headers in place (moves the target can refuse).
struct FailingSink {
  Bytes data;
  std::uint64_t position = 0;
  std::int64_t fail_after = -1;  // -1: never
  bool refuse_moves = false;
  bool failed = false;  // a write or a move was refused
  int status_fd = -1;

  static ssize_t Write(void* cookie, const char* bytes, std::size_t size) {
    auto* s = static_cast<FailingSink*>(cookie);
    std::size_t n = size;
    if (s->fail_after >= 0) {
      const std::uint64_t room = s->position >= static_cast<std::uint64_t>(s->fail_after)
                                     ? 0
                                     : s->fail_after - s->position;
      if (room < n) {
        n = room;
        s->failed = true;
      }
    }
    if (s->data.size() < s->position + n) s->data.resize(s->position + n);
    if (n != 0) std::memcpy(s->data.data() + s->position, bytes, n);
    s->position += n;
    return static_cast<ssize_t>(n);
  }
  static int Seek(void* cookie, off64_t* offset, int whence) {
    auto* s = static_cast<FailingSink*>(cookie);
    if (whence == SEEK_CUR && *offset == 0) {  // a position query
      *offset = static_cast<off64_t>(s->position);
      return 0;
    }
    if (s->refuse_moves) {
      s->failed = true;
      return -1;
    }
    const std::int64_t base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? static_cast<std::int64_t>(s->position)
                                                   : static_cast<std::int64_t>(s->data.size());
    if (base + *offset < 0) return -1;
    s->position = static_cast<std::uint64_t>(base + *offset);
    *offset = static_cast<off64_t>(s->position);
    return 0;
  }

  std::FILE* Open() {
    status_fd = open(ScratchPath("status").c_str(), O_RDWR | O_CREAT, 0644);
    if (status_fd < 0) Fail("no status file");
    cookie_io_functions_t io{nullptr, Write, Seek, nullptr};
    std::FILE* f = fopencookie(this, "wb", io);
    if (f == nullptr) Fail("no custom stream");
    f->_fileno = status_fd;  // glibc: the descriptor fstat sees for this stream
    return f;
  }
  void Close(std::FILE* f) {
    f->_fileno = -1;
    std::fclose(f);
    close(status_fd);
  }
};

struct Expected {
  std::string name;
  Bytes data;
  bool folder;
  std::uint32_t attributes;
  bool stamped_now;           // a source without a file status
  std::int64_t modification;  // the file's, when not stamped now
};

// The attribute word of a regular file's status: its mode, and the read-only bit when its
// owner cannot write it.
std::uint32_t FileAttributes(const struct stat& st) {
  return (static_cast<std::uint32_t>(st.st_mode) << 16) |
         ((st.st_mode & kOwnerWrite) ? 0 : kDosReadOnly);
}

struct stat StatusOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) Fail("cannot stat " + path);
  return st;
}

// The name as the archive keeps it: at most 1023 bytes, backslashes made slashes, and a
// folder's name ending in a slash.
std::string StoredName(const std::string& name, bool folder) {
  std::string s = name.substr(0, kNameKeep);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (folder && s.back() != '/') s += '/';
  return s;
}

// Whether the writer stores the entry instead of deflating it: the suffix from the name's
// last '.' is one of the archive suffixes, compared without regard to ASCII case.
bool StoredBySuffix(const std::string& stored_name) {
  const std::size_t dot = stored_name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string suffix = stored_name.substr(dot);
  for (char& c : suffix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* s : {".z", ".zip", ".zoo", ".arc", ".lzh", ".arj", ".gz", ".tgz"})
    if (suffix == s) return true;
  return false;
}

Bytes Contents(FuzzedDataProvider& in) {
  Bytes bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 3000));
  if (in.ConsumeIntegralInRange(0, 5) == 0 && !bytes.empty()) {
    // Long enough for several transfer buffers and a window slide.
    const std::size_t target = in.ConsumeIntegralInRange<std::size_t>(0, kLargestStretch);
    const std::size_t period = bytes.size();
    for (std::size_t i = period; i < target; ++i)
      bytes.push_back(static_cast<std::uint8_t>(bytes[i - period] * 7 + i / period));
  }
  return bytes;
}

std::string Name(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return "dir\\sub\\file.txt";
    case 1:
      return std::string(in.ConsumeIntegralInRange<std::size_t>(1000, kLargestName), 'n');
    case 2:
      return "Foo.app/" + std::to_string(in.ConsumeIntegral<std::uint16_t>()) +
             (in.ConsumeBool() ? ".png" : ".plist");
    default: {
      std::string s = in.ConsumeRandomLengthString(kLargestName);
      s = s.substr(0, std::strlen(s.c_str()));  // a C string ends at its first zero
      return s.empty() ? "x" : s;
    }
  }
}

struct Run {
  ZipHandle* handle = nullptr;
  bool memory_target = false;
  bool finished = false;          // the memory was fetched: adds must now be refused
  bool latched = false;           // a failure latched: every later add must say so
  bool encrypting = false;        // created with a non-empty password
  std::uint8_t aes_strength = 0;  // AES chosen: 1 to 3 for 128, 192 or 256 bits; 0 not
  bool failing_target = false;    // a custom stream that may fail: outcomes are not modelled
  bool unix_attributes = false;   // ZipSetUnixAttributes was taken
  bool wrote = false;             // an add wrote bytes: an entry, or the data of a refused one
  std::vector<Expected> entries;

  // Results every add may give in the current state, besides its own.
  ZipResult Gate() const {
    if (latched) return ZipResult::PreviousError;
    if (finished) return ZipResult::AlreadyFinished;
    return ZipResult::Success;
  }

  // An add: success, or running out of a memory target (which latches), or
  // a stored entry whose announced size turned out wrong where its header cannot be fixed.
  void Added(const char* call, ZipResult r, const std::string& name, Bytes data, bool folder,
             bool may_change_mind, std::uint32_t attributes = kPlainDataAttributes,
             const struct stat* status = nullptr) {
    const ZipResult gate = Gate();
    if (failing_target && gate == ZipResult::Success &&
        OneOf(r, {ZipResult::WriteError, ZipResult::NotSeekable})) {
      // The target failed under this add: the failure latches.
      Check(call, r, {r});
      latched = true;
      return;
    }
    if (gate != ZipResult::Success) {
      Check(call, r, {gate});
      return;
    }
    // A memory target that is full latches; the add says so directly, or as a failed write
    // when a header's name was cut.
    if (memory_target && (r == ZipResult::MemoryTooSmall || r == ZipResult::WriteError)) {
      Check(call, r, {r});
      latched = true;
      return;
    }
    if (may_change_mind && r == ZipResult::CannotChangeMind) {
      Check(call, r, {r});
      wrote = true;  // its data stays in the archive
      return;
    }
    Check(call, r, {ZipResult::Success});
    wrote = true;
    entries.push_back({StoredName(name, folder), std::move(data), folder,
                       folder ? kFolderAttributes : attributes, status == nullptr,
                       status != nullptr ? status->st_mtime : 0});
  }

  void Refused(const char* call, ZipResult r, ZipResult reason) {
    const ZipResult gate = Gate();
    Check(call, r, {gate == ZipResult::Success ? reason : gate});
  }
};

void AddOne(FuzzedDataProvider& in, Run& run) {
  const std::string name = Name(in);
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: {  // a memory block
      const Bytes data = Contents(in);
      const ZipResult r = ZipAddMemory(run.handle, name.c_str(), data.data(),
                                       static_cast<std::uint32_t>(data.size()));
      if (data.empty()) {
        run.Refused("ZipAddMemory", r, ZipResult::BadArguments);
      } else {
        run.Added("ZipAddMemory", r, name, data, false, false);
      }
      break;
    }
    case 1: {  // a named file, or a missing one
      const Bytes data = Contents(in);
      const std::string path = ScratchPath("source");
      WriteFile(path, data);
      if (in.ConsumeBool()) {
        if (in.ConsumeBool()) chmod(path.c_str(), 0444);  // read-only
        const struct stat st = StatusOf(path);
        const ZipResult r = ZipAddFile(run.handle, name.c_str(), path.c_str());
        chmod(path.c_str(), 0644);
        run.Added("ZipAddFile", r, name, data, false, false, FileAttributes(st), &st);
      } else {
        const ZipResult r = ZipAddFile(run.handle, name.c_str(), ScratchPath("none").c_str());
        run.Refused("ZipAddFile", r, ZipResult::CannotOpen);
      }
      break;
    }
    case 2: {  // an open regular file, positioned anywhere: it is taken whole
      const Bytes data = Contents(in);
      const std::string path = ScratchPath("stream");
      WriteFile(path, data);
      std::FILE* f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) Fail("cannot open " + path);
      std::fseek(f, in.ConsumeIntegralInRange<long>(0, static_cast<long>(data.size())), SEEK_SET);
      const ZipResult r = in.ConsumeBool()
                              ? ZipAddOpenFile(run.handle, name.c_str(), f)
                              : ZipAddOpenFileSized(run.handle, name.c_str(), f,
                                                    in.ConsumeIntegral<std::uint32_t>());
      std::fclose(f);
      const struct stat st = StatusOf(path);
      run.Added("ZipAddOpenFile", r, name, data, false, false, FileAttributes(st), &st);
      break;
    }
    case 3: {  // a pipe: read to its end whatever length was announced
      const Bytes data = Contents(in);
      PipeSource source;
      if (!source.Open(data)) Fail("no pipe");
      const bool sized = in.ConsumeBool();
      // Announced lengths near 4 GiB reserve the ZIP64 extra field in the local header,
      // whatever the pipe then delivers.
      const std::uint32_t length =
          !sized             ? 0
          : in.ConsumeBool() ? 0xFFFFFFFFu - in.ConsumeIntegralInRange<std::uint32_t>(0, 1u << 27)
                             : in.ConsumeIntegral<std::uint32_t>();
      const ZipResult r = sized
                              ? ZipAddOpenFileSized(run.handle, name.c_str(), source.stream, length)
                              : ZipAddOpenFile(run.handle, name.c_str(), source.stream);
      source.Close();
      run.Added("ZipAddOpenFile(pipe)", r, name, data, false, true);
      break;
    }
    case 4: {
      const ZipResult r = ZipAddEmptyFolder(run.handle, name.c_str());
      run.Added("ZipAddEmptyFolder", r, name, {}, true, false);
      break;
    }
    case 5: {  // no name, an empty name, or a kind that is no source
      const int how = in.ConsumeIntegralInRange(0, 2);
      std::uint8_t byte = 1;
      ZipResult r;
      if (how == 0) {
        r = ZipAddMemory(run.handle, nullptr, &byte, 1);
      } else if (how == 1) {
        r = ZipAddMemory(run.handle, "", &byte, 1);
      } else {
        const auto kind =
            static_cast<SourceKind>(in.PickValueInArray<std::uint32_t>({0, 5, 0xFFFFFFFF}));
        r = ZipAddEntry(run.handle, name.c_str(), &byte, 1, kind);
      }
      run.Refused("ZipAddEntry(bad)", r, ZipResult::BadArguments);
      break;
    }
    case 6: {  // handles that are no writer's
      ZipHandle foreign{1, nullptr};
      Check("ZipAddFolder(foreign)", ZipAddEmptyFolder(&foreign, "x"),
            {ZipResult::WrongHandleKind});
      Check("ZipFinish(null)", ZipFinish(nullptr), {ZipResult::BadArguments});
      void* block = &foreign;
      std::uint32_t length = 7;
      Check("ZipFetchMemory(null)", ZipFetchMemory(nullptr, &block, &length),
            {ZipResult::BadArguments});
      Expect(block == nullptr && length == 0, "ZipFetchMemory(null) left its outputs set");
      Expect(!ZipIsWriterHandle(&foreign) && ZipIsWriterHandle(run.handle), "ZipIsWriterHandle");
      break;
    }
    default: {  // message formatting into a buffer of any size
      const ZipResult code = static_cast<ZipResult>(
          in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>()
                           : in.ConsumeIntegralInRange<std::uint32_t>(0, 8) << 8);
      const std::uint32_t size = in.ConsumeIntegralInRange<std::uint32_t>(0, 80);
      std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
      const std::uint32_t full = ZipFormatResult(code, size == 0 ? nullptr : buffer.get(), size);
      Expect(full > 0, "ZipFormatResult gave an empty message");
      if (size != 0) {
        const std::size_t kept = std::strlen(buffer.get());
        Expect(kept == std::min<std::uint32_t>(full, size - 1), "ZipFormatResult cut wrongly");
      }
      break;
    }
  }
}

// A block of N bytes holds at most N - 1. When the directory did not fit, the length is
// the archive's accounted size, which may pass the block: only the result tells.
void CheckFetched(ZipResult r, const void* block, std::uint32_t length, const Bytes& memory) {
  Expect(block == memory.data(), "fetched block is not the caller's");
  if (r == ZipResult::Success) Expect(length < memory.size(), "fetched length past the block");
}

// The MS-DOS date and time, as seconds since 1970 (UTC, even seconds).
std::int64_t DosToUnix(std::uint32_t date, std::uint32_t time) {
  std::tm t{};
  t.tm_year = static_cast<int>(date >> 9) + 80;
  t.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
  t.tm_mday = static_cast<int>(date & 0x1F);
  t.tm_hour = static_cast<int>(time >> 11);
  t.tm_min = static_cast<int>((time >> 5) & 0x3F);
  t.tm_sec = static_cast<int>(time & 0x1F) * 2;
  return timegm(&t);
}

struct EntryTimes {
  std::int64_t dos;           // the central header's MS-DOS date and time
  std::int64_t modification;  // the central extended-timestamp field's
};

// The times of every central header, read straight from the directory (the reader has
// already found the archive well formed).
std::vector<EntryTimes> CentralTimes(const Bytes& archive) {
  constexpr std::uint16_t kTimestampTag = 0x5455;  // "UT"
  constexpr std::size_t kCentralTimestampSize = 9;
  constexpr std::uint16_t kAesTag = 0x9901;  // after the timestamp in an AES entry's header
  constexpr std::size_t kAesSize = 11;
  std::vector<EntryTimes> out;
  for (const testsupport::CentralRecord& c : testsupport::ParseArchive(archive).entries) {
    const bool aes = c.extra.size() == kCentralTimestampSize + kAesSize &&
                     testsupport::Get16(c.extra, kCentralTimestampSize) == kAesTag;
    Expect((c.extra.size() == kCentralTimestampSize || aes) &&
               testsupport::Get16(c.extra, 0) == kTimestampTag,
           "central header without its extended timestamp");
    out.push_back(
        {DosToUnix(c.date, c.time), static_cast<std::int32_t>(testsupport::Get32(c.extra, 5))});
  }
  return out;
}

void CompareEntries(const Bytes& archive, const std::string& password, const Run& run,
                    std::int64_t began, std::int64_t ended) {
  std::vector<testsupport::ReadEntry> found;
  std::string why;
  if (!testsupport::ReadArchive(archive, password, found, why)) Fail("unreadable archive: " + why);
  Expect(found.size() == run.entries.size(), "archive holds " + std::to_string(found.size()) +
                                                 " entries, " + std::to_string(run.entries.size()) +
                                                 " were added");
  for (std::size_t i = 0; i < found.size(); ++i) {
    const testsupport::ReadEntry& got = found[i];
    const Expected& want = run.entries[i];
    Expect(got.name == want.name, "entry " + std::to_string(i) + " has the wrong name");
    Expect(got.data == want.data, "entry " + want.name + " has the wrong bytes");
    const bool encrypted = !password.empty() && !want.folder;
    Expect(((got.flags & 1) != 0) == encrypted, "entry " + want.name + " encryption flag");
    Expect(got.aes_strength == (encrypted ? run.aes_strength : 0),
           "entry " + want.name + " AES strength");
    if (want.folder) Expect(got.method == 0 && got.compressed_size == 0, "folder entry has data");
    const bool stored = want.folder || StoredBySuffix(want.name);
    Expect(got.method == (stored ? 0 : 8), "entry " + want.name + " has the wrong method");
    // Under Unix attributes the sources without a file's status get usable modes.
    const std::uint32_t attributes = !run.unix_attributes ? want.attributes
                                     : want.folder        ? kUnixFolderAttributes
                                     : want.stamped_now   ? kUnixPlainDataAttributes
                                                          : want.attributes;
    Expect(got.external_attributes == attributes,
           "entry " + want.name + " has the wrong attribute word");
  }
  for (const testsupport::CentralRecord& c : testsupport::ParseArchive(archive).entries) {
    Expect(c.made_by == (run.unix_attributes ? kUnixVersionMadeBy : kVersionMadeBy),
           "entry " + c.name + " has the wrong version made by");
  }
  const std::vector<EntryTimes> times = CentralTimes(archive);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const Expected& want = run.entries[i];
    if (want.stamped_now) {
      // The MS-DOS time keeps even seconds.
      Expect(times[i].modification >= began && times[i].modification <= ended,
             "entry " + want.name + " is not stamped with the current time");
      Expect(times[i].dos >= began - 1 && times[i].dos <= ended,
             "entry " + want.name + " has an MS-DOS time that is not now");
    } else {
      Expect(times[i].modification == want.modification,
             "entry " + want.name + " lost its file's modification time");
      Expect(times[i].dos == want.modification / 2 * 2,
             "entry " + want.name + " has the wrong MS-DOS time");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScratchFolder();  // also starts the interrupting timer
  const std::int64_t began = std::time(nullptr);
  FuzzedDataProvider in(data, size);
  std::string password;
  const char* password_arg = nullptr;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 1:
      password_arg = "";
      break;
    case 2:
      password = in.ConsumeRandomLengthString(40);
      password = password.substr(0, std::strlen(password.c_str()));
      password_arg = password.c_str();
      break;
  }

  Run run;
  Bytes memory;
  PipeSink sink;
  FailingSink failing;
  std::FILE* stream = nullptr;
  std::uint32_t prefix = 0;
  const std::string archive_path = ScratchPath("archive.zip");
  const int target = in.ConsumeIntegralInRange(0, 5);
  switch (target) {
    case 0: {
      memory.resize(in.ConsumeIntegralInRange<std::uint32_t>(0, kLargestMemoryTarget));
      run.handle =
          ZipCreateInMemory(memory.data(), static_cast<std::uint32_t>(memory.size()), password_arg);
      if (memory.empty()) {
        Expect(run.handle == nullptr && LastZipResult == ZipResult::MemoryTooSmall,
               "an empty memory block was taken");
        return 0;
      }
      run.memory_target = true;
      break;
    }
    case 1:
      run.handle = ZipCreateFile(archive_path.c_str(), password_arg);
      break;
    case 2: {  // a stream that already holds bytes of its own
      stream = std::fopen(archive_path.c_str(), "w+b");
      if (stream == nullptr) Fail("cannot open the archive stream");
      prefix = in.ConsumeIntegralInRange<std::uint32_t>(0, 200);
      const Bytes head(prefix, 0xA5);
      if (prefix != 0) std::fwrite(head.data(), 1, head.size(), stream);
      run.handle = ZipCreateOnHandle(stream, password_arg);
      break;
    }
    case 3:
      if (!sink.Open()) Fail("no pipe");
      run.handle = ZipCreateOnHandle(sink.stream, password_arg);
      break;
    case 5:  // a target that fails after some bytes, or refuses to move
      if (in.ConsumeBool()) {
        failing.fail_after = in.ConsumeIntegralInRange<std::int64_t>(0, 20000);
      } else {
        failing.refuse_moves = true;
      }
      stream = failing.Open();
      run.handle = ZipCreateOnHandle(stream, password_arg);
      run.failing_target = true;
      break;
    default: {  // targets that cannot be created
      const int how = in.ConsumeIntegralInRange(0, 3);
      ZipHandle* h = nullptr;
      ZipResult want = ZipResult::BadArguments;
      if (how == 0) {
        h = ZipCreate(nullptr, 10, SourceKind::MemoryBlock, password_arg);
      } else if (how == 1) {
        h = ZipCreate(memory.data(), 0, SourceKind::Folder, password_arg);
      } else if (how == 2) {
        h = ZipCreateOnHandle(nullptr, password_arg);
      } else {
        h = ZipCreateFile(ScratchPath("none/archive.zip").c_str(), password_arg);
        want = ZipResult::CannotOpen;
      }
      Expect(h == nullptr && LastZipResult == want, "a bad target was taken");
      return 0;
    }
  }
  Expect(run.handle != nullptr && LastZipResult == ZipResult::Success, "a good target was refused");
  run.encrypting = !password.empty();
  if (in.ConsumeBool()) {
    // AES with one of its key sizes or any other value, before the first add.
    constexpr std::uint32_t kSizes[] = {128, 192, 256};
    const std::uint32_t bits = in.ConsumeBool() ? kSizes[in.ConsumeIntegralInRange(0, 2)]
                                                : in.ConsumeIntegral<std::uint32_t>();
    const bool valid = bits == 128 || bits == 192 || bits == 256;
    const ZipResult r = ZipSetAesEncryption(run.handle, bits);
    Check("ZipSetAesEncryption", r,
          {valid && run.encrypting ? ZipResult::Success : ZipResult::BadArguments});
    if (r == ZipResult::Success) run.aes_strength = static_cast<std::uint8_t>(bits / 64 - 1);
  }

  const int calls = in.ConsumeIntegralInRange(0, kMostCalls);
  for (int i = 0; i < calls && in.remaining_bytes() > 0; ++i) {
    const int call = in.ConsumeIntegralInRange(0, 15);
    if (call == 1) {
      // Unix attributes: taken until an add has written something.
      const ZipResult gate = run.Gate();
      const ZipResult r = ZipSetUnixAttributes(run.handle);
      Check("ZipSetUnixAttributes", r,
            {gate != ZipResult::Success ? gate
             : run.wrote                ? ZipResult::CannotChangeMind
                                        : ZipResult::Success});
      if (r == ZipResult::Success) run.unix_attributes = true;
      continue;
    }
    if (call == 0) {
      // Fetching ends the additions on any target; only a memory target has a block.
      void* block = nullptr;
      std::uint32_t length = 0;
      const ZipResult r = ZipFetchMemory(run.handle, &block, &length);
      if (run.memory_target) {
        Check("ZipFetchMemory", r, {ZipResult::Success, ZipResult::MemoryTooSmall});
        CheckFetched(r, block, length, memory);
        if (r == ZipResult::MemoryTooSmall) run.latched = true;
      } else {
        Check("ZipFetchMemory", r, {ZipResult::NotMemoryTarget});
      }
      run.finished = true;
      continue;
    }
    AddOne(in, run);
  }

  // The end: a memory archive is fetched before the writer is released.
  ZipResult final_result;
  Bytes archive;
  if (run.memory_target) {
    void* block = nullptr;
    std::uint32_t length = 0;
    final_result = ZipFetchMemory(run.handle, &block, &length);
    Check("ZipFetchMemory", final_result, {ZipResult::Success, ZipResult::MemoryTooSmall});
    CheckFetched(final_result, block, length, memory);
    if (final_result == ZipResult::Success) archive.assign(memory.begin(), memory.begin() + length);
    // A directory that did not fit is not reported as success by the finish either.
    Check("ZipFinish", ZipFinish(run.handle),
          {final_result == ZipResult::Success ? ZipResult::Success : ZipResult::WriteError});
  } else if (run.failing_target) {
    // A refused byte or move is never reported as success; a target that never failed
    // makes a whole archive.
    final_result = ZipFinish(run.handle);
    std::fflush(stream);
    const bool failed = failing.failed;
    failing.Close(stream);
    if (failed) {
      Check("ZipFinish(failing)", final_result, {ZipResult::WriteError, ZipResult::PreviousError});
      return 0;
    }
    Check("ZipFinish(failing)", final_result, {ZipResult::Success});
    Expect(!run.latched, "an add failed on a target that never failed");
    archive = failing.data;
  } else {
    // Nothing fails on these targets, so finishing must succeed.
    final_result = ZipFinish(run.handle);
    Check("ZipFinish", final_result, {ZipResult::Success});
    if (target == 1) {
      archive = ReadFile(archive_path);
    } else if (target == 2) {
      std::fclose(stream);
      archive = ReadFile(archive_path);
      Expect(archive.size() >= prefix &&
                 Bytes(archive.begin(), archive.begin() + prefix) == Bytes(prefix, 0xA5),
             "the stream's own bytes were overwritten");
    } else {
      sink.Close();
      archive = sink.received;
    }
  }
  if (final_result == ZipResult::Success) {
    CompareEntries(archive, password, run, began, std::time(nullptr));
  }
  return 0;
}
