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

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zipwriter {

// The compression method of an AES-encrypted entry; its real method is in the AES extra field.
inline constexpr std::uint16_t kMethodAes = 99;
// Version needed to extract an AES-encrypted entry, as the common readers write and accept.
inline constexpr std::uint16_t kVersionNeededAes = 51;

// The AES extra field (tag 0x9901): vendor version, vendor id "AE", strength, real method.
namespace aes_extra {
inline constexpr std::uint16_t kTag = 0x9901;
inline constexpr std::uint16_t kDataSize = 7;
inline constexpr std::uint32_t kSize = 4 + kDataSize;  // tag and data size, u16 each, then data
inline constexpr std::uint16_t kVendorVersion = 2;     // AE-2: the CRC-32 is stored as 0
inline constexpr std::uint16_t kVendorId = 0x4541;     // the bytes 'A', 'E'
}  // namespace aes_extra

inline constexpr std::uint32_t kAesVerifierSize = 2;
inline constexpr std::uint32_t kAesCodeSize = 10;  // HMAC-SHA1 cut to its first 10 bytes
inline constexpr std::uint32_t kAesMaxSaltSize = 16;
inline constexpr std::uint32_t kAesMaxKeySize = 32;
inline constexpr std::uint32_t kAesBlockSize = 16;
inline constexpr std::uint32_t kAesKdfIterations = 1000;

// 128, 192 and 256 bits are the format's key sizes.
constexpr bool AesKeyBitsValid(std::uint32_t bits) {
  return bits == 128 || bits == 192 || bits == 256;
}
constexpr std::uint32_t AesKeySize(std::uint32_t bits) {
  return bits / 8;
}
// The salt is half as long as the key.
constexpr std::uint32_t AesSaltSize(std::uint32_t bits) {
  return bits / 16;
}
// The strength byte of the extra field: 1, 2 and 3 for 128, 192 and 256 bits.
constexpr std::uint8_t AesStrength(std::uint32_t bits) {
  return static_cast<std::uint8_t>(bits / 64 - 1);
}
// Bytes the encryption adds to an entry's data: salt, verification value and code.
constexpr std::uint32_t AesOverhead(std::uint32_t bits) {
  return AesSaltSize(bits) + kAesVerifierSize + kAesCodeSize;
}

// True when the library was built with AES (ZIPWRITER_AES); without it no entry can be
// encrypted with AES.
bool AesBuiltIn();

// Where an entry's salt comes from: fills the span, false when it cannot. The writer takes
// it from the system's entropy source; tests put fixed salts in.
struct SaltSource {
  bool (*fill)(void* context, std::span<std::uint8_t> salt);
  void* context;
};
// The system's entropy source.
SaltSource SystemSaltSource();

// The keys and running state of the entry being encrypted. One entry at a time: Begin sets
// it up, Encrypt takes the data in as many pieces as it comes, Finish gives the code and
// forgets the keys. The library's contexts are made on the first entry and kept.
class AesEntryCipher {
 public:
  AesEntryCipher() = default;
  AesEntryCipher(const AesEntryCipher&) = delete;
  AesEntryCipher& operator=(const AesEntryCipher&) = delete;
  ~AesEntryCipher();

  // Derives the AES key, the HMAC key and the verification value from the password and
  // the salt, sets the counter to 1 and starts the code. False when the library fails.
  bool Begin(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
             std::uint32_t key_bits, std::span<std::uint8_t, kAesVerifierSize> verifier);
  // Encrypts `plain` into `out` (of the same size, not overlapping it) and adds the
  // encrypted bytes to the code. False when the library fails.
  bool Encrypt(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
  // The code over everything encrypted since Begin; then forgets the entry's keys.
  bool Finish(std::span<std::uint8_t, kAesCodeSize> code);
  // Forgets the entry's keys without a code (after a failed entry).
  void Clear();

 private:
  struct Library;  // the library's contexts

  // Encrypts the next counter blocks into `blocks` (whole blocks) and steps the counter.
  bool KeyStream(std::uint8_t* blocks, std::size_t count);

  Library* library_ = nullptr;      // made on the first Begin, freed with the object
  std::uint64_t counter_low_ = 0;   // the little-endian 128-bit counter of the next block: low
  std::uint64_t counter_high_ = 0;  // and high half
  std::array<std::uint8_t, kAesBlockSize> pending_{};  // key stream of a block begun before
  std::uint32_t pending_used_ = kAesBlockSize;         // bytes of pending_ used; all when none left
};

}  // namespace zipwriter
