// The central directory: the record of every entry added successfully, in order, and the
// writing of their central headers and the end record when the archive is finished.
//
// The records are kept compact, since a writer keeps one per entry until the end: each is a
// copy of the add's CentralEntry, taken in blocks of kRecordsPerBlock, and its name lives in
// the directory's name blocks of kNameBlockBytes, in exactly the bytes it needs. An archive
// of a few thousand small files thus makes a handful of allocations for its directory, and
// the directory writes no byte into them that it does not keep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "zipwriter/archive_target.h"
#include "zipwriter/failure_latch.h"
#include "zipwriter/records.h"

namespace zipwriter {

class CentralDirectory {
 public:
  CentralDirectory() = default;
  CentralDirectory(const CentralDirectory&) = delete;
  CentralDirectory& operator=(const CentralDirectory&) = delete;
  ~CentralDirectory() { Clear(); }

  // Makes room for the next Append, a record whose name takes at most `name_length` bytes.
  // False when the memory for it cannot be had. The add calls it before it writes anything,
  // so that keeping the record cannot fail once the entry is in the archive; calling it again
  // before that Append costs nothing.
  bool Reserve(std::size_t name_length);

  // Appends a copy of `entry` and of its name, in the room the last Reserve made (for a name
  // of at least entry.name_length bytes).
  void Append(const CentralEntry& entry);

  // Writes every central header and the end record (with the ZIP64 end record and locator
  // before it where needed, made by the host of `version_made_by`, the entries' version)
  // at archive position *archive_pos, which grows by what was written (by every header,
  // also those not written after a failure). Every entry is released. WriteError when a
  // byte did not reach the target; Success otherwise.
  ZipResult Write(ArchiveTarget& target, FailureLatch& latch, std::uint64_t* archive_pos,
                  std::uint16_t version_made_by);

  // Releases every entry without writing anything.
  void Clear();

 private:
  static constexpr std::size_t kRecordsPerBlock = 256;
  static constexpr std::size_t kNameBlockBytes = 64 * 1024;
  static_assert(kNameBlockBytes >= kMaxStoredName, "a name fits an empty block");

  // Records are copied into a block's room as they come, so that a new block costs no
  // clearing or construction of records it does not hold yet.
  static_assert(std::is_trivially_copyable_v<CentralEntry> &&
                std::is_trivially_destructible_v<CentralEntry>);
  struct RecordBlock {
    std::size_t used = 0;         // records appended to this block
    RecordBlock* next = nullptr;  // the block after it, in order
    // Room for kRecordsPerBlock records; the first `used` hold one each, made by Append.
    alignas(CentralEntry) std::array<std::byte, kRecordsPerBlock * sizeof(CentralEntry)> room;
    void* slot(std::size_t i) { return room.data() + i * sizeof(CentralEntry); }
    const CentralEntry& record(std::size_t i) const {
      return *std::launder(
          reinterpret_cast<const CentralEntry*>(room.data() + i * sizeof(CentralEntry)));
    }
  };
  struct NameBlock {
    std::size_t used = 0;           // bytes taken by names
    NameBlock* previous = nullptr;  // the block filled before it
    // Names, one after the other; not cleared. Last, so that a name written past the end
    // is past the allocation, where the sanitizers see it.
    std::array<char, kNameBlockBytes> bytes;
  };

  RecordBlock* first_ = nullptr;  // the block of the first records, in order of addition
  RecordBlock* last_ = nullptr;   // the block the next record goes into
  NameBlock* names_ = nullptr;    // the block the next name goes into (its predecessors hold
                                  // the earlier names)
  std::uint64_t count_ = 0;       // entries recorded
  std::uint64_t size_ = 0;        // bytes their central headers will take
};

}  // namespace zipwriter
