// AE-2 entry encryption over OpenSSL's libcrypto; see aes_entry.h.
//
// The counter mode: the counter blocks of a piece are written into the output buffer, the
// library's AES encrypts them there in one call (ECB, that is the block cipher applied to
// each block), and the plain bytes are XORed in. A piece that ends inside a block keeps the
// rest of that block's key stream for the next piece. Without ZIPWRITER_AES the library is
// not used, and no AES cipher is made.
#include "zipwriter/aes_entry.h"

#include <algorithm>
#include <new>

#include "zipwriter/cipher.h"
#include "zipwriter/platform_random.h"

#if ZIPWRITER_AES
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

namespace zipwriter {

#if ZIPWRITER_AES

namespace {

// The compression method of an AES-encrypted entry; its real method is in the AES extra field.
constexpr std::uint16_t kMethodAes = 99;
// Version needed to extract an AES-encrypted entry, as the common readers write and accept.
constexpr std::uint16_t kVersionNeededAes = 51;

// The AES extra field (tag 0x9901): vendor version, vendor id "AE", strength, real method.
namespace aes_extra {
constexpr std::uint16_t kTag = 0x9901;
constexpr std::uint16_t kDataSize = 7;
constexpr std::uint32_t kSize = 4 + kDataSize;  // tag and data size, u16 each, then data
constexpr std::uint16_t kVendorVersion = 2;     // AE-2: the CRC-32 is stored as 0
constexpr std::uint16_t kVendorId = 0x4541;     // the bytes 'A', 'E'
}  // namespace aes_extra
static_assert(aes_extra::kSize <= kMaxCipherExtra);

constexpr std::uint32_t kVerifierSize = 2;
constexpr std::uint32_t kCodeSize = 10;  // HMAC-SHA1 cut to its first 10 bytes
static_assert(kCodeSize <= kMaxCipherTrailer);
constexpr std::uint32_t kMaxSaltSize = 16;
constexpr std::uint32_t kMaxKeySize = 32;
constexpr std::uint32_t kBlockSize = 16;
constexpr std::uint32_t kKdfIterations = 1000;

// Blocks of key stream made per call to the library: 16 KiB, the size of most pieces, which
// stays in the cache between the encryption and the XOR.
constexpr std::size_t kBlocksPerCall = 1024;

// Stores the 128-bit counter as the format wants it: little-endian, low half first.
void PutCounter(std::uint8_t* at, std::uint64_t low, std::uint64_t high) {
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<std::uint8_t>(low >> (8 * i));
    at[8 + i] = static_cast<std::uint8_t>(high >> (8 * i));
  }
}

// The keys and running state of the entry being encrypted, and the library's contexts,
// made on the first entry and kept.
class AesCipher final : public EntryCipher {
 public:
  AesCipher(std::uint32_t key_bits, SaltSource salts) : key_bits_(key_bits), salts_(salts) {}
  ~AesCipher() override;

  CipherFields Fields(std::uint16_t method) const override;
  // The salt is half as long as the key; the verification value follows it.
  std::uint32_t header_size() const override { return key_bits_ / 16 + kVerifierSize; }
  std::uint32_t trailer_size() const override { return kCodeSize; }
  // Draws the salt, derives the AES key, the HMAC key and the verification value from the
  // password and the salt, sets the counter to 1 and starts the code.
  ZipResult Begin(std::span<const std::uint8_t> password, std::uint8_t check_byte) override;
  std::span<const std::uint8_t> header() const override {
    return std::span(header_).first(header_size());
  }
  // Encrypts and adds the encrypted bytes to the code.
  ZipResult Encrypt(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) override;
  // The code over everything encrypted since Begin.
  ZipResult Finish(std::span<std::uint8_t> trailer) override;
  void Clear() override;

 private:
  // Encrypts the next counter blocks into `blocks` (whole blocks) and steps the counter.
  bool KeyStream(std::uint8_t* blocks, std::size_t count);

