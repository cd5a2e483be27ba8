#!/usr/bin/env python3
"""Scaling report for the built loadsum: times it with hyperfine at a range of
team sizes and sets the measured speedup against the block schedule's bounds.

For every team size (OMP_NUM_THREADS) hyperfine times --runs runs of loadsum,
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
  scaling.png       measured speedup (bars: min-max over the runs) against the
                    capped bounds and the core count (unless --no-plot);
  hyperfine/*.json  hyperfine's exports, every run's time.

The bounds are those of the static block schedule: the team's time is its
slowest block's, index j costing the sweep (nmax evaluations of logf and sqrt)
plus j additions at --add-cost evaluations each.
  free additions        additions cost nothing (as when they overlap the
                        calls, like the grouped kernel of bench/overlapped.cpp):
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
  bench/scripts/scaling.py --build build/release --runs 5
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
    p.add_argument("--no-plot", action="store_true",
                   help="write the CSV only; gnuplot is not needed")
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


def time_runs(label, binary, team, runs, expected, out):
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
                                  env=benchcli.team_env(team), capture_output=True, text=True)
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


def measure_add_cost(port, sweep, runs, out):
    """Addition cost in sweep evaluations: the port's time over the sweep-only
    variant's at one thread; the difference is nmax (nmax + 1) / 2 additions,
    the sweep-only time nmax * nmax evaluations."""
    tp = statistics.median(time_runs("port", port, 1, runs, benchcli.RESULT_LINE, out))
    ts = statistics.median(time_runs("sweep-only", sweep, 1, runs, benchcli.SWEEP_ONLY_LINE,
                                     out))
    return max(tp - ts, 0.0) / ts * NMAX * NMAX / (NMAX * (NMAX + 1) / 2), tp, ts


def main():
    args = parse_args()
    p = args.parser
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

    times = {team: time_runs("loadsum", loadsum, team, args.runs, benchcli.RESULT_LINE, out)
             for team in teams}
    if args.add_cost == "measure":
        add_cost, tp, ts = measure_add_cost(port, sweep, args.runs, out)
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
        })

    scaling_csv = os.path.join(out, "scaling.csv")
    with benchcli.replaced_atomically(scaling_csv, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(rows[0].keys())
        for r in rows:
            w.writerow(["" if v is None else f"{v:.4f}" if isinstance(v, float) else v
                        for v in r.values()])

    print(f"loadsum: {loadsum}; usable cores: {cores}; runs per team: {args.runs}")
    if cost_label:
        print(f"sequential-additions bound: {cost_label}")
    print(f"{'team':>5} {'median s':>9} {'min s':>8} {'max s':>8} {'speedup':>8} "
          f"{'effic.':>7} {'bound':>7} {'capped':>7}")
    for r in rows:
        print(f"{r['team']:>5} {r['median_s']:9.3f} {r['min_s']:8.3f} {r['max_s']:8.3f} "
              f"{r['speedup']:8.2f} {r['efficiency']:7.3f} {r['bound_free_additions']:7.2f} "
              f"{r['bound_free_additions_capped']:7.2f}")
    print(f"wrote {scaling_csv}")
    if args.no_plot:
        return

    png = os.path.join(out, "scaling.png")
    cols = {name: i + 1 for i, name in enumerate(rows[0].keys())}
    seq_plot = title2 = ""
    if add_cost is not None:
        which = "assumed" if args.add_cost != "measure" else "measured"
        seq_plot = (f', "" using 1:{cols["bound_sequential_additions_capped"]} with '
                    f'linespoints lw 1.5 dt 3 pt 4 title "bound, sequential additions at the '
                    f'{which} add cost (capped at the cores)"')
        title2 = f"\\nsequential additions: {cost_label}"
    # A label close to the one before it goes a line lower, so both can be read.
    labels, prev, lowered = [], None, False
    for team in teams:
        lowered = prev is not None and team / prev < 1.3 and not lowered
        labels.append(f'"{chr(92) + "n" if lowered else ""}{team}" {team}')
        prev = team
    xtics = ", ".join(labels)
    top = max(cores, max(r["speedup_high"] for r in rows)) * 3
    benchcli.gnuplot_png(png, f"""
set terminal pngcairo size 1000,650 font ",11" noenhanced
set datafile separator ","
set datafile columnheaders
set key top left box opaque samplen 3
set logscale xy 2
set xrange [0.8:{max(teams) * 1.25}]
set yrange [0.8:{top}]
set xtics ({xtics})
set xlabel "team size (OMP_NUM_THREADS); {cores} usable cores"
set ylabel "speedup over one thread"
set title "loadsum speedup over one thread: median of {args.runs} run(s) per team, bars min-max{title2}"
set grid
plot {benchcli.gnuplot_string(scaling_csv)} using 1:{cols['speedup']}:{cols['speedup_low']}:{cols['speedup_high']} \\
       with yerrorlines lw 2 pt 7 title "measured: median of {args.runs} run(s), bars min-max", \\
     "" using 1:{cols['bound_free_additions_capped']} with linespoints lw 1.5 dt 2 pt 6 \\
       title "bound, free additions (capped at the cores)"{seq_plot}, \\
     {cores} with lines lc "gray" lw 2 dt 4 title "{cores} usable cores"
""")
    print(f"wrote {png}")


if __name__ == "__main__":
    benchcli.main_guard(main)
