#!/usr/bin/env bash
# End-to-end comparison of bundlezip with `zip -q -X -8 -r` and `7z a -tzip -mx=5 -mmt=1`
# on the same generated bundles:
#   large  about 40 MB in 50 files (executable, libraries, text, images, one .gz);
#   small  3000 small files;
#   tiny   about 1 MB, for bundlezip's peak memory.
# Wall time is hyperfine's median over several runs (one warm-up), peak memory is
# /usr/bin/time -v's maximum resident set size, and every ratio is against zip -8.
# Every tool archives the same top-level files; bundlezip's figure includes its
# attribute fix-up pass, which reads the archive back and writes it again.
#
# Usage: bench/perf/compare.sh [build folder] [runs]   (default: build-perf, 7 runs)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath "${1:-$root/build-perf}")"
runs="${2:-7}"
tool="$build/app/bundlezip"
maker="$build/bench/perf/perf_make_bundle"
for f in "$tool" "$maker"; do
  [[ -x "$f" ]] || { echo "missing $f (build the bundlezip and perf_make_bundle targets)" >&2; exit 1; }
done
for t in zip 7z hyperfine python3 /usr/bin/time unzip; do
  command -v "$t" >/dev/null || { echo "$t is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

results="$work/results.txt"
: >"$results"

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
  echo "== $kind bundle: $bytes bytes in $files files"

  local bz_cmd="cd '$base/bz' && '$tool' </dev/null >/dev/null"
  local zip_cmd="cd '$base/zip' && rm -f Bench.zip && zip -q -X -8 -r Bench.zip Bench.app"
  local sz_cmd="cd '$base/7z' && rm -f Bench.zip && 7z a -tzip -mx=5 -mmt=1 Bench.zip Bench.app >/dev/null"
  if [[ "$kind" != tiny ]]; then
    hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$base/times.json" \
      -n bundlezip "$bz_cmd" -n "zip -8" "$zip_cmd" -n "7z -mx=5" "$sz_cmd" >&2
  fi
  local mem_bz mem_zip mem_7z
  mem_bz=$(/usr/bin/time -v bash -c "$bz_cmd" 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): //p')
  mem_zip=$(/usr/bin/time -v bash -c "$zip_cmd" 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): //p')
  mem_7z=$(/usr/bin/time -v bash -c "$sz_cmd" 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): //p')
  unzip -tq "$base/bz/Bench.zip" >/dev/null
  echo "$kind $bytes $files $(stat -c %s "$base/bz/Bench.zip") $(stat -c %s "$base/zip/Bench.zip") \
$(stat -c %s "$base/7z/Bench.zip") $mem_bz $mem_zip $mem_7z $base/times.json" >>"$results"
}

for kind in large small tiny; do run_bundle "$kind"; done

echo "bundlezip: $tool"
echo "zip: $(zip -v | sed -n 2p | sed 's/^ *//')"
echo "7z: $(7z i | sed -n 2p | sed 's/^ *//')"
python3 - "$results" <<'PY'
import json, os, sys
rows = [line.split() for line in open(sys.argv[1])]
print()
print("| bundle | tool | median wall s | mean user+sys s | time vs zip -8 | archive bytes | size vs zip -8 | peak RSS KiB |")
print("|---|---|---|---|---|---|---|---|")
for kind, size, files, bz, zp, sz, mbz, mzip, m7z, times in rows:
    med, cpu = {}, {}
    if os.path.exists(times):
        for r in json.load(open(times))["results"]:
            med[r["command"]] = r["median"]
            cpu[r["command"]] = r["user"] + r["system"]
    sizes = {"bundlezip": int(bz), "zip -8": int(zp), "7z -mx=5": int(sz)}
    mems = {"bundlezip": mbz, "zip -8": mzip, "7z -mx=5": m7z}
    label = f"{kind} ({int(size) / 1e6:.1f} MB, {files} files)"
    for tool in ("bundlezip", "zip -8", "7z -mx=5"):
        t = med.get(tool)
        t_s = f"{t:.3f}" if t is not None else "-"
        c_s = f"{cpu[tool]:.3f}" if tool in cpu else "-"
        ratio = f"{med['zip -8'] / t:.2f}x faster" if t is not None else "-"
        if tool == "zip -8":
            ratio = "1.00x" if t is not None else "-"
        print(f"| {label} | {tool} | {t_s} | {c_s} | {ratio} | {sizes[tool]} | "
              f"{sizes[tool] / sizes['zip -8']:.4f} | {mems[tool]} |")
PY
