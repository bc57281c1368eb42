// A program built against the installed writer library: writes the archive named on the
// command line with one deflated text entry, one entry read from this program's own file,
// and an empty folder, and says what went wrong if anything did. Given a second archive and
// a password, it writes the same entries there encrypted with AES-256.
//
//   consumer out.zip [aes.zip password]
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

// Writes the three entries into `path`; with a password, encrypted with AES-256.
bool WriteArchive(const char* path, const char* self, const char* password) {
  ZipHandle* zip = ZipCreateFile(path, password);
  if (zip == nullptr) return Check(LastZipResult, "create");
  static const char kText[] =
      "Written through the installed zipwriter package.\n"
      "Written through the installed zipwriter package.\n";
  const auto text_size = static_cast<std::uint32_t>(std::strlen(kText));
  bool ok = password == nullptr || Check(ZipSetAesEncryption(zip, 256), "choose AES");
  ok = Check(ZipAddMemory(zip, "hello.txt", kText, text_size), "add text") && ok;
  ok = Check(ZipAddFile(zip, "bin/consumer", self), "add program") && ok;
  ok = Check(ZipAddEmptyFolder(zip, "empty"), "add folder") && ok;
  ok = Check(ZipFinish(zip), "finish") && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s out.zip [aes.zip password]\n", argv[0]);
    return 2;
  }
  bool ok = WriteArchive(argv[1], argv[0], nullptr);
  if (argc == 4) ok = WriteArchive(argv[2], argv[0], argv[3]) && ok;
  return ok ? 0 : 1;
}
