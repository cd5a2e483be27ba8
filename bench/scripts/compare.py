#!/usr/bin/env python3
"""Runs loadsum side by side with other programs, in pairs, and prints for each
team size and each program the median of the per-pair time ratios
loadsum / program, with their quartiles to show how noisy the machine was.
The time is wall time, or with --time cpu the CPU time the run used (user and
system, summed over its threads): on a machine busy with other work, a run
waiting for a CPU loses wall time but not CPU time. At teams above 1 the CPU
time includes the runtime's spinning at the join, so read wall time there.

A pair is one run of each; every other pair runs the other program first
(A B, B A, ...), so that neither gains from going first. Both runs of a pair
get the same OMP_NUM_THREADS and, with --cpus, the same CPUs; their threads
are bound, one to each CPU (OMP_PROC_BIND=true OMP_PLACES=threads), unless
--unbound is given, which the output then says. Every run must
exit with status 0 and print its exact line (" 200002912" for loadsum, the
port and any other full program, " 1" for a sweep-only program, whose c is
left as filled); anything else stops the script with one line naming the run.

Programs (--variants), by name or as NAME=PATH:
  sweep-only   <build>/bench/loadsum_sweep_only: the same partition and sweeps,
               no accumulation; what the accumulation costs
  port         <build>/bench/loadsum_port: the straightforward port
  itself       loadsum against itself: how far that ratio strays from 1 is
               the machine's noise
  ompt         loadsum under the OMPT tool (<build>/loadsum-ompt --report FILE,
               into a temporary folder) against loadsum on the runtime the
               launcher gives it, without the tool: what the tool costs. A g++
               build's loadsum runs on libomp under the launcher, so its runs
               on either side get the launcher's LD_LIBRARY_PATH
  NAME=PATH    any other build, e.g. gcc=build/release/loadsum to set a
               clang++ build (--build build/clang) against the g++ one; a
               program whose file name is loadsum_sweep_only or
               loadsum_logf_only must print " 1", any other the loadsum
               line (--loadsum follows the same rule)

Examples:
  bench/scripts/compare.py --build build/release --pairs 40 --teams 1,2 --cpus 0,1
  bench/scripts/compare.py --build build/clang --variants sweep-only,gcc=build/release/loadsum,itself
  bench/scripts/compare.py --loadsum build/release/bench/loadsum_sweep_only \
      --variants logf-only=build/release/bench/loadsum_logf_only --teams 1 --cpus 0

On a shared machine, take 40 pairs or more at teams 1 and 2 (and pin them with
--cpus to idle cores) before reading a difference of a few per cent.
"""
import sys

sys.dont_write_bytecode = True  # no cache of benchcli beside the sources

import csv
import os
import resource
import shlex
import statistics
import subprocess
import tempfile
import time

import benchcli


def parse_args():
    p = benchcli.Parser(description=__doc__, formatter_class=benchcli.Formatter)
    p.add_argument("--build", metavar="DIR", default=os.path.join("build", "release"),
                   help="the CMake build folder holding loadsum and bench/")
    p.add_argument("--loadsum", metavar="PATH", default=None,
                   help="the loadsum binary to measure (default: <build>/loadsum)")
    p.add_argument("--variants", metavar="LIST", default="sweep-only,port",
                   help="comma-separated programs to set loadsum against: sweep-only, port, "
                        "itself, ompt, or NAME=PATH")
    p.add_argument("--teams", metavar="LIST", default="1,2,default",
                   type=lambda s: benchcli.team_list(s, allow_default=True),
                   help=f"comma-separated team sizes (1 ... {benchcli.MAX_TEAM}, set as "
                        "OMP_NUM_THREADS), 'default' to leave it unset")
    p.add_argument("--pairs", metavar="N", type=benchcli.count, default=10,
                   help="pairs per team size and program (fewer than 10 only for a smoke run)")
    p.add_argument("--cpus", metavar="LIST", type=benchcli.cpu_list, default=None,
                   help="pin every run to these CPUs, as taskset takes them: '2,3', '0-3' "
                        "(default: the CPUs this script may use, unpinned)")
    p.add_argument("--time", choices=("wall", "cpu"), default="wall",
                   help="what to compare: wall time, or CPU time (user + system, all "
                        "threads), which other load on the CPUs disturbs less")
    p.add_argument("--csv", metavar="FILE", default=None,
                   help="also write every pair's two times to this CSV file")
    benchcli.add_bind_args(p)
    args = p.parse_args()
    args.parser = p
    return args


def launcher_library_path(launcher, scratch):
    """The LD_LIBRARY_PATH the launcher gives the programs it runs."""
    done = subprocess.run([launcher, "--report", os.path.join(scratch, "env.json"), "env"],
                          capture_output=True, text=True)
    for line in done.stdout.splitlines():
        if line.startswith("LD_LIBRARY_PATH="):
            return line.partition("=")[2]
    benchcli.fail(f"{launcher} env gave no LD_LIBRARY_PATH ({benchcli.first_line(done.stderr)})")


