// Test helpers for the zip writer; see support.h.
#include "support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zwtest {

CommandResult Run(const std::string& command) {
  CommandResult result{-1, {}};
  const std::string full = command + " 2>&1";
  std::FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
    result.output.append(buffer, n);
  const int status = pclose(p);
  result.status = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveTool(const std::string& name) {
  return Run("command -v " + name).status == 0;
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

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
  if (!s->discard) {
    if (s->data.size() < s->position + take) s->data.resize(s->position + take);
    std::memcpy(s->data.data() + s->position, buf, take);
  }
  s->position += take;
  s->total_written += take;
  return static_cast<ssize_t>(take);
}

int SinkSeek(void* cookie, off64_t* offset, int whence) {
  auto* s = static_cast<SinkState*>(cookie);
  if (whence == SEEK_CUR && *offset == 0) {
    *offset = static_cast<off64_t>(s->position);
    return 0;
  }
  if (s->fail_seek || whence != SEEK_SET || *offset < 0) return -1;
  s->position = static_cast<std::uint64_t>(*offset);
  return 0;
}

int SinkClose(void* cookie) {
  return static_cast<SinkState*>(cookie)->fail_close ? -1 : 0;
}

ssize_t SourceRead(void* cookie, char* buf, size_t size) {
  auto* s = static_cast<SourceState*>(cookie);
  if (s->fail_read_after >= 0 && s->position >= static_cast<std::size_t>(s->fail_read_after)) {
    errno = EIO;
    return -1;
  }
  std::size_t left = s->data.size() - std::min(s->position, s->data.size());
  if (s->fail_read_after >= 0) {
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
  stream->_fileno = -1;
  return std::fclose(stream);
}

}  // namespace zwtest
