// The record walk of the attribute fix-up over an archive held in memory: the plain form of
// the walk, kept as the reference the command's walk over a file is tested, fuzzed and
// benchmarked against. The command itself never holds an archive in memory, so this form is
// built into the tests, fuzzers and benchmarks only. The walk's rules are those stated in
// app/record_walk.h.
#pragma once

#include <cstdint>
#include <span>

#include "app/record_walk.h"

namespace testsupport {

// Walks `data` and patches the external attributes of every central header it reaches.
// Reads and writes stay inside `data`.
bundlezip::WalkOutcome PatchCentralAttributes(std::span<std::uint8_t> data);

}  // namespace testsupport
