// Public face of the deflate compressor: the one call a zip writer makes per entry.
//
// The compressor turns an entry's bytes into a raw deflate stream (RFC 1951, no zlib
// or gzip wrapper). It never touches files: it pulls input through `read_input` and
// pushes finished output through `write_output`, both supplied by its owner. All of
// its memory lives in one `CompressorState`, allocated once per owner and reused for
// every entry, so compressing an entry allocates nothing.
#pragma once

#include <cstdint>
#include <span>

namespace deflate {

struct CompressorState;

// Input callback. Stores at most `max_count` bytes in `buffer` and returns how many it
// stored; 0 or 0xFFFFFFFF means there is no more input. It may return fewer bytes than
// asked: the compressor asks again while fewer than 262 bytes are ahead. `owner` is the
// pointer given to compress_entry.
using ReadInputFn = std::uint32_t (*)(void* owner, std::uint8_t* buffer, std::uint32_t max_count);

// While every read of the input delivers as many bytes as asked, each read the compressor
// makes ends at a multiple of this many input bytes, but for the one that finds the end: one
// thread reads a whole window and then half windows, the chunked path (parallel_compressor.h)
// runs of whole pieces. A source that ends the input at a limit therefore ends it after the
// same bytes on every path when, of the read that passes the limit, it delivers only the
// bytes before the last multiple at or below the limit.
inline constexpr std::uint32_t READ_PIECE = 32768;

// Output callback. Hands the first `*count` bytes of `buffer` to the owner and sets
// `*count` back to 0, so the output buffer is empty again when it returns. With a count
// of 0 it does nothing. The compressor ignores the return value.
// The callback must not change the bytes in `buffer`: the payload of a stored block is
// handed over straight from the compressor's window, whose bytes later matches still
// refer to (encrypt a copy, not the buffer itself).
using WriteOutputFn = std::uint32_t (*)(void* owner, std::uint8_t* buffer, std::uint32_t* count);

// Allocates and constructs a state; returns null when the memory cannot be had.
CompressorState* create_compressor() noexcept;
void destroy_compressor(CompressorState* state) noexcept;

// What the literals of an entry's first block suggest its data is: text when bytes 7..127
// outnumber bytes 0..6 and 128..255 at least four to one, binary otherwise.
enum class DataType : std::uint8_t {
  Unknown,  // no block was sent: the level was rejected before any input was read
  Binary,
  Text,  // also an empty input, whose only block holds no literal to argue otherwise
};

struct EntryOutcome {
  std::uint32_t compressed_size;  // bytes pushed through write_output
  bool check_failed;              // an internal check left a failure note
  DataType data_type;             // decided by the first block, Unknown if none was sent
};

// Compresses one entry at `level`: clears the failure note, installs the callbacks and
// owner, starts output into `output_buffer`, prepares the trees and the match finder and
// runs the greedy (levels up to 3) or lazy match loop to the end of the input, which ends
// with a final block and leaves every byte handed to `write_output`.
// Valid levels are 1..8. Levels 0 and 9 compress but report a failed check. Levels
// outside 0..9 are rejected without reading the level table: they report a failed
// check, read no input, write nothing and return a compressed size of 0.
EntryOutcome compress_entry(CompressorState& state, void* owner, ReadInputFn read_input,
                            WriteOutputFn write_output, std::span<std::uint8_t> output_buffer,
                            int level) noexcept;

}  // namespace deflate
