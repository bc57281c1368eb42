#!/usr/bin/env bash
# Checks every tracked C++ file's includes of the project's own headers against the layers:
#
#   zipformat  the record layout                        offers all of its headers
#   jobs       the job pool                             offers its interface
#   deflate    the compressor, on jobs                  offers deflate/compressor.h
#   zipwriter  the writer, on deflate, jobs, zipformat  offers zipwriter/zip_writer.h (and
#                                                      zip_writer_pool.h, not installed)
#   app        the command, on zipwriter, jobs, zipformat
#
# A file of a layer may include the headers of its own folder and what the layers it stands
# on offer, nothing else of the project. The example programs and the installed package's
# check see only the writer's public header. testsupport/ may include any layer's header;
# tests/, bench/ and fuzz/ any layer's and testsupport's, and their own folder's. No file
# includes a header of tests/, bench/ or fuzz/ from outside that folder. The build enforces
# the same layers with include folders of their own (cmake/layers.cmake); this check also
# holds the headers offered there to the ones offered here.
#
# It fails, naming each, on an include a file may not make, an included project header that
# does not exist, and an offer that differs between the two places.
#
# Usage: scripts/check-includes.sh
set -euo pipefail
cd "$(dirname "$0")/.."

exec python3 - <<'PY'
import os
import re
import subprocess
import sys

# Each layer: the layers it stands on, and the headers it offers to the layers above it
# (None: all of its headers).
LAYERS = {
    "zipformat": ((), None),
    "jobs": ((), {"jobs/job_pool.h", "jobs/sync_perturb.h", "jobs/trace.h",
                  "jobs/platform_cpus.h"}),
    "deflate": (("jobs",), {"deflate/compressor.h"}),
    "zipwriter": (("deflate", "jobs", "zipformat"),
                  {"zipwriter/zip_writer.h", "zipwriter/zip_writer_pool.h"}),
    "app": (("zipwriter", "jobs", "zipformat"), set()),
}
# The CMake targets that make each layer's offer (cmake/layers.cmake).
OFFERING_TARGETS = {"zipformat": "zipformat", "jobs": "jobs", "deflate": "deflate",
                    "zipwriter": "zipwriter", "zipwriter_without_aes": "zipwriter"}
PUBLIC_ONLY = ("examples", "cmake")   # the writer's public header alone
BESIDE = ("tests", "bench", "fuzz")   # beside the layers: anything but another's own files
# Headers the build generates (cmake/platform_features.cmake, app/CMakeLists.txt).
GENERATED = {"platform_features.h", "app/version.h"}

files = subprocess.run(["git", "ls-files", "-z"], check=True, capture_output=True,
                       text=True).stdout.split("\0")
tracked = set(f for f in files if f)
sources = sorted(f for f in tracked if re.search(r"\.(c|cc|cpp|h|hpp)$", f))
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def offered(layer, header):
    offers = LAYERS[layer][1]
    return header.startswith(layer + "/") if offers is None else header in offers


def may_include(path, header):
    """None when `path` may include the project header `header`, else why not."""
    top = path.split("/")[0]
    folder = header.split("/")[0]
    if top in LAYERS:
        if folder == top:
            return None
        if folder in LAYERS[top][0] and offered(folder, header):
            return None
        if folder in LAYERS[top][0]:
            return f"{folder}/ does not offer it to {top}/"
        return f"{top}/ does not stand on {folder}/"
    if top in PUBLIC_ONLY:
        return None if header == "zipwriter/zip_writer.h" else "only zipwriter/zip_writer.h"
    if top == "testsupport":
        return None if folder in LAYERS or folder == "testsupport" else f"not {folder}/"
    if top in BESIDE:
        if folder in LAYERS or folder == "testsupport":
            return None
        if folder in BESIDE:
            return None if os.path.dirname(header) == os.path.dirname(path) else "another's own"
        return f"not {folder}/"
    return f"{top}/ is in no layer"


faults = []
for path in sources:
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for header in include.findall(text):
        if header in GENERATED:
            continue
        if "/" not in header:
            # Beside the including file.
            header = os.path.join(os.path.dirname(path), header)
            if header not in tracked:
                faults.append(f"{path}: \"{header}\" is no tracked file")
            continue
        if header not in tracked:
            faults.append(f"{path}: \"{header}\" is no tracked file")
            continue
        why = may_include(path, header)
        if why is not None:
            faults.append(f"{path}: may not include \"{header}\" ({why})")

# The offers the build makes, against the table above.
build_offers = {}
for cmake_file in sorted(f for f in tracked if f.endswith("CMakeLists.txt")):
    with open(cmake_file, encoding="utf-8") as f:
        for target, headers in re.findall(r"bundlezip_layer_offer\((\w+)\s+([^)]*)\)", f.read()):
            build_offers[target] = set(headers.split())
for target, layer in OFFERING_TARGETS.items():
    offers = LAYERS[layer][1]
    if offers is None:
        offers = {h for h in tracked if h.startswith(layer + "/") and h.endswith(".h")}
    if build_offers.get(target) != offers:
        faults.append(f"the build's offer of {target} {sorted(build_offers.get(target, []))} "
                      f"differs from {layer}'s {sorted(offers)}")

for fault in faults:
    print(f"check-includes: {fault}")
if faults:
    print("check-includes: includes break the layers")
    sys.exit(1)
print(f"check-includes: {len(sources)} files include only what their layer may")
PY
