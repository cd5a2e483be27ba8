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
