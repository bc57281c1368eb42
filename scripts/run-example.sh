#!/usr/bin/env bash
# Builds bundlezip and runs it on a copy of the shipped example folder, then lists the
# archive it wrote. The tool's messages are Shift-JIS; they are shown here as UTF-8.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target bundlezip -j"$(nproc)" >/dev/null

tool="$PWD/build/app/bundlezip"
work="$(mktemp -d)"
cp -R examples/. "$work/"
echo "Running bundlezip in $work"
status=0
(cd "$work" && "$tool" </dev/null) | iconv -f CP932 -t UTF-8 || status=$?
echo
zipinfo "$work/Sample.zip"
echo
echo "The archive is $work/Sample.zip (the copy before the attribute fix-up: Sample.zip.tmp)."
exit "$status"
