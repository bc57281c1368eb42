// A timer whose signal breaks off blocking calls, for the tests that show a signal is no
// error for the writer or the command.
#pragma once

namespace testsupport {

// For its lifetime, SIGALRM arrives every 200 microseconds and its handler is installed
// without SA_RESTART, so a blocking read or write in progress fails with EINTR. Only the
// thread that creates it takes the signal: create other threads before it, or block the
// signal in them.
class InterruptingTimer {
 public:
  InterruptingTimer();
  ~InterruptingTimer();
  InterruptingTimer(const InterruptingTimer&) = delete;
  InterruptingTimer& operator=(const InterruptingTimer&) = delete;
  // Signals handled since the last timer started.
  static long Count();
};

}  // namespace testsupport
