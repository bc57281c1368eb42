// A job's half of an entry compressed ahead: reading and compressing a named file into
// memory exactly as the add would write it, and the file status checks that decide whether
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

// A file changed less than kRacyMargin before it was read may change again within the same
// tick of the file system's clock, and then nothing in its status would show it. Such a
// file is left to the add, which reads it at its turn.
bool ChangedTooRecently(const FileIdentity& id) {
  std::int64_t now_ns = 0;
  if (!CalendarNanoseconds(&now_ns)) return true;
  const std::int64_t changed_ns = id.changed_s * 1000000000 + id.changed_ns;
  return changed_ns + kRacyMargin.count() > now_ns;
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
                  std::span<std::uint8_t> buffer) {
  e.ok = false;
  // Only regular files are opened here: opening a FIFO or a device can block or have
  // effects of its own, and those belong to the add at its turn.
  FileIdentity before;
  if (!IdentifyPath(e.path.c_str(), &before) || (before.mode & kModeTypeMask) != kModeRegular) {
    return;
  }
  FailureLatch latch;
  EntrySource source(latch);
  if (source.BeginFile(e.path.c_str()) != ZipResult::Success) return;
  FileIdentity opened;
  if (!IdentifyStream(source.stream(), &opened) || !(opened == before) ||
      ChangedTooRecently(opened)) {
    source.End();
    return;
  }
  e.identity = opened;
  e.attributes = source.attributes();
  e.times = source.times();
  e.dos_time = source.dos_time();
  e.announced_size = source.size();
  try {
    e.data.reserve(e.budget);
    e.pieces.reserve(e.budget / kBytesPerPieceReserved + 1);
  } catch (const std::bad_alloc&) {
    source.End();
    return;
  }

  Collector collector{&e, false};
  const DataOutcome outcome = ProduceEntryData(source, e.stored, &compressor, nullptr, buffer,
                                               {Collect, CollectorStopped, &collector});
  e.data_type = outcome.data_type;
  FileIdentity after;
  const bool unchanged = IdentifyStream(source.stream(), &after) && after == opened;
  e.crc = source.crc();
  source.End();
  e.read = static_cast<std::uint64_t>(source.size());
  e.ok = unchanged && outcome.result == ZipResult::Success && !latch.failed() &&
         !source.overflowed() && !collector.overflow &&
         !e.cancelled.load(std::memory_order_relaxed);
}

}  // namespace zipwriter
