// The two CRC-32 kernels behind Crc32: the portable table method (eight bytes per pass)
// and carry-less multiplication folding, which Crc32 picks at run time when the processor
// has it. Both work on the raw register (no initial or final complement) and give the same
// result for every input; they are exposed so that each can be tested and measured alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zipwriter {

std::uint32_t CrcRegisterByTable(std::uint32_t reg, const std::uint8_t* bytes, std::size_t count);

// True when this processor can run CrcRegisterByFolding.
bool CrcFoldingAvailable();
std::uint32_t CrcRegisterByFolding(std::uint32_t reg, const std::uint8_t* bytes, std::size_t count);

}  // namespace zipwriter
