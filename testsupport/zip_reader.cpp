// The independent zip reader; see zip_reader.h.
#include "testsupport/zip_reader.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "testsupport/zlib_oracle.h"

namespace testsupport {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kDescriptorSignature = 0x08074B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint16_t kZip64Tag = 0x0001;
constexpr std::uint32_t kAllOnes32 = 0xFFFFFFFF;
constexpr std::uint16_t kAllOnes16 = 0xFFFF;
constexpr std::uint16_t kZip64Version = 45;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kDescriptorSize = 12;       // CRC and both sizes, after any signature
constexpr std::size_t kZip64DescriptorSize = 20;  // the same with 8-byte sizes
constexpr std::size_t kCipherHeaderSize = 12;
constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint16_t kDescriptorFlag = 0x0008;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kAesMethod = 99;
constexpr std::uint16_t kAesTag = 0x9901;
constexpr std::uint16_t kAesVersion = 51;
constexpr std::size_t kAesCodeSize = 10;

bool Has(std::span<const std::uint8_t> b, std::uint64_t at, std::uint64_t count) {
  return at <= b.size() && count <= b.size() - at;
}

std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{Get32(b, at)} | (std::uint64_t{Get32(b, at + 4)} << 32);
}

// The data of the ZIP64 extra field (tag 1) among `extra`'s fields, if there is one; false
// when the fields do not add up to the extra's length.
bool FindZip64(const Bytes& extra, bool& found, Bytes& data) {
  found = false;
  std::size_t at = 0;
  while (at < extra.size()) {
    if (!Has(extra, at, 4)) return false;
    const std::uint16_t tag = Get16(extra, at);
    const std::uint16_t size = Get16(extra, at + 2);
    if (!Has(extra, at + 4, size)) return false;
    if (tag == kZip64Tag) {
      if (found) return false;  // one ZIP64 field per header
      found = true;
      data.assign(extra.begin() + static_cast<std::ptrdiff_t>(at + 4),
                  extra.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
    }
    at += 4 + std::size_t{size};
  }
  return true;
}

// The data of the AES extra field among `extra`'s fields, empty when there is none.
Bytes FindAes(const Bytes& extra) {
  std::size_t at = 0;
  while (Has(extra, at, 4)) {
    const std::uint16_t tag = Get16(extra, at);
    const std::uint16_t size = Get16(extra, at + 2);
    if (!Has(extra, at + 4, size)) break;
    if (tag == kAesTag) {
      return Bytes(extra.begin() + static_cast<std::ptrdiff_t>(at + 4),
                   extra.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
    }
    at += 4 + std::size_t{size};
  }
  return {};
}

std::string Text(std::span<const std::uint8_t> b, std::size_t at, std::size_t count) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + count));
}

Bytes Slice(std::span<const std::uint8_t> b, std::size_t at, std::size_t count) {
  const auto part = b.subspan(at, count);
  return Bytes(part.begin(), part.end());
}

// The central header at `at`, and the offset just past it; false when there is none or
// it runs past the end.
bool CentralAt(std::span<const std::uint8_t> b, std::size_t at, CentralRecord& c,
               std::size_t& next) {
  if (!Has(b, at, kCentralSize) || Get32(b, at) != kCentralSignature) return false;
  c.made_by = Get16(b, at + 4);
  c.version_needed = Get16(b, at + 6);
  c.flags = Get16(b, at + 8);
  c.method = Get16(b, at + 10);
  c.time = Get16(b, at + 12);
  c.date = Get16(b, at + 14);
  c.crc = Get32(b, at + 16);
  c.compressed_size = Get32(b, at + 20);
  c.uncompressed_size = Get32(b, at + 24);
  const std::uint16_t name_length = Get16(b, at + 28);
  const std::uint16_t extra_length = Get16(b, at + 30);
  c.comment_length = Get16(b, at + 32);
  c.disk_start = Get16(b, at + 34);
  c.internal_attributes = Get16(b, at + 36);
  c.external_attributes = Get32(b, at + 38);
  c.local_offset = Get32(b, at + 42);
  if (!Has(b, at + kCentralSize, std::size_t{name_length} + extra_length + c.comment_length)) {
    return false;
  }
  c.name = Text(b, at + kCentralSize, name_length);
  c.extra = Slice(b, at + kCentralSize + name_length, extra_length);
  next = at + kCentralSize + name_length + extra_length + c.comment_length;
  // The ZIP64 field holds, in order, exactly the values whose field is all ones (the disk
  // start is never one here).
  bool zip64 = false;
  Bytes data;
  if (!FindZip64(c.extra, zip64, data)) return false;
  c.zip64_values = 0;
  std::size_t taken = 0;
  for (std::uint64_t* value : {&c.uncompressed_size, &c.compressed_size, &c.local_offset}) {
    if (*value != kAllOnes32) continue;
    if (!zip64) continue;  // a plain all-ones value
    if (!Has(data, taken, 8)) return false;
    *value = Get64(data, taken);
    taken += 8;
    ++c.zip64_values;
  }
  return !zip64 || taken == data.size();
}

