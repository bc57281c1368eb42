#!/usr/bin/env bash
# Checks bundlezip as users install it. Builds a static and a shared Release tree in their own
# folders, checks that the command of each links no libcrypto (ldd), installs each into a fresh
# temporary prefix, and builds and runs the consumer project of examples/consumer against each
# prefix both ways (CMake package and pkg-config), checking its archive with unzip -t and its
# AES-256 archive with 7z (the library keeps AES); checks that the shared library exports
# exactly the names declared in zipwriter/zip_writer.h, under a versioned SONAME; checks that
# the manual page renders without warnings; makes the Debian packages with cpack, lists them,
# checks that the command's package does not depend on libssl, installs them with dpkg -i,
# runs the installed command in an empty folder, finds its manual page and builds the consumer
# against /usr, then removes the packages again.
#
#   scripts/ci-package.sh [static-build-folder [shared-build-folder]]
#
# Needs root (or sudo) for dpkg; fails on the first check that does not hold.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
static_build=${1:-build-package}
shared_build=${2:-build-shared}
jobs=$(nproc)
version=$(sed -nE 's/^project\(bundlezip VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
debs_installed=()

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"

cleanup() {
  if [[ ${#debs_installed[@]} -gt 0 ]]; then
    $sudo dpkg -r "${debs_installed[@]}" >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The password of the consumer's AES archive.
aes_password=consumer-secret

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "ci-package: $*" >&2
  exit 1
}

# The names the shared library must export: every function declared at the top level of the
# public header, and its one variable.
api_names() {
  grep -E '^[A-Za-z]' zipwriter/zip_writer.h | grep -oE '[A-Za-z_][A-Za-z0-9_]*\(' | tr -d '('
  sed -nE 's/^extern .* ([A-Za-z_][A-Za-z0-9_]*);$/\1/p' zipwriter/zip_writer.h
}

# The pkg-config search path for an install under a prefix: the prefix's own .pc files
# first, so that its zipwriter.pc is the one found, then the system's, where what it requires
# (libcrypto) lives.
prefix_pc_path() {
  echo "$(dirname "$(find "$1" -name zipwriter.pc)"):$(pkg-config --variable pc_path pkg-config)"
}

# Builds examples/consumer against what is installed under a prefix, the given way (config
# or pkgconfig), runs it and checks its archive. With an empty prefix it uses the system's
# default search paths (the installed Debian packages).
check_consumer() {
  local prefix=$1 way=$2 name=$3
  local dir=$work/consumer-$name-$way
  local -a find_args=(-DZIPWRITER_FIND="$way" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  local -a env_args=()
  if [[ -n $prefix ]]; then
    find_args+=(-DCMAKE_PREFIX_PATH="$prefix")
    env_args=(PKG_CONFIG_LIBDIR="$(prefix_pc_path "$prefix")")
  fi
  env "${env_args[@]}" cmake -S examples/consumer -B "$dir" -DCMAKE_BUILD_TYPE=Release \
    "${find_args[@]}" >"$dir.log" 2>&1 || { cat "$dir.log"; fail "consumer ($name, $way) did not configure"; }
  cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "consumer ($name, $way) did not build"; }
  if [[ $way == config ]]; then
    local found
    found=$(sed -n 's/^zipwriter_DIR:PATH=//p' "$dir/CMakeCache.txt")
    [[ $found == "${prefix:-/usr}"/* ]] || fail "consumer ($name) found the package in '$found'"
    echo "consumer ($name, config): zipwriter_DIR=$found"
  else
    local ldflags
    ldflags=$(sed -n 's/^ZIPWRITER_LDFLAGS:INTERNAL=//p' "$dir/CMakeCache.txt")
    echo "consumer ($name, pkgconfig): $ldflags"
    [[ -z $prefix || $ldflags == *"-L$prefix/"* ]] || fail "consumer ($name) found zipwriter.pc outside $prefix"
  fi
  "$dir/consumer" "$dir/out.zip" "$dir/aes.zip" "$aes_password"
  unzip -t "$dir/out.zip"
  unzip -p "$dir/out.zip" hello.txt >"$dir/hello.txt"
  [[ $(head -1 "$dir/hello.txt") == "Written through the installed zipwriter package." ]] ||
    fail "consumer ($name, $way): hello.txt does not hold its text"
  # The library keeps AES for its callers: 7-Zip reads the entries as AES-256 and extracts them.
  7z l -slt -p"$aes_password" "$dir/aes.zip" | grep -qx 'Method = AES-256 Deflate' ||
    fail "consumer ($name, $way): aes.zip holds no AES-256 entry"
  7z x -y -bso0 -p"$aes_password" -o"$dir/aes" "$dir/aes.zip" ||
    fail "consumer ($name, $way): 7z could not extract aes.zip"
  cmp "$dir/aes/hello.txt" "$dir/hello.txt" || fail "consumer ($name, $way): AES hello.txt differs"
  cmp "$dir/aes/bin/consumer" "$dir/consumer" || fail "consumer ($name, $way): AES bin/consumer differs"
  echo "consumer ($name, $way): aes.zip extracted by 7z (AES-256)"
}

# The command never asks for AES and is linked without libcrypto: ldd must not list it.
check_command_links() {
  local program=$1
  ldd "$program"
  if ldd "$program" | grep -q libcrypto; then
    fail "$program links libcrypto"
  fi
}

step "static build and install"
cmake -S . -B "$static_build" -DCMAKE_BUILD_TYPE=Release -DBUNDLEZIP_TESTS=OFF \
  -DBUNDLEZIP_BENCH=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
cmake --build "$static_build" -j"$jobs"
check_command_links "$static_build/app/bundlezip"
static_prefix=$work/static-prefix
cmake --install "$static_build" --prefix "$static_prefix" >/dev/null
(cd "$static_prefix" && find . -type f -o -type l | sort)
[[ $(cd "$static_prefix/include" && find . -type f) == "./zipwriter/zip_writer.h" ]] ||
  fail "the install holds headers other than zipwriter/zip_writer.h"
PKG_CONFIG_LIBDIR=$(prefix_pc_path "$static_prefix") pkg-config --cflags --libs zipwriter

step "consumer against the static install"
check_consumer "$static_prefix" config static
check_consumer "$static_prefix" pkgconfig static

step "shared build and install"
cmake -S . -B "$shared_build" -DCMAKE_BUILD_TYPE=Release -DBUNDLEZIP_TESTS=OFF \
  -DBUNDLEZIP_BENCH=OFF -DBUILD_SHARED_LIBS=ON >/dev/null
cmake --build "$shared_build" -j"$jobs"
check_command_links "$shared_build/app/bundlezip"
shared_prefix=$work/shared-prefix
cmake --install "$shared_build" --prefix "$shared_prefix" >/dev/null
(cd "$shared_prefix" && find . -type f -o -type l | sort)
library=$(find "$shared_prefix" -name 'libzipwriter.so.*.*.*')
[[ -n $library ]] || fail "no versioned libzipwriter.so in the shared install"
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
echo "SONAME: $soname"
[[ $soname == libzipwriter.so.1 ]] || fail "SONAME is '$soname', not libzipwriter.so.1"
[[ -z $(find "$shared_prefix" -name 'libzipwriter_deflate*') ]] ||
  fail "the shared install holds a separate compressor library"
[[ -z $(find "$shared_prefix" -name 'libzipwriter_jobs*') ]] ||
  fail "the shared install holds a separate job pool library"

step "exported names of $(basename "$library")"
nm -D --defined-only -C "$library"
# Each line is "value type name[@@version]"; the version node itself is an absolute symbol.
exported=$(nm -D --defined-only -C "$library" | awk '!($2 == "A" && $3 ~ /^ZIPWRITER_[0-9]+$/)' |
  cut -d' ' -f3- | sed -e 's/@.*//' -e 's/(.*//' | sort -u)
unversioned=$(nm -D --defined-only "$library" | awk '$2 != "A"' | grep -v '@@ZIPWRITER_1$' || true)
[[ -z $unversioned ]] || fail "exported without the version node: $unversioned"
if ! diff <(api_names | sort -u) <(echo "$exported"); then
  fail "the shared library's exports differ from the names declared in zipwriter/zip_writer.h"
fi
echo "exports: exactly the $(echo "$exported" | wc -l) names of zipwriter/zip_writer.h"

step "consumer against the shared install"
check_consumer "$shared_prefix" config shared
check_consumer "$shared_prefix" pkgconfig shared
for way in config pkgconfig; do
  readelf -d "$work/consumer-shared-$way/consumer" >"$work/dynamic-$way"
  grep -q 'NEEDED.*\[libzipwriter.so.1\]' "$work/dynamic-$way" ||
    fail "consumer (shared, $way) is not linked to libzipwriter.so.1"
done

step "manual page"
# A fixed locale, so that a missing one cannot add warnings of its own.
export LC_ALL=C.UTF-8
man --warnings -l docs/bundlezip.1 >"$work/man-page" 2>"$work/man-warnings"
head -20 "$work/man-page"
[[ ! -s $work/man-warnings ]] || { cat "$work/man-warnings"; fail "man warns about docs/bundlezip.1"; }
groff -ww -man -Tutf8 -z docs/bundlezip.1 2>"$work/groff-warnings"
[[ ! -s $work/groff-warnings ]] || { cat "$work/groff-warnings"; fail "groff warns about docs/bundlezip.1"; }

step "Debian packages"
rm -f "$static_build"/*.deb
(cd "$static_build" && cpack -G DEB >/dev/null)
tool_deb=$(find "$static_build" -maxdepth 1 -name 'bundlezip_*.deb')
dev_deb=$(find "$static_build" -maxdepth 1 -name 'libzipwriter-dev_*.deb')
[[ -n $tool_deb && -n $dev_deb ]] || fail "cpack did not make bundlezip_*.deb and libzipwriter-dev_*.deb"
for deb in "$tool_deb" "$dev_deb"; do
  echo "-- $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Depends
  dpkg-deb -c "$deb" | awk '{print $6, $7, $8}'
done
expect_files() {
  local deb=$1 listing
  shift
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for file in "$@"; do
    grep -qx "$file" <<<"$listing" || fail "$(basename "$deb") lacks $file"
  done
}
# The library's AES needs libcrypto: linking the static library needs its development files.
dpkg-deb -f "$dev_deb" Depends | grep -qw libssl-dev || fail "libzipwriter-dev does not depend on libssl-dev"
# The command does not: its package must not pull in the library's runtime.
if dpkg-deb -f "$tool_deb" Depends | grep -q libssl; then
  fail "bundlezip depends on libssl: $(dpkg-deb -f "$tool_deb" Depends)"
fi
expect_files "$tool_deb" ./usr/bin/bundlezip ./usr/share/man/man1/bundlezip.1
expect_files "$dev_deb" ./usr/include/zipwriter/zip_writer.h ./usr/lib/libzipwriter.a \
  ./usr/lib/libzipwriter_deflate.a ./usr/lib/libzipwriter_jobs.a ./usr/lib/pkgconfig/zipwriter.pc \
  ./usr/lib/cmake/zipwriter/zipwriterConfig.cmake \
  ./usr/lib/cmake/zipwriter/zipwriterConfigVersion.cmake \
  ./usr/lib/cmake/zipwriter/zipwriterTargets.cmake

step "installing the Debian packages"
debs_installed=(bundlezip libzipwriter-dev)
$sudo dpkg -i "$tool_deb" "$dev_deb"
empty=$(mktemp -d "$work/empty.XXXXXX")
(cd "$empty" && bundlezip </dev/null >"$work/run.out") || fail "installed bundlezip failed in an empty folder"
head -1 "$work/run.out"
grep -qx "bundlezip $version" "$work/run.out" || fail "installed bundlezip did not print its banner"
[[ -z $(ls -A "$empty") ]] || fail "installed bundlezip wrote into an empty folder"
page=$(man -w bundlezip)
echo "man -w bundlezip: $page"
[[ $page == /usr/share/man/man1/bundlezip.1* ]] || fail "man finds the page at '$page'"
check_consumer "" config system
check_consumer "" pkgconfig system
$sudo dpkg -r "${debs_installed[@]}" >/dev/null
debs_installed=()
[[ ! -e /usr/bin/bundlezip && ! -e /usr/include/zipwriter ]] || fail "the packages left files behind"

step "packaging checks passed"
