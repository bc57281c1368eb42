// The attribute fix-up pass: after a bundle's archive is finished and moved to its temp
// name, every central directory header's external attributes are set to 0x81ED0000 (Unix
// mode 0100755, no MS-DOS bits) and its host byte to 3 (Unix), under which readers apply
// that mode, in a copy written under the archive name. Nothing else in the archive
// changes, and the temp file stays as the writer left it.
//
// The archive is never held in memory (record_walk.h). Where the archive's folder can hold
// an unnamed file and the archive name does not exist yet, the patched copy is written into
// an unnamed file as the records are walked, each byte read once and written once, and the
// file is then given the archive name (where the copy behind the writer, copy_behind.h,
// filled the unnamed file with the archive's start, the walk goes on from where it got);
// elsewhere the records are walked by reading their fixed parts, the file is copied by the
// file system or the kernel (archive_copy.h) to a named file beside the archive name, the
// attribute bytes of each central header are written into the copy in place, and the copy
// is renamed to the archive name. A run stopped part way thus never leaves part of an
// archive under the archive name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/copy_behind.h"
#include "app/record_walk.h"
#include "app/system_calls.h"

namespace bundlezip {

// Largest archive the pass takes: 64 MiB, inclusive.
inline constexpr std::int64_t kLargestFixupArchive = std::int64_t{64} * 1024 * 1024;

// Room for an archive name and its terminator.
inline constexpr std::size_t kFixupNameSize = 260;

// What the named copy's name adds to the archive name (Foo.zip.new), where the folder cannot
// hold an unnamed file or the archive name exists.
inline constexpr char kPartialSuffix[] = ".new";

// The archive name the pass writes back to, copied at the start of each pass.
extern char FixupTargetName[kFixupNameSize];

// The pass for one bundle. Prints its messages on standard output, in this order: the start
// line; for a temp file that cannot be opened or one over 64 MiB, the error line, a key wait
// and the end of the process with status 1; for a malformed archive, the error line and a
// key wait, after which the archive is still written back; then the end line once the
// archive name holds the patched copy. When the temp file cannot be read or the archive name
// cannot be written, the pass says so on standard error instead of the end line and sets
// RunFailed; the temp file still holds the archive, the archive name keeps what it held (a
// copy that failed is never given it), and the named copy is removed again. `calls` stands
// in for the system calls on open files. `copied`, from the copy behind the writer, is used
// where it holds the start of the same temp file and the archive name is still free, and
// closed otherwise.
void FixArchiveAttributes(const char* temp_name, const char* archive_name,
                          const SystemCalls& calls = RealSystemCalls,
                          const CopiedArchive& copied = {});

// Opens an unnamed file in the folder of `name` when `name` does not exist yet; -1 when it
// exists or the folder cannot hold one (then a named copy is written and renamed to it).
int OpenUnnamedBeside(const char* name, const SystemCalls& calls);

}  // namespace bundlezip
