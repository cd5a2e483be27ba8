#!/usr/bin/env python3
"""Scaling report for the built loadsum.

Runs loadsum at team sizes 1, 2, 4, ... up to the core count (and the core count
itself), plus 147 and 161, several times each, and writes into --out:
  scaling.csv      team, median wall time, speedup over one thread, efficiency,
                   and the block schedule's own bounds on speedup;
  scaling.png      measured speedup against those bounds and the ideal line.
Per-thread busy and waiting times come from bench/busy.py.

The cost model of index j is the sweep, nmax evaluations, plus j additions, an
addition costing --add-cost sweep evaluations. Two bounds come from it: with
that cost ("sequential additions", as in the port) and with free additions.
Needs gnuplot; installs Debian's gnuplot-nox with apt-get when it is missing.

    bench/scaling.py [--build build] [--reps 5] [--out docs/scaling]
"""
import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import time

NMAX = 20000


def block_of(T, t):
    q = NMAX // T
    if q * T != NMAX:
        q += 1
    s = q * t
    return s, min(s + q, NMAX)


def block_work(s, e, add_cost):
    # sum over j = s+1 .. e of (NMAX + add_cost * j)
    n = max(e - s, 0)
    return n * NMAX + add_cost * (e * (e + 1) - s * (s + 1)) / 2


def bound(T, add_cost):
    total = block_work(0, NMAX, add_cost)
    return total / max(block_work(*block_of(T, t), add_cost) for t in range(T))


def run_loadsum(binary, team):
    env = dict(os.environ, OMP_NUM_THREADS=str(team))
    start = time.perf_counter()
    out = subprocess.run([binary], env=env, capture_output=True, text=True, check=True).stdout
    elapsed = time.perf_counter() - start
    if out != " 200002912\n":
        sys.exit(f"loadsum printed {out!r} at team size {team}")
    return elapsed


def ensure_gnuplot():
    if shutil.which("gnuplot"):
        return
    print("gnuplot is missing: installing gnuplot-nox", file=sys.stderr, flush=True)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    try:
        subprocess.run(sudo + ["apt-get", "install", "-y", "gnuplot-nox"], check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"scaling.py: cannot install gnuplot-nox ({e}); install it and rerun")
    if not shutil.which("gnuplot"):
        sys.exit("scaling.py: gnuplot is still missing after installing gnuplot-nox")


def gnuplot(script):
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    p = argparse.ArgumentParser(description="Scaling report for the built loadsum.")
    p.add_argument("--build", default="build", help="the CMake build folder")
    p.add_argument("--reps", type=int, default=5, help="runs per team size")
    p.add_argument("--out", default=os.path.join("docs", "scaling"), help="output folder")
    p.add_argument("--add-cost", type=float, default=0.24,
                   help="cost of one addition in sweep evaluations (one logf and one sqrt)")
    args = p.parse_args()

    ensure_gnuplot()
    cores = os.cpu_count()
    loadsum = os.path.join(args.build, "loadsum")
    os.makedirs(args.out, exist_ok=True)

    teams = []
    t = 1
    while t <= cores:
        teams.append(t)
        t *= 2
    teams += [x for x in (cores, 147, 161) if x not in teams]

    medians = {}
    for team in teams:
        times = []
        for r in range(args.reps):
            print(f"team {team}: run {r + 1}/{args.reps}", file=sys.stderr, flush=True)
            times.append(run_loadsum(loadsum, team))
        medians[team] = statistics.median(times)

    scaling_csv = os.path.join(args.out, "scaling.csv")
    with open(scaling_csv, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["team", "median_s", "speedup", "efficiency",
                    "bound_sequential_additions", "bound_free_additions"])
        for team in teams:
            speedup = medians[1] / medians[team]
            w.writerow([team, f"{medians[team]:.4f}", f"{speedup:.3f}", f"{speedup / team:.3f}",
                        f"{bound(team, args.add_cost):.3f}", f"{bound(team, 0.0):.3f}"])
    gnuplot(f"""
set terminal pngcairo size 900,600 font ",11" noenhanced
set output "{os.path.join(args.out, 'scaling.png')}"
set datafile separator ","
set datafile columnheaders
set key top left
set logscale xy 2
set xlabel "team size (OMP_NUM_THREADS); {cores} cores"
set ylabel "speedup over one thread"
set title "loadsum: measured speedup and the block schedule's bounds"
set grid
plot "{scaling_csv}" using 1:3 with linespoints lw 2 pt 7 title "measured", \\
     "" using 1:6 with linespoints dt 2 title "bound, free additions", \\
     "" using 1:5 with linespoints dt 3 title "bound, sequential additions", \\
     "" using 1:1 with lines lc "gray" title "ideal"
""")

    print(f"wrote {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
