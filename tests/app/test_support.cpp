// Helpers shared by the command's unit tests.
#include "tests/app/test_support.h"

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace bundlezip::testing {

// Gives the tests expected CP932 bytes, a replaceable standard input and a timer that interrupts
// blocking calls. The last two change process-wide state in their constructors and undo it in
// their destructors, so the effect lasts for one scope. The timer's count and saved signal action
// are shared variables, so only one InterruptingTimer may exist at a time.
std::string Cp932(std::string_view utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no CP932");
  std::string in(utf8);
  // CP932 uses at most two bytes per character, so this is ample; the extra byte keeps the buffer
  // non-empty for empty input.
  std::string out(in.size() * 2 + 1, '\0');
  char* in_ptr = in.data();
  std::size_t in_left = in.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  const std::size_t done = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1)) throw std::runtime_error("not convertible");
  out.resize(out.size() - out_left);
  return out;
}

StdinRedirect::StdinRedirect(const char* path) : saved_(dup(STDIN_FILENO)) {
  const int fd = open(path, O_RDONLY);
  dup2(fd, STDIN_FILENO);
  close(fd);
}

StdinRedirect::StdinRedirect(int fd) : saved_(dup(STDIN_FILENO)) {
  dup2(fd, STDIN_FILENO);
}

StdinRedirect::~StdinRedirect() {
  dup2(saved_, STDIN_FILENO);
  close(saved_);
}

namespace {

std::atomic<long> timer_signals{0};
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
  if (sigaction(SIGALRM, &action, &saved_action) != 0) throw std::runtime_error("sigaction");
  const itimerval every = {{0, kTimerInterval}, {0, kTimerInterval}};
  if (setitimer(ITIMER_REAL, &every, nullptr) != 0) throw std::runtime_error("setitimer");
}

InterruptingTimer::~InterruptingTimer() {
  const itimerval off = {};
  // The timer stops first: a tick arriving after the old action is back could meet SIGALRM's
  // default, which ends the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &saved_action, nullptr);
}

long InterruptingTimer::Count() {
  return timer_signals.load(std::memory_order_relaxed);
}

}  // namespace bundlezip::testing
