// The interrupting timer (see signals.h).
#include "testsupport/signals.h"

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <stdexcept>

namespace testsupport {

namespace {

std::atomic<long> timer_signals{0};
// There is one slot for the whole process, so only one timer may be alive at a time.
struct sigaction saved_action;

void CountSignal(int) {
  timer_signals.fetch_add(1, std::memory_order_relaxed);
}

constexpr suseconds_t kTimerInterval = 200;  // microseconds

}  // namespace

InterruptingTimer::InterruptingTimer() {
  timer_signals = 0;
  struct sigaction action = {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  // The handler goes in before the timer starts, because SIGALRM's default action ends the
  // process.
  if (sigaction(SIGALRM, &action, &saved_action) != 0) throw std::runtime_error("sigaction");
  // The repeat interval comes first, then the first delay; a zero delay would leave the timer off.
  const itimerval every = {{0, kTimerInterval}, {0, kTimerInterval}};
  if (setitimer(ITIMER_REAL, &every, nullptr) != 0) throw std::runtime_error("setitimer");
}

InterruptingTimer::~InterruptingTimer() {
  const itimerval off = {};
  // Disarmed before the old action returns, so that no later expiry reaches it.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &saved_action, nullptr);
}

long InterruptingTimer::Count() {
  return timer_signals.load(std::memory_order_relaxed);
}

}  // namespace testsupport