bool LocalAt(std::span<const std::uint8_t> b, std::size_t at, LocalRecord& l) {
  if (!Has(b, at, kLocalSize) || Get32(b, at) != kLocalSignature) return false;
  l.version_needed = Get16(b, at + 4);
  l.flags = Get16(b, at + 6);
  l.method = Get16(b, at + 8);
  l.time = Get16(b, at + 10);
  l.date = Get16(b, at + 12);
  l.crc = Get32(b, at + 14);
  l.compressed_size = Get32(b, at + 18);
  l.uncompressed_size = Get32(b, at + 22);
  const std::uint16_t name_length = Get16(b, at + 26);
  const std::uint16_t extra_length = Get16(b, at + 28);
  if (!Has(b, at + kLocalSize, std::size_t{name_length} + extra_length)) return false;
  l.name = Text(b, at + kLocalSize, name_length);
  l.extra = Slice(b, at + kLocalSize + name_length, extra_length);
  l.data_offset = at + kLocalSize + name_length + extra_length;
  // A local ZIP64 field holds both sizes, and both size fields are all ones.
  Bytes data;
  if (!FindZip64(l.extra, l.zip64, data)) return false;
  if (l.zip64) {
    if (data.size() != 16 || l.compressed_size != kAllOnes32 || l.uncompressed_size != kAllOnes32)
      return false;
    l.uncompressed_size = Get64(data, 0);
    l.compressed_size = Get64(data, 8);
  }
  return true;
}

// The traditional cipher's CRC step, taken from zlib's CRC-32: zlib pre- and
// post-conditions the value, so undo that to get the bare table step.
std::uint32_t CrcStep(std::uint32_t value, std::uint8_t byte) {
  return ~zlib_crc32(std::span<const std::uint8_t>(&byte, 1), ~value);
}

// The cipher's three keys, started from their fixed values.
struct Keys {
  std::uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
  void Update(std::uint8_t plain) {
    k0 = CrcStep(k0, plain);
    k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
    k2 = CrcStep(k2, static_cast<std::uint8_t>(k1 >> 24));
  }
  std::uint8_t Stream() const {
    const std::uint32_t t = (k2 | 2) & 0xFFFF;
    return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
  }
};

bool Fail(std::string& why, std::string text) {
  why = std::move(text);
  return false;
}

