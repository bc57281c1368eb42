// The compressor's public face: allocating the state once, and the sequence that
// compresses one entry with it.
#include "deflate/compressor.h"

#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include "deflate/bit_output.h"
#include "deflate/compressor_state.h"
#include "deflate/match_finder.h"
#include "deflate/trees.h"

namespace deflate {

// A state is zeroed memory: every field starts at 0, so window bytes a probe may read past
// the end of an entry's input are defined from the start (this affects no output). The
// state is plain data, which zeroed memory from calloc holds as it is. Where calloc hands
// back memory newly taken from the system (a process's first states, far larger than the
// allocator's threshold for mapping memory of its own), its pages are already zero and are
// touched only when the state first uses them, and an entry of a few KiB uses few of them;
// memory it reuses it clears, as value-initialisation did.
static_assert(std::is_trivially_default_constructible_v<CompressorState> &&
              std::is_trivially_destructible_v<CompressorState>);
static_assert(alignof(CompressorState) <= alignof(std::max_align_t));

CompressorState* create_compressor() noexcept {
  auto* s = static_cast<CompressorState*>(std::calloc(1, sizeof(CompressorState)));
  if (s == nullptr) return nullptr;
  setup_tree_descs(s->block);
  return s;
}

void destroy_compressor(CompressorState* state) noexcept {
  std::free(state);
}

void begin_output(CompressorState& s, void* owner, WriteOutputFn write_output,
                  std::span<std::uint8_t> output_buffer, int level) {
  clear_notes(s);
  s.output.write_output = write_output;
  s.output.owner = owner;
  s.block.level = level;
  start_output(s.output, output_buffer.data(), static_cast<std::uint32_t>(output_buffer.size()));
  ct_init(s.block);
}

bool begin_entry(CompressorState& s, void* owner, ReadInputFn read_input,
                 WriteOutputFn write_output, std::span<std::uint8_t> output_buffer, int level) {
  begin_output(s, owner, write_output, output_buffer, level);
  return start_finder(s.finder, owner, read_input, level);
}

EntryOutcome compress_entry(CompressorState& state, void* owner, ReadInputFn read_input,
                            WriteOutputFn write_output, std::span<std::uint8_t> output_buffer,
                            int level) noexcept {
  CompressorState& s = state;
  if (!begin_entry(s, owner, read_input, write_output, output_buffer, level)) {
    gather_notes(s);
    return {0, true};
  }
  // Levels up to 3 code the best match at each position at once; above, a match is held
  // back one position in case the next one starts a longer match.
  const std::uint32_t size = level <= GREEDY_MAX_LEVEL ? compress_greedy(s) : compress_lazy(s);
  return {size, gather_notes(s) != nullptr};
}

}  // namespace deflate
