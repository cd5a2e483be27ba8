#!/usr/bin/env python3
"""Measures again every ratio docs/benchmarks.md gives as holding on the
machine at hand, and prints each beside its documented value:

  claim, documented median (quartiles), measured median (quartiles),
  and whether it holds: the measured median lies within the documented
  quartiles, or the documented median within the measured ones.

Every pair ratio comes from compare.py (pairs interleaved A B, B A, ...,
pinned to --cpus, threads bound unless --unbound), the late/early ratio from
<build>/bench/loadsum_cost_model --late-early pinned to the last of --cpus.
The clang++ row needs a clang build (--clang, default build/clang); without
one it says so and the rest still run. Team-2 rows need two CPUs.

With the defaults (15 pairs a row) a whole run takes about seven minutes on
an idle amd64 core; --pairs 40 gives a tighter spread in about twenty.

Exit status 0 when every row was measured (whether or not it holds), 2 when
a run failed, with one line saying which.

Example:
  taskset -c 10-12 bench/scripts/remeasure.py --build build/release --cpus 10-12
"""
import sys

sys.dont_write_bytecode = True  # no cache of benchcli beside the sources

import csv
import json
import os
import statistics
import subprocess
import tempfile

import benchcli

COMPARE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compare.py")

# The documented figures: (key, claim, median, first quartile, third quartile).
# docs/benchmarks.md quotes each as "median (q1–q3)"; the scripts' tests hold
# the two alike.
CLAIMS = (
    ("parts", "loadsum / (sweep-only then accumulate-only), team 1", 0.998, 0.998, 0.999),
    ("logf", "sweep-only / logf-only, team 1", 1.036, 1.035, 1.037),
    ("port1", "loadsum / port, team 1", 0.836, 0.836, 0.837),
    ("port2", "loadsum / port, team 2", 0.845, 0.845, 0.846),
    ("itself2", "loadsum / loadsum, team 2 (the noise)", 1.000, 0.999, 1.001),
    ("ompt1", "loadsum / loadsum under loadsum-ompt, one runtime, team 1", 0.996, 0.995, 0.997),
    ("ompt2", "loadsum / loadsum under loadsum-ompt, one runtime, team 2", 0.993, 0.991, 0.997),
    ("clang", "clang++ build / g++ build, team 1", 0.990, 0.990, 0.991),
    ("late", "last 8 indices / first 8, one process", 1.283, 1.270, 1.297),
)


def parse_args():
    p = benchcli.Parser(description=__doc__, formatter_class=benchcli.Formatter)
    p.add_argument("--build", metavar="DIR", default=os.path.join("build", "release"),
                   help="the g++ build folder holding loadsum and bench/")
    p.add_argument("--clang", metavar="DIR", default=os.path.join("build", "clang"),
                   help="a clang++ build folder, for the clang++ row")
    p.add_argument("--pairs", metavar="N", type=benchcli.count, default=15,
                   help="pairs for each pair-ratio row")
    p.add_argument("--cost-runs", metavar="N", type=benchcli.count, default=1001,
                   help="runs of the cost model for the late/early row")
    p.add_argument("--cpus", metavar="LIST", type=benchcli.cpu_list, default=None,
                   help="pin every run to these CPUs (default: the CPUs this script may use)")
    benchcli.add_bind_args(p)
    args = p.parse_args()
    benchcli.check_build(p, args.build)
    args.cpus = args.cpus or frozenset(os.sched_getaffinity(0))
    return args


def compare(args, teams, variants, loadsum=None):
    """{(team, variant): [per-pair ratio]} from one compare.py run."""
    with tempfile.TemporaryDirectory(prefix="loadsum-remeasure-") as tmp:
        table = os.path.join(tmp, "pairs.csv")
        argv = [sys.executable, COMPARE, "--build", args.build, "--pairs", str(args.pairs),
                "--teams", ",".join(map(str, teams)), "--variants", variants,
                "--cpus", benchcli.format_cpus(args.cpus), "--csv", table]
        argv += ["--loadsum", loadsum] if loadsum else []
        argv += ["--unbound"] if args.unbound else []
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            raise benchcli.Failure(benchcli.first_line(done.stderr) or "compare.py failed")
        ratios = {}
        with open(table, newline="") as f:
            for row in csv.reader(f):
                if row[0] != "team":
                    ratios.setdefault((int(row[0]), row[1]), []).append(
                        float(row[4]) / float(row[5]))
    return ratios


