// Fuzz target for the zip writer's public API.
//
// The input drives one writer through a sequence of calls: a target (a memory block of any
// size, a named file, an open stream that starts past some bytes of its own, or a pipe), an
// optional password, then adds from every source kind (memory, a named file, an open file
// positioned anywhere, a pipe with or without an announced length, folders) under arbitrary
// names, interleaved with misuse (bad names and kinds, a foreign handle, adds after the
// memory was fetched, result formatting into buffers of any size). Checked after every call:
// the result is one that call can give in that situation and LastZipResult holds it. At the
// end, when the archive was finished without error, an independent reader must find exactly
// the entries whose add returned Success, in order, with their bytes, CRC and sizes.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_reader.h"
#include "zipwriter/zip_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kLargestName = 1100;  // past the 1023 bytes a name keeps
constexpr std::size_t kNameKeep = 1023;
constexpr std::size_t kLargestStretch = 100000;
constexpr std::uint32_t kLargestMemoryTarget = 200000;
constexpr int kMostCalls = 12;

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

// The scratch folder every run reuses, made once per process and removed at exit.
const testsupport::TempDir& ScratchFolder() {
  static const testsupport::TempDir folder = [] {
    signal(SIGPIPE, SIG_IGN);  // a feeder may write into a pipe whose reader has gone
    return testsupport::TempDir();
  }();
  return folder;
}

std::string ScratchPath(const std::string& leaf) {
  return ScratchFolder() / leaf;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  if (!testsupport::WriteFile(path, bytes)) Fail("cannot write " + path);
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
    drain = std::thread([this, in] {
      std::uint8_t chunk[65536];
      ssize_t n;
      while ((n = read(in, chunk, sizeof chunk)) > 0)
        received.insert(received.end(), chunk, chunk + n);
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
    feed = std::thread([&bytes, out] {
      std::size_t at = 0;
      while (at < bytes.size()) {
        const ssize_t n = write(out, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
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

struct Expected {
  std::string name;
  Bytes data;
  bool folder;
};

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
  bool finished = false;    // the memory was fetched: adds must now be refused
  bool latched = false;     // a failure latched: every later add must say so
  bool encrypting = false;  // created with a non-empty password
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
             bool may_change_mind) {
    const ZipResult gate = Gate();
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
      return;
    }
    Check(call, r, {ZipResult::Success});
    entries.push_back({StoredName(name, folder), std::move(data), folder});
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
        const ZipResult r = ZipAddFile(run.handle, name.c_str(), path.c_str());
        run.Added("ZipAddFile", r, name, data, false, false);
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
      run.Added("ZipAddOpenFile", r, name, data, false, false);
      break;
    }
    case 3: {  // a pipe: read to its end whatever length was announced
      const Bytes data = Contents(in);
      PipeSource source;
      if (!source.Open(data)) Fail("no pipe");
      const bool sized = in.ConsumeBool();
      const std::uint32_t length = sized ? in.ConsumeIntegral<std::uint32_t>() : 0;
      const ZipResult r = sized
                              ? ZipAddOpenFileSized(run.handle, name.c_str(), source.stream, length)
                              : ZipAddOpenFile(run.handle, name.c_str(), source.stream);
      source.Close();
      // A stored entry's header announces the length plus the encryption header as its
      // compressed size; one that cannot be described is refused before anything is written.
      const bool stored = StoredBySuffix(StoredName(name, false));
      const std::uint64_t header = run.encrypting && stored ? 12 : 0;
      if (sized && length + header > 0xFFFFFFFFu) {
        run.Refused("ZipAddOpenFileSized(pipe)", r, ZipResult::WriteError);
      } else {
        run.Added("ZipAddOpenFile(pipe)", r, name, data, false, true);
      }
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

void CompareEntries(const Bytes& archive, const std::string& password, const Run& run) {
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
    if (want.folder) Expect(got.method == 0 && got.compressed_size == 0, "folder entry has data");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  std::FILE* stream = nullptr;
  std::uint32_t prefix = 0;
  const std::string archive_path = ScratchPath("archive.zip");
  const int target = in.ConsumeIntegralInRange(0, 4);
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

  const int calls = in.ConsumeIntegralInRange(0, kMostCalls);
  for (int i = 0; i < calls && in.remaining_bytes() > 0; ++i) {
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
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
  } else {
    // Nothing fails on these targets, so finishing must succeed.
    final_result = ZipFinish(run.handle);
    Check("ZipFinish", final_result, {ZipResult::Success});
    if (target == 1) {
      archive = testsupport::ReadFile(archive_path);
    } else if (target == 2) {
      std::fclose(stream);
      archive = testsupport::ReadFile(archive_path);
      Expect(archive.size() >= prefix &&
                 Bytes(archive.begin(), archive.begin() + prefix) == Bytes(prefix, 0xA5),
             "the stream's own bytes were overwritten");
    } else {
      sink.Close();
      archive = sink.received;
    }
  }
  if (final_result == ZipResult::Success) CompareEntries(archive, password, run);
  return 0;
}
