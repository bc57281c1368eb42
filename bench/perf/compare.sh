#!/usr/bin/env bash
# End-to-end comparison of bundlezip with `zip -q -X -8 -r` and `7z a -tzip -mx=5 -mmt=1`
# on the same generated bundles:
#   large  about 40 MB in 50 files (executable, libraries, text, images, one .gz);
#   small  3000 small files;
#   tiny   about 1 MB, for bundlezip's peak memory;
#   single one 62 MB file of noise: an archive near the fix-up pass's 64 MiB limit.
# Every command runs pinned to one CPU (taskset -c 0), the tools in turn within each round
# (interleaved), so a busy spell on the shared machine falls on all of them alike. Each
# figure is the median over the rounds: wall time, CPU time (user + system) and peak
# resident memory from /usr/bin/time -v; every ratio is zip -8's median over the tool's.
# Every tool archives the same top-level files; bundlezip's figure includes its attribute
# fix-up pass.
#
# Usage: bench/perf/compare.sh [build folder] [rounds] [bundles...]
#        (defaults: build-perf, 7 rounds, large small tiny single)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/common.sh"
build="$(realpath "${1:-$root/build-perf}")"
runs="${2:-7}"
shift $(($# > 2 ? 2 : $#))
kinds=("$@")
[[ ${#kinds[@]} -gt 0 ]] || kinds=(large small tiny single)
tool="$build/app/bundlezip"
maker="$build/bench/perf/perf_make_bundle"
bench_need_programs "$tool" "$maker"
bench_need_tools zip 7z python3 /usr/bin/time taskset unzip

bench_scratch

results="$work/results.txt"
: >"$results"

# One pinned run of a command in a folder; appends "label wall cpu rss_kib" to $2.
timed() {
  local label="$1" out="$2" dir="$3"
  shift 3
  local t="$work/time.txt"
  (cd "$dir" && /usr/bin/time -v -o "$t" taskset -c 0 "$@" </dev/null >/dev/null)
  python3 - "$t" "$label" >>"$out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def field(name):
    return re.search(re.escape(name) + r": (.*)", text).group(1).strip()
wall = 0.0
for part in field("Elapsed (wall clock) time (h:mm:ss or m:ss)").split(":"):
    wall = wall * 60 + float(part)
cpu = float(field("User time (seconds)")) + float(field("System time (seconds)"))
print(sys.argv[2].replace(" ", "_"), wall, cpu, field("Maximum resident set size (kbytes)"))
PY
}

run_bundle() {
  local kind="$1"
  local base="$work/$kind"
  mkdir -p "$base/bz" "$base/zip" "$base/7z"
  "$maker" "$base/bz/Bench.app" "$kind"
  cp -R "$base/bz/Bench.app" "$base/zip/"
  cp -R "$base/bz/Bench.app" "$base/7z/"
  local bytes files
  bytes=$(du -sb "$base/bz/Bench.app" | cut -f1)
  files=$(find "$base/bz/Bench.app" -type f | wc -l)
  echo "== $kind bundle: $bytes bytes in $files files" >&2

  local times="$base/times.txt"
  : >"$times"
  for ((i = 0; i < runs; i++)); do
    timed bundlezip "$times" "$base/bz" "$tool"
    rm -f "$base/zip/Bench.zip"
    timed "zip -8" "$times" "$base/zip" zip -q -X -8 -r Bench.zip Bench.app
    rm -f "$base/7z/Bench.zip"
    timed "7z -mx=5" "$times" "$base/7z" 7z a -tzip -mx=5 -mmt=1 Bench.zip Bench.app
  done
  unzip -tq "$base/bz/Bench.zip" >/dev/null
  echo "$kind $bytes $files $(stat -c %s "$base/bz/Bench.zip") $(stat -c %s "$base/zip/Bench.zip") \
$(stat -c %s "$base/7z/Bench.zip") $times" >>"$results"
}

for kind in "${kinds[@]}"; do run_bundle "$kind"; done

echo "bundlezip: $tool"
echo "zip: $(zip -v | sed -n 2p | sed 's/^ *//')"
echo "7z: $(7z i | sed -n 2p | sed 's/^ *//')"
echo "rounds: $runs, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
print()
print("| bundle | tool | median wall s | median CPU s | CPU time vs zip -8 | archive bytes | size vs zip -8 | median peak RSS KiB |")
print("|---|---|---|---|---|---|---|---|")
for kind, size, files, bz, zp, sz, times in rows:
    runs = {}
    for label, wall, cpu, rss in (line.split() for line in open(times)):
        runs.setdefault(label.replace("_", " "), []).append((float(wall), float(cpu), int(rss)))
    med = {t: [statistics.median(v[i] for v in r) for i in range(3)] for t, r in runs.items()}
    sizes = {"bundlezip": int(bz), "zip -8": int(zp), "7z -mx=5": int(sz)}
    label = f"{kind} ({int(size) / 1e6:.1f} MB, {files} files)"
    for tool in ("bundlezip", "zip -8", "7z -mx=5"):
        wall, cpu, rss = med[tool]
        ratio = med["zip -8"][1] / cpu if cpu > 0 else float("nan")
        print(f"| {label} | {tool} | {wall:.3f} | {cpu:.3f} | {ratio:.2f}x | {sizes[tool]} | "
              f"{sizes[tool] / sizes['zip -8']:.4f} | {rss:.0f} |")
PY
