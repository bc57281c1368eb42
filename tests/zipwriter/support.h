// Test helpers for the zip writer: files and commands, an independent archive parser, a raw
// inflater (zlib), and custom stdio streams that fail on demand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zwtest {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system temp folder, one per call.
std::string MakeTempDir();
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ToBytes(const std::string& text);

// Mixed text-like data that deflates well but not trivially.
Bytes SampleData(std::size_t size, std::uint32_t seed);
// Data that does not compress.
Bytes NoiseData(std::size_t size, std::uint32_t seed);

struct CommandResult {
  int status;  // exit status, or -1 when the command could not be run
  std::string output;
};
// Runs a shell command with stderr merged into the captured output.
CommandResult Run(const std::string& command);
bool HaveTool(const std::string& name);
std::string Quote(const std::string& text);

std::uint32_t ZlibCrc(const Bytes& bytes);
// Raw deflate inflate; false when the stream is malformed or does not end.
bool Inflate(const std::uint8_t* data, std::size_t size, Bytes* out);

std::uint16_t Get16(const Bytes& b, std::size_t at);
std::uint32_t Get32(const Bytes& b, std::size_t at);

struct LocalRecord {
  std::uint16_t version_needed, flags, method, time, date;
  std::uint32_t crc, compressed_size, uncompressed_size;
  std::string name;
  Bytes extra;
  std::size_t data_offset;  // offset of the entry data in the archive bytes
};

struct CentralRecord {
  std::uint16_t made_by, version_needed, flags, method, time, date;
  std::uint32_t crc, compressed_size, uncompressed_size;
  std::uint16_t comment_length, disk_start, internal_attributes;
  std::uint32_t external_attributes, local_offset;
  std::string name;
  Bytes extra;
};

struct ParsedArchive {
  bool ok = false;
  std::uint16_t entries_on_disk = 0, entries_total = 0;
  std::uint32_t directory_size = 0, directory_offset = 0;
  std::vector<CentralRecord> entries;
};

// Reads the end record at the very end and the central directory it points to. Offsets are
// positions in `bytes`, so an archive written to a stream that did not start at 0 is parsed
// from the whole stream's bytes.
ParsedArchive ParseArchive(const Bytes& bytes);
LocalRecord ParseLocal(const Bytes& bytes, std::size_t offset);
// The stored data of an entry (after any encryption header, still encrypted if it was).
Bytes EntryBytes(const Bytes& archive, const CentralRecord& entry);

// A custom write stream over memory that can fail on demand.
struct SinkState {
  Bytes data;
  std::uint64_t position = 0;
  std::uint64_t total_written = 0;
  std::int64_t fail_write_after = -1;  // bytes accepted before writes fail; -1 never
  bool fail_seek = false;              // absolute moves fail (position queries still work)
  bool fail_close = false;
  bool discard = false;  // count bytes but keep none
};
// `status_fd`, when not -1, gives the stream the status of that descriptor's file, so that
// it passes for a regular file (or whatever the descriptor is).
std::FILE* OpenSink(SinkState* state, int status_fd = -1);

// A custom read stream over memory that can fail on demand.
struct SourceState {
  Bytes data;
  std::size_t position = 0;
  std::int64_t fail_read_after = -1;  // bytes delivered before reads fail; -1 never
};
std::FILE* OpenSource(SourceState* state, int status_fd);

// Closes a custom stream (detaching any borrowed descriptor first); fclose's result.
int CloseCustom(std::FILE* stream);

}  // namespace zwtest
