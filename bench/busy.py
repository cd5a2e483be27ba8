#!/usr/bin/env python3
"""Busy, waiting and CPU time of every thread, as the OMPT tool measures them,
against the cost model's prediction.

Runs the built loadsum and the straightforward port (bench/loadsum_port) under
the tool loadsum_ompt, through the build's loadsum-ompt wrapper, several times
at each team size, and writes into --out, for each team size T:

  busy_T.csv      per thread: its block (s, e: indices j = s+1 .. e), the
                  predicted busy time when there is a cost model, and for each
                  program the median, minimum and maximum over the runs of its
                  busy time (implicit task begin to arrival at the region's
                  closing barrier), its waiting time (arrival to the end of
                  that barrier) and its busy CPU time (its own CPU clock over
                  the busy interval);
  busy_T.png      both programs' busy and waiting time stacked per thread, with
                  min-max error bars, busy CPU time as a dot and the predicted
                  busy time as a dash, the number of runs, and the runtime and
                  build in the title;
  timeline_T.png  loadsum's first run as a timeline: per thread, when its block
                  began, when it arrived at the join and when it was released,
                  drawn from the tool's Trace Event Format trace, which is kept
                  as trace_T.json (open it in a trace viewer).

The prediction is the cost model's: thread t's busy time is n_t sweeps of S
seconds each plus A_t additions of ALPHA seconds each, n_t and A_t from the
block rule. --cost S,ALPHA gives S and ALPHA; --cost measure runs
<build>/bench/loadsum_cost_model, which prints them as JSON (sweep_s, add_s).
Without --cost, or when that program is missing or fails, nothing is predicted
and the script says so.

The programs run on the LLVM OpenMP runtime: a g++ build's programs through the
runtime's GNU entry points (the wrapper arranges that), a clang++ build's
directly. Pictures need gnuplot (--no-plot writes the CSV and trace only).
Nothing is installed and nothing outside --out is written.
"""
import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written beside the scripts
from benchcli import MAX_TEAM, Failure, Formatter, Parser, block_of, check_build, \
    check_program, count, gnuplot_string, predicted_busy, replaced_atomically, run_under_tool, \
    team_list, usable_cores  # noqa: E402

PROGRAMS = (("loadsum", "loadsum"), ("port", os.path.join("bench", "loadsum_port")))
QUANTITIES = ("busy", "wait", "cpu")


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


