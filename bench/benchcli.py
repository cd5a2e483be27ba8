"""Argument checks, program runs and output files shared by the bench scripts.

Every check raises argparse.ArgumentTypeError (which Parser turns into one
"name: error: ..." line) or calls fail() (one "name: message" line), both on
stderr with exit status 2, so a bad invocation never ends in a traceback.
"""
import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile

# The length of both tables and the number of outer indices.
NMAX = 20000

# What loadsum and the port print: c(nmax) after the accumulation.
RESULT_LINE = " 200002912\n"
# What the sweep-only variant prints: c(nmax) untouched, as filled.
SWEEP_ONLY_LINE = " 1\n"

# The largest team the scripts ask for. libgomp and libomp both start teams of
# a few thousand threads on Linux; beyond that a run tests the system's thread
# limits rather than the program.
MAX_TEAM = 4096

PROG = os.path.basename(sys.argv[0])


def fail(message, status=2):
    """One line on stderr, then exit (status 2: a bad invocation or a failed
    run; 1: a tool is missing)."""
    print(f"{PROG}: {message}", file=sys.stderr)
    sys.exit(status)


class Failure(Exception):
    """An error a script reports in one line."""


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, without the usage."""

    def error(self, message):
        fail(f"error: {message} (see --help)")


class Formatter(argparse.ArgumentDefaultsHelpFormatter, argparse.RawDescriptionHelpFormatter):
    """The description as written, and every option's default that is set."""

    def _get_help_string(self, action):
        if action.default is None:
            return action.help
        return super()._get_help_string(action)


def usable_cores():
    """The CPUs this process may run on; what OMP_NUM_THREADS unset gives."""
    return len(os.sched_getaffinity(0))


def positive_int(text, limit=None):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: must be 1 or more")
    if limit is not None and value > limit:
        raise argparse.ArgumentTypeError(f"{text!r}: must be at most {limit}")
    return value


def count(text):
    """A number of runs or pairs: 1 or more."""
    return positive_int(text)


def team_list(text, allow_default=False):
    """Comma-separated team sizes, each 1 ... MAX_TEAM (or 'default')."""
    teams = []
    for item in text.split(","):
        item = item.strip()
        if allow_default and item == "default":
            value = item
        else:
            try:
                value = positive_int(item, MAX_TEAM)
            except argparse.ArgumentTypeError as e:
                raise argparse.ArgumentTypeError(f"team size {e}") from None
        if value in teams:
            raise argparse.ArgumentTypeError(f"team size {item!r} given twice")
        teams.append(value)
    return teams


def cpu_list(text):
    """A CPU list as taskset takes it ('13,14', '0-3,8'), each CPU one this
    process may use."""
    allowed = os.sched_getaffinity(0)
    cpus = set()
    for item in text.split(","):
        lo, sep, hi = item.strip().partition("-")
        try:
            first = int(lo, 10)
            last = int(hi, 10) if sep else first
        except ValueError:
            raise argparse.ArgumentTypeError(f"{item!r} is not a CPU or range of CPUs") from None
        if first < 0 or last < first:
            raise argparse.ArgumentTypeError(f"{item!r} is not a CPU or range of CPUs")
        cpus.update(range(first, last + 1))
    outside = sorted(cpus - allowed)
    if outside:
        raise argparse.ArgumentTypeError(
            f"CPU {outside[0]} is not one this process may use "
            f"({format_cpus(allowed)})")
    return frozenset(cpus)


def format_cpus(cpus):
    """'0-3,8' for {0, 1, 2, 3, 8}."""
    cpus = sorted(cpus)
    parts = []
    start = prev = None
    for c in cpus + [None]:
        if start is not None and c == prev + 1:
            prev = c
            continue
        if start is not None:
            parts.append(str(start) if start == prev else f"{start}-{prev}")
        start = prev = c
    return ",".join(parts)


def check_build(parser, build):
    if not os.path.isdir(build):
        parser.error(f"--build: {build!r} is not a folder")


