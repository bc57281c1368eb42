// Whole-file reads and writes; see files.h.
#include "testsupport/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <iterator>

namespace testsupport {

// A stream that failed to open yields no characters, so a missing file and an empty one both come
// back as empty bytes.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a write error that shows up only then is caught by
  // the test below.
  out.close();
  return !out.fail();
}

bool SetFileTimes(const std::string& path, std::int64_t access, std::int64_t modification) {
  // utimensat takes the access time first, then the modification time.
  const timespec times[2] = {{static_cast<time_t>(access), 0},
                             {static_cast<time_t>(modification), 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace testsupport
