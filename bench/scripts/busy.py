#!/usr/bin/env python3
"""Busy, waiting and CPU time of every thread, as the OMPT tool measures them,
against the cost model's prediction.

Runs the built loadsum and the straightforward port (<build>/bench/loadsum_port) under
the tool loadsum_ompt, through the build's loadsum-ompt launcher, several times
at each team size, and writes into --out, for each team size T:

  busy_T.csv      per thread: its block (s, e: indices j = s+1 .. e), the
                  predicted busy time when there is a cost model, and for each
                  program the median, minimum and maximum over the runs of its
                  busy time (implicit task begin to arrival at the region's
                  closing barrier), its waiting time (arrival to the end of
                  that barrier) and its busy CPU time (its own CPU clock over
                  the busy interval);
  busy_T.json     what the picture's title and legend name besides the CSV:
                  the runs, the runtime, the build, the CPUs, whether the
                  threads were bound, and S and ALPHA;
  busy_T.png      both programs' median waiting time stacked on their median
                  busy time per thread, with min-max bars of busy time, of
                  waiting time (above the median busy time) and of busy CPU
                  time side by side, the median busy CPU time as a dot for
                  loadsum and a square for the port, and loadsum's predicted
                  busy time as a dash across loadsum's bar; the title gives the
                  team, the CPUs, the number of runs, loadsum's last/first
                  ratio of the plotted medians of busy wall and busy CPU time,
                  and the runtime and build;
  timeline_T.png  a typical run of loadsum (the one whose threads' busy times
                  lie nearest their medians) as a timeline: per thread, when
                  its block began, when it arrived at the join and when it was
                  released, its busy wall and CPU milliseconds written beneath
                  the busy span (the trace does not say when within the span
                  the CPU time was spent), drawn from the tool's Trace Event
                  Format trace, which is kept as trace_T.json (open it in a
                  trace viewer).

The prediction is the cost model's: thread t's busy time is n_t sweeps of S
seconds each plus A_t additions of ALPHA seconds each, n_t and A_t from the
block rule. --cost S,ALPHA gives S and ALPHA; --cost measure (the default) runs
<build>/bench/loadsum_cost_model pinned to one CPU, which prints them as JSON.

Wall time counts every moment a thread waited for a CPU; its CPU time does
not. Where the two differ the CPUs were shared, and the CPU time is the one
to set against the prediction. Run it pinned to idle CPUs (--cpus, or
taskset), at least as many as the largest team; the threads are bound, one to
each CPU (OMP_PROC_BIND=true OMP_PLACES=threads), unless --unbound is given.

The programs run on the LLVM OpenMP runtime: a g++ build's programs through the
runtime's GNU entry points (the launcher arranges that), a clang++ build's
directly. Pictures need gnuplot (--no-plot writes the CSV and trace only);
--replot draws them again from the files of an earlier run in --out, running
nothing else. Nothing is installed and nothing outside --out is written.
"""
import csv
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written beside the scripts
import benchcli  # noqa: E402  (after the bytecode switch)
from benchcli import MAX_TEAM, Failure, block_of, predicted_busy  # noqa: E402

PROGRAMS = (("loadsum", "loadsum"), ("port", os.path.join("bench", "loadsum_port")))
QUANTITIES = tuple(benchcli.REPORT_TIMES)  # busy, wait, cpu


def cmake_cache(build, name):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
    except OSError:
        pass
    return ""


def build_description(build, loadsum):
    """Compiler, build type and the runtime entry points the programs use."""
    compiler = ""
    for path in sorted(glob.glob(os.path.join(build, "CMakeFiles", "*", "CMakeCXXCompiler.cmake"))):
        with open(path) as f:
            fields = dict(line.strip()[4:-1].split(" ", 1) for line in f
                          if line.startswith("set(CMAKE_CXX_COMPILER_") and " " in line)
        compiler = (f"{fields.get('CMAKE_CXX_COMPILER_ID', '').strip(chr(34))} "
                    f"{fields.get('CMAKE_CXX_COMPILER_VERSION', '').strip(chr(34))}").strip()
    build_type = cmake_cache(build, "CMAKE_BUILD_TYPE") or "no build type"
    try:
        linked = subprocess.run(["ldd", loadsum], capture_output=True, text=True).stdout
    except OSError:
        linked = ""
    via = "libgomp entry points" if "libgomp.so.1" in linked else "libomp"
    return f"{compiler or 'unknown compiler'} {build_type} build, via {via}"


