// Helpers shared by the command's unit tests.
#include "tests/app/test_support.h"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <stdexcept>

namespace bundlezip::testing {

std::string Cp932(std::string_view utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no CP932");
  std::string in(utf8);
  // A CP932 character takes at most two bytes and a UTF-8 one at least one, so twice the input is
  // always room enough. iconv lowers out_left as it writes, which gives the final resize the true
  // length.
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

// Puts the saved descriptor back before closing it; dup2 leaves standard input with a descriptor
// of its own, so the close does not affect it.
StdinRedirect::~StdinRedirect() {
  dup2(saved_, STDIN_FILENO);
  close(saved_);
}

}  // namespace bundlezip::testing
