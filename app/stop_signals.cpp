// The stop handler: removes the marked partial file, then lets the signal end the process.
// It makes no call that is not async-signal-safe (an atomic exchange, unlink, raise).
#include "app/stop_signals.h"

#include <unistd.h>

#include <atomic>

namespace bundlezip {
namespace {

// The partial file to remove on a stop, or nullptr. Written by the main thread, taken by the
// handler.
std::atomic<const char*> PartialFile{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "the handler may not take a lock");

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kStopSignals)
    sigaddset(&set, sig);
  return set;
}

extern "C" void RemovePartialFileAndStop(int sig) {
  if (const char* path = PartialFile.exchange(nullptr)) unlink(path);
  // SA_RESETHAND has put the default action back, and the signal stays blocked while the
  // handler runs: it ends the process as soon as the handler returns.
  raise(sig);
}

}  // namespace

void InstallStopHandlers() {
  struct sigaction action = {};
  action.sa_handler = RemovePartialFileAndStop;
  action.sa_mask = StopSignalSet();  // one stop at a time
  action.sa_flags = SA_RESETHAND;
  for (const int sig : kStopSignals) {
    struct sigaction before;
    if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

void MarkPartialFile(const char* path) {
  PartialFile.store(path);
}

StopSignalsHeld::StopSignalsHeld() {
  const sigset_t stops = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stops, &saved_);
}

StopSignalsHeld::~StopSignalsHeld() {
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace bundlezip
