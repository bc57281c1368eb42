// The record walk over an open file, in two forms that share one walk. The header
// walk holds a window of the file's bytes and reads only where a record's fixed part lies: a
// local header's data is stepped over by its size, so an archive of any size is walked with
// one window of memory, and a central directory of many small records is read a window at a
// time. The copying walk writes the patched archive into another file as it goes: records
// that lie close together are read straight through and each window is written out after
// its patches, and the data between records that lie far apart is copied by the kernel, so
// every byte is read once and written once.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "app/archive_copy.h"
#include "app/positioned_io.h"
#include "app/record_walk.h"
#include "zipformat/record_layout.h"

namespace bundlezip {
namespace {

namespace local = zipformat::local_header;
namespace central = zipformat::central_header;
namespace end = zipformat::end_record;
namespace end64 = zipformat::zip64_end_record;
namespace locator = zipformat::zip64_locator;

// Most bytes of the file held at once, and the buffer that holds them: process-wide, shared
// by both walks (one walk runs at a time) and untouched until a walk runs. A walk reads a
// smaller window first and doubles it while it reads on through records close together, so
// an archive of a few large entries touches only a small part of the buffer. Past 512 KiB a
// window saves no measurable time (fewer reads of the same bytes), while every KiB of it is
// resident at the command's peak, which the fix-up pass sets.
constexpr std::int64_t kLargestWindow = 512 * 1024;
constexpr std::int64_t kFirstWindow = kLeastWalkWindow;
static_assert(kFirstWindow >= zipformat::kLargestFixedRecord && kFirstWindow <= kLargestWindow);
std::array<std::uint8_t, static_cast<std::size_t>(kLargestWindow)> WindowBytes;

// The header walk reads a record at most this far past the one before with a whole window,
// which then holds several records; one farther away (a local header after another entry's
// data) with a short read, so the data in between is not read.
constexpr std::int64_t kNearRecord = kFirstWindow / 4;
constexpr std::int64_t kShortRead = 512;
static_assert(kShortRead >= zipformat::kLargestFixedRecord && kShortRead <= kFirstWindow);

// The fixed part of the record at a position, little-endian fields read from a window of
// the file. Bytes at and past `length`, and bytes the file did not deliver, read as 0.
// Patches go into the window and are written to the patch file, one write for all the
// patches of a window, before the window moves on and at Flush.
class HeaderWindow {
 public:
  HeaderWindow(const SystemCalls& calls, int fd, std::int64_t length, int patch_fd,
               std::span<std::uint8_t> bytes = WindowBytes)
      : calls_(calls), fd_(fd), patch_fd_(patch_fd), length_(length), bytes_(bytes) {}

  // Makes the fixed part of the record at `position` readable. Returns false with errno set
  // when the file cannot be read or the patches so far cannot be written.
  bool Load(std::int64_t position) {
    const bool near = position - position_ <= kNearRecord;
    position_ = position;
    if (position >= start_ && position + zipformat::kLargestFixedRecord <= end_) return true;
    if (!Flush()) return false;
    const std::int64_t span = near ? near_span_ : kShortRead;
    near_span_ = near ? std::min<std::int64_t>(near_span_ * 2, bytes_.size()) : kFirstWindow;
    start_ = position;
    end_ = position + span;
    const std::int64_t wanted = std::clamp<std::int64_t>(length_ - position, 0, span);
    const ssize_t got = ReadAt(calls_, fd_, bytes_.data(), static_cast<std::size_t>(wanted),
                               static_cast<off_t>(position));
    if (got < 0) return false;
    std::fill(bytes_.begin() + got, bytes_.begin() + span, 0);
    return true;
  }

  // Bytes of the loaded record, `at` counted from its first byte (below the largest fixed
  // record size). The window was filled only up to `length`, so bytes past it read 0.
  std::uint32_t Byte(std::uint32_t at) const { return bytes_[position_ - start_ + at]; }
  std::uint32_t U16(std::uint32_t at) const { return Byte(at) | Byte(at + 1) << 8; }
  std::uint32_t U32(std::uint32_t at) const { return U16(at) | U16(at + 2) << 16; }

  // Puts `patch` at `at` in the loaded record's fixed part, to be written to the patch file.
  void Patch(std::uint32_t at, std::span<const std::uint8_t> patch) {
    const std::int64_t from = position_ - start_ + at;
    std::copy(patch.begin(), patch.end(), bytes_.begin() + from);
    dirty_from_ = std::min(dirty_from_, from);
    dirty_to_ = std::max<std::int64_t>(dirty_to_, from + patch.size());
  }

