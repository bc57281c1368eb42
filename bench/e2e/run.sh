#!/usr/bin/env bash
# End-to-end benchmark: bundlezip against `zip -q -X -8` on the same generated bundle of
# about 40 MB (text, binaries, images, already-compressed files), all at the top of the
# bundle so both tools archive the same files. Reports wall time over several runs
# (hyperfine when present, otherwise repeated /usr/bin/time) and the archive sizes.
#
# Usage: bench/e2e/run.sh [path/to/bundlezip] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/common.sh"
tool="$(realpath "${1:-$root/build/app/bundlezip}")"
runs="${2:-5}"
[[ -x "$tool" ]] || { echo "no bundlezip at $tool (build it first)" >&2; exit 1; }
bench_need_tools zip

bench_scratch
mkdir -p "$work/bz" "$work/zip"

# The bundle: deterministic, so every run and machine measures the same bytes.
python3 - "$work/bz/Bench.app" <<'PY'
import os, random, struct, sys, zlib, gzip, io
out = sys.argv[1]
os.makedirs(out)
rng = random.Random(40)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 10)))
         for _ in range(3000)]
def text(size):
    lines, n = [], 0
    while n < size:
        line = f'<key>{rng.choice(words)}</key><string>{" ".join(rng.choices(words, k=rng.randint(1, 12)))} {rng.randint(0, 99999)}</string>\n'
        lines.append(line); n += len(line)
    return ''.join(lines).encode()[:size]
def binary(size):
    ops = [rng.randbytes(4) for _ in range(200)]
    parts, n = [], 0
    while n < size:
        p = rng.choice(ops) if rng.random() < 0.7 else rng.randbytes(4)
        parts.append(p); n += 4
    return b''.join(parts)[:size]
def png(w, h):
    raw = b''.join(b'\0' + bytes(((x * y) ^ (x + rng.randrange(8))) & 0xFF for x in range(w * 3)) for y in range(h))
    chunk = lambda k, d: struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 6)) + chunk(b'IEND', b''))
files = {}
for i in range(12):
    files[f'Strings{i:02}.plist'] = text(1_250_000)            # 15 MB of text
for i in range(3):
    files[f'Engine{i}.dylib'] = binary(5_000_000)                # 15 MB of binaries
for i in range(16):
    files[f'Image{i:02}.png'] = png(640, 400)                    # ~8 MB of images
for i in range(2):
    buf = io.BytesIO()
    with gzip.GzipFile(fileobj=buf, mode='wb', mtime=0) as g:
        g.write(text(2_000_000))
    files[f'Data{i}.gz'] = buf.getvalue()                        # stored by bundlezip
files['PkgInfo'] = b'APPL????'
for name, data in files.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
PY
cp -R "$work/bz/Bench.app" "$work/zip/"
echo "bundle: $(du -sb "$work/bz/Bench.app" | cut -f1) bytes in $(ls "$work/bz/Bench.app" | wc -l) files"
echo "bundlezip: $tool"
echo "zip: $(zip -v | sed -n 2p | sed 's/^ *//')"
echo

bz_cmd="cd '$work/bz' && '$tool' </dev/null >/dev/null"
zip_cmd="cd '$work/zip' && rm -f Bench.zip && zip -q -X -8 -r Bench.zip Bench.app"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 1 --runs "$runs" -n bundlezip "$bz_cmd" -n "zip -8" "$zip_cmd"
else
  for name in bundlezip zip; do
    cmd="$bz_cmd"; [[ $name == zip ]] && cmd="$zip_cmd"
    for ((i = 1; i <= runs; i++)); do
      /usr/bin/time -f "$name run $i: %e s wall, %M KiB max RSS" bash -c "$cmd"
    done
  done
fi

echo
bz_size=$(stat -c %s "$work/bz/Bench.zip")
zip_size=$(stat -c %s "$work/zip/Bench.zip")
echo "archive size: bundlezip $bz_size bytes, zip -8 $zip_size bytes"
python3 -c "print(f'bundlezip / zip size: {$bz_size / $zip_size:.4f}')"
/usr/bin/time -f "bundlezip peak memory: %M KiB" bash -c "$bz_cmd"
unzip -tq "$work/bz/Bench.zip"
