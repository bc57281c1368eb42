#!/usr/bin/env bash
# Counts bundlezip's system calls per thread on the generated 3000-file bundle
# (perf_make_bundle's "small", or the bundle BENCH_KIND names), with strace following every
# thread into a file of its own: status queries (stat, fstat, newfstatat, statx), opens, reads, writes (write and pwrite64)
# and closes, per file of the bundle, for the writer's thread (the process's first thread,
# which also runs the fix-up pass) and for all the other threads together. It runs on one
# CPU and on two, with files whose last change is a few seconds old and again with every
# file touched right before the run. Counts do not depend on the machine's load, so one run
# of each is enough.
#
# Usage: bench/perf/syscalls.sh [build folder] [one CPU] [two CPUs] [earlier bundlezip]
#   (default: build-perf, CPU 0, CPUs 0-1). With an earlier build of the command, its
#   counts are printed first, as the before of a change. BENCH_KIND names another bundle
#   (e.g. "one": the 28 MB file, whose counts per file are those of its one entry).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/common.sh"
build="$(realpath "${1:-$root/build-perf}")"
one="${2:-0}"
two="${3:-0-1}"
earlier="${4:-}"
tool="$build/app/bundlezip"
maker="$build/bench/perf/perf_make_bundle"
bench_need_programs "$tool" "$maker"
bench_need_tools strace taskset python3 touch

bench_scratch
mkdir -p "$work/run"
"$maker" "$work/run/Bench.app" "${BENCH_KIND:-small}"
files=$(find "$work/run/Bench.app" -maxdepth 1 -type f | wc -l)
echo "uptime: $(uptime)"

calls=execve,stat,fstat,lstat,newfstatat,statx,openat,open,read,write,pwrite64,close
# Prints one table row per thread group for one traced run.
count() {  # label program cpus fresh
  local label="$1" program="$2" cpus="$3" fresh="$4"
  rm -rf "$work/trace" "$work/run/Bench.zip" "$work/run/Bench.zip.tmp"
  mkdir "$work/trace"
  if [[ $fresh == yes ]]; then
    touch "$work/run/Bench.app"/*
  else
    sleep 2.5  # older than every margin the writer may apply
  fi
  (cd "$work/run" && taskset -c "$cpus" strace -qq -f -ff -o "$work/trace/t" -e trace="$calls" \
    "$program" </dev/null >/dev/null)
  python3 - "$work/trace" "$files" "$label" "$cpus" "$fresh" <<'PY'
import collections, glob, re, sys
folder, files, label, cpus, fresh = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
kinds = {"stat": "status", "fstat": "status", "lstat": "status", "newfstatat": "status",
         "statx": "status", "openat": "open", "open": "open", "read": "read", "write": "write",
         "pwrite64": "write", "close": "close"}
writer = collections.Counter()
others = collections.Counter()
threads = 0
for path in glob.glob(folder + "/t.*"):
    text = open(path).read()
    counts = collections.Counter()
    for m in re.finditer(r"^(\w+)\(", text, re.M):
        if m.group(1) in kinds:
            counts[kinds[m.group(1)]] += 1
    # The process's first thread is the one that ran the program.
    if "execve(" in text:
        writer += counts
    else:
        others += counts
        threads += 1
def row(who, c):
    cells = " | ".join(f"{c[k] / files:.3f}" for k in ("status", "open", "read", "write", "close"))
    print(f"| {label} | {cpus} | {fresh} | {who} | {cells} |")
row("writer's thread", writer)
if threads:
    row(f"{threads} other threads", others)
    row("whole process", writer + others)
PY
}

echo "$files files; calls per file of the bundle"
echo
echo "| build | CPUs | touched right before | thread | status queries | openat | read | write | close |"
echo "|---|---|---|---|---|---|---|---|---|"
for program in ${earlier:+"$earlier"} "$tool"; do
  label=$([[ $program == "$tool" ]] && echo "this" || echo "earlier")
  count "$label" "$program" "$one" no
  count "$label" "$program" "$two" no
  count "$label" "$program" "$two" yes
done
