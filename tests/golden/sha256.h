// SHA-256 of a byte span, as a lower-case hex string. Used to pin output bytes compactly.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace golden {

std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace golden
