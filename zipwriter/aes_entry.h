// AES encryption of one entry's data in the AE-2 format: keys derived from the password and
// a random salt per entry, the data encrypted in counter mode, and a 10-byte authentication
// code over the encrypted data.
//
// An encrypted entry's data is, in order: the salt (half the key's length), the 2-byte
// password verification value, the encrypted data, and the code. AE-2 stores 0 for the
// CRC-32: the CRC of a small entry would tell much about its content. The primitives (AES,
// HMAC-SHA1 and the PBKDF2 key derivation) come from OpenSSL's libcrypto; the counter mode
// is built here, because the format's counter is a little-endian 128-bit number starting at
// 1, which is not the big-endian counter of the library's own CTR mode.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "zipwriter/entry_cipher.h"

namespace zipwriter {

// 128, 192 and 256 bits are the format's key sizes.
constexpr bool AesKeyBitsValid(std::uint32_t bits) {
  return bits == 128 || bits == 192 || bits == 256;
}

// True when the library was built with AES (ZIPWRITER_AES); without it no entry can be
// encrypted with AES.
bool AesBuiltIn();

// Where an entry's salt comes from: fills the span, false when it cannot. Without a fill
// function the salt comes from the system's entropy source; tests put fixed salts in.
struct SaltSource {
  bool (*fill)(void* context, std::span<std::uint8_t> salt);
  void* context;
};

// The AES kind of entry cipher (entry_cipher.h) with keys of `key_bits` bits (valid ones
// only): the salt and verification value before the data, the code after it, method 99 with
// the real method in the AES extra field, the CRC stored as 0. The library's contexts are
// made on the first entry and kept. Null when memory cannot be had or without AES built in.
std::unique_ptr<EntryCipher> MakeAesCipher(std::uint32_t key_bits, SaltSource salts);

}  // namespace zipwriter
