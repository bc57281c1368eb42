// The compressor tests' helpers; see deflate_test_support.h.
#include "deflate_test_support.h"

#include <gtest/gtest.h>

#include "deflate/bit_output.h"
#include "deflate/block_emit.h"
#include "deflate/trees.h"
#include "testsupport/memory_entry.h"

#include <exception>
#include <memory>
#include <new>

namespace deflate_test {

// The entry is wired up before the run, and the note and data type are copied from the state after
// it, so the result stays usable for the caller that destroys the state on return.
Compressed compress(deflate::CompressorState& state, std::span<const std::uint8_t> input,
                    const SourceOptions& options) {
  Compressed result{};
  testsupport::MemoryEntry entry;
  entry.input = input;
  // The span views the field inside options itself, which outlives this local entry; with chunk 0
  // the list stays empty.
  if (options.chunk != 0) entry.read_sizes = std::span(&options.chunk, 1);
  entry.end_value = options.end_value;
  entry.observed = &state;
  entry.on_read = [&result](const deflate::CompressorState& s, std::uint32_t asked,
                            std::uint32_t returned) {
    result.reads.push_back({s.finder.cursor, s.finder.bytes_ahead, asked, returned});
  };
  std::vector<std::uint8_t> buffer(options.output_buffer_size);
  result.outcome = deflate::compress_entry(state, &entry, testsupport::ReadFromMemory,
                                           testsupport::WriteToMemory, buffer, options.level);
  result.failure_note = state.failure_note;
  result.data_type = state.block.data_type;
  result.stream = std::move(entry.output);
  result.output_calls = std::move(entry.output_calls);
  return result;
}

// The deleter frees the temporary state on every exit, including an exception from the other
// overload.
Compressed compress(std::span<const std::uint8_t> input, const SourceOptions& options) {
  std::unique_ptr<deflate::CompressorState, void (*)(deflate::CompressorState*)> state(
      deflate::create_compressor(),
      [](deflate::CompressorState* s) { deflate::destroy_compressor(s); });
  if (!state) throw std::bad_alloc();
  return compress(*state, input, options);
}

// ADD_FAILURE does not stop the test, so after a malformed stream the caller carries on with an
// empty list and must check the size before indexing.
std::vector<Block> read_blocks(std::span<const std::uint8_t> stream) {
  try {
    return testsupport::parse_deflate(stream);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "malformed deflate stream: " << e.what();
    return {};
  }
}

std::vector<Token> read_tokens(std::span<const std::uint8_t> stream) {
  std::vector<Token> tokens;
  for (const Block& b : read_blocks(stream)) {
    tokens.insert(tokens.end(), b.tokens.begin(), b.tokens.end());
  }
  return tokens;
}

}  // namespace deflate_test

namespace deflate_test {

namespace {

// The count is recorded before it is reset to 0, so an empty call is logged as 0 and appends
// nothing.
std::uint32_t write_to_harness(void* owner, std::uint8_t* buffer, std::uint32_t* count) {
  auto* h = static_cast<Harness*>(owner);
  h->output_calls.push_back(*count);
  h->out.insert(h->out.end(), buffer, buffer + *count);
  *count = 0;
  return 0;
}

// The caller owns the returned state; Harness frees it in its destructor.
deflate::CompressorState& new_state() {
  deflate::CompressorState* s = deflate::create_compressor();
  if (s == nullptr) throw std::bad_alloc();
  return *s;
}

}  // namespace

Harness::Harness(std::uint32_t buffer_size) : s(new_state()), buffer_(buffer_size) {
  deflate::clear_notes(s);
  // The state keeps this object's address, which is why Harness cannot be copied.
  s.output.owner = this;
  s.block.level = deflate::MAX_VALID_LEVEL;
  s.output.write_output = write_to_harness;
  s.block.fixed_dist_tree[0].length() = 0;
  deflate::start_output(s.output, buffer_.data(), buffer_size);
  deflate::ct_init(s.block);
}

// The subtraction is modulo 2^32: with the cursor at 50, an origin converted from -100 still gives
// 150.
int tally(Harness& h, std::uint32_t dist, std::uint32_t lc) {
  const deflate::MatchFinder& f = h.s.finder;
  return deflate::ct_tally(h.s.block, dist, lc,
                           [&f] { return f.cursor - static_cast<std::uint32_t>(f.block_origin); });
}

// s is a reference, so nothing else frees the state; buffer_ is destroyed only after this body.
Harness::~Harness() {
  deflate::destroy_compressor(&s);
}

}  // namespace deflate_test
