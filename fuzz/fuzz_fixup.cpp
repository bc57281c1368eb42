// Fuzz target for the attribute fix-up walk.
//
// The input is a temp file's bytes, handed to the reference walk in memory
// (testsupport/memory_walk.h) in a buffer of exactly that size, so that the address sanitizer
// sees any access outside the data. Its output must equal the input except the host byte and
// the four attribute bytes of each central header it reached, and hold the fixed values there.
//
// The pass itself walks a file and patches a copy of it, in one of two ways. The input is
// also put in a memory file and written both ways (walked, copied and patched; and walked
// and copied in one pass), and each copy must hold exactly the bytes the walk in memory
// left, with the same outcome and count. So must a copy made as the copy behind the writer
// makes it: the file's first bytes (as many as the input's size, taken from its last two
// bytes, says) copied and walked over in two steps before the copying walk goes on.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "app/archive_copy.h"
#include "app/record_walk.h"
#include "app/system_calls.h"
#include "testsupport/memory_walk.h"
#include "zipformat/record_layout.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "fix-up walk: %s\n", what);
  std::abort();
}

// A file in memory holding `size` bytes of `data` (none when `data` is null).
int MemoryFile(const char* name, const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create failed");
  if (data != nullptr && size != 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    Fail("cannot fill the memory file");
  }
  return fd;
}

// The memory file `fd` must hold exactly the `size` bytes at `want`.
void ExpectCopy(int fd, const std::uint8_t* want, std::size_t size, const char* failure) {
  std::vector<std::uint8_t> copy(size + 1);
  if (pread(fd, copy.data(), size + 1, 0) != static_cast<ssize_t>(size))
    Fail("copy has the wrong length");
  if (size != 0 && std::memcmp(copy.data(), want, size) != 0) Fail(failure);
}

// Runs the file walk and copy as the pass does and checks them against the walk in memory.
void CheckFileWalk(const std::uint8_t* data, std::size_t size, const std::uint8_t* patched,
                   const bundlezip::WalkOutcome& in_memory) {
  const bundlezip::SystemCalls& calls = bundlezip::RealSystemCalls;
  const int in = MemoryFile("temp", data, size);
  const int out = MemoryFile("archive", nullptr, 0);
  const std::int64_t length = static_cast<std::int64_t>(size);
  const bundlezip::FileWalk walk = bundlezip::WalkArchiveFile(in, length, calls);
  if (bundlezip::CopyArchive(in, out, length, calls).status != bundlezip::CopyStatus::Copied)
    Fail("copy of a memory file failed");
  if (walk.error != 0) Fail("file walk failed");
  if (walk.outcome.malformed != in_memory.malformed) Fail("file walk: malformed differs");
  if (walk.outcome.central_count != in_memory.central_count) Fail("file walk: count differs");
  if (bundlezip::PatchCentralHeaders(in, length, walk, out, calls) != 0)
    Fail("patching the copy failed");
  ExpectCopy(out, patched, size, "file walk: the copy differs from the walk in memory");
  close(out);

  const int one_pass = MemoryFile("one pass", nullptr, 0);
  const bundlezip::CopyingWalk pass = bundlezip::WalkAndCopyArchive(in, length, one_pass, calls);
  if (pass.walk.error != 0) Fail("copying walk: a read failed");
  if (pass.copy.status != bundlezip::CopyStatus::Copied) Fail("copying walk: the copy failed");
  if (pass.walk.outcome.malformed != in_memory.malformed) Fail("copying walk: malformed differs");
  if (pass.walk.outcome.central_count != in_memory.central_count)
    Fail("copying walk: count differs");
  ExpectCopy(one_pass, patched, size, "copying walk: the copy differs from the walk in memory");
  close(one_pass);

  const std::int64_t settled = size < 2 ? 0 : (data[size - 2] | data[size - 1] << 8) % (length + 1);
  const int behind = MemoryFile("behind", data, static_cast<std::size_t>(settled));
  std::vector<std::uint8_t> window(bundlezip::kLeastWalkWindow);
  int error = 0;
  std::int64_t walked = bundlezip::StepOverSettledLocals(in, 0, settled / 2, window, calls, error);
  if (error == 0)
    walked = bundlezip::StepOverSettledLocals(in, walked, settled, window, calls, error);
  if (error != 0) Fail("copy behind: a read failed");
  if (walked > settled) Fail("copy behind: walked past the final bytes");
  const bundlezip::CopyingWalk rest =
      bundlezip::WalkAndCopyArchive(in, length, behind, calls, {walked, settled});
  if (rest.walk.error != 0 || rest.copy.status != bundlezip::CopyStatus::Copied)
    Fail("copy behind: the walk after it failed");
  if (rest.walk.outcome.malformed != in_memory.malformed) Fail("copy behind: malformed differs");
  if (rest.walk.outcome.central_count != in_memory.central_count)
    Fail("copy behind: count differs");
  ExpectCopy(behind, patched, size, "copy behind: the copy differs from the walk in memory");
  close(behind);
  close(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy: one byte past it is outside any allocation.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size == 0 ? 1 : size]);
  std::memcpy(buffer.get(), data, size);
  std::vector<std::size_t> reached;
  const bundlezip::WalkOutcome got =
      testsupport::PatchCentralAttributes(std::span<std::uint8_t>(buffer.get(), size), &reached);
  if (got.central_count != reached.size()) Fail("count of patched headers differs");

  std::vector<std::uint8_t> expected(data, data + size);
  for (std::size_t at : reached) {
    if (at + zipformat::central_header::kSize > size) Fail("a header past the data was patched");
    for (const bundlezip::HeaderPatch& p : bundlezip::kCentralHeaderPatches) {
      const std::span<const std::uint8_t> bytes = p.written();
      std::copy(bytes.begin(), bytes.end(), expected.begin() + at + p.at);
    }
  }
  if (size != 0 && std::memcmp(expected.data(), buffer.get(), size) != 0)
    Fail("bytes other than the reached host bytes and attributes changed");
  CheckFileWalk(data, size, buffer.get(), got);
  return 0;
}
