#!/usr/bin/env bash
# Usage: ci_root_packages_test.sh LIB_SH RUN
# The build root's packages (root_packages in .ci/lib.sh) for each architecture
# CI builds packages for (the arguments RUN gives root_start), checked against
# the archive and dpkg rather than against a second list: every package is of
# that architecture or names it, and the cross compiler its
# crossbuild-essential brings (apt-cache) is the one for the architecture's GNU
# type (dpkg-architecture, its own values whatever a package build exported).
# qemu_for names an installed qemu-user program.
# Skipped (77) where apt knows no crossbuild-essential package (no package
# lists) or qemu-user is not installed (a package build's machine).
set -euo pipefail
lib=$1
run=$2
# shellcheck source=/dev/null
. "$lib"

arches=$(sed -n 's/^root_start build-deb //p' "$run")
[[ -n $arches ]] || {
  echo "no 'root_start build-deb ARCH...' line in $run"
  exit 1
}
apt-cache show crossbuild-essential-arm64 >/dev/null 2>&1 || {
  echo "apt knows no crossbuild-essential-arm64: no package lists"
  exit 77
}
command -v qemu-aarch64 >/dev/null || {
  echo "qemu-user is not installed"
  exit 77
}
failures=0
for arch in $arches; do
  problems=()
  triplet=$(dpkg-architecture -f -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  essential=
  for p in $(root_packages "$arch"); do
    case $p in
      crossbuild-essential-*) essential=$p ;;
      *:"$arch") ;;
      *) problems+=("$p is not an $arch package") ;;
    esac
  done
  if [[ -z $essential ]]; then
    problems+=("no crossbuild-essential package")
  else
    compilers=$(apt-cache show --no-all-versions "$essential" 2>/dev/null |
      sed -n 's/^Depends: //p' | tr ',|' '\n\n' | sed -n 's/^ *\(g++-[^ ]*\).*/\1/p')
    [[ $compilers == "g++-$triplet" ]] ||
      problems+=("$essential brings '${compilers//$'\n'/ }', not g++-$triplet")
  fi
  qemu=$(qemu_for "$arch") && command -v "$qemu" >/dev/null ||
    problems+=("qemu_for gives '$qemu', not an installed program")
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    printf 'FAIL %s (%s): %s\n' "$arch" "$(root_packages "$arch")" "${problems[*]}"
  else
    printf 'ok   %s: %s, %s\n' "$arch" "$(root_packages "$arch")" "$qemu"
  fi
done
((failures == 0))
