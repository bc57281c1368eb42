// The writer's ZIP64 decisions, all of them: which values of an entry's headers and of the
// end record go into ZIP64 records, how much room the local header reserves for them, how
// many bytes an entry may then hold, and the version needed to extract that follows. The
// record writers (records.h) write what a plan says and decide nothing.
//
// ZIP64 appears only where a value needs it, so an archive whose values all fit is written
// exactly as without it. A value goes into ZIP64 when it is at or past the all-ones marker of
// its field: a value equal to the marker is described there too, or a reader would look for
// it there.
#pragma once

#include <cstdint>

#include "zipformat/record_layout.h"

namespace zipwriter {

inline constexpr std::uint16_t kVersionNeeded = 20;
// What an entry with a ZIP64 extra field, and the ZIP64 end record, need to be extracted.
inline constexpr std::uint16_t kVersionNeededZip64 = 45;

// An entry whose announced size comes within this of what 32 bits hold reserves the ZIP64
// extra field in its local header. Deflate grows data that does not compress by 5 bytes in
// 64 KiB, about 330 KiB at 4 GiB; the margin leaves far more, for a file that grows a little
// between its status and its reading as well.
inline constexpr std::uint64_t kZip64Margin = std::uint64_t{64} << 20;
// Most bytes of entry data a ZIP64 field is trusted with: what a signed 64-bit file size or
// position holds.
inline constexpr std::uint64_t kMaxZip64Data = 0x7FFFFFFFFFFFFFFFu;

// Most bytes the source of an entry may deliver: with ZIP64 room in its local header what
// a ZIP64 field is trusted with, without it the marker's value (which the check after the
// data, SettleZip64, refuses as well).
constexpr std::uint64_t DataLimit(bool local_zip64) {
  return local_zip64 ? kMaxZip64Data : zipformat::kZip64Marker32;
}

// The threshold of every ZIP64 decision, for 32-bit and 16-bit fields.
constexpr bool Past32(std::uint64_t value) {
  return value >= zipformat::kZip64Marker32;
}
constexpr bool Past16(std::uint64_t value) {
  return value >= zipformat::kZip64Marker16;
}

// What one entry's records carry in ZIP64.
struct EntryZip64 {
  // The local header carries the ZIP64 extra field with both sizes (its 32-bit size fields
  // all ones), and a data descriptor after the data gives both sizes in 64 bits.
  bool local = false;
  // The values the central header's ZIP64 extra field holds (their 32-bit fields all ones).
  bool uncompressed = false;
  bool compressed = false;
  bool offset = false;

  // Bytes of the ZIP64 extra field in the local header, and in the central header.
  constexpr std::uint32_t local_room() const {
    return local ? zipformat::zip64_extra::kLocalSize : 0;
  }
  constexpr std::uint32_t central_room() const {
    const std::uint32_t values = (uncompressed ? 1 : 0) + (compressed ? 1 : 0) + (offset ? 1 : 0);
    return values == 0
               ? 0
               : zipformat::zip64_extra::kHeaderSize + values * zipformat::zip64_extra::kValueSize;
  }
  constexpr std::uint32_t descriptor_size() const {
    return local ? zipformat::data_descriptor::kZip64Size : zipformat::data_descriptor::kSize;
  }
};

// What is known of an entry before its data.
struct EntryFacts {
  std::int64_t announced_size;  // uncompressed bytes announced, -1 when unknown
  std::uint32_t cipher_bytes;   // bytes the encryption adds to the data
  std::uint64_t offset;         // of its local header, from the start of the target
  bool can_seek;                // the target can go back to rewrite the local header
  bool encrypted;               // the data is encrypted (its header is never rewritten)
  bool stored;                  // method 0 (otherwise deflated)
  std::uint16_t least_version;  // what the entry needs to be extracted without ZIP64
};

struct Zip64Plan {
  EntryZip64 zip64;  // the local header's room and the offset; the sizes come at SettleZip64
  std::uint16_t version_needed;
  std::uint64_t data_limit;  // most bytes the source may deliver
  // The local header is rewritten in place after the data; otherwise a data descriptor with
  // the final values follows the data.
  bool rewritten;
  // The provisional ZIP64 local header gives 0 as the uncompressed size: a data descriptor
  // completes it, and a deflated entry's announced size is not known to be its size (a
  // stored entry's sizes must come true, or the entry is refused).
  bool size_unpromised;
};

// The plan of an entry before anything of it is written. A size known in advance near or
// past what 32 bits hold reserves the ZIP64 extra field in the local header, so that the
// header can describe the data however large it turns out.
constexpr Zip64Plan PlanEntry(const EntryFacts& f) {
  Zip64Plan p{};
  p.zip64.local = f.announced_size >= 0 && Past32(static_cast<std::uint64_t>(f.announced_size) +
                                                  f.cipher_bytes + kZip64Margin);
  p.zip64.offset = Past32(f.offset);
  const bool any = p.zip64.local || p.zip64.offset;
  p.version_needed =
      any && f.least_version < kVersionNeededZip64 ? kVersionNeededZip64 : f.least_version;
  p.data_limit = DataLimit(p.zip64.local);
  p.rewritten = f.can_seek && !f.encrypted;
  p.size_unpromised = p.zip64.local && !p.rewritten && !f.stored;
  return p;
}

// Settles the central header's ZIP64 values for the entry's final sizes. False when the
// entry cannot be described: without ZIP64 room in its local header its sizes must lie below
// the marker.
constexpr bool SettleZip64(EntryZip64& z, std::uint64_t compressed, std::uint64_t uncompressed) {
  z.compressed = Past32(compressed);
  z.uncompressed = Past32(uncompressed);
  return z.local || (!z.compressed && !z.uncompressed);
}

// The end records of an archive: its values, and which of them go into the ZIP64 end record,
// which with its locator then comes before the end record.
struct EndPlan {
  std::uint64_t entry_count;
  std::uint64_t directory_size;
  std::uint64_t directory_offset;  // from the start of the target
  bool count_past;
  bool size_past;
  bool offset_past;

  constexpr bool zip64() const { return count_past || size_past || offset_past; }
  // Bytes of the end records with an empty comment.
  constexpr std::uint32_t size() const {
    return zipformat::end_record::kSize +
           (zip64() ? zipformat::zip64_end_record::kSize + zipformat::zip64_locator::kSize : 0);
  }
};

constexpr EndPlan PlanEnd(std::uint64_t entry_count, std::uint64_t directory_size,
                          std::uint64_t directory_offset) {
  return {entry_count,         directory_size,         directory_offset,
          Past16(entry_count), Past32(directory_size), Past32(directory_offset)};
}

}  // namespace zipwriter
