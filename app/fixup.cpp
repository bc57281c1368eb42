// The attribute fix-up pass and its record walk.
//
// The walk steps from record to record using the lengths the records carry: a local
// header is followed by its name, extra field and compressed data (the command's archives
// never carry data descriptors), a central header by its name, extra field and comment, an
// end record by its comment. Positions are 64-bit, so no sum of record fields can wrap.
#include "app/fixup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/console.h"
#include "app/messages.h"
#include "app/platform.h"
#include "app/run_status.h"

namespace bundlezip {

std::uint8_t FixupBuffer[kFixupBufferSize];
char FixupTargetName[kFixupNameSize];

namespace {

// Fixed part of each record, before its variable-length fields.
constexpr std::int64_t kLocalHeaderSize = 30;
constexpr std::int64_t kCentralHeaderSize = 46;
constexpr std::int64_t kEndRecordSize = 22;
constexpr std::int64_t kExternalAttributesOffset = 38;

// Little-endian reads that see 0 at and past the end of the data.
class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint32_t Byte(std::int64_t at) const {
    return at < static_cast<std::int64_t>(data_.size()) ? data_[at] : 0;
  }
  std::uint32_t U16(std::int64_t at) const { return Byte(at) | Byte(at + 1) << 8; }
  std::uint32_t U32(std::int64_t at) const { return U16(at) | U16(at + 2) << 16; }

 private:
  std::span<const std::uint8_t> data_;
};

bool WriteBack(const char* name, std::span<const std::uint8_t> data, const char* temp_name) {
  std::FILE* out = std::fopen(name, "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "bundlezip: cannot open %s for writing: %s; the archive stays in %s\n",
                 name, std::strerror(errno), temp_name);
    return false;
  }
  const std::size_t written = std::fwrite(data.data(), 1, data.size(), out);
  const int write_errno = errno;
  const bool closed = std::fclose(out) == 0;
  if (written != data.size() || !closed) {
    std::fprintf(stderr, "bundlezip: writing %s failed: %s; the archive stays in %s\n", name,
                 std::strerror(written != data.size() ? write_errno : errno), temp_name);
    return false;
  }
  return true;
}

}  // namespace

WalkOutcome PatchCentralAttributes(std::span<std::uint8_t> data) {
  const RecordReader read(data);
  const std::int64_t length = static_cast<std::int64_t>(data.size());
  WalkOutcome outcome{false, 0};
  std::int64_t position = 0;

  for (;;) {
    if (read.Byte(position) != 'P') {
      outcome.malformed = position != length;
      return outcome;
    }
    // Byte +1 is not examined: the kind is in bytes +2 and +3.
    const std::uint32_t kind = read.Byte(position + 2) | read.Byte(position + 3) << 8;
    std::int64_t fixed_size = 0;
    std::int64_t next = 0;
    if (kind == 0x0403) {
      fixed_size = kLocalHeaderSize;
      next = position + kLocalHeaderSize + read.U16(position + 26) + read.U16(position + 28) +
             read.U32(position + 18);
    } else if (kind == 0x0201) {
      fixed_size = kCentralHeaderSize;
      next = position + kCentralHeaderSize + read.U16(position + 28) + read.U16(position + 30) +
             read.U16(position + 32);
    } else if (kind == 0x0605) {
      fixed_size = kEndRecordSize;
      next = position + kEndRecordSize + read.U16(position + 20);
    } else {
      outcome.malformed = true;
      return outcome;
    }
    if (position + fixed_size > length) {
      outcome.malformed = true;
      return outcome;
    }
    if (kind == 0x0201) {
      std::uint8_t* attributes = data.data() + position + kExternalAttributesOffset;
      for (int i = 0; i < 4; ++i)
        attributes[i] = (kFixedExternalAttributes >> (8 * i)) & 0xFF;
      ++outcome.central_count;
    }
    if (next > length) {
      outcome.malformed = true;
      return outcome;
    }
    position = next;
  }
}

void FixArchiveAttributes(const char* temp_name, const char* archive_name) {
  std::fputs(kFixupStartLine, stdout);
  std::FILE* in = OpenFileForReading(temp_name);
  std::snprintf(FixupTargetName, sizeof FixupTargetName, "%s", archive_name);
  if (in == nullptr) {
    std::fputs(kFileNotFoundLine, stdout);
    WaitForKey();
    std::exit(1);
  }

  const std::int64_t length = FileLength(in);
  if (length < 0) {
    std::fprintf(stderr, "bundlezip: cannot take the length of %s: %s; %s not written\n", temp_name,
                 std::strerror(errno), FixupTargetName);
    std::fclose(in);
    RunFailed = true;
    return;
  }
  if (length > static_cast<std::int64_t>(kFixupBufferSize)) {
    std::printf(kFileTooLargeLine, static_cast<long long>(length));
    std::fclose(in);
    WaitForKey();
    std::exit(1);
  }

  // Only the data's own span is used: a short read leaves the rest of it 0, and the walk
  // reads every position past it as 0, which is what a fully cleared buffer would give.
  const std::span<std::uint8_t> data(FixupBuffer, static_cast<std::size_t>(length));
  const std::size_t got = std::fread(data.data(), 1, data.size(), in);
  std::fclose(in);
  std::memset(data.data() + got, 0, data.size() - got);

  if (PatchCentralAttributes(data).malformed) {
    std::fputs(kMalformedArchiveLine, stdout);
    WaitForKey();
  }
  if (!WriteBack(FixupTargetName, data, temp_name)) {
    RunFailed = true;
    return;
  }
  std::fputs(kFixupDoneLine, stdout);
}

}  // namespace bundlezip
