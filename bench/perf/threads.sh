#!/usr/bin/env bash
# bundlezip on one CPU and on two against `zip -q -X -8 -r`, on the generated 40 MB,
# 3000-file and one-28-MB-file bundles (make_bundle's "large", "small" and "one"). bundlezip takes its thread count
# from the CPUs it may run on, so `taskset -c 0` runs it on one thread and `taskset -c 0,1`
# on two; zip runs unpinned. The three commands are run in turn, N rounds (interleaved, so
# that the load of a shared machine falls on all of them alike), and the medians are
# compared, with the median peak resident memory (/usr/bin/time). The archives of the
# one- and two-thread runs must be identical.
#
# Usage: bench/perf/threads.sh [build folder] [rounds] [earlier bundlezip]
#   (default: build-perf, 7 rounds). An earlier build of the command, when given, is timed
#   too, on one CPU and on two, as the before of a change; its archives must be the same.
#   BENCH_ONE_CPU and BENCH_TWO_CPUS name the CPUs (default 0 and 0,1; run the script
#   itself under `taskset` too where zip must stay off other CPUs), and BENCH_KINDS the
#   bundles (default "large small one"; "single" is the 62 MB file of noise).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/common.sh"
build="$(realpath "${1:-$root/build-perf}")"
rounds="${2:-7}"
earlier="${3:-}"
tool="$build/app/bundlezip"
maker="$build/bench/perf/perf_make_bundle"
bench_need_programs "$tool" "$maker"
bench_need_tools zip taskset python3 cmp /usr/bin/time
bench_need_cpus 2

one_cpu="${BENCH_ONE_CPU:-0}"
two_cpus="${BENCH_TWO_CPUS:-0,1}"
kinds="${BENCH_KINDS:-large small one}"

bench_scratch
for kind in $kinds; do
  mkdir -p "$work/$kind/bz" "$work/$kind/zip"
  "$maker" "$work/$kind/bz/Bench.app" "$kind"
  cp -R "$work/$kind/bz/Bench.app" "$work/$kind/zip/"
done
# bundlezip compresses ahead only files whose last change is two seconds old.
sleep 2.2
cat "$work"/*/bz/Bench.app/* "$work"/*/zip/Bench.app/* >/dev/null
echo "uptime: $(uptime)"

python3 - "$tool" "$work" "$rounds" "$earlier" "$one_cpu" "$two_cpus" "$kinds" <<'PY'
import statistics, subprocess, sys, time, filecmp, shutil
tool, work, rounds, earlier = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
one, two, kinds = sys.argv[5], sys.argv[6], sys.argv[7].split()
rss = {}
def run(cmd, cwd, name):
    t = time.perf_counter()
    subprocess.run(f"/usr/bin/time -f %M -o {work}/rss.txt {cmd}", cwd=cwd, shell=True,
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - t
    rss.setdefault(name, []).append(int(open(f"{work}/rss.txt").read().split()[-1]))
    return elapsed
print("| bundle | command | median s | min s | max s | vs zip -8 | vs 1 thread | peak RSS KiB |")
print("|---|---|---|---|---|---|---|---|")
for kind in kinds:
    rss.clear()
    bz, zp = f"{work}/{kind}/bz", f"{work}/{kind}/zip"
    cmds = {
        "bundlezip, 1 CPU": (f"taskset -c {one} '{tool}'", bz),
        "bundlezip, 2 CPUs": (f"taskset -c {two} '{tool}'", bz),
        "zip -q -X -8 -r": ("sh -c 'rm -f Bench.zip && zip -q -X -8 -r Bench.zip Bench.app'", zp),
    }
    if earlier:
        cmds["earlier bundlezip, 1 CPU"] = (f"taskset -c {one} '{earlier}'", bz)
        cmds["earlier bundlezip, 2 CPUs"] = (f"taskset -c {two} '{earlier}'", bz)
    times = {name: [] for name in cmds}
    for name, (cmd, cwd) in cmds.items():  # warm-up
        run(cmd, cwd, "warm-up")
    for r in range(rounds):
        names = list(cmds)
        for name in names[r % len(names):] + names[:r % len(names)]:
            cmd, cwd = cmds[name]
            times[name].append(run(cmd, cwd, name))
            if "bundlezip" in name:
                ref = name.replace(" ", "_").replace(",", "")
                shutil.copy(f"{bz}/Bench.zip", f"{bz}/{ref}.ref")
    refs = [f"{bz}/" + n.replace(" ", "_").replace(",", "") + ".ref" for n in cmds if "bundlezip" in n]
    for ref in refs[1:]:
        assert filecmp.cmp(refs[0], ref, shallow=False), "archives differ: " + ref
    med = {n: statistics.median(v) for n, v in times.items()}
    for name, v in times.items():
        print(f"| {kind} | {name} | {med[name]:.3f} | {min(v):.3f} | {max(v):.3f} | "
              f"{med['zip -q -X -8 -r'] / med[name]:.2f}x | "
              f"{med['bundlezip, 1 CPU'] / med[name]:.2f}x | {statistics.median(rss[name])} |")
    if earlier:
        for cpus in ("1 CPU", "2 CPUs"):
            print(f"| {kind} | after / before, {cpus} | | | | "
                  f"{med['earlier bundlezip, ' + cpus] / med['bundlezip, ' + cpus]:.3f}x faster | | |")
PY
