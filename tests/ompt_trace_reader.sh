#!/bin/sh
# Runs a program on a team of TEAM under the OMPT tool with a report and a
# trace, then loads the trace with the third-party reader
# (tests/ompt_trace_reader.mjs) and checks it against the report. Skips
# (status 77) when node or the reader is missing, which
# tools/ompt/install-trace-reader.sh installs; under CI (CI set) a missing
# reader is a failure.
set -u
usage="usage: sh tests/ompt_trace_reader.sh LAUNCHER BUILD_FOLDER NAME TEAM PROGRAM [ARGUMENT...]
Runs PROGRAM on a team of TEAM under the OMPT tool (the launcher LAUNCHER) and
loads its trace, kept in BUILD_FOLDER/reports/ompt-trace-reader/NAME, with the
reader in BUILD_FOLDER/trace-reader."
case ${1-} in
  -h | --help)
    echo "$usage"
    exit 0
    ;;
esac
if [ $# -lt 5 ]; then
  echo "$usage" >&2
  exit 2
fi
launcher=$1 build=$2 name=$3 team=$4
shift 4
here=$(dirname "$0")
reader=$build/trace-reader
missing=
if ! command -v node >/dev/null 2>&1; then
  missing="node is missing (Debian: nodejs)"
elif [ ! -d "$reader/node_modules/@paulirish/trace_engine" ]; then
  missing="the reader is missing: sh tools/ompt/install-trace-reader.sh $build installs it"
fi
if [ -n "$missing" ]; then
  if [ -n "${CI-}" ]; then
    echo "ompt_trace_reader: $missing" >&2
    exit 1
  fi
  echo "ompt_trace_reader: skipped: $missing"
  exit 77
fi
out=$build/reports/ompt-trace-reader/$name
mkdir -p "$out"
OMP_NUM_THREADS=$team "$launcher" --report "$out/report.json" --trace "$out/trace.json" "$@" >"$out/stdout" || {
  echo "ompt_trace_reader: the run under the tool failed" >&2
  exit 1
}
exec node "$here/ompt_trace_reader.mjs" "$reader" "$out/report.json" "$out/trace.json"