def check_program(label, path):
    """Fails unless path is an executable file; returns it."""
    if not os.path.isfile(path):
        fail(f"{label}: {path} does not exist (not built? see --build)")
    if not os.access(path, os.X_OK):
        fail(f"{label}: {path} is not executable")
    return path


def team_env(team):
    """The environment for a run at this team size ('default' leaves the
    runtime to choose)."""
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if team != "default":
        env["OMP_NUM_THREADS"] = str(team)
    return env


def describe_exit(returncode):
    if returncode < 0:
        return f"was killed by signal {-returncode}"
    return f"exited with status {returncode}"


def first_line(text):
    lines = text.strip().splitlines()
    return lines[0] if lines else ""


def quartiles(values):
    """The first and third quartiles; a single value is both."""
    if len(values) < 2:
        return values[0], values[0]
    q1, _, q3 = statistics.quantiles(values, n=4)
    return q1, q3


def block_of(team, t):
    """Thread t's block in a team of this size: its indices are j = s+1 .. e
    (none when s >= e). Blocks of NMAX / team rounded up, the shortfall on
    the last non-empty block, trailing threads idle."""
    q = NMAX // team
    if q * team != NMAX:
        q += 1
    s = q * t
    return min(s, NMAX), min(s + q, NMAX)


def additions(s, e):
    """The additions of a block j = s+1 .. e: the sum of its j, exactly."""
    return (e * (e + 1) - s * (s + 1)) // 2 if e > s else 0


def predicted_busy(team, t, sweep, add):
    """The cost model's busy time of thread t: n_t sweeps of cost sweep and
    A_t additions of cost add each."""
    s, e = block_of(team, t)
    return max(e - s, 0) * sweep + additions(s, e) * add


@contextlib.contextmanager
def replaced_atomically(path, mode="w", **open_args):
    """Opens a temporary file beside path and, when the block ends without an
    exception, renames it onto path; otherwise removes it. An interrupted or
    failed run leaves either the old file or the new one, never a part.
    open_args go to open() (newline="" for the csv module)."""
    with replaced_by_program(path) as tmp:
        with open(tmp, mode, **open_args) as f:
            yield f
            f.flush()
            os.fsync(f.fileno())


@contextlib.contextmanager
def replaced_by_program(path):
    """The name of a new empty file beside path, for a program that writes its
    output file itself (hyperfine's --export-json, gnuplot's output): when the
    block ends without an exception the file is renamed onto path, otherwise
    removed, so that an interrupt leaves the old file or the new one."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        # mkstemp makes the file private; the result gets the usual mode.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        os.close(fd)
        yield tmp
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def gnuplot_string(text):
    """text as a gnuplot string constant: single quotes, in which nothing is
    an escape and a quote is written twice. A line break cannot be written."""
    if "\n" in text or "\r" in text:
        raise Failure(f"a gnuplot string cannot hold a line break: {text!r}")
    return "'" + text.replace("'", "''") + "'"


def run_under_tool(wrapper, program, team, report, trace=None):
    """Runs program at this team size under the OMPT tool's wrapper, checks
    that it printed loadsum's line, and returns the tool's report, read from
    the file report (and writes the trace to trace when given)."""
    env = team_env(team)
    for var in ("LOADSUM_OMPT_REPORT", "LOADSUM_OMPT_TRACE"):
        env.pop(var, None)
    if os.path.exists(report):
        os.remove(report)  # one run's report must not pass for the next one's
    args = [wrapper, "--report", report] + (["--trace", trace] if trace else []) + [program]
    try:
        done = subprocess.run(args, env=env, capture_output=True, text=True)
    except OSError as e:
        raise Failure(f"cannot run {wrapper}: {e.strerror}") from None
    name = os.path.basename(program)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["no message"])[-1]
        raise Failure(f"{name} at team {team} {describe_exit(done.returncode)}: {last}")
    if done.stdout != RESULT_LINE:
        raise Failure(f"{name} at team {team} printed {done.stdout!r}")
    try:
        with open(report) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise Failure(f"no readable report from {name} at team {team}: {e}") from None
    if not isinstance(data, dict):
        raise Failure(f"the report from {name} at team {team} is not a JSON object")
    return data
