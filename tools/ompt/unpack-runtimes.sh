#!/bin/sh
# Unpacks the LLVM OpenMP runtimes of Debian 12's packages libomp5-13 to
# libomp5-16 into FOLDER/runtimes/N (a build folder; never the source tree and
# never the system), for the tests that run loadsum and the OMPT tool on each.
# FOLDER/runtimes/N holds the package's tree, its name and version (package),
# and the links libomp.so.5 and libgomp.so.1 to its runtime: the folder to
# give loadsum-ompt --runtime, or to put on LD_LIBRARY_PATH for a program
# linked against either name.
# The packages conflict with each other, so only one can be installed; each
# one's runtime still loads from its own folder. apt-get download writes the
# .deb into the current folder and, as it does, nothing into apt's own cache.
# Only a release not yet unpacked is fetched.
set -eu
releases="13 14 15 16"
usage="usage: sh tools/ompt/unpack-runtimes.sh BUILD_FOLDER
Unpacks the LLVM OpenMP runtimes of libomp5-13 ... libomp5-16 into
BUILD_FOLDER/runtimes/N, for the tests that run on each."
case $#:${1-} in
  1:-h | 1:--help)
    echo "$usage"
    exit 0
    ;;
  1:-*) ;;  # an option, not a folder
  1:*) usage= ;;
esac
if [ -n "$usage" ]; then
  echo "$usage" >&2
  exit 2
fi
for tool in apt-get dpkg-deb; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "unpack-runtimes: $tool is missing (a Debian system has it)" >&2
    exit 1
  fi
done
mkdir -p "$1/runtimes"
root=$(cd "$1/runtimes" && pwd)
for n in $releases; do
  dir=$root/$n
  if [ -f "$dir/libomp.so.5" ] && [ -f "$dir/libgomp.so.1" ]; then
    continue
  fi
  echo "unpack-runtimes: fetching libomp5-$n into $dir"
  work=$root/.work-$n
  rm -rf "$work"
  mkdir -p "$work"
  # As root apt drops to its sandbox user _apt, who may not write here.
  (cd "$work" && apt-get -q -o APT::Sandbox::User=root download "libomp5-$n" >download.log 2>&1) || {
    tail -n 20 "$work/download.log" >&2
    echo "unpack-runtimes: apt-get could not download libomp5-$n (run apt-get update?)" >&2
    exit 1
  }
  dpkg-deb -x "$work"/libomp5-"$n"_*.deb "$work/tree"
  lib=$work/tree/usr/lib/llvm-$n/lib
  if [ ! -f "$lib/libomp.so.5" ]; then
    echo "unpack-runtimes: libomp5-$n holds no usr/lib/llvm-$n/lib/libomp.so.5" >&2
    exit 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  mv "$work/tree" "$dir/tree"
  dpkg-deb -f "$work"/libomp5-"$n"_*.deb Package Version >"$dir/package"
  ln -s "tree/usr/lib/llvm-$n/lib/libomp.so.5" "$dir/libomp.so.5"
  ln -s "tree/usr/lib/llvm-$n/lib/libomp.so.5" "$dir/libgomp.so.1"
  rm -rf "$work"
done
