// Traditional zip cipher and the header random source.
//
// The key update advances the first and third keys by one plain CRC table step (no
// complement) and the second by a linear congruential step; the keystream byte comes from
// the low half of the third key. The header's random bytes come from a Mersenne twister
// seeded from the system's entropy source, so two runs started in the same second still
// differ. Each thread has a generator of its own, so that writers on different threads share
// no state and need no lock.
#include "zipwriter/cipher.h"

#include <algorithm>
#include <random>

#include "zipwriter/crc32.h"
#include "zipwriter/platform_random.h"

namespace zipwriter {
namespace {

constexpr CipherKeys kInitialKeys = {0x12345678u, 0x23456789u, 0x34567890u};
constexpr std::uint32_t kKeyMultiplier = 134775813u;

inline void UpdateKeys(CipherKeys& keys, std::uint8_t plain) {
  keys[0] = CrcStep(keys[0], plain);
  keys[1] = (keys[1] + (keys[0] & 0xFF)) * kKeyMultiplier + 1;
  keys[2] = CrcStep(keys[2], static_cast<std::uint8_t>(keys[1] >> 24));
}

inline std::uint8_t KeystreamByte(const CipherKeys& keys) {
  const std::uint32_t t = (keys[2] & 0xFFFF) | 2;
  return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
}

// A seed sequence that fills the generator's state straight from the system's entropy source,
// with std::random_device as the fallback path. It allocates nothing and throws nothing.
struct EntropySeed {
  using result_type = std::uint32_t;
  template <typename It>
  void generate(It first, It last) {
    for (; first != last; ++first)
      *first = NextWord();
  }

 private:
  static std::uint32_t NextWord() {
    std::uint32_t word = 0;
    std::array<std::uint8_t, sizeof(word)> bytes{};
    if (FillWithEntropy(bytes)) {
      for (std::uint8_t b : bytes)
        word = (word << 8) | b;
      return word;
    }
    try {
      std::random_device device;
      return device();
    } catch (...) {
      return word;
    }
  }
};

}  // namespace

void InitKeys(CipherKeys& keys, std::span<const std::uint8_t> password) {
  keys = kInitialKeys;
  for (std::uint8_t b : password)
    UpdateKeys(keys, b);
}

void EncryptBytes(CipherKeys& keys, std::span<std::uint8_t> bytes) {
  for (std::uint8_t& b : bytes) {
    const std::uint8_t plain = b;
    b = plain ^ KeystreamByte(keys);  // the keystream byte is taken before the update
    UpdateKeys(keys, plain);
  }
}

void DecryptBytes(CipherKeys& keys, std::span<std::uint8_t> bytes) {
  for (std::uint8_t& b : bytes) {
    b ^= KeystreamByte(keys);
    UpdateKeys(keys, b);
  }
}

namespace {

// The calling thread's generator, seeded on the thread's first draw.
std::mt19937& HeaderGenerator() {
  thread_local std::mt19937 generator = [] {
    EntropySeed seed;
    return std::mt19937(seed);
  }();
  return generator;
}

}  // namespace

std::uint32_t NextHeaderRandom() {
  return HeaderGenerator()() >> 17;  // the top 15 bits: 0..32767
}

void SeedHeaderRandom(std::uint32_t seed) {
  HeaderGenerator().seed(seed);
}

EncryptionHeader MakeEncryptionHeader(std::uint8_t check_byte) {
  EncryptionHeader header{};
  for (std::uint8_t& b : header)
    b = static_cast<std::uint8_t>((NextHeaderRandom() >> 7) & 0xFF);
  header[kEncryptionHeaderSize - 1] = check_byte;
  return header;
}

ZipResult TraditionalCipher::Begin(std::span<const std::uint8_t> password,
                                   std::uint8_t check_byte) {
  InitKeys(keys_, password);
  header_ = MakeEncryptionHeader(check_byte);
  EncryptBytes(keys_, header_);
  return ZipResult::Success;
}

ZipResult TraditionalCipher::Encrypt(std::span<const std::uint8_t> plain,
                                     std::span<std::uint8_t> out) {
  std::copy(plain.begin(), plain.end(), out.begin());
  EncryptBytes(keys_, out.first(plain.size()));
  return ZipResult::Success;
}

void TraditionalCipher::Clear() {
  SecureClear(keys_.data(), sizeof(keys_));
  SecureClear(header_.data(), header_.size());
}

void SecureClear(void* bytes, std::size_t count) {
  // Stores through a volatile pointer are observable behaviour, so they are not removed as
  // dead stores even though the memory is released right after.
  if (bytes == nullptr) return;
  auto* p = static_cast<volatile std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < count; ++i)
    p[i] = 0;
}

}  // namespace zipwriter
