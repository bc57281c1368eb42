// Using the writer library on its own: builds an archive in a caller's memory block (one
// text entry, one entry stored because of its suffix, an empty folder), optionally
// encrypted, and saves it to the path given on the command line.
//
//   write_archive out.zip [password]
#include <cstdio>
#include <cstring>
#include <vector>

#include "zipwriter/zip_writer.h"

namespace {

// Prints what went wrong with a writer operation and tells whether it succeeded.
bool Check(ZipResult result, const char* what) {
  if (result == ZipResult::Success) return true;
  char message[128];
  ZipFormatResult(result, message, sizeof message);
  std::fprintf(stderr, "%s: %s\n", what, message);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s out.zip [password]\n", argv[0]);
    return 2;
  }
  const char* password = argc > 2 ? argv[2] : nullptr;

  // A memory target of N bytes holds an archive of at most N - 1 bytes.
  std::vector<unsigned char> block(1 << 20);
  ZipHandle* zip =
      ZipCreateInMemory(block.data(), static_cast<std::uint32_t>(block.size()), password);
  if (zip == nullptr) return Check(LastZipResult, "create") ? 0 : 1;

  const char text[] = "Every entry is deflated unless its name ends in an archive suffix.\n";
  const unsigned char packed[] = {0x1F, 0x8B, 0x08, 0x00};  // the start of a gzip file
  bool ok = Check(
      ZipAddMemory(zip, "docs/readme.txt", text, static_cast<std::uint32_t>(std::strlen(text))),
      "add text");
  ok = Check(ZipAddMemory(zip, "data/blob.gz", packed, sizeof packed), "add blob") && ok;
  ok = Check(ZipAddEmptyFolder(zip, "empty"), "add folder") && ok;

  void* archive = nullptr;
  std::uint32_t length = 0;
  ok = Check(ZipFetchMemory(zip, &archive, &length), "fetch") && ok;
  ok = Check(ZipFinish(zip), "finish") && ok;  // releases the writer, not the block
  if (!ok) return 1;

  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || std::fwrite(archive, 1, length, out) != length || std::fclose(out) != 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %u bytes\n", argv[1], length);
  return 0;
}
