// The writer on a job pool its caller made, for a caller that runs jobs of its own beside
// the writer's on the same threads (the bundlezip command: the copy behind the writer, the
// release of deleted files' blocks). Not installed: the pool (jobs/job_pool.h) is this
// project's own.
#pragma once

#include <cstdint>

#include "jobs/job_pool.h"
#include "zipwriter/zip_writer.h"

// The most threads a writer runs: ZipSetThreads caps its count here.
inline constexpr std::uint32_t ZipMostThreads = 64;

// ZipSetThreads on `pool`'s threads instead of a pool of the writer's own: entries ahead,
// chunks and blocks become jobs of `pool`, which must outlive the writer (or a later
// ZipSetThreads) and be used from the writer's thread only. Its threads count as the
// writer's (1: one thread; more than ZipMostThreads: BadArguments). The archive and every result
// are those of ZipSetThreads with the same count.
ZipResult ZipSetThreadPool(ZipHandle* handle, jobs::JobPool& pool);
