#!/bin/sh
# Installs the third-party Trace Event Format reader that the test
# ompt_trace_reader loads loadsum_ompt's traces with: the trace engine of
# Chrome DevTools' performance panel, from the npm registry, at a fixed
# version, into FOLDER/trace-reader (a build folder; never the source tree).
set -eu
version=0.0.71
usage="usage: sh tools/ompt/install-trace-reader.sh BUILD_FOLDER
Installs the trace reader of the test ompt_trace_reader, @paulirish/trace_engine
$version from the npm registry, into BUILD_FOLDER/trace-reader."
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
