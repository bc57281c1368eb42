// ZipWriter: targets, the raw write, repositioning, entry sources, the add pipeline and
// finishing.
//
// An entry's sizes and CRC reach the archive in one of two ways. On a target that can seek,
// an unencrypted entry's local header is written provisionally and rewritten in place after
// the data. Otherwise (or when encrypting) the provisional header stays and a data
// descriptor with the final values follows the data.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "zipwriter/crc32.h"
#include "zipwriter/deflate_fields.h"
#include "zipwriter/platform_stream.h"
#include "zipwriter/zip_writer_impl.h"

using zipwriter::CentralEntry;

namespace {

constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;

// The write function handed to the record writers.
std::uint32_t RecordSink(void* writer, const std::uint8_t* bytes, std::uint32_t count) {
  if (count == 0) return 0;
  return static_cast<ZipWriter*>(writer)->EmitBytes(bytes, count);
}

// The compressor's read_input.
std::uint32_t PullForCompressor(deflate::CompressorState* state, std::uint8_t* buffer,
                                std::uint32_t max_count) {
  auto* writer = static_cast<ZipWriter*>(deflate::compressor_owner(*state));
  return writer->PullSource(buffer, max_count);
}

// The compressor's write_output. The count is reset whether or not the target took the
// bytes, so the compressor's output buffer never overflows; a failure latches in EmitBytes.
std::uint32_t PushFromCompressor(void* owner, std::uint8_t* bytes, std::uint32_t* count) {
  if (*count == 0) return 0;
  auto* writer = static_cast<ZipWriter*>(owner);
  writer->NotePushed(*count);
  const std::uint32_t taken = writer->EmitBytes(bytes, *count);
  *count = 0;
  return taken;
}

}  // namespace

ZipWriter::~ZipWriter() {
  if (owns_target && target != nullptr) std::fclose(target);
  if (owns_src && src_stream != nullptr) std::fclose(src_stream);
  FreeEntries();
  deflate::destroy_compressor(compressor);
  delete[] scratch;
  if (password != nullptr) {
    zipwriter::SecureClear(password, password_length);
    delete[] password;
  }
  zipwriter::SecureClear(keys.data(), sizeof(keys));
}

ZipWriter* ZipWriter::Create(const char* password, ZipResult* result) noexcept {
  ZipWriter* writer = new (std::nothrow) ZipWriter;
  if (writer == nullptr) {
    *result = ZipResult::NoMemory;
    return nullptr;
  }
  if (password != nullptr && password[0] != '\0') {
    const std::size_t n = std::strlen(password);
    writer->password = new (std::nothrow) char[n + 1];
    if (writer->password == nullptr) {
      delete writer;
      *result = ZipResult::NoMemory;
      return nullptr;
    }
    std::memcpy(writer->password, password, n + 1);
    writer->password_length = static_cast<std::uint32_t>(n);
  }
  *result = ZipResult::Success;
  return writer;
}

void ZipWriter::Latch(ZipResult code) {
  // The first failure is the one reported; nothing ever clears it.
  if (error_latch == ZipResult::Success) error_latch = code;
}

bool ZipWriter::FitsInArchive(std::uint64_t position) const {
  return static_cast<std::uint64_t>(start_offset) + position <= kMaxArchiveField;
}

ZipResult ZipWriter::AttachTarget(void* target_arg, std::uint32_t length, SourceKind kind) {
  if (target != nullptr || mem_base != nullptr || archive_pos != 0 ||
      error_latch != ZipResult::Success || finished) {
    return ZipResult::NotInitialised;
  }
  switch (kind) {
    case SourceKind::OpenFile: {
      auto* stream = static_cast<std::FILE*>(target_arg);
      if (stream == nullptr) return ZipResult::BadArguments;
      target = stream;
      owns_target = false;
      const std::int64_t position = zipwriter::RegularFilePosition(stream);
      can_seek = position >= 0;
      start_offset = can_seek ? position : 0;
      return ZipResult::Success;
    }
    case SourceKind::FileName: {
      const auto* path = static_cast<const char*>(target_arg);
      if (path == nullptr) return ZipResult::BadArguments;
      std::FILE* stream = zipwriter::OpenForWriting(path);
      if (stream == nullptr) return ZipResult::CannotOpen;
      target = stream;
      owns_target = true;
      can_seek = true;
      start_offset = 0;
      return ZipResult::Success;
    }
    case SourceKind::MemoryBlock:
      if (length == 0) return ZipResult::MemoryTooSmall;
      if (target_arg == nullptr) return ZipResult::BadArguments;
      mem_base = static_cast<std::uint8_t*>(target_arg);
      mem_pos = 0;
      mem_capacity = length;
      can_seek = true;
      return ZipResult::Success;
    default:
      return ZipResult::BadArguments;
  }
}