def programs(args, scratch):
    """loadsum's path and {name: (command, expected line, loadsum's environment)}
    for the variants: loadsum runs in the variant's pairs with that environment
    added, so that it is set against the variant on the same runtime."""
    p = args.parser
    names = [item.strip() for item in args.variants.split(",")]
    if not args.loadsum or any("=" not in n for n in names):
        benchcli.check_build(p, args.build)
    loadsum = args.loadsum or os.path.join(args.build, "loadsum")
    benchcli.check_program("--loadsum", loadsum)
    known = {
        "sweep-only": os.path.join(args.build, "bench", "loadsum_sweep_only"),
        "port": os.path.join(args.build, "bench", "loadsum_port"),
        "itself": loadsum,
        "ompt": os.path.join(args.build, "loadsum-ompt"),
    }
    variants = {}
    for item in names:
        name, sep, path = item.partition("=")
        if sep:
            if not name or not path:
                p.error(f"--variants: {item!r} is not NAME=PATH")
            if name in known:
                p.error(f"--variants: {name!r} names a built-in variant; choose another name")
        elif name in known:
            path = known[name]
        else:
            p.error(f"--variants: unknown variant {item!r} (sweep-only, port, itself, "
                    "ompt or NAME=PATH)")
        if name in variants:
            p.error(f"--variants: {name!r} given twice")
        benchcli.check_program(f"variant {name}", path)
        # The tool's launcher runs loadsum, its report into the scratch folder.
        argv = [path, "--report", os.path.join(scratch, "report.json"), loadsum] \
            if name == "ompt" else [path]
        runtime = {"LD_LIBRARY_PATH": launcher_library_path(path, scratch)} \
            if name == "ompt" else {}
        variants[name] = (argv, expected_line(path), runtime)
    return loadsum, variants


def expected_line(path):
    """What a program prints: " 1" for those that leave c as filled."""
    if os.path.basename(path) in ("loadsum_sweep_only", "loadsum_logf_only"):
        return benchcli.SWEEP_ONLY_LINE
    return benchcli.RESULT_LINE


def run(label, command, expected, team, cpus, clock, bind, added=None):
    """Wall or CPU time of one run, after checking its exit status and output;
    added: variables for its environment."""
    binary = command[0]
    preexec = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    start = time.perf_counter()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    try:
        proc = subprocess.run(command, env=dict(benchcli.team_env(team, bind), **(added or {})),
                              capture_output=True,
                              text=True, preexec_fn=preexec)
    except (OSError, subprocess.SubprocessError) as e:
        benchcli.fail(f"{label} ({binary}) at team {team} did not start: {e}")
    elapsed = time.perf_counter() - start
    if clock == "cpu":  # this child's user and system time: runs are one at a time
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        elapsed = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if proc.returncode != 0:
        why = benchcli.first_line(proc.stderr)
        benchcli.fail(f"{label} ({binary}) at team {team} {benchcli.describe_exit(proc.returncode)}"
                      + (f": {why}" if why else ""))
    if proc.stdout != expected:
        benchcli.fail(f"{label} ({binary}) at team {team} printed {proc.stdout[:60]!r}, "
                      f"not {expected!r}")
    return elapsed


def main():
    args = parse_args()
    with tempfile.TemporaryDirectory(prefix="loadsum-compare-") as scratch:
        loadsum, variants = programs(args, scratch)
        compare(args, loadsum, variants)


def compare(args, loadsum, variants):
    if args.pairs < 10:
        print(f"{benchcli.PROG}: warning: {args.pairs} pair(s) are too few to read a difference "
              "of a few per cent; take 10 or more", file=sys.stderr)
    cpus = args.cpus
    cores = len(cpus) if cpus else benchcli.usable_cores()
    pinned = f"pinned to CPUs {benchcli.format_cpus(cpus)}" if cpus else "unpinned"
    bind = not args.unbound
    progress = sys.stderr.isatty()

    print(f"loadsum: {loadsum}")
    for name, (command, _, runtime) in variants.items():
        print(f"{name}: {shlex.join(command)}")
        if runtime:
            added = " ".join(f"{k}={shlex.quote(v)}" for k, v in runtime.items())
            print(f"{name}'s loadsum: {added} {shlex.quote(loadsum)}")
    print(f"cores: {cores} ({pinned}, {benchcli.binding_label(bind)}), pairs: {args.pairs}, "
          f"{args.time} time")
    width = max(11, *(len(n) for n in variants))
    print(f"{'team':>8} {'variant':>{width}} {'loadsum s':>10} {'variant s':>10} "
          f"{'ratio':>7} {'quartiles':>13}", flush=True)
    pairs = []
    mine_line = expected_line(loadsum)
    for team in args.teams:
        for name, (command, expected, runtime) in variants.items():
            ratios, mine, theirs = [], [], []
            for k in range(args.pairs):
                if progress:
                    print(f"\rteam {team}, {name}: pair {k + 1}/{args.pairs}   ", end="",
                          file=sys.stderr, flush=True)
                # Every other pair runs the variant first.
                if k % 2:
                    tb = run(name, command, expected, team, cpus, args.time, bind)
                ta = run("loadsum", [loadsum], mine_line, team, cpus, args.time, bind, runtime)
                if not k % 2:
                    tb = run(name, command, expected, team, cpus, args.time, bind)
                ratios.append(ta / tb)
                mine.append(ta)
                theirs.append(tb)
                pairs.append((team, name, k + 1, "variant" if k % 2 else "loadsum", ta, tb))
            if progress:
                print("\r\033[K", end="", file=sys.stderr, flush=True)
            q1, q3 = benchcli.quartiles(ratios)
            print(f"{team:>8} {name:>{width}} {statistics.median(mine):10.3f} "
                  f"{statistics.median(theirs):10.3f} {statistics.median(ratios):7.3f} "
                  f"{q1:6.3f}-{q3:.3f}", flush=True)
    if args.csv:
        with benchcli.replaced_atomically(args.csv, newline="") as f:
            w = csv.writer(f)
            w.writerow(["team", "variant", "pair", "first", f"loadsum_{args.time}_s",
                        f"variant_{args.time}_s"])
            w.writerows(pairs)
        print(f"wrote {args.csv}")

if __name__ == "__main__":
    benchcli.main_guard(main)
