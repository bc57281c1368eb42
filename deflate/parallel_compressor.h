// Compressing one entry on several threads, with the same bytes as one thread.
//
// The input is cut into chunks. Each chunk is parsed by the lazy loop on some thread,
// from the chunk's start with nothing carried in and with the chains primed by the 32 KiB
// before it (parse_lazy), on past the chunk's end by `overlap` bytes. Where the parse of
// one chunk and the parse of the next reach a position with the same carried values, the
// two go on alike, so the true parse is the first up to there and the second from there
// on. Where they do not meet within the overlap, the next chunk is parsed again from the
// first one's state at its stop, which is the true one (parse_join.h). The caller's thread
// walks the joined parse in order and decides where each block ends, exactly where the
// one-pass loop ends it, and whether it may be stored; each block is then coded by a job
// (block_job.h), and the caller sends the coded blocks in order. Block ends, block types
// and trees are the one-pass ones.
//
// The parses and the blocks are jobs of a JobPool: the writer's own, shared with everything else
// the writer runs ahead, or one the compressor starts for itself.
//
// The parse is a function of the data alone only when every read delivers as many bytes
// as were asked until the input ends (a memory buffer, a regular file): then the chains
// hold every string of the input, in order, whatever the window's slides. Sources whose
// reads may come short must use compress_entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "deflate/compressor.h"
#include "jobs/job_pool.h"

namespace deflate {

using jobs::JobPool;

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

// How the chunked compressor uses the pool and sizes its work for a pool of `threads`
// threads. The scaling simulator models the same numbers (bench/scaling/model.json; a test
// holds the two together).
//
// The lanes: parses are `now` jobs, blocks `urgent` ones, and while the caller waits for
// either it runs jobs of the lanes up to `now`.
inline constexpr JobPool::Lane PARSE_LANE = JobPool::Lane::now;
inline constexpr JobPool::Lane BLOCK_LANE = JobPool::Lane::urgent;
inline constexpr JobPool::Lane CHUNK_WAIT_RUNS = JobPool::Lane::now;
// Input past a parse's stop that its last positions may look at: the lookahead the loop
// keeps while the input lasts, and a longest match beyond it.
inline constexpr std::uint32_t PARSE_TAIL = 262 + 258;
// Two parse slots per thread and one: every thread has a parse while the caller walks one
// and waits for the next, and as many more are queued, so that the workers go on while the
// caller's thread runs a parse itself or sends blocks.
constexpr std::size_t parse_slots(std::uint32_t threads) {
  return 2 * std::size_t{threads} + 1;
}
// A block slot for every thread to code one while the pass fills one more: block jobs are
// short beside parses, so the oldest is sent soon after.
constexpr std::size_t block_slots(std::uint32_t threads) {
  return std::size_t{threads} + 1;
}
// The input ring's size before rounding to whole pieces: the oldest job in use reads from
// a window's half before its chunk; the newest reads an overlap and a parse's tail past its
// chunk; the one-pass window the ordered pass follows stays within an overlap and a match
// of the oldest job's chunk and reaches at most a window ahead. A pull may also run on to
// the end of a piece (`piece` bytes); `window` is the one-pass window's size.
constexpr std::size_t ring_bytes(const ParallelSettings& s, std::size_t window, std::size_t piece) {
  return (2 * std::size_t{s.threads} + 2) * s.chunk_size + 2 * std::size_t{s.overlap} + 2 * window +
         piece;
}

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
    const ParallelSettings& settings, JobPool& pool,
    std::span<CompressorState* const> thread_states) noexcept;
// Frees everything (and ends the workers of a pool of its own).
void destroy_parallel_compressor(ParallelCompressor* pc) noexcept;

// compress_entry with the same arguments, result and output bytes, for inputs whose reads
// are whole (see above). The output is written on the calling thread, in order, through
// write_output; read_input is called on the calling thread only, in runs of whole pieces
// as long as a chunk or more (READ_PIECE). Levels outside the lazy levels 4..8 go to
// compress_entry. With `digest`, its take sees every input byte once, in order (at those
// other levels each read is folded as it comes, on the calling thread). One entry at a
// time per ParallelCompressor.
EntryOutcome compress_entry_parallel(ParallelCompressor& pc, CompressorState& state, void* owner,
                                     ReadInputFn read_input, WriteOutputFn write_output,
                                     std::span<std::uint8_t> output_buffer, int level,
                                     const ChunkDigest* digest = nullptr) noexcept;

ParallelStats parallel_stats(const ParallelCompressor& pc) noexcept;

}  // namespace deflate