  const std::uint32_t key_bits_;      // 128, 192 or 256
  const SaltSource salts_;            // where salts come from; the system's without a fill
  EVP_CIPHER_CTX* cipher_ = nullptr;  // AES of the entry's key, one block at a time
  EVP_MAC* hmac_ = nullptr;           // the HMAC algorithm, fetched once
  EVP_MAC_CTX* code_ = nullptr;       // HMAC-SHA1 of the entry's encrypted data; per entry
  std::uint64_t counter_low_ = 0;     // the little-endian 128-bit counter of the next block: low
  std::uint64_t counter_high_ = 0;    // and high half
  std::array<std::uint8_t, kMaxSaltSize + kVerifierSize> header_{};  // salt, verification value
  std::array<std::uint8_t, kBlockSize> pending_{};  // key stream of a block begun before
  std::uint32_t pending_used_ = kBlockSize;         // bytes of pending_ used; all when none left
};

AesCipher::~AesCipher() {
  Clear();
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_free(hmac_);
}

CipherFields AesCipher::Fields(std::uint16_t method) const {
  CipherFields f{kMethodAes, kVersionNeededAes, false, {}, aes_extra::kSize};
  const std::uint8_t strength = static_cast<std::uint8_t>(key_bits_ / 64 - 1);  // 1, 2, 3
  const std::uint16_t values[] = {aes_extra::kTag, aes_extra::kDataSize, aes_extra::kVendorVersion,
                                  aes_extra::kVendorId};
  std::size_t at = 0;
  for (const std::uint16_t v : values) {
    f.extra[at++] = static_cast<std::uint8_t>(v);
    f.extra[at++] = static_cast<std::uint8_t>(v >> 8);
  }
  f.extra[at++] = strength;
  f.extra[at++] = static_cast<std::uint8_t>(method);
  f.extra[at++] = static_cast<std::uint8_t>(method >> 8);
  return f;
}

ZipResult AesCipher::Begin(std::span<const std::uint8_t> password, std::uint8_t) {
  Clear();
  const std::uint32_t key_size = key_bits_ / 8;
  const std::span<std::uint8_t> salt = std::span(header_).first(key_bits_ / 16);
  const bool salted =
      salts_.fill != nullptr ? salts_.fill(salts_.context, salt) : FillWithEntropy(salt);
  if (!salted) return ZipResult::ReadError;
  if (cipher_ == nullptr) cipher_ = EVP_CIPHER_CTX_new();
  if (hmac_ == nullptr) hmac_ = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (cipher_ == nullptr || hmac_ == nullptr) return ZipResult::NoMemory;

  const EVP_CIPHER* aes = key_bits_ == 128   ? EVP_aes_128_ecb()
                          : key_bits_ == 192 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
  // The derived bytes: the AES key, the HMAC key, then the verification value.
  std::array<std::uint8_t, 2 * kMaxKeySize + kVerifierSize> derived{};
  const std::uint32_t derived_size = 2 * key_size + kVerifierSize;
  bool ok = PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()),
                                   static_cast<int>(password.size()), salt.data(),
                                   static_cast<int>(salt.size()), kKdfIterations,
                                   static_cast<int>(derived_size), derived.data()) == 1;
  ok = ok && EVP_EncryptInit_ex(cipher_, aes, nullptr, derived.data(), nullptr) == 1 &&
       EVP_CIPHER_CTX_set_padding(cipher_, 0) == 1;
  if (ok) {
    code_ = EVP_MAC_CTX_new(hmac_);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    ok = code_ != nullptr && EVP_MAC_init(code_, derived.data() + key_size, key_size, params) == 1;
  }
  std::copy_n(derived.data() + 2 * key_size, kVerifierSize, salt.end());
  SecureClear(derived.data(), derived.size());
  if (!ok) {
    Clear();
    return ZipResult::NoMemory;
  }
  counter_low_ = 1;
  counter_high_ = 0;
  pending_used_ = kBlockSize;
  return ZipResult::Success;
}

bool AesCipher::KeyStream(std::uint8_t* blocks, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    PutCounter(blocks + i * kBlockSize, counter_low_, counter_high_);
    if (++counter_low_ == 0) ++counter_high_;
  }
  // ECB in place over whole blocks: the library allows the output to be the input.
  int written = 0;
  return EVP_EncryptUpdate(cipher_, blocks, &written, blocks,
                           static_cast<int>(count * kBlockSize)) == 1 &&
         static_cast<std::size_t>(written) == count * kBlockSize;
}

ZipResult AesCipher::Encrypt(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  if (code_ == nullptr) return ZipResult::NoMemory;
  const std::size_t n = plain.size();
  std::size_t at = 0;
  // The rest of a block begun by the piece before.
  while (at < n && pending_used_ < kBlockSize) {
    out[at] = plain[at] ^ pending_[pending_used_++];
    ++at;
  }
  // Whole blocks, key stream made straight in the output.
  while (n - at >= kBlockSize) {
    const std::size_t blocks = std::min((n - at) / kBlockSize, kBlocksPerCall);
    const std::size_t bytes = blocks * kBlockSize;
    if (!KeyStream(out.data() + at, blocks)) return ZipResult::NoMemory;
    for (std::size_t i = 0; i < bytes; ++i)
      out[at + i] ^= plain[at + i];
    at += bytes;
  }
  // A last part block: its key stream is kept for the next piece.
  if (at < n) {
    if (!KeyStream(pending_.data(), 1)) return ZipResult::NoMemory;
    pending_used_ = 0;
    while (at < n) {
      out[at] = plain[at] ^ pending_[pending_used_++];
      ++at;
    }
  }
  const bool coded = n == 0 || EVP_MAC_update(code_, out.data(), n) == 1;
  return coded ? ZipResult::Success : ZipResult::NoMemory;
}

ZipResult AesCipher::Finish(std::span<std::uint8_t> trailer) {
  bool ok = code_ != nullptr && trailer.size() == kCodeSize;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
  std::size_t full_size = 0;
  ok = ok && EVP_MAC_final(code_, full.data(), &full_size, full.size()) == 1 &&
       full_size >= kCodeSize;
  if (ok) std::copy_n(full.data(), kCodeSize, trailer.data());
  SecureClear(full.data(), full.size());
  Clear();
  return ok ? ZipResult::Success : ZipResult::NoMemory;
}

void AesCipher::Clear() {
  // Resetting the cipher context and freeing the HMAC context wipe the keys they hold.
  if (cipher_ != nullptr) EVP_CIPHER_CTX_reset(cipher_);
  EVP_MAC_CTX_free(code_);
  code_ = nullptr;
  SecureClear(header_.data(), header_.size());
  SecureClear(pending_.data(), pending_.size());
  pending_used_ = kBlockSize;
  counter_low_ = 0;
  counter_high_ = 0;
}

}  // namespace

bool AesBuiltIn() {
  return true;
}

std::unique_ptr<EntryCipher> MakeAesCipher(std::uint32_t key_bits, SaltSource salts) {
  return std::unique_ptr<EntryCipher>(new (std::nothrow) AesCipher(key_bits, salts));
}

#else  // built without AES

bool AesBuiltIn() {
  return false;
}

std::unique_ptr<EntryCipher> MakeAesCipher(std::uint32_t, SaltSource) {
  return nullptr;
}

#endif

}  // namespace zipwriter
