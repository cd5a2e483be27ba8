#!/usr/bin/env python3
"""Busy and waiting time of every thread, as the OMPT tool measures them.

Runs the built loadsum and the straightforward port (bench/loadsum_port) under
the tool loadsum_ompt, through the build's loadsum-ompt wrapper, several times
at each team size, and writes into --out, for each team size T:

  busy_T.csv  per thread: its block (s, e: indices j = s+1 .. e), and for each
              program the median, minimum and maximum over the runs of its busy
              time (implicit task begin to arrival at the region's closing
              barrier) and waiting time (arrival to the end of that barrier);
  busy_T.png  both programs' busy and waiting time stacked per thread, with
              min-max error bars, the number of runs, and the runtime and build
              in the title (needs gnuplot; --no-plot writes the CSV only).

The programs run on the LLVM OpenMP runtime: a g++ build's programs through the
runtime's GNU entry points (the wrapper arranges that), a clang++ build's
directly. Nothing is installed and nothing outside --out is written.
"""
import argparse
import csv
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from benchcli import MAX_TEAM, RESULT_LINE, Formatter, Parser, check_build, check_program, count, \
    team_list, usable_cores

NMAX = 20000
PROGRAMS = (("loadsum", "loadsum"), ("port", os.path.join("bench", "loadsum_port")))


class Failure(Exception):
    """An error to report in one line."""


def block_of(team, t):
    q = NMAX // team
    if q * team != NMAX:
        q += 1
    s = q * t
    return min(s, NMAX), min(s + q, NMAX)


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


def run_once(wrapper, program, team, report):
    env = dict(os.environ, OMP_NUM_THREADS=str(team))
    env.pop("LOADSUM_OMPT_REPORT", None)
    if os.path.exists(report):
        os.remove(report)  # one run's report must not pass for the next one's
    try:
        done = subprocess.run([wrapper, "--report", report, program], env=env,
                              capture_output=True, text=True)
    except OSError as e:
        raise Failure(f"cannot run {wrapper}: {e.strerror}") from None
    name = os.path.basename(program)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["no message"])[-1]
        raise Failure(f"{name} at team {team} ended with status {done.returncode}: {last}")
    if done.stdout != RESULT_LINE:
        raise Failure(f"{name} at team {team} printed {done.stdout!r}")
    if not os.path.exists(report):
        raise Failure(f"the tool wrote no report for {name} at team {team}")
    try:
        with open(report) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise Failure(f"no readable report from {name} at team {team}: {e}") from None
    threads = data.get("threads", [])
    indices = [t.get("index") for t in threads]
    if data.get("team") != [team] or indices != list(range(team)):
        missing = sorted(set(range(team)) - set(indices))
        raise Failure(f"{name} at team {team}: the report shows teams {data.get('team')}, "
                      f"{data.get('implicit_task_begin')} implicit tasks begun and "
                      f"{data.get('implicit_task_end')} ended, and no times for team indices "
                      f"{missing}")
    return data.get("runtime", "?"), [t["busy_s"] for t in threads], [t["wait_s"] for t in threads]


def spread(values):
    return statistics.median(values), min(values), max(values)


def write_csv(path, team, reps, results):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        header = ["thread", "s", "e", "runs"]
        for name, _ in PROGRAMS:
            header += [f"{name}_{q}_{stat}_s" for q in ("busy", "wait")
                       for stat in ("median", "min", "max")]
        w.writerow(header)
        for t in range(team):
            row = [t, *block_of(team, t), reps]
            for name, _ in PROGRAMS:
                for q in ("busy", "wait"):
                    row += [f"{v:.6f}" for v in spread([run[t] for run in results[name][q]])]
            w.writerow(row)


