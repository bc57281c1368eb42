#!/usr/bin/env bash
# The fix-up pass where the file system can share a file's blocks (a reflink), side by
# side with the pass on the build machine's own disk. An XFS image with reflinks is made
# in a scratch folder and mounted on a loop device (this needs root and xfsprogs, which
# the script installs when missing); fixup_bench then runs once with its scratch folder
# on that file system and once on the default one, in turn, N rounds each, pinned to one
# CPU. Before timing, the command itself is run on the reflink file system on the shipped
# example and on the generated 3000-file and 62 MB bundles, and each archive is checked
# against its temp file: the same bytes but for the four attribute bytes of every
# central header, which Python's zipfile must read as mode 0100755.
#
# Usage: bench/fixup/reflink.sh [build folder] [rounds]   (default: build-perf, 3 rounds)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/common.sh"
build="$(realpath "${1:-$root/build-perf}")"
rounds="${2:-3}"
bench="$build/bench/fixup/fixup_bench"
tool="$build/app/bundlezip"
maker="$build/bench/perf/perf_make_bundle"
bench_need_programs "$bench" "$tool" "$maker"
[[ $(id -u) -eq 0 ]] || { echo "needs root (loop mount)" >&2; exit 1; }
if ! command -v mkfs.xfs >/dev/null; then
  apt-get install -y -q xfsprogs >/dev/null
fi

work="$(mktemp -d)"
mnt="$work/xfs"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$mnt" "$work/disk"
truncate -s 1G "$work/xfs.img"
mkfs.xfs -q -m reflink=1 "$work/xfs.img"
mount -o loop "$work/xfs.img" "$mnt"
echo "reflink file system: $(findmnt -n -o FSTYPE "$mnt") on $mnt; default: $(findmnt -n -o FSTYPE -T "$work/disk")"

# The archive on the reflink file system is its temp file with the attributes patched.
check_archive() {
  python3 - "$1" "$1.tmp" <<'PY'
import struct, sys, zipfile
archive, temp = (open(p, "rb").read() for p in sys.argv[1:3])
assert len(archive) == len(temp), "lengths differ"
patched = set()  # offsets of the attribute bytes
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for info in z.infolist():
        assert info.external_attr == 0o100755 << 16, info.filename
    # Central headers start at the end record's directory offset.
    end = archive.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", archive, end + 10)
    for _ in range(count):
        assert archive[offset:offset + 4] == b"PK\x01\x02"
        patched.update(range(offset + 38, offset + 42))
        n, m, k = struct.unpack_from("<HHH", archive, offset + 28)
        offset += 46 + n + m + k
# Every byte outside those four-byte fields is the temp file's.
start = 0
for field in sorted(patched)[::4]:
    assert archive[start:field] == temp[start:field], "bytes outside the attributes differ"
    start = field + 4
assert archive[start:] == temp[start:], "bytes outside the attributes differ"
print(f"{sys.argv[1].rsplit('/', 1)[-1]}: {len(z.infolist())} entries, {len(archive)} bytes, only attributes patched")
PY
}
for bundle in example small single; do
  dir="$mnt/$bundle"
  mkdir "$dir"
  if [[ $bundle == example ]]; then
    cp -R "$root/examples/Sample.app" "$dir/"
  else
    "$maker" "$dir/Bench.app" "$bundle" >/dev/null
  fi
  (cd "$dir" && "$tool" </dev/null >/dev/null)
  for archive in "$dir"/*.zip; do check_archive "$archive"; done
  rm -rf "$dir"
done

for round in $(seq "$rounds"); do
  for where in reflink default; do
    dir="$mnt"
    [[ $where == default ]] && dir="$work/disk"
    TMPDIR="$dir" taskset -c 0 "$bench" --benchmark_filter='(Streaming|WholeRead|CopyOnly)_' \
      --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true 2>/dev/null |
      awk -v w="$where" -v r="$round" '/_median/ { printf "round %s %-8s %-40s %10s %s\n", r, w, $1, $4, $5 }'
  done
done
