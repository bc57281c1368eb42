// The independent archive reader used by the fuzz targets. See zip_reader.h.
#include "fuzz/zip_reader.h"

#include <zlib.h>

#include <cstring>

namespace fuzzsupport {

namespace {

// ReadArchive takes the end record from the last 22 bytes, follows the directory from its stated
// offset and hands each header position to ReadOne, which gives back the position of the next.
// ReadOne compares the central header with the local header and any descriptor, then decrypts,
// inflates and checksums the data. The getters of Bytes check no range; that is left to Has and
// its callers. The first mismatch ends the whole read, with its reason in `why`.
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kDescriptorSignature = 0x08074B50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCipherHeaderSize = 12;
// The fuzz targets write far smaller entries; a larger size is an error of the archive.
constexpr std::uint32_t kLargestEntry = 64u << 20;

class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
  bool Has(std::uint64_t at, std::uint64_t count) const {
    // Subtracting from the size, not adding to `at`, keeps the test right where at + count would
    // wrap. With 100 bytes, at 90 and count 20, it compares 20 with 10 and fails.
    return at <= data_.size() && count <= data_.size() - at;
  }
  std::uint32_t U16(std::size_t at) const { return data_[at] | data_[at + 1] << 8; }
  // Low half first: the bytes 50 4B 03 04 read as 0x04034B50, which is kLocalSignature.
  std::uint32_t U32(std::size_t at) const { return U16(at) | U16(at + 2) << 16; }
  std::span<const std::uint8_t> Slice(std::size_t at, std::size_t count) const {
    return data_.subspan(at, count);
  }

 private:
  std::span<const std::uint8_t> data_;
};

// The traditional cipher's CRC step, taken from zlib's CRC-32: zlib pre- and
// post-conditions the value, so undo that to get the bare table step.
std::uint32_t CrcStep(std::uint32_t value, std::uint8_t byte) {
  return ~static_cast<std::uint32_t>(crc32(~value & 0xFFFFFFFFu, &byte, 1));
}

struct Keys {
  std::uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
  void Update(std::uint8_t plain) {
    // The order matters: k1 takes the low byte of the new k0, and k2 the high byte of the new k1.
    k0 = CrcStep(k0, plain);
    k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
    k2 = CrcStep(k2, static_cast<std::uint8_t>(k1 >> 24));
  }
  std::uint8_t Stream() const {
    // Keeping 16 bits holds the product below 2^32, as it is at most 0xFFFF * 0xFFFE.
    const std::uint32_t t = (k2 | 2) & 0xFFFF;
    return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
  }
};

// The result is as long as the input and still starts with the 12 cipher header bytes. They must
// pass through the keys before the data can decrypt, so ReadOne removes them only afterwards.
std::vector<std::uint8_t> Decrypt(std::span<const std::uint8_t> in, const std::string& password) {
  Keys keys;
  for (char c : password)
    keys.Update(static_cast<std::uint8_t>(c));
  std::vector<std::uint8_t> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = in[i] ^ keys.Stream();
    // The keys advance on the plaintext, so this has to follow the decryption of the byte.
    keys.Update(out[i]);
  }
  return out;
}

bool Fail(std::string& why, std::string text) {
  why = std::move(text);
  return false;
}

