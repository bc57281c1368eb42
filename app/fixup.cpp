// The attribute fix-up pass: the order of its messages and effects, and its failures.
//
// The walk runs over the temp file first, so that the malformed-archive message and its key
// wait come before the archive name is created, as they always have. The copy and the
// patches follow; the patches are made by walking the temp file again from the first central
// header, which finds the same headers (the temp file is only read) without keeping a list.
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

namespace bundlezip {

char FixupTargetName[kFixupNameSize];

namespace {

// Why a write-back failed, for its message.
const char* FailureReason(const CopyResult& copy) {
  return copy.status == CopyStatus::SourceEndedEarly ? "the temp file ended early"
                                                     : std::strerror(copy.error);
}

// Writes the patched copy of the temp file `in` under `name`. Reports a failure on standard
// error and returns false; nothing is written through a file that failed to open.
bool WriteBack(const char* name, int in, std::int64_t length, const FileWalk& walk,
               const char* temp_name, const SystemCalls& calls) {
  const int out = OpenFileForWriting(name);
  if (out < 0) {
    std::fprintf(stderr, "bundlezip: cannot open %s for writing: %s; the archive stays in %s\n",
                 name, std::strerror(errno), temp_name);
    return false;
  }
  CopyResult result = CopyArchive(in, out, length, calls);
  if (result.status == CopyStatus::Copied) {
    const int error = PatchCentralHeaders(in, length, walk, out, calls);
    if (error != 0) result = {CopyStatus::Failed, error};
  }
  if (!CloseFile(out) && result.status == CopyStatus::Copied) {
    result = {CopyStatus::Failed, errno};
  }
  if (result.status != CopyStatus::Copied) {
    std::fprintf(stderr, "bundlezip: writing %s failed: %s; the archive stays in %s\n", name,
                 FailureReason(result), temp_name);
    return false;
  }
  return true;
}

}  // namespace

void FixArchiveAttributes(const char* temp_name, const char* archive_name,
                          const SystemCalls& calls) {
  std::fputs(kFixupStartLine, stdout);
  const int in = OpenFileForReading(temp_name);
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
    RunFailed = true;
    return;
  }
  if (length > kLargestFixupArchive) {
    std::printf(kFileTooLargeLine, static_cast<long long>(length));
    CloseFile(in);
    WaitForKey();
    std::exit(1);
  }

  const FileWalk walk = WalkArchiveFile(in, length, calls);
  if (walk.error != 0) {
    std::fprintf(stderr, "bundlezip: reading %s failed: %s; %s not written\n", temp_name,
                 std::strerror(walk.error), FixupTargetName);
    CloseFile(in);
    RunFailed = true;
    return;
  }
  if (walk.outcome.malformed) {
    std::fputs(kMalformedArchiveLine, stdout);
    WaitForKey();
  }
  const bool written = WriteBack(FixupTargetName, in, length, walk, temp_name, calls);
  CloseFile(in);
  if (!written) {
    RunFailed = true;
    return;
  }
  std::fputs(kFixupDoneLine, stdout);
}

}  // namespace bundlezip