def parts_program(build, folder):
    """A program that runs the sweep-only and the accumulate-only variants back
    to back and prints what the latter prints: loadsum's two parts."""
    path = os.path.join(folder, "parts")
    sweep, acc = (benchcli.check_program(n, os.path.join(build, "bench", n))
                  for n in ("loadsum_sweep_only", "loadsum_accumulate_only"))
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\n'{sweep}' >/dev/null && exec '{acc}'\n")
    os.chmod(path, 0o755)
    return path


def late_early(args):
    program = benchcli.check_program(
        "cost model", os.path.join(args.build, "bench", "loadsum_cost_model"))
    cpu = max(args.cpus)
    done = subprocess.run([program, "--runs", str(args.cost_runs), "--late-early"],
                          capture_output=True, text=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    if done.returncode != 0:
        raise benchcli.Failure(f"{program} {benchcli.describe_exit(done.returncode)}")
    d = json.loads(done.stdout)
    return (d["late_over_early"], d["late_over_early_q1"], d["late_over_early_q3"],
            f"predicted by S and alpha: {d['predicted_late_over_early']:.3f}")


def spread(ratios):
    q1, q3 = benchcli.quartiles(ratios)
    return statistics.median(ratios), q1, q3, f"{len(ratios)} pairs"


def measure(args):
    """{key: (median, q1, q3, note)} for every claim that could be measured."""
    b = lambda *p: os.path.join(args.build, *p)  # noqa: E731
    found = {}
    with tempfile.TemporaryDirectory(prefix="loadsum-remeasure-") as tmp:
        r = compare(args, [1], f"parts={parts_program(args.build, tmp)}")
        found["parts"] = spread(r[(1, "parts")])
    r = compare(args, [1], f"logf-only={b('bench', 'loadsum_logf_only')}",
                loadsum=b("bench", "loadsum_sweep_only"))
    found["logf"] = spread(r[(1, "logf-only")])
    teams = [1, 2] if len(args.cpus) >= 2 else [1]
    r = compare(args, teams, "port,itself,ompt")
    for team in teams:
        found[f"port{team}"] = spread(r[(team, "port")])
        found[f"ompt{team}"] = spread(r[(team, "ompt")])
    if 2 in teams:
        found["itself2"] = spread(r[(2, "itself")])
    clang = os.path.join(args.clang, "loadsum")
    if os.access(clang, os.X_OK):
        r = compare(args, [1], f"gcc={b('loadsum')}", loadsum=clang)
        found["clang"] = spread(r[(1, "gcc")])
    found["late"] = late_early(args)
    return found


def holds(doc, measured):
    (d, dq1, dq3), (m, mq1, mq3) = doc, measured
    return dq1 <= m <= dq3 or mq1 <= d <= mq3


def main():
    args = parse_args()
    cpus = benchcli.format_cpus(args.cpus)
    print(f"CPUs {cpus}, {benchcli.binding_label(not args.unbound)}, {args.pairs} pairs a row",
          flush=True)
    found = measure(args)
    width = max(len(c[1]) for c in CLAIMS)
    print(f"{'claim':<{width}}  {'documented':<20} {'measured':<20} holds?")
    for key, claim, *doc in CLAIMS:
        text = lambda v: f"{v[0]:.3f} ({v[1]:.3f}-{v[2]:.3f})"  # noqa: E731
        if key not in found:
            print(f"{claim:<{width}}  {text(doc):<20} {'not measured':<20} -")
            continue
        m = found[key]
        print(f"{claim:<{width}}  {text(doc):<20} {text(m):<20} "
              f"{'yes' if holds(doc, m[:3]) else 'NO'}  {m[3]}")


if __name__ == "__main__":
    benchcli.main_guard(main)
