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
// chunks and blocks become jobs of `pool`, which must outlive the writer (its close, or a
// later ZipSetThreads or ZipSetThreadPool, is the last use). The pool has one owner thread,
// which runs jobs as thread 0 whenever it waits: every call of the writer, and every other
// use of the pool (its caller's jobs and waits, another writer on it), is made on that
// thread. The writer's waits may run the caller's jobs, and the caller's waits the writer's.
// Its threads count as the writer's (1: one thread; more than ZipMostThreads: BadArguments);
// each writer on it keeps its own budget for entries ahead. The archive and every result are
// those of ZipSetThreads with the same count.
ZipResult ZipSetThreadPool(ZipHandle* handle, jobs::JobPool& pool);
