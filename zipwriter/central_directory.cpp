// Central directory: one central header per recorded entry, then the end record (after the
// ZIP64 end record and its locator when the count, size or offset need them).
#include "zipwriter/central_directory.h"

namespace zipwriter {
namespace {

// The record writers' write function for the directory: the target directly (no entry's
// data is being encrypted while the directory is written).
std::uint32_t TargetSink(void* target, const std::uint8_t* bytes, std::uint32_t count) {
  if (count == 0) return 0;
  return static_cast<ArchiveTarget*>(target)->Emit(bytes, count);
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
  // Anything reported to the latch from here on means a byte of the directory was lost;
  // once that happens no further record is written.
  const std::uint64_t mark = latch.reports();
  for (const CentralEntry* e = head_; e != nullptr; e = e->next) {
    if (latch.reports() == mark) WriteCentralHeader(*e, TargetSink, &target);
    *archive_pos += CentralHeaderSize(*e);
  }
  const std::uint64_t entry_count = count_;
  const std::uint64_t directory_size = size_;
  Clear();
  if (latch.reports() == mark) {
    const std::uint64_t offset = start + static_cast<std::uint64_t>(target.start_offset());
    const EndPlan end = PlanEnd(entry_count, directory_size, offset);
    WriteEndRecord(end, 0, nullptr, TargetSink, &target);
    *archive_pos += end.size();
  }
  return latch.reports() == mark ? ZipResult::Success : ZipResult::WriteError;
}

}  // namespace zipwriter
