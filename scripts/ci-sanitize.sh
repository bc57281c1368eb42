#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer in its own
# folder and runs every test once more. Any sanitizer report fails the test that hit it.
# The valgrind test is left out here (valgrind cannot run sanitized programs; it runs in the
# plain build), and so are the tests labelled slow, which run in the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUNDLEZIP_SANITIZE=ON \
  -DBUNDLEZIP_BENCH=OFF
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE 'valgrind|slow'