// Checks one entry against its local header and descriptor and decodes its data.
bool ReadOne(std::span<const std::uint8_t> b, const CentralRecord& c, const std::string& password,
             std::uint32_t largest_entry, ReadEntry& entry, std::string& why) {
  entry.name = c.name;
  entry.flags = c.flags;
  entry.method = c.method;
  entry.crc = c.crc;
  entry.compressed_size = c.compressed_size;
  entry.uncompressed_size = c.uncompressed_size;
  entry.external_attributes = c.external_attributes;

  LocalRecord l;
  if (!LocalAt(b, c.local_offset, l)) return Fail(why, "no local header for " + c.name);
  if (l.name != c.name) return Fail(why, "local name differs for " + c.name);
  if (l.flags != c.flags || l.method != c.method)
    return Fail(why, "local flags or method differ for " + c.name);
  if (!Has(b, l.data_offset, c.compressed_size))
    return Fail(why, "data runs past the archive for " + c.name);

  // ZIP64 fields only where a value needs them: in the central header for values of all
  // ones or more, in the local header for entries near or past 4 GiB; and version 45 then.
  for (const std::uint64_t value : {c.uncompressed_size, c.compressed_size, c.local_offset}) {
    if (value >= kAllOnes32 && c.zip64_values == 0)
      return Fail(why, "value past 32 bits without ZIP64 for " + c.name);
  }
  const std::uint32_t needed = (c.uncompressed_size >= kAllOnes32 ? 1 : 0) +
                               (c.compressed_size >= kAllOnes32 ? 1 : 0) +
                               (c.local_offset >= kAllOnes32 ? 1 : 0);
  if (c.zip64_values != needed) return Fail(why, "ZIP64 value that fits for " + c.name);
  const bool uses_zip64 = needed != 0 || l.zip64;
  // An AES entry: the same AE-2 field in both headers, vendor "AE", a strength of 1 to 3 and
  // the real method; CRC 0.
  const Bytes aes = FindAes(c.extra);
  std::uint16_t method = c.method;
  std::uint32_t key_bits = 0;
  if (c.method == kAesMethod) {
    if (aes.size() != 7 || FindAes(l.extra) != aes || Get16(aes, 0) != 2 || aes[2] != 'A' ||
        aes[3] != 'E' || aes[4] < 1 || aes[4] > 3 || (c.flags & kEncryptedFlag) == 0 ||
        c.crc != 0 || l.crc != 0)
      return Fail(why, "AES fields for " + c.name);
    entry.aes_strength = aes[4];
    key_bits = 64u * (aes[4] + 1u);
    method = Get16(aes, 5);
    entry.method = method;
  } else if (!aes.empty()) {
    return Fail(why, "AES extra field without the AES method for " + c.name);
  }
  const std::uint16_t version = key_bits != 0 ? kAesVersion : uses_zip64 ? kZip64Version : 20;
  if (version != c.version_needed || l.version_needed != c.version_needed)
    return Fail(why, "version needed for " + c.name);

  const bool descriptor = (c.flags & kDescriptorFlag) != 0;
  if (descriptor) {
    std::size_t at = l.data_offset + c.compressed_size;
    if (Has(b, at, 4) && Get32(b, at) == kDescriptorSignature) at += 4;
    const bool wide = l.zip64;
    if (!Has(b, at, wide ? kZip64DescriptorSize : kDescriptorSize) || Get32(b, at) != c.crc ||
        (wide ? Get64(b, at + 4) : Get32(b, at + 4)) != c.compressed_size ||
        (wide ? Get64(b, at + 12) : Get32(b, at + 8)) != c.uncompressed_size)
      return Fail(why, "data descriptor differs for " + c.name);
  } else if (l.crc != c.crc || l.compressed_size != c.compressed_size ||
             l.uncompressed_size != c.uncompressed_size) {
    return Fail(why, "local sizes or CRC differ for " + c.name);
  }

  const auto raw = b.subspan(l.data_offset, c.compressed_size);
  Bytes plain;
  if (key_bits != 0) {
    if (!DecryptAes(raw, password, key_bits, plain, why)) return Fail(why, why + " for " + c.name);
  } else if ((c.flags & kEncryptedFlag) != 0) {
    if (raw.size() < kCipherHeaderSize) return Fail(why, "no cipher header for " + c.name);
    plain = Decrypt(raw, password);
    // The check byte: the high byte of the time with a descriptor, else of the CRC.
    const std::uint8_t check = descriptor ? static_cast<std::uint8_t>(l.time >> 8)
                                          : static_cast<std::uint8_t>(c.crc >> 24);
    if (plain[kCipherHeaderSize - 1] != check)
      return Fail(why, "cipher check byte differs for " + c.name);
    plain.erase(plain.begin(), plain.begin() + kCipherHeaderSize);
  } else {
    plain.assign(raw.begin(), raw.end());
  }

  if (method == kStored) {
    entry.data = std::move(plain);
  } else if (method == kDeflated) {
    if (c.uncompressed_size > largest_entry) return Fail(why, "entry too large to check");
    auto inflated = raw_inflate(plain, c.uncompressed_size);
    if (!inflated) return Fail(why, "data does not inflate for " + c.name);
    entry.data = std::move(*inflated);
  } else {
    return Fail(why, "unknown method for " + c.name);
  }
  if (entry.data.size() != c.uncompressed_size)
    return Fail(why, "uncompressed size differs for " + c.name);
  if (key_bits == 0 && zlib_crc32(entry.data) != c.crc)
    return Fail(why, "CRC differs for " + c.name);
  return true;
}

