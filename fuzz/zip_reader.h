// An independent reader for checking what the writer produced: it finds the end record,
// walks the central directory, checks each local header against its central header, and
// decodes the data with zlib's raw inflate and its own traditional-cipher decryption. It
// shares no code with the writer, so an error in the writer cannot hide behind the same
// error here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzzsupport {

// Raw deflate (no wrapper) through zlib. True when the stream ends exactly at the end of
// `in` and the output stays within `limit` bytes.
bool InflateRaw(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                std::size_t limit);

struct ReadEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::vector<std::uint8_t> data;  // decrypted and inflated
};

// Reads every entry of `archive`. `password` is used for entries flagged as encrypted.
// On failure returns false with a reason in `why`. `archive` may start with bytes that
// belong to no record (a stream target that did not start at offset 0): the end record is
// taken from the last 22 bytes, and every offset is absolute.
bool ReadArchive(std::span<const std::uint8_t> archive, const std::string& password,
                 std::vector<ReadEntry>& entries, std::string& why);

}  // namespace fuzzsupport
