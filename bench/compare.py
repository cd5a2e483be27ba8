#!/usr/bin/env python3
"""Runs the built loadsum side by side with the sweep-only variant and with the
straightforward port, in pairs (A B B A ...), and prints for each team size the
median of the per-pair wall-time ratios loadsum / variant, with their quartiles
to show how noisy the machine was.

    bench/compare.py [--build build] [--pairs 10] [--teams 1,2,default]
                     [--variants sweep-only,port,itself]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def run(binary, team):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if team != "default":
        env["OMP_NUM_THREADS"] = team
    start = time.perf_counter()
    out = subprocess.run([binary], env=env, capture_output=True, text=True, check=True).stdout
    return time.perf_counter() - start, out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build", help="the CMake build folder")
    p.add_argument("--pairs", type=int, default=10, help="pairs per comparison (at least 10)")
    p.add_argument("--teams", default="1,2,default", help="team sizes, 'default' for unset")
    p.add_argument("--variants", default="sweep-only,port",
                   help="what to compare with: sweep-only, port, and itself (loadsum against "
                        "itself, which shows the machine's noise)")
    args = p.parse_args()
    if args.pairs < 10:
        p.error("--pairs: at least 10 pairs")

    loadsum = os.path.join(args.build, "loadsum")
    known = {
        "sweep-only": os.path.join(args.build, "bench", "loadsum_sweep_only"),
        "port": os.path.join(args.build, "bench", "loadsum_port"),
        "itself": loadsum,
    }
    variants = {}
    for name in args.variants.split(","):
        if name not in known:
            p.error(f"--variants: unknown variant {name!r}")
        variants[name] = known[name]
    print(f"cores: {os.cpu_count()}, pairs: {args.pairs}")
    print(f"{'team':>8} {'variant':>11} {'loadsum s':>10} {'variant s':>10} {'ratio':>7} {'quartiles':>13}")
    for team in args.teams.split(","):
        for name, binary in variants.items():
            ratios, mine, theirs = [], [], []
            for k in range(args.pairs):
                print(f"team {team}, {name}: pair {k + 1}/{args.pairs}", file=sys.stderr)
                # Every other pair runs the variant first, so that neither side
                # gains from going first (a warm cache, a core just freed).
                if k % 2:
                    tb, _ = run(binary, team)
                ta, out = run(loadsum, team)
                if out != " 200002912\n":
                    sys.exit(f"loadsum printed {out!r}")
                if not k % 2:
                    tb, _ = run(binary, team)
                ratios.append(ta / tb)
                mine.append(ta)
                theirs.append(tb)
            q1, _, q3 = statistics.quantiles(ratios, n=4)
            print(f"{team:>8} {name:>11} {statistics.median(mine):10.3f} "
                  f"{statistics.median(theirs):10.3f} {statistics.median(ratios):7.3f} "
                  f"{q1:6.3f}-{q3:.3f}", flush=True)


if __name__ == "__main__":
    main()