std::uint32_t ZipWriter::EmitBytes(const std::uint8_t* bytes, std::uint32_t count) {
  const std::uint8_t* out = bytes;
  if (encrypting && count != 0) {
    if (count > scratch_capacity) {
      delete[] scratch;
      scratch = new (std::nothrow) std::uint8_t[count];
      scratch_capacity = scratch != nullptr ? count : 0;
      if (scratch == nullptr) {
        ++short_writes;
        Latch(ZipResult::NoMemory);
        return 0;
      }
    }
    std::memcpy(scratch, bytes, count);
    zipwriter::EncryptBytes(keys, std::span(scratch, count));
    out = scratch;
  }
  if (mem_base != nullptr) {
    // The last byte of the block is never written: N bytes hold at most N - 1.
    if (std::uint64_t{mem_pos} + count >= mem_capacity) {
      ++short_writes;
      Latch(ZipResult::MemoryTooSmall);
      return 0;
    }
    std::memcpy(mem_base + mem_pos, out, count);
    mem_pos += count;
    return count;
  }
  if (target != nullptr) {
    const std::size_t written = std::fwrite(out, 1, count, target);
    // Some streams report a failed delivery only through their error flag.
    if (written < count || std::ferror(target) != 0) {
      ++short_writes;
      Latch(ZipResult::WriteError);
    }
    return static_cast<std::uint32_t>(written);
  }
  ++short_writes;
  Latch(ZipResult::NotInitialised);
  return 0;
}

bool ZipWriter::Reposition(std::uint64_t position) {
  if (!can_seek) {
    Latch(ZipResult::NotSeekable);
    return false;
  }
  if (mem_base != nullptr) {
    if (position < mem_capacity) {
      mem_pos = static_cast<std::uint32_t>(position);
      return true;
    }
    Latch(ZipResult::MemoryTooSmall);
    return false;
  }
  if (target != nullptr) {
    // Flush first so that a deferred write failure is told apart from a refused move.
    if (std::fflush(target) != 0 || std::ferror(target) != 0) {
      ++short_writes;
      Latch(ZipResult::WriteError);
      return false;
    }
    if (!zipwriter::StreamSeek(target, start_offset + static_cast<std::int64_t>(position))) {
      Latch(ZipResult::NotSeekable);
      return false;
    }
    return true;
  }
  Latch(ZipResult::NotInitialised);
  return false;
}

void ZipWriter::ClearSource() {
  src_stream = nullptr;
  src_mem = nullptr;
  owns_src = false;
  src_read = 0;
  src_crc = 0;
  src_size = 0;
  src_overflow = false;
  data_size = 0;
  pushed_bytes = 0;
}

ZipResult ZipWriter::BeginFileSource(const char* path) {
  ClearSource();
  if (path == nullptr) return ZipResult::BadArguments;
  std::FILE* stream = zipwriter::OpenForReading(path);
  if (stream == nullptr) return ZipResult::CannotOpen;
  // The entry is read in large blocks straight into the window or the transfer buffer, so
  // the stream needs no buffer of its own (sizing one would cost another status query).
  std::setvbuf(stream, nullptr, _IONBF, 0);
  const ZipResult r = BeginStreamSource(stream, 0, true);
  if (r != ZipResult::Success) {
    std::fclose(stream);
    return r;
  }
  owns_src = true;
  return ZipResult::Success;
}