def spread(values):
    return statistics.median(values), min(values), max(values)


def csv_header():
    header = ["thread", "s", "e", "runs", "predicted_busy_s"]
    for name, _ in PROGRAMS:
        header += [f"{name}_{q}_{stat}_s" for q in QUANTITIES for stat in ("median", "min", "max")]
    return header


def write_csv(path, team, reps, results, cost):
    with benchcli.replaced_atomically(path) as f:
        f.write(",".join(csv_header()) + "\n")
        for t in range(team):
            row = [str(t), *(str(v) for v in block_of(team, t)), str(reps),
                   f"{predicted_busy(team, t, *cost):.6f}"]
            for name, _ in PROGRAMS:
                for q in QUANTITIES:
                    row += [f"{v:.6f}" for v in spread([run[t] for run in results[name][q]])]
            f.write(",".join(row) + "\n")


# busy_T.json's fields.
INFO_KEYS = ("team", "runs", "runtime", "build", "cpus", "binding", "sweep_s", "add_s")


def write_info(path, info):
    with benchcli.replaced_atomically(path) as f:
        json.dump({k: info[k] for k in INFO_KEYS}, f, indent=1)
        f.write("\n")


def read_run(out, team):
    """An earlier run's busy_T.csv rows (as floats, by column name) and its
    busy_T.json, for --replot."""
    csv_path = os.path.join(out, f"busy_{team}.csv")
    info_path = os.path.join(out, f"busy_{team}.json")
    try:
        with open(csv_path) as f:
            table = list(csv.DictReader(f))
        with open(info_path) as f:
            info = json.load(f)
        rows = [{k: float(table[t][k]) for k in csv_header()} for t in range(team)]
        info = {k: info[k] for k in INFO_KEYS}
    except OSError as e:
        raise Failure(f"--replot: cannot read {e.filename}: {e.strerror}") from None
    except (ValueError, KeyError, TypeError, IndexError, AttributeError) as e:
        raise Failure(f"--replot: {csv_path} and {info_path} are not a run of team "
                      f"{team}: {e!r}") from None
    if len(table) != team or info["team"] != team or [r["thread"] for r in rows] != list(
            range(team)):
        raise Failure(f"--replot: {csv_path} and {info_path} are not a run of team {team}")
    return rows, info


