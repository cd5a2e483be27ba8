#!/bin/sh
# Lints manual pages as built: groff's warnings (-ww) and mandoc's lint must
# say nothing, and no font macro may end in a lone punctuation mark, which
# both take and set apart from the word before it (".I name ," prints
# "name ,"; ".IR name ," is meant). Skips (status 77) when groff or mandoc is
# missing (scripts/install-deps.sh package brings both); under CI (CI set) that
# is a failure.
set -u
usage="usage: sh tests/man_lint.sh PAGE...
Lints each PAGE (a built manual page) with groff -man -ww -z and mandoc -T lint."
case ${1-} in
  -h | --help)
    echo "$usage"
    exit 0
    ;;
esac
if [ $# -eq 0 ]; then
  echo "$usage" >&2
  exit 2
fi
for tool in groff mandoc; do
  if ! command -v $tool >/dev/null 2>&1; then
    if [ -n "${CI-}" ]; then
      echo "man_lint: $tool is missing (sh scripts/install-deps.sh package)" >&2
      exit 1
    fi
    echo "man_lint: skipped: $tool is missing (sh scripts/install-deps.sh package)"
    exit 77
  fi
done
failures=0
for page in "$@"; do
  groff_says=$(groff -man -ww -z "$page" 2>&1) || groff_says="$groff_says (status $?)"
  mandoc_says=$(mandoc -T lint "$page" 2>&1) || mandoc_says="$mandoc_says (status $?)"
  detached=$(grep -nE '^\.(B|I|SM|SB) .* [.,;:!?]+$' "$page")
  for says in "$groff_says" "$mandoc_says" "$detached"; do
    if [ -n "$says" ]; then
      echo "$page:"
      echo "$says"
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] && echo "man_lint: $# pages clean"
