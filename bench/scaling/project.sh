#!/usr/bin/env bash
# Projects bundlezip's speedup on 1 to 32 CPUs for the three generated bundles (make_bundle's
# "one": one 28 MB file; "large": the 40 MB mixed bundle; "small": 3000 files).
#
# Each bundle is zipped by a traced build (jobs/trace.h) on one CPU and on two, ROUNDS
# times; simulate.py replays every pair of traces on N virtual CPUs, and the median of the
# rounds' projections is printed for every N, with the serial share (CPU time only the
# writer's thread can do, over the one-thread CPU time). The last line sums it up.
#
# With --validate, the same command is also timed with the trace off on 1, 2, 4, 8 and all
# CPUs of the machine (those it has), ROUNDS interleaved runs each, and the medians are set
# against the projections for those N. The projections then come from a trace taken on the
# CPUs of BENCH_TWO_CPUS (e.g. 0-3 to project from four). Timings need an otherwise idle
# machine: the script prints `uptime` with them.
#
# Usage: bench/scaling/project.sh BUILD_DIR [ROUNDS] [--validate]   (ROUNDS: 3 by default)
# The build folder must hold the bundlezip and perf_make_bundle targets of a traced build:
#   cmake -S . -B build-trace -DCMAKE_BUILD_TYPE=Release -DBUNDLEZIP_BENCH=ON -DBUNDLEZIP_TRACE=ON
#   cmake --build build-trace -j2 --target bundlezip perf_make_bundle
# The script builds nothing. BENCH_ONE_CPU and BENCH_TWO_CPUS name the CPUs of the one- and
# two-CPU runs (default 0 and 0,1).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [ROUNDS] [--validate]" >&2; exit 2; }
build="$(realpath "$1")"
rounds=3
validate=0
for arg in "${@:2}"; do
  case "$arg" in
    --validate) validate=1 ;;
    *) rounds="$arg" ;;
  esac
done
tool="$build/app/bundlezip"
maker="$build/bench/perf/perf_make_bundle"
bench_need_programs "$tool" "$maker"
bench_need_tools taskset python3
bench_need_cpus 2

bench_scratch
for kind in one large small; do
  mkdir -p "$work/$kind"
  "$maker" "$work/$kind/Bench.app" "$kind"
done
# bundlezip compresses ahead only files whose last change is two seconds old.
sleep 2.2
cat "$work"/*/Bench.app/* >/dev/null

# The command must be a traced build: a run with the variable set leaves a trace.
one_cpu="${BENCH_ONE_CPU:-0}"
two_cpus="${BENCH_TWO_CPUS:-0,1}"
(cd "$work/small" && BUNDLEZIP_TRACE_FILE="$work/probe.trace" taskset -c "$one_cpu" "$tool" >/dev/null)
[[ -s "$work/probe.trace" ]] || {
  echo "$tool records no trace: configure with -DBUNDLEZIP_TRACE=ON" >&2
  exit 1
}

python3 - "$tool" "$work" "$rounds" "$validate" "$here/simulate.py" "$one_cpu" "$two_cpus" <<'PY'
import os, statistics, subprocess, sys, time
tool, work, rounds, validate, simulator = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5]
one_cpu, two_cpus = sys.argv[6], sys.argv[7]
machine = len(os.sched_getaffinity(0))
cpus = sorted({1, 2, 4, 8, 16, 32, machine})
measured_cpus = [n for n in (1, 2, 4, 8, machine) if n <= machine]
kinds = [("one", "entry", "one 28 MB entry"), ("large", "bundle", "40 MB bundle"),
         ("small", "small", "3000 files")]

def cpu_set(cpu_list):
    """The CPUs of a list such as "0,1" or "13-14"."""
    cpus = set()
    for part in cpu_list.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus

def run(kind, cpu_list, trace=None):
    env = dict(os.environ)
    env.pop("BUNDLEZIP_TRACE_FILE", None)
    if trace:
        env["BUNDLEZIP_TRACE_FILE"] = trace
    # The command inherits the CPUs from this process, rather than being started by taskset:
    # a thread's CPU time, which the trace records, goes on across exec, so the command's
    # would begin with taskset's own start (about 0.9 ms here), and so would a child made to
    # bind itself before its exec.
    own_cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpu_set(cpu_list))
    try:
        t = time.perf_counter()
        subprocess.run([tool], cwd=f"{work}/{kind}", env=env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        return time.perf_counter() - t
    finally:
        os.sched_setaffinity(0, own_cpus)

proj = {}
for kind, _, _ in kinds:
    results = []
    for r in range(rounds):
        one, two = f"{work}/{kind}-{r}-1.trace", f"{work}/{kind}-{r}-2.trace"
        run(kind, one_cpu, one)
        run(kind, two_cpus, two)
        out = subprocess.run([sys.executable, simulator, one, two] + [str(n) for n in cpus],
                             check=True, capture_output=True, text=True).stdout.split("\n")
        walls = {int(l.split()[0]): float(l.split()[1]) for l in out if l and l[0].isdigit()}
        serial = next(float(l.split()[1]) for l in out if l.startswith("serial"))
        results.append((walls, serial))
    walls = {n: statistics.median(w[n] for w, _ in results) for n in cpus}
    serial = statistics.median(s for _, s in results)
    proj[kind] = (walls, serial)

print(f"projected wall time and speedup over one thread (medians of {rounds} traced runs)")
print("| CPUs | " + " | ".join(f"{title} s | x" for _, _, title in kinds) + " |")
print("|---|" + "---|---|" * len(kinds))
for n in cpus:
    cells = []
    for kind, _, _ in kinds:
        w = proj[kind][0]
        cells.append(f"{w[n]:.3f} | {w[1] / w[n]:.2f}")
    print(f"| {n} | " + " | ".join(cells) + " |")
print("serial share: " + ", ".join(f"{title} {100 * proj[k][1]:.1f}%" for k, _, title in kinds))

if validate:
    print(f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    print(f"measured with the trace off, medians of {rounds} interleaved runs, against the projection")
    print("| bundle | CPUs | measured s | projected s | projected / measured |")
    print("|---|---|---|---|---|")
    for kind, _, title in kinds:
        runs = {n: [] for n in measured_cpus}
        on = lambda n: one_cpu if n == 1 else f"0-{n - 1}"
        run(kind, on(machine))  # warm-up
        for r in range(rounds):
            order = measured_cpus[r % len(measured_cpus):] + measured_cpus[:r % len(measured_cpus)]
            for n in order:
                runs[n].append(run(kind, on(n)))
        for n in measured_cpus:
            m = statistics.median(runs[n])
            p = proj[kind][0][n]
            print(f"| {title} | {n} | {m:.3f} | {p:.3f} | {p / m:.3f} |")

for n in sorted({16, machine}):
    sn = {short: proj[k][0][1] / proj[k][0][n] for k, short, _ in kinds}
    print(f"projected at {n} CPUs: entry {sn['entry']:.1f}x, bundle {sn['bundle']:.1f}x, "
          f"small {sn['small']:.1f}x; serial share: entry {100 * proj['one'][1]:.1f}%, "
          f"bundle {100 * proj['large'][1]:.1f}%")
PY