// Sources without a file status (memory blocks, pipes, folders) carry the current time
// as all three of their times.
void ZipWriter::StampCurrentTime() {
  std::int32_t now = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  zipwriter::CurrentTimeStamp(&now, &date, &time);
  src_dos_time = zipwriter::JoinDosDateTime(date, time);
  src_times = {now, now, now};
}

ZipResult ZipWriter::BeginStreamSource(std::FILE* stream, std::uint32_t length, bool just_opened) {
  ClearSource();
  if (stream == nullptr) return ZipResult::BadArguments;
  // One status query serves both the regular-file test and the entry's fields.
  zipwriter::StreamStatus status{};
  if (!zipwriter::QueryStreamStatus(stream, &status)) return ZipResult::CannotOpen;
  if ((status.mode & zipwriter::kModeRegular) != 0) {
    zipwriter::DescribeStreamStatus(status, &src_attributes, &src_size, &src_times, &src_dos_time);
    // A regular file is always taken whole, whatever its position (a stream opened here
    // is at its start already). A refused move would silently drop the bytes before the
    // position, so it counts as a failed open.
    if (!just_opened && !zipwriter::StreamSeek(stream, 0)) return ZipResult::CannotOpen;
  } else {
    src_attributes = zipwriter::kPlainDataAttributes;
    src_size = length != 0 ? std::int64_t{length} : -1;
    StampCurrentTime();
  }
  src_stream = stream;
  return ZipResult::Success;
}

ZipResult ZipWriter::BeginMemorySource(const void* block, std::uint32_t length) {
  ClearSource();
  if (block == nullptr || length == 0) return ZipResult::BadArguments;
  src_mem = static_cast<const std::uint8_t*>(block);
  src_mem_len = length;
  src_mem_pos = 0;
  src_attributes = zipwriter::kPlainDataAttributes;
  src_size = length;
  StampCurrentTime();
  return ZipResult::Success;
}

ZipResult ZipWriter::BeginFolderSource() {
  ClearSource();
  src_attributes = zipwriter::kFolderAttributes;
  src_size = 0;
  StampCurrentTime();
  return ZipResult::Success;
}

std::uint32_t ZipWriter::PullSource(std::uint8_t* buffer, std::uint32_t max_count) {
  std::uint32_t n = 0;
  if (src_mem != nullptr) {
    if (src_mem_pos >= src_mem_len) return 0;
    n = std::min(max_count, src_mem_len - src_mem_pos);
    std::memcpy(buffer, src_mem + src_mem_pos, n);
    src_mem_pos += n;
  } else if (src_stream != nullptr) {
    // After a read error or an oversized source the entry is over: report the end.
    if (src_overflow || error_latch == ZipResult::ReadError) return 0;
    // A stream that has reported its end is not asked again: that read would only
    // confirm the end once more.
    if (std::feof(src_stream) != 0) return 0;
    n = static_cast<std::uint32_t>(std::fread(buffer, 1, max_count, src_stream));
    // A short count is the end of the stream unless the stream says it failed; a failure
    // must not pass for a complete entry.
    if (n < max_count && std::ferror(src_stream) != 0) Latch(ZipResult::ReadError);
    if (src_read + n > kMaxArchiveField) {
      src_overflow = true;
      return 0;
    }
  } else {
    Latch(ZipResult::NotInitialised);
    return 0;
  }
  if (n != 0) {
    src_read += n;
    src_crc = zipwriter::Crc32(src_crc, buffer, n);
  }
  return n;
}

void ZipWriter::EndSource() {
  if (owns_src && src_stream != nullptr) std::fclose(src_stream);
  src_stream = nullptr;
  owns_src = false;
  // The bytes actually read replace the announced size; a difference is not an error.
  src_size = static_cast<std::int64_t>(src_read);
}

ZipResult ZipWriter::CopyStored() {
  std::uint64_t total = 0;
  for (;;) {
    const std::uint32_t n = PullSource(transfer_buffer.data(), kTransferBufferSize);
    if (n == 0) break;
    if (EmitBytes(transfer_buffer.data(), n) < n) return ZipResult::SizeMismatch;
    total += n;
  }
  data_size = total;
  return ZipResult::Success;
}

