// Entry metadata: MS-DOS date and time, attribute words and times from a stream's status,
// the current time stamp, and the suffix rule that stores an entry instead of deflating it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zipwriter/platform_stream.h"
#include "zipwriter/zip_writer.h"

namespace zipwriter {

// MS-DOS date in the high half, MS-DOS time in the low half.
using DosDateTime = std::uint32_t;
// Unix mode in the high half; MS-DOS bits 0x01 read-only and 0x10 folder in the low half.
using AttributeWord = std::uint32_t;

struct EntryTimes {
  std::int32_t access;
  std::int32_t modification;
  std::int32_t change;
};

inline constexpr std::uint32_t kDosReadOnly = 0x01;
inline constexpr std::uint32_t kDosFolder = 0x10;
// A regular file with no permission bits: memory blocks and streams that are not files.
inline constexpr AttributeWord kPlainDataAttributes = 0x80000000u;
// Mode 040700 and the MS-DOS folder bit: folder entries.
inline constexpr AttributeWord kFolderAttributes = 0x41C00010u;
// Under Unix attributes (ZipSetUnixAttributes) readers apply the mode, so sources without a
// file's status get usable ones: 0100644 for memory blocks and streams that are not files,
// 040755 (and the MS-DOS folder bit) for folder entries.
inline constexpr AttributeWord kUnixPlainDataAttributes = 0x81A40000u;
inline constexpr AttributeWord kUnixFolderAttributes = 0x41ED0010u;

// The attribute word an entry carries under Unix attributes, from its source's word: the
// two fixed words above become their usable forms, and a word from a file's status stays
// the file's own. No status gives a fixed word: only regular files are described from
// their status, and one whose mode lacks the owner-write bit has the read-only bit set.
constexpr AttributeWord UnixAttributeWord(AttributeWord source_word) {
  if (source_word == kPlainDataAttributes) return kUnixPlainDataAttributes;
  if (source_word == kFolderAttributes) return kUnixFolderAttributes;
  return source_word;
}

inline constexpr DosDateTime JoinDosDateTime(std::uint16_t date, std::uint16_t time) {
  return (DosDateTime{date} << 16) | time;
}

// Converts in UTC; no local zone is applied.
void MakeDosDateTime(std::int32_t calendar_time, std::uint16_t* date, std::uint16_t* time);

void CurrentTimeStamp(std::int32_t* calendar_time, std::uint16_t* date, std::uint16_t* time);

// Sets every time later than `limit` (seconds since 1970, not negative) to `limit`: the
// three times, and the MS-DOS date and time, which stand for the modification time.
void ClampEntryTimes(std::int64_t limit, EntryTimes* times, DosDateTime* dos_time);

// The stream's position when its status says it is a regular file, else -1.
std::int64_t RegularFilePosition(std::FILE* stream);

// The entry fields of a status already queried (attributes, size, times). Null outs are
// skipped.
void DescribeStreamStatus(const StreamStatus& status, AttributeWord* attributes, std::int64_t* size,
                          EntryTimes* times, DosDateTime* dos_time);

// Queries the stream's status and describes it. Null outs are skipped. Returns Success, or
// CannotOpen when the status cannot be read (the outs are then untouched).
ZipResult ReadStreamStatus(std::FILE* stream, AttributeWord* attributes, std::int64_t* size,
                           EntryTimes* times, DosDateTime* dos_time);

// 0 when equal ignoring the case of 'A'..'Z', else -1 or 1 by the first differing byte.
int CompareIgnoringCase(const char* a, const char* b);

// True when the entry is to be stored rather than deflated.
bool HasStoredSuffix(const char* name);

}  // namespace zipwriter
