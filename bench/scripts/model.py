#!/usr/bin/env python3
"""The load model against the OMPT tool's measurement, thread by thread.

Every index j costs one sweep over the table (S seconds) and j additions of a
chain (alpha seconds each), so thread t with n_t indices whose j sum to A_t
(an exact integer from the block rule) should be busy for

  time(t) = n_t * S + A_t * alpha.

S and alpha come from <build>/bench/loadsum_cost_model, which times the
sweep-only and the accumulation-only variants alternately in one process,
pinned to one CPU (--cost measure, the default), or are given (--cost S,ALPHA,
in seconds).

For each team size the script then runs <build>/loadsum under the OMPT tool
(<build>/loadsum-ompt --report FILE <build>/loadsum) --runs times and prints
each thread's block, n_t, A_t, the predicted time and the measured busy time,
as wall time and as the thread's own CPU time over the same interval (median,
quartiles, min and max over the runs), and the predicted and measured ratio of
the last non-empty block's time to the first's. A measured ratio is given two
ways: the median of the per-run ratios, with quartiles, and the ratio of the
plotted medians. Into --out it writes, per team T:

  model_T.csv  the same per thread;
  model_T.json what the picture's title says besides the CSV: the program,
               the runs, the CPUs, whether the threads were bound, the cost
               model and the ratios;
  model_T.png  measured wall and CPU time against predicted per thread (needs
               gnuplot; --no-plot writes the CSV and JSON only; --replot
               draws it again from those two, running nothing else).

Wall time counts every moment a thread waited for a CPU; its CPU time does
not. Where the two differ the CPUs were shared, and the CPU time is the one
to set against the model. Run it pinned to idle CPUs, at least as many as the
largest team (--cpus, or taskset); the threads are bound, one to each CPU
(OMP_PROC_BIND=true OMP_PLACES=threads), unless --unbound is given. Nothing
is installed and nothing outside
--out is written; each file is replaced whole, never left half written.
"""
import json
import os
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True

import benchcli  # noqa: E402  (after the bytecode switch)

PROGRAMS = {
    "loadsum": "loadsum",
    "overlapped": os.path.join("bench", "loadsum_overlapped"),
}
# The measured figures, as named in the CSV file and the table.
MEASURED = (("wall", "busy"), ("cpu", "cpu"))

Failure = benchcli.Failure


def spread(values):
    q1, q3 = benchcli.quartiles(values)
    return statistics.median(values), q1, q3, min(values), max(values)


def model_rows(team, sweep, add, runs):
    """Per thread: t, s, e, n_t, A_t, predicted, then for wall and CPU time the
    measured median, q1, q3, min and max."""
    rows = []
    for t in range(team):
        s, e = benchcli.block_of(team, t)
        measured = [v for _, q in MEASURED for v in spread([run[q][t] for run in runs])]
        rows.append((t, s, e, max(e - s, 0), benchcli.additions(s, e),
                     benchcli.predicted_busy(team, t, sweep, add), *measured))
    return rows


def ratios(team, rows, runs):
    """The predicted last/first ratio and, for wall and CPU time, the per-run
    ratios and the ratio of the medians."""
    last = max(r[0] for r in rows if r[3] > 0)
    measured = {}
    for k, (label, q) in enumerate(MEASURED):
        medians = [r[6 + 5 * k] for r in rows]
        measured[label] = (benchcli.last_over_first(team, [run[q] for run in runs]),
                           medians[last] / medians[0])
    return rows[last][5] / rows[0][5], measured


def ratio_text(per_run, of_medians):
    q1, q3 = benchcli.quartiles(per_run)
    return (f"{statistics.median(per_run):.3f} (median of per-run ratios, quartiles "
            f"{q1:.3f}-{q3:.3f}; ratio of the medians {of_medians:.3f})")


def write_csv(path, rows, nruns):
    with benchcli.replaced_atomically(path) as f:
        f.write("thread,s,e,n,additions,predicted_s,"
                + ",".join(f"{label}_{stat}_s" for label, _ in MEASURED
                           for stat in ("median", "q1", "q3", "min", "max"))
                + ",runs\n")
        for t, s, e, n, adds, pred, *measured in rows:
            f.write(f"{t},{s},{e},{n},{adds},{pred:.6f},"
                    + ",".join(f"{m:.6f}" for m in measured) + f",{nruns}\n")


def write_info(path, info):
    with benchcli.replaced_atomically(path) as f:
        json.dump(info, f, indent=1)
        f.write("\n")


