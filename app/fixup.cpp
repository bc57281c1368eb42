// The attribute fix-up pass: the order of its messages and effects, and its failures.
//
// The malformed-archive message and its key wait come before the archive name is created, as
// they always have. Where the archive's folder can hold an unnamed file, the patched copy is
// written there while the walk runs, in one pass over the temp file, and the file is given
// the archive name once the walk's messages are out. Elsewhere, and when the archive name
// already exists, the walk runs first and a named copy beside the archive name is then
// written by copying the temp file and patching the central headers, found by walking the
// temp file again from the first of them (the temp file is only read, so it holds the same
// headers), and renamed to the archive name. Either way the archive name gets the whole
// archive in one step, and never holds part of one.
#include "app/fixup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/archive_copy.h"
#include "app/console.h"
#include "app/messages.h"
#include "app/platform.h"
#include "app/run_status.h"
#include "app/stop_signals.h"

namespace bundlezip {

char FixupTargetName[kFixupNameSize];

namespace {

// Why a write-back failed, for its message.
const char* FailureReason(const CopyResult& copy) {
  return copy.status == CopyStatus::SourceEndedEarly ? "the temp file ended early"
                                                     : std::strerror(copy.error);
}

void ReportWriteFailure(const char* name, const CopyResult& copy, const char* temp_name) {
  std::fprintf(stderr, "bundlezip: writing %s failed: %s; the archive stays in %s\n", name,
               FailureReason(copy), temp_name);
}

void ReportReadFailure(const char* temp_name, int error) {
  std::fprintf(stderr, "bundlezip: reading %s failed: %s; %s not written\n", temp_name,
               std::strerror(error), FixupTargetName);
}

// Writes the first `length` bytes of `in` under `name` in one step: into a fresh file
// beside it (the name with kPartialSuffix), renamed to `name` once complete, so that `name`
// keeps what it held until then; with `walk`, the central headers it reached are patched
// into the copy first. The fresh file is created anew (CreateAgainAfterDelete), never opened
// through a link or a file that another process put under its name. A device under `name`
// (which only the superuser can make) is written in place instead, as "wb" would (there is
// no file there to replace; a folder fails to open); a FIFO or socket, which any process can
// put there, is replaced like a file. Reports a failure on standard error and returns false;
// nothing is written through a file that failed to open, and the partial file is removed
// again.
bool WriteBack(const char* name, int in, std::int64_t length, const FileWalk* walk,
               const char* temp_name, const SystemCalls& calls) {
  char partial[kFixupNameSize + sizeof kPartialSuffix];
  std::snprintf(partial, sizeof partial, "%s%s", name, kPartialSuffix);
  int out = -1;
  bool in_place = false;
  if (HolderOfName(name) == NameHolder::Other) {
    out = OpenInPlaceForWriting(name);
    // A file or a link that has taken the name since is replaced like any other.
    in_place = out >= 0 || (errno != EEXIST && errno != ENOENT);
  }
  if (!in_place) {
    DeleteFileNamed(partial);  // left by a run stopped part way
    MarkPartialFile(partial);
    CreateAgainAfterDelete(partial, [&] { return (out = CreateNewFile(partial)) >= 0; });
  }
  if (out < 0) {
    std::fprintf(stderr, "bundlezip: cannot open %s for writing: %s; the archive stays in %s\n",
                 name, std::strerror(errno), temp_name);
    MarkPartialFile(nullptr);
    return false;
  }
  CopyResult result = CopyArchive(in, out, length, calls);
  if (result.status == CopyStatus::Copied && walk != nullptr) {
    const int error = PatchCentralHeaders(in, length, *walk, out, calls);
    if (error != 0) result = {CopyStatus::Failed, error};
  }
  if (!CloseFile(out) && result.status == CopyStatus::Copied) {
    result = {CopyStatus::Failed, errno};
  }
  if (result.status == CopyStatus::Copied && !in_place && !RenameFile(partial, name)) {
    result = {CopyStatus::Failed, errno};
  }
  if (result.status != CopyStatus::Copied) {
    ReportWriteFailure(name, result, temp_name);
    if (!in_place) DeleteFileNamed(partial);
  }
  MarkPartialFile(nullptr);
  return result.status == CopyStatus::Copied;
}

}  // namespace

int OpenUnnamedBeside(const char* name, const SystemCalls& calls) {
  if (HolderOfName(name) != NameHolder::Nothing) return -1;
  char folder[kFixupNameSize];
  std::snprintf(folder, sizeof folder, "%s", name);
  char* slash = std::strrchr(folder, '/');
  if (slash == nullptr) {
    std::snprintf(folder, sizeof folder, ".");
  } else {
    slash[slash == folder ? 1 : 0] = '\0';  // the root keeps its slash
  }
  return calls.open_unnamed(folder);
}

namespace {

// Writes the patched copy of `in` into the unnamed file `out`, which holds `done.copied` of
// its bytes: shared by the file system and patched where it can, else in one copying walk
// (from where the copy behind the writer got).
CopyingWalk WriteUnnamedCopy(int in, std::int64_t length, int out, const SystemCalls& calls,
                             CopiedPart done) {
  if (done.copied != 0 || length == 0 || !ShareWholeFile(in, out, calls)) {
    return WalkAndCopyArchive(in, length, out, calls, done);
  }
  CopyingWalk pass{WalkArchiveFile(in, length, calls), {CopyStatus::Copied, 0}};
  if (pass.walk.error == 0) {
    const int error = PatchCentralHeaders(in, length, pass.walk, out, calls);
    if (error != 0) pass.copy = {CopyStatus::Failed, error};
  }
  return pass;
}

// The pass through the unnamed file `out`, which it closes. Returns false after reporting a
// failure; the archive name is then not written.
bool FixThroughUnnamedFile(int in, std::int64_t length, int out, const char* temp_name,
                           const SystemCalls& calls, CopiedPart done) {
  const CopyingWalk pass = WriteUnnamedCopy(in, length, out, calls, done);
  if (pass.walk.error != 0) {
    ReportReadFailure(temp_name, pass.walk.error);
    CloseFile(out);
    return false;
  }
  if (pass.walk.outcome.malformed) {
    std::fputs(kMalformedArchiveLine, stdout);
    WaitForKey();
  }
  if (pass.copy.status != CopyStatus::Copied) {
    ReportWriteFailure(FixupTargetName, pass.copy, temp_name);
    CloseFile(out);
    return false;
  }
  if (calls.link_unnamed(out, FixupTargetName) != 0) {
    // The name was taken in the meantime, or this file system cannot name the file: the
    // archive name is written through a named copy of the patched file.
    const bool written = WriteBack(FixupTargetName, out, length, nullptr, temp_name, calls);
    CloseFile(out);
    return written;
  }
  if (!CloseFile(out)) {
    ReportWriteFailure(FixupTargetName, {CopyStatus::Failed, errno}, temp_name);
    return false;
  }
  return true;
}

void DropCopiedArchive(const CopiedArchive& copied) {
  if (copied.out >= 0) CloseFile(copied.out);
  if (copied.source >= 0) CloseFile(copied.source);
}

// The unnamed file the copy behind the writer filled, when it holds the start of the same
// temp file as `in` and the archive name is still free; -1 otherwise, the copy then closed.
// The copy's own descriptor of the temp file is closed either way.
int TakeCopiedArchive(const CopiedArchive& copied, int in, std::int64_t length) {
  if (copied.out < 0) return -1;
  const bool usable = SameFile(in, copied.source) && length >= copied.done.copied &&
                      HolderOfName(FixupTargetName) == NameHolder::Nothing;
  if (!usable) {
    DropCopiedArchive(copied);
    return -1;
  }
  CloseFile(copied.source);
  return copied.out;
}

}  // namespace

void FixArchiveAttributes(const char* temp_name, const char* archive_name, const SystemCalls& calls,
                          const CopiedArchive& copied) {
  std::fputs(kFixupStartLine, stdout);
  // Only the file the writer made: whatever another process put under the name instead is
  // not read into the archive, and the pass ends as without a temp file.
  const int in = OpenOwnFileForReading(temp_name);
  std::snprintf(FixupTargetName, sizeof FixupTargetName, "%s", archive_name);
  if (in < 0) {
    std::fputs(kFileNotFoundLine, stdout);
    WaitForKey();
    std::exit(1);
  }

  const std::int64_t length = FileLength(in);
  if (length < 0) {
    std::fprintf(stderr, "bundlezip: cannot take the length of %s: %s; %s not written\n", temp_name,
                 std::strerror(errno), FixupTargetName);
    CloseFile(in);
    DropCopiedArchive(copied);
    RunFailed = true;
    return;
  }
  if (length > kLargestFixupArchive) {
    std::printf(kFileTooLargeLine, static_cast<long long>(length));
    CloseFile(in);
    WaitForKey();
    std::exit(1);
  }

  bool written = false;
  const int taken = TakeCopiedArchive(copied, in, length);
  const CopiedPart done = taken >= 0 ? copied.done : CopiedPart{};
  const int unnamed = taken >= 0 ? taken : OpenUnnamedBeside(FixupTargetName, calls);
  if (unnamed >= 0) {
    written = FixThroughUnnamedFile(in, length, unnamed, temp_name, calls, done);
  } else {
    const FileWalk walk = WalkArchiveFile(in, length, calls);
    if (walk.error != 0) {
      ReportReadFailure(temp_name, walk.error);
      CloseFile(in);
      RunFailed = true;
      return;
    }
    if (walk.outcome.malformed) {
      std::fputs(kMalformedArchiveLine, stdout);
      WaitForKey();
    }
    written = WriteBack(FixupTargetName, in, length, &walk, temp_name, calls);
  }
  CloseFile(in);
  if (!written) {
    RunFailed = true;
    return;
  }
  std::fputs(kFixupDoneLine, stdout);
}

}  // namespace bundlezip
