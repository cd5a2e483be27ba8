#!/usr/bin/env python3
"""Scaling report for the built loadsum: times it with hyperfine at a range of
team sizes and sets the measured speedup against the block schedule's bounds.

For every team size (OMP_NUM_THREADS) hyperfine times --runs runs of loadsum,
its threads bound one to each CPU (OMP_PROC_BIND=true OMP_PLACES=threads)
unless --unbound is given, which the table and the picture then say,
each of which must exit with status 0 and print exactly " 200002912" (their
output is collected through a FIFO given to hyperfine's --output). The default teams are 1, 2, 4, ... up to the usable cores
(the CPUs this process may run on, now {cores}), the core count itself, 147 and
161 (where trailing threads of the block schedule have nothing to do). Team 1
is always run: speedups are over it.

Writes into --out:
  scaling.csv       per team: runs, median/min/max/quartiles of the wall time,
                    speedup (team-1 median over this median), its range over
                    the runs, efficiency (speedup / team), and the bounds,
                    as they are and capped at the core count;
  scaling.png       measured speedup (box: quartiles, bars: min-max over the
                    runs) against the capped bounds and the core count, one
                    place on the x axis per team measured, the speedup on a
                    log2 scale (unless --no-plot;
                    --replot draws it again from scaling.csv, running nothing);
  hyperfine/*.json  hyperfine's exports, every run's time.

The bounds are those of the static block schedule: the team's time is its
slowest block's, index j costing the sweep (nmax evaluations of logf and sqrt)
plus j additions at --add-cost evaluations each.
  free additions        additions cost nothing (as when they overlap the
                        calls, like the grouped kernel of bench/kernels/overlapped.cpp):
                        about the team size;
  sequential additions  each addition after its sweep, as in loadsum and the
                        port, at the add cost; 'measure' times loadsum_port and
                        loadsum_sweep_only at one thread (--runs each) and
                        takes the cost from their difference, a number is
                        used as given (and labelled 'assumed'), 'none' leaves
                        this bound out.
No team runs faster than its CPUs allow, so both are also given capped at the
core count, which the plot shows as a line.

Needs Debian's hyperfine, and gnuplot-nox for the plot; installs nothing.

Example:
  taskset -c 0-3 bench/scripts/scaling.py --build build/release --runs 5
  bench/scripts/scaling.py --build build/release --teams 1,2 --runs 1 --no-plot --out /tmp/scaling
"""
import sys

sys.dont_write_bytecode = True  # no cache of benchcli beside the sources

import argparse
import csv
import json
import os
import shlex
import shutil
import statistics
import subprocess
import tempfile
import threading

import benchcli

NMAX = benchcli.NMAX


def block_work(s, e, add_cost):
    """Sum over j = s+1 ... e of (NMAX + add_cost * j), in sweep evaluations."""
    return max(e - s, 0) * NMAX + add_cost * benchcli.additions(s, e)


def bound(T, add_cost):
    """Speedup of the block schedule at team T over one thread, if the team's
    time is its slowest block's and every thread has a core of its own."""
    total = block_work(0, NMAX, add_cost)
    return total / max(block_work(*benchcli.block_of(T, t), add_cost) for t in range(T))


def add_cost_arg(text):
    if text in ("measure", "none"):
        return text
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not 'measure', 'none' or a number") from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r}: must be a number 0 or more")
    return value


def parse_args():
    cores = benchcli.usable_cores()
    p = benchcli.Parser(description=__doc__.replace("{cores}", str(cores)),
                        formatter_class=benchcli.Formatter)
    p.add_argument("--build", metavar="DIR", default=os.path.join("build", "release"),
                   help="the CMake build folder holding loadsum and bench/")
    p.add_argument("--loadsum", metavar="PATH", default=None,
                   help="the loadsum binary to time (default: <build>/loadsum)")
    p.add_argument("--teams", metavar="LIST", type=benchcli.team_list, default=None,
                   help="comma-separated team sizes, 1 ... "
                        f"{benchcli.MAX_TEAM} (default: {','.join(map(str, default_teams(cores)))})")
    p.add_argument("--runs", metavar="N", type=benchcli.count, default=5,
                   help="timed runs per team size")
    p.add_argument("--out", metavar="DIR", default=None,
                   help="output folder (default: <build>/reports/scaling)")
    p.add_argument("--add-cost", metavar="X", type=add_cost_arg, default="measure",
                   help="cost of one addition in sweep evaluations for the "
                        "sequential-additions bound: 'measure', a number, or 'none'")
    benchcli.add_bind_args(p)
    benchcli.add_plot_args(
        p, "write the CSV only; gnuplot is not needed",
        "run nothing: draw scaling.png again from scaling.csv in --out (and the add cost's "
        "exports under its hyperfine/); hyperfine is not needed")
    args = p.parse_args()
    args.parser = p
    args.cores = cores
    return args


