// Writes a deterministic application bundle for the end-to-end comparison, every file at
// the top of the bundle (the command archives only those):
//   large  about 40 MB: an executable, libraries, string tables, scripts, raw and
//          compressed images, asset padding and one gzip file the suffix rule stores;
//   small  3000 small files of 100 bytes to 16 KiB, mostly text and property lists;
//   tiny   about 1 MB in 20 files, for the peak-memory figure;
//   single one 62 MB file of noise, whose archive (about as large) is near the fix-up
//          pass's 64 MiB limit, for the peak-memory figure of a large archive;
//   one    one 28 MB file of mixed data, for compressing one entry on several threads.
// Usage: perf_make_bundle <folder> large|small|tiny|single|one
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "small_bundle.h"
#include "testsupport/corpus.h"
#include "testsupport/files.h"

namespace {

using testsupport::Kind;

struct Item {
  const char* name;
  Kind kind;
  std::size_t size;
  int copies;
};

constexpr std::size_t MB = 1000000;

constexpr Item kLarge[] = {
    {"Bench", Kind::Binary, 14 * MB, 1},           // the executable
    {"Engine%d.dylib", Kind::Mixed, 3 * MB, 2},    // libraries
    {"Localizable%d.strings", Kind::Text, MB, 8},  // string tables
    {"script%d.js", Kind::Source, MB, 4},
    {"Icon%d.png", Kind::Random, 200000, 10},   // already compressed pixels
    {"Sprite%d.rgb", Kind::Image, 300000, 10},  // raw pixels
    {"Assets%d.pad", Kind::Runs, 500000, 2},
    {"Payload.gz", Kind::Random, 2 * MB, 1},  // stored by its suffix
    {"Info.plist", Kind::Text, 6000, 1},
    {"PkgInfo", Kind::Text, 8, 1},
};

constexpr Item kTiny[] = {
    {"Tiny", Kind::Binary, 400000, 1},      {"Strings%d.plist", Kind::Text, 30000, 10},
    {"Icon%d.png", Kind::Random, 20000, 5}, {"main%d.js", Kind::Source, 40000, 3},
    {"Info.plist", Kind::Text, 2000, 1},
};

constexpr Item kSingle[] = {
    {"Assets.bin", Kind::Random, 62 * MB, 1},
};

constexpr Item kOne[] = {
    {"Engine.dylib", Kind::Mixed, 28 * MB, 1},
};

bool write_items(const std::string& folder, const Item* items, std::size_t count) {
  std::uint64_t seed = 100;
  for (std::size_t i = 0; i < count; ++i) {
    for (int c = 0; c < items[i].copies; ++c) {
      char name[64];
      std::snprintf(name, sizeof name, items[i].name, c);
      if (!testsupport::WriteFile(folder + "/" + name,
                                  testsupport::make(items[i].kind, items[i].size, ++seed)))
        return false;
    }
  }
  return true;
}

bool write_small(const std::string& folder) {
  for (const bench::SmallFile& f : bench::small_bundle_files()) {
    if (!testsupport::WriteFile(folder + "/" + f.name, f.bytes)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> large|small|tiny|single|one\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  mkdir(folder.c_str(), 0755);
  bool ok = false;
  if (std::strcmp(argv[2], "large") == 0) {
    ok = write_items(folder, kLarge, std::size(kLarge));
  } else if (std::strcmp(argv[2], "small") == 0) {
    ok = write_small(folder);
  } else if (std::strcmp(argv[2], "tiny") == 0) {
    ok = write_items(folder, kTiny, std::size(kTiny));
  } else if (std::strcmp(argv[2], "single") == 0) {
    ok = write_items(folder, kSingle, std::size(kSingle));
  } else if (std::strcmp(argv[2], "one") == 0) {
    ok = write_items(folder, kOne, std::size(kOne));
  } else {
    std::fprintf(stderr, "unknown bundle kind %s\n", argv[2]);
    return 2;
  }
  if (!ok) std::perror(folder.c_str());
  return ok ? 0 : 1;
}
