// Central directory: one central header per recorded entry, then the end record (after the
// ZIP64 end record and its locator when the count, size or offset need them).
#include "zipwriter/central_directory.h"

#include <cstring>
#include <new>

namespace zipwriter {
namespace {

// The record writers' write function for the directory: the target directly (no entry's
// data is being encrypted while the directory is written).
std::uint32_t TargetSink(void* target, const std::uint8_t* bytes, std::uint32_t count) {
  if (count == 0) return 0;
  return static_cast<ArchiveTarget*>(target)->Emit(bytes, count);
}

}  // namespace

bool CentralDirectory::Reserve(std::size_t name_length) {
  if (last_ == nullptr || last_->used == kRecordsPerBlock) {
    auto* block = new (std::nothrow) RecordBlock;  // its room is not cleared
    if (block == nullptr) return false;
    (last_ != nullptr ? last_->next : first_) = block;
    last_ = block;
  }
  // The rest of a block too short for the name is left unused.
  if (names_ == nullptr || kNameBlockBytes - names_->used < name_length) {
    auto* block = new (std::nothrow) NameBlock;  // its bytes are not cleared
    if (block == nullptr) return false;
    block->previous = names_;
    names_ = block;
  }
  return true;
}

void CentralDirectory::Append(const CentralEntry& entry) {
  char* name = names_->bytes.data() + names_->used;
  std::memcpy(name, entry.name, entry.name_length);
  names_->used += entry.name_length;
  CentralEntry& kept = *new (last_->slot(last_->used++)) CentralEntry(entry);
  kept.name = name;
  ++count_;
  size_ += CentralHeaderSize(kept);
}

void CentralDirectory::Clear() {
  while (first_ != nullptr) {
    RecordBlock* next = first_->next;
    delete first_;
    first_ = next;
  }
  last_ = nullptr;
  while (names_ != nullptr) {
    NameBlock* previous = names_->previous;
    delete names_;
    names_ = previous;
  }
  count_ = 0;
  size_ = 0;
}

ZipResult CentralDirectory::Write(ArchiveTarget& target, FailureLatch& latch,
                                  std::uint64_t* archive_pos, std::uint16_t version_made_by) {
  const std::uint64_t start = *archive_pos;
  // Anything reported to the latch from here on means a byte of the directory was lost;
  // once that happens no further record is written.
  const std::uint64_t mark = latch.reports();
  for (const RecordBlock* block = first_; block != nullptr; block = block->next) {
    for (std::size_t i = 0; i < block->used; ++i) {
      const CentralEntry& e = block->record(i);
      if (latch.reports() == mark) WriteCentralHeader(e, TargetSink, &target);
      *archive_pos += CentralHeaderSize(e);
    }
  }
  const std::uint64_t entry_count = count_;
  const std::uint64_t directory_size = size_;
  Clear();
  if (latch.reports() == mark) {
    const std::uint64_t offset = start + static_cast<std::uint64_t>(target.start_offset());
    const EndPlan end = PlanEnd(entry_count, directory_size, offset);
    WriteEndRecord(end, 0, nullptr, TargetSink, &target, version_made_by);
    *archive_pos += end.size();
  }
  return latch.reports() == mark ? ZipResult::Success : ZipResult::WriteError;
}

}  // namespace zipwriter
