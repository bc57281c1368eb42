// The add pipeline: one entry from its name to its record in the central directory.
//
// The steps run in order and the first failure ends the add:
//   TakeName               the stored name (cut, backslashes made slashes), and room for the
//                          entry's record in the central directory
//   OpenSource             the source by kind, with the entry's metadata
//   FillProvisionalRecord  the record with the values known before the data
//   WriteProvisionalHeader the local header with those values
//   WriteCipherHeader      for an encrypted entry, the bytes its cipher puts before the data
//                          (the cipher's Begin derived the keys before anything was written)
//   WriteData              the data, stored or deflated
//   WriteCipherTrailer     the bytes the cipher puts after the data
//   SettleSizes            the final CRC and sizes: the header rewritten in place, or a data
//                          descriptor after the data
// and the record is then kept for the central directory.
//
// An entry's sizes and CRC reach the archive in one of two ways. On a target that can seek,
// an unencrypted entry's local header is written provisionally and rewritten in place after
// the data. Otherwise (or when encrypting) the provisional header stays and a data
// descriptor with the final values follows the data. The cipher's kind (entry_cipher.h)
// decides the method, extra field and CRC an encrypted entry's records carry.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "zipwriter/deflate_fields.h"
#include "zipwriter/entry_data.h"
#include "zipwriter/trace_events.h"
#include "zipwriter/writer_limits.h"
#include "zipwriter/zip_writer_impl.h"

using zipwriter::CentralEntry;

namespace {

// Uncompressed size of a provisional header when none is announced.
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFFu;

// The write function handed to the record writers.
std::uint32_t RecordSink(void* writer, const std::uint8_t* bytes, std::uint32_t count) {
  if (count == 0) return 0;
  return static_cast<ZipWriter*>(writer)->EmitBytes(bytes, count);
}

// A local header laid out in memory by the record writer, for a patch of the target.
struct HeaderBytes {
  std::array<std::uint8_t, zipwriter::kLocalHeaderSize + zipwriter::kMaxStoredName +
                               zipformat::zip64_extra::kLocalSize + zipwriter::kLocalExtraSize +
                               zipwriter::kMaxCipherExtra>
      bytes;
  std::uint32_t used;  // bytes laid out so far
};

std::uint32_t CollectHeader(void* header, const std::uint8_t* bytes, std::uint32_t count) {
  auto* h = static_cast<HeaderBytes*>(header);
  const std::uint32_t room = static_cast<std::uint32_t>(h->bytes.size()) - h->used;
  const std::uint32_t taken = count < room ? count : room;
  std::memcpy(h->bytes.data() + h->used, bytes, taken);
  h->used += taken;
  return taken;
}

// Marks the end of an add in the traced build, however it returns.
struct TracedAdd {
  ~TracedAdd() { jobs::trace::mark(zipwriter::trace_event::entry_end); }
};

// The sink of the add: the target, through the writer's raw write.
std::uint32_t EmitData(void* writer, const std::uint8_t* bytes, std::uint32_t count) {
  return static_cast<ZipWriter*>(writer)->EmitBytes(bytes, count);
}

}  // namespace

