#!/usr/bin/env bash
# The fix-up pass where the file system can share a file's blocks (a reflink), side by
# side with the pass on the build machine's own disk. An XFS image with reflinks is made
# in a scratch folder and mounted on a loop device (this needs root and xfsprogs, which
# the script installs when missing); fixup_bench then runs once with its scratch folder
# on that file system and once on the default one, in turn, N rounds each, pinned to one
# CPU. Before timing, the command itself is run on a copy of the shipped example on both
# file systems, and the two archives and the two temp files must be byte for byte the
# same: the reflinked archive is the copied one.
#
# Usage: bench/fixup/reflink.sh [build folder] [rounds]   (default: build-perf, 3 rounds)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath "${1:-$root/build-perf}")"
rounds="${2:-3}"
bench="$build/bench/fixup/fixup_bench"
tool="$build/app/bundlezip"
for f in "$bench" "$tool"; do
  [[ -x "$f" ]] || { echo "missing $f (build with -DBUNDLEZIP_BENCH=ON)" >&2; exit 1; }
done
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

# The same run of the command on both file systems gives the same files.
for dir in "$mnt/example" "$work/disk/example"; do
  mkdir "$dir"
  cp -R "$root/examples/Sample.app" "$dir/"
  (cd "$dir" && "$tool" </dev/null >/dev/null)
done
cmp "$mnt/example/Sample.zip" "$work/disk/example/Sample.zip"
cmp "$mnt/example/Sample.zip.tmp" "$work/disk/example/Sample.zip.tmp"
echo "example: archives and temp files identical on both file systems"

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