ZipResult ZipWriter::CompressEntry(CentralEntry& entry) {
  // The state is created by AppendEntry before anything is written, so that a failed
  // allocation leaves no trace in the target.
  if (compressor == nullptr) return ZipResult::NoMemory;
  const deflate::EntryOutcome outcome =
      deflate::compress_entry(*compressor, this, PullForCompressor, PushFromCompressor,
                              std::span(transfer_buffer), zipwriter::kWriterLevel);
  entry.flags |= zipwriter::LevelFlagBits(zipwriter::kWriterLevel);
  entry.internal_attributes = zipwriter::InternalAttributes(outcome.data_type);
  data_size = pushed_bytes;
  // The compressor's own count must agree with what it pushed (it is 32 bits wide).
  if (outcome.check_failed || outcome.compressed_size != static_cast<std::uint32_t>(pushed_bytes)) {
    return ZipResult::DeflateFailed;
  }
  return ZipResult::Success;
}

ZipResult ZipWriter::AppendEntry(const char* name, void* source, std::uint32_t length,
                                 SourceKind kind) {
  if (error_latch != ZipResult::Success) return ZipResult::PreviousError;
  if (finished) return ZipResult::AlreadyFinished;

  // The name, as bytes: cut to 1023, backslashes become slashes (also the second byte of a
  // double-byte character; the stored names must use '/').
  if (name == nullptr || name[0] == '\0') return ZipResult::BadArguments;
  std::unique_ptr<CentralEntry> entry(new (std::nothrow) CentralEntry);
  if (entry == nullptr) return ZipResult::NoMemory;
  const std::size_t name_length = strnlen(name, zipwriter::kMaxNameInput);
  std::memcpy(entry->name.data(), name, name_length);
  entry->name[name_length] = '\0';
  for (std::size_t i = 0; i < name_length; ++i) {
    if (entry->name[i] == '\\') entry->name[i] = '/';
  }

  const bool is_folder = kind == SourceKind::Folder;
  const bool stored = is_folder || zipwriter::HasStoredSuffix(entry->name.data());

  ZipResult r;
  switch (kind) {
    case SourceKind::FileName:
      r = BeginFileSource(static_cast<const char*>(source));
      break;
    case SourceKind::OpenFile:
      r = BeginStreamSource(static_cast<std::FILE*>(source), length);
      break;
    case SourceKind::MemoryBlock:
      r = BeginMemorySource(source, length);
      break;
    case SourceKind::Folder:
      r = BeginFolderSource();
      break;
    default:
      r = ZipResult::BadArguments;
      break;
  }
  if (r != ZipResult::Success) return r;

  if (!stored && compressor == nullptr) {
    compressor = deflate::create_compressor();
    if (compressor == nullptr) {
      EndSource();
      return ZipResult::NoMemory;
    }
  }

  const bool encrypted = password != nullptr && !is_folder;
  const std::uint32_t header_extra = encrypted ? zipwriter::kEncryptionHeaderSize : 0;

  CentralEntry& e = *entry;
  e.flags = encrypted ? zipwriter::kFlagDescriptor | zipwriter::kFlagEncrypted
                      : zipwriter::kFlagDescriptor;
  e.local_flags = e.flags;
  e.method = stored ? zipwriter::kMethodStored : zipwriter::kMethodDeflated;
  e.dos_time = src_dos_time;
  e.crc = 0;
  // A size known in advance must fit its 32-bit field (with the encryption header, for a
  // stored entry, whose header announces it as the compressed size); nothing is written
  // otherwise.
  const std::uint32_t announced_extra = stored ? header_extra : 0;
  if (src_size >= 0 && static_cast<std::uint64_t>(src_size) + announced_extra > kMaxArchiveField) {
    EndSource();
    return ZipResult::WriteError;
  }
  e.compressed_size =
      (stored && src_size >= 0) ? static_cast<std::uint32_t>(src_size) + header_extra : 0;
  e.uncompressed_size = src_size >= 0 ? static_cast<std::uint32_t>(src_size) : kUnknownSize;
  std::size_t stored_length = name_length;
  if (is_folder && e.name[stored_length - 1] != '/') e.name[stored_length++] = '/';
  e.name[stored_length] = '\0';
  e.name_length = static_cast<std::uint32_t>(stored_length);
  e.external_attributes = src_attributes;
  // The header's own offset must fit, and so must the offset after it.
  const std::uint64_t header_size =
      zipwriter::kLocalHeaderSize + e.name_length + zipwriter::kLocalExtraSize;
  if (!FitsInArchive(archive_pos + header_size + header_extra)) {
    EndSource();
    return ZipResult::WriteError;
  }
  e.local_offset =
      static_cast<std::uint32_t>(archive_pos + static_cast<std::uint64_t>(start_offset));
  zipwriter::MakeTimestampExtra(src_times, e.local_extra, e.central_extra);

  if (zipwriter::WriteLocalHeader(e, RecordSink, this) != 0) {
    EndSource();
    return ZipResult::WriteError;
  }
  archive_pos += header_size;
  if (error_latch != ZipResult::Success) {
    EndSource();
    return error_latch;
  }

  if (encrypted) {
    zipwriter::InitKeys(
        keys, std::span(reinterpret_cast<const std::uint8_t*>(password), password_length));
    // The check byte is the high byte of the MS-DOS time, as for entries with a descriptor.
    zipwriter::EncryptionHeader header =
        zipwriter::MakeEncryptionHeader(static_cast<std::uint8_t>(e.dos_time >> 8));
    zipwriter::EncryptBytes(keys, header);
    EmitBytes(header.data(), zipwriter::kEncryptionHeaderSize);  // a short write latches
    zipwriter::SecureClear(header.data(), header.size());
    archive_pos += zipwriter::kEncryptionHeaderSize;
  }

  encrypting = encrypted;
  ZipResult data_result = ZipResult::Success;
  if (!stored) {
    data_result = CompressEntry(e);
  } else if (!is_folder) {
    data_result = CopyStored();
  } else {
    data_size = 0;
  }
  encrypting = false;
  EndSource();
  archive_pos += data_size;
  if (error_latch != ZipResult::Success) return error_latch;
  if (data_result == ZipResult::NoMemory) return data_result;
  if (data_result != ZipResult::Success) return ZipResult::WriteError;

  const bool patched = can_seek && !encrypted;
  // No 32-bit field may wrap: the source, the entry data and the offset of whatever
  // follows the entry must all fit.
  const std::uint64_t trailer = patched ? 0 : zipwriter::kDataDescriptorSize;
  if (src_overflow || data_size + header_extra > kMaxArchiveField ||
      !FitsInArchive(archive_pos + trailer)) {
    return ZipResult::WriteError;
  }

  const bool header_exact = e.compressed_size == data_size + header_extra;
  e.crc = src_crc;
  e.compressed_size = static_cast<std::uint32_t>(data_size + header_extra);
  e.uncompressed_size = static_cast<std::uint32_t>(src_size);

  if (patched) {
    e.flags &= static_cast<std::uint16_t>(~zipwriter::kFlagDescriptor);
    e.local_flags = e.flags;
    if (!Reposition(e.local_offset - static_cast<std::uint64_t>(start_offset))) {
      return ZipResult::NotSeekable;
    }
    if (zipwriter::WriteLocalHeader(e, RecordSink, this) != 0) return ZipResult::WriteError;
    if (!Reposition(archive_pos)) return ZipResult::NotSeekable;
  } else {
    // The provisional header stays; a stored entry's data cannot be re-described by it.
    if (stored && !header_exact) return ZipResult::CannotChangeMind;
    if (zipwriter::WriteDataDescriptor(e, RecordSink, this) != 0) return ZipResult::WriteError;
    archive_pos += zipwriter::kDataDescriptorSize;
    e.flags = e.local_flags;
  }
  if (error_latch != ZipResult::Success) return error_latch;

  CentralEntry* kept = entry.release();
  kept->next = nullptr;
  if (entries_tail != nullptr) {
    entries_tail->next = kept;
  } else {
    entries = kept;
  }
  entries_tail = kept;
  return ZipResult::Success;
}

