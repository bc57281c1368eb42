// Where each field of the archive records lies: the signatures, the fixed sizes and the
// byte offsets of the fields, in one place for every piece of code that writes or reads the
// records (the writer, and the command's fix-up walk). All multi-byte fields are little-endian;
// sizes and offsets count bytes from the first byte of the record's signature. The fixed part of
// each record is followed by its variable-length parts (name, extra field, comment), whose lengths
// the fixed part carries.
#pragma once

#include <cstdint>

namespace zipformat {

// Every record begins with "PK" and two bytes that tell its kind.
inline constexpr std::uint32_t kSignatureSize = 4;
inline constexpr std::uint8_t kSignatureFirstByte = 0x50;  // 'P'
inline constexpr std::uint32_t kSignatureKindAt = 2;       // the two kind bytes

// The kind bytes of a signature, as a little-endian 16-bit value.
constexpr std::uint16_t SignatureKind(std::uint32_t signature) {
  return static_cast<std::uint16_t>(signature >> 16);
}

// Local header: in front of each entry's data.
namespace local_header {
inline constexpr std::uint32_t kSignature = 0x04034B50;   // "PK\3\4"
inline constexpr std::uint32_t kVersionNeededAt = 4;      // u16
inline constexpr std::uint32_t kFlagsAt = 6;              // u16
inline constexpr std::uint32_t kMethodAt = 8;             // u16
inline constexpr std::uint32_t kDosDateTimeAt = 10;       // u32: time low half, date high half
inline constexpr std::uint32_t kCrcAt = 14;               // u32
inline constexpr std::uint32_t kCompressedSizeAt = 18;    // u32: bytes of data after the header
inline constexpr std::uint32_t kUncompressedSizeAt = 22;  // u32
inline constexpr std::uint32_t kNameLengthAt = 26;        // u16
inline constexpr std::uint32_t kExtraLengthAt = 28;       // u16
inline constexpr std::uint32_t kSize = 30;                // then name, extra field, data
}  // namespace local_header

// Data descriptor: after an entry's data when the local header could not carry the sizes.
namespace data_descriptor {
inline constexpr std::uint32_t kSignature = 0x08074B50;   // "PK\7\8"
inline constexpr std::uint32_t kCrcAt = 4;                // u32
inline constexpr std::uint32_t kCompressedSizeAt = 8;     // u32
inline constexpr std::uint32_t kUncompressedSizeAt = 12;  // u32
inline constexpr std::uint32_t kSize = 16;
// After an entry whose local header carries the ZIP64 extra field, both sizes are u64: the
// compressed size at 8, the uncompressed size at 16.
inline constexpr std::uint32_t kZip64UncompressedSizeAt = 16;
inline constexpr std::uint32_t kZip64Size = 24;
}  // namespace data_descriptor

// Central header: one per entry in the central directory.
namespace central_header {
inline constexpr std::uint32_t kSignature = 0x02014B50;     // "PK\1\2"
inline constexpr std::uint32_t kVersionMadeByAt = 4;        // u16: format version, host
inline constexpr std::uint32_t kHostSystemAt = 5;           // u8: its high byte, the host
inline constexpr std::uint32_t kVersionNeededAt = 6;        // u16
inline constexpr std::uint32_t kFlagsAt = 8;                // u16
inline constexpr std::uint32_t kMethodAt = 10;              // u16
inline constexpr std::uint32_t kDosDateTimeAt = 12;         // u32
inline constexpr std::uint32_t kCrcAt = 16;                 // u32
inline constexpr std::uint32_t kCompressedSizeAt = 20;      // u32
inline constexpr std::uint32_t kUncompressedSizeAt = 24;    // u32
inline constexpr std::uint32_t kNameLengthAt = 28;          // u16
inline constexpr std::uint32_t kExtraLengthAt = 30;         // u16
inline constexpr std::uint32_t kCommentLengthAt = 32;       // u16
inline constexpr std::uint32_t kDiskStartAt = 34;           // u16
inline constexpr std::uint32_t kInternalAttributesAt = 36;  // u16
inline constexpr std::uint32_t kExternalAttributesAt = 38;  // u32: Unix mode high, MS-DOS low
inline constexpr std::uint32_t kExternalAttributesSize = 4;
inline constexpr std::uint32_t kLocalHeaderOffsetAt = 42;  // u32
inline constexpr std::uint32_t kSize = 46;                 // then name, extra field, comment
}  // namespace central_header

// Host systems, the high byte of version made by: they say how a reader is to take the
// external attributes. Under kHostUnix the upper half is a Unix mode, which readers apply to
// what they extract; under any other host they ignore it (and derive a mode of their own from
// the MS-DOS bits in the low half).
inline constexpr std::uint8_t kHostUnix = 3;

// End record: closes the archive.
namespace end_record {
inline constexpr std::uint32_t kSignature = 0x06054B50;  // "PK\5\6"
inline constexpr std::uint32_t kDiskNumberAt = 4;        // u16
inline constexpr std::uint32_t kDirectoryDiskAt = 6;     // u16
inline constexpr std::uint32_t kEntriesOnDiskAt = 8;     // u16
inline constexpr std::uint32_t kEntriesTotalAt = 10;     // u16
inline constexpr std::uint32_t kDirectorySizeAt = 12;    // u32
inline constexpr std::uint32_t kDirectoryOffsetAt = 16;  // u32
inline constexpr std::uint32_t kCommentLengthAt = 20;    // u16
inline constexpr std::uint32_t kSize = 22;               // then the comment
}  // namespace end_record

// ZIP64 end record: after the central directory when a field of the end record cannot hold
// its value; it holds them all in 64 bits.
namespace zip64_end_record {
inline constexpr std::uint32_t kSignature = 0x06064B50;  // "PK\6\6"
inline constexpr std::uint32_t kRecordSizeAt = 4;        // u64: bytes after this field
inline constexpr std::uint32_t kVersionMadeByAt = 12;    // u16
inline constexpr std::uint32_t kVersionNeededAt = 14;    // u16
inline constexpr std::uint32_t kDiskNumberAt = 16;       // u32
inline constexpr std::uint32_t kDirectoryDiskAt = 20;    // u32
inline constexpr std::uint32_t kEntriesOnDiskAt = 24;    // u64
inline constexpr std::uint32_t kEntriesTotalAt = 32;     // u64
inline constexpr std::uint32_t kDirectorySizeAt = 40;    // u64
inline constexpr std::uint32_t kDirectoryOffsetAt = 48;  // u64
inline constexpr std::uint32_t kSize = 56;
// The record size field counts what follows it: the whole record less 12 bytes.
inline constexpr std::uint32_t kCountedFrom = kRecordSizeAt + 8;
}  // namespace zip64_end_record

// ZIP64 end record locator: between the ZIP64 end record and the end record, pointing back.
namespace zip64_locator {
inline constexpr std::uint32_t kSignature = 0x07064B50;  // "PK\6\7"
inline constexpr std::uint32_t kRecordDiskAt = 4;        // u32: disk of the ZIP64 end record
inline constexpr std::uint32_t kRecordOffsetAt = 8;      // u64: where the ZIP64 end record is
inline constexpr std::uint32_t kTotalDisksAt = 16;       // u32
inline constexpr std::uint32_t kSize = 20;
}  // namespace zip64_locator

// The ZIP64 extended information extra field (tag 1). In a local header it holds both sizes;
// in a central header only the values whose 32-bit field is all ones, in this order:
// uncompressed size, compressed size, local header offset (8 bytes each).
namespace zip64_extra {
inline constexpr std::uint16_t kTag = 0x0001;
inline constexpr std::uint32_t kHeaderSize = 4;  // tag and data size, u16 each
inline constexpr std::uint32_t kValueSize = 8;
inline constexpr std::uint32_t kLocalSize = kHeaderSize + 2 * kValueSize;
}  // namespace zip64_extra

// A 32-bit size or offset field, or a 16-bit count, holding all ones: the value is in a
// ZIP64 record. A value that equals all ones is therefore described there too.
inline constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kZip64Marker16 = 0xFFFF;

// The largest fixed part of any record.
inline constexpr std::uint32_t kLargestFixedRecord = zip64_end_record::kSize;

// Every signature starts with the same byte; the kinds tell the records apart.
static_assert((local_header::kSignature & 0xFF) == kSignatureFirstByte &&
              (data_descriptor::kSignature & 0xFF) == kSignatureFirstByte &&
              (central_header::kSignature & 0xFF) == kSignatureFirstByte &&
              (end_record::kSignature & 0xFF) == kSignatureFirstByte &&
              (zip64_end_record::kSignature & 0xFF) == kSignatureFirstByte &&
              (zip64_locator::kSignature & 0xFF) == kSignatureFirstByte);
static_assert(kLargestFixedRecord >= local_header::kSize &&
              kLargestFixedRecord >= data_descriptor::kSize &&
              kLargestFixedRecord >= central_header::kSize &&
              kLargestFixedRecord >= end_record::kSize &&
              kLargestFixedRecord >= zip64_locator::kSize);

}  // namespace zipformat
