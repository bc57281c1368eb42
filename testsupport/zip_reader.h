// An independent zip reader for checking what the writer produced. It shares no code with
// the writer, so an error there cannot hide behind the same error here: it finds the end
// record (and the ZIP64 end record through its locator), walks the central directory, reads
// local headers, ZIP64 extra fields and data descriptors, decrypts with its own
// traditional-cipher code or, for AES (AE-2) entries, with its own counter mode over
// OpenSSL's AES, PBKDF2 and HMAC-SHA1, and inflates through zlib.
//
// Two levels: ParseArchive / ParseLocal return the records field by field for tests that
// look at them; ReadArchive checks the whole archive for consistency and returns every
// entry's plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "testsupport/bytes.h"

namespace testsupport {

// Little-endian fields; throw std::out_of_range past the end of `b`.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at);
std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at);

// Sizes and offsets are the values the records describe: taken from the ZIP64 extra field
// where the 32-bit field holds all ones and the extra field holds the value.
struct LocalRecord {
  std::uint16_t version_needed, flags, method, time, date;
  std::uint32_t crc;
  std::uint64_t compressed_size, uncompressed_size;
  bool zip64;  // a ZIP64 extra field with both sizes, and both 32-bit fields all ones
  std::string name;
  Bytes extra;
  std::size_t data_offset;  // offset of the entry data in the archive bytes
};

struct CentralRecord {
  std::uint16_t made_by, version_needed, flags, method, time, date;
  std::uint32_t crc;
  std::uint64_t compressed_size, uncompressed_size;
  std::uint16_t comment_length, disk_start, internal_attributes;
  std::uint32_t external_attributes;
  std::uint64_t local_offset;
  std::uint32_t zip64_values;  // values taken from a ZIP64 extra field (0 to 3)
  std::string name;
  Bytes extra;
};

struct ParsedArchive {
  bool ok = false;     // every record found and the directory ends at the end record
  bool zip64 = false;  // a ZIP64 end record and locator came before the end record
  std::uint64_t entries_on_disk = 0, entries_total = 0;
  std::uint64_t directory_size = 0, directory_offset = 0;
  std::vector<CentralRecord> entries;  // as far as they could be read
};

// Reads the end record at the very end (and the ZIP64 end record its locator points to) and
// the central directory they point to. Offsets are positions in `bytes`, so an archive
// written to a stream that did not start at 0 is parsed from the whole stream's bytes.
ParsedArchive ParseArchive(std::span<const std::uint8_t> bytes);
// The local header at `offset`; throws std::runtime_error when there is none or it runs
// past the end.
LocalRecord ParseLocal(std::span<const std::uint8_t> bytes, std::size_t offset);
// The stored data of an entry (after any encryption header, still encrypted if it was).
Bytes EntryBytes(std::span<const std::uint8_t> archive, const CentralRecord& entry);

// The traditional cipher's decryption of `in` (the 12-byte header included) under
// `password`.
Bytes Decrypt(std::span<const std::uint8_t> in, const std::string& password);

// The AES (AE-2) decryption of an entry's stored data: salt, verification value, encrypted
// data and authentication code, for keys of `key_bits` bits. Fails with a reason in `why`
// for a wrong password (the verification value) or altered data (the code).
bool DecryptAes(std::span<const std::uint8_t> in, const std::string& password,
                std::uint32_t key_bits, Bytes& plain, std::string& why);

struct ReadEntry {
  std::string name;
  std::uint8_t aes_strength = 0;  // 1 to 3 for an AES entry (method then holds the real one)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  Bytes data;  // decrypted and inflated
};

// Reads and checks every entry of `archive`: end record fields (and the ZIP64 end record and
// locator, which must be there exactly when a field of the end record cannot hold its value,
// and then hold all ones in that field), the directory ending at the end records, each local
// header agreeing with its central header (or its data descriptor, when flagged), ZIP64
// extra fields used only for values that need them, version needed 45 with them, the
// cipher's check byte, the inflated size and zlib's CRC. An AES entry must carry the same AE-2
// extra field in both headers, CRC 0 everywhere, version needed 51, and its verification
// value and authentication code must hold.
// `password` is used for entries flagged as encrypted; deflated entries larger than
// `largest_entry` are refused. On failure returns false with a reason in `why`. `archive`
// may start with bytes that belong to no record (a stream target that did not start at
// offset 0): the end record is taken from the last 22 bytes, and every offset is absolute.
bool ReadArchive(std::span<const std::uint8_t> archive, const std::string& password,
                 std::vector<ReadEntry>& entries, std::string& why,
                 std::uint32_t largest_entry = 64u << 20);

}  // namespace testsupport
