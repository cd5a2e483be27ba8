#!/usr/bin/env python3
"""The load model against the OMPT tool's measurement, thread by thread.

Every index j costs one sweep over the table (S seconds) and j additions of a
chain (alpha seconds each), so thread t with n_t indices whose j sum to A_t
(an exact integer from the block rule) should be busy for

  time(t) = n_t * S + A_t * alpha.

S and alpha come from <build>/bench/loadsum_cost_model, which times the
sweep-only and the accumulation-only variants alternately in one process
(--cost measure, the default), or are given (--cost S,ALPHA, in seconds).

For each team size the script then runs <build>/loadsum under the OMPT tool
(<build>/loadsum-ompt --report FILE <build>/loadsum) --runs times and prints
each thread's block, n_t, A_t, the predicted time and the measured busy time
(median, quartiles, min and max over the runs), and the predicted and measured
ratio of the last non-empty block's time to the first's (measured: the median
of the per-run ratios, with quartiles). Into --out it writes, per team T:

  model_T.csv  the same per thread;
  model_T.png  measured against predicted per thread (needs gnuplot;
               --no-plot writes the CSV only).

Run it pinned to idle CPUs, at least as many as the largest team (--cpus, or
taskset): a thread that shares a CPU is busy for as long as it is held up.
Nothing is installed and nothing outside --out is written; each file is
replaced whole, never left half written.
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True

import benchcli  # noqa: E402  (after the bytecode switch)

PROGRAMS = {
    "loadsum": "loadsum",
    "overlapped": os.path.join("bench", "loadsum_overlapped"),
}


Failure = benchcli.Failure


def cost_pair(text):
    """'measure' or 'S,ALPHA' in seconds, both positive."""
    if text == "measure":
        return text
    parts = text.split(",")
    try:
        values = [float(p) for p in parts]
    except ValueError:
        values = []
    if len(values) != 2 or not all(math.isfinite(v) and v > 0 for v in values):
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither 'measure' nor two positive numbers S,ALPHA")
    return tuple(values)


def measure_cost(build, runs, cpu):
    """S and alpha with their quartiles from the cost model program, pinned to
    one CPU."""
    program = benchcli.check_program("cost model", os.path.join(build, "bench",
                                                                "loadsum_cost_model"))
    try:
        done = subprocess.run([program, "--runs", str(runs)], capture_output=True, text=True,
                              preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    except OSError as e:
        raise Failure(f"cannot run {program}: {e.strerror}") from None
    if done.returncode != 0:
        raise Failure(f"{program} {benchcli.describe_exit(done.returncode)}: "
                      f"{benchcli.first_line(done.stderr)}")
    try:
        cost = json.loads(done.stdout)
        return {k: float(cost[k]) for k in ("sweep_s", "add_s", "sweep_q1", "sweep_q3",
                                              "add_q1", "add_q3")}
    except (ValueError, KeyError, TypeError):
        raise Failure(f"{program} printed {benchcli.first_line(done.stdout)!r}, "
                      f"not the cost object") from None


def busy_times(report, team):
    """Each thread's busy seconds, by team index, from the tool's report: its
    "regions" list of {"team", "threads": [{"index", "busy_wall_s", ...}]},
    where the region with the largest team is loadsum's."""
    regions = report.get("regions")
    regions = [r for r in regions if isinstance(r, dict)] if isinstance(regions, list) else []
    if not regions:
        raise Failure("the report lists no region")
    region = max(regions, key=lambda r: r.get("team") if isinstance(r.get("team"), int) else 0)
    threads, key = region.get("threads"), "busy_wall_s"
    times = {}
    for t in threads if isinstance(threads, list) else []:
        if isinstance(t, dict) and isinstance(t.get("index"), int) \
                and isinstance(t.get(key), (int, float)):
            times[t["index"]] = float(t[key])
    if sorted(times) != list(range(team)):
        raise Failure(f"the report gives busy times ({key}) for team indices "
                      f"{sorted(times)}, not 0 ... {team - 1}")
    return [times[t] for t in range(team)]


def run_once(wrapper, program, team, report):
    data = benchcli.run_under_tool(wrapper, program, team, report)
    try:
        return busy_times(data, team)
    except Failure as e:
        raise Failure(f"{os.path.basename(program)} at team {team}: {e}") from None


def spread(values):
    q1, q3 = benchcli.quartiles(values)
    return statistics.median(values), q1, q3, min(values), max(values)