def default_teams(cores):
    teams = []
    t = 1
    while t <= cores:
        teams.append(t)
        t *= 2
    return sorted(set(teams + [cores, 147, 161]))


def need_tools(no_plot):
    if not shutil.which("hyperfine"):
        benchcli.fail("hyperfine is missing: install Debian's hyperfine "
                      "(apt-get install hyperfine)")
    benchcli.need_gnuplot(no_plot)


class OutputCollector:
    """Collects the standard output of every run hyperfine makes: hyperfine
    opens its --output file afresh for each run, so a FIFO read over and over
    by a thread sees each run's output in turn."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "output")
        os.mkfifo(self.path)
        self.chunks = []
        self.stopping = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            with open(self.path, "rb") as f:
                data = f.read()
            if self.stopping and not data:
                return
            self.chunks.append(data)

    def text(self):
        """Everything the runs printed, once hyperfine has exited."""
        self.stopping = True
        while self.thread.is_alive():
            try:  # an empty writer ends the reader's wait
                os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:  # no reader at this moment
                pass
            self.thread.join(0.05)
        return b"".join(self.chunks).decode(errors="replace")


def time_runs(label, binary, team, runs, expected, out, bind):
    """Every run's wall time in seconds, timed by hyperfine, after checking
    that every run exited with status 0 and printed the expected line."""
    print(f"{label}, team {team}: {runs} run(s)", file=sys.stderr, flush=True)
    export = os.path.join(out, "hyperfine", f"{os.path.basename(binary)}_team_{team}.json")
    # hyperfine writes the export itself: to a temporary name beside it, which
    # replaces the old export only once every run has been checked.
    with benchcli.replaced_by_program(export) as partial, \
            tempfile.TemporaryDirectory() as tmp:
        output = OutputCollector(tmp)
        # The environment is hyperfine's, which passes it on to every run; with
        # no shell in between (-N) the time is the program's own. hyperfine
        # splits the command into words as a shell would: the path is quoted.
        try:
            proc = subprocess.run(["hyperfine", "-N", "--style", "none", "--runs", str(runs),
                                   "--export-json", partial, "--output", output.path,
                                   "--command-name", f"{label} team {team}",
                                   shlex.quote(binary)],
                                  env=benchcli.team_env(team, bind), capture_output=True,
                                  text=True)
        finally:
            printed = output.text()
        if proc.returncode != 0:
            why = benchcli.first_line(proc.stderr) or benchcli.first_line(proc.stdout)
            benchcli.fail(f"hyperfine on {label} ({binary}) at team {team} failed: {why}")
        if printed != expected * runs:
            lines = printed.splitlines(keepends=True)
            wrong = next((x for x in lines if x != expected), "") if len(lines) == runs else printed
            benchcli.fail(f"{label} ({binary}) at team {team}: {runs} run(s) printed {len(lines)} "
                          f"line(s), {wrong[:60]!r} where each should print {expected!r}")
        with open(partial) as f:
            times = json.load(f)["results"][0]["times"]
        if len(times) != runs:
            benchcli.fail(f"hyperfine reported {len(times)} runs of {label}, not {runs}")
    return times


def measure_add_cost(port, sweep, runs, out, bind):
    """Addition cost in sweep evaluations: the port's time over the sweep-only
    variant's at one thread; the difference is nmax (nmax + 1) / 2 additions,
    the sweep-only time nmax * nmax evaluations."""
    tp = statistics.median(time_runs("port", port, 1, runs, benchcli.RESULT_LINE, out, bind))
    ts = statistics.median(time_runs("sweep-only", sweep, 1, runs, benchcli.SWEEP_ONLY_LINE,
                                     out, bind))
    return add_cost_of(tp, ts), tp, ts


def add_cost_of(tp, ts):
    """The add cost the port's and the sweep-only variant's median times give."""
    return max(tp - ts, 0.0) / ts * NMAX * NMAX / (NMAX * (NMAX + 1) / 2)


def main():
    args = parse_args()
    p = args.parser
    if args.replot:
        benchcli.need_gnuplot(False)
        plot(args.out or os.path.join(args.build, "reports", "scaling"))
        return
    if not args.loadsum or not args.out or args.add_cost == "measure":
        benchcli.check_build(p, args.build)
    loadsum = benchcli.check_program("--loadsum", args.loadsum or
                                     os.path.join(args.build, "loadsum"))
    if args.add_cost == "measure":
        port = benchcli.check_program("port", os.path.join(args.build, "bench", "loadsum_port"))
        sweep = benchcli.check_program(
            "sweep-only", os.path.join(args.build, "bench", "loadsum_sweep_only"))
    need_tools(args.no_plot)
    out = args.out or os.path.join(args.build, "reports", "scaling")
    try:
        os.makedirs(os.path.join(out, "hyperfine"), exist_ok=True)
    except OSError as e:
        p.error(f"--out: cannot make {out!r}: {e.strerror}")
    cores = args.cores
    teams = sorted(set((args.teams or default_teams(cores)) + [1]))

    bind = not args.unbound
    times = {team: time_runs("loadsum", loadsum, team, args.runs, benchcli.RESULT_LINE, out,
                             bind) for team in teams}
    if args.add_cost == "measure":
        add_cost, tp, ts = measure_add_cost(port, sweep, args.runs, out, bind)
        cost_label = (f"add cost {add_cost:.2f} sweep evaluations, measured: port "
                      f"{tp:.2f} s vs sweep-only {ts:.2f} s at 1 thread")
    elif args.add_cost == "none":
        add_cost, cost_label = None, ""
    else:
        add_cost = args.add_cost
        cost_label = f"assumed add cost {add_cost:g} sweep evaluations"

    m1 = statistics.median(times[1])
    rows = []
    for team in teams:
        t = times[team]
        med = statistics.median(t)
        q1, q3 = benchcli.quartiles(t)
        free = bound(team, 0.0)
        seq = bound(team, add_cost) if add_cost is not None else None
        rows.append({
            "team": team, "runs": len(t), "median_s": med, "min_s": min(t), "max_s": max(t),
            "q1_s": q1, "q3_s": q3, "speedup": m1 / med, "speedup_low": m1 / max(t),
            "speedup_high": m1 / min(t), "efficiency": m1 / med / team,
            "bound_free_additions": free, "bound_free_additions_capped": float(min(free, cores)),
            "bound_sequential_additions": seq,
            "bound_sequential_additions_capped": float(min(seq, cores)) if seq is not None else None,
            "cores": cores, "add_cost": add_cost,
            "cpus": benchcli.format_cpus(os.sched_getaffinity(0)),
            "binding": benchcli.binding_label(bind),
        })

    scaling_csv = os.path.join(out, "scaling.csv")
    with benchcli.replaced_atomically(scaling_csv, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(rows[0].keys())
        for r in rows:
            w.writerow(["" if v is None else f"{v:.4f}" if isinstance(v, float) else v
                        for v in r.values()])

    print(f"loadsum: {loadsum}; usable cores: {cores} ({rows[0]['cpus']}, "
          f"{rows[0]['binding']}); runs per team: {args.runs}")
    if cost_label:
        print(f"sequential-additions bound: {cost_label}")
    print(f"{'team':>5} {'median s':>9} {'min s':>8} {'max s':>8} {'speedup':>8} "
          f"{'effic.':>7} {'bound':>7} {'capped':>7}")
    for r in rows:
        print(f"{r['team']:>5} {r['median_s']:9.3f} {r['min_s']:8.3f} {r['max_s']:8.3f} "
              f"{r['speedup']:8.2f} {r['efficiency']:7.3f} {r['bound_free_additions']:7.2f} "
              f"{r['bound_free_additions_capped']:7.2f}")
    print(f"wrote {scaling_csv}")
    if not args.no_plot:
        plot(out)


# The columns of scaling.csv that hold words, not figures.
TEXT_COLUMNS = ("cpus", "binding")


def read_table(out):
    """scaling.csv in out, as rows of numbers by column name (None where a
    bound was left out), in the order of the teams."""
    path = os.path.join(out, "scaling.csv")
    needed = ("team", "runs", "median_s", "q1_s", "q3_s", "speedup", "speedup_low",
              "speedup_high", "bound_free_additions_capped", "bound_sequential_additions_capped",
              "cores", "add_cost", "cpus", "binding")
    try:
        with open(path, newline="") as f:
            table = list(csv.DictReader(f))
    except OSError as e:
        benchcli.fail(f"cannot read {e.filename}: {e.strerror}")
    missing = [k for k in needed if not table or k not in table[0]]
    if missing:
        benchcli.fail(f"{path} is not a scaling table: no column {missing[0]!r}")
    try:
        rows = [{k: (int(v) if k in ("team", "runs", "cores") else v if k in TEXT_COLUMNS
                     else float(v) if v else None)
                 for k, v in r.items()} for r in table]
    except (ValueError, TypeError) as e:
        benchcli.fail(f"{path} is not a scaling table: {e}")
    if any(r[k] is None for r in rows for k in needed[:-5]):
        benchcli.fail(f"{path} is not a scaling table: a figure is missing")
    if [r["team"] for r in rows] != sorted(set(r["team"] for r in rows)) or rows[0]["team"] != 1:
        benchcli.fail(f"{path} is not a scaling table: its teams are not 1 and more, ascending")
    return path, rows


def cost_label(out, add_cost):
    """How the add cost came about, as the title says it: measured, when the
    port's and the sweep-only variant's exports in out give it, else assumed."""
    try:
        tp, ts = (statistics.median(json.load(open(os.path.join(
            out, "hyperfine", f"{name}_team_1.json")))["results"][0]["times"])
            for name in ("loadsum_port", "loadsum_sweep_only"))
    except (OSError, ValueError, KeyError, IndexError, TypeError, statistics.StatisticsError):
        tp = ts = None
    if tp is not None and f"{add_cost_of(tp, ts):.4f}" == f"{add_cost:.4f}":
        return "measured", (f"add cost {add_cost:.2f} sweep evaluations, measured: port "
                            f"{tp:.2f} s vs sweep-only {ts:.2f} s at 1 thread")
    return "assumed", f"assumed add cost {add_cost:g} sweep evaluations"


def plot(out):
    """Draws scaling.png in out from scaling.csv as written (and the add cost's
    exports under hyperfine/): a run and --replot draw alike. One place on the
    x axis per team measured, evenly spaced, so that no line or label stands for
    a team size never run; the teams above the core count to the right of a
    dotted line."""
    scaling_csv, rows = read_table(out)
    png = os.path.join(out, "scaling.png")
    cols = {name: i + 1 for i, name in enumerate(rows[0].keys())}
    cores = rows[0]["cores"]
    m1 = rows[0]["median_s"]
    runs = sorted(set(r["runs"] for r in rows))
    runs = str(runs[0]) if len(runs) == 1 else f"{runs[0]}-{runs[-1]}"
    add_cost = rows[0]["add_cost"]
    seq_plot = title2 = ""
    if add_cost is not None:
        which, label = cost_label(out, add_cost)
        seq_plot = (f', "" using 0:{cols["bound_sequential_additions_capped"]} with '
                    f'points pt 4 ps 1.6 lw 1.5 lc rgb "#0072b2" title "bound, sequential '
                    f'additions at the {which} add cost (capped at the cores)"')
        title2 = f"\\nsequential additions: {label}"
    xtics = ", ".join(f'"{r["team"]}" {i}' for i, r in enumerate(rows))
    above = [i for i, r in enumerate(rows) if r["team"] > cores]
    split = ""
    if above and above[0] > 0:
        split = (f"set arrow from {above[0] - 0.5}, graph 0 to {above[0] - 0.5}, graph 1 "
                 f'nohead dt 3 lc "gray40"\n'
                 f'set label "more threads than cores" at {above[0] - 0.4}, graph 0.05 '
                 f'tc "gray40"')
    bounds = [r[k] for r in rows for k in ("bound_free_additions_capped",
                                           "bound_sequential_additions_capped")
              if r[k] is not None]
    top = max(cores, max(r["speedup_high"] for r in rows), *bounds) * 3  # room for the key
    low = min(0.8, min(r["speedup_low"] for r in rows) / 1.2)
    sp, lo, hi, q1, q3 = (cols[k] for k in ("speedup", "speedup_low", "speedup_high", "q1_s",
                                            "q3_s"))
    data = benchcli.gnuplot_string(scaling_csv)
    benchcli.gnuplot_png(png, f"""
