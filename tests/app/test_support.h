// Helpers of the command's unit tests alone: Shift-JIS expectations made independently of
// the code under test, and standard input taken from /dev/null so no test can wait for a
// key. Files, scratch folders and the interrupting timer are testsupport/'s.
#pragma once

#include <string>
#include <string_view>

namespace bundlezip::testing {

// The CP932 bytes of a UTF-8 text, converted with the C library's iconv.
std::string Cp932(std::string_view utf8);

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

}  // namespace bundlezip::testing