def model_rows(team, sweep, add, runs):
    """Per thread: t, s, e, n_t, A_t, predicted, then the measured median, q1,
    q3, min and max."""
    rows = []
    for t in range(team):
        s, e = benchcli.block_of(team, t)
        measured = spread([run[t] for run in runs])
        rows.append((t, s, e, max(e - s, 0), benchcli.additions(s, e),
                     benchcli.predicted_busy(team, t, sweep, add), *measured))
    return rows


def last_over_first(team, rows, runs):
    """The predicted ratio and the per-run measured ratios of the last
    non-empty block's busy time to the first's."""
    last = max(r[0] for r in rows if r[3] > 0)
    return rows[last][5] / rows[0][5], [run[last] / run[0] for run in runs]


def write_csv(path, rows, nruns):
    with benchcli.replaced_atomically(path) as f:
        f.write("thread,s,e,n,additions,predicted_s,measured_median_s,measured_q1_s,"
                "measured_q3_s,measured_min_s,measured_max_s,runs\n")
        for t, s, e, n, adds, pred, *measured in rows:
            f.write(f"{t},{s},{e},{n},{adds},{pred:.6f},"
                    + ",".join(f"{m:.6f}" for m in measured) + f",{nruns}\n")


def plot(csv_path, png_path, team, nruns, name, cost_label, ratios):
    # Columns: 1 thread, 6 predicted, 7-11 measured median, q1, q3, min, max.
    predicted, measured = ratios
    lines = [f"{name}, team of {team}: busy time per thread against the model n*S + A*alpha",
             f"measured: median of {nruns} run{'s' if nruns != 1 else ''} under the OMPT tool "
             f"(box: quartiles, bars: min to max); last/first block: predicted {predicted:.3f}, "
             f"measured {measured:.3f}",
             cost_label]
    title = ' . "\\n" . '.join(benchcli.gnuplot_string(line) for line in lines)
    script = f"""
set terminal pngcairo size 1100,640 font ",10" noenhanced
set datafile separator ","
set datafile columnheaders
set title {title}
set xlabel "thread (team index)"
set ylabel "busy seconds"
set xrange [-0.6:{team - 0.4}]
set xtics 1
set yrange [0:*]
set key bottom right opaque box
set grid ytics
set style fill solid 0.35
data = {benchcli.gnuplot_string(csv_path)}
plot data using 1:8:($1-0.15):($1+0.15):8:9 with boxxyerror lc rgb "#1f5fa8" title "measured: quartiles", \\
     data using 1:7:10:11 with yerrorbars pt 7 ps 0.8 lc rgb "#1f5fa8" title "measured: median, min to max", \\
     data using 1:6 with linespoints pt 5 ps 1.0 lw 2 lc rgb "#c8641e" title "predicted"
"""
    done = subprocess.run(["gnuplot"], input=script.encode(), capture_output=True)
    if done.returncode != 0 or not done.stdout.startswith(b"\x89PNG"):
        raise Failure("gnuplot failed: "
                      f"{benchcli.first_line(done.stderr.decode(errors='replace')) or '?'}")
    with benchcli.replaced_atomically(png_path, "wb") as f:
        f.write(done.stdout)