set terminal pngcairo size 1000,650 font ",11" noenhanced
set datafile separator ","
set datafile columnheaders
set key inside top left box opaque samplen 2
set logscale y 2
set xrange [-0.6:{len(rows) - 0.4}]
set yrange [{low:g}:{top:g}]
set xtics ({xtics})
set xlabel "team size (OMP_NUM_THREADS): the sizes measured, evenly spaced; {cores} usable cores"
set ylabel "speedup over one thread (log2 scale)"
set title "loadsum speedup over one thread on CPUs {rows[0]['cpus']}, {rows[0]['binding']}: median of {runs} run(s) per team, box quartiles, bars min-max{title2}"
set grid ytics
set style fill solid 0.35
{split}
m1 = {m1!r}
plot {cores} with lines lc "gray" lw 2 dt 4 title "{cores} usable cores", \\
     {data} using 0:(m1/${q3}):($0-0.15):($0+0.15):(m1/${q3}):(m1/${q1}) with boxxyerror \\
       lc rgb "#9400d3" title "measured: quartiles", \\
     "" using 0:{sp}:{lo}:{hi} with yerrorbars pt 7 ps 1.0 lw 1.5 lc rgb "#9400d3" \\
       title "measured: median, min to max", \\
     "" using 0:{cols['bound_free_additions_capped']} with points pt 6 ps 1.6 lw 1.5 \\
       lc rgb "#009e73" title "bound, free additions (capped at the cores)"{seq_plot}
""")
    print(f"wrote {png}")


if __name__ == "__main__":
    benchcli.main_guard(main)
