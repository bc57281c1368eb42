// The archive records (local header, data descriptor, central header, end record, and the
// ZIP64 records for values past their 32-bit or 16-bit fields), the extended-timestamp extra
// field, and CentralEntry, the per-entry record they are filled from. Every multi-byte field
// is little-endian.
//
// An encrypted entry carries its cipher's extra field (entry_cipher.h), if the kind has one,
// in both headers after the timestamp.
//
// Which values go into ZIP64 records is the plan's (zip64_plan.h): an entry's records carry
// what its `zip64` says, and the end records what their EndPlan says.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zipformat/record_layout.h"
#include "zipwriter/entry_cipher.h"
#include "zipwriter/metadata.h"
#include "zipwriter/zip64_plan.h"

namespace zipwriter {

inline constexpr std::size_t kMaxNameInput = 1023;  // bytes taken from a caller's name
inline constexpr std::size_t kMaxStoredName = kMaxNameInput + 1;  // plus a folder slash

// A caller's entry name as the archive stores it, terminated, with room for a folder's
// slash: cut to kMaxNameInput bytes, backslashes made slashes (also the second byte of a
// double-byte character; stored names must use '/'). Only the name and its terminator are
// written: the bytes past them are left as they were, so a buffer reused for every add costs
// no clearing.
struct StoredName {
  std::array<char, kMaxStoredName + 1> bytes;  // the name, then its terminator
  std::size_t length = 0;                      // bytes of the name, without the terminator
  StoredName() = default;
  explicit StoredName(const char* name) { Assign(name); }
  void Assign(const char* name) {
    length = strnlen(name, kMaxNameInput);
    std::memcpy(bytes.data(), name, length);
    std::replace(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), '\\', '/');
    bytes[length] = '\0';
  }
  // Ends the name with a slash unless it ends with one already (a folder's name).
  void EndWithSlash() {
    if (length == 0 || bytes[length - 1] != '/') bytes[length++] = '/';
    bytes[length] = '\0';
  }
  const char* data() const { return bytes.data(); }
};

// Fixed sizes of the four records, from their one layout.
inline constexpr std::uint32_t kLocalHeaderSize = zipformat::local_header::kSize;
inline constexpr std::uint32_t kDataDescriptorSize = zipformat::data_descriptor::kSize;
inline constexpr std::uint32_t kCentralHeaderSize = zipformat::central_header::kSize;
inline constexpr std::uint32_t kEndRecordSize = zipformat::end_record::kSize;
inline constexpr std::uint32_t kLocalExtraSize = 17;
inline constexpr std::uint32_t kCentralExtraSize = 9;

// Format version 2.3 in the low byte, the host in the high byte: 11, or 3 (Unix) under
// Unix attributes, whose modes readers then apply (zipformat::kHostUnix).
inline constexpr std::uint16_t kVersionMadeBy = 0x0B17;
inline constexpr std::uint16_t kUnixVersionMadeBy =
    (std::uint16_t{zipformat::kHostUnix} << 8) | (kVersionMadeBy & 0xFF);

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDescriptor = 0x0008;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

// Result of a record writer whose name, extra field or comment was written short.
inline constexpr int kRecordShort = 10;

struct CentralEntry {
  std::uint16_t version_made_by = kVersionMadeBy;
  std::uint16_t version_needed = kVersionNeeded;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  DosDateTime dos_time = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t name_length = 0;
  std::uint32_t local_extra_length = kLocalExtraSize;
  std::uint32_t central_extra_length = kCentralExtraSize;
  std::uint32_t comment_length = 0;
  std::uint16_t disk_start = 0;
  std::uint16_t internal_attributes = 0;
  std::uint16_t local_flags = 0;
  AttributeWord external_attributes = 0;
  std::uint64_t local_offset = 0;
  EntryZip64 zip64;  // the values its records carry in ZIP64, as the plan decided
  // The cipher's extra field, in both headers after the timestamp; none when 0 bytes long.
  std::array<std::uint8_t, kMaxCipherExtra> cipher_extra{};
  std::uint32_t cipher_extra_length = 0;
  std::array<std::uint8_t, kLocalExtraSize> local_extra{};
  std::array<std::uint8_t, kCentralExtraSize> central_extra{};
  // The stored name's name_length bytes (not terminated), which the record does not own:
  // while the entry is added, the writer's name buffer; once recorded, the directory's copy.
  const char* name = nullptr;
};

// The write function of the record writers: returns how many bytes the target took.
using RecordWriteFn = std::uint32_t (*)(void* context, const std::uint8_t* bytes,
                                        std::uint32_t count);

// Builds the extended timestamp extra field: the local form carries modification, access and
// change times; the central form is its first nine bytes with the size byte set to 5.
void MakeTimestampExtra(const EntryTimes& times, std::array<std::uint8_t, kLocalExtraSize>& local,
                        std::array<std::uint8_t, kCentralExtraSize>& central);

// Bytes of each record as the record writers emit it for `entry`, all of it: fixed part,
// name, extra fields and comment.
std::uint32_t LocalHeaderSize(const CentralEntry& entry);
std::uint32_t DataDescriptorSize(const CentralEntry& entry);
std::uint32_t CentralHeaderSize(const CentralEntry& entry);

// Each returns 0, or kRecordShort when a variable-length part was written short. The fixed
// fields go out one byte per call; their counts are not examined.
int WriteLocalHeader(const CentralEntry& entry, RecordWriteFn write, void* context);
int WriteDataDescriptor(const CentralEntry& entry, RecordWriteFn write, void* context);
int WriteCentralHeader(const CentralEntry& entry, RecordWriteFn write, void* context);
// Writes the end record, after the ZIP64 end record and its locator when the plan has them
// (end.size() bytes with an empty comment); the ZIP64 end record lies right after the
// directory, and has the host of `version_made_by`, the central headers' version.
int WriteEndRecord(const EndPlan& end, int comment_length, const std::uint8_t* comment,
                   RecordWriteFn write, void* context,
                   std::uint16_t version_made_by = kVersionMadeBy);

}  // namespace zipwriter