void ZipWriter::FreeEntries() {
  while (entries != nullptr) {
    CentralEntry* next = entries->next;
    delete entries;
    entries = next;
  }
  entries_tail = nullptr;
}

ZipResult ZipWriter::WriteDirectory() {
  // After a latched failure the target's position may differ from archive_pos (bytes of a
  // failed add that were written but not accounted). The directory must go where its offset
  // says: move there, or write nothing when the position cannot be known. A failed read
  // leaves the two in step, since everything that was read was also written and counted.
  if (error_latch != ZipResult::Success) {
    const bool position_known =
        can_seek ? Reposition(archive_pos) : error_latch == ZipResult::ReadError;
    if (!position_known) {
      FreeEntries();
      return ZipResult::WriteError;
    }
  }
  const std::uint64_t start = archive_pos;
  const std::uint64_t short_writes_before = short_writes;
  std::uint64_t directory_size = 0;
  int count = 0;
  for (const CentralEntry* e = entries; e != nullptr; e = e->next) {
    directory_size += zipwriter::kCentralHeaderSize + e->name_length + e->central_extra_length +
                      e->comment_length;
    ++count;
  }
  // An end record whose offset or size would wrap describes no archive; write none of it.
  if (!FitsInArchive(start) || directory_size > kMaxArchiveField) {
    FreeEntries();
    return ZipResult::WriteError;
  }

  bool all_written = true;
  for (const CentralEntry* e = entries; e != nullptr; e = e->next) {
    if (all_written && zipwriter::WriteCentralHeader(*e, RecordSink, this) != 0) {
      all_written = false;
    }
    archive_pos += zipwriter::kCentralHeaderSize + e->name_length + e->central_extra_length +
                   e->comment_length;
  }
  FreeEntries();
  if (all_written) {
    const auto offset =
        static_cast<std::uint32_t>(start + static_cast<std::uint64_t>(start_offset));
    if (zipwriter::WriteEndRecord(count, static_cast<std::uint32_t>(archive_pos - start), offset, 0,
                                  nullptr, RecordSink, this) != 0) {
      all_written = false;
    }
    archive_pos += zipwriter::kEndRecordSize;
  }
  // A fixed field taken short does not fail its record writer; the count of short writes
  // tells whether any byte of the directory was lost.
  if (short_writes != short_writes_before) all_written = false;
  return all_written ? ZipResult::Success : ZipResult::WriteError;
}

