// Helpers shared by the command's unit tests: Shift-JIS expectations made independently of
// the code under test, and standard input taken from /dev/null so no test can wait for a
// key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace bundlezip::testing {

// The CP932 bytes of a UTF-8 text, converted with the C library's iconv.
std::string Cp932(std::string_view utf8);

// Scratch folders and whole-file reads and writes, from testsupport/, under the names
// these tests use.
using testsupport::TempDir;
inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  return testsupport::ReadFile(path);
}
inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  testsupport::WriteFile(path, bytes);
}

// Points standard input at another file for the life of the object.
class StdinRedirect {
 public:
  explicit StdinRedirect(const char* path = "/dev/null");
  explicit StdinRedirect(int fd);  // takes a copy of `fd`
  ~StdinRedirect();
  StdinRedirect(const StdinRedirect&) = delete;
  StdinRedirect& operator=(const StdinRedirect&) = delete;

 private:
  int saved_;
};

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
  // Signals handled since the timer started.
  static long Count();
};

}  // namespace bundlezip::testing