  // Writes the window's bytes from its first patch to the end of its last one to the patch
  // file. Bytes between patches are the file's own, which the patch file already holds.
  // Returns false with errno set when the write fails.
  bool Flush() {
    if (dirty_from_ >= dirty_to_) return true;
    const bool written =
        WriteAt(calls_, patch_fd_, bytes_.data() + dirty_from_,
                static_cast<std::size_t>(dirty_to_ - dirty_from_), start_ + dirty_from_);
    dirty_from_ = kLargestWindow;
    dirty_to_ = 0;
    return written;
  }

 private:
  const SystemCalls& calls_;
  int fd_;               // the archive, read only
  int patch_fd_;         // the file patches are written to, -1 for none
  std::int64_t length_;  // bytes of the archive the walk covers
  // File offsets of bytes_[0] and just past the bytes the window speaks for; after every
  // Load, start_ <= position_ and position_ + the largest fixed record <= end_. Empty at
  // first, so the first Load reads.
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  std::int64_t position_ = 0;              // file offset of the loaded record
  std::int64_t near_span_ = kFirstWindow;  // bytes the next whole-window read asks for
  // Window offsets of the first patched byte and just past the last one; empty when
  // dirty_from_ >= dirty_to_. Patched bytes lie below end_ - start_, and below length_.
  std::int64_t dirty_from_ = kLargestWindow;
  std::int64_t dirty_to_ = 0;
  std::span<std::uint8_t> bytes_;  // WindowBytes, or a caller's buffer of kLeastWalkWindow or more
};

// A record more than this past the bytes already written is reached by a kernel copy of the
// bytes in between; a nearer one by reading on through them, since a window read is needed
// for the record anyway.
constexpr std::int64_t kFarRecord = kLargestWindow / 4;

// The window of the copying walk: the same reads of the loaded record as HeaderWindow, over
// a window that moves forward through the file, and a target file that receives every byte
// of the archive in order, with the patches, as the walk leaves it behind.
//
// Writing stops at the first failure of the target side (a write, a kernel copy, the temp
// file ending before `length`); the walk itself goes on reading, so its outcome is the same
// whatever happened to the copy. Only a failed read stops the walk.
class CopyingWindow {
 public:
  // The target already holds the archive's bytes below `copied`.
  CopyingWindow(const SystemCalls& calls, int fd, std::int64_t length, int out_fd,
                std::int64_t copied)
      : calls_(calls), fd_(fd), out_fd_(out_fd), length_(length), copied_(copied) {}

  // Makes the fixed part of the record at `position` readable, writing or copying what lies
  // before it. Positions only grow, and never pass `length`. Returns false with errno set
  // when the file cannot be read.
  bool Load(std::int64_t position) {
    position_ = position;
    if (position >= start_ && position + zipformat::kLargestFixedRecord <= end_) return true;
    Emit(std::min(position, filled_));
    if (!writing_) return ReadWindow(position);
    if (kernel_copy_ && position - copied_ > kFarRecord) KernelCopyTo(position);
    // Read on through the bytes before the record (all of them where the kernel declined to
    // copy), until the window that starts at the first unwritten byte holds the record.
    while (writing_ && position + zipformat::kLargestFixedRecord > copied_ + span_) {
      if (!ReadWindow(copied_)) return false;
      Emit(filled_);
    }
    // A record below the bytes the target held from the start is only read.
    return ReadWindow(writing_ ? std::min(copied_, position) : position);
  }

  std::uint32_t Byte(std::uint32_t at) const { return bytes_[position_ - start_ + at]; }
  std::uint32_t U16(std::uint32_t at) const { return Byte(at) | Byte(at + 1) << 8; }
  std::uint32_t U32(std::uint32_t at) const { return U16(at) | U16(at + 2) << 16; }

  // Puts `patch` at `at` in the loaded record's fixed part, before it is written; where the
  // target held those bytes from the start, it is written there at once.
  void Patch(std::uint32_t at, std::span<const std::uint8_t> patch) {
    std::copy(patch.begin(), patch.end(), bytes_.begin() + (position_ - start_ + at));
    const std::int64_t from = position_ + at;
    if (!writing_ || from >= copied_) return;
    const std::size_t held = static_cast<std::size_t>(
        std::min<std::int64_t>(copied_ - from, static_cast<std::int64_t>(patch.size())));
    if (!WriteAt(calls_, out_fd_, patch.data(), held, static_cast<off_t>(from))) {
      StopWriting({CopyStatus::Failed, errno});
    }
  }

