#!/usr/bin/env bash
# What AES costs through the writer: the generated 40 MB bundle written plain, with the
# traditional cipher and with AES-256, by writer_bundle on one thread and on all CPUs,
# interleaved over N rounds; prints the medians and their ratios to the plain run.
# Usage: bench/zipwriter/aes_cost.sh [build folder] [rounds]  (default: build-perf, 5)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/common.sh"
build="$(realpath "${1:-$root/build-perf}")"
rounds="${2:-5}"
tool="$build/bench/zipwriter/writer_bundle"
maker="$build/bench/perf/perf_make_bundle"
bench_need_programs "$tool" "$maker"
bench_scratch
"$maker" "$work/Bench.app" large
sleep 2.2  # files changed in the last two seconds are not compressed ahead
cat "$work"/Bench.app/* >/dev/null
echo "uptime: $(uptime)"
python3 - "$tool" "$work" "$rounds" "$(nproc)" <<'PY'
import statistics, subprocess, sys
tool, work, rounds, cpus = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
cases = {"plain": [], "traditional": ["secret"], "AES-256": ["secret", "256"]}
for threads in ("1", cpus):
    times = {name: [] for name in cases}
    for r in range(rounds + 1):  # the first round warms up
        names = list(cases)
        for name in names[r % len(names):] + names[:r % len(names)]:
            out = subprocess.run([tool, f"{work}/Bench.app", threads, f"{work}/out.zip"] + cases[name],
                                 check=True, capture_output=True, text=True).stdout
            if r > 0:
                times[name].append(float(out.split()[2]))
    plain = statistics.median(times["plain"])
    for name, v in times.items():
        m = statistics.median(v)
        print(f"| {threads} thread(s) | {name} | {m:.3f} s | {min(v):.3f}-{max(v):.3f} | {m / plain:.3f}x plain |")
PY
