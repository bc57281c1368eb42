// A named-file entry read and compressed ahead of its turn, and the file status that says
// whether it still describes the file when its turn comes.
//
// A job fills a PreparedEntry with the very writes the add would make (entry_data.h),
// each kept as one piece so that the writer can hand the target the same writes. The entry
// is usable only when everything went right (`ok`); any read failure, oversize,
// cancellation leaves it unusable, and so does any change of the file since its status was
// taken, which the add's own look at the file finds; the writer then adds the file the
// ordinary way, which reproduces whatever happened.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "deflate/compressor.h"
#include "jobs/trace.h"
#include "zipwriter/metadata.h"
#include "zipwriter/platform_identity.h"

namespace zipwriter {

class EntryPrefetch;

// Where an announced entry is on its way (guarded by the pool's lock).
enum class PrefetchStage {
  Announced,  // no job: waiting for budget (also after a job gave it back for want of it)
  Queued,     // its job is queued and has not started
  Running,    // its job is reading and compressing it
  Done,       // its job has ended, or it is not to be compressed ahead at all
};

struct PreparedEntry {
  // Set when the entry is announced.
  EntryPrefetch* owner = nullptr;  // the prefetch that announced it
  // The entry name and the source path as the caller gave them, in one allocation: the
  // name, a NUL, the path (see name() and path()).
  std::string names;
  std::size_t name_length = 0;         // bytes of the name in `names`
  bool stored = false;                 // the name's suffix stores the data instead of deflating it
  std::atomic<bool> cancelled{false};  // the writer no longer wants it: stop reading
  // The queued job's hold on the entry, which keeps it whatever the writer does with it
  // meanwhile: set by the writer's thread before it queues the job, moved out by the job
  // before its last update of the stage (or by the writer's thread when the queue refused it).
  std::shared_ptr<PreparedEntry> job_hold;
  // Guarded by the pool's lock.
  PrefetchStage stage = PrefetchStage::Announced;
  std::uint64_t budget = 0;  // bytes of the prefetch budget this entry holds
  // Bytes of the budget its file needs, as a job that gave the entry back found (0: none
  // did); the writer's thread reserves that much when it queues the entry again.
  std::uint64_t needed = 0;
  [[no_unique_address]] jobs::trace::Number serial;  // its announcement's number, traced

  // Filled by the job.
  bool ok = false;  // complete, and equal to what the add would write now
  // The budget could not grant what the file needs (this many bytes): the job gives the
  // entry back instead of reading it; 0 otherwise.
  std::uint64_t wanted = 0;
  FileIdentity identity;         // the file's status just before it was opened
  AttributeWord attributes = 0;  // metadata as the source took it from the status
  EntryTimes times{};
  DosDateTime dos_time = 0;
  std::int64_t announced_size = 0;    // the size the status gave before reading
  std::uint64_t read = 0;             // bytes read
  std::uint32_t crc = 0;              // their CRC-32
  std::vector<std::uint8_t> data;     // the entry data, unencrypted, all pieces in order
  std::vector<std::uint32_t> pieces;  // length of every write the add would make

  const char* name() const { return names.c_str(); }
  const char* path() const { return names.c_str() + name_length + 1; }
};

// Asks the budget for `bytes` in all for the entry (more than it holds); false when the
// budget has no room.
using GrowBudget = bool (*)(PreparedEntry& entry, std::uint64_t bytes);

// Reads and compresses `entry` on the calling thread with `compressor` (the thread's own)
// and `buffer` as the output buffer, which must be as large as the writer's transfer buffer.
// The data may take up to entry.budget bytes, or what `grow` grants beyond that once the
// file's size is known; when it grants nothing, entry.wanted says how much the file needs.
// Sets entry.ok when the result can stand in for the add's own work.
void PrepareEntry(PreparedEntry& entry, deflate::CompressorState& compressor,
                  std::span<std::uint8_t> buffer, GrowBudget grow);

}  // namespace zipwriter
