// Test helpers for the zip writer.
#include "support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace zwtest {

std::string MakeTempDir() {
  std::string pattern = "/tmp/zipwriter-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes SampleData(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"alpha ",   "bravo ", "charlie ", "delta\n", "echo ",
                                       "foxtrot ", "golf ",  "hotel\n",  "india ",  "juliet "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const char* w = kWords[rng() % 10];
    for (; *w != '\0' && out.size() < size; ++w)
      out.push_back(static_cast<std::uint8_t>(*w));
    if (rng() % 7 == 0 && out.size() < size) out.push_back(static_cast<std::uint8_t>(rng()));
  }
  return out;
}

Bytes NoiseData(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng() >> 13);
  return out;
}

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

std::uint32_t ZlibCrc(const Bytes& bytes) {
  return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

bool Inflate(const std::uint8_t* data, std::size_t size, Bytes* out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  out->clear();
  std::uint8_t chunk[65536];
  int rc;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), chunk, chunk + (sizeof(chunk) - z.avail_out));
  } while (rc == Z_OK);
  const bool complete = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return complete;
}

std::uint16_t Get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{Get16(b, at)} | (std::uint32_t{Get16(b, at + 2)} << 16);
}

ParsedArchive ParseArchive(const Bytes& bytes) {
  ParsedArchive a;
  if (bytes.size() < 22) return a;
  const std::size_t end = bytes.size() - 22;
  if (Get32(bytes, end) != 0x06054B50u || Get16(bytes, end + 20) != 0) return a;
  a.entries_on_disk = Get16(bytes, end + 8);
  a.entries_total = Get16(bytes, end + 10);
  a.directory_size = Get32(bytes, end + 12);
  a.directory_offset = Get32(bytes, end + 16);
  std::size_t at = a.directory_offset;
  for (int i = 0; i < a.entries_total; ++i) {
    if (at + 46 > bytes.size() || Get32(bytes, at) != 0x02014B50u) return a;
    CentralRecord c{};
    c.made_by = Get16(bytes, at + 4);
    c.version_needed = Get16(bytes, at + 6);
    c.flags = Get16(bytes, at + 8);
    c.method = Get16(bytes, at + 10);
    c.time = Get16(bytes, at + 12);
    c.date = Get16(bytes, at + 14);
    c.crc = Get32(bytes, at + 16);
    c.compressed_size = Get32(bytes, at + 20);
    c.uncompressed_size = Get32(bytes, at + 24);
    const std::uint16_t name_length = Get16(bytes, at + 28);
    const std::uint16_t extra_length = Get16(bytes, at + 30);
    c.comment_length = Get16(bytes, at + 32);
    c.disk_start = Get16(bytes, at + 34);
    c.internal_attributes = Get16(bytes, at + 36);
    c.external_attributes = Get32(bytes, at + 38);
    c.local_offset = Get32(bytes, at + 42);
    c.name.assign(bytes.begin() + static_cast<long>(at + 46),
                  bytes.begin() + static_cast<long>(at + 46 + name_length));
    c.extra.assign(bytes.begin() + static_cast<long>(at + 46 + name_length),
                   bytes.begin() + static_cast<long>(at + 46 + name_length + extra_length));
    at += 46u + name_length + extra_length + c.comment_length;
    a.entries.push_back(c);
  }
  a.ok = at - a.directory_offset == a.directory_size && at == end;
  return a;
}

LocalRecord ParseLocal(const Bytes& bytes, std::size_t offset) {
  if (Get32(bytes, offset) != 0x04034B50u) throw std::runtime_error("no local header");
  LocalRecord l{};
  l.version_needed = Get16(bytes, offset + 4);
  l.flags = Get16(bytes, offset + 6);
  l.method = Get16(bytes, offset + 8);
  l.time = Get16(bytes, offset + 10);
  l.date = Get16(bytes, offset + 12);
  l.crc = Get32(bytes, offset + 14);
  l.compressed_size = Get32(bytes, offset + 18);
  l.uncompressed_size = Get32(bytes, offset + 22);
  const std::uint16_t name_length = Get16(bytes, offset + 26);
  const std::uint16_t extra_length = Get16(bytes, offset + 28);
  l.name.assign(bytes.begin() + static_cast<long>(offset + 30),
                bytes.begin() + static_cast<long>(offset + 30 + name_length));
  l.extra.assign(bytes.begin() + static_cast<long>(offset + 30 + name_length),
                 bytes.begin() + static_cast<long>(offset + 30 + name_length + extra_length));
  l.data_offset = offset + 30 + name_length + extra_length;
  return l;
}

Bytes EntryBytes(const Bytes& archive, const CentralRecord& entry) {
  const LocalRecord l = ParseLocal(archive, entry.local_offset);
  return Bytes(archive.begin() + static_cast<long>(l.data_offset),
               archive.begin() + static_cast<long>(l.data_offset + entry.compressed_size));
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
