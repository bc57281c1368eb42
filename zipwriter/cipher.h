// The traditional zip cipher: three 32-bit keys updated with every plain byte, a keystream
// byte drawn from the third key, and the 12-byte header that precedes an encrypted entry;
// and the cipher as one of the two kinds of entry cipher (entry_cipher.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zipwriter/entry_cipher.h"

namespace zipwriter {

using CipherKeys = std::array<std::uint32_t, 3>;

inline constexpr std::size_t kEncryptionHeaderSize = 12;
using EncryptionHeader = std::array<std::uint8_t, kEncryptionHeaderSize>;

// Sets the keys to their initial values and feeds every password byte (no terminator).
void InitKeys(CipherKeys& keys, std::span<const std::uint8_t> password);

// Encrypts in place, in order, carrying the keys along.
void EncryptBytes(CipherKeys& keys, std::span<std::uint8_t> bytes);

// Decrypts in place; the counterpart used to check what was written.
void DecryptBytes(CipherKeys& keys, std::span<std::uint8_t> bytes);

// Draws one value of 0..32767 from the calling thread's generator, which is seeded from the
// operating system's entropy source on the thread's first draw.
std::uint32_t NextHeaderRandom();

// Seeds the calling thread's generator with a fixed value, so that the headers it makes from
// then on repeat (tests compare archives written after the same seed).
void SeedHeaderRandom(std::uint32_t seed);

// Makes the plain header: eleven random bytes (bits 7..14 of a generator value each) and the
// check byte last. Twelve values are drawn; the twelfth is replaced by the check byte.
EncryptionHeader MakeEncryptionHeader(std::uint8_t check_byte);

// Overwrites memory that held secrets in a way the compiler may not drop.
void SecureClear(void* bytes, std::size_t count);

// An entry encrypted with the traditional cipher: the encrypted 12-byte header before the
// data, nothing after it, the method and CRC as they are. It never fails.
class TraditionalCipher final : public EntryCipher {
 public:
  ~TraditionalCipher() override { Clear(); }
  CipherFields Fields(std::uint16_t method) const override { return {method, 0, true, {}, 0}; }
  std::uint32_t header_size() const override { return kEncryptionHeaderSize; }
  std::uint32_t trailer_size() const override { return 0; }
  ZipResult Begin(std::span<const std::uint8_t> password, std::uint8_t check_byte) override;
  std::span<const std::uint8_t> header() const override { return header_; }
  ZipResult Encrypt(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) override;
  ZipResult Finish(std::span<std::uint8_t>) override {
    Clear();
    return ZipResult::Success;
  }
  void Clear() override;

 private:
  CipherKeys keys_{};          // set up anew for every entry, carried along its data
  EncryptionHeader header_{};  // the entry's header, encrypted
};

}  // namespace zipwriter
