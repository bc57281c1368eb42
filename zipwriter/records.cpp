// Record writers. Each record's fixed fields are laid out in a small buffer, then emitted a
// byte at a time in table order; the name, the extra field and the comment go out in one call
// each, and only those counts decide a record writer's result. A header with a ZIP64 extra
// field emits it and the timestamp extra field in that one call, the ZIP64 one first; the
// cipher's extra field comes last.
#include "zipwriter/records.h"

#include <algorithm>

#include <span>

namespace zipwriter {
namespace {

constexpr std::uint32_t kLocalSignature = zipformat::local_header::kSignature;
constexpr std::uint32_t kDescriptorSignature = zipformat::data_descriptor::kSignature;
constexpr std::uint32_t kCentralSignature = zipformat::central_header::kSignature;
constexpr std::uint32_t kEndSignature = zipformat::end_record::kSignature;
constexpr std::uint32_t kZip64EndSignature = zipformat::zip64_end_record::kSignature;
constexpr std::uint32_t kZip64LocatorSignature = zipformat::zip64_locator::kSignature;
constexpr std::uint32_t kDiskCount = 1;  // archives are never split

// The ZIP64 end record is made by the same system as the central headers, at the format
// version that defines it.
constexpr std::uint16_t Zip64VersionMadeBy(std::uint16_t central_version_made_by) {
  return (central_version_made_by & 0xFF00) | kVersionNeededZip64;
}

constexpr std::uint16_t kTimestampTag = 0x5455;  // "UT"
constexpr std::uint8_t kTimestampLocalDataSize = 13;
constexpr std::uint8_t kTimestampCentralDataSize = 5;
constexpr std::uint8_t kTimestampAllPresent = 7;  // modification, access, change

// Little-endian field layout into a fixed buffer.
template <std::size_t N>
class FieldBuffer {
 public:
  void Put8(std::uint8_t v) { bytes_[used_++] = v; }
  void Put16(std::uint32_t v) {
    bytes_[used_++] = static_cast<std::uint8_t>(v);
    bytes_[used_++] = static_cast<std::uint8_t>(v >> 8);
  }
  void Put32(std::uint32_t v) {
    Put16(v & 0xFFFF);
    Put16(v >> 16);
  }
  void Put64(std::uint64_t v) {
    Put32(static_cast<std::uint32_t>(v));
    Put32(static_cast<std::uint32_t>(v >> 32));
  }
  std::span<const std::uint8_t> bytes() const { return std::span(bytes_).first(used_); }
  // The fixed fields leave as if in one call per byte, whose short counts are not
  // examined: in one call, and where the target took only part of it (a memory block too
  // small for all of them takes none), the rest a byte at a time, so that the target holds
  // every byte it would have taken one by one.
  void EmitEachByte(RecordWriteFn write, void* context) const {
    const auto count = static_cast<std::uint32_t>(used_);
    for (std::uint32_t i = std::min(write(context, bytes_.data(), count), count); i < count; ++i)
      write(context, &bytes_[i], 1);
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
  std::size_t used_ = 0;
};

bool EmitWhole(const void* bytes, std::uint32_t count, RecordWriteFn write, void* context) {
  return write(context, static_cast<const std::uint8_t*>(bytes), count) == count;
}

void PutInt32(std::uint8_t* at, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// A size or offset as its 32-bit field holds it: all ones when the value is in the ZIP64
// extra field.
std::uint32_t Field32(std::uint64_t value, bool in_zip64) {
  return in_zip64 ? zipformat::kZip64Marker32 : static_cast<std::uint32_t>(value);
}

// The extra fields of a header in the one buffer they are emitted from.
constexpr std::uint32_t kLargestExtras = zipformat::zip64_extra::kHeaderSize +
                                         3 * zipformat::zip64_extra::kValueSize + kLocalExtraSize +
                                         kMaxCipherExtra;
using ExtraBuffer = FieldBuffer<kLargestExtras>;

void PutBytes(ExtraBuffer& f, std::span<const std::uint8_t> bytes, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i)
    f.Put8(bytes[i]);
}

bool EmitExtras(const ExtraBuffer& f, RecordWriteFn write, void* context) {
  const auto bytes = f.bytes();
  if (bytes.empty()) return true;
  return EmitWhole(bytes.data(), static_cast<std::uint32_t>(bytes.size()), write, context);
}

}  // namespace

void MakeTimestampExtra(const EntryTimes& times, std::array<std::uint8_t, kLocalExtraSize>& local,
                        std::array<std::uint8_t, kCentralExtraSize>& central) {
  local[0] = static_cast<std::uint8_t>(kTimestampTag & 0xFF);
  local[1] = static_cast<std::uint8_t>(kTimestampTag >> 8);
  local[2] = kTimestampLocalDataSize;
  local[3] = 0;
  local[4] = kTimestampAllPresent;
  PutInt32(&local[5], times.modification);
  PutInt32(&local[9], times.access);
  PutInt32(&local[13], times.change);
  for (std::size_t i = 0; i < kCentralExtraSize; ++i)
    central[i] = local[i];
  central[2] = kTimestampCentralDataSize;
}

std::uint32_t LocalHeaderSize(const CentralEntry& e) {
  return kLocalHeaderSize + e.name_length + e.local_extra_length + e.zip64.local_room() +
         e.cipher_extra_length;
}

std::uint32_t DataDescriptorSize(const CentralEntry& e) {
  return e.zip64.descriptor_size();
}

std::uint32_t CentralHeaderSize(const CentralEntry& e) {
  return kCentralHeaderSize + e.name_length + e.central_extra_length + e.zip64.central_room() +
         e.cipher_extra_length + e.comment_length;
}

int WriteLocalHeader(const CentralEntry& e, RecordWriteFn write, void* context) {
  ExtraBuffer extras;
  if (e.zip64.local) {
    extras.Put16(zipformat::zip64_extra::kTag);
    extras.Put16(2 * zipformat::zip64_extra::kValueSize);
    extras.Put64(e.uncompressed_size);
    extras.Put64(e.compressed_size);
  }
  PutBytes(extras, e.local_extra, e.local_extra_length);
  PutBytes(extras, e.cipher_extra, e.cipher_extra_length);

  FieldBuffer<kLocalHeaderSize> f;
  f.Put32(kLocalSignature);
  f.Put16(e.version_needed);
  f.Put16(e.local_flags);
  f.Put16(e.method);
  f.Put16(e.dos_time & 0xFFFF);
  f.Put16(e.dos_time >> 16);
  f.Put32(e.crc);
  f.Put32(Field32(e.compressed_size, e.zip64.local));
  f.Put32(Field32(e.uncompressed_size, e.zip64.local));
  f.Put16(e.name_length & 0xFFFF);
  f.Put16(static_cast<std::uint32_t>(extras.bytes().size()));
  f.EmitEachByte(write, context);
  if (!EmitWhole(e.name, e.name_length, write, context)) return kRecordShort;
  if (!EmitExtras(extras, write, context)) return kRecordShort;
  return 0;
}

int WriteDataDescriptor(const CentralEntry& e, RecordWriteFn write, void* context) {
  FieldBuffer<zipformat::data_descriptor::kZip64Size> f;
  f.Put32(kDescriptorSignature);
  f.Put32(e.crc);
  if (e.zip64.local) {
    f.Put64(e.compressed_size);
    f.Put64(e.uncompressed_size);
  } else {
    f.Put32(static_cast<std::uint32_t>(e.compressed_size));
    f.Put32(static_cast<std::uint32_t>(e.uncompressed_size));
  }
  f.EmitEachByte(write, context);
  return 0;
}

int WriteCentralHeader(const CentralEntry& e, RecordWriteFn write, void* context) {
  const EntryZip64& zip64 = e.zip64;
  ExtraBuffer extras;
  if (zip64.central_room() != 0) {
    extras.Put16(zipformat::zip64_extra::kTag);
    extras.Put16(zip64.central_room() - zipformat::zip64_extra::kHeaderSize);
    if (zip64.uncompressed) extras.Put64(e.uncompressed_size);
    if (zip64.compressed) extras.Put64(e.compressed_size);
    if (zip64.offset) extras.Put64(e.local_offset);
  }
  PutBytes(extras, e.central_extra, e.central_extra_length);
  PutBytes(extras, e.cipher_extra, e.cipher_extra_length);

  FieldBuffer<kCentralHeaderSize> f;
  f.Put32(kCentralSignature);
  f.Put16(e.version_made_by);
  f.Put16(e.version_needed);
  f.Put16(e.flags);
  f.Put16(e.method);
  f.Put16(e.dos_time & 0xFFFF);
  f.Put16(e.dos_time >> 16);
  f.Put32(e.crc);
  f.Put32(Field32(e.compressed_size, zip64.compressed));
  f.Put32(Field32(e.uncompressed_size, zip64.uncompressed));
  f.Put16(e.name_length & 0xFFFF);
  f.Put16(static_cast<std::uint32_t>(extras.bytes().size()));
  f.Put16(e.comment_length & 0xFFFF);
  f.Put16(e.disk_start);
  f.Put16(e.internal_attributes);
  f.Put32(e.external_attributes);
  f.Put32(Field32(e.local_offset, zip64.offset));
  f.EmitEachByte(write, context);
  if (!EmitWhole(e.name, e.name_length, write, context)) return kRecordShort;
  if (!EmitExtras(extras, write, context)) return kRecordShort;
  // Entries never carry a comment, so there is nothing further to write.
  return 0;
}

int WriteEndRecord(const EndPlan& end, int comment_length, const std::uint8_t* comment,
                   RecordWriteFn write, void* context, std::uint16_t version_made_by) {
  if (end.zip64()) {
    FieldBuffer<zipformat::zip64_end_record::kSize + zipformat::zip64_locator::kSize> z;
    z.Put32(kZip64EndSignature);
    z.Put64(zipformat::zip64_end_record::kSize - zipformat::zip64_end_record::kCountedFrom);
    z.Put16(Zip64VersionMadeBy(version_made_by));
    z.Put16(kVersionNeededZip64);
    z.Put32(0);  // this disk
    z.Put32(0);  // disk of the central directory
    z.Put64(end.entry_count);
    z.Put64(end.entry_count);
    z.Put64(end.directory_size);
    z.Put64(end.directory_offset);
    z.Put32(kZip64LocatorSignature);
    z.Put32(0);                                          // disk of the ZIP64 end record
    z.Put64(end.directory_offset + end.directory_size);  // right after the directory
    z.Put32(kDiskCount);
    z.EmitEachByte(write, context);
  }
  const std::uint32_t count =
      end.count_past ? zipformat::kZip64Marker16 : static_cast<std::uint32_t>(end.entry_count);
  FieldBuffer<kEndRecordSize> f;
  f.Put32(kEndSignature);
  f.Put16(0);  // this disk
  f.Put16(0);  // disk of the central directory
  f.Put16(count);
  f.Put16(count);
  f.Put32(Field32(end.directory_size, end.size_past));
  f.Put32(Field32(end.directory_offset, end.offset_past));
  f.Put16(static_cast<std::uint32_t>(comment_length) & 0xFFFF);
  f.EmitEachByte(write, context);
  if (comment_length > 0 &&
      !EmitWhole(comment, static_cast<std::uint32_t>(comment_length), write, context)) {
    return kRecordShort;
  }
  return 0;
}

}  // namespace zipwriter
