# What the benchmark scripts share, sourced by each: the checks that the programs they run
# were built and the tools they call are installed, and a scratch folder that goes when the
# script ends.

# Exits unless every argument is an executable file.
bench_need_programs() {
  local f
  for f in "$@"; do
    [[ -x "$f" ]] || {
      echo "missing $f (build its target in a build configured with -DBUNDLEZIP_BENCH=ON)" >&2
      exit 1
    }
  done
}

# Exits unless every argument is a command on the PATH.
bench_need_tools() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "$t is missing" >&2; exit 1; }
  done
}

# Exits unless the machine has at least $1 CPUs.
bench_need_cpus() {
  [[ $(nproc) -ge $1 ]] || { echo "needs $1 CPUs" >&2; exit 1; }
}

# Sets `work` to a new scratch folder, removed when the script exits.
bench_scratch() {
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
}
