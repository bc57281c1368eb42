// The encryption of one entry's data, with either of the writer's two kinds of cipher: the
// traditional zip cipher (cipher.h) and AES in the AE-2 format (aes_entry.h). Both have the
// one shape the add pipeline drives: what the kind puts into the entry's headers, the bytes
// it puts before the data, the data encrypted as it comes, the bytes after it, and how many
// bytes each adds.
//
// Failures have one code per cause, whatever the kind (zip_writer.h tells callers):
//   ReadError  the system gave no random bytes where the kind needs them (AES's salt);
//   NoMemory   the cipher's library failed: deriving the keys, encrypting or making the
//              code (a failed allocation is how it fails when given valid arguments).
// The traditional cipher needs no library and draws its header's bytes from a generator
// that is always there, so it never fails.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "zipwriter/zip_writer.h"

namespace zipwriter {

// Most bytes a kind adds to each header as its extra field, and after the data.
inline constexpr std::uint32_t kMaxCipherExtra = 11;
inline constexpr std::uint32_t kMaxCipherTrailer = 10;

// What a kind of cipher makes of an entry's header fields.
struct CipherFields {
  std::uint16_t method;         // the method both headers give
  std::uint16_t least_version;  // the version needed to extract, 0 for no more than the format's
  bool stores_crc;              // the headers and descriptor carry the CRC (else 0)
  std::array<std::uint8_t, kMaxCipherExtra> extra;  // the kind's extra field, after the others
  std::uint32_t extra_length;                       // bytes of `extra` used
};

// One entry at a time: Begin, then Encrypt for as many pieces as the data comes in, then
// Finish (or Clear, for an entry that failed).
class EntryCipher {
 public:
  virtual ~EntryCipher() = default;

  // The header fields of an entry whose data is compressed with `method`.
  virtual CipherFields Fields(std::uint16_t method) const = 0;
  // Bytes before the data (header()) and after it (Finish).
  virtual std::uint32_t header_size() const = 0;
  virtual std::uint32_t trailer_size() const = 0;
  std::uint32_t overhead() const { return header_size() + trailer_size(); }

  // Sets up the entry's keys from the password and lays out the bytes that go before its
  // data. `check_byte` is what the traditional header ends with (the high byte of the
  // MS-DOS time); AES has no such byte.
  virtual ZipResult Begin(std::span<const std::uint8_t> password, std::uint8_t check_byte) = 0;
  // The bytes before the data, as they go into the archive; valid until Finish or Clear.
  virtual std::span<const std::uint8_t> header() const = 0;
  // Encrypts `plain` into `out`, of the same size and not overlapping it.
  virtual ZipResult Encrypt(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) = 0;
  // Puts the bytes after the data into `trailer` (trailer_size() of them) and forgets the
  // entry's keys.
  virtual ZipResult Finish(std::span<std::uint8_t> trailer) = 0;
  // Forgets the entry's keys without a trailer.
  virtual void Clear() = 0;
};

}  // namespace zipwriter
