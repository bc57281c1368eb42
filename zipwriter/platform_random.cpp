// Entropy from getentropy() where the system has it, else from /dev/urandom.
#include "zipwriter/platform_random.h"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <unistd.h>

#include "platform_features.h"

namespace zipwriter {
namespace {

// getentropy() hands out at most this many bytes per call.
constexpr std::size_t kEntropyChunk = 256;

#if !BUNDLEZIP_HAVE_GETENTROPY
// Reads the whole span from the kernel's random device, going on after interruptions.
bool ReadRandomDevice(std::span<std::uint8_t> bytes) {
  int fd = -1;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return done == bytes.size();
}
#endif

}  // namespace

bool FillWithEntropy(std::span<std::uint8_t> bytes) {
#if BUNDLEZIP_HAVE_GETENTROPY
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = bytes.size() - done < kEntropyChunk ? bytes.size() - done : kEntropyChunk;
    if (getentropy(bytes.data() + done, n) == 0) {
      done += n;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
#else
  static_cast<void>(kEntropyChunk);
  return ReadRandomDevice(bytes);
#endif
}

}  // namespace zipwriter
