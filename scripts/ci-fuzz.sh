#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on a copy of its
# seed corpus. A crash, a sanitizer report, a leak or a failed check stops the fuzzer with a
# non-zero status, which fails this script; the input that caused it is kept and named.
# Usage: scripts/ci-fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
root=$(pwd)
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUNDLEZIP_FUZZ=ON -DBUNDLEZIP_TESTS=OFF -DBUNDLEZIP_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target fuzz_compressor fuzz_slides fuzz_parallel fuzz_fixup fuzz_writer

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in compressor slides parallel fixup writer; do
  corpus="$work/$target"
  mkdir -p "$corpus" "$work/artifacts-$target"
  cp fuzz/corpus/"$target"/* "$corpus"/
  seed_count=$(ls "$corpus" | wc -l)
  seed_bytes=$(du -sb "$corpus" | cut -f1)
  echo "== fuzz_$target: $seed_count seeds, $seed_bytes bytes, ${seconds}s"
  if ! (cd "$work" && "$root/$build/fuzz/fuzz_$target" -max_total_time="$seconds" \
          -max_len=8192 -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
          -artifact_prefix="$work/artifacts-$target/" "$corpus" >"$work/$target.log" 2>&1); then
    status=1
    tail -n 60 "$work/$target.log"
    for f in "$work/artifacts-$target"/*; do
      [[ -e $f ]] || continue
      mkdir -p fuzz-findings && cp "$f" fuzz-findings/ && echo "finding kept in fuzz-findings/$(basename "$f")"
    done
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$' || true)
  final_count=$(ls "$corpus" | wc -l)
  final_bytes=$(du -sb "$corpus" | cut -f1)
  echo "   executions: ${runs:-?}, final corpus: $final_count inputs, $final_bytes bytes"
done
exit $status
