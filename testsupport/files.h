// Whole-file reads and writes for tests and fuzzers.
#pragma once

#include <cstdint>
#include <string>

#include "testsupport/bytes.h"

namespace testsupport {

// Every byte of the file; empty when it cannot be read.
Bytes ReadFile(const std::string& path);
// Replaces the file's contents with `bytes`; false when it cannot be written.
bool WriteFile(const std::string& path, const Bytes& bytes);
// Sets the file's access and modification times (seconds since 1970); false when it cannot.
// An access time after both the modification and the change time stays as it is when the
// file is read.
bool SetFileTimes(const std::string& path, std::int64_t access, std::int64_t modification);

}  // namespace testsupport
