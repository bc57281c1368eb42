// Entry metadata helpers.
#include "zipwriter/metadata.h"

#include <cstring>
#include <ctime>
#include <initializer_list>

#include "zipwriter/platform_stream.h"

namespace zipwriter {
namespace {

// Archives already compressed gain nothing from deflate; entries with these suffixes are
// stored. Checked in this order.
constexpr const char* kStoredSuffixes[] = {".Z",   ".zip", ".zoo", ".arc",
                                           ".lzh", ".arj", ".gz",  ".tgz"};

constexpr std::uint16_t kDosEpochDate = (1 << 5) | 1;  // 1980-01-01

inline unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

void MakeDosDateTime(std::int32_t calendar_time, std::uint16_t* date, std::uint16_t* time) {
  std::tm f{};
  if (!BreakDownUtc(calendar_time, &f)) {
    *date = kDosEpochDate;
    *time = 0;
    return;
  }
  // The year field has 7 bits. Years before 1980 wrap by the modulo (1970 becomes 2098); the
  // modulo is taken mathematically so that years before 1970 follow the same rule.
  const int year = f.tm_year + 1900;
  const int year_bits = (((year - 1980) % 128) + 128) % 128;
  const auto month = static_cast<unsigned>(f.tm_mon + 1) & 0x0F;
  const auto day = static_cast<unsigned>(f.tm_mday) & 0x1F;
  *date = static_cast<std::uint16_t>((static_cast<unsigned>(year_bits) << 9) | (month << 5) | day);
  const auto hour = static_cast<unsigned>(f.tm_hour) & 0x1F;
  const auto minute = static_cast<unsigned>(f.tm_min) & 0x3F;
  const auto half_seconds = (static_cast<unsigned>(f.tm_sec) / 2) & 0x1F;
  *time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | half_seconds);
}

void CurrentTimeStamp(std::int32_t* calendar_time, std::uint16_t* date, std::uint16_t* time) {
  const auto now = static_cast<std::int32_t>(CurrentCalendarTime());
  *calendar_time = now;
  MakeDosDateTime(now, date, time);
}

void ClampEntryTimes(std::int64_t limit, EntryTimes* times, DosDateTime* dos_time) {
  // A time later than the limit is below INT32_MAX when compared, so the limit fits too.
  if (times->modification > limit) {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    MakeDosDateTime(static_cast<std::int32_t>(limit), &date, &time);
    *dos_time = JoinDosDateTime(date, time);
  }
  for (std::int32_t* t : {&times->access, &times->modification, &times->change}) {
    if (*t > limit) *t = static_cast<std::int32_t>(limit);
  }
}

std::int64_t RegularFilePosition(std::FILE* stream) {
  StreamStatus st{};
  if (!QueryStreamStatus(stream, &st)) return -1;
  if (!IsRegularFileMode(st.mode)) return -1;
  return StreamTell(stream);
}

void DescribeStreamStatus(const StreamStatus& st, AttributeWord* attributes, std::int64_t* size,
                          EntryTimes* times, DosDateTime* dos_time) {
  std::uint32_t low = 0;
  if ((st.mode & kModeOwnerWrite) == 0) low |= kDosReadOnly;
  if ((st.mode & kModeTypeMask) == kModeFolder) low |= kDosFolder;
  if (attributes != nullptr) *attributes = (st.mode << 16) | low;
  if (size != nullptr) *size = st.size;
  // The extended timestamp carries 32-bit times.
  const auto modification = static_cast<std::int32_t>(st.modification_time);
  if (times != nullptr) {
    *times = {static_cast<std::int32_t>(st.access_time), modification,
              static_cast<std::int32_t>(st.change_time)};
  }
  if (dos_time != nullptr) {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    MakeDosDateTime(modification, &date, &time);
    *dos_time = JoinDosDateTime(date, time);
  }
}

ZipResult ReadStreamStatus(std::FILE* stream, AttributeWord* attributes, std::int64_t* size,
                           EntryTimes* times, DosDateTime* dos_time) {
  StreamStatus st{};
  if (!QueryStreamStatus(stream, &st)) return ZipResult::CannotOpen;
  DescribeStreamStatus(st, attributes, size, times, dos_time);
  return ZipResult::Success;
}

int CompareIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const unsigned char ca = Lower(static_cast<unsigned char>(*a));
    const unsigned char cb = Lower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

bool HasStoredSuffix(const char* name) {
  // The last '.' of the whole name, which may lie in a folder part ("a.b/c").
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return false;
  for (const char* suffix : kStoredSuffixes) {
    if (CompareIgnoringCase(dot, suffix) == 0) return true;
  }
  return false;
}

}  // namespace zipwriter
