// Copying a bundle's archive into the fix-up's unnamed file while the writer still writes
// it, so that the pass after the finish has only the archive's last part left to copy.
//
// The fix-up pass can start only once the archive is whole, and then copies all of it on
// the writer's thread while every other CPU is idle: some milliseconds for an archive of a
// few MB. Most of those bytes were final long before: the writer never rewrites what an
// earlier add wrote out (ZipSettledBytes). So after each add the writer's thread tells this
// copy how far the temp file is final, and once that has grown by kCopyBehindStep a job on
// the command's pool (the one the writer runs on) steps the record walk over the local
// records that lie wholly below it (StepOverSettledLocals) and has the kernel copy the bytes
// below it into an unnamed file beside the archive name. The finish waits for that job and
// hands over the unnamed file and how far it got (CopiedPart); the pass walks and copies the
// rest as always (WalkAndCopyArchive), so the archive, the pass's messages and their order
// are the same.
//
// A copy that fails or that the kernel declines stops there and leaves the rest to the
// pass, which meets the same failure and reports it; nothing is copied past the largest
// archive the pass takes. A run stopped part way leaves nothing behind: the unnamed file
// has no name until the pass gives it the archive name.
#pragma once

#include <cstdint>
#include <memory>

#include "app/record_walk.h"
#include "app/system_calls.h"
#include "jobs/job_pool.h"

namespace bundlezip {

// How much the final part of the temp file grows before the job copies it.
inline constexpr std::int64_t kCopyBehindStep = std::int64_t{1} << 20;

// What the copy hands the fix-up pass: an unnamed file beside the archive name holding
// `done.copied` bytes of the temp file `source` (both open, the pass's to close), or
// out == -1 when nothing was started.
struct CopiedArchive {
  int out = -1;
  int source = -1;
  CopiedPart done;
};

class CopyBehind {
 public:
  // Copies in jobs on `pool`, which must outlive it; null: no copy is ever started.
  explicit CopyBehind(jobs::JobPool* pool) : pool_(pool) {}
  CopyBehind(const CopyBehind&) = delete;
  CopyBehind& operator=(const CopyBehind&) = delete;
  // Waits for the job, and closes the files unless Finish handed them over.
  ~CopyBehind();

  // Starts the copy of the temp file `temp_name`, which the writer has just created, for the
  // archive name `archive_name`. Does nothing without a pool, or where the folder cannot
  // hold an unnamed file, the archive name exists or the temp file cannot be opened: the
  // pass then copies everything, as without this copy.
  void Start(const char* temp_name, const char* archive_name,
             const SystemCalls& calls = RealSystemCalls);
  // The temp file's first `settled` bytes are final. Called by the writer's thread after
  // each add; it only compares two numbers until the final part has grown by a step.
  void Advance(std::uint64_t settled);
  // Waits for the job and hands over the unnamed file; the copy is over then.
  CopiedArchive Finish();

 private:
  static void Run(void* context, unsigned thread);
  // Steps the walk over the local records below `settled` and copies the bytes below it,
  // on the job's thread.
  void CopyUpTo(std::int64_t settled);
  void Close();

  const SystemCalls* calls_ = &RealSystemCalls;
  jobs::JobPool* const pool_;      // where the jobs run; null: none
  bool started_ = false;           // Start opened both files: the copy is on
  int source_ = -1;                // the temp file, read only
  int out_ = -1;                   // the unnamed file beside the archive name
  std::int64_t told_ = 0;          // the last final size passed on; the owner's only
  std::uint64_t jobs_queued_ = 0;  // copy jobs queued so far, for the trace; the owner's
  // Guarded by the pool's lock, which the job and the owner take through `update`.
  std::int64_t posted_ = 0;   // the final size the owner passed on last
  std::int64_t handled_ = 0;  // the final size the job took up last
  bool running_ = false;      // a job is queued or running; it ends once posted_ is handled
  // The job's own while it runs; the owner reads them once it has seen running_ false.
  CopiedPart done_;       // how far the unnamed file and the walk got
  bool stopped_ = false;  // a read or a copy failed or was declined: nothing more is copied
  std::unique_ptr<std::uint8_t[]> window_;  // kLeastWalkWindow bytes for the records' reads
};

}  // namespace bundlezip
