#!/usr/bin/env bash
# Builds the writer and the command with clang's ThreadSanitizer in its own folder and runs
# the writer's suites (the threaded ones included: entries ahead, one entry in chunks, writers
# on several threads at once, the job pool alone and its stress run), the command's copy of
# the archive behind the writer, and the command's whole runs under it.
# Any data race or lock-order report fails the test that hit it. The allocation test (it
# replaces operator new, which the sanitizer's runtime owns), the valgrind test and the
# tests labelled slow are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tsan}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUNDLEZIP_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$build" -j"$(nproc)" --target zipwriter_tests zipwriter_parallel_tests \
  zipwriter_signal_tests zipwriter_prefetch_wait_tests deflate_tests jobs_tests pool_stress bundlezip \
  app_unit_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE 'valgrind|slow' \
  -R '^(WriterTest|ReadersTest|FaultsTest|NonBlockingPipeTest|SignalsTest|ParallelEntriesTest|WritersOnThreadsTest|PrefetchWaitTest|deflate.ParallelCompressorTest|jobs.JobPool(Death)?Test|pool_stress_brief|app_run_|FixArchiveAttributesTest.CopyBehind)'
