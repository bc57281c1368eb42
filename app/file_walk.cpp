// The record walk over an open file. It holds a window of the file's bytes and reads only
// where a record's fixed part lies: a local header's data is stepped over by its size, so an
// archive of any size is walked with one window of memory, and a central directory of many
// small records is read a window at a time.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/positioned_io.h"
#include "app/record_walk.h"
#include "zipwriter/record_layout.h"

namespace bundlezip {
namespace {

namespace local = zipwriter::local_header;
namespace central = zipwriter::central_header;
namespace end = zipwriter::end_record;

// Bytes of the file held at once. Large enough that a central directory is read in few
// calls, small enough to live on the stack.
constexpr std::int64_t kWindowSize = 16 * 1024;

// The fixed part of the record at a position, little-endian fields read from a window of
// the file. Bytes at and past `length`, and bytes the file did not deliver, read as 0.
class HeaderWindow {
 public:
  HeaderWindow(const SystemCalls& calls, int fd, std::int64_t length)
      : calls_(calls), fd_(fd), length_(length) {}

  // Makes the fixed part of the record at `position` readable. Returns false with errno set
  // when the file cannot be read.
  bool Load(std::int64_t position) {
    position_ = position;
    if (position >= start_ && position + zipwriter::kLargestFixedRecord <= start_ + kWindowSize)
      return true;
    start_ = position;
    bytes_.fill(0);
    if (position >= length_) return true;  // nothing to read: all zero
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::int64_t>(kWindowSize, length_ - position));
    return ReadAt(calls_, fd_, bytes_.data(), wanted, static_cast<off_t>(position)) >= 0;
  }

  // Bytes of the loaded record, `at` counted from its first byte (below the largest fixed
  // record size). The window was filled only up to `length`, so bytes past it read 0.
  std::uint32_t Byte(std::uint32_t at) const { return bytes_[position_ - start_ + at]; }
  std::uint32_t U16(std::uint32_t at) const { return Byte(at) | Byte(at + 1) << 8; }
  std::uint32_t U32(std::uint32_t at) const { return U16(at) | U16(at + 2) << 16; }

 private:
  const SystemCalls& calls_;
  int fd_;               // the archive, read only
  std::int64_t length_;  // bytes of the archive the walk covers
  // File offset of bytes_[0]; the invariant start_ <= position_ and position_ + the largest
  // fixed record <= start_ + kWindowSize holds after every Load. Starts past any position so
  // the first Load reads.
  std::int64_t start_ = -kWindowSize;
  std::int64_t position_ = 0;  // file offset of the loaded record
  std::array<std::uint8_t, static_cast<std::size_t>(kWindowSize)> bytes_{};
};

// The four attribute bytes every reached central header gets, in file order.
constexpr std::array<std::uint8_t, central::kExternalAttributesSize> kPatchBytes = {
    kFixedExternalAttributes & 0xFF, (kFixedExternalAttributes >> 8) & 0xFF,
    (kFixedExternalAttributes >> 16) & 0xFF, kFixedExternalAttributes >> 24};

}  // namespace

FileWalk WalkArchiveFile(int archive_fd, std::int64_t length, int patch_fd,
                         const SystemCalls& calls) {
  HeaderWindow record(calls, archive_fd, length);
  FileWalk walk{{false, 0}, 0};
  std::int64_t position = 0;  // 64-bit: no sum of record fields can wrap

  for (;;) {
    if (!record.Load(position)) {
      walk.error = errno;
      return walk;
    }
    if (record.Byte(0) != zipwriter::kSignatureFirstByte) {
      walk.outcome.malformed = position != length;
      return walk;
    }
    const std::uint32_t kind = record.U16(zipwriter::kSignatureKindAt);
    std::int64_t fixed_size = 0;
    std::int64_t next = 0;
    if (kind == zipwriter::SignatureKind(local::kSignature)) {
      fixed_size = local::kSize;
      next = position + local::kSize + record.U16(local::kNameLengthAt) +
             record.U16(local::kExtraLengthAt) + record.U32(local::kCompressedSizeAt);
    } else if (kind == zipwriter::SignatureKind(central::kSignature)) {
      fixed_size = central::kSize;
      next = position + central::kSize + record.U16(central::kNameLengthAt) +
             record.U16(central::kExtraLengthAt) + record.U16(central::kCommentLengthAt);
    } else if (kind == zipwriter::SignatureKind(end::kSignature)) {
      fixed_size = end::kSize;
      next = position + end::kSize + record.U16(end::kCommentLengthAt);
    } else {
      walk.outcome.malformed = true;
      return walk;
    }
    if (position + fixed_size > length) {
      walk.outcome.malformed = true;
      return walk;
    }
    if (kind == zipwriter::SignatureKind(central::kSignature)) {
      if (patch_fd != -1 &&
          !WriteAt(calls, patch_fd, kPatchBytes.data(), kPatchBytes.size(),
                   static_cast<off_t>(position + central::kExternalAttributesAt))) {
        walk.error = errno;
        return walk;
      }
      ++walk.outcome.central_count;
    }
    if (next > length) {
      walk.outcome.malformed = true;
      return walk;
    }
    position = next;
  }
}

}  // namespace bundlezip