ZipResult ZipWriter::Conclude() {
  ZipResult result = finished ? directory_result : WriteDirectory();
  finished = true;
  if (target != nullptr) {
    // Buffered bytes that cannot be delivered, or a close that fails (a full disk shows up
    // here), mean the archive is not complete.
    const bool flushed = std::fflush(target) == 0 && std::ferror(target) == 0;
    if (!flushed && result == ZipResult::Success) result = ZipResult::WriteError;
    if (owns_target && std::fclose(target) != 0 && result == ZipResult::Success) {
      result = ZipResult::WriteError;
    }
  }
  target = nullptr;
  owns_target = false;
  return result;
}

ZipResult ZipWriter::HandOutMemory(void** block, std::uint32_t* length) {
  if (!finished) directory_result = WriteDirectory();
  finished = true;
  if (block != nullptr) *block = mem_base;
  if (mem_base == nullptr) {
    if (length != nullptr) *length = static_cast<std::uint32_t>(archive_pos);
    return ZipResult::NotMemoryTarget;
  }
  // A block without its complete directory is no archive; do not hand it out as one, and
  // never announce more bytes than the block holds.
  if (directory_result != ZipResult::Success) {
    if (length != nullptr)
      *length = static_cast<std::uint32_t>(std::min<std::uint64_t>(archive_pos, mem_pos));
    return ZipResult::MemoryTooSmall;
  }
  if (length != nullptr) *length = static_cast<std::uint32_t>(archive_pos);
  return ZipResult::Success;
}
