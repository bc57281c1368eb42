// A named-file entry read and compressed ahead of its turn, and the file status that says
// whether it still describes the file when its turn comes.
//
// A worker fills a PreparedEntry exactly as the add pipeline would produce the entry's data:
// the same source reads, the same compressor at the same level with an output buffer of the
// same size, every push kept as one piece so the writer can hand the target the very same
// writes. The entry is usable only when everything went right (`ok`); any read failure,
// oversize, cancellation or change of the file while it was read leaves it unusable and the
// writer adds the file the ordinary way, which reproduces whatever happened.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "deflate/compressor.h"
#include "zipwriter/metadata.h"

namespace zipwriter {

// What identifies a file and its contents without reading them: any write, truncation,
// rename over it, change of mode or owner moves one of these fields.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0;   // modification time, seconds
  std::int64_t modified_ns = 0;  // and nanoseconds
  std::int64_t changed_s = 0;    // status change time, seconds
  std::int64_t changed_ns = 0;   // and nanoseconds
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file a path names (following links); false when it has no status.
bool IdentifyPath(const char* path, FileIdentity* identity);
// The identity of an open stream's file; false when it has no status.
bool IdentifyStream(std::FILE* stream, FileIdentity* identity);

struct PreparedEntry {
  // Set when the entry is announced.
  std::string name;                    // the entry name as the caller gave it
  std::string path;                    // the source path as the caller gave it
  bool stored = false;                 // the name's suffix stores the data instead of deflating it
  std::uint64_t budget = 0;            // bytes of the prefetch budget this entry holds
  std::atomic<bool> cancelled{false};  // the writer no longer wants it: stop reading
  // Guarded by the prefetch's lock.
  bool done = false;       // its worker has finished with it
  bool forgotten = false;  // dropped while its worker ran; the worker returns its budget

  // Filled by the worker.
  bool ok = false;               // complete, and equal to what the add would write now
  FileIdentity identity;         // the file's status before and after it was read
  AttributeWord attributes = 0;  // metadata as the source took it from the status
  EntryTimes times{};
  DosDateTime dos_time = 0;
  std::int64_t announced_size = 0;  // the size the status gave before reading
  std::uint64_t read = 0;           // bytes read
  std::uint32_t crc = 0;            // their CRC-32
  deflate::DataType data_type = deflate::DataType::Unknown;  // deflated entries only
  std::vector<std::uint8_t> data;     // the entry data, unencrypted, all pieces in order
  std::vector<std::uint32_t> pieces;  // length of every write the add would make
};

// Reads and compresses `entry` on the calling thread with `compressor` (the thread's own)
// and `buffer` as the output buffer, which must be as large as the writer's transfer buffer.
// Sets entry.ok when the result can stand in for the add's own work.
void PrepareEntry(PreparedEntry& entry, deflate::CompressorState& compressor,
                  std::span<std::uint8_t> buffer);

}  // namespace zipwriter
