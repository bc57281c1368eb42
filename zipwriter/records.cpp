// Record writers. Each record's fixed fields are laid out in a small buffer, then emitted a
// byte at a time in table order; the name, the extra field and the comment go out in one call
// each, and only those counts decide a record writer's result.
#include "zipwriter/records.h"

namespace zipwriter {
namespace {

constexpr std::uint32_t kLocalSignature = local_header::kSignature;
constexpr std::uint32_t kDescriptorSignature = data_descriptor::kSignature;
constexpr std::uint32_t kCentralSignature = central_header::kSignature;
constexpr std::uint32_t kEndSignature = end_record::kSignature;

constexpr std::uint16_t kTimestampTag = 0x5455;  // "UT"
constexpr std::uint8_t kTimestampLocalDataSize = 13;
constexpr std::uint8_t kTimestampCentralDataSize = 5;
constexpr std::uint8_t kTimestampAllPresent = 7;  // modification, access, change

// Little-endian field layout into a fixed buffer.
template <std::size_t N>
class FieldBuffer {
 public:
  void Put16(std::uint32_t v) {
    bytes_[used_++] = static_cast<std::uint8_t>(v);
    bytes_[used_++] = static_cast<std::uint8_t>(v >> 8);
  }
  void Put32(std::uint32_t v) {
    Put16(v & 0xFFFF);
    Put16(v >> 16);
  }
  // One call per byte; a short count of a fixed field is not examined.
  void EmitEachByte(RecordWriteFn write, void* context) const {
    for (std::size_t i = 0; i < used_; ++i)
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

int WriteLocalHeader(const CentralEntry& e, RecordWriteFn write, void* context) {
  FieldBuffer<kLocalHeaderSize> f;
  f.Put32(kLocalSignature);
  f.Put16(e.version_needed);
  f.Put16(e.local_flags);
  f.Put16(e.method);
  f.Put16(e.dos_time & 0xFFFF);
  f.Put16(e.dos_time >> 16);
  f.Put32(e.crc);
  f.Put32(e.compressed_size);
  f.Put32(e.uncompressed_size);
  f.Put16(e.name_length & 0xFFFF);
  f.Put16(e.local_extra_length & 0xFFFF);
  f.EmitEachByte(write, context);
  if (!EmitWhole(e.name.data(), e.name_length, write, context)) return kRecordShort;
  if (e.local_extra_length != 0 &&
      !EmitWhole(e.local_extra.data(), e.local_extra_length, write, context)) {
    return kRecordShort;
  }
  return 0;
}

int WriteDataDescriptor(const CentralEntry& e, RecordWriteFn write, void* context) {
  FieldBuffer<kDataDescriptorSize> f;
  f.Put32(kDescriptorSignature);
  f.Put32(e.crc);
  f.Put32(e.compressed_size);
  f.Put32(e.uncompressed_size);
  f.EmitEachByte(write, context);
  return 0;
}

int WriteCentralHeader(const CentralEntry& e, RecordWriteFn write, void* context) {
  FieldBuffer<kCentralHeaderSize> f;
  f.Put32(kCentralSignature);
  f.Put16(e.version_made_by);
  f.Put16(e.version_needed);
  f.Put16(e.flags);
  f.Put16(e.method);
  f.Put16(e.dos_time & 0xFFFF);
  f.Put16(e.dos_time >> 16);
  f.Put32(e.crc);
  f.Put32(e.compressed_size);
  f.Put32(e.uncompressed_size);
  f.Put16(e.name_length & 0xFFFF);
  f.Put16(e.central_extra_length & 0xFFFF);
  f.Put16(e.comment_length & 0xFFFF);
  f.Put16(e.disk_start);
  f.Put16(e.internal_attributes);
  f.Put32(e.external_attributes);
  f.Put32(e.local_offset);
  f.EmitEachByte(write, context);
  if (!EmitWhole(e.name.data(), e.name_length, write, context)) return kRecordShort;
  if (e.central_extra_length != 0 &&
      !EmitWhole(e.central_extra.data(), e.central_extra_length, write, context)) {
    return kRecordShort;
  }
  // Entries never carry a comment, so there is nothing further to write.
  return 0;
}

int WriteEndRecord(int entry_count, std::uint32_t directory_size, std::uint32_t directory_offset,
                   int comment_length, const std::uint8_t* comment, RecordWriteFn write,
                   void* context) {
  FieldBuffer<kEndRecordSize> f;
  f.Put32(kEndSignature);
  f.Put16(0);  // this disk
  f.Put16(0);  // disk of the central directory
  f.Put16(static_cast<std::uint32_t>(entry_count) & 0xFFFF);
  f.Put16(static_cast<std::uint32_t>(entry_count) & 0xFFFF);
  f.Put32(directory_size);
  f.Put32(directory_offset);
  f.Put16(static_cast<std::uint32_t>(comment_length) & 0xFFFF);
  f.EmitEachByte(write, context);
  if (comment_length > 0 &&
      !EmitWhole(comment, static_cast<std::uint32_t>(comment_length), write, context)) {
    return kRecordShort;
  }
  return 0;
}

}  // namespace zipwriter