def plot(csv_path, png_path, team, reps, runtime, build):
    # Columns: 1 thread, 5-10 loadsum busy/wait median,min,max, 11-16 the port's.
    # Large teams get a wider picture, sparser tics and bars without outlines.
    small = team <= 32
    width = max(1000, min(2400, 300 + 14 * team))
    tic_step = 1 if small else max(1, round(team / 40))
    border = "" if small else " noborder"
    marker = "pt 7 ps 0.35" if small else "pt 0"
    bars = []
    for offset, first, colour, label in ((-0.2, 5, "#1f5fa8", "loadsum"),
                                         (0.2, 11, "#c8641e", "port")):
        x = f"($1{offset:+.1f})"
        busy, busy_lo, busy_hi, wait, wait_lo, wait_hi = (f"${c}" for c in range(first, first + 6))
        bars += [
            f'"{csv_path}" using {x}:({busy}+{wait}):({x}-0.18):({x}+0.18):({busy}):({busy}+{wait}) '
            f'with boxxyerror fs solid 0.35{border} lc rgb "{colour}" title "{label}: waiting"',
            f'"" using {x}:({busy}):({x}-0.18):({x}+0.18):(0):({busy}) '
            f'with boxxyerror fs solid 0.9{border} lc rgb "{colour}" title "{label}: busy"',
            f'"" using {x}:({busy}):({busy_lo}):({busy_hi}) with yerrorbars {marker} lc "black" '
            f'notitle',
            f'"" using {x}:({busy}+{wait}):({busy}+{wait_lo}):({busy}+{wait_hi}) '
            f'with yerrorbars {marker} lc "gray30" notitle',
        ]
    script = f"""
set terminal pngcairo size {width},620 font ",11" noenhanced
set output "{png_path}"
set datafile separator ","
set datafile columnheaders
set title "Busy and waiting time per thread, team of {team}, median of {reps} run{"s" if reps != 1 else ""} each (bars: min to max)\\n{runtime}; {build}"
set xlabel "thread (team index); left bar loadsum, right bar the straightforward port"
set ylabel "seconds"
set xrange [-0.6:{team - 0.4}]
set xtics {tic_step}
set yrange [0:*]
set key outside right top vertical
set grid ytics
plot {", ".join(bars)}
"""
    done = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if done.returncode != 0:
        raise Failure(f"gnuplot failed: {(done.stderr.strip().splitlines() or ['?'])[-1]}")


def main():
    p = Parser(
        formatter_class=Formatter,
        description=__doc__,
        epilog="Example: bench/busy.py --build build/clang --teams 7,15 --reps 9. "
               "Needs gnuplot (Debian: gnuplot-nox) unless --no-plot; installs nothing.")
    p.add_argument("--build", default=os.path.join("build", "release"), metavar="DIR",
                   help="the CMake build folder holding loadsum, bench/loadsum_port and "
                        "loadsum-ompt")
    p.add_argument("--teams", type=team_list, default=None, metavar="T[,T...]",
                   help=f"team sizes, 1 to {MAX_TEAM} (default: 7 and the usable cores, "
                        f"here {usable_cores()})")
    p.add_argument("--reps", type=count, default=5, metavar="N",
                   help="runs of each program at each team size")
    p.add_argument("--out", default=None, metavar="DIR",
                   help="output folder (default: reports/busy in the build folder)")
    p.add_argument("--no-plot", action="store_true", help="write the CSV files only")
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
    build = build_description(args.build, programs["loadsum"])
    os.makedirs(out, exist_ok=True)

    with tempfile.TemporaryDirectory(prefix="loadsum-busy-") as tmp:
        report = os.path.join(tmp, "report.json")
        for team in teams:
            results = {name: {"busy": [], "wait": []} for name, _ in PROGRAMS}
            runtime = "?"
            for r in range(args.reps):
                # The two programs take turns, every other run in the other order.
                order = PROGRAMS if r % 2 == 0 else PROGRAMS[::-1]
                for name, _ in order:
                    print(f"team {team}: {name}, run {r + 1} of {args.reps}", file=sys.stderr,
                          flush=True)
                    runtime, busy, wait = run_once(wrapper, programs[name], team, report)
                    results[name]["busy"].append(busy)
                    results[name]["wait"].append(wait)
            csv_path = os.path.join(out, f"busy_{team}.csv")
            write_csv(csv_path, team, args.reps, results)
            print(f"wrote {csv_path}")
            if not args.no_plot:
                png_path = os.path.join(out, f"busy_{team}.png")
                plot(csv_path, png_path, team, args.reps, runtime, build)
                print(f"wrote {png_path}")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        sys.exit(f"busy.py: {e}")
    except KeyboardInterrupt:
        sys.exit("busy.py: interrupted")
