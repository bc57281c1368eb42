// A program built against the installed writer library: writes the archive named on the
// command line with one deflated text entry, one entry read from this program's own file,
// and an empty folder, and says what went wrong if anything did.
//
//   consumer out.zip
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <zipwriter/zip_writer.h>

namespace {

// Prints what went wrong with a writer operation and tells whether it succeeded.
bool Check(ZipResult result, const char* what) {
  if (result == ZipResult::Success) return true;
  char message[128];
  ZipFormatResult(result, message, sizeof message);
  std::fprintf(stderr, "consumer: %s: %s\n", what, message);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s out.zip\n", argv[0]);
    return 2;
  }
  ZipHandle* zip = ZipCreateFile(argv[1], nullptr);
  if (zip == nullptr) {
    Check(LastZipResult, "create");
    return 1;
  }
  static const char kText[] =
      "Written through the installed zipwriter package.\n"
      "Written through the installed zipwriter package.\n";
  bool ok =
      Check(ZipAddMemory(zip, "hello.txt", kText, static_cast<std::uint32_t>(std::strlen(kText))),
            "add text");
  ok = Check(ZipAddFile(zip, "bin/consumer", argv[0]), "add program") && ok;
  ok = Check(ZipAddEmptyFolder(zip, "empty"), "add folder") && ok;
  ok = Check(ZipFinish(zip), "finish") && ok;
  return ok ? 0 : 1;
}
