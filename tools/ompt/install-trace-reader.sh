#!/bin/sh
# Installs the third-party Trace Event Format reader that the test
# ompt_trace_reader loads loadsum_ompt's traces with: the trace engine of
# Chrome DevTools' performance panel, from the npm registry, at a fixed
# version, into FOLDER/trace-reader (a build folder; never the source tree).
#
# Usage: sh tools/ompt/install-trace-reader.sh FOLDER
set -eu
version=0.0.71
if [ $# -ne 1 ]; then
  echo "usage: sh tools/ompt/install-trace-reader.sh BUILD_FOLDER" >&2
  exit 2
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "install-trace-reader: npm is missing (Debian: npm)" >&2
  exit 1
fi
prefix=$1/trace-reader
mkdir -p "$prefix"
if [ -f "$prefix/node_modules/@paulirish/trace_engine/package.json" ] &&
  grep -q "\"version\": \"$version\"" "$prefix/node_modules/@paulirish/trace_engine/package.json"; then
  exit 0
fi
echo "install-trace-reader: installing @paulirish/trace_engine@$version into $prefix"
# npm's cache goes into the same folder, not the user's ~/.npm.
npm install --prefix "$prefix" --cache "$prefix/npm-cache" --no-audit --no-fund --ignore-scripts --save-exact \
  "@paulirish/trace_engine@$version" >"$prefix/npm.log" 2>&1 || {
  tail -n 20 "$prefix/npm.log" >&2
  echo "install-trace-reader: npm could not install @paulirish/trace_engine@$version" >&2
  exit 1
}
