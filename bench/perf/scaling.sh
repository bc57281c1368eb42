#!/usr/bin/env bash
# bundlezip on 1, 2, 4, 8 and all CPUs of this machine, with pigz -8 -p N on the same bytes as
# the anchor, on the generated 40 MB, 28 MB-file and 3000-file bundles (make_bundle's
# "large", "one" and "small"). bundlezip takes its thread count from the CPUs it may run on,
# so `taskset -c 0-(N-1)` runs it on N threads; pigz gets the same CPUs and -p N, and
# compresses the 28 MB file itself and, for the other two, a tar of the bundle.
#
# Timed: N rounds, each running every command once in a rotated order (interleaved, so that
# a shared machine's load falls on all alike); the medians give each command's speedup over
# its own run on one CPU. Counted (outside the timed rounds, three runs each, medians):
# task-clock and page faults of the whole process (perf stat) and peak resident memory
# (/usr/bin/time). The archives of every CPU count must be identical, each build's own.
#
# Usage: bench/perf/scaling.sh [build folder] [rounds] [earlier bundlezip]
#   (default: build-perf, 7 rounds). An earlier build of the command, when given, is timed and
#   counted beside it at every CPU count, as the before of a change (the last line says whether
#   its archives are the same as this build's). BENCH_CPUS lists the CPU counts (default "1 2 4 8 <all>"), BENCH_KINDS the bundles
#   (default "large one small").
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/common.sh"
build="$(realpath "${1:-$root/build-perf}")"
rounds="${2:-7}"
earlier="${3:-}"
tool="$build/app/bundlezip"
maker="$build/bench/perf/perf_make_bundle"
bench_need_programs "$tool" "$maker"
bench_need_tools pigz perf tar taskset python3 cmp /usr/bin/time
all=$(nproc)
cpus="${BENCH_CPUS:-1 2 4 8 $all}"
kinds="${BENCH_KINDS:-large one small}"
for n in $cpus; do bench_need_cpus "$n"; done

bench_scratch
for kind in $kinds; do
  mkdir -p "$work/$kind"
  "$maker" "$work/$kind/Bench.app" "$kind"
  if [[ $kind == one ]]; then
    cp "$work/$kind/Bench.app/"* "$work/$kind/pigz.in"
  else
    tar -cf "$work/$kind/pigz.in" -C "$work/$kind" Bench.app
  fi
done
# bundlezip compresses ahead only files whose last change is two seconds old.
sleep 2.2
cat "$work"/*/Bench.app/* "$work"/*/pigz.in >/dev/null
echo "uptime: $(uptime)"

python3 - "$tool" "$work" "$rounds" "$earlier" "$cpus" "$kinds" <<'PY'
import os, shutil, statistics, subprocess, sys, time
tool, work, rounds, earlier = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
cpus, kinds = [int(c) for c in sys.argv[5].split()], sys.argv[6].split()

def pinned(n, cmd):
    return f"taskset -c 0-{n - 1} {cmd}"

def commands(kind):
    folder = f"{work}/{kind}"
    cmds = {}
    for n in cpus:
        cmds[("bundlezip", n)] = (pinned(n, f"'{tool}'"), folder)
        if earlier:
            cmds[("earlier", n)] = (pinned(n, f"'{earlier}'"), folder)
        cmds[("pigz -8", n)] = (pinned(n, f"pigz -8 -p {n} -c pigz.in > /dev/null"), folder)
    return cmds

def run(cmd, cwd):
    t = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, shell=True, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - t

def counted(cmd, cwd):
    """task-clock ms, page faults and peak RSS KiB of one run."""
    stat, rss = f"{work}/stat.txt", f"{work}/rss.txt"
    subprocess.run(f"perf stat -x, -e task-clock,page-faults -o {stat} "
                   f"/usr/bin/time -f %M -o {rss} {cmd}", cwd=cwd, shell=True, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    values = {}
    for line in open(stat):
        fields = line.strip().split(",")
        if len(fields) > 2 and fields[2] in ("task-clock", "page-faults"):
            values[fields[2]] = float(fields[0])
    return values["task-clock"], values["page-faults"], int(open(rss).read().split()[-1])

print("| bundle | command | CPUs | median s | min s | max s | speedup | task-clock ms "
      "| page faults | peak RSS KiB |")
print("|---|---|---|---|---|---|---|---|---|---|")
for kind in kinds:
    folder = f"{work}/{kind}"
    cmds = commands(kind)
    times = {name: [] for name in cmds}
    for name, (cmd, cwd) in cmds.items():  # warm-up
        run(cmd, cwd)
    for r in range(rounds):
        names = list(cmds)
        shift = r * 3 % len(names)
        for name in names[shift:] + names[:shift]:
            cmd, cwd = cmds[name]
            times[name].append(run(cmd, cwd))
            if name[0] != "pigz -8":
                shutil.copy(f"{folder}/Bench.zip", f"{folder}/{name[0]}-{name[1]}.ref")
    for build in ("bundlezip", "earlier"):
        refs = [f"{folder}/{n[0]}-{n[1]}.ref" for n in cmds if n[0] == build]
        for ref in refs[1:]:
            same = subprocess.run(["cmp", "-s", refs[0], ref]).returncode == 0
            assert same, "archives differ: " + ref
    med = {name: statistics.median(v) for name, v in times.items()}
    for name, v in times.items():
        what, n = name
        counts = ""
        if what != "pigz -8":
            runs = [counted(*cmds[name]) for _ in range(3)]
            clock, faults, rss = (statistics.median(x) for x in zip(*runs))
            counts = f"{clock:.0f} | {faults:.0f} | {rss:.0f}"
        else:
            counts = " |  | "
        print(f"| {kind} | {what} | {n} | {med[name]:.4f} | {min(v):.4f} | {max(v):.4f} | "
              f"{med[(what, cpus[0])] / med[name]:.2f}x | {counts} |")
    if earlier:
        same = subprocess.run(["cmp", "-s", f"{folder}/bundlezip-{cpus[0]}.ref",
                               f"{folder}/earlier-{cpus[0]}.ref"]).returncode == 0
        print(f"| {kind} | earlier's archive | | {'the same' if same else 'differs'} | | | | | | |")
        for n in cpus:
            print(f"| {kind} | after / before | {n} | | | | "
                  f"{med[('earlier', n)] / med[('bundlezip', n)]:.3f}x faster | | | |")
PY
