#!/usr/bin/env bash
# Checks the README's layout table against the tracked files, builds the command, the example
# and the test suites (not the benchmarks: they have their own command in
# docs/performance.md) and runs every test suite, then builds the portable build (clang and
# libc++, every platform feature with a POSIX path off) and runs every suite on it, then checks
# the installed forms (install prefix, shared library, Debian packages), then runs the suites once more
# under the address and undefined-behaviour sanitizers, then each fuzz target for a minute on its
# seed corpus. Installs missing packages first. Fails on any failure or finding.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-layout.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUNDLEZIP_TESTS=ON -DBUNDLEZIP_BENCH=OFF
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
bash scripts/ci-portable.sh
bash scripts/ci-package.sh
bash scripts/ci-sanitize.sh
bash scripts/ci-tsan.sh
bash scripts/ci-stress.sh 60
bash scripts/ci-fuzz.sh 60
