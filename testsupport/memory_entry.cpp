// The compressor's callbacks over a MemoryEntry; see memory_entry.h.
#include "testsupport/memory_entry.h"

#include <algorithm>
#include <cstring>

#include "zipwriter/deflate_fields.h"

namespace testsupport {

std::uint32_t ReadFromMemory(void* owner, std::uint8_t* buffer, std::uint32_t max_count) {
  auto* entry = static_cast<MemoryEntry*>(owner);
  // `position` grows only by counts capped here, so it never passes the input's size and the
  // subtraction cannot wrap; at the end it gives 0.
  std::size_t n = std::min<std::size_t>(max_count, entry->input.size() - entry->position);
  if (!entry->read_sizes.empty()) {
    // Sizes of 3 and 5 cap the reads at 3, 5, 3, 5 and so on. A size of 0 makes that read answer
    // `end_value` even while input remains.
    n = std::min<std::size_t>(n, entry->read_sizes[entry->reads % entry->read_sizes.size()]);
  }
  ++entry->reads;
  if (n != 0) std::memcpy(buffer, entry->input.data() + entry->position, n);
  entry->position += n;
  const std::uint32_t returned = n == 0 ? entry->end_value : static_cast<std::uint32_t>(n);
  // The hook runs after `reads` and `position` have moved on. `observed` is dereferenced here, so
  // it must be set whenever `on_read` is.
  if (entry->on_read) entry->on_read(*entry->observed, max_count, returned);
  return returned;
}

std::uint32_t WriteToMemory(void* owner, std::uint8_t* buffer, std::uint32_t* count) {
  auto* entry = static_cast<MemoryEntry*>(owner);
  if (*count == 0) return 0;
  if (entry->keep_output) {
    entry->output.insert(entry->output.end(), buffer, buffer + *count);
    entry->output_calls.push_back(*count);
  }
  // The total has to be taken before the count is zeroed.
  entry->output_size += *count;
  *count = 0;
  return 0;
}

std::uint32_t CompressAndCount(deflate::CompressorState& state, std::span<const std::uint8_t> input,
                               std::span<std::uint8_t> transfer) {
  MemoryEntry entry;
  entry.input = input;
  entry.keep_output = false;
  return deflate::compress_entry(state, &entry, ReadFromMemory, WriteToMemory, transfer,
                                 zipwriter::kWriterLevel)
      .compressed_size;
}

}  // namespace testsupport