ZipResult ZipWriter::AppendEntry(const char* name, void* source_arg, std::uint32_t length,
                                 SourceKind kind) {
  if (latch.failed()) return ZipResult::PreviousError;
  if (finished) return ZipResult::AlreadyFinished;
  jobs::trace::mark(zipwriter::trace_event::entry_begin);
  const TracedAdd traced;

  ZipResult r = TakeName(name);
  if (r != ZipResult::Success) return r;
  CentralEntry entry;

  EntryPlan plan{};
  plan.folder = kind == SourceKind::Folder;
  plan.stored = plan.folder || zipwriter::HasStoredSuffix(entry_name.data());

  // An announced file compressed ahead stands in for reading and compressing it here.
  prepared = kind == SourceKind::FileName && source_arg != nullptr
                 ? prefetch.Take(name, static_cast<const char*>(source_arg))
                 : nullptr;
  if (prepared != nullptr && prepared->stored != plan.stored) prepared = nullptr;
  r = OpenSource(source_arg, length, kind);
  if (r != ZipResult::Success) return r;
  // From here on every path gives the source up before it returns.

  // The compressor is made before anything is written, so that a failed allocation leaves
  // no trace in the target. An entry compressed ahead needs none: it is made at the first
  // entry this thread compresses itself, if any.
  if (!plan.stored && prepared == nullptr && compressor == nullptr) {
    compressor = deflate::create_compressor();
    if (compressor == nullptr) {
      source.End();
      return ZipResult::NoMemory;
    }
  }

  plan.encrypted = cipher != nullptr && !plan.folder;
  plan.header_extra = plan.encrypted ? cipher->overhead() : 0;

  // The check byte of the traditional header is the high byte of the MS-DOS time, as for
  // entries with a descriptor.
  r = plan.encrypted ? cipher->Begin(std::span(reinterpret_cast<const std::uint8_t*>(password),
                                               password_length),
                                     static_cast<std::uint8_t>(source.dos_time() >> 8))
                     : ZipResult::Success;
  if (r == ZipResult::Success) r = FillProvisionalRecord(entry, plan);
  if (r == ZipResult::Success) r = WriteProvisionalHeader(entry);
  if (r != ZipResult::Success) {
    if (plan.encrypted) cipher->Clear();
    source.End();
    return r;
  }
  if (plan.encrypted) WriteCipherHeader();
  r = WriteData(entry, plan);
  if (plan.encrypted) r = WriteCipherTrailer(r);
  if (r != ZipResult::Success) return r;
  r = SettleSizes(entry, plan);
  if (r != ZipResult::Success) return r;

  directory.Append(entry);
  return ZipResult::Success;
}

ZipResult ZipWriter::TakeName(const char* name) {
  if (name == nullptr || name[0] == '\0') return ZipResult::BadArguments;
  entry_name.Assign(name);
  // The directory's room for the record is made before anything is written, so that a
  // failed allocation leaves no trace in the target. A folder's slash may add a byte.
  if (!directory.Reserve(entry_name.length + 1)) return ZipResult::NoMemory;
  return ZipResult::Success;
}

ZipResult ZipWriter::OpenSource(void* source_arg, std::uint32_t length, SourceKind kind) {
  data_size = 0;
  switch (kind) {
    case SourceKind::FileName:
      if (prepared != nullptr) {
        source.BeginPrepared(prepared->attributes, prepared->times, prepared->dos_time,
                             prepared->announced_size, prepared->read, prepared->crc);
        return ZipResult::Success;
      }
      return source.BeginFile(static_cast<const char*>(source_arg));
    case SourceKind::OpenFile:
      return source.BeginStream(static_cast<std::FILE*>(source_arg), length);
    case SourceKind::MemoryBlock:
      return source.BeginMemory(source_arg, length);
    case SourceKind::Folder:
      return source.BeginFolder();
    default:
      return ZipResult::BadArguments;
  }
}