def plot(out, team):
    """Draws busy_T.png in out from busy_T.csv as written, with the title and
    legend from busy_T.json; a run and --replot draw alike."""
    rows, info = read_run(out, team)
    csv_path = os.path.join(out, f"busy_{team}.csv")
    # Columns: 1 thread, 5 predicted, then per program busy, wait and cpu as
    # median, min, max.
    first_col = 6
    small = team <= 32
    width = max(1100, min(2400, 300 + 14 * team))
    tic_step = 1 if small else max(1, round(team / 40))
    border = "" if small else " noborder"
    marker = "pt 7 ps 0.35" if small else "pt 0"
    data = benchcli.gnuplot_string(csv_path)
    bars = []
    for k, (offset, colour, label, point) in enumerate(((-0.2, "#1f5fa8", "loadsum", 7),
                                                        (0.2, "#c8641e", "port", 5))):
        x = f"($1{offset:+.1f})"
        c0 = first_col + 9 * k
        busy, busy_lo, busy_hi, wait, wait_lo, wait_hi, cpu, cpu_lo, cpu_hi = (
            f"${c}" for c in range(c0, c0 + 9))
        # The three min-max bars side by side within the bar: busy, waiting
        # (drawn above the median busy time) and busy CPU time.
        bars += [
            f'{data} using {x}:({busy}+{wait}):({x}-0.18):({x}+0.18):({busy}):({busy}+{wait}) '
            f'with boxxyerror fs solid 0.35{border} lc rgb "{colour}" '
            f'title "{label}: median waiting, stacked on its median busy"',
            f'{data} using {x}:({busy}):({x}-0.18):({x}+0.18):(0):({busy}) '
            f'with boxxyerror fs solid 0.9{border} lc rgb "{colour}" title "{label}: median busy"',
            f'{data} using ({x}-0.1):({busy}):({busy_lo}):({busy_hi}) with yerrorbars {marker} '
            f'lc "black" ' + ('title "busy: median, min to max"' if k == 0 else "notitle"),
            f'{data} using {x}:({busy}+{wait}):({busy}+{wait_lo}):({busy}+{wait_hi}) '
            f'with yerrorbars {marker} lc "gray55" '
            + ('title "waiting: median, min to max, above the median busy"'
               if k == 0 else "notitle"),
            f'{data} using ({x}+0.1):({cpu}):({cpu_lo}):({cpu_hi}) with yerrorbars pt {point} '
            f'ps {1.0 if small else 0.4} lc rgb "#2ca02c" '
            f'title "{label}: busy CPU time, median ({"dot" if point == 7 else "square"}), '
            f'min to max"',
        ]
    # A dash across loadsum's bar at its predicted busy time (column 5): the
    # cost model is loadsum's kernel's, not the port's.
    sweep, add = info["sweep_s"], info["add_s"]
    bars.append(f"{data} using ($1-0.38):5:(0.36):(0) with vectors nohead lw 3 "
                f"lc rgb '#d62728' title \"loadsum's predicted busy time "
                f"(S = {sweep * 1e6:.2f} us, alpha = {add * 1e9:.3f} ns)\"")
    reps = info["runs"]

    def last_over_first(column):
        return benchcli.last_over_first(team, [[r[column] for r in rows]])[0]
    ratio = (f"loadsum's last/first block, ratio of the plotted medians: busy wall "
             f"{last_over_first('loadsum_busy_median_s'):.3f}, busy CPU "
             f"{last_over_first('loadsum_cpu_median_s'):.3f}"
             f"; predicted {last_over_first('predicted_busy_s'):.3f}") if team > 1 else ""
    lines = [f"Busy and waiting time per thread, team of {team} on {on_cpus(info)}, median "
             f"of {reps} run{'s' if reps != 1 else ''} each (bars: min to max)", ratio,
             f"{info['runtime']}; {info['build']}"]
    title = ' . "\\n" . '.join(benchcli.gnuplot_string(line) for line in lines if line)
    script = f"""
set terminal pngcairo size {width},680 font ",11" noenhanced
set datafile separator ","
set datafile columnheaders
set title {title}
set xlabel "thread (team index); left bar loadsum, right bar the straightforward port"
set ylabel "seconds"
set xrange [-0.6:{team - 0.4}]
set xtics {tic_step}
set yrange [0:*]
set key outside bottom center horizontal maxrows 4
set grid ytics
plot {", ".join(bars)}
"""
    benchcli.gnuplot_png(os.path.join(out, f"busy_{team}.png"), script)
    print(f"wrote {os.path.join(out, f'busy_{team}.png')}")


def on_cpus(info):
    """'CPUs 10-12 (3), threads bound', as the titles say where a run ran."""
    count = len(benchcli.cpu_set(info["cpus"]))
    return f"CPUs {info['cpus']} ({count}), {info['binding']}"


