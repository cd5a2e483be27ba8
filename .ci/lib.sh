# shellcheck shell=bash
# Shell helpers of the .ci scripts, sourced by each of them.

# Says what went wrong on standard error, after the script's name, and stops it.
fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# The first error in a log with the two lines after it (CMake puts the message
# there), or else its last line, as one line.
first_error() {
  { grep -i -m 1 -A 2 error "$1" || tail -n 1 "$1"; } | tr -s ' \n' ' '
}

# Runs the workflow preset $1 of the project in the current folder (configure,
# build and test as CMakePresets.json says) and its time; stops the calling
# script when a step fails or no such preset exists, whether or not the
# caller's errexit is in force.
run_workflow() {
  local t=$SECONDS
  echo "== $1"
  cmake --workflow --preset "$1" || fail "workflow preset $1 failed"
  echo "== $1: $((SECONDS - t)) s"
}

# Runs the command line $2, named $1, with sh as a reader of the README would;
# the status of its && list is the status of the first step that failed, and
# stops the calling script.
run_line() {
  local t=$SECONDS
  echo "== $1"
  sh -c "$2" || fail "$1 failed: $2"
  echo "== $1: $((SECONDS - t)) s"
}
