#!/usr/bin/env bash
# Runs the command under valgrind's memcheck on a copy of the shipped example folder, and on
# a bundle whose one file is compressed in chunks on two CPUs: any memory error or leak fails
# the test.
# Usage: valgrind_example.sh BUNDLEZIP EXAMPLES_FOLDER
set -euo pipefail
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/install-deps.sh installs it)"; exit 1; }
tool=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$2"/. "$work"/
cd "$work"
valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=definite,indirect,possible "$tool" </dev/null >"$work/out.txt"
zipinfo Sample.zip >/dev/null

# A file of 1 MiB or more is compressed in chunks on the pool, which needs two CPUs: its
# input ring, parse records and coded blocks are read only where they were written.
mkdir "$work/chunked"
cd "$work/chunked"
mkdir Big.app
python3 - <<'PY'
import random
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(2, 9))) for _ in range(400)]
with open("Big.app/big.bin", "wb") as f:
    f.write(b" ".join(rng.choice(words) for _ in range(220000)))
    f.write(bytes(rng.getrandbits(8) for _ in range(300000)))
PY
taskset -c "$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')" \
  valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=definite,indirect,possible "$tool" </dev/null >"$work/out2.txt"
unzip -tq Big.zip >/dev/null
echo "valgrind: no error, no leak"