def timeline(trace_path, data_path, png_path, info):
    """Draws one run's trace: per thread, its busy span with its wall and CPU
    milliseconds beneath it, and its waiting span."""
    team = info["team"]
    try:
        with open(trace_path) as f:
            events = json.load(f)["traceEvents"]
        spans = [e for e in events if e.get("ph") == "X" and e.get("cat") == "thread"]
        rows = sorted(((e["args"]["index"], e["name"], e["ts"], e["dur"], e["args"]["cpu_s"])
                       for e in spans), key=lambda r: (r[0], r[1]))
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        raise Failure(f"no readable trace in {trace_path}: {e!r}") from None
    if not rows:
        raise Failure(f"the trace {trace_path} holds no thread spans")
    origin = min(r[2] for r in rows)
    with benchcli.replaced_atomically(data_path) as f:
        for index, name, ts, dur, cpu in rows:
            start = (ts - origin) / 1000
            # Columns: index, span, start, end (ms), its CPU time's end, the
            # wall and CPU milliseconds.
            f.write(f"{index},{name},{start:.3f},{start + dur / 1000:.3f},"
                    f"{start + cpu * 1000:.3f},{dur / 1000:.1f},{cpu * 1000:.1f}\n")
    busy = {r[0]: r for r in rows if r[1] == "busy"}
    ratio = ""
    if team > 1 and len(busy) == team:
        wall = benchcli.last_over_first(team, [[busy[t][3] for t in range(team)]])[0]
        cpu = benchcli.last_over_first(team, [[busy[t][4] for t in range(team)]])[0]
        ratio = f"last/first block busy, this run: wall {wall:.3f}, CPU {cpu:.3f}"
    lines = [f"loadsum's region under the OMPT tool, team of {team} on {on_cpus(info)}",
             f"of {info['runs']} runs, the one whose busy times lie nearest their medians;",
             "per thread: when its block began, when it arrived at the join "
             "and when it was released", ratio, f"{info['runtime']}; {info['build']}"]
    end = max(float(r[2] - origin + r[3]) for r in rows) / 1000
    title = ' . "\\n" . '.join(benchcli.gnuplot_string(line) for line in lines if line)
    height = max(360, min(1800, 220 + 40 * team))
    data = benchcli.gnuplot_string(data_path)
    script = f"""
set terminal pngcairo size 1100,{height} font ",11" noenhanced
set datafile separator ","
set title {title}
set xlabel "milliseconds since the first thread began its block"
set ylabel "thread (team index)"
set yrange [{team - 0.5}:-0.5]
set ytics {1 if team <= 32 else max(1, round(team / 32))}
set xrange [0:{end:.3f}]
set grid xtics
set key outside bottom center horizontal
busy(s) = strcol(2) eq "busy"
plot {data} using (($3+$4)/2):($1-0.1):3:4:($1-0.35):($1+0.15):(busy(0) ? 0x1f5fa8 : 0xbfd3ea) \\
       with boxxyerror fs solid 1.0 noborder lc rgb variable notitle, \\
     {data} using (busy(0) ? $3 : NaN):($1+0.3):(sprintf("busy %.1f ms wall, of it %.1f ms on a CPU", $6, $7)) \\
       with labels left font ",9" notitle, \\
     NaN with boxes fs solid 1.0 lc rgb "#1f5fa8" title "busy (its block), wall time", \\
     NaN with boxes fs solid 1.0 lc rgb "#bfd3ea" title "waiting at the join"
"""
    benchcli.gnuplot_png(png_path, script)


def replot(out, teams):
    """--replot: the pictures of an earlier run, from its files in out."""
    benchcli.need_gnuplot(False)
    teams = teams or benchcli.replot_teams(out, "busy")
    benchcli.make_folder(out)
    with tempfile.TemporaryDirectory(prefix=".busy-", dir=out) as tmp:
        for team in teams:
            plot(out, team)
            trace = os.path.join(out, f"trace_{team}.json")
            if os.path.exists(trace):
                _, info = read_run(out, team)
                png_path = os.path.join(out, f"timeline_{team}.png")
                timeline(trace, os.path.join(tmp, "timeline.csv"), png_path, info)
                print(f"wrote {png_path}")


