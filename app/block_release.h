// Deleting the last run's archive and temp file without waiting for their blocks.
//
// A file system frees a deleted file's blocks when the file's last reference goes, not at
// the delete itself; for a file of a few MB that has been written back that takes ext4
// some milliseconds (4-5 ms for 7.5 MB here), at the start of every bundle and before any
// of its files is compressed. Holding a reference across the delete and dropping it in a
// job on the command's pool makes the name go at once, as before, and the blocks follow
// beside the bundle's work. A run stopped meanwhile loses nothing: the kernel drops the
// reference.
#pragma once

#include <array>
#include <cstddef>

#include "jobs/job_pool.h"

namespace bundlezip {

class BlockRelease {
 public:
  // The references are dropped in a job on `pool`, or at once on the caller's thread when
  // it is null (one CPU: no thread would free them sooner). The pool must outlive this.
  explicit BlockRelease(jobs::JobPool* pool) : pool_(pool) {}
  BlockRelease(const BlockRelease&) = delete;
  BlockRelease& operator=(const BlockRelease&) = delete;
  // Waits for the job started, and releases what was held and not yet handed to one.
  ~BlockRelease();

  // Deletes the file `path` with the result and errno of DeleteFileNamed; a regular file's
  // blocks are kept until Start.
  bool Delete(const char* path);
  // Hands the held references to a job that drops them (drops them here when there is no
  // pool or its queue is full).
  void Start();

 private:
  static constexpr std::size_t kMostHeld = 2;  // the archive and the temp file
  static void Run(void* context, unsigned thread);

  jobs::JobPool* const pool_;  // where the job runs; null: none
  // References to deleted files, held until Start: the owner's thread only.
  std::array<int, kMostHeld> held_{-1, -1};
  std::size_t count_ = 0;  // held_[0, count_) are held
  // Set by the owner before it queues the job, read by the job: the references it drops.
  std::array<int, kMostHeld> handed_{-1, -1};
  std::size_t handed_count_ = 0;  // handed_[0, handed_count_) are the job's
  bool running_ = false;          // guarded by the pool's lock: a job is queued or running
};

}  // namespace bundlezip