ZipResult ZipWriter::FillProvisionalRecord(CentralEntry& e, EntryPlan& plan) {
  e.flags = plan.encrypted ? zipwriter::kFlagDescriptor | zipwriter::kFlagEncrypted
                           : zipwriter::kFlagDescriptor;
  e.local_flags = e.flags;
  e.method = plan.stored ? zipwriter::kMethodStored : zipwriter::kMethodDeflated;
  std::uint16_t least_version = zipwriter::kVersionNeeded;
  plan.crc_stored = true;
  if (plan.encrypted) {
    const zipwriter::CipherFields f = cipher->Fields(e.method);
    e.method = f.method;
    least_version = std::max(least_version, f.least_version);
    plan.crc_stored = f.stores_crc;
    e.cipher_extra = f.extra;
    e.cipher_extra_length = f.extra_length;
  }
  // The source's times, held to the caller's limit (ZipSetTimeLimit) when there is one.
  zipwriter::EntryTimes times = source.times();
  e.dos_time = source.dos_time();
  if (time_limit >= 0) zipwriter::ClampEntryTimes(time_limit, &times, &e.dos_time);
  e.crc = 0;
  const std::int64_t size = source.size();
  e.local_offset = archive_pos + static_cast<std::uint64_t>(target.start_offset());
  plan.zip64 = zipwriter::PlanEntry({size, plan.header_extra, e.local_offset, target.can_seek(),
                                     plan.encrypted, plan.stored, least_version});
  e.zip64 = plan.zip64.zip64;
  e.version_needed = plan.zip64.version_needed;
  e.compressed_size =
      (plan.stored && size >= 0) ? static_cast<std::uint64_t>(size) + plan.header_extra : 0;
  e.uncompressed_size = size < 0                     ? kUnknownSize
                        : plan.zip64.size_unpromised ? 0
                                                     : static_cast<std::uint64_t>(size);
  // A folder's name ends in a slash; the name buffer has room for one.
  if (plan.folder) entry_name.EndWithSlash();
  e.name = entry_name.data();
  e.name_length = static_cast<std::uint32_t>(entry_name.length);
  e.version_made_by = version_made_by();
  e.external_attributes =
      unix_attributes ? zipwriter::UnixAttributeWord(source.attributes()) : source.attributes();
  // The source may read past 32 bits only where the header can say so.
  source.SetSizeLimit(plan.zip64.data_limit);
  zipwriter::MakeTimestampExtra(times, e.local_extra, e.central_extra);
  return ZipResult::Success;
}

ZipResult ZipWriter::WriteProvisionalHeader(CentralEntry& e) {
  // A header the target took short is no header; its bytes are not counted.
  const std::uint64_t mark = latch.reports();
  // The header is rewritten after the data: best while it is still in the target's buffer.
  target.KeepFrom(static_cast<std::int64_t>(archive_pos));
  zipwriter::WriteLocalHeader(e, RecordSink, this);
  if (latch.reports() != mark) return ZipResult::WriteError;
  archive_pos += zipwriter::LocalHeaderSize(e);
  return ZipResult::Success;
}

void ZipWriter::WriteCipherHeader() {
  const std::span<const std::uint8_t> header = cipher->header();
  EmitBytes(header.data(), static_cast<std::uint32_t>(header.size()));  // a short write latches
  archive_pos += header.size();
}

ZipResult ZipWriter::WriteCipherTrailer(ZipResult data_result) {
  if (data_result != ZipResult::Success) {
    cipher->Clear();
    return data_result;
  }
  std::array<std::uint8_t, zipwriter::kMaxCipherTrailer> trailer{};
  const std::uint32_t size = cipher->trailer_size();
  const ZipResult r = cipher->Finish(std::span(trailer).first(size));
  if (r != ZipResult::Success) return r;
  if (size != 0) EmitBytes(trailer.data(), size);
  archive_pos += size;
  if (latch.failed()) return latch.first();
  return ZipResult::Success;
}

