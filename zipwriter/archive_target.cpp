// The archive target: the capacity rule of memory blocks, stdio writes, buffered descriptor
// writes, and header patches and repositioning for the header rewrite.
#include "zipwriter/archive_target.h"

#include <algorithm>
#include <cstring>

#include "zipwriter/metadata.h"
#include "zipwriter/platform_stream.h"

namespace zipwriter {

ArchiveTarget::~ArchiveTarget() {
  if (owns_fd_) CloseDescriptor(fd_);
}

ZipResult ArchiveTarget::Attach(const TargetInput& input) {
  if (mode_ != Mode::None) return ZipResult::NotInitialised;
  if (const auto* in = std::get_if<StreamTarget>(&input)) {
    std::FILE* stream = in->stream;
    if (stream == nullptr) return ZipResult::BadArguments;
    stream_ = stream;
    const std::int64_t position = RegularFilePosition(stream);
    can_seek_ = position >= 0;
    start_offset_ = can_seek_ ? position : 0;
    // A regular file is not interrupted by signals and keeps stdio's position bookkeeping
    // right; anything else with a descriptor is written through it.
    fd_ = can_seek_ ? -1 : StreamDescriptor(stream);
    mode_ = fd_ >= 0 ? Mode::Descriptor : Mode::Stdio;
    return ZipResult::Success;
  }
  if (const auto* in = std::get_if<FileTarget>(&input)) {
    if (in->path == nullptr) return ZipResult::BadArguments;
    fd_ = CreateForWriting(in->path, in->creation);
    if (fd_ < 0) return ZipResult::CannotOpen;
    owns_fd_ = true;
    stream_flushed_ = true;  // no caller's stream stands in front of it
    mode_ = Mode::Descriptor;
    can_seek_ = true;
    start_offset_ = 0;
    // A name may stand for a pipe or a device: only a descriptor that really seeks may
    // have a header rewritten in the buffer, so that elsewhere the seek still fails as it
    // would have.
    fd_seeks_ = SeekDescriptor(fd_, 0);
    buffer_at_ = 0;
    return ZipResult::Success;
  }
  if (const auto* in = std::get_if<MemoryTarget>(&input)) {
    if (in->length == 0) return ZipResult::MemoryTooSmall;
    if (in->block == nullptr) return ZipResult::BadArguments;
    mem_base_ = static_cast<std::uint8_t*>(in->block);
    mem_pos_ = 0;
    mem_capacity_ = in->length;
    can_seek_ = true;
    mode_ = Mode::Memory;
    return ZipResult::Success;
  }
  return ZipResult::BadArguments;
}

std::uint32_t ArchiveTarget::Emit(const std::uint8_t* bytes, std::uint32_t count) {
  switch (mode_) {
    case Mode::Memory:
      return EmitToMemory(bytes, count);
    case Mode::Descriptor:
      return EmitToDescriptor(bytes, count);
    case Mode::Stdio: {
      const TransferCount w = WriteStream(stream_, bytes, count);
      if (w.failed) latch_.Report(ZipResult::WriteError);
      return static_cast<std::uint32_t>(w.count);
    }
    case Mode::None:
      break;
  }
  latch_.Report(ZipResult::NotInitialised);
  return 0;
}

std::uint32_t ArchiveTarget::EmitToMemory(const std::uint8_t* bytes, std::uint32_t count) {
  // The last byte of the block is never written: N bytes hold at most N - 1.
  if (std::uint64_t{mem_pos_} + count >= mem_capacity_) {
    latch_.Report(ZipResult::MemoryTooSmall);
    return 0;
  }
  std::memcpy(mem_base_ + mem_pos_, bytes, count);
  mem_pos_ += count;
  return count;
}

std::uint32_t ArchiveTarget::EmitToDescriptor(const std::uint8_t* bytes, std::uint32_t count) {
  if (!stream_flushed_) {
    // Bytes the caller left in the stream's buffer belong before the archive. A stream
    // that already failed fails the archive too.
    stream_flushed_ = true;
    if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) broken_ = true;
  }
  if (broken_) {
    latch_.Report(ZipResult::WriteError);
    return 0;
  }
  std::uint32_t taken = 0;
  while (taken < count) {
    const std::uint32_t left = count - taken;
    if (pending_ == 0 && left >= buffer_.size()) {
      // As large as the buffer or larger: no reason to copy it first.
      const TransferCount w = WriteDescriptor(fd_, bytes + taken, left);
      buffer_at_ += static_cast<std::int64_t>(w.count);
      if (w.failed) Break();
      return taken + static_cast<std::uint32_t>(w.count);
    }
    const std::uint32_t n = std::min(left, static_cast<std::uint32_t>(buffer_.size()) - pending_);
    std::memcpy(buffer_.data() + pending_, bytes + taken, n);
    pending_ += n;
    taken += n;
    // What the failed write carried never arrived, this call's bytes with it.
    if (pending_ == buffer_.size() && !DrainFull()) return 0;
  }
  return count;
}

