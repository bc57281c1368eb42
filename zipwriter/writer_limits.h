// The writer's fixed sizes and bounds: its transfer buffer, and for its threads how large
// an entry must be to be compressed in chunks, how large one may be to be compressed ahead,
// how much memory the entries waiting for their turn may hold, and how old a file's last
// change must be.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zipwriter {

// The buffer every entry's data passes through on its way to the target: stored data is
// copied in reads of this size, and the compressor's output buffer is this large.
inline constexpr std::uint32_t kTransferBufferSize = 16384;

// An entry whose reads are whole and whose announced size reaches this is compressed on
// every thread the writer may use, in chunks (two chunks: below that the chunks' overhead
// outweighs what a second thread gains).
inline constexpr std::uint64_t kMinParallelEntry = std::uint64_t{1} << 20;

// Files larger than this are not compressed ahead; the add compresses them at their turn,
// in chunks on every thread (while the workers go on with the entries after them).
inline constexpr std::uint64_t kMaxPreparedInput = kMinParallelEntry;

// Bytes of output the entries compressed ahead may hold, per worker. Each entry holds its
// input size plus the deflate worst-case growth from the moment it is started until the
// writer takes it, so the sum never exceeds this.
inline constexpr std::uint64_t kBudgetPerWorker = std::uint64_t{3} << 20;

// Room an entry reserves beyond its input size: stored blocks add 5 bytes per 64 KiB and
// the final block a few more; an output that outgrows it is dropped, not reallocated.
inline constexpr std::uint64_t kReserveSlack = 4096;
inline constexpr std::uint64_t ReservedBytes(std::uint64_t input_size) {
  return input_size + input_size / 1024 + kReserveSlack;
}

// What a job compressing ahead reserves when it is queued, before it has looked its file up:
// enough for a file of 64 KiB, so that many small files can be queued at once. A job whose
// file needs more takes the rest when it has looked it up, or, when the budget has no room,
// gives the entry back to be queued again with its size known.
inline constexpr std::uint64_t kAheadReservation = ReservedBytes(std::uint64_t{64} << 10);

// Every write of an entry is one piece; pushes come when the 16 KiB output buffer fills and
// around stored blocks (three per block of at least 4096 input bytes), so one piece per KiB
// reserved is ample. An entry that needs more is dropped, not reallocated.
inline constexpr std::uint64_t kBytesPerPieceReserved = 1024;

// The writer's thread, waiting for an entry compressed ahead, waits also for the jobs of the
// next ones up to this many entries in all, so that it wakes once for several entries.
inline constexpr std::ptrdiff_t kTakeBatch = 32;
// A file whose status changed less than this before it was read is not compressed ahead:
// a change within the same tick of the file system's clock (two seconds on the coarsest
// common file systems) would leave its status as it was. This is the margin of a file
// system whose stamps are unknown or coarse; on one that stamps changes in nanoseconds from
// the kernel's clock, two ticks of that clock at its slowest (100 Hz) are enough
// (platform_identity.cpp says which those are).
inline constexpr std::chrono::nanoseconds kRacyMargin = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kFineRacyMargin = std::chrono::milliseconds(20);

// At most this many threads compress for one writer.
inline constexpr unsigned kMaxThreads = 64;

}  // namespace zipwriter
