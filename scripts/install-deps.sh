#!/bin/sh
# Installs the Debian packages that building, testing or the CI checks of
# loadsum need, and only those that are missing.
#
# Usage: sh scripts/install-deps.sh build|test|ci
#   build  cmake, make and g++ (g++ brings libgomp, GCC's OpenMP runtime)
#   test   build, plus GoogleTest, Google Benchmark, the LLVM OpenMP runtime
#          (libomp-dev, whose headers include omp-tools.h for OMPT tools), and
#          python3, hyperfine and gnuplot for the scripts and their tests
#   ci     test, plus clang and its sanitizer runtimes, the aarch64 cross
#          compiler and qemu-user, mandoc and man-db for the manual page, and
#          dpkg-dev (dpkg-shlibdeps) and file, which CPack runs to find the
#          binaries whose libraries make up the Debian package's Depends,
#          and nodejs and npm for the OMPT tool's third-party trace reader
#
# Prints one line naming what it installs, nothing when nothing is missing.
# Runs apt-get update only when something is missing; uses sudo when not root.
set -eu

build_packages="cmake make g++"
test_packages="libgtest-dev libbenchmark-dev libomp-dev python3 hyperfine gnuplot-nox"
ci_packages="clang libclang-rt-14-dev g++-aarch64-linux-gnu qemu-user mandoc man-db dpkg-dev file"
# node and npm, for the third-party trace reader (a node that comes with its
# own npm needs no Debian npm).
ci_packages="$ci_packages nodejs"
command -v npm >/dev/null 2>&1 || ci_packages="$ci_packages npm"

case ${1-} in
  build) wanted=$build_packages ;;
  test) wanted="$build_packages $test_packages" ;;
  ci) wanted="$build_packages $test_packages $ci_packages" ;;
  *)
    echo "usage: sh scripts/install-deps.sh build|test|ci" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: needs a Debian system with dpkg and apt-get; packages: $wanted" >&2
  exit 1
fi

missing=
for p in $wanted; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing="$missing $p"
done
missing=${missing# }
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=
elif command -v sudo >/dev/null 2>&1; then
  as_root=sudo
else
  echo "install-deps: not root and no sudo; as root, run: apt-get install $missing" >&2
  exit 1
fi

echo "install-deps: installing $missing"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# $missing and $as_root are split into words on purpose.
# shellcheck disable=SC2086
if ! {
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    $as_root env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends $missing
} >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "install-deps: apt-get could not install: $missing" >&2
  exit 1
fi
