// Deleting the last run's archive and temp file without waiting for their blocks.
//
// A file system frees a deleted file's blocks when the file's last reference goes, not at
// the delete itself; for a file of a few MB that has been written back that takes ext4
// some milliseconds (4-5 ms for 7.5 MB here), at the start of every bundle and before any
// of its files is compressed. Holding a reference across the delete and dropping it on a
// thread of its own makes the name go at once, as before, and the blocks follow beside the
// bundle's work. A run stopped meanwhile loses nothing: the kernel drops the reference.
#pragma once

#include <array>
#include <cstddef>
#include <thread>

namespace bundlezip {

class BlockRelease {
 public:
  BlockRelease() = default;
  BlockRelease(const BlockRelease&) = delete;
  BlockRelease& operator=(const BlockRelease&) = delete;
  // Waits for the release started, and releases what was held and not yet started.
  ~BlockRelease();

  // Deletes the file `path` with the result and errno of DeleteFileNamed; a regular file's
  // blocks are kept until Start.
  bool Delete(const char* path);
  // Drops the held references on a thread of its own (here, when no thread can be had).
  void Start();

 private:
  static constexpr std::size_t kMostHeld = 2;  // the archive and the temp file
  // References to deleted files, held until Start: written by the owner's thread only.
  std::array<int, kMostHeld> held_{-1, -1};
  std::size_t count_ = 0;  // held_[0, count_) are held
  std::thread releaser_;   // drops the references Start handed it; joined at the end
};

}  // namespace bundlezip