bool ReadOne(const Bytes& bytes, std::size_t central, const std::string& password, ReadEntry& entry,
             std::size_t& next, std::string& why) {
  if (!bytes.Has(central, kCentralSize) || bytes.U32(central) != kCentralSignature)
    return Fail(why, "no central header at " + std::to_string(central));
  const std::uint32_t name_length = bytes.U16(central + 28);
  const std::uint32_t extra_length = bytes.U16(central + 30);
  const std::uint32_t comment_length = bytes.U16(central + 32);
  if (!bytes.Has(central + kCentralSize,
                 std::uint64_t{name_length} + extra_length + comment_length))
    return Fail(why, "central header runs past the archive");
  next = central + kCentralSize + name_length + extra_length + comment_length;

  entry.flags = static_cast<std::uint16_t>(bytes.U16(central + 8));
  entry.method = static_cast<std::uint16_t>(bytes.U16(central + 10));
  entry.crc = bytes.U32(central + 16);
  entry.compressed_size = bytes.U32(central + 20);
  entry.uncompressed_size = bytes.U32(central + 24);
  entry.external_attributes = bytes.U32(central + 38);
  const auto name = bytes.Slice(central + kCentralSize, name_length);
  entry.name.assign(name.begin(), name.end());

  const std::size_t local = bytes.U32(central + 42);
  if (!bytes.Has(local, kLocalSize) || bytes.U32(local) != kLocalSignature)
    return Fail(why, "no local header for " + entry.name);
  const std::uint32_t local_name_length = bytes.U16(local + 26);
  const std::uint32_t local_extra_length = bytes.U16(local + 28);
  // The local extra length counts here, not the central one; the two may differ, while the name
  // lengths must agree.
  const std::size_t data_at = local + kLocalSize + local_name_length + local_extra_length;
  if (local_name_length != name_length ||
      std::memcmp(bytes.Slice(local + kLocalSize, name_length).data(), name.data(), name_length) !=
          0)
    return Fail(why, "local name differs for " + entry.name);
  if (bytes.U16(local + 6) != entry.flags || bytes.U16(local + 8) != entry.method)
    return Fail(why, "local flags or method differ for " + entry.name);
  if (!bytes.Has(data_at, entry.compressed_size))
    return Fail(why, "data runs past the archive for " + entry.name);

  const bool descriptor = (entry.flags & 0x0008) != 0;
  // With bit 3 set, the CRC and sizes in the local header are not looked at; the descriptor after
  // the data has to agree with the central header instead.
  if (descriptor) {
    std::size_t at = data_at + entry.compressed_size;
    // The signature is optional: with it the descriptor takes 16 bytes, without it 12.
    if (bytes.Has(at, 4) && bytes.U32(at) == kDescriptorSignature) at += 4;
    if (!bytes.Has(at, 12) || bytes.U32(at) != entry.crc ||
        bytes.U32(at + 4) != entry.compressed_size || bytes.U32(at + 8) != entry.uncompressed_size)
      return Fail(why, "data descriptor differs for " + entry.name);
  } else if (bytes.U32(local + 14) != entry.crc || bytes.U32(local + 18) != entry.compressed_size ||
             bytes.U32(local + 22) != entry.uncompressed_size) {
    return Fail(why, "local sizes or CRC differ for " + entry.name);
  }

  auto raw = bytes.Slice(data_at, entry.compressed_size);
  std::vector<std::uint8_t> plain;
  if ((entry.flags & 0x0001) != 0) {
    // compressed_size includes the cipher header, so even an empty stored entry has 12 bytes here
    // when encrypted.
    if (raw.size() < kCipherHeaderSize) return Fail(why, "no cipher header for " + entry.name);
    plain = Decrypt(raw, password);
    // The check byte: the high byte of the time with a descriptor, else of the CRC.
    const std::uint8_t check = descriptor ? static_cast<std::uint8_t>(bytes.U16(local + 10) >> 8)
                                          : static_cast<std::uint8_t>(entry.crc >> 24);
    // Only one byte is compared, so a wrong password passes by chance about once in 256 times. The
    // inflate, size and CRC checks below are left to catch it.
    if (plain[kCipherHeaderSize - 1] != check)
      return Fail(why, "cipher check byte differs for " + entry.name);
    plain.erase(plain.begin(), plain.begin() + kCipherHeaderSize);
  } else {
    plain.assign(raw.begin(), raw.end());
  }

  if (entry.method == 0) {
    entry.data = std::move(plain);
  } else if (entry.method == 8) {
    // This has to come before InflateRaw, which allocates uncompressed_size + 1 bytes at once on
    // the word of the archive.
    if (entry.uncompressed_size > kLargestEntry) return Fail(why, "entry too large to check");
    if (!InflateRaw(plain, entry.data, entry.uncompressed_size))
      return Fail(why, "data does not inflate for " + entry.name);
  } else {
    return Fail(why, "unknown method for " + entry.name);
  }
  // InflateRaw accepts a stream that gives fewer bytes than the limit, and a stored entry has had
  // no length check yet, so both need this one.
  if (entry.data.size() != entry.uncompressed_size)
    return Fail(why, "uncompressed size differs for " + entry.name);
  // crc32 returns its start value, 0, for a null buffer, so an empty entry has to carry CRC 0
  // whether or not its data pointer is null.
  const auto crc = static_cast<std::uint32_t>(
      crc32(crc32(0, nullptr, 0), entry.data.data(), static_cast<uInt>(entry.data.size())));
  if (crc != entry.crc) return Fail(why, "CRC differs for " + entry.name);
  return true;
}

}  // namespace

bool InflateRaw(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                std::size_t limit) {
  out.assign(limit + 1, 0);  // one spare byte tells an overlong stream apart
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  // zlib declares next_in without const by default but only reads through it.
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // With limit 5, a stream of 6 bytes fits the buffer and ends, but its total_out of 6 fails here;
  // a longer one runs out of room before Z_STREAM_END. Input left over after the end of the stream
  // fails too.
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out <= limit;
  out.resize(z.total_out);
  inflateEnd(&z);
  return ok;
}

bool ReadArchive(std::span<const std::uint8_t> archive, const std::string& password,
                 std::vector<ReadEntry>& entries, std::string& why) {
  // Entries from an earlier call are dropped. After a failure the vector holds those read before
  // the bad one.
  entries.clear();
  const Bytes bytes(archive);
  if (archive.size() < kEndSize) return Fail(why, "shorter than an end record");
  const std::size_t end = archive.size() - kEndSize;
  if (bytes.U32(end) != kEndSignature) return Fail(why, "no end record at the end");
  const std::uint32_t count = bytes.U16(end + 10);
  // These fields describe an archive on a single disk with no comment: both entry counts agree,
  // and the disk numbers and comment length are 0.
  if (bytes.U16(end + 8) != count || bytes.U16(end + 4) != 0 || bytes.U16(end + 6) != 0 ||
      bytes.U16(end + 20) != 0)
    return Fail(why, "end record fields");
  const std::uint32_t directory_size = bytes.U32(end + 12);
  const std::uint32_t directory_offset = bytes.U32(end + 16);
  // The sum needs 64 bits because two 32-bit fields can exceed 2^32. Equality also means that
  // directory_offset is at most `end`.
  if (std::uint64_t{directory_offset} + directory_size != end)
    return Fail(why, "directory does not end at the end record");

  std::size_t at = directory_offset;
  for (std::uint32_t i = 0; i < count; ++i) {
    ReadEntry entry;
    std::size_t next = 0;
    if (!ReadOne(bytes, at, password, entry, next, why)) return false;
    // ReadOne checks a central header against the whole archive, so one whose name, extra field or
    // comment reaches into the last 22 bytes gets through there and is stopped here.
    if (next > end) return Fail(why, "directory runs into the end record");
    entries.push_back(std::move(entry));
    at = next;
  }
  // This catches a count that is too low; with a count of 0 the directory has to be empty.
  if (at != end) return Fail(why, "directory holds more than its entries");
  return true;
}

}  // namespace fuzzsupport
