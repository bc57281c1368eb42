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
//
// Its public face (the settings, create and destroy, compress_entry_parallel) is declared
// in compressor.h; this header holds what deflate/ and its tests share about its workings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/compressor.h"
#include "jobs/job_pool.h"

namespace deflate {

using jobs::JobPool;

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

}  // namespace deflate