  // Writes the rest of the archive after the walk has ended: the window from the first
  // unwritten byte, then the bytes past it. Returns false with errno set when the file
  // cannot be read.
  bool CopyRest() {
    Emit(filled_);
    if (writing_ && kernel_copy_ && copied_ < length_) KernelCopyTo(length_);
    while (writing_ && copied_ < length_) {
      if (!ReadWindow(copied_)) return false;
      Emit(filled_);
    }
    return true;
  }

  // How the writing went: Copied when the target holds all `length` bytes.
  CopyResult copy() const { return copy_; }

 private:
  // Reads the window at `start`, `span_` bytes, and doubles `span_` for the next one. Bytes
  // at and past `length`, and bytes the file does not deliver, read as 0; the latter also
  // end the copy, which can no longer be whole.
  bool ReadWindow(std::int64_t start) {
    const std::int64_t span = span_;
    span_ = std::min(span_ * 2, kLargestWindow);
    start_ = start;
    end_ = start + span;
    const std::int64_t wanted = std::clamp<std::int64_t>(length_ - start, 0, span);
    const ssize_t got = ReadAt(calls_, fd_, bytes_.data(), static_cast<std::size_t>(wanted),
                               static_cast<off_t>(start));
    if (got < 0) return false;
    filled_ = start + got;
    if (got < span) std::fill(bytes_.begin() + got, bytes_.begin() + span, 0);
    if (got < wanted) StopWriting({CopyStatus::SourceEndedEarly, 0});
    return true;
  }

  // Writes the window's bytes from the first unwritten one up to `to`, at most to the end of
  // the bytes read. The window starts at or before the first unwritten byte while writing.
  void Emit(std::int64_t to) {
    if (!writing_ || to <= copied_) return;
    if (!WriteAt(calls_, out_fd_, bytes_.data() + (copied_ - start_),
                 static_cast<std::size_t>(to - copied_), static_cast<off_t>(copied_))) {
      StopWriting({CopyStatus::Failed, errno});
      return;
    }
    copied_ = to;
  }

  // Copies the bytes from the first unwritten one up to `to` in the kernel. Where the kernel
  // declines, the walk reads them through from where it stopped, from then on.
  void KernelCopyTo(std::int64_t to) {
    const CopyResult result = KernelCopyRange(fd_, out_fd_, copied_, to, calls_);
    span_ = kFirstWindow;
    if (result.status == CopyStatus::Refused) {
      kernel_copy_ = false;
    } else if (result.status != CopyStatus::Copied) {
      StopWriting(result);
    }
  }

  void StopWriting(CopyResult failure) {
    if (!writing_) return;
    writing_ = false;
    copy_ = failure;
  }

