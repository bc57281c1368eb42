// Random bytes from the operating system, for the encryption headers' generator.
#pragma once

#include <cstdint>
#include <span>

namespace zipwriter {

// Fills `bytes` from the system's entropy source; false when it could not be read.
bool FillWithEntropy(std::span<std::uint8_t> bytes);

}  // namespace zipwriter
