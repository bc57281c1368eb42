// A job's half of an entry compressed ahead: reading and compressing a named file into
// memory exactly as the add would write it, with the one status query that tells whether
// the result may stand in for the add's own work.
#include <new>

#include "zipwriter/entry_data.h"
#include "zipwriter/entry_source.h"
#include "zipwriter/failure_latch.h"
#include "zipwriter/platform_identity.h"
#include "zipwriter/platform_stream.h"
#include "zipwriter/prepared_entry.h"
#include "zipwriter/writer_limits.h"

namespace zipwriter {
namespace {

// The file system this thread met last, by device: one statfs per file system a thread
// meets, not one per file.
struct FileSystemSeen {
  bool known = false;        // device and kind are set
  std::uint64_t device = 0;  // the device of the file system
  std::uint64_t kind = 0;    // its statfs kind; 0 when it could not be told
};
thread_local FileSystemSeen t_file_system;

// A file whose status changed less than one stamp of its file system's change time before
// `now_ns` may change again within that stamp, and then nothing in its status would show
// it. Such a file is left to the add, which reads it at its turn.
bool ChangedTooRecently(const char* path, const FileIdentity& id, std::int64_t now_ns) {
  FileSystemSeen& seen = t_file_system;
  if (!seen.known || seen.device != id.device) {
    seen.kind = 0;
    if (!FileSystemKind(path, &seen.kind)) seen.kind = 0;
    seen.device = id.device;
    seen.known = true;
  }
  const std::int64_t changed_ns = id.changed_s * 1000000000 + id.changed_ns;
  return changed_ns + ChangeStampMarginNs(seen.kind, id.changed_ns) > now_ns;
}

// The sink of a job: every write becomes one piece of the entry.
struct Collector {
  PreparedEntry* entry;
  bool overflow;  // the output outgrew the entry's budget: the result is dropped
};

std::uint32_t Collect(void* owner, const std::uint8_t* bytes, std::uint32_t count) {
  auto* c = static_cast<Collector*>(owner);
  PreparedEntry& e = *c->entry;
  // The data's capacity was reserved up to the budget, so appending never reallocates.
  if (e.data.size() + count > e.data.capacity() || e.pieces.size() == e.pieces.capacity()) {
    c->overflow = true;
    return 0;
  }
  e.data.insert(e.data.end(), bytes, bytes + count);
  e.pieces.push_back(count);
  return count;
}

// Ending the input early only shortens work whose result is dropped anyway.
bool CollectorStopped(void* owner) {
  const auto* c = static_cast<const Collector*>(owner);
  return c->overflow || c->entry->cancelled.load(std::memory_order_relaxed);
}

}  // namespace

void PrepareEntry(PreparedEntry& e, deflate::CompressorState& compressor,
                  std::span<std::uint8_t> buffer, GrowBudget grow) {
  e.ok = false;
  e.wanted = 0;
  // The clock is read before the status: a change made after the status query is then
  // stamped after `now_ns` less one tick, and so later than the change the query saw once
  // that one is a margin older than `now_ns`.
  std::int64_t now_ns = 0;
  if (!CalendarNanoseconds(&now_ns)) return;
  // One status query gives the identity, the size for the budget and the entry's metadata.
  // Only regular files are opened here: opening a FIFO or a device can block or have
  // effects of its own, and those belong to the add at its turn. Larger files are added the
  // ordinary way (in chunks on every thread).
  FileIdentity id;
  StreamStatus status{};
  if (!IdentifyPath(e.path(), &id, &status) || !IsRegularFileMode(id.mode) || id.size < 0 ||
      static_cast<std::uint64_t>(id.size) > kMaxPreparedInput ||
      ChangedTooRecently(e.path(), id, now_ns)) {
    return;
  }
  const std::uint64_t needed = ReservedBytes(static_cast<std::uint64_t>(id.size));
  if (needed > e.budget && !grow(e, needed)) {
    e.wanted = needed;
    return;
  }
  // The file opened may no longer be the one the query saw, and it may change while it is
  // read; either moves its identity (a file put in its place, or put back, has its change
  // time set after the query), and the add compares the identity with the file's at its
  // turn, so neither needs a query here.
  FailureLatch latch;
  EntrySource source(latch);
  if (source.BeginFile(e.path(), &status) != ZipResult::Success) return;
  e.identity = id;
  e.attributes = source.attributes();
  e.times = source.times();
  e.dos_time = source.dos_time();
  e.announced_size = source.size();
  try {
    e.data.reserve(needed);
    e.pieces.reserve(needed / kBytesPerPieceReserved + 1);
  } catch (const std::bad_alloc&) {
    source.End();
    return;
  }

  Collector collector{&e, false};
  const DataOutcome outcome = ProduceEntryData(source, e.stored, &compressor, nullptr, buffer,
                                               {Collect, CollectorStopped, &collector});
  e.crc = source.crc();
  source.End();
  e.read = static_cast<std::uint64_t>(source.size());
  e.ok = outcome.result == ZipResult::Success && !latch.failed() && !source.overflowed() &&
         !collector.overflow && !e.cancelled.load(std::memory_order_relaxed);
}

}  // namespace zipwriter
