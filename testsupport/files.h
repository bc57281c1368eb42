// Whole-file reads and writes for tests and fuzzers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// Every byte of the file; empty when it cannot be read.
Bytes ReadFile(const std::string& path);
// Replaces the file's contents with `bytes`; false when it cannot be written.
bool WriteFile(const std::string& path, const Bytes& bytes);
// The bytes of a text, as they are.
Bytes ToBytes(std::string_view text);

}  // namespace testsupport
