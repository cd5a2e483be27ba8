#!/bin/sh
# Runs a script with --help and with -h, each in an empty folder of its own:
# it must print its usage (a line beginning "usage:" that names it) on
# standard output, nothing on standard error, end with status 0 and leave the
# folder empty.
set -u
usage="usage: sh tests/script_help.sh INTERPRETER SCRIPT
Checks that INTERPRETER SCRIPT --help and -h print SCRIPT's usage, status 0."
case ${1-} in
  -h | --help)
    echo "$usage"
    exit 0
    ;;
esac
if [ $# -ne 2 ]; then
  echo "$usage" >&2
  exit 2
fi
interpreter=$1 script=$2
name=$(basename "$script")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
for option in --help -h; do
  mkdir "$tmp/run"
  status=0
  (cd "$tmp/run" && "$interpreter" "$script" "$option") >"$tmp/out" 2>"$tmp/err" || status=$?
  why=
  [ "$status" -eq 0 ] || why="$why; status $status"
  grep -q "^usage:.*$name" "$tmp/out" || why="$why; no usage line naming $name on standard output"
  [ ! -s "$tmp/err" ] || why="$why; standard error: $(head -n 3 "$tmp/err")"
  [ -z "$(ls -A "$tmp/run")" ] || why="$why; left in its folder: $(ls -A "$tmp/run")"
  if [ -n "$why" ]; then
    echo "$name $option:${why#;}"
    failures=$((failures + 1))
  else
    echo "$name $option: usage, status 0"
  fi
  rm -rf "$tmp/run"
done
[ "$failures" -eq 0 ]
