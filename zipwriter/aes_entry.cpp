// AE-2 entry encryption over OpenSSL's libcrypto; see aes_entry.h.
//
// The counter mode: the counter blocks of a piece are written into the output buffer, the
// library's AES encrypts them there in one call (ECB, that is the block cipher applied to
// each block), and the plain bytes are XORed in. A piece that ends inside a block keeps the
// rest of that block's key stream for the next piece. Without ZIPWRITER_AES the library is
// not used, and every entry cipher fails to begin.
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
namespace {

bool FillFromSystem(void*, std::span<std::uint8_t> salt) {
  return FillWithEntropy(salt);
}

#if ZIPWRITER_AES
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
#endif

}  // namespace

SaltSource SystemSaltSource() {
  return {FillFromSystem, nullptr};
}

#if ZIPWRITER_AES

bool AesBuiltIn() {
  return true;
}

struct AesEntryCipher::Library {
  EVP_CIPHER_CTX* cipher = nullptr;  // AES of the entry's key, one block at a time
  EVP_MAC* hmac = nullptr;           // the HMAC algorithm, fetched once
  EVP_MAC_CTX* code = nullptr;       // HMAC-SHA1 of the entry's encrypted data; per entry
};

AesEntryCipher::~AesEntryCipher() {
  Clear();
  if (library_ != nullptr) {
    EVP_CIPHER_CTX_free(library_->cipher);
    EVP_MAC_free(library_->hmac);
    delete library_;
  }
}

bool AesEntryCipher::Begin(std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t> salt, std::uint32_t key_bits,
                           std::span<std::uint8_t, kAesVerifierSize> verifier) {
  Clear();
  if (library_ == nullptr) {
    library_ = new (std::nothrow) Library;
    if (library_ == nullptr) return false;
    library_->cipher = EVP_CIPHER_CTX_new();
    library_->hmac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  }
  if (library_->cipher == nullptr || library_->hmac == nullptr) return false;

  const EVP_CIPHER* aes = key_bits == 128   ? EVP_aes_128_ecb()
                          : key_bits == 192 ? EVP_aes_192_ecb()
                                            : EVP_aes_256_ecb();
  const std::uint32_t key_size = AesKeySize(key_bits);
  // The derived bytes: the AES key, the HMAC key, then the verification value.
  std::array<std::uint8_t, 2 * kAesMaxKeySize + kAesVerifierSize> derived{};
  const std::uint32_t derived_size = 2 * key_size + kAesVerifierSize;
  bool ok = PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()),
                                   static_cast<int>(password.size()), salt.data(),
                                   static_cast<int>(salt.size()), kAesKdfIterations,
                                   static_cast<int>(derived_size), derived.data()) == 1;
  ok = ok && EVP_EncryptInit_ex(library_->cipher, aes, nullptr, derived.data(), nullptr) == 1 &&
       EVP_CIPHER_CTX_set_padding(library_->cipher, 0) == 1;
  if (ok) {
    library_->code = EVP_MAC_CTX_new(library_->hmac);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    ok = library_->code != nullptr &&
         EVP_MAC_init(library_->code, derived.data() + key_size, key_size, params) == 1;
  }
  std::copy_n(derived.data() + 2 * key_size, kAesVerifierSize, verifier.data());
  SecureClear(derived.data(), derived.size());
  if (!ok) {
    Clear();
    return false;
  }
  counter_low_ = 1;
  counter_high_ = 0;
  pending_used_ = kAesBlockSize;
  return true;
}

bool AesEntryCipher::KeyStream(std::uint8_t* blocks, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    PutCounter(blocks + i * kAesBlockSize, counter_low_, counter_high_);
    if (++counter_low_ == 0) ++counter_high_;
  }
  // ECB in place over whole blocks: the library allows the output to be the input.
  int written = 0;
  return EVP_EncryptUpdate(library_->cipher, blocks, &written, blocks,
                           static_cast<int>(count * kAesBlockSize)) == 1 &&
         static_cast<std::size_t>(written) == count * kAesBlockSize;
}

bool AesEntryCipher::Encrypt(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  if (library_ == nullptr || library_->code == nullptr) return false;
  const std::size_t n = plain.size();
  std::size_t at = 0;
  // The rest of a block begun by the piece before.
  while (at < n && pending_used_ < kAesBlockSize) {
    out[at] = plain[at] ^ pending_[pending_used_++];
    ++at;
  }
  // Whole blocks, key stream made straight in the output.
  while (n - at >= kAesBlockSize) {
    const std::size_t blocks = std::min((n - at) / kAesBlockSize, kBlocksPerCall);
    const std::size_t bytes = blocks * kAesBlockSize;
    if (!KeyStream(out.data() + at, blocks)) return false;
    for (std::size_t i = 0; i < bytes; ++i)
      out[at + i] ^= plain[at + i];
    at += bytes;
  }
  // A last part block: its key stream is kept for the next piece.
  if (at < n) {
    if (!KeyStream(pending_.data(), 1)) return false;
    pending_used_ = 0;
    while (at < n) {
      out[at] = plain[at] ^ pending_[pending_used_++];
      ++at;
    }
  }
  return n == 0 || EVP_MAC_update(library_->code, out.data(), n) == 1;
}

bool AesEntryCipher::Finish(std::span<std::uint8_t, kAesCodeSize> code) {
  bool ok = library_ != nullptr && library_->code != nullptr;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
  std::size_t full_size = 0;
  ok = ok && EVP_MAC_final(library_->code, full.data(), &full_size, full.size()) == 1 &&
       full_size >= kAesCodeSize;
  if (ok) std::copy_n(full.data(), kAesCodeSize, code.data());
  SecureClear(full.data(), full.size());
  Clear();
  return ok;
}

void AesEntryCipher::Clear() {
  // Resetting the cipher context and freeing the HMAC context wipe the keys they hold.
  if (library_ != nullptr) {
    if (library_->cipher != nullptr) EVP_CIPHER_CTX_reset(library_->cipher);
    EVP_MAC_CTX_free(library_->code);
    library_->code = nullptr;
  }
  SecureClear(pending_.data(), pending_.size());
  pending_used_ = kAesBlockSize;
  counter_low_ = 0;
  counter_high_ = 0;
}

#else  // built without AES

bool AesBuiltIn() {
  return false;
}

struct AesEntryCipher::Library {};

AesEntryCipher::~AesEntryCipher() = default;

bool AesEntryCipher::Begin(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                           std::uint32_t, std::span<std::uint8_t, kAesVerifierSize>) {
  return false;
}

bool AesEntryCipher::KeyStream(std::uint8_t*, std::size_t) {
  return false;
}

bool AesEntryCipher::Encrypt(std::span<const std::uint8_t>, std::span<std::uint8_t>) {
  return false;
}

bool AesEntryCipher::Finish(std::span<std::uint8_t, kAesCodeSize>) {
  return false;
}

void AesEntryCipher::Clear() {}

#endif

}  // namespace zipwriter