def read_info(out, team):
    """model_T.json of an earlier run, for --replot."""
    path = os.path.join(out, f"model_{team}.json")
    try:
        with open(path) as f:
            info = json.load(f)
        keys = ("team", "runs", "program", "cpus", "binding", "cost_label", "predicted")
        info = {**{k: info[k] for k in keys},
                "measured": {label: (list(map(float, info["measured"][label][0])),
                                     float(info["measured"][label][1]))
                             for label, _ in MEASURED}}
    except OSError as e:
        raise Failure(f"--replot: cannot read {e.filename}: {e.strerror}") from None
    except (ValueError, KeyError, TypeError, IndexError, AttributeError) as e:
        raise Failure(f"--replot: {path} is not a run's record: {e!r}") from None
    if info["team"] != team:
        raise Failure(f"--replot: {path} is not a run of team {team}")
    return info


def plot(csv_path, png_path, info):
    # Columns: 1 thread, 6 predicted, 7-11 wall median, q1, q3, min, max,
    # 12-16 the same of CPU time.
    team, nruns, predicted, measured = (info[k] for k in ("team", "runs", "predicted",
                                                          "measured"))
    cpus = len(benchcli.cpu_set(info["cpus"]))
    lines = [f"{info['program']}, team of {team} on CPUs {info['cpus']} ({cpus}), "
             f"{info['binding']}, {nruns} run{'s' if nruns != 1 else ''} under the OMPT tool:",
             "busy time per thread against the model n*S + A*alpha "
             "(box: quartiles, bars: min to max)",
             f"last/first block: predicted {predicted:.3f}; measured, the median of the per-run "
             f"ratios (quartiles):", "measured, the ratio of the plotted medians:"]
    for label, text in (("cpu", "CPU time"), ("wall", "wall time")):
        per_run, of_medians = measured[label]
        q1, q3 = benchcli.quartiles(per_run)
        sep = "," if label == "wall" else ""
        lines[2] += f"{sep} {text} {statistics.median(per_run):.3f} ({q1:.3f}-{q3:.3f})"
        lines[3] += f"{sep} {text} {of_medians:.3f}"
    lines.append(info["cost_label"])
    title = ' . "\\n" . '.join(benchcli.gnuplot_string(line) for line in lines)
    series = []
    for k, (offset, colour, label) in enumerate(((-0.14, "#1f5fa8", "wall time"),
                                                 (0.14, "#2ca02c", "CPU time"))):
        x = f"($1{offset:+.2f})"
        c = 7 + 5 * k
        series += [
            f"data using {x}:{c + 1}:({x}-0.11):({x}+0.11):{c + 1}:{c + 2} with boxxyerror "
            f'lc rgb "{colour}" title "measured {label}: quartiles"',
            f"data using {x}:{c}:{c + 3}:{c + 4} with yerrorbars pt 7 ps 0.7 "
            f'lc rgb "{colour}" title "measured {label}: median, min to max"',
        ]
    series.append('data using 1:6 with linespoints pt 5 ps 1.0 lw 2 lc rgb "#c8641e" '
                  'title "predicted"')
    script = f"""
set terminal pngcairo size 1100,660 font ",10" noenhanced
set output
set datafile separator ","
set datafile columnheaders
set title {title}
set xlabel "thread (team index); left: busy wall time, right: busy CPU time"
set ylabel "busy seconds"
set xrange [-0.6:{team - 0.4}]
set xtics 1
set yrange [0:*]
set key bottom right opaque box
set grid ytics
set style fill solid 0.35
data = {benchcli.gnuplot_string(csv_path)}
plot {", ".join(series)}
"""
    benchcli.gnuplot_png(png_path, script)


