// Entry sources: opening by kind, the metadata each kind carries, and the counted pulls.
#include "zipwriter/entry_source.h"

#include <algorithm>
#include <cstring>

#include "deflate/compressor.h"
#include "zipwriter/crc32.h"
#include "zipwriter/platform_stream.h"
#include "zipwriter/zip64_plan.h"

namespace zipwriter {

EntrySource::~EntrySource() {
  if (owns_stream_ && stream_ != nullptr) std::fclose(stream_);
}

void EntrySource::Clear() {
  stream_ = nullptr;
  mem_ = nullptr;
  owns_stream_ = false;
  reads_regular_file_ = false;
  at_end_ = false;
  read_ = 0;
  crc_ = 0;
  crc_covers_ = 0;
  size_ = 0;
  limit_ = DataLimit(false);
  overflow_ = false;
  failed_ = false;
}

ZipResult EntrySource::BeginFile(const char* path, const StreamStatus* known) {
  Clear();
  if (path == nullptr) return ZipResult::BadArguments;
  std::FILE* stream = OpenForReading(path);
  if (stream == nullptr) return ZipResult::CannotOpen;
  // The entry is read in large blocks straight into the window or the transfer buffer, so
  // the stream needs no buffer of its own (sizing one would cost another status query).
  std::setvbuf(stream, nullptr, _IONBF, 0);
  const ZipResult r = BeginStream(stream, 0, true, known);
  if (r != ZipResult::Success) {
    std::fclose(stream);
    return r;
  }
  owns_stream_ = true;
  return ZipResult::Success;
}

void EntrySource::StampCurrentTime() {
  std::int32_t now = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  CurrentTimeStamp(&now, &date, &time);
  dos_time_ = JoinDosDateTime(date, time);
  times_ = {now, now, now};
}

ZipResult EntrySource::BeginStream(std::FILE* stream, std::uint32_t length, bool just_opened,
                                   const StreamStatus* known) {
  Clear();
  if (stream == nullptr) return ZipResult::BadArguments;
  // One status query serves both the regular-file test and the entry's fields.
  StreamStatus status{};
  if (known != nullptr) {
    status = *known;
  } else if (!QueryStreamStatus(stream, &status)) {
    return ZipResult::CannotOpen;
  }
  if (IsRegularFileMode(status.mode)) {
    DescribeStreamStatus(status, &attributes_, &size_, &times_, &dos_time_);
    // A regular file is always taken whole, whatever its position (a stream opened here
    // is at its start already). A refused move would silently drop the bytes before the
    // position, so it counts as a failed open.
    if (!just_opened && !StreamSeek(stream, 0)) return ZipResult::CannotOpen;
    // A stream opened here is unbuffered (BeginFile), so its descriptor can be read directly.
    reads_regular_file_ = just_opened && StreamDescriptor(stream) >= 0;
  } else {
    attributes_ = kPlainDataAttributes;
    size_ = length != 0 ? std::int64_t{length} : -1;
    StampCurrentTime();
  }
  stream_ = stream;
  return ZipResult::Success;
}

ZipResult EntrySource::BeginMemory(const void* block, std::uint32_t length) {
  Clear();
  if (block == nullptr || length == 0) return ZipResult::BadArguments;
  mem_ = static_cast<const std::uint8_t*>(block);
  mem_len_ = length;
  mem_pos_ = 0;
  attributes_ = kPlainDataAttributes;
  size_ = length;
  StampCurrentTime();
  return ZipResult::Success;
}

ZipResult EntrySource::BeginFolder() {
  Clear();
  attributes_ = kFolderAttributes;
  size_ = 0;
  StampCurrentTime();
  return ZipResult::Success;
}

void EntrySource::BeginPrepared(AttributeWord attributes, const EntryTimes& times,
                                DosDateTime dos_time, std::int64_t announced_size,
                                std::uint64_t read, std::uint32_t crc) {
  Clear();
  attributes_ = attributes;
  times_ = times;
  dos_time_ = dos_time;
  size_ = announced_size;
  read_ = read;
  crc_ = crc;
  crc_covers_ = read;
}

std::uint32_t EntrySource::Pull(std::uint8_t* buffer, std::uint32_t max_count) {
  const std::uint32_t n = PullUnfolded(buffer, max_count);
  if (n != 0) {
    crc_ = Crc32(crc_, buffer, n);
    crc_covers_ += n;
  }
  return n;
}

void EntrySource::AppendCrc(std::uint32_t crc, std::uint64_t length) {
  crc_ = Crc32Combine(crc_, crc, length);
  crc_covers_ += length;
}

std::uint32_t EntrySource::PullUnfolded(std::uint8_t* buffer, std::uint32_t max_count) {
  std::uint32_t n = 0;
  if (mem_ != nullptr) {
    if (mem_pos_ >= mem_len_) return 0;
    n = std::min(max_count, mem_len_ - mem_pos_);
    std::memcpy(buffer, mem_ + mem_pos_, n);
    mem_pos_ += n;
  } else if (stream_ != nullptr) {
    // After a failed read or an oversized source the entry is over: report the end.
    if (overflow_ || failed_) return 0;
    // A stream that has reported its end is not asked again: that read would only
    // confirm the end once more.
    if (at_end_ || std::feof(stream_) != 0) return 0;
    const TransferCount r =
        reads_regular_file_ ? ReadRegularFile(StreamDescriptor(stream_), buffer, max_count,
                                              size_ - static_cast<std::int64_t>(read_), &at_end_)
                            : ReadStream(stream_, buffer, max_count);
    n = static_cast<std::uint32_t>(r.count);
    // A failure must not pass for a complete entry.
    if (r.failed) {
      failed_ = true;
      latch_.Report(ZipResult::ReadError);
    }
    if (read_ + n > limit_) {
      overflow_ = true;
      const std::uint64_t kept = limit_ / deflate::READ_PIECE * deflate::READ_PIECE;
      n = kept > read_ ? static_cast<std::uint32_t>(kept - read_) : 0;
    }
  } else {
    latch_.Report(ZipResult::NotInitialised);
    return 0;
  }
  read_ += n;
  return n;
}

void EntrySource::End() {
  if (owns_stream_ && stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  owns_stream_ = false;
  // The bytes actually read replace the announced size; a difference is not an error.
  size_ = static_cast<std::int64_t>(read_);
}

}  // namespace zipwriter
