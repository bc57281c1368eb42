// The byte buffer every test-support helper takes and returns.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

}  // namespace testsupport