ZipResult ZipWriter::WriteData(CentralEntry& e, const EntryPlan& plan) {
  encrypting = plan.encrypted;
  ZipResult data_result = ZipResult::Success;
  if (prepared != nullptr) {
    data_result = WritePrepared(e, plan);
    prepared = nullptr;
  } else if (!plan.folder) {
    // A large entry read whole is compressed in chunks on every thread; the bytes are the
    // same. Without the memory for that, it is compressed on this thread alone.
    const bool in_chunks =
        !plan.stored && threads.running() && source.reads_whole() &&
        source.size() >= static_cast<std::int64_t>(zipwriter::kMinParallelEntry) &&
        threads.parallel() != nullptr;
    if (in_chunks) ++chunked_written;
    if (!in_chunks) {
      jobs::trace::mark(zipwriter::trace_event::inline_begin,
                        static_cast<std::uint64_t>(std::max<std::int64_t>(source.size(), 0)));
    }
    const zipwriter::DataOutcome outcome = zipwriter::ProduceEntryData(
        source, plan.stored, compressor, in_chunks ? threads.parallel() : nullptr, transfer_buffer,
        {EmitData, nullptr, this});
    if (!in_chunks) jobs::trace::mark(zipwriter::trace_event::inline_end, outcome.size);
    data_result = outcome.result;
    data_size = outcome.size;
    if (!plan.stored) e.flags |= zipwriter::LevelFlagBits(zipwriter::kWriterLevel);
  }
  encrypting = false;
  source.End();
  archive_pos += data_size;
  if (latch.failed()) return latch.first();
  if (data_result == ZipResult::NoMemory) return data_result;
  if (data_result != ZipResult::Success) return ZipResult::WriteError;
  return ZipResult::Success;
}

// Writes an entry compressed ahead with the very writes the add would have made: one per
// piece, stopping a stored copy at a short write as CopyStored does.
ZipResult ZipWriter::WritePrepared(CentralEntry& entry, const EntryPlan& plan) {
  const zipwriter::PreparedEntry& p = *prepared;
  ++prepared_written;
  std::size_t at = 0;
  for (const std::uint32_t piece : p.pieces) {
    const std::uint32_t taken = EmitBytes(p.data.data() + at, piece);
    at += piece;
    if (plan.stored && taken < piece) return ZipResult::SizeMismatch;
  }
  data_size = at;
  if (!plan.stored) entry.flags |= zipwriter::LevelFlagBits(zipwriter::kWriterLevel);
  return ZipResult::Success;
}

bool ZipWriter::PatchHeader(const CentralEntry& e, std::uint64_t header_at) {
  HeaderBytes header;
  header.used = 0;
  if (zipwriter::WriteLocalHeader(e, CollectHeader, &header) != 0) return false;
  return target.Patch(header_at, header.bytes.data(), header.used);
}

ZipResult ZipWriter::SettleSizes(CentralEntry& e, const EntryPlan& plan) {
  const bool patched = plan.zip64.rewritten;
  // The source stopped reading past what the local header can describe.
  const bool sizes_fit = zipwriter::SettleZip64(e.zip64, data_size + plan.header_extra,
                                                static_cast<std::uint64_t>(source.size()));
  if (source.overflowed() || !sizes_fit) return ZipResult::WriteError;

  const bool header_exact = e.compressed_size == data_size + plan.header_extra;
  e.crc = plan.crc_stored ? source.crc() : 0;
  e.compressed_size = data_size + plan.header_extra;
  e.uncompressed_size = static_cast<std::uint64_t>(source.size());

  const std::uint64_t mark = latch.reports();
  if (patched) {
    e.flags &= static_cast<std::uint16_t>(~zipwriter::kFlagDescriptor);
    e.local_flags = e.flags;
    const std::uint64_t header_at =
        e.local_offset - static_cast<std::uint64_t>(target.start_offset());
    if (!PatchHeader(e, header_at)) {
      if (!target.Reposition(header_at)) return ZipResult::NotSeekable;
      zipwriter::WriteLocalHeader(e, RecordSink, this);
      if (latch.reports() != mark) return ZipResult::WriteError;
      if (!target.Reposition(archive_pos)) return ZipResult::NotSeekable;
    }
  } else {
    // The provisional header stays; a stored entry's data cannot be re-described by it.
    if (plan.stored && !header_exact) return ZipResult::CannotChangeMind;
    zipwriter::WriteDataDescriptor(e, RecordSink, this);
    archive_pos += zipwriter::DataDescriptorSize(e);
    e.flags = e.local_flags;
  }
  if (latch.failed()) return latch.first();
  return ZipResult::Success;
}
