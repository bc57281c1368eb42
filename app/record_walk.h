// The record walk of the attribute fix-up over an open file, reading only the records' fixed
// parts. Its plain form over an archive held in memory, which it must agree with on every
// input, is the reference the tests, fuzzers and benchmarks hold (testsupport/memory_walk.h).
//
// The walk starts at offset 0 and steps from record to record by the lengths the records
// carry: a local header is followed by its name, extra field and compressed data (the
// command's archives never carry data descriptors), a central header by its name, extra
// field and comment, an end record by its comment, a ZIP64 end record by the rest its size
// field counts, and a ZIP64 end record locator by nothing (an archive of 65,535 entries or
// more carries both before its end record). Only the first byte of a signature and its two
// kind bytes are examined. The walk ends cleanly exactly at the end of the data;
// anything that is not one of those five records, and any record whose fixed part or
// lengths run past the data, ends it as malformed. Every central header whose fixed part
// lies inside the data is patched (kCentralHeaderPatches) when the walk reaches it, before
// its lengths are checked.
// A position at or past the end of the data reads as 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/archive_copy.h"
#include "app/system_calls.h"
#include "zipformat/record_layout.h"

namespace bundlezip {

// External attributes every central header carries after the pass: Unix mode 0100755 in the
// high half, no MS-DOS bits in the low half.
inline constexpr std::uint32_t kFixedExternalAttributes = 0x81ED0000;

// One run of bytes the pass writes into every central header it reaches, at `at` from the
// header's signature.
struct HeaderPatch {
  std::uint32_t at;                   // offset of the first byte written, from the signature
  std::array<std::uint8_t, 4> bytes;  // the bytes written, in file order
  std::uint32_t size;                 // bytes of `bytes` written
  std::span<const std::uint8_t> written() const { return {bytes.data(), size}; }
};

// What the pass writes into every central header it reaches, in file order: host 3 (Unix)
// in the high byte of version made by, since readers apply the mode in the external
// attributes only under that host (under the writer's host 11 they extract every file
// without its execute bits), the low byte (the format version) kept; and the attributes.
// Every walk patches with this table: the command's walks over files and the plain walk
// in memory they are checked against.
inline constexpr std::array<HeaderPatch, 2> kCentralHeaderPatches = {{
    {zipformat::central_header::kHostSystemAt, {zipformat::kHostUnix}, 1},
    {zipformat::central_header::kExternalAttributesAt,
     {kFixedExternalAttributes & 0xFF, (kFixedExternalAttributes >> 8) & 0xFF,
      (kFixedExternalAttributes >> 16) & 0xFF, kFixedExternalAttributes >> 24},
     zipformat::central_header::kExternalAttributesSize},
}};

struct WalkOutcome {
  bool malformed;             // the walk met something that is not a record
  std::size_t central_count;  // central headers patched before the walk ended
};

struct FileWalk {
  WalkOutcome outcome;
  int error;                   // 0, or the errno of a read that failed; the walk stopped there
  std::int64_t first_central;  // offset of the first central header reached, -1 for none
};

// Walks the first `length` bytes of the file `archive_fd`, reading only the records' fixed
// parts; nothing is patched. Bytes the file does not deliver below `length` (it ended early)
// read as 0. Reads interrupted by a signal are retried.
FileWalk WalkArchiveFile(int archive_fd, std::int64_t length, const SystemCalls& calls);

// Writes the patches of the central headers that `walk` (of the same file) reached into
// `patch_fd` at their offsets, walking `archive_fd` again from the first of them. Returns 0,
// or the errno of the read or write that failed (EIO when the file no longer holds the same
// headers).
int PatchCentralHeaders(int archive_fd, std::int64_t length, const FileWalk& walk, int patch_fd,
                        const SystemCalls& calls);

// The least buffer StepOverSettledLocals reads records into; it reads more at once, up to
// 512 KiB, into a larger one.
inline constexpr std::size_t kLeastWalkWindow = 64 * 1024;

// Steps over the local headers of `archive_fd` from the record at `from`, each with its
// name, extra field and data, while such a record lies wholly below `settled`, the bytes of
// the file that are final (the rest may not be written yet, and read as 0); the records' fixed
// parts are read into `window`. Returns the offset of the first record it did not step over:
// it stops there at another kind of record, at one that reaches `settled` or past it, or at
// a failed read (then with its errno in `error`, else 0). A walk of the whole archive steps
// over the same records, whatever follows them.
std::int64_t StepOverSettledLocals(int archive_fd, std::int64_t from, std::int64_t settled,
                                   std::span<std::uint8_t> window, const SystemCalls& calls,
                                   int& error);

// How far a copy of the archive made while it was still being written got: the target holds
// the archive's bytes below `copied`, and the walk has stepped over every record below
// `walked` (StepOverSettledLocals), which is not past `copied`.
struct CopiedPart {
  std::int64_t walked = 0;
  std::int64_t copied = 0;
};

struct CopyingWalk {
  FileWalk walk;    // as WalkArchiveFile's; an error is that of a read of the archive
  CopyResult copy;  // Copied when `out_fd` holds the whole patched archive
};

// Walks the first `length` bytes of `archive_fd` as WalkArchiveFile does and writes them,
// with every central header reached patched, at the same offsets of `out_fd`, an empty
// regular file on the same file system, in one pass: each byte is read once and written
// once (or copied by the kernel, for the data between records far apart).
// The walk's outcome does not depend on how the writing went: a failed write or kernel copy,
// or a temp file shorter than `length`, is only reported in `copy`, and the walk goes on.
// A failed read ends both. With `done`, the walk goes on from `done.walked` and writes only
// the bytes the target does not hold yet, and the patches of any central header below them.
CopyingWalk WalkAndCopyArchive(int archive_fd, std::int64_t length, int out_fd,
                               const SystemCalls& calls, CopiedPart done = {});

}  // namespace bundlezip
