// The central directory: the record of every entry added successfully, in order, and the
// writing of their central headers and the end record when the archive is finished.
#pragma once

#include <cstdint>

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

  // Takes ownership of a filled-in entry and appends it.
  void Append(CentralEntry* entry);

  // Writes every central header and the end record (with the ZIP64 end record and locator
  // before it where needed) at archive position *archive_pos, which grows by what was
  // written (by every header, also those not written after a failure). Every entry is
  // released. WriteError when a byte did not reach the target; Success otherwise.
  ZipResult Write(ArchiveTarget& target, FailureLatch& latch, std::uint64_t* archive_pos);

  // Releases every entry without writing anything.
  void Clear();

 private:
  CentralEntry* head_ = nullptr;  // first entry, in order of addition
  CentralEntry* tail_ = nullptr;  // last entry, where the next one is linked
  std::uint64_t count_ = 0;       // entries recorded
  std::uint64_t size_ = 0;        // bytes their central headers will take
};

}  // namespace zipwriter
