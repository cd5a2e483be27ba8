#!/bin/sh
# Installs the Debian packages that building, testing, packaging or the CI
# checks of loadsum need, and only those that are missing.
#
# Prints one line naming what it installs, nothing when nothing is missing.
# With nothing missing it reads only the package database (dpkg-query); apt-get
# (update, then install) runs only when something is missing, through sudo when
# not root.
set -eu

# One line per mode: what the mode adds to the ones it builds on.
build_packages="cmake make g++"
# The packages' Build-Depends that dh_auto_test needs, beside the tests'; the
# launcher's OTF2 archive needs libopen-trace-format2-dev.
check_packages="libgtest-dev libomp-dev libopen-trace-format2-dev nlohmann-json3-dev python3"
test_packages="$check_packages libbenchmark-dev hyperfine gnuplot-nox"
# The readers the OTF2 archive's tests check it with.
test_packages="$test_packages otf2-tools python3-otf2"
package_packages="build-essential $check_packages man-db mandoc dpkg-dev debhelper file lintian"
ci_packages="clang libclang-rt-14-dev llvm-14 qemu-user pyflakes3 autopkgtest diffoscope faketime"
# The build root of the other architectures' packages, the tracked files
# .ci/packages copies, and fakeroot for debian/rules binary run directly.
ci_packages="$ci_packages mmdebstrap git fakeroot"
# Debian 12's other C++ compilers (g++ is g++-12, clang++ is clang++-14); the
# clang ones build against libomp-dev's LLVM 14 OpenMP runtime.
ci_packages="$ci_packages g++-11 clang-13 clang-15 clang-16"
# Debian's cross compilers, one for each architecture the project is built for
# besides amd64; each brings the target's C library, libstdc++ and libgomp.
for triplet in aarch64-linux-gnu arm-linux-gnueabi arm-linux-gnueabihf i686-linux-gnu \
  mips64el-linux-gnuabi64 powerpc64le-linux-gnu riscv64-linux-gnu s390x-linux-gnu; do
  ci_packages="$ci_packages g++-$triplet"
done
# node and npm, for the third-party trace reader (a node that comes with its
# own npm needs no Debian npm).
ci_packages="$ci_packages nodejs"
command -v npm >/dev/null 2>&1 || ci_packages="$ci_packages npm"

usage() {
  cat <<'EOF'
usage: sh scripts/install-deps.sh build|test|package|ci
  build    cmake, make and g++ (g++ brings libgomp, GCC's OpenMP runtime)
  test     build, plus GoogleTest, Google Benchmark, the LLVM OpenMP runtime
           (libomp-dev, whose headers include omp-tools.h for OMPT tools),
           nlohmann-json3-dev, with which the OMPT tests read the tool's JSON,
           python3, hyperfine and gnuplot-nox for the scripts and their tests,
           and libopen-trace-format2-dev (loadsum-ompt --otf2) with otf2-tools
           and python3-otf2, the readers its tests check the archive with
  package  build, plus what building, checking and installing the Debian
           packages need: build-essential and the Build-Depends of debian/control
           (libgtest-dev, libomp-dev, libopen-trace-format2-dev,
           nlohmann-json3-dev, python3), man-db (man), mandoc, dpkg-dev
           (dpkg-buildpackage, dpkg-shlibdeps), debhelper, file and lintian
  ci       test and package, plus clang, its sanitizer runtimes and llvm-14
           (llvm-symbolizer, which names the race check's variables), g++-11,
           clang-13, clang-15 and clang-16 (Debian 12's other C++ compilers), the cross
           compilers for arm64, armel, armhf, i386, mips64el, ppc64el, riscv64
           and s390x and qemu-user, pyflakes for the scripts, nodejs
           and npm for the OMPT tool's third-party trace reader, and
           autopkgtest, diffoscope, faketime, fakeroot, git and mmdebstrap (the other
           architectures' packages are built in a root of their own) for the
           packages' checks
Installs only the missing ones, with --no-install-recommends, and no
package of another architecture.
EOF
}

if [ $# -ne 1 ]; then
  usage >&2
  exit 2
fi
case $1 in
  build) wanted=$build_packages ;;
  test) wanted="$build_packages $test_packages" ;;
  package) wanted="$build_packages $package_packages" ;;
  ci) wanted="$build_packages $test_packages $package_packages $ci_packages" ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: needs a Debian system with dpkg and apt-get; packages: $wanted" >&2
  exit 1
fi

missing=
for p in $wanted; do
  case " $missing " in *" $p "*) continue ;; esac
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing="$missing $p"
done
missing=${missing# }
[ -n "$missing" ] || exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: missing $missing, and there is no apt-get to install them" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [ "$(id -u)" -eq 0 ]; then
  as_root=
elif command -v sudo >/dev/null 2>&1; then
  as_root=sudo
  # Asks sudo for exactly what the install runs, so that a refusal (no
  # password, not in sudoers) is told apart from apt-get failing.
  if ! sudo env DEBIAN_FRONTEND=noninteractive apt-get --version >/dev/null 2>"$log"; then
    why=$(tail -n 1 "$log")
    echo "install-deps: sudo refused to run apt-get${why:+ ($why)}; nothing was installed;" \
      "as root, run: apt-get install $missing" >&2
    exit 1
  fi
else
  echo "install-deps: not root and no sudo; as root, run: apt-get install $missing" >&2
  exit 1
fi

echo "install-deps: installing $missing"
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
