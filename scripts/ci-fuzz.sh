#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, replays every target's whole seed corpus once, then
# runs each for a bounded time on a copy of its seed corpus. The replay passes no -max_len, so
# every seed runs at its full length (the timed runs cut inputs at 8192 bytes). A crash, a
# sanitizer report, a leak or a failed check stops the fuzzer with a non-zero status, which
# fails this script; the input that caused it is kept and named.
# Usage: scripts/ci-fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
root=$(pwd)
build=build-fuzz
targets=(compressor slides parallel fixup writer)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUNDLEZIP_FUZZ=ON -DBUNDLEZIP_TESTS=OFF -DBUNDLEZIP_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# Prints the tail of a failed run's log and keeps the inputs it left in the artifact folder.
report_failure() {
  local log=$1 artifacts=$2
  tail -n 60 "$log"
  for f in "$artifacts"/*; do
    [[ -e $f ]] || continue
    mkdir -p fuzz-findings && cp "$f" fuzz-findings/ && echo "finding kept in fuzz-findings/$(basename "$f")"
  done
}

# Each seed once, whole: -runs=0 executes the corpus folder and stops. Without -max_len the
# engine would still cut seeds at 1 MiB, so the limit is the largest seed's size. The engine
# lists the non-empty seeds it loaded, and its count of executions adds the empty input it
# always tries first and the re-runs of its leak check: both must cover every seed.
declare -A replay_failed=()
for target in "${targets[@]}"; do
  seeds="$work/seeds-$target"
  mkdir -p "$seeds" "$work/replay-artifacts-$target"
  cp fuzz/corpus/"$target"/* "$seeds"/
  seed_count=$(ls "$seeds" | wc -l)
  non_empty=$(find "$seeds" -type f -size +0 | wc -l)
  largest=$(find "$seeds" -type f -printf '%s\n' | sort -n | tail -n 1)
  log="$work/replay-$target.log"
  started=$(date +%s%N)
  if ! (cd "$work" && "$root/$build/fuzz/fuzz_$target" -runs=0 -max_len=$((largest > 0 ? largest : 1)) \
          -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
          -artifact_prefix="$work/replay-artifacts-$target/" "$seeds" >"$log" 2>&1); then
    status=1
    replay_failed[$target]=1
    echo "== fuzz_$target: a seed failed on replay"
    report_failure "$log" "$work/replay-artifacts-$target"
    # The engine names the input by its hash; name the seed it came from.
    for f in "$work/replay-artifacts-$target"/*; do
      [[ -e $f ]] || continue
      for seed in "$seeds"/*; do
        cmp -s "$f" "$seed" && echo "   it is the seed fuzz/corpus/$target/$(basename "$seed")"
      done
    done
    continue
  fi
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  loaded=$(grep -o 'seed corpus: files: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  echo "== fuzz_$target: $seed_count seeds replayed whole (largest $largest bytes)," \
    "${runs:-?} executions, ${elapsed_ms} ms"
  if [[ -z $runs || -z $loaded || $loaded -ne $non_empty || $runs -le $non_empty ]]; then
    status=1
    replay_failed[$target]=1
    echo "   fewer executions than seeds: not every seed ran"
    tail -n 20 "$log"
  fi
done

for target in "${targets[@]}"; do
  if [[ -n ${replay_failed[$target]:-} ]]; then
    echo "== fuzz_$target: not fuzzed, its seeds failed on replay"
    continue
  fi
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
    report_failure "$work/$target.log" "$work/artifacts-$target"
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$' || true)
  final_count=$(ls "$corpus" | wc -l)
  final_bytes=$(du -sb "$corpus" | cut -f1)
  echo "   executions: ${runs:-?}, final corpus: $final_count inputs, $final_bytes bytes"
done
exit $status
