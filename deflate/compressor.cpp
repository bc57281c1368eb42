// The compressor's public face: allocating the state once, and the sequence that
// compresses one entry with it.
#include "deflate/compressor.h"

#include <new>

#include "deflate/bit_output.h"
#include "deflate/compressor_state.h"
#include "deflate/match_finder.h"
#include "deflate/trees.h"

namespace deflate {

CompressorState* create_compressor() noexcept {
  // Value-initialised so that window bytes a probe may read past the end of an entry's
  // input are defined from the start; this affects no output.
  auto* s = new (std::nothrow) CompressorState{};
  if (s == nullptr) return nullptr;
  setup_tree_descs(*s);
  return s;
}

void destroy_compressor(CompressorState* state) noexcept {
  delete state;
}

void begin_output(CompressorState& s, void* owner, WriteOutputFn write_output,
                  std::span<std::uint8_t> output_buffer, int level) {
  s.failure_note = nullptr;
  s.write_output = write_output;
  s.owner = owner;
  s.level = level;
  start_output(s, output_buffer.data(), static_cast<std::uint32_t>(output_buffer.size()));
  ct_init(s);
}

bool begin_entry(CompressorState& s, void* owner, ReadInputFn read_input,
                 WriteOutputFn write_output, std::span<std::uint8_t> output_buffer, int level) {
  begin_output(s, owner, write_output, output_buffer, level);
  s.read_input = read_input;
  return start_level(s, level);
}

EntryOutcome compress_entry(CompressorState& state, void* owner, ReadInputFn read_input,
                            WriteOutputFn write_output, std::span<std::uint8_t> output_buffer,
                            int level) noexcept {
  CompressorState& s = state;
  if (!begin_entry(s, owner, read_input, write_output, output_buffer, level)) {
    return {0, true, DataType::Unknown};
  }
  // Levels up to 3 code the best match at each position at once; above, a match is held
  // back one position in case the next one starts a longer match.
  const std::uint32_t size = level <= GREEDY_MAX_LEVEL ? compress_greedy(s) : compress_lazy(s);
  return {size, s.failure_note != nullptr, s.data_type};
}

}  // namespace deflate