def cost_arg(text):
    """'measure', or S,ALPHA: two costs in seconds."""
    if text == "measure":
        return text
    parts = text.split(",")
    try:
        sweep, add = (float(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither 'measure' nor S,ALPHA (two numbers of seconds)") from None
    if not (sweep >= 0 and add >= 0) or sweep + add == 0:
        raise argparse.ArgumentTypeError(f"{text!r}: the costs must be 0 or more, not both 0")
    return sweep, add


def cost_model(build, cost):
    """(S, ALPHA), or None with the reason why there is no prediction."""
    if cost is None:
        return None, "no --cost given"
    if cost != "measure":
        return cost, None
    program = os.path.join(build, "bench", "loadsum_cost_model")
    if not os.access(program, os.X_OK):
        return None, f"{program} is missing"
    print("measuring the cost model", file=sys.stderr, flush=True)
    done = subprocess.run([program], capture_output=True, text=True)
    try:
        data = json.loads(done.stdout)
        return (float(data["sweep_s"]), float(data["add_s"])), None
    except (ValueError, KeyError, TypeError):
        last = (done.stderr.strip().splitlines() or ["no JSON with sweep_s and add_s"])[-1]
        return None, f"{program} ended with status {done.returncode}: {last}"


def run_once(wrapper, program, team, report, trace=None):
    data = run_under_tool(wrapper, program, team, report, trace)
    name = os.path.basename(program)
    regions = data.get("regions", [])
    threads = regions[0].get("threads", []) if len(regions) == 1 else []
    indices = [t.get("index") for t in threads]
    if len(regions) != 1 or regions[0].get("team") != team or indices != list(range(team)):
        missing = sorted(set(range(team)) - set(indices))
        raise Failure(f"{name} at team {team}: the report shows {len(regions)} region(s) of "
                      f"teams {[r.get('team') for r in regions]}, "
                      f"{data.get('implicit_task_begin')} implicit tasks begun and "
                      f"{data.get('implicit_task_end')} ended, and no times for team indices "
                      f"{missing}")
    return data.get("runtime", "?"), {
        "busy": [t["busy_wall_s"] for t in threads],
        "wait": [t["wait_wall_s"] for t in threads],
        "cpu": [t["busy_cpu_s"] for t in threads],
    }


def spread(values):
    return statistics.median(values), min(values), max(values)


def csv_header(predicted):
    header = ["thread", "s", "e", "runs"] + (["predicted_busy_s"] if predicted else [])
    for name, _ in PROGRAMS:
        header += [f"{name}_{q}_{stat}_s" for q in QUANTITIES for stat in ("median", "min", "max")]
    return header


def write_csv(path, team, reps, results, cost):
    with replaced_atomically(path) as f:
        f.write(",".join(csv_header(cost is not None)) + "\n")
        for t in range(team):
            row = [str(t), *(str(v) for v in block_of(team, t)), str(reps)]
            if cost is not None:
                row.append(f"{predicted_busy(team, t, *cost):.6f}")
            for name, _ in PROGRAMS:
                for q in QUANTITIES:
                    row += [f"{v:.6f}" for v in spread([run[t] for run in results[name][q]])]
            f.write(",".join(row) + "\n")


def gnuplot_png(png_path, script):
    """Runs gnuplot with the picture on its standard output, and puts that in
    place only when gnuplot succeeded."""
    done = subprocess.run(["gnuplot"], input=script.encode(), capture_output=True)
    if done.returncode != 0 or not done.stdout:
        last = (done.stderr.decode(errors="replace").strip().splitlines() or ["?"])[-1]
        raise Failure(f"gnuplot failed: {last}")
    with replaced_atomically(png_path, "wb") as f:
        f.write(done.stdout)


def plot(csv_path, png_path, team, reps, runtime, build, cost):
    # Columns: 1 thread, then (after the prediction, when there is one) per
    # program busy, wait and cpu as median, min, max.
    first_col = 6 if cost is not None else 5
    small = team <= 32
    width = max(1000, min(2400, 300 + 14 * team))
    tic_step = 1 if small else max(1, round(team / 40))
    border = "" if small else " noborder"
    marker = "pt 7 ps 0.35" if small else "pt 0"
    data = gnuplot_string(csv_path)
    bars = []
    for k, (offset, colour, label) in enumerate(((-0.2, "#1f5fa8", "loadsum"),
                                                 (0.2, "#c8641e", "port"))):
        x = f"($1{offset:+.1f})"
        c0 = first_col + 9 * k
        busy, busy_lo, busy_hi, wait, wait_lo, wait_hi, cpu = (f"${c}" for c in range(c0, c0 + 7))
        bars += [
            f'{data} using {x}:({busy}+{wait}):({x}-0.18):({x}+0.18):({busy}):({busy}+{wait}) '
            f'with boxxyerror fs solid 0.35{border} lc rgb "{colour}" title "{label}: waiting"',
            f'{data} using {x}:({busy}):({x}-0.18):({x}+0.18):(0):({busy}) '
            f'with boxxyerror fs solid 0.9{border} lc rgb "{colour}" title "{label}: busy"',
            f'{data} using {x}:({busy}):({busy_lo}):({busy_hi}) with yerrorbars {marker} '
            f'lc "black" notitle',
            f'{data} using {x}:({busy}+{wait}):({busy}+{wait_lo}):({busy}+{wait_hi}) '
            f'with yerrorbars {marker} lc "gray30" notitle',
            f'{data} using {x}:({cpu}) with points pt 9 ps {1.0 if small else 0.4} '
            f'lc rgb "#2ca02c" title "{label}: busy CPU time"',
        ]
    if cost is not None:
        # A dash across both bars at the predicted busy time (column 5).
        bars.append(f'{data} using ($1-0.4):5:(0.8):(0) with vectors nohead lw 2 '
                    f'lc rgb "#d62728" title "predicted busy time (S = {cost[0]:.3g} s, '
                    f'alpha = {cost[1]:.3g} s)"')
    script = f"""
set terminal pngcairo size {width},620 font ",11" noenhanced
set datafile separator ","
set datafile columnheaders
set title "Busy and waiting time per thread, team of {team}, median of {reps} run{"s" if reps != 1 else ""} each (bars: min to max)\\n{runtime}; {build}"
set xlabel "thread (team index); left bar loadsum, right bar the straightforward port"
set ylabel "seconds"
set xrange [-0.6:{team - 0.4}]
set xtics {tic_step}
set yrange [0:*]
set key outside bottom center horizontal maxrows 3
set grid ytics
plot {", ".join(bars)}
"""
    gnuplot_png(png_path, script)


def timeline(trace_path, data_path, png_path, team, runtime, build):
    """Draws one run's trace: per thread, its busy span and its waiting span."""
    try:
        with open(trace_path) as f:
            events = json.load(f)["traceEvents"]
    except (OSError, ValueError, KeyError) as e:
        raise Failure(f"no readable trace in {trace_path}: {e}") from None
    spans = [e for e in events if e.get("ph") == "X" and e.get("cat") == "thread"]
    if not spans:
        raise Failure(f"the trace {trace_path} holds no thread spans")
    origin = min(e["ts"] for e in spans)
    with replaced_atomically(data_path) as f:
        for e in sorted(spans, key=lambda e: (e["args"]["index"], e["name"])):
            start = (e["ts"] - origin) / 1000
            f.write(f'{e["args"]["index"]},{e["name"]},{start:.3f},{start + e["dur"] / 1000:.3f}\n')
    height = max(300, min(1600, 120 + 22 * team))
    data = gnuplot_string(data_path)
    script = f"""
set terminal pngcairo size 1100,{height} font ",11" noenhanced
set datafile separator ","
set title "loadsum's region under the OMPT tool, team of {team}: when each thread's block began, when it arrived at the join and when it was released\\n{runtime}; {build}"
set xlabel "milliseconds since the first thread began its block"
set ylabel "thread (team index)"
set yrange [{team - 0.5}:-0.5]
set ytics {1 if team <= 32 else max(1, round(team / 32))}
set xrange [0:*]
set grid xtics
set key outside bottom center horizontal
plot {data} using (($3+$4)/2):1:3:4:($1-0.35):($1+0.35):(strcol(2) eq "busy" ? 0x1f5fa8 : 0xbfd3ea) \\
       with boxxyerror fs solid 1.0 noborder lc rgb variable notitle, \\
     NaN with boxes fs solid 1.0 lc rgb "#1f5fa8" title "busy (its block)", \\
     NaN with boxes fs solid 1.0 lc rgb "#bfd3ea" title "waiting at the join"
"""
    gnuplot_png(png_path, script)


def main():
    p = Parser(
        formatter_class=Formatter,
        description=__doc__,
        epilog="Example: bench/busy.py --build build/clang --teams 7,15 --reps 9 --cost measure. "
               "Needs gnuplot (Debian: gnuplot-nox) unless --no-plot; installs nothing.")
    p.add_argument("--build", default=os.path.join("build", "release"), metavar="DIR",
                   help="the CMake build folder holding loadsum, bench/loadsum_port and "
                        "loadsum-ompt")
    p.add_argument("--teams", type=team_list, default=None, metavar="T[,T...]",
                   help=f"team sizes, 1 to {MAX_TEAM} (default: 7 and the usable cores, "
                        f"here {usable_cores()})")
    p.add_argument("--reps", type=count, default=5, metavar="N",
                   help="runs of each program at each team size")
    p.add_argument("--cost", type=cost_arg, default=None, metavar="S,ALPHA|measure",
                   help="the cost model for the predicted busy time: the cost of one sweep "
                        "and of one addition in seconds, or 'measure' to run "
                        "<build>/bench/loadsum_cost_model (default: no prediction)")
    p.add_argument("--out", default=None, metavar="DIR",
                   help="output folder (default: reports/busy in the build folder)")
    p.add_argument("--no-plot", action="store_true", help="write the CSV files and traces only")
    args = p.parse_args()

    teams = sorted(args.teams or {7, usable_cores()})
    out = args.out or os.path.join(args.build, "reports", "busy")
    check_build(p, args.build)
    wrapper = os.path.join(args.build, "loadsum-ompt")
    if not os.access(wrapper, os.X_OK):
        raise Failure(f"{wrapper} is missing: the tool is built when libomp-dev is installed "
                      f"and LOADSUM_OMPT is ON")
    programs = {name: check_program(name, os.path.join(args.build, rel)) for name, rel in PROGRAMS}
    if not args.no_plot and shutil.which("gnuplot") is None:
        raise Failure("gnuplot is missing: install Debian's gnuplot-nox, or pass --no-plot")
    if "\n" in os.path.abspath(out):
        raise Failure("--out: a folder whose name holds a line break cannot be handed to gnuplot")
    build = build_description(args.build, programs["loadsum"])
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise Failure(f"--out: cannot make {out}: {e.strerror}") from None
    cost, why_not = cost_model(args.build, args.cost)
    if cost is None:
        print(f"busy.py: no predicted busy time drawn: {why_not} "
              f"(--cost S,ALPHA or --cost measure gives the cost model)", file=sys.stderr)

    with tempfile.TemporaryDirectory(prefix=".busy-", dir=out) as tmp:
        report = os.path.join(tmp, "report.json")
        for team in teams:
            results = {name: {q: [] for q in QUANTITIES} for name, _ in PROGRAMS}
            runtime = "?"
            trace = os.path.join(out, f"trace_{team}.json")
            traced = os.path.join(tmp, "trace.json")
            for r in range(args.reps):
                # The two programs take turns, every other run in the other order.
                order = PROGRAMS if r % 2 == 0 else PROGRAMS[::-1]
                for name, _ in order:
                    print(f"team {team}: {name}, run {r + 1} of {args.reps}", file=sys.stderr,
                          flush=True)
                    first = r == 0 and name == "loadsum"
                    runtime, times = run_once(wrapper, programs[name], team, report,
                                              traced if first else None)
                    for q in QUANTITIES:
                        results[name][q].append(times[q])
            os.replace(traced, trace)
            print(f"wrote {trace}")
            csv_path = os.path.join(out, f"busy_{team}.csv")
            write_csv(csv_path, team, args.reps, results, cost)
            print(f"wrote {csv_path}")
            if not args.no_plot:
                png_path = os.path.join(out, f"busy_{team}.png")
                plot(csv_path, png_path, team, args.reps, runtime, build, cost)
                print(f"wrote {png_path}")
                png_path = os.path.join(out, f"timeline_{team}.png")
                timeline(trace, os.path.join(tmp, "timeline.csv"), png_path, team, runtime, build)
                print(f"wrote {png_path}")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        sys.exit(f"busy.py: {e}")
    except KeyboardInterrupt:
        sys.exit("busy.py: interrupted")
