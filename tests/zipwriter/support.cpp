// Test helpers for the zip writer; see support.h.
#include "support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "testsupport/files.h"
#include "testsupport/zip_reader.h"
#include "testsupport/zlib_oracle.h"

namespace zwtest {

// The shell parses the command, so paths and other free text must go through Quote() first. The
// status starts at -1 and keeps that value when popen() fails.
CommandResult Run(const std::string& command) {
  CommandResult result{-1, {}};
  const std::string full = command + " 2>&1";
  std::FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  // Reading to the end before pclose() keeps a command with much output from blocking on a full
  // pipe. Appending by count keeps zero bytes, which matters when the output is an entry's raw
  // data.
  while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
    result.output.append(buffer, n);
  const int status = pclose(p);
  // pclose() gives a wait status, not an exit code: on Linux an exit with 3 arrives as 768 and is
  // unpacked to 3. A command killed by a signal reports -1.
  result.status = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

// The shell's own lookup answers through its exit status. The name goes in unquoted, so it must be
// a plain word.
bool HaveTool(const std::string& name) {
  return Run("command -v " + name).status == 0;
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A failed ASSERT only leaves this function, so the caller's test goes on after it; a failed
// EXPECT lets the remaining readers run too.
void ExpectReadersRead(const std::string& archive, const std::vector<ExpectedEntry>& entries,
                       bool with_7z) {
  for (const char* tool : {"unzip", "7z", "bsdtar", "python3", "node"}) {
    ASSERT_TRUE(HaveTool(tool)) << tool << " is required (scripts/install-deps.sh)";
  }
  std::string all;       // every entry's bytes, in order
  std::string names;     // one line per entry, as a listing gives them
  std::string expected;  // name, size and CRC-32, as the two scripts print them
  for (const ExpectedEntry& e : entries) {
    all.append(e.data.begin(), e.data.end());
    names += e.name + "\n";
    char line[64];
    // Nine bytes "123456789" give a tab, 9, a tab and cbf43926. The CRC is padded to eight digits
    // because the lines are compared as text.
    std::snprintf(line, sizeof(line), "\t%zu\t%08x", e.data.size(),
                  testsupport::zlib_crc32(e.data));
    expected += e.name + line + "\n";
  }
  const std::string a = Quote(archive);
  const CommandResult unzip = Run("unzip -t -qq " + a);
  EXPECT_EQ(unzip.status, 0) << unzip.output.substr(0, 2000);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which may be large
  // and binary.
  EXPECT_TRUE(Run("unzip -p " + a).output == all) << "unzip -p";
  if (with_7z) {
    const CommandResult seven = Run("7z t " + a);
    EXPECT_EQ(seven.status, 0) << seven.output.substr(0, 2000);
    EXPECT_TRUE(Run("7z x -so " + a + " 2>/dev/null").output == all) << "7z x";
  }
  const CommandResult listing = Run("bsdtar -tf " + a);
  EXPECT_EQ(listing.status, 0);
  EXPECT_TRUE(listing.output == names) << "bsdtar -t: " << listing.output.substr(0, 2000);
  EXPECT_TRUE(Run("bsdtar -xOf " + a).output == all) << "bsdtar -x";

  // The scripts' lines, cut to name, size and CRC.
  auto cut = [](const std::string& text, bool skip_first) {
    std::string out;
    std::size_t at = 0;
    // Without a newline, find() returns npos and adding 1 wraps to 0, so nothing is skipped.
    if (skip_first) at = text.find('\n') + 1;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      // Three searches end on the third tab, where the line is cut. A line with just two tabs
      // leaves npos and is kept whole.
      std::size_t tab = line.find('\t');
      tab = line.find('\t', tab + 1);
      tab = line.find('\t', tab + 1);
      out += line.substr(0, tab) + "\n";
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  };
  const CommandResult python = Run(std::string("python3 ") + ZIP_ORACLE_SCRIPT + " " + a);
  EXPECT_EQ(python.status, 0) << python.output.substr(0, 2000);
  EXPECT_TRUE(cut(python.output, false) == expected)
      << "zipfile: " << python.output.substr(0, 2000);
  const CommandResult yauzl =
      Run(std::string("NODE_PATH=/usr/share/nodejs node --no-deprecation ") + YAUZL_ORACLE_SCRIPT +
          " " + a);
  EXPECT_EQ(yauzl.status, 0) << yauzl.output.substr(0, 2000);
  EXPECT_EQ(yauzl.output.substr(0, yauzl.output.find('\n')),
            "entries\t" + std::to_string(entries.size()));
  EXPECT_TRUE(cut(yauzl.output, true) == expected) << "yauzl: " << yauzl.output.substr(0, 2000);

  // Mapped rather than read: an archive may lie far into a sparse file.
  const int fd = open(archive.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<testsupport::ReadEntry> read;
  std::string why;
  const bool ok = testsupport::ReadArchive(std::span(static_cast<const std::uint8_t*>(map), size),
                                           "", read, why);
  // Unmapped before the checks below, since a failing ASSERT would return and leave the mapping
  // behind.
  munmap(map, size);
  ASSERT_TRUE(ok) << why;
  ASSERT_EQ(read.size(), entries.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].name, entries[i].name);
    EXPECT_TRUE(read[i].data == entries[i].data) << entries[i].name;
  }
}

namespace {

// The limit counts all bytes ever accepted, so rewriting after a seek uses it up too. With a limit
// of 10 and 8 already written, a write of 5 takes 2 and the next one fails.
ssize_t SinkWrite(void* cookie, const char* buf, size_t size) {
  auto* s = static_cast<SinkState*>(cookie);
  std::size_t take = size;
  if (s->fail_write_after >= 0) {
    const auto limit = static_cast<std::uint64_t>(s->fail_write_after);
    if (s->total_written >= limit) {
      errno = ENOSPC;
      return -1;
    }
    take = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit - s->total_written));
  }
  if (!s->discard && s->position + take > s->keep_from) {
    // With keep_from 100, position 90 and 30 bytes, skip is 10 and at is 0: the last 20 bytes land
    // at data[0].
    const std::uint64_t skip = s->position < s->keep_from ? s->keep_from - s->position : 0;
    const std::uint64_t at = s->position + skip - s->keep_from;
    if (s->data.size() < at + take - skip) s->data.resize(at + take - skip);
    std::memcpy(s->data.data() + at, buf + skip, take - skip);
  }
  s->position += take;
  s->total_written += take;
  return static_cast<ssize_t>(take);
}

int SinkSeek(void* cookie, off64_t* offset, int whence) {
  auto* s = static_cast<SinkState*>(cookie);
  // A position query is answered before fail_seek is looked at.
  if (whence == SEEK_CUR && *offset == 0) {
    *offset = static_cast<off64_t>(s->position);
    return 0;
  }
  if (s->fail_seek || whence != SEEK_SET || *offset < 0) return -1;
  s->position = static_cast<std::uint64_t>(*offset);
  return 0;
}

// Frees nothing: the state belongs to whoever opened the stream and can be inspected afterwards.
int SinkClose(void* cookie) {
  return static_cast<SinkState*>(cookie)->fail_close ? -1 : 0;
}

ssize_t SourceRead(void* cookie, char* buf, size_t size) {
  auto* s = static_cast<SourceState*>(cookie);
  // The limit is held against the position, not a running total, so seeking back below it makes
  // reads work again.
  if (s->fail_read_after >= 0 && s->position >= static_cast<std::size_t>(s->fail_read_after)) {
    errno = EIO;
    return -1;
  }
  // A position past the end leaves 0 bytes, which reads as end of file, instead of wrapping
  // around.
  std::size_t left = s->data.size() - std::min(s->position, s->data.size());
  if (s->fail_read_after >= 0) {
    // Cannot underflow, as the check above returned for positions at or past the limit. With limit
    // 5 and position 3, at most 2 bytes are delivered before the failure.
    left = std::min(left, static_cast<std::size_t>(s->fail_read_after) - s->position);
  }
  const std::size_t n = std::min(size, left);
  std::memcpy(buf, s->data.data() + s->position, n);
  s->position += n;
  return static_cast<ssize_t>(n);
}

int SourceSeek(void* cookie, off64_t* offset, int whence) {
  auto* s = static_cast<SourceState*>(cookie);
  if (whence == SEEK_SET) {
    s->position = static_cast<std::size_t>(*offset);
  } else if (whence == SEEK_CUR) {
    s->position = static_cast<std::size_t>(static_cast<off64_t>(s->position) + *offset);
  } else {
    // Seeking from the end is refused, so a caller cannot learn the size that way.
    return -1;
  }
  *offset = static_cast<off64_t>(s->position);
  return 0;
}

// glibc keeps a custom stream's descriptor at -1; borrowing a real one lets fstat() on
// fileno() report that file's status while all I/O still goes through the cookie.
void BorrowDescriptor(std::FILE* stream, int fd) {
  if (stream != nullptr && fd >= 0) stream->_fileno = fd;
}

}  // namespace

// The stream keeps the pointer, so the state must outlive it. stdio buffers writes, so the state's
// counters lag until a flush.
std::FILE* OpenSink(SinkState* state, int status_fd) {
  cookie_io_functions_t io{nullptr, SinkWrite, SinkSeek, SinkClose};
  std::FILE* f = fopencookie(state, "wb", io);
  BorrowDescriptor(f, status_fd);
  return f;
}

std::FILE* OpenSource(SourceState* state, int status_fd) {
  cookie_io_functions_t io{SourceRead, nullptr, SourceSeek, nullptr};
  std::FILE* f = fopencookie(state, "rb", io);
  BorrowDescriptor(f, status_fd);
  return f;
}

int CloseCustom(std::FILE* stream) {
  // Changes just the number held in the stream; the descriptor itself stays open for its owner to
  // close.
  stream->_fileno = -1;
  return std::fclose(stream);
}

}  // namespace zwtest
