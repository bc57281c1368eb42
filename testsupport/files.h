// Whole-file reads and writes for tests and fuzzers.
#pragma once

#include <string>

#include "testsupport/bytes.h"

namespace testsupport {

// Every byte of the file; empty when it cannot be read.
Bytes ReadFile(const std::string& path);
// Replaces the file's contents with `bytes`; false when it cannot be written.
bool WriteFile(const std::string& path, const Bytes& bytes);

}  // namespace testsupport
