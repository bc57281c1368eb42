// The files of the generated "small" bundle: 3000 files of 100 bytes to 16 KiB, mostly
// text and property lists. perf_make_bundle writes them to disk for the end-to-end
// comparison; perf_bench and perf_once compress them from memory, so the compressor's
// per-entry costs are measured on the same entries.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/corpus.h"

namespace bench {

struct SmallFile {
  std::string name;
  testsupport::Bytes bytes;
};

inline std::vector<SmallFile> small_bundle_files() {
  using testsupport::Kind;
  testsupport::Rng rng(3000);
  static constexpr Kind kKinds[] = {Kind::Text,   Kind::Text,  Kind::Source,
                                    Kind::Binary, Kind::Image, Kind::Random};
  static constexpr const char* kSuffix[] = {".plist", ".strings", ".js", ".bin", ".rgb", ".png"};
  std::vector<SmallFile> files;
  for (int i = 0; i < 3000; ++i) {
    const std::uint32_t k = rng.below(6);
    const std::size_t size = 100 + rng.skewed(16 * 1024);
    char name[64];
    std::snprintf(name, sizeof name, "file%04d%s", i, kSuffix[k]);
    files.push_back({name, testsupport::make(kKinds[k], size, 5000 + i)});
  }
  return files;
}

}  // namespace bench
