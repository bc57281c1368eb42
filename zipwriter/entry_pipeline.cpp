// The add pipeline: one entry from its name to its record in the central directory.
//
// The add is one value (EntryAdd, entry_add.h) that every step takes. The steps run in
// order and the first failure ends the add:
//   TakeName               the stored name (cut, backslashes made slashes), and room for the
//                          entry's record in the central directory
//   OpenSource             the source as typed, with the entry's metadata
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
#include <variant>

#include "zipwriter/deflate_fields.h"
#include "zipwriter/entry_data.h"
#include "zipwriter/trace_events.h"
#include "zipwriter/writer_limits.h"
#include "zipwriter/zip_writer_impl.h"

using zipwriter::CentralEntry;
using zipwriter::EntryAdd;
using zipwriter::EntryPlan;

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

// The sink of the add: the target, through the writer's raw write, encrypting a copy of
// an encrypted entry's data.
struct DataWay {
  ZipWriter* writer;
  bool encrypted;
};

std::uint32_t EmitData(void* way, const std::uint8_t* bytes, std::uint32_t count) {
  const auto* w = static_cast<const DataWay*>(way);
  return w->writer->EmitBytes(bytes, count, w->encrypted);
}

}  // namespace

ZipResult ZipWriter::AppendEntry(const char* name, const zipwriter::EntryInput& input) {
  if (latch.failed()) return ZipResult::PreviousError;
  if (finished) return ZipResult::AlreadyFinished;
  jobs::trace::mark(zipwriter::trace_event::entry_begin);
  const TracedAdd traced;

  EntryAdd add(latch);
  ZipResult r = TakeName(add, name);
  if (r != ZipResult::Success) return r;
  EntryPlan& plan = add.plan;
  plan.folder = std::holds_alternative<zipwriter::FolderInput>(input);
  plan.stored = plan.folder || zipwriter::HasStoredSuffix(add.name.data());

  // An announced file compressed ahead stands in for reading and compressing it here.
  const auto* file = std::get_if<zipwriter::FileInput>(&input);
  if (file != nullptr && file->path != nullptr) add.prepared = prefetch.Take(name, file->path);
  if (add.prepared != nullptr && add.prepared->stored != plan.stored) add.prepared = nullptr;
  r = OpenSource(add, input);
  if (r != ZipResult::Success) return r;
  // Whatever path returns from here, the source closes what it opened as the add is
  // dropped (entry_add.h).

  // The compressor is made before anything is written, so that a failed allocation leaves
  // no trace in the target. An entry compressed ahead needs none: it is made at the first
  // entry this thread compresses itself, if any.
  if (!plan.stored && add.prepared == nullptr && compressor == nullptr) {
    compressor = deflate::create_compressor();
    if (compressor == nullptr) return ZipResult::NoMemory;
  }

  plan.encrypted = cipher != nullptr && !plan.folder;
  plan.header_extra = plan.encrypted ? cipher->overhead() : 0;

  // The check byte of the traditional header is the high byte of the MS-DOS time, as for
  // entries with a descriptor.
  r = plan.encrypted ? cipher->Begin(std::span(reinterpret_cast<const std::uint8_t*>(password),
                                               password_length),
                                     static_cast<std::uint8_t>(add.source.dos_time() >> 8))
                     : ZipResult::Success;
  if (r == ZipResult::Success) r = FillProvisionalRecord(add);
  if (r == ZipResult::Success) r = WriteProvisionalHeader(add.record);
  if (r != ZipResult::Success) {
    if (plan.encrypted) cipher->Clear();
    return r;
  }
  if (plan.encrypted) WriteCipherHeader();
  r = WriteData(add);
  if (plan.encrypted) r = WriteCipherTrailer(r);
  if (r != ZipResult::Success) return r;
  r = SettleSizes(add);
  if (r != ZipResult::Success) return r;

  directory.Append(add.record);
  return ZipResult::Success;
}

ZipResult ZipWriter::TakeName(EntryAdd& add, const char* name) {
  if (name == nullptr || name[0] == '\0') return ZipResult::BadArguments;
  add.name.Assign(name);
  // The directory's room for the record is made before anything is written, so that a
  // failed allocation leaves no trace in the target. A folder's slash may add a byte.
  if (!directory.Reserve(add.name.length + 1)) return ZipResult::NoMemory;
  return ZipResult::Success;
}

