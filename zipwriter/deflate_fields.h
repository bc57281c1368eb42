// How compressing an entry shows in its zip header fields: the level this writer
// compresses at and the general-purpose flag bits a level sets. The compressor knows
// nothing of zip headers; this is the one place that maps its terms onto them. The
// internal-attributes word is 0 for every entry (records.h): this writer records no data
// type.
#pragma once

#include <cstdint>

namespace zipwriter {

// The level every deflated entry is compressed at: the compressor's highest valid one.
inline constexpr int kWriterLevel = 8;

// General-purpose flag bits 1 and 2, which tell how hard a deflated entry was compressed.
inline constexpr std::uint16_t kFlagMaxCompression = 0x0002;
inline constexpr std::uint16_t kFlagFastCompression = 0x0004;

// The flag bits that an entry compressed at `level` ORs into its flags word: fast for
// levels 0..2, maximum for 8 and 9, none for 3..7 and for levels the compressor refuses
// (outside 0..9).
constexpr std::uint16_t LevelFlagBits(int level) {
  if (level < 0 || level > 9) return 0;
  if (level <= 2) return kFlagFastCompression;
  if (level >= 8) return kFlagMaxCompression;
  return 0;
}

}  // namespace zipwriter