// What the end records say: the entry count, the directory's size and offset, and where the
// directory must end (at the ZIP64 end record when there is one, else at the end record).
struct EndRecords {
  std::uint64_t count = 0, size = 0, offset = 0;
  std::size_t directory_end = 0;
  bool zip64 = false;
};

// Reads the end record in the last 22 bytes and, when a locator lies right before it, the
// ZIP64 end record it points to. With `strict`, checks every field of both as the writer
// must set them. False with a reason in `why` when they cannot be read or a check fails.
bool ReadEndRecords(std::span<const std::uint8_t> b, bool strict, EndRecords& r, std::string& why) {
  if (b.size() < kEndSize) return Fail(why, "shorter than an end record");
  const std::size_t end = b.size() - kEndSize;
  if (Get32(b, end) != kEndSignature) return Fail(why, "no end record at the end");
  const std::uint16_t count = Get16(b, end + 10);
  const std::uint32_t size = Get32(b, end + 12);
  const std::uint32_t offset = Get32(b, end + 16);
  if (strict && (Get16(b, end + 8) != count || Get16(b, end + 4) != 0 || Get16(b, end + 6) != 0 ||
                 Get16(b, end + 20) != 0))
    return Fail(why, "end record fields");
  r = {count, size, offset, end, false};
  if (end < kZip64LocatorSize || Get32(b, end - kZip64LocatorSize) != kZip64LocatorSignature) {
    if (strict && (count == kAllOnes16 || size == kAllOnes32 || offset == kAllOnes32))
      return Fail(why, "end record field of all ones without a ZIP64 end record");
    return true;
  }
  const std::size_t locator = end - kZip64LocatorSize;
  const std::uint64_t record = Get64(b, locator + 8);
  if (!Has(b, record, kZip64EndSize) || Get32(b, record) != kZip64EndSignature)
    return Fail(why, "no ZIP64 end record where the locator points");
  r.zip64 = true;
  r.count = Get64(b, record + 32);
  r.size = Get64(b, record + 40);
  r.offset = Get64(b, record + 48);
  r.directory_end = record;
  if (!strict) return true;
  if (record + kZip64EndSize != locator || Get64(b, record + 4) != kZip64EndSize - 12 ||
      Get16(b, record + 14) != kZip64Version || Get32(b, record + 16) != 0 ||
      Get32(b, record + 20) != 0 || Get64(b, record + 24) != r.count ||
      Get32(b, locator + 4) != 0 || Get32(b, locator + 16) != 1)
    return Fail(why, "ZIP64 end record or locator fields");
  // Each field of the end record holds its value, or all ones when it cannot; and the ZIP64
  // records are there only because one cannot.
  const bool many = r.count >= kAllOnes16;
  const bool large = r.size >= kAllOnes32;
  const bool far = r.offset >= kAllOnes32;
  if (!many && !large && !far) return Fail(why, "ZIP64 end record without need");
  if (count != (many ? kAllOnes16 : r.count) || size != (large ? kAllOnes32 : r.size) ||
      offset != (far ? kAllOnes32 : r.offset))
    return Fail(why, "end record fields disagree with the ZIP64 end record");
  return true;
}

}  // namespace

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  if (!Has(b, at, 2)) throw std::out_of_range("field past the end");
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{Get16(b, at)} | (std::uint32_t{Get16(b, at + 2)} << 16);
}

ParsedArchive ParseArchive(std::span<const std::uint8_t> bytes) {
  ParsedArchive a;
  EndRecords r;
  std::string why;
  if (!ReadEndRecords(bytes, false, r, why)) return a;
  const std::size_t end = bytes.size() - kEndSize;
  if (Get16(bytes, end + 20) != 0) return a;
  a.zip64 = r.zip64;
  a.entries_on_disk = r.zip64 ? r.count : Get16(bytes, end + 8);
  a.entries_total = r.count;
  a.directory_size = r.size;
  a.directory_offset = r.offset;
  std::size_t at = a.directory_offset;
  for (std::uint64_t i = 0; i < a.entries_total; ++i) {
    CentralRecord c{};
    std::size_t next = 0;
    if (!CentralAt(bytes, at, c, next)) return a;
    a.entries.push_back(std::move(c));
    at = next;
  }
  a.ok = at - a.directory_offset == a.directory_size && at == r.directory_end;
  return a;
}