ZipResult ZipWriter::OpenSource(EntryAdd& add, const zipwriter::EntryInput& input) {
  zipwriter::EntrySource& source = add.source;
  if (const zipwriter::PreparedEntry* p = add.prepared.get()) {
    source.BeginPrepared(p->attributes, p->times, p->dos_time, p->announced_size, p->read, p->crc);
    return ZipResult::Success;
  }
  struct Open {
    zipwriter::EntrySource& source;
    ZipResult operator()(const zipwriter::FileInput& in) const { return source.BeginFile(in.path); }
    ZipResult operator()(const zipwriter::StreamInput& in) const {
      return source.BeginStream(in.stream, in.length);
    }
    ZipResult operator()(const zipwriter::MemoryInput& in) const {
      return source.BeginMemory(in.block, in.length);
    }
    ZipResult operator()(zipwriter::FolderInput) const { return source.BeginFolder(); }
    ZipResult operator()(zipwriter::UnknownInput) const { return ZipResult::BadArguments; }
  };
  return std::visit(Open{source}, input);
}

ZipResult ZipWriter::FillProvisionalRecord(EntryAdd& add) {
  CentralEntry& e = add.record;
  EntryPlan& plan = add.plan;
  const zipwriter::EntrySource& source = add.source;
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
  if (plan.folder) add.name.EndWithSlash();
  e.name = add.name.data();
  e.name_length = static_cast<std::uint32_t>(add.name.length);
  e.version_made_by = version_made_by();
  e.external_attributes =
      unix_attributes ? zipwriter::UnixAttributeWord(source.attributes()) : source.attributes();
  // The source may read past 32 bits only where the header can say so.
  add.source.SetSizeLimit(plan.zip64.data_limit);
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

ZipResult ZipWriter::WriteData(EntryAdd& add) {
  const EntryPlan& plan = add.plan;
  zipwriter::EntrySource& source = add.source;
  ZipResult data_result = ZipResult::Success;
  if (add.prepared != nullptr) {
    data_result = WritePrepared(add);
    add.prepared = nullptr;
  } else if (!plan.folder) {
    // A large entry read whole is compressed in chunks on every thread; the bytes are the
    // same. Without the memory for that, it is compressed on this thread alone.
    const bool in_chunks =
        !plan.stored && threads.running() && source.reads_whole() &&
        source.size() >= static_cast<std::int64_t>(zipwriter::kMinParallelEntry) &&
        threads.parallel() != nullptr;
    if (in_chunks) {
      ++chunked_written;
    } else {
      jobs::trace::mark(zipwriter::trace_event::inline_begin,
                        static_cast<std::uint64_t>(std::max<std::int64_t>(source.size(), 0)));
    }
    DataWay way{this, plan.encrypted};
    const zipwriter::DataOutcome outcome = zipwriter::ProduceEntryData(
        source, plan.stored, compressor, in_chunks ? threads.parallel() : nullptr, transfer_buffer,
        {EmitData, nullptr, &way});
    if (!in_chunks) jobs::trace::mark(zipwriter::trace_event::inline_end, outcome.size);
    data_result = outcome.result;
    add.data_size = outcome.size;
    if (!plan.stored) add.record.flags |= zipwriter::LevelFlagBits(zipwriter::kWriterLevel);
  }
  source.End();
  archive_pos += add.data_size;
  if (latch.failed()) return latch.first();
  if (data_result == ZipResult::NoMemory) return data_result;
  if (data_result != ZipResult::Success) return ZipResult::WriteError;
  return ZipResult::Success;
}

// Writes an entry compressed ahead with the very writes the add would have made: one per
// piece, stopping a stored copy at a short write as CopyStored does.
ZipResult ZipWriter::WritePrepared(EntryAdd& add) {
  const zipwriter::PreparedEntry& p = *add.prepared;
  const EntryPlan& plan = add.plan;
  ++prepared_written;
  std::size_t at = 0;
  for (const std::uint32_t piece : p.pieces) {
    const std::uint32_t taken = EmitBytes(p.data.data() + at, piece, plan.encrypted);
    at += piece;
    if (plan.stored && taken < piece) return ZipResult::SizeMismatch;
  }
  add.data_size = at;
  if (!plan.stored) add.record.flags |= zipwriter::LevelFlagBits(zipwriter::kWriterLevel);
  return ZipResult::Success;
}

bool ZipWriter::PatchHeader(const CentralEntry& e, std::uint64_t header_at) {
  HeaderBytes header;
  header.used = 0;
  if (zipwriter::WriteLocalHeader(e, CollectHeader, &header) != 0) return false;
  return target.Patch(header_at, header.bytes.data(), header.used);
}

ZipResult ZipWriter::SettleSizes(EntryAdd& add) {
  CentralEntry& e = add.record;
  const EntryPlan& plan = add.plan;
  const zipwriter::EntrySource& source = add.source;
  const std::uint64_t data_size = add.data_size;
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