def main():
    p = benchcli.Parser(
        formatter_class=benchcli.Formatter,
        description=__doc__,
        epilog="Example: flock /work/bench.lock taskset -c 8-14 bench/model.py --teams 2,4,7 "
               "--runs 31. Needs gnuplot (Debian: gnuplot-nox) unless --no-plot.")
    p.add_argument("--build", default=os.path.join("build", "release"), metavar="DIR",
                   help="the CMake build folder holding loadsum, loadsum-ompt and bench/")
    p.add_argument("--teams", type=benchcli.team_list, default="2,4,7", metavar="T[,T...]",
                   help=f"team sizes, 1 to {benchcli.MAX_TEAM}")
    p.add_argument("--runs", type=benchcli.count, default=21, metavar="N",
                   help="runs under the tool at each team size")
    p.add_argument("--cost", type=cost_pair, default="measure", metavar="measure|S,ALPHA",
                   help="measure S and alpha with bench/loadsum_cost_model, or take them "
                        "as given, in seconds")
    p.add_argument("--cost-runs", type=benchcli.count, default=401, metavar="N",
                   help="runs of the cost model program when measuring")
    p.add_argument("--program", choices=sorted(PROGRAMS), default="loadsum",
                   help="the program to run: loadsum, or bench/loadsum_overlapped, the "
                        "grouped kernel that runs additions alongside the calls")
    p.add_argument("--cpus", type=benchcli.cpu_list, default=None, metavar="LIST",
                   help="pin every run to these CPUs (default: the CPUs this process may use)")
    p.add_argument("--out", default=None, metavar="DIR",
                   help="output folder (default: reports/model in the build folder)")
    p.add_argument("--no-plot", action="store_true", help="write the CSV files only")
    args = p.parse_args()

    benchcli.check_build(p, args.build)
    wrapper = os.path.join(args.build, "loadsum-ompt")
    if not os.access(wrapper, os.X_OK):
        raise Failure(f"{wrapper} is missing: the tool is built when libomp-dev is installed "
                      f"and LOADSUM_OMPT is ON")
    program = benchcli.check_program(args.program,
                                     os.path.join(args.build, PROGRAMS[args.program]))
    if not args.no_plot and shutil.which("gnuplot") is None:
        raise Failure("gnuplot is missing: install Debian's gnuplot-nox, or pass --no-plot")
    if args.cpus:
        os.sched_setaffinity(0, args.cpus)
    cpus = sorted(os.sched_getaffinity(0))
    if max(args.teams) > len(cpus):
        print(f"model.py: note: team {max(args.teams)} on {len(cpus)} CPUs: threads share "
              f"CPUs, and their busy times hold other threads' work", file=sys.stderr)
    out = args.out or os.path.join(args.build, "reports", "model")

    if args.cost == "measure":
        cost = measure_cost(args.build, args.cost_runs, cpus[-1])
        sweep, add = cost["sweep_s"], cost["add_s"]
        cost_label = (f"S = {sweep * 1e6:.2f} us (quartiles {cost['sweep_q1'] * 1e6:.2f}-"
                      f"{cost['sweep_q3'] * 1e6:.2f}), alpha = {add * 1e9:.3f} ns "
                      f"({cost['add_q1'] * 1e9:.3f}-{cost['add_q3'] * 1e9:.3f}), measured "
                      f"over {args.cost_runs} runs")
    else:
        sweep, add = args.cost
        cost_label = f"S = {sweep * 1e6:.2f} us, alpha = {add * 1e9:.3f} ns, as given"
    print(cost_label)
    os.makedirs(out, exist_ok=True)

    with tempfile.TemporaryDirectory(prefix="loadsum-model-") as tmp:
        report = os.path.join(tmp, "report.json")
        for team in args.teams:
            runs = []
            for r in range(args.runs):
                print(f"team {team}: run {r + 1} of {args.runs}", file=sys.stderr, flush=True)
                runs.append(run_once(wrapper, program, team, report))
            rows = model_rows(team, sweep, add, runs)
            predicted, measured = last_over_first(team, rows, runs)
            m_q1, m_q3 = benchcli.quartiles(measured)
            print(f"\nteam {team}, {args.program}, {args.runs} run{'s' if args.runs != 1 else ''}")
            print(f"{'thread':>6} {'s':>6} {'e':>6} {'n_t':>6} {'A_t':>10} {'predicted':>10} "
                  f"{'measured':>10} {'q1':>8} {'q3':>8} {'min':>8} {'max':>8}")
            for t, s, e, n, adds, pred, med, q1, q3, lo, hi in rows:
                print(f"{t:>6} {s:>6} {e:>6} {n:>6} {adds:>10} {pred:>10.4f} {med:>10.4f} "
                      f"{q1:>8.4f} {q3:>8.4f} {lo:>8.4f} {hi:>8.4f}")
            print(f"last/first: predicted {predicted:.3f}, measured {statistics.median(measured):.3f}"
                  f" (quartiles {m_q1:.3f}-{m_q3:.3f})")
            csv_path = os.path.join(out, f"model_{team}.csv")
            write_csv(csv_path, rows, args.runs)
            print(f"wrote {csv_path}")
            if not args.no_plot:
                png_path = os.path.join(out, f"model_{team}.png")
                plot(csv_path, png_path, team, args.runs, args.program, cost_label,
                     (predicted, statistics.median(measured)))
                print(f"wrote {png_path}")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        benchcli.fail(str(e))
    except KeyboardInterrupt:
        benchcli.fail("interrupted")
