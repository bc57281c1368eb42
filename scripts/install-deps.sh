#!/usr/bin/env bash
# Installs what the build, the tests, the packaging checks and the benchmarks need on a fresh
# Debian machine.
# Runs apt-get only when something is missing, so repeated runs cost nothing.
set -euo pipefail

packages=(
  cmake g++ make python3
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libssl-dev openssl
  unzip zip p7zip-full libarchive-tools nodejs node-yauzl
  clang libclang-rt-14-dev libc++-dev libc++abi-dev valgrind hyperfine strace
  binutils dpkg-dev file pkgconf man-db groff-base
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