def main():
    p = benchcli.Parser(
        formatter_class=benchcli.Formatter,
        description=__doc__,
        epilog="Example: taskset -c CPUS bench/scripts/busy.py --build build/clang --teams 2,7 "
               "--reps 9. Needs gnuplot (Debian: gnuplot-nox) unless --no-plot; installs "
               "nothing.")
    p.add_argument("--build", default=os.path.join("build", "release"), metavar="DIR",
                   help="the CMake build folder holding loadsum, loadsum-ompt and, in its bench/, "
                        "the port")
    p.add_argument("--teams", type=benchcli.team_list, default=None, metavar="T[,T...]",
                   help=f"team sizes, 1 to {MAX_TEAM} (default: 7 and the usable cores)")
    p.add_argument("--reps", type=benchcli.count, default=5, metavar="N",
                   help="runs of each program at each team size")
    benchcli.add_cost_args(p)
    p.add_argument("--cpus", type=benchcli.cpu_list, default=None, metavar="LIST",
                   help="pin every run to these CPUs (default: the CPUs this process may use)")
    p.add_argument("--out", default=None, metavar="DIR",
                   help="output folder (default: reports/busy in the build folder)")
    benchcli.add_bind_args(p)
    benchcli.add_plot_args(
        p, "write the CSV files and traces only",
        "run nothing: draw busy_T.png again from busy_T.csv and busy_T.json in --out, and "
        "timeline_T.png from trace_T.json where it is there, for each team of --teams "
        "(default: each busy_T.csv there)")
    args = p.parse_args()
    if args.replot:
        replot(args.out or os.path.join(args.build, "reports", "busy"), args.teams)
        return

    if args.cpus:
        os.sched_setaffinity(0, args.cpus)
    cpus = sorted(os.sched_getaffinity(0))
    teams = sorted(args.teams or {7, len(cpus)})
    out = args.out or os.path.join(args.build, "reports", "busy")
    benchcli.check_build(p, args.build)
    launcher = benchcli.check_tool(args.build)
    programs = {name: benchcli.check_program(name, os.path.join(args.build, rel))
                for name, rel in PROGRAMS}
    benchcli.need_gnuplot(args.no_plot)
    build = build_description(args.build, programs["loadsum"])
    benchcli.make_folder(out)
    sweep, add, cost_label = benchcli.cost_model(args.build, args.cost, args.cost_runs, cpus[-1])
    print(cost_label)

    with tempfile.TemporaryDirectory(prefix=".busy-", dir=out) as tmp:
        report = os.path.join(tmp, "report.json")
        for team in teams:
            results = {name: {q: [] for q in QUANTITIES} for name, _ in PROGRAMS}
            runtime = "?"
            trace = os.path.join(out, f"trace_{team}.json")
            for r in range(args.reps):
                # The two programs take turns, every other run in the other order.
                order = PROGRAMS if r % 2 == 0 else PROGRAMS[::-1]
                for name, _ in order:
                    print(f"team {team}: {name}, run {r + 1} of {args.reps}", file=sys.stderr,
                          flush=True)
                    traced = os.path.join(tmp, f"trace_{r}.json") if name == "loadsum" else None
                    runtime, times = benchcli.team_times(launcher, programs[name], team, report,
                                                         traced, not args.unbound)
                    for q in QUANTITIES:
                        results[name][q].append(times[q])
            # The timeline is of a typical run: loadsum's run whose threads' busy
            # times lie nearest the medians the picture shows, by the largest
            # relative distance of any thread.
            busy = results["loadsum"]["busy"]
            medians = [statistics.median(run[t] for run in busy) for t in range(team)]
            typical = min(range(args.reps), key=lambda r: max(
                abs(b - m) / m for b, m in zip(busy[r], medians)))
            os.replace(os.path.join(tmp, f"trace_{typical}.json"), trace)
            print(f"wrote {trace}")
            info_path = os.path.join(out, f"busy_{team}.json")
            info = {"team": team, "runs": args.reps, "runtime": runtime, "build": build,
                    "cpus": benchcli.format_cpus(cpus),
                    "binding": benchcli.binding_label(not args.unbound),
                    "sweep_s": sweep, "add_s": add}
            write_info(info_path, info)
            print(f"wrote {info_path}")
            csv_path = os.path.join(out, f"busy_{team}.csv")
            write_csv(csv_path, team, args.reps, results, (sweep, add))
            print(f"wrote {csv_path}")
            if not args.no_plot:
                plot(out, team)
                png_path = os.path.join(out, f"timeline_{team}.png")
                timeline(trace, os.path.join(tmp, "timeline.csv"), png_path, info)
                print(f"wrote {png_path}")


if __name__ == "__main__":
    benchcli.main_guard(main)
