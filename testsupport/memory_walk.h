// The record walk of the attribute fix-up over an archive held in memory: the plain form of
// the walk, kept as the reference the command's walk over a file is tested, fuzzed and
// benchmarked against. The command itself never holds an archive in memory, so this form is
// built into the tests, fuzzers and benchmarks only. The walk's rules are those stated in
// app/record_walk.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/record_walk.h"

namespace testsupport {

// Walks `data` and patches every central header it reaches (kCentralHeaderPatches: its host
// byte and external attributes); the offset of each such header goes into `reached` when it
// is given. Reads and writes stay inside `data`.
bundlezip::WalkOutcome PatchCentralAttributes(std::span<std::uint8_t> data,
                                              std::vector<std::size_t>* reached = nullptr);

}  // namespace testsupport
