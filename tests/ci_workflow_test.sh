#!/usr/bin/env bash
# Usage: ci_workflow_test.sh LIB_SH FIXTURE_DIR
# The runners of .ci/lib.sh, called as .ci/run calls them (errexit and
# pipefail on) and by callers with fewer options, on a copy of a project whose
# presets fail at configure, build or test: each of those stops the caller with
# a non-zero status whatever its options, as does a preset that does not
# exist, and a good preset lets it go on.
set -euo pipefail
usage="usage: bash tests/ci_workflow_test.sh LIB_SH FIXTURE_DIR
Runs the runners of LIB_SH (.ci/lib.sh) on a copy of FIXTURE_DIR
(tests/ci_fixture), whose presets fail at configure, build or test."
case ${1-} in
  -h | --help)
    echo "$usage"
    exit 0
    ;;
esac
if (($# != 2)); then
  echo "$usage" >&2
  exit 2
fi
lib=$1
fixture=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -R "$fixture/." "$tmp"

line() { echo "cmake --preset $1 && cmake --build --preset $1 && ctest --preset $1"; }
# expected outcome | runner | its arguments
cases=(
  "passes|run_workflow|good"
  "stops|run_workflow|configure-fails"
  "stops|run_workflow|build-fails"
  "stops|run_workflow|test-fails"
  "stops|run_workflow|godo"
  "passes|run_line|good line|$(line good)"
  "stops|run_line|configure line|$(line configure-fails)"
  "stops|run_line|build line|$(line build-fails)"
  "stops|run_line|test line|$(line test-fails)"
)
# The callers' shell options: .ci/run's, and without pipefail or errexit.
callers=("set -euo pipefail" "set -eu" "set -u")
failures=0
for options in "${callers[@]}"; do
  for case in "${cases[@]}"; do
    IFS='|' read -r -a args <<<"$case"
    want=${args[0]}
    rm -rf "$tmp/build"
    status=0
    (cd "$tmp" && bash -c "$options"'; . "$0"; "$@"; echo "went on"' "$lib" "${args[@]:1}") \
      >"$tmp/log" 2>&1 || status=$?
    went_on=false
    grep -qx 'went on' "$tmp/log" && went_on=true
    if [[ $want == passes ]] && ((status == 0)) && $went_on; then
      got=$want
    elif [[ $want == stops ]] && ((status != 0)) && ! $went_on; then
      got=$want
    else
      got="status $status, went on: $went_on"
      failures=$((failures + 1))
      sed 's/^/    /' "$tmp/log"
    fi
    echo "$options: ${args[1]} ${args[2]}: expected: $want; got: $got"
  done
done
((failures == 0))
