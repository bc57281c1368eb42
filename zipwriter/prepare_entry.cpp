// A worker's half of an entry compressed ahead: reading and compressing a named file into
// memory exactly as the add pipeline would write it, and the file status checks that decide
// whether the result may stand in for the add's own work.
#include <sys/stat.h>

#include <ctime>
#include <new>

#include "zipwriter/deflate_fields.h"
#include "zipwriter/entry_source.h"
#include "zipwriter/failure_latch.h"
#include "zipwriter/platform_stream.h"
#include "zipwriter/prefetch_limits.h"
#include "zipwriter/prepared_entry.h"

namespace zipwriter {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

FileIdentity FromStatus(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.mode = static_cast<std::uint32_t>(st.st_mode);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  id.changed_s = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return id;
}

// A file changed less than kRacyMargin before it was read may change again within the same
// tick of the file system's clock, and then nothing in its status would show it. Such a
// file is left to the add, which reads it at its turn.
bool ChangedTooRecently(const FileIdentity& id) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
  const std::int64_t changed_ns = id.changed_s * kNanosPerSecond + id.changed_ns;
  return changed_ns + kRacyMargin.count() > now_ns;
}

// What the compressor's callbacks work on while a worker compresses one entry.
struct WorkerRun {
  EntrySource* source;   // the file, read as the add would read it
  PreparedEntry* entry;  // where the output goes
  bool overflow;         // the output outgrew the entry's budget: the result is dropped
};

std::uint32_t PullFor(WorkerRun& run, std::uint8_t* buffer, std::uint32_t max_count) {
  // Ending the input early only shortens work whose result is dropped anyway.
  if (run.overflow || run.entry->cancelled.load(std::memory_order_relaxed)) return 0;
  return run.source->Pull(buffer, max_count);
}

std::uint32_t PullAhead(void* owner, std::uint8_t* buffer, std::uint32_t max_count) {
  return PullFor(*static_cast<WorkerRun*>(owner), buffer, max_count);
}

// Keeps one push as one piece; the writer hands it to the target as one write later.
std::uint32_t PushAhead(void* owner, std::uint8_t* bytes, std::uint32_t* count) {
  if (*count == 0) return 0;
  auto* run = static_cast<WorkerRun*>(owner);
  PreparedEntry& e = *run->entry;
  const std::uint32_t n = *count;
  *count = 0;
  // The data's capacity was reserved up to the budget, so appending never reallocates.
  if (e.data.size() + n > e.data.capacity() || e.pieces.size() == e.pieces.capacity()) {
    run->overflow = true;
    return 0;
  }
  e.data.insert(e.data.end(), bytes, bytes + n);
  e.pieces.push_back(n);
  return n;
}

}  // namespace

bool IdentifyPath(const char* path, FileIdentity* identity) {
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  *identity = FromStatus(st);
  return true;
}

bool IdentifyStream(std::FILE* stream, FileIdentity* identity) {
  const int fd = StreamDescriptor(stream);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  *identity = FromStatus(st);
  return true;
}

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

  WorkerRun run{&source, &e, false};
  bool check_failed = false;
  if (e.stored) {
    // The add's stored copy: one write per read of the transfer buffer's size.
    for (;;) {
      const std::uint32_t n =
          PullFor(run, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
      if (n == 0) break;
      std::uint32_t count = n;
      PushAhead(&run, buffer.data(), &count);
    }
  } else {
    const deflate::EntryOutcome outcome =
        deflate::compress_entry(compressor, &run, PullAhead, PushAhead, buffer, kWriterLevel);
    check_failed = outcome.check_failed || outcome.compressed_size != e.data.size();
    e.data_type = outcome.data_type;
  }
  FileIdentity after;
  const bool unchanged = IdentifyStream(source.stream(), &after) && after == opened;
  e.crc = source.crc();
  source.End();
  e.read = static_cast<std::uint64_t>(source.size());
  e.ok = unchanged && !latch.failed() && !source.overflowed() && !run.overflow && !check_failed &&
         !e.cancelled.load(std::memory_order_relaxed);
}

}  // namespace zipwriter
