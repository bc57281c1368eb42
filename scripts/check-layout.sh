#!/usr/bin/env bash
# Checks the README's layout table against the files git tracks, so that the table names
# every folder and file group that exists and nothing that does not.
#
# The table is the first Markdown table under the heading "## Layout". The first cell of
# each row holds one or more paths in backticks, each of them one of:
#   `dir/`        a folder: every tracked file below it, at any depth;
#   `dir/name.*`  a glob: `*` and `?` match within one path component, never across `/`;
#   `dir/name.h`  one file.
# Paths are from the top of the repository. Other cells are free text.
#
# It fails, naming each, on: a tracked file that no row names; a path in the table that
# names no tracked file; and a row every file of which another row names as well (taking
# that row out would change nothing, so it says nothing the others do not). With the last
# rule, taking any row out of the table makes the check fail.
#
# Usage: scripts/check-layout.sh [README]
set -euo pipefail
cd "$(dirname "$0")/.."
readme=${1:-README.md}

exec python3 - "$readme" <<'PY'
import re
import subprocess
import sys

readme = sys.argv[1]
try:
    listing = subprocess.run(
        ["git", "ls-files", "-z"], check=True, capture_output=True
    ).stdout
except (OSError, subprocess.CalledProcessError) as error:
    print(f"check-layout: git ls-files failed ({error}); run it in a git checkout",
          file=sys.stderr)
    sys.exit(2)
tracked = [path for path in listing.decode("utf-8").split("\0") if path]

# The rows of the first table under "## Layout": (line number, first cell).
rows = []
with open(readme, encoding="utf-8") as f:
    in_section = False
    in_table = False
    for number, line in enumerate(f, start=1):
        if line.startswith("## "):
            if in_table:
                break
            in_section = line.strip() == "## Layout"
            continue
        if not in_section:
            continue
        if line.startswith("|"):
            in_table = True
            cells = line.strip().strip("|").split("|")
            first = cells[0].strip()
            if re.fullmatch(r":?-+:?", first):
                continue  # the separator under the header
            rows.append((number, first))
        elif in_table:
            break

if not rows:
    print(f"check-layout: no table under '## Layout' in {readme}", file=sys.stderr)
    sys.exit(2)
rows = rows[1:]  # the header row names no paths


def matcher(entry):
    """A test of a tracked path for one table entry."""
    if entry.endswith("/"):
        return lambda path: path.startswith(entry)
    pattern = "".join(
        "[^/]*" if c == "*" else "[^/]" if c == "?" else re.escape(c) for c in entry
    )
    compiled = re.compile(pattern + r"\Z")
    return lambda path: compiled.match(path) is not None


problems = []
row_files = []  # per row: the set of tracked files its entries name
for number, cell in rows:
    entries = re.findall(r"`([^`]+)`", cell)
    if not entries:
        problems.append(f"{readme}:{number}: row names no path in backticks: {cell}")
        row_files.append(set())
        continue
    named = set()
    for entry in entries:
        test = matcher(entry)
        hits = {path for path in tracked if test(path)}
        if not hits:
            problems.append(f"{readme}:{number}: `{entry}` names no tracked file")
        named |= hits
    row_files.append(named)

covered = set().union(*row_files)
for path in tracked:
    if path not in covered:
        problems.append(f"not in the layout table: {path}")

for index, ((number, cell), named) in enumerate(zip(rows, row_files)):
    if not named:
        continue
    others = set().union(*(files for i, files in enumerate(row_files) if i != index))
    if named <= others:
        problems.append(
            f"{readme}:{number}: every file of the row {cell} is named by other rows as well"
        )

for problem in problems:
    print(problem)
if problems:
    print(f"check-layout: the layout table in {readme} does not match the tracked files")
    sys.exit(1)
print(f"check-layout: {readme}'s layout table names every tracked file")
PY