LocalRecord ParseLocal(std::span<const std::uint8_t> bytes, std::size_t offset) {
  LocalRecord l{};
  if (!LocalAt(bytes, offset, l)) throw std::runtime_error("no local header");
  return l;
}

Bytes EntryBytes(std::span<const std::uint8_t> archive, const CentralRecord& entry) {
  const LocalRecord l = ParseLocal(archive, entry.local_offset);
  if (!Has(archive, l.data_offset, entry.compressed_size)) {
    throw std::runtime_error("entry data runs past the end");
  }
  return Slice(archive, l.data_offset, entry.compressed_size);
}

Bytes Decrypt(std::span<const std::uint8_t> in, const std::string& password) {
  Keys keys;
  for (char c : password)
    keys.Update(static_cast<std::uint8_t>(c));
  Bytes out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = in[i] ^ keys.Stream();
    keys.Update(out[i]);
  }
  return out;
}

bool DecryptAes(std::span<const std::uint8_t> in, const std::string& password,
                std::uint32_t key_bits, Bytes& plain, std::string& why) {
  const std::size_t key_size = key_bits / 8;
  const std::size_t salt_size = key_size / 2;
  if (in.size() < salt_size + 2 + kAesCodeSize) return Fail(why, "AES data too short");
  const auto salt = in.first(salt_size);
  const auto data = in.subspan(salt_size + 2, in.size() - salt_size - 2 - kAesCodeSize);
  const auto code = in.last(kAesCodeSize);
  Bytes keys(2 * key_size + 2);
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), 1000, static_cast<int>(keys.size()),
                             keys.data()) != 1)
    return Fail(why, "PBKDF2 failed");
  if (keys[2 * key_size] != in[salt_size] || keys[2 * key_size + 1] != in[salt_size + 1])
    return Fail(why, "AES password verification value differs");
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_size = 0;
  HMAC(EVP_sha1(), keys.data() + key_size, static_cast<int>(key_size), data.data(), data.size(),
       mac, &mac_size);
  if (mac_size < kAesCodeSize || CRYPTO_memcmp(mac, code.data(), kAesCodeSize) != 0)
    return Fail(why, "AES authentication code differs");
  // Counter mode, one block at a time: the counter is little-endian and starts at 1.
  const EVP_CIPHER* cipher = key_bits == 128   ? EVP_aes_128_ecb()
                             : key_bits == 192 ? EVP_aes_192_ecb()
                                               : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, keys.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::uint8_t counter[16] = {1};
  std::uint8_t stream[16];
  plain.resize(data.size());
  for (std::size_t at = 0; at < data.size(); at += 16) {
    int n = 0;
    EVP_EncryptUpdate(ctx, stream, &n, counter, 16);
    for (std::size_t i = 0; i < 16 && at + i < data.size(); ++i)
      plain[at + i] = data[at + i] ^ stream[i];
    for (std::uint8_t& byte : counter) {
      if (++byte != 0) break;  // carry into the next byte up
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return true;
}

bool ReadArchive(std::span<const std::uint8_t> archive, const std::string& password,
                 std::vector<ReadEntry>& entries, std::string& why, std::uint32_t largest_entry) {
  entries.clear();
  EndRecords r;
  if (!ReadEndRecords(archive, true, r, why)) return false;
  const std::size_t end = r.directory_end;
  const std::uint64_t count = r.count;
  const std::uint64_t directory_offset = r.offset;
  if (directory_offset + r.size != end)
    return Fail(why, "directory does not end at the end record");

  std::size_t at = directory_offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    CentralRecord c{};
    std::size_t next = 0;
    if (!CentralAt(archive, at, c, next)) {
      return Fail(why, "no central header at " + std::to_string(at));
    }
    if (next > end) return Fail(why, "directory runs into the end record");
    ReadEntry entry;
    if (!ReadOne(archive, c, password, largest_entry, entry, why)) return false;
    entries.push_back(std::move(entry));
    at = next;
  }
  if (at != end) return Fail(why, "directory holds more than its entries");
  return true;
}

}  // namespace testsupport
