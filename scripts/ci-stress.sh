#!/usr/bin/env bash
# Builds the writer with perturbed scheduling (every lock, unlock, notify, wait and job
# hand-over of the job pool may yield or sleep a few microseconds, drawn from a seed) in its
# own folder, runs the stress run on every CPU and pinned to one CPU, with more threads than
# CPUs, and then the thread suites under it, on every CPU and the command's copy behind the
# writer pinned to one CPU as well. A hang (the stress run's watchdog, or ctest's time
# limit) or an archive that differs from one thread's fails it; the seed is printed, and
# BUNDLEZIP_PERTURB_SEED=<seed> replays the run's delays.
# Usage: scripts/ci-stress.sh [seconds of each stress run, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-perturb
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUNDLEZIP_TESTS=ON -DBUNDLEZIP_BENCH=OFF \
  -DBUNDLEZIP_PERTURB=ON
cmake --build "$build" -j"$(nproc)" --target pool_stress zipwriter_parallel_tests \
  zipwriter_prefetch_wait_tests deflate_tests jobs_tests app_unit_tests
echo "== stress on every CPU"
"$build"/tests/stress/pool_stress "$seconds"
echo "== stress pinned to one CPU"
# The first CPU this script may run on: CPU 0 need not be one of them.
one_cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
taskset -c "$one_cpu" "$build"/tests/stress/pool_stress "$seconds"
echo "== the thread suites, perturbed"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 120 \
  -R '^(ParallelEntriesTest|WritersOnThreadsTest|PrefetchWaitTest|deflate.ParallelCompressorTest|deflate.ParseJoinTest|jobs.JobPool(Death)?Test|FixArchiveAttributesTest.CopyBehind)'
echo "== the copy behind the writer, perturbed, pinned to one CPU"
for round in 1 2 3 4 5; do
  taskset -c "$one_cpu" "$build"/tests/app/app_unit_tests \
    --gtest_brief=1 --gtest_filter='FixArchiveAttributesTest.CopyBehind*'
done
