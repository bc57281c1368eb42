// The attribute fix-up pass: after a bundle's archive is finished and moved to its temp
// name, the archive is read back whole, every central directory header's external
// attributes are set to 0x81ED0000 (Unix mode 0100755, no MS-DOS bits), and the bytes are
// written under the archive name. Nothing else in the archive changes, and the temp file
// stays as the writer left it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bundlezip {

// Largest archive the pass takes: 64 MiB, inclusive.
inline constexpr std::size_t kFixupBufferSize = std::size_t{64} * 1024 * 1024;

// Room for an archive name and its terminator.
inline constexpr std::size_t kFixupNameSize = 260;

// External attributes every central header carries after the pass.
inline constexpr std::uint32_t kFixedExternalAttributes = 0x81ED0000;

// The process-wide buffer the archive is read into (zero when the process starts) and the
// archive name the pass writes back to. One pass uses them at a time.
extern std::uint8_t FixupBuffer[kFixupBufferSize];
extern char FixupTargetName[kFixupNameSize];

struct WalkOutcome {
  bool malformed;             // the walk met something that is not a record
  std::size_t central_count;  // central headers patched before the walk ended
};

// Walks the records of `data` from offset 0 and patches the external attributes of every
// central header it meets. The walk ends cleanly exactly at the end of the data; anything
// else that is not a local header, central header or end record, and any record whose
// fields or lengths run past the data, ends it as malformed. Reads and writes stay inside
// `data`; a position at or past its end reads as 0.
WalkOutcome PatchCentralAttributes(std::span<std::uint8_t> data);

// The pass for one bundle. Prints its messages on standard output. A temp file that cannot
// be opened, or one over 64 MiB, ends the process with status 1 after a key wait. A malformed
// archive is reported, followed by a key wait, and still written back. When the archive name
// cannot be written, the pass says so on standard error, writes nothing through a failed
// stream and sets RunFailed; the temp file still holds the archive.
void FixArchiveAttributes(const char* temp_name, const char* archive_name);

}  // namespace bundlezip
