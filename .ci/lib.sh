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

# The steps' times, one "NAME SECONDS" line each, and the time the script
# started, for step_table.
steps=
ci_start=$SECONDS

# Runs the command $2..., named $1, and records its time; its failure stops the
# calling script, whether or not the caller's errexit is in force.
step() {
  local name=$1 t=$SECONDS
  shift
  echo "== $name"
  "$@" || fail "$name failed"
  steps+="$name $((SECONDS - t))"$'\n'
  echo "== $name: $((SECONDS - t)) s"
}

# Every step's time and the total from the start, as a table.
step_table() {
  printf '%s' "$steps" | awk '{ t = $NF; $NF = ""; printf "%-44s %6d s\n", $0, t }'
  printf '%-44s %6d s\n' "total (from the first line)" $((SECONDS - ci_start))
}

# The packages a build root adds for a cross build for each ARCH, as Debian's
# cross builders do besides the Build-Depends: the cross compilers (named by
# the architecture; they bring binutils and the -cross runtimes) and the
# target's own C and C++ development files, from which dpkg-shlibdeps reads the
# target's libraries.
root_packages() {
  local arch
  for arch in "$@"; do
    printf '%s ' "crossbuild-essential-$arch" "libc-dev:$arch" "libstdc++-dev:$arch"
  done
}

# The tracked files of the tree at $root (the caller's) as they are in the
# working tree (a deleted one left out), one per line.
# shellcheck disable=SC2154
tracked() {
  (cd "$root" && git ls-files --cached | while IFS= read -r f; do
    [[ -e $f || -L $f ]] && printf '%s\n' "$f"
  done)
}

# A copy of them in the folder $1, written with the umask $2.
copy() {
  rm -rf "$1"
  mkdir -p "$1"
  tracked | (cd "$root" && tar --verbatim-files-from -T - -cf -) | (umask "$2" && tar -C "$1" -xf -)
}

# qemu-user's program for the Debian architecture $1.
qemu_for() {
  local cpu
  cpu=$(dpkg-architecture -f -a "$1" -qDEB_HOST_GNU_CPU 2>/dev/null) || return 1
  case $cpu in
    i?86) cpu=i386 ;;
    powerpc64le) cpu=ppc64le ;;
  esac
  echo "qemu-$cpu"
}

# Runs the workflow preset $1 of the project in the current folder (configure,
# build and test as CMakePresets.json says) and its time; stops the calling
# script when a step fails or no such preset exists, whether or not the
# caller's errexit is in force.
run_workflow() {
  step "$1" cmake --workflow --preset "$1"
}

# Runs the command line $2, named $1, with sh as a reader of the README would;
# the status of its && list is the status of the first step that failed, and
# stops the calling script.
run_line() {
  step "$1" sh -c "$2"
}

# The build root (.ci/root) beside the rest of the calling script: made,
# and its packages built, while the caller goes on, since making it is mostly
# downloading and unpacking. root_start OUT ARCH... starts it, watching the
# caller's process; root_state built|failed tells it (in OUT/host-state)
# that the host's packages are in OUT/first, or that it is to stop;
# root_finish waits for it and stops the caller if it failed. root_stop, for
# the caller's exit trap, tells it to stop and waits until mmdebstrap has
# removed it.
root_pid=
root_out=
root_start() {
  root_out=$(realpath -m "$1")
  shift
  mkdir -p "$root_out"
  rm -f "$root_out/host-state"
  "$(dirname "${BASH_SOURCE[0]}")/root" "$root_out" $$ "$@" >"$root_out/root-out.log" 2>&1 &
  root_pid=$!
}
root_state() {
  echo "$1" >"$root_out/host-state"
}
# What the starter last told the root in the folder $1: built, failed, or
# nothing yet.
root_told() {
  cat "$1/host-state" 2>/dev/null || true
}
root_finish() {
  local pid=$root_pid status=0
  root_pid=
  wait "$pid" || status=$?
  cat "$root_out/root-out.log"
  ((status == 0)) || fail "the build root failed"
}
root_stop() {
  [[ -n $root_pid ]] || return 0
  root_state failed
  wait "$root_pid" || true
  root_pid=
}
