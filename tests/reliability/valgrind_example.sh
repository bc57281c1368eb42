#!/usr/bin/env bash
# Runs the command under valgrind's memcheck on a copy of the shipped example folder:
# any memory error or leak fails the test.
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
echo "valgrind: no error, no leak"