  const SystemCalls& calls_;
  int fd_;               // the archive, read only
  int out_fd_;           // the target, written at the archive's offsets
  std::int64_t length_;  // bytes of the archive
  // File offsets of bytes_[0], just past the window and just past the bytes the file
  // delivered into it (at most `length`). Empty at first, so the first Load reads.
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  std::int64_t filled_ = 0;
  std::int64_t span_ = kFirstWindow;  // bytes the next window read asks for
  std::int64_t position_ = 0;         // file offset of the loaded record
  std::int64_t copied_ = 0;           // the target holds the archive's bytes below this offset
  bool writing_ = true;               // no failure on the target side yet
  bool kernel_copy_ = true;           // the kernel has not declined a copy between the two files
  CopyResult copy_{CopyStatus::Copied, 0};
  std::span<std::uint8_t> bytes_{WindowBytes};
};

// Just past the local header loaded in `record` at `position`, its name, extra field and
// data. 64-bit: no sum of record fields can wrap.
template <typename Window>
std::int64_t LocalRecordEnd(const Window& record, std::int64_t position) {
  return position + local::kSize + record.U16(local::kNameLengthAt) +
         record.U16(local::kExtraLengthAt) + record.U32(local::kCompressedSizeAt);
}

// Whether the record loaded in `record` is of the signature kind `signature`: only its first
// byte and its two kind bytes are examined.
template <typename Window>
bool RecordIs(const Window& record, std::uint32_t signature) {
  return record.Byte(0) == zipformat::kSignatureFirstByte &&
         record.U16(zipformat::kSignatureKindAt) == zipformat::SignatureKind(signature);
}

// The walk itself over `record`'s file from `position`; with `patch`, each central header
// reached is patched in the window, and the walk stops after `patch_limit` of them. `Window`
// is HeaderWindow or CopyingWindow.
template <typename Window>
FileWalk WalkFrom(Window& record, std::int64_t length, std::int64_t position, bool patch,
                  std::size_t patch_limit) {
  FileWalk walk{{false, 0}, 0, -1};

  for (;;) {
    if (!record.Load(position)) {
      walk.error = errno;
      return walk;
    }
    if (record.Byte(0) != zipformat::kSignatureFirstByte) {
      walk.outcome.malformed = position != length;
      return walk;
    }
    const std::uint32_t kind = record.U16(zipformat::kSignatureKindAt);
    std::int64_t fixed_size = 0;
    std::int64_t next = 0;  // 64-bit: no sum of record fields can wrap
    if (kind == zipformat::SignatureKind(local::kSignature)) {
      fixed_size = local::kSize;
      next = LocalRecordEnd(record, position);
    } else if (kind == zipformat::SignatureKind(central::kSignature)) {
      fixed_size = central::kSize;
      next = position + central::kSize + record.U16(central::kNameLengthAt) +
             record.U16(central::kExtraLengthAt) + record.U16(central::kCommentLengthAt);
    } else if (kind == zipformat::SignatureKind(end::kSignature)) {
      fixed_size = end::kSize;
      next = position + end::kSize + record.U16(end::kCommentLengthAt);
    } else if (kind == zipformat::SignatureKind(end64::kSignature)) {
      // The record's size is 64 bits wide; a high half that is not 0 lies past any data.
      fixed_size = end64::kSize;
      next = record.U32(end64::kRecordSizeAt + 4) != 0
                 ? length + 1
                 : position + end64::kCountedFrom + record.U32(end64::kRecordSizeAt);
    } else if (kind == zipformat::SignatureKind(locator::kSignature)) {
      fixed_size = locator::kSize;
      next = position + locator::kSize;
    } else {
      walk.outcome.malformed = true;
      return walk;
    }
    if (position + fixed_size > length) {
      walk.outcome.malformed = true;
      return walk;
    }
    if (kind == zipformat::SignatureKind(central::kSignature)) {
      if (walk.first_central < 0) walk.first_central = position;
      if (patch) {
        for (const HeaderPatch& p : kCentralHeaderPatches)
          record.Patch(p.at, p.written());
      }
      if (++walk.outcome.central_count == patch_limit && patch) return walk;
    }
    if (next > length) {
      walk.outcome.malformed = true;
      return walk;
    }
    position = next;
  }
}

// The walk from `position`. With `patch_fd` not -1, patches each central header it reaches
// into `patch_fd` and stops after `patch_limit` of them; the last window's patches are
// written when the walk ends.
FileWalk Walk(int archive_fd, std::int64_t length, std::int64_t position, int patch_fd,
              std::size_t patch_limit, const SystemCalls& calls) {
  HeaderWindow record(calls, archive_fd, length, patch_fd);
  FileWalk walk = WalkFrom(record, length, position, patch_fd != -1, patch_limit);
  if (walk.error == 0 && !record.Flush()) walk.error = errno;
  return walk;
}

}  // namespace

CopyingWalk WalkAndCopyArchive(int archive_fd, std::int64_t length, int out_fd,
                               const SystemCalls& calls, CopiedPart done) {
  CopyingWindow window(calls, archive_fd, length, out_fd, done.copied);
  CopyingWalk pass{
      WalkFrom(window, length, done.walked, true, std::numeric_limits<std::size_t>::max()),
      {CopyStatus::Copied, 0}};
  if (pass.walk.error == 0 && !window.CopyRest()) pass.walk.error = errno;
  pass.copy = window.copy();
  return pass;
}

std::int64_t StepOverSettledLocals(int archive_fd, std::int64_t from, std::int64_t settled,
                                   std::span<std::uint8_t> window, const SystemCalls& calls,
                                   int& error) {
  HeaderWindow record(calls, archive_fd, settled, -1, window);
  error = 0;
  for (std::int64_t position = from;;) {
    if (position + local::kSize > settled) return position;
    if (!record.Load(position)) {
      error = errno;
      return position;
    }
    if (!RecordIs(record, local::kSignature)) return position;
    const std::int64_t next = LocalRecordEnd(record, position);
    if (next > settled) return position;
    position = next;
  }
}

FileWalk WalkArchiveFile(int archive_fd, std::int64_t length, const SystemCalls& calls) {
  return Walk(archive_fd, length, 0, -1, 0, calls);
}

int PatchCentralHeaders(int archive_fd, std::int64_t length, const FileWalk& walk, int patch_fd,
                        const SystemCalls& calls) {
  if (walk.outcome.central_count == 0) return 0;
  const FileWalk patch =
      Walk(archive_fd, length, walk.first_central, patch_fd, walk.outcome.central_count, calls);
  if (patch.error != 0) return patch.error;
  // The archive is only read, so the same headers are found again; a file changed in the
  // meantime is a failure, not a different archive.
  return patch.outcome.central_count == walk.outcome.central_count ? 0 : EIO;
}

}  // namespace bundlezip