bool ArchiveTarget::Drain() {
  if (broken_) {
    latch_.Report(ZipResult::WriteError);
    return false;
  }
  if (pending_ == 0) return true;
  const TransferCount w = WriteDescriptor(fd_, buffer_.data(), pending_);
  pending_ = 0;
  buffer_at_ += static_cast<std::int64_t>(w.count);
  if (w.failed) {
    Break();
    return false;
  }
  return true;
}

bool ArchiveTarget::DrainFull() {
  const std::int64_t keep = keep_from_ < 0 ? -1 : start_offset_ + keep_from_;
  if (broken_ || keep < buffer_at_ + kTargetMinWrite || keep >= buffer_at_ + pending_) {
    return Drain();
  }
  const auto out = static_cast<std::uint32_t>(keep - buffer_at_);
  const TransferCount w = WriteDescriptor(fd_, buffer_.data(), out);
  buffer_at_ += static_cast<std::int64_t>(w.count);
  if (w.failed) {
    pending_ = 0;
    Break();
    return false;
  }
  std::memmove(buffer_.data(), buffer_.data() + out, pending_ - out);
  pending_ -= out;
  return true;
}

void ArchiveTarget::Break() {
  broken_ = true;
  latch_.Report(ZipResult::WriteError);
}

bool ArchiveTarget::Reposition(std::uint64_t position) {
  if (!can_seek_) {
    latch_.Report(ZipResult::NotSeekable);
    return false;
  }
  const auto absolute = start_offset_ + static_cast<std::int64_t>(position);
  switch (mode_) {
    case Mode::Memory:
      if (position < mem_capacity_) {
        mem_pos_ = static_cast<std::uint32_t>(position);
        return true;
      }
      latch_.Report(ZipResult::MemoryTooSmall);
      return false;
    case Mode::Stdio:
      // Flush first so that a deferred write failure is told apart from a refused move.
      if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) {
        latch_.Report(ZipResult::WriteError);
        return false;
      }
      if (!StreamSeek(stream_, absolute)) {
        latch_.Report(ZipResult::NotSeekable);
        return false;
      }
      return true;
    case Mode::Descriptor:
      if (!Drain()) return false;
      if (!SeekDescriptor(fd_, absolute)) {
        latch_.Report(ZipResult::NotSeekable);
        return false;
      }
      buffer_at_ = absolute;
      return true;
    case Mode::None:
      break;
  }
  latch_.Report(ZipResult::NotInitialised);
  return false;
}

bool ArchiveTarget::Patch(std::uint64_t position, const std::uint8_t* bytes, std::uint32_t count) {
  if (mode_ != Mode::Descriptor || !fd_seeks_ || broken_) return false;
  const auto absolute = start_offset_ + static_cast<std::int64_t>(position);
  if (absolute < start_offset_ || absolute + count > buffer_at_ + pending_) return false;
  // The part already written out goes to its place directly; the rest is still buffered.
  const std::uint32_t written =
      absolute >= buffer_at_
          ? 0
          : static_cast<std::uint32_t>(std::min<std::int64_t>(count, buffer_at_ - absolute));
  if (written != 0) {
    const TransferCount w = WriteDescriptorAt(fd_, bytes, written, absolute);
    if (w.failed) {
      Break();
      return true;
    }
  }
  if (written < count) {
    std::memcpy(buffer_.data() + (absolute + written - buffer_at_), bytes + written,
                count - written);
  }
  return true;
}

bool ArchiveTarget::Finish() {
  bool delivered = true;
  if (mode_ == Mode::Descriptor) delivered = pending_ == 0 || Drain();
  if (mode_ == Mode::Descriptor && broken_) delivered = false;
  // Bytes still in a caller's stream, or a failure that stream already saw, mean the
  // archive is not complete (a full disk shows up here).
  if (stream_ != nullptr && (std::fflush(stream_) != 0 || std::ferror(stream_) != 0)) {
    delivered = false;
  }
  if (owns_fd_ && !CloseDescriptor(fd_)) delivered = false;
  owns_fd_ = false;
  fd_ = -1;
  stream_ = nullptr;
  mode_ = Mode::None;
  return delivered;
}

}  // namespace zipwriter
