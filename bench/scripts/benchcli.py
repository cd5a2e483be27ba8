"""Argument checks, program runs and output files shared by the bench scripts.

Every check raises argparse.ArgumentTypeError (which Parser turns into one
"name: error: ..." line) or calls fail() (one "name: message" line), both on
stderr with exit status 2, so a bad invocation never ends in a traceback.
"""
import argparse
import contextlib
import glob
import json
import math
import os
import shutil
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


def fail(message):
    """One line on stderr, then exit with status 2, whatever failed: a bad
    invocation, a missing tool or a failed run."""
    print(f"{PROG}: {message}", file=sys.stderr)
    sys.exit(2)


def main_guard(main):
    """Runs main, turning a Failure or an interrupt into fail()'s one line."""
    try:
        main()
    except Failure as e:
        fail(str(e))
    except KeyboardInterrupt:
        fail("interrupted")


class Failure(Exception):
    """An error a script reports in one line."""


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, without the usage."""

    def error(self, message):
        fail(f"error: {message} (see --help)")


class Formatter(argparse.ArgumentDefaultsHelpFormatter, argparse.RawDescriptionHelpFormatter):
    """The description as written, and every option's default that is set
    (a switch's, off, goes without saying)."""

    def _get_help_string(self, action):
        if action.default is None or isinstance(action.default, bool):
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
    """A CPU list as taskset takes it ('2,3', '0-3,8'), each CPU one this
    process may use."""
    allowed = os.sched_getaffinity(0)
    cpus = cpu_set(text)
    outside = sorted(cpus - allowed)
    if outside:
        raise argparse.ArgumentTypeError(
            f"CPU {outside[0]} is not one this process may use "
            f"({format_cpus(allowed)})")
    return cpus


def cpu_set(text):
    """The CPUs a list as taskset takes it names ('0-3,8'), whichever they are."""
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


def check_tool(build):
    """The build's OMPT tool launcher; fails unless it was built."""
    launcher = os.path.join(build, "loadsum-ompt")
    if not os.access(launcher, os.X_OK):
        raise Failure(f"{launcher} is missing: the tool is built when libomp-dev is installed "
                      f"and LOADSUM_OMPT is ON")
    return launcher


def make_folder(out):
    """Makes the output folder, which gnuplot must be able to name."""
    if "\n" in os.path.abspath(out):
        raise Failure("--out: a folder whose name holds a line break cannot be handed to gnuplot")
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise Failure(f"--out: cannot make {out}: {e.strerror}") from None


# Each thread of a team bound to a CPU of its own, one place per CPU the run may
# use. Unbound, the scheduler moves threads between the pinned CPUs, and a team
# of 2 on two CPUs runs in one of two times, far apart, from run to run.
BIND_ENV = {"OMP_PROC_BIND": "true", "OMP_PLACES": "threads"}


def add_bind_args(parser):
    """--unbound, which every script that runs teams takes."""
    parser.add_argument("--unbound", action="store_true",
                        help="leave the threads unbound (OMP_PROC_BIND and OMP_PLACES unset); "
                             "by default every run has "
                             + " ".join(f"{k}={v}" for k, v in BIND_ENV.items()))


def binding_label(bind):
    """How the runs' threads were placed, for output lines and titles."""
    return "threads bound" if bind else "threads unbound"


def team_env(team, bind=True):
    """The environment for a run at this team size ('default' leaves the
    runtime to choose), its threads bound (BIND_ENV) or left unbound."""
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", *BIND_ENV):
        env.pop(var, None)
    if team != "default":
        env["OMP_NUM_THREADS"] = str(team)
    if bind:
        env.update(BIND_ENV)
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
    """Thread t's block in a team of this size, as the program's block_of
    gives it: its indices are j = s+1 .. e (none when s >= e). Blocks of
    NMAX / team rounded up, the shortfall on the last non-empty block,
    trailing threads idle."""
    q = NMAX // team
    if q * team != NMAX:
        q += 1
    s = q * t
    return s, min(s + q, NMAX)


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


def cost_arg(text):
    """'measure', or S,ALPHA: the cost of one sweep and of one addition in
    seconds, finite, 0 or more, not both 0."""
    if text == "measure":
        return text
    try:
        sweep, add = (float(p) for p in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither 'measure' nor S,ALPHA (two numbers of seconds)") from None
    if not all(math.isfinite(v) and v >= 0 for v in (sweep, add)) or sweep + add == 0:
        raise argparse.ArgumentTypeError(
            f"{text!r}: the costs must be finite, 0 or more, not both 0")
    return sweep, add


def add_cost_args(parser):
    """The cost model's options, the same in every script that predicts."""
    parser.add_argument("--cost", type=cost_arg, default="measure", metavar="measure|S,ALPHA",
                        help="the cost model's S and alpha: measured with "
                             "<build>/bench/loadsum_cost_model, or given in seconds")
    parser.add_argument("--cost-runs", type=count, default=401, metavar="N",
                        help="runs of the cost model program when measuring")


def add_plot_args(parser, no_plot_help, replot_help):
    """--no-plot and --replot, which exclude each other."""
    plotting = parser.add_mutually_exclusive_group()
    plotting.add_argument("--no-plot", action="store_true", help=no_plot_help)
    plotting.add_argument("--replot", action="store_true", help=replot_help)


def cost_model(build, cost, runs, cpu):
    """(S, ALPHA, label): as given, or measured by the cost model program
    pinned to this one CPU, the label with the measurement's quartiles."""
    if cost != "measure":
        sweep, add = cost
        return sweep, add, f"S = {sweep * 1e6:.2f} us, alpha = {add * 1e9:.3f} ns, as given"
    program = check_program("cost model", os.path.join(build, "bench", "loadsum_cost_model"))
    print("measuring the cost model", file=sys.stderr, flush=True)
    try:
        done = subprocess.run([program, "--runs", str(runs)], capture_output=True, text=True,
                              preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    except OSError as e:
        raise Failure(f"cannot run {program}: {e.strerror}") from None
    if done.returncode != 0:
        raise Failure(f"{program} {describe_exit(done.returncode)}: {first_line(done.stderr)}")
    try:
        data = json.loads(done.stdout)
        c = {k: float(data[k]) for k in ("sweep_s", "add_s", "sweep_q1", "sweep_q3", "add_q1",
                                         "add_q3")}
    except (ValueError, KeyError, TypeError):
        raise Failure(f"{program} printed {first_line(done.stdout)!r}, "
                      f"not the cost object") from None
    label = (f"S = {c['sweep_s'] * 1e6:.2f} us (quartiles {c['sweep_q1'] * 1e6:.2f}-"
             f"{c['sweep_q3'] * 1e6:.2f}), alpha = {c['add_s'] * 1e9:.3f} ns "
             f"({c['add_q1'] * 1e9:.3f}-{c['add_q3'] * 1e9:.3f}), measured over {runs} runs "
             f"on CPU {cpu}")
    return c["sweep_s"], c["add_s"], label


def replot_teams(out, prefix):
    """The teams of the PREFIX_T.csv files in out, for --replot; fails when
    there is none."""
    found = glob.glob(os.path.join(glob.escape(out), f"{prefix}_*.csv"))
    teams = sorted(int(t) for t in (os.path.basename(f)[len(prefix) + 1:-4] for f in found)
                   if t.isdigit())
    if not teams:
        raise Failure(f"--replot: no {prefix}_T.csv in {out}")
    return teams


def gnuplot_png(png_path, script):
    """Runs gnuplot on script, which must leave the terminal's output on
    standard output, and puts the picture at png_path only when gnuplot
    succeeded (the old file or the new one, never a part)."""
    try:
        done = subprocess.run(["gnuplot"], input=script.encode(), capture_output=True)
    except OSError as e:
        raise Failure(f"cannot run gnuplot: {e.strerror}") from None
    if done.returncode != 0 or not done.stdout.startswith(b"\x89PNG"):
        raise Failure(f"gnuplot failed: {first_line(done.stderr.decode(errors='replace')) or '?'}")
    with replaced_atomically(png_path, "wb") as f:
        f.write(done.stdout)


def need_gnuplot(no_plot):
    if not no_plot and shutil.which("gnuplot") is None:
        raise Failure("gnuplot is missing: install Debian's gnuplot-nox "
                      "(apt-get install gnuplot-nox), or pass --no-plot")


def gnuplot_string(text):
    """text as a gnuplot string constant: single quotes, in which nothing is
    an escape and a quote is written twice. A line break cannot be written."""
    if "\n" in text or "\r" in text:
        raise Failure(f"a gnuplot string cannot hold a line break: {text!r}")
    return "'" + text.replace("'", "''") + "'"


def run_under_tool(launcher, program, team, report, trace=None, bind=True):
    """Runs program at this team size under the OMPT tool's launcher, checks
    that it printed loadsum's line, and returns the tool's report, read from
    the file report (and writes the trace to trace when given)."""
    env = team_env(team, bind)
    for var in ("LOADSUM_OMPT_REPORT", "LOADSUM_OMPT_TRACE"):
        env.pop(var, None)
    if os.path.exists(report):
        os.remove(report)  # one run's report must not pass for the next one's
    args = [launcher, "--report", report] + (["--trace", trace] if trace else []) + [program]
    try:
        done = subprocess.run(args, env=env, capture_output=True, text=True)
    except OSError as e:
        raise Failure(f"cannot run {launcher}: {e.strerror}") from None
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


# A thread's figures in the tool's report, by what the scripts call them.
REPORT_TIMES = {"busy": "busy_wall_s", "wait": "wait_wall_s", "cpu": "busy_cpu_s"}


def team_times(launcher, program, team, report, trace=None, bind=True):
    """Runs program under the tool (run_under_tool) and returns the report's
    runtime and, for each of REPORT_TIMES, the list of every thread's seconds
    by team index, from the report's one region."""
    data = run_under_tool(launcher, program, team, report, trace, bind)
    name = os.path.basename(program)
    regions = data.get("regions")
    regions = regions if isinstance(regions, list) else []
    threads = regions[0].get("threads") if len(regions) == 1 and isinstance(regions[0], dict) \
        else None
    threads = [t for t in threads if isinstance(t, dict)] if isinstance(threads, list) else []
    indices = [t.get("index") for t in threads]
    if len(regions) != 1 or regions[0].get("team") != team or indices != list(range(team)):
        missing = sorted(set(range(team)) - set(i for i in indices if isinstance(i, int)))
        raise Failure(f"{name} at team {team}: the report shows {len(regions)} region(s) of "
                      f"teams {[r.get('team') for r in regions if isinstance(r, dict)]}, "
                      f"{data.get('implicit_task_begin')} implicit tasks begun and "
                      f"{data.get('implicit_task_end')} ended, and no times for team indices "
                      f"{missing}")
    times = {}
    for q, key in REPORT_TIMES.items():
        values = [t.get(key) for t in threads]
        if not all(isinstance(v, (int, float)) and math.isfinite(v) and v >= 0 for v in values):
            raise Failure(f"{name} at team {team}: the report's {key} are {values}")
        times[q] = [float(v) for v in values]
    return str(data.get("runtime", "?")), times


def last_over_first(team, runs):
    """For each run's per-thread times: the ratio of the last non-empty
    block's time to the first's."""
    last = max(t for t in range(team) if block_of(team, t)[0] < block_of(team, t)[1])
    return [run[last] / run[0] for run in runs]
