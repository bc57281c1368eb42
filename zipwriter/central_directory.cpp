// Central directory: one central header per recorded entry, then the end record.
#include "zipwriter/central_directory.h"

namespace zipwriter {
namespace {

// The record writers' write function for the directory: the target directly (no entry's
// data is being encrypted while the directory is written).
std::uint32_t TargetSink(void* target, const std::uint8_t* bytes, std::uint32_t count) {
  if (count == 0) return 0;
  return static_cast<ArchiveTarget*>(target)->Emit(bytes, count);
}

std::uint64_t CentralHeaderSize(const CentralEntry& e) {
  return kCentralHeaderSize + e.name_length + e.central_extra_length + e.comment_length;
}

}  // namespace

void CentralDirectory::Append(CentralEntry* entry) {
  entry->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = entry;
  } else {
    head_ = entry;
  }
  tail_ = entry;
  ++count_;
  size_ += CentralHeaderSize(*entry);
}

void CentralDirectory::Clear() {
  while (head_ != nullptr) {
    CentralEntry* next = head_->next;
    delete head_;
    head_ = next;
  }
  tail_ = nullptr;
  count_ = 0;
  size_ = 0;
}

ZipResult CentralDirectory::Write(ArchiveTarget& target, FailureLatch& latch,
                                  std::uint64_t* archive_pos) {
  const std::uint64_t start = *archive_pos;
  // An end record whose offset or size would wrap describes no archive; write none of it.
  if (!target.FitsInArchive(start) || size_ > kMaxArchiveField) {
    Clear();
    return ZipResult::WriteError;
  }
  // Anything reported to the latch from here on means a byte of the directory was lost;
  // once that happens no further record is written.
  const std::uint64_t mark = latch.reports();
  for (const CentralEntry* e = head_; e != nullptr; e = e->next) {
    if (latch.reports() == mark) WriteCentralHeader(*e, TargetSink, &target);
    *archive_pos += CentralHeaderSize(*e);
  }
  const auto entry_count = static_cast<int>(count_);
  const auto directory_size = static_cast<std::uint32_t>(size_);
  Clear();
  if (latch.reports() == mark) {
    const auto offset =
        static_cast<std::uint32_t>(start + static_cast<std::uint64_t>(target.start_offset()));
    WriteEndRecord(entry_count, directory_size, offset, 0, nullptr, TargetSink, &target);
    *archive_pos += kEndRecordSize;
  }
  return latch.reports() == mark ? ZipResult::Success : ZipResult::WriteError;
}

}  // namespace zipwriter
