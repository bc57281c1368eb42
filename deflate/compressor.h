// Public face of the deflate compressor: the calls a zip writer makes per entry, on one
// thread (compress_entry) or in chunks on the threads of a job pool (compress_entry_parallel,
// whose workings parallel_compressor.h describes). It is the one header of deflate/ that
// code outside it includes.
//
// The compressor turns an entry's bytes into a raw deflate stream (RFC 1951, no zlib
// or gzip wrapper). It never touches files: it pulls input through `read_input` and
// pushes finished output through `write_output`, both supplied by its owner. All of
// its memory lives in one `CompressorState`, allocated once per owner and reused for
// every entry, so compressing an entry allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace jobs {
class JobPool;
}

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

struct EntryOutcome {
  std::uint32_t compressed_size;  // bytes pushed through write_output
  bool check_failed;              // an internal check left a failure note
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

// ---- One entry in chunks, on the threads of a job pool --------------------------------

// The bytes are those of compress_entry whatever the settings.
struct ParallelSettings {
  std::uint32_t threads;     // threads that parse, the caller's own included; at least 1
  std::uint32_t chunk_size;  // input bytes per parse job; at least 4 * overlap
  std::uint32_t overlap;     // bytes past a chunk's end within which two parses must meet
};

// The defaults: chunks long enough that priming and overlap cost a few percent, and an
// overlap well above the meeting distances seen on real data (docs/performance.md).
inline constexpr std::uint32_t DEFAULT_CHUNK_SIZE = 192 * 1024;
inline constexpr std::uint32_t DEFAULT_OVERLAP = 8 * 1024;
inline constexpr std::uint32_t MIN_OVERLAP = 1024;
// Chunks stay far below what a parse record's 32-bit offsets can count.
inline constexpr std::uint32_t MAX_CHUNK_SIZE = 64u << 20;

// What the joins of all entries compressed so far cost.
struct ParallelStats {
  std::uint64_t chunk_edges;    // edges between two chunks that the parse crossed
  std::uint64_t met;            // edges where the two parses met within the overlap
  std::uint64_t meet_bytes;     // bytes from the edge to the meeting position, summed
  std::uint64_t longest_meet;   // the largest of those distances
  std::uint64_t reparsed;       // edges where they did not meet and a chunk was parsed again
  std::uint64_t reparsed_held;  // of those, re-parses that started with a match held
};

// A digest of the entry's input (a checksum, say), made where the bytes already are: `fold`
// runs in each chunk's parse job over the chunk's own bytes, without the history before it
// or the overlap past it, in one run or two (value = fold(value, bytes, count), from
// `empty`), and `take` runs on the caller's thread once per chunk, in input order, with the
// chunk's value and length. The chunks cover the input once, in order; the owner combines
// their values. `take` is given the owner given to compress_entry_parallel.
struct ChunkDigest {
  std::uint32_t (*fold)(std::uint32_t value, const std::uint8_t* bytes, std::size_t count);
  std::uint32_t empty;  // the value of no bytes
  void (*take)(void* owner, std::uint32_t value, std::uint64_t length);
};

class ParallelCompressor;

// Starts a pool of its own with threads - 1 worker threads, and a parse state for each
// thread. Null when a thread or the memory cannot be had, or the settings are out of range
// (threads 0, overlap below MIN_OVERLAP, chunk_size below 4 * overlap or above
// MAX_CHUNK_SIZE).
ParallelCompressor* create_parallel_compressor(const ParallelSettings& settings) noexcept;
// Runs its parses as jobs of `pool`, with thread_states[t] the parse state of the pool's
// thread t; settings.threads and thread_states.size() must equal pool.threads(). The pool
// and the states must outlive it.
ParallelCompressor* create_parallel_compressor(
    const ParallelSettings& settings, jobs::JobPool& pool,
    std::span<CompressorState* const> thread_states) noexcept;
// Frees everything (and ends the workers of a pool of its own).
void destroy_parallel_compressor(ParallelCompressor* pc) noexcept;

// compress_entry with the same arguments, result and output bytes, for inputs whose reads
// are whole (every read delivers as many bytes as asked until the input ends: a memory
// buffer, a regular file; other sources must use compress_entry). The output is written on the
// calling thread, in order, through write_output; read_input is called on the calling thread only,
// in runs of whole pieces as long as a chunk or more (READ_PIECE). Levels outside the lazy
// levels 4..8 go to compress_entry. With `digest`, its take sees every input byte once, in order
// (at those other levels each read is folded as it comes, on the calling thread). One entry at a
// time per ParallelCompressor. `expected_size`, the input's length if the owner knows it (0:
// not known), only chooses where the chunks end, so that the last round of parses ends
// together: the bytes do not depend on it, right or wrong.
EntryOutcome compress_entry_parallel(ParallelCompressor& pc, CompressorState& state, void* owner,
                                     ReadInputFn read_input, WriteOutputFn write_output,
                                     std::span<std::uint8_t> output_buffer, int level,
                                     const ChunkDigest* digest = nullptr,
                                     std::uint64_t expected_size = 0) noexcept;

ParallelStats parallel_stats(const ParallelCompressor& pc) noexcept;

}  // namespace deflate
