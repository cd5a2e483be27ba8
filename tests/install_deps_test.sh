#!/bin/bash
# Runs scripts/install-deps.sh against stand-ins for dpkg-query, apt-get, sudo
# and id on a PATH of their own, so that nothing is installed: each case sets
# which packages are missing, who the user is, which tools exist and how they
# behave, and checks the exit status, both output streams and what apt-get was
# asked to do.
set -euo pipefail
usage="usage: bash tests/install_deps_test.sh SCRIPT
Runs SCRIPT (scripts/install-deps.sh) against stand-ins for the tools it calls,
installing nothing, and checks what it does in each case."
case ${1-} in
  -h | --help)
    echo "$usage"
    exit 0
    ;;
esac
if (($# != 1)); then
  echo "$usage" >&2
  exit 2
fi

script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The stand-ins, each driven by an environment variable.
stubs=$tmp/stubs
mkdir "$stubs"
cat >"$stubs/dpkg-query" <<'EOF'
#!/bin/sh
# dpkg-query -W -f='${Status}' PACKAGE: installed unless named in STUB_MISSING.
for p in $STUB_MISSING; do
  if [ "$p" = "$3" ]; then
    echo "dpkg-query: no packages found matching $3" >&2
    exit 1
  fi
done
printf 'install ok installed'
EOF
cat >"$stubs/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>"$STUB_LOG"
exit "${STUB_APT_STATUS:-0}"
EOF
cat >"$stubs/sudo" <<'EOF'
#!/bin/sh
if [ "$STUB_SUDO" = refuse ]; then
  echo "sudo: a password is required" >&2
  exit 1
fi
exec "$@"
EOF
cat >"$stubs/id" <<'EOF'
#!/bin/sh
echo "$STUB_UID"
EOF
chmod +x "$stubs"/*

failures=0
# check NAME TOOLS UID MISSING SUDO APT_STATUS STATUS STDOUT STDERR APT_LOG ARGS...
#   TOOLS    which stand-ins are on PATH, as "dpkg-query apt-get sudo"
#   STDOUT, STDERR, APT_LOG  extended regular expressions (\\n for a newline)
#            the whole stream or log must match ('^$' for empty)
check() {
  local name=$1 tools=$2 uid=$3 missing=$4 sudo=$5 apt_status=$6 want_status=$7
  local want_out=$8 want_err=$9 want_log=${10}
  shift 10
  local bin=$tmp/bin-$name
  mkdir "$bin"
  local t
  for t in $tools id; do ln -s "$stubs/$t" "$bin/$t"; done
  for t in cat env grep mktemp rm tail; do ln -s "$(command -v "$t")" "$bin/$t"; done
  : >"$tmp/apt.log"
  local status=0
  PATH=$bin STUB_MISSING=$missing STUB_UID=$uid STUB_SUDO=$sudo STUB_APT_STATUS=$apt_status \
    STUB_LOG=$tmp/apt.log /bin/sh "$script" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  local problems=() stream
  for stream in out:"$want_out" err:"$want_err" apt.log:"$want_log"; do
    local file=$tmp/${stream%%:*} pattern
    printf -v pattern '%b' "${stream#*:}"
    # The whole stream, trailing newlines included.
    local text
    text=$(cat "$file" && echo .)
    text=${text%.}
    [[ $text =~ $pattern ]] || problems+=("${stream%%:*} '$text' does not match /${stream#*:}/")
  done
  ((status == want_status)) || problems+=("exit status $status, expected $want_status")
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    printf 'FAIL %s (install-deps.sh %s):\n' "$name" "$*"
    printf '  %s\n' "${problems[@]}"
  else
    printf 'ok   %s\n' "$name"
  fi
}

all="dpkg-query apt-get sudo"
usage_line='^usage: sh scripts/install-deps.sh build\|test\|package\|ci'

#     name           tools       uid  missing          sudo   apt  st stdout        stderr        apt-get log  args
check extra-arg      "$all"      0    ""               ok     0    2  '^$'          "$usage_line" '^$'         build extra
check unknown-mode   "$all"      0    ""               ok     0    2  '^$'          "$usage_line" '^$'         frobnicate
check no-mode        "$all"      0    ""               ok     0    2  '^$'          "$usage_line" '^$'
check help           "$all"      0    ""               ok     0    0  "$usage_line.*package  build, plus" '^$' '^$' --help
check help-extra     "$all"      0    ""               ok     0    2  '^$'          "$usage_line" '^$'         --help build
# Nothing missing: the package database alone, even for a user with no way to install.
check nothing-missing "dpkg-query" 1000 ""             ok     0    0  '^$'          '^$'          '^$'         ci
check sudo-refuses   "$all"      1000 "mandoc"         refuse 0    1  '^$' \
  '^install-deps: sudo refused to run apt-get \(sudo: a password is required\); nothing was installed; as root, run: apt-get install mandoc\n$' \
  '^$' package
check no-sudo        "dpkg-query apt-get" 1000 "file" ok     0    1  '^$' \
  '^install-deps: not root and no sudo; as root, run: apt-get install file\n$' '^$' package
check no-apt-get     "dpkg-query" 0 "cmake"            ok     0    1  '^$' \
  '^install-deps: missing cmake, and there is no apt-get to install them\n$' '^$' build
check via-sudo       "$all"      1000 "lintian"        ok     0    0 \
  '^install-deps: installing lintian\n$' '^$' '^--version\nupdate -q\ninstall -y -q --no-install-recommends lintian\n$' package
# ci holds the package mode's packages, in the order of the lists.
check ci-has-package "$all"      0    "lintian man-db g++" ok 0    0 \
  '^install-deps: installing g\+\+ man-db lintian\n$' '^$' '^update -q\ninstall -y -q --no-install-recommends g\+\+ man-db lintian\n$' ci
check apt-fails      "$all"      0    "mandoc"         ok     100  1  '^install-deps: installing mandoc\n$' \
  'install-deps: apt-get could not install: mandoc\n$' '^update -q\n$' package
# A package two modes share is asked for once; cross-building needs no mode of
# its own (.ci/packages builds in a root), so cross is no mode.
check ci-once        "$all"      0    "libgtest-dev build-essential" ok 0 0 \
  '^install-deps: installing libgtest-dev build-essential\n$' '^$' \
  '^update -q\ninstall -y -q --no-install-recommends libgtest-dev build-essential\n$' ci
check cross-gone     "$all"      0    ""               ok     0    2  '^$'          "$usage_line" '^$'         cross arm64

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
