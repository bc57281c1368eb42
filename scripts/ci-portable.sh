#!/usr/bin/env bash
# The portable build: the tree built with clang and LLVM's C++ library (libc++) instead of
# GCC's, with every platform feature that has a POSIX path turned off by the switches its
# feature test sets (cmake/platform_features.cmake), so that the paths other systems take
# (the named copy renamed into place, the buffered copy, the CPUs online, an unknown file
# system kind, ...) are the ones built and run; then the whole test suite on it. googletest
# is built from Debian's sources with the same library first: the packaged one is built
# against GCC's. Prints which features were on and off.
#
# Usage: scripts/ci-portable.sh [BUILD_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-portable}

# Every feature with a POSIX path; nanosecond file times (st_mtim) are POSIX and stay.
off=(O_TMPFILE FICLONE COPY_FILE_RANGE O_PATH DIRENT_TYPE SCHED_GETAFFINITY STATFS_KINDS
     GETENTROPY)

export CC=clang CXX=clang++
flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-stdlib=libc++)

gtest_src=/usr/src/googletest
gtest="$PWD/$build/googletest"
if [[ ! -f $gtest/lib/cmake/GTest/GTestConfig.cmake ]]; then
  cmake -S "$gtest_src" -B "$build/googletest-build" "${flags[@]}" \
    -DCMAKE_INSTALL_PREFIX="$gtest" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$build/googletest-build" -j"$(nproc)" >/dev/null
  cmake --install "$build/googletest-build" >/dev/null
fi

switches=()
for feature in "${off[@]}"; do switches+=("-DBUNDLEZIP_HAVE_$feature=OFF"); done
cmake -S . -B "$build" "${flags[@]}" -DCMAKE_PREFIX_PATH="$gtest" -DBUNDLEZIP_TESTS=ON \
  -DBUNDLEZIP_BENCH=OFF "${switches[@]}" | tee "$build/configure.log" | grep "Platform features"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
echo "ci-portable: clang with libc++, the whole suite passed with these features off: ${off[*]}"