def main():
    p = benchcli.Parser(
        formatter_class=benchcli.Formatter,
        description=__doc__,
        epilog="Example: taskset -c CPUS bench/scripts/model.py --teams 2,4,7 --runs 31. "
               "Needs gnuplot (Debian: gnuplot-nox) unless --no-plot.")
    p.add_argument("--build", default=os.path.join("build", "release"), metavar="DIR",
                   help="the CMake build folder holding loadsum, loadsum-ompt and bench/")
    p.add_argument("--teams", type=benchcli.team_list, default=None, metavar="T[,T...]",
                   help=f"team sizes, 1 to {benchcli.MAX_TEAM} (default: 2,4,7; with --replot, "
                        "each model_T.csv in --out)")
    p.add_argument("--runs", type=benchcli.count, default=21, metavar="N",
                   help="runs under the tool at each team size")
    benchcli.add_cost_args(p)
    p.add_argument("--program", choices=sorted(PROGRAMS), default="loadsum",
                   help="the program to run: loadsum, or <build>/bench/loadsum_overlapped, the "
                        "grouped kernel that runs additions alongside the calls")
    p.add_argument("--cpus", type=benchcli.cpu_list, default=None, metavar="LIST",
                   help="pin every run to these CPUs (default: the CPUs this process may use)")
    p.add_argument("--out", default=None, metavar="DIR",
                   help="output folder (default: reports/model in the build folder)")
    benchcli.add_bind_args(p)
    benchcli.add_plot_args(p, "write the CSV and JSON files only",
                           "run nothing: draw model_T.png again from model_T.csv and "
                           "model_T.json in --out, for each team of --teams given, or each "
                           "model_T.csv there")
    args = p.parse_args()
    out = args.out or os.path.join(args.build, "reports", "model")
    if args.replot:
        replot(out, args.teams)
        return
    teams = args.teams or [2, 4, 7]

    benchcli.check_build(p, args.build)
    launcher = benchcli.check_tool(args.build)
    program = benchcli.check_program(args.program,
                                     os.path.join(args.build, PROGRAMS[args.program]))
    benchcli.need_gnuplot(args.no_plot)
    if args.cpus:
        os.sched_setaffinity(0, args.cpus)
    cpus = sorted(os.sched_getaffinity(0))

    sweep, add, cost_label = benchcli.cost_model(args.build, args.cost, args.cost_runs, cpus[-1])
    print(cost_label)
    benchcli.make_folder(out)
    # Said once everything the runs need is there, so that a failure stays one line.
    if max(teams) > len(cpus):
        print(f"model.py: note: team {max(teams)} on {len(cpus)} CPUs: threads share "
              f"CPUs, and their busy wall times hold other threads' work", file=sys.stderr)

    with tempfile.TemporaryDirectory(prefix="loadsum-model-") as tmp:
        report = os.path.join(tmp, "report.json")
        for team in teams:
            runs = []
            for r in range(args.runs):
                print(f"team {team}: run {r + 1} of {args.runs}", file=sys.stderr, flush=True)
                runs.append(benchcli.team_times(launcher, program, team, report,
                                                bind=not args.unbound)[1])
            rows = model_rows(team, sweep, add, runs)
            predicted, measured = ratios(team, rows, runs)
            print(f"\nteam {team}, {args.program}, {args.runs} run{'s' if args.runs != 1 else ''}")
            print(f"{'thread':>6} {'s':>6} {'e':>6} {'n_t':>6} {'A_t':>10} {'predicted':>10} "
                  f"{'wall':>8} {'q1':>8} {'q3':>8} {'min':>8} {'max':>8} "
                  f"{'CPU':>8} {'q1':>8} {'q3':>8} {'min':>8} {'max':>8}")
            for t, s, e, n, adds, pred, *m in rows:
                print(f"{t:>6} {s:>6} {e:>6} {n:>6} {adds:>10} {pred:>10.4f} "
                      + " ".join(f"{v:>8.4f}" for v in m))
            print(f"last/first: predicted {predicted:.3f}, measured "
                  f"{ratio_text(*measured['wall'])} wall, {ratio_text(*measured['cpu'])} CPU")
            info = {"team": team, "runs": args.runs, "program": args.program,
                    "cpus": benchcli.format_cpus(cpus),
                    "binding": benchcli.binding_label(not args.unbound),
                    "cost_label": cost_label, "predicted": predicted, "measured": measured}
            info_path = os.path.join(out, f"model_{team}.json")
            write_info(info_path, info)
            print(f"wrote {info_path}")
            csv_path = os.path.join(out, f"model_{team}.csv")
            write_csv(csv_path, rows, args.runs)
            print(f"wrote {csv_path}")
            if not args.no_plot:
                png_path = os.path.join(out, f"model_{team}.png")
                plot(csv_path, png_path, info)
                print(f"wrote {png_path}")


def replot(out, teams):
    """--replot: the pictures of an earlier run, from its files in out."""
    benchcli.need_gnuplot(False)
    teams = teams or benchcli.replot_teams(out, "model")
    for team in teams:
        info = read_info(out, team)
        csv_path = os.path.join(out, f"model_{team}.csv")
        if not os.path.isfile(csv_path):
            raise Failure(f"--replot: cannot read {csv_path}")
        png_path = os.path.join(out, f"model_{team}.png")
        plot(csv_path, png_path, info)
        print(f"wrote {png_path}")


if __name__ == "__main__":
    benchcli.main_guard(main)
