// What a run stopped by SIGINT or SIGTERM leaves behind. The archive name never holds part
// of an archive: the writer writes under the temp name, and the fix-up gives the archive
// name the complete archive in one step. The one file that can be partial when the run is
// stopped (the temp file while the writer writes it, or the fix-up's named copy where the
// folder cannot hold an unnamed file) is marked, and the handler removes it before the
// signal ends the process as it would have without a handler. SIGKILL cannot be caught: it
// leaves that partial file, which the next run deletes before writing it again.
//
// The handler runs on the main thread only: the writer's threads are started with the two
// signals blocked (StopSignalsHeld), so a marked name on the main thread's stack is alive
// whenever the handler can read it.
#pragma once

#include <csignal>

namespace bundlezip {

// Installs the handler for SIGINT and SIGTERM, except for a signal the process was started
// with ignored (nohup, a background job), which stays ignored.
void InstallStopHandlers();

// Marks `path` as the partial file to remove on a stop; nullptr marks none. The string must
// stay as it is until the mark is replaced or cleared.
void MarkPartialFile(const char* path);

// Blocks SIGINT and SIGTERM in the calling thread for the object's life, so that threads
// started meanwhile never take them.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t saved_;  // the thread's mask before, restored at the end
};

}  // namespace bundlezip
