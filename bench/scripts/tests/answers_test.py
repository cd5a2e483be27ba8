"""What the scripts compute and where they write, against known answers: the
scripts' block rule against the program's own (a small C++ program that
prints the program's blocks, in LOADSUM_BLOCKS), compare.py's ratios against
stand-in programs of known cost, scaling.py's output folder when --out is
not given, and how its picture names the add cost of a table it draws again;
the threads' binding each script hands its runs, and remeasure.py's documented
figures against docs/benchmarks.md. Nothing is written outside a temporary
folder.
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, SCRIPTS)
import benchcli  # noqa: E402  (from the scripts' folder)
import remeasure  # noqa: E402
import scaling  # noqa: E402

BENCHMARKS_MD = os.path.join(os.path.dirname(os.path.dirname(SCRIPTS)), "docs", "benchmarks.md")

BLOCKS = os.environ.get("LOADSUM_BLOCKS")


def script_env():
    env = dict(os.environ)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def write_program(folder, name, body):
    """An executable shell script."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, stat.S_IRWXU)
    return path


def printf(line):
    """A shell command that prints line as it is (no quote or % in it)."""
    return "printf '" + line.replace("\n", "\\n") + "'\n"


class BlockRule(unittest.TestCase):
    # Teams where a rule that splits evenly gives other blocks than the
    # program's (3, 7, 147), where every thread has one (1, 2), and where
    # trailing threads are idle (147, 161).
    TEAMS = (1, 2, 3, 6, 7, 147, 161)

    @unittest.skipUnless(BLOCKS, "LOADSUM_BLOCKS names no block printer")
    def test_every_thread_as_the_program(self):
        done = subprocess.run([BLOCKS, *map(str, self.TEAMS)], capture_output=True, text=True,
                              check=True)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), sum(self.TEAMS))
        for line in lines:
            team, t, s, e = map(int, line.split())
            with self.subTest(team=team, thread=t):
                self.assertEqual(benchcli.block_of(team, t), (s, e))


class CompareRatio(unittest.TestCase):
    """compare.py prints loadsum's time over the variant's: set against
    stand-ins that take three times and once a known time, the ratio must be
    about 3, and each median the stand-in's own."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def stand_in(self, name, clock, seconds, line):
        if clock == "wall":  # asleep: the time passes whatever else runs
            work = f"sleep {seconds}\n"
        else:  # on the CPU for that long in all, its start included
            work = (f"{sys.executable} -c 'import time\n"
                    f"while time.process_time() < {seconds}: pass'\n")
        return write_program(self.tmp.name, name, work + printf(line))

    def test_ratio_of_known_costs(self):
        for clock in ("wall", "cpu"):
            with self.subTest(clock=clock):
                slow = self.stand_in(f"slow-{clock}", clock, 0.3, benchcli.RESULT_LINE)
                fast = self.stand_in(f"fast-{clock}", clock, 0.1, benchcli.RESULT_LINE)
                csv_path = os.path.join(self.tmp.name, f"{clock}.csv")
                done = subprocess.run(
                    [sys.executable, os.path.join(SCRIPTS, "compare.py"), "--loadsum", slow,
                     "--variants", f"fast={fast}", "--teams", "1", "--pairs", "2", "--time",
                     clock, "--csv", csv_path], env=script_env(), capture_output=True,
                    text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                row = re.search(r"\n +1 +fast +([0-9.]+) +([0-9.]+) +([0-9.]+) +"
                                r"([0-9.]+)-([0-9.]+)\n", done.stdout)
                self.assertIsNotNone(row, done.stdout)
                mine, theirs, ratio, q1, q3 = map(float, row.groups())
                # Starting a stand-in adds a little to both, which brings the
                # ratio below 3; a ratio the other way up would be about 0.33.
                self.assertGreater(ratio, 2.2)
                self.assertLessEqual(ratio, 3.05)
                self.assertLessEqual(q1, ratio)
                self.assertLessEqual(ratio, q3)
                self.assertGreater(mine, 0.29)
                self.assertLess(theirs, 0.25)
                with open(csv_path) as f:
                    pairs = [line.split(",") for line in f.read().splitlines()[1:]]
                self.assertEqual([p[3] for p in pairs], ["loadsum", "variant"])
                for p in pairs:
                    self.assertGreater(float(p[4]) / float(p[5]), 2.2)


@unittest.skipUnless(shutil.which("hyperfine"), "needs hyperfine")
class ScalingOutput(unittest.TestCase):
    def test_default_folder_is_in_the_build(self):
        # A build folder holding a stand-in loadsum; the script runs in an
        # empty working folder, which must stay empty.
        with tempfile.TemporaryDirectory() as tmp:
            build = os.path.join(tmp, "build")
            cwd = os.path.join(tmp, "cwd")
            os.mkdir(build)
            os.mkdir(cwd)
            write_program(build, "loadsum", printf(benchcli.RESULT_LINE))
            done = subprocess.run(
                [sys.executable, os.path.join(SCRIPTS, "scaling.py"), "--build", build,
                 "--teams", "1", "--runs", "1", "--add-cost", "none", "--no-plot"],
                env=script_env(), cwd=cwd, capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(os.listdir(cwd), [])
            out = os.path.join(build, "reports", "scaling")
            self.assertIn(f"wrote {os.path.join(out, 'scaling.csv')}", done.stdout)
            self.assertEqual(sorted(os.listdir(out)), ["hyperfine", "scaling.csv"])
            self.assertEqual(os.listdir(os.path.join(out, "hyperfine")),
                             ["loadsum_team_1.json"])


class Binding(unittest.TestCase):
    """Every run of compare.py, scaling.py, busy.py and model.py gets bound
    threads, one place per CPU, unless --unbound is given, and then neither
    variable, whatever the caller's environment held: a stand-in prints
    loadsum's line (or the launcher writes its report) only when its
    environment is the one expected."""

    BOUND = '[ "$OMP_PROC_BIND" = true ] && [ "$OMP_PLACES" = threads ]'
    UNBOUND = '[ -z "${OMP_PROC_BIND+set}" ] && [ -z "${OMP_PLACES+set}" ]'

    def test_each_script_each_way(self):
        caller = dict(script_env(), OMP_PROC_BIND="spread", OMP_PLACES="sockets")
        with tempfile.TemporaryDirectory() as tmp:
            cases = [("compare.py", ["--variants", "itself", "--teams", "1,2", "--pairs", "1"])]
            if shutil.which("hyperfine"):
                cases.append(("scaling.py", ["--teams", "1,2", "--runs", "1", "--add-cost",
                                             "none", "--no-plot", "--out",
                                             os.path.join(tmp, "out")]))
            for (script, args), (flags, test) in ((c, b) for c in cases for b in (
                    ([], self.BOUND), (["--unbound"], self.UNBOUND))):
                with self.subTest(script=script, flags=flags):
                    stand_in = write_program(
                        tmp, "loadsum", f"{test} && {printf(benchcli.RESULT_LINE).strip()} "
                        "&& exit 0\necho unexpected environment; exit 1\n")
                    done = subprocess.run(
                        [sys.executable, os.path.join(SCRIPTS, script), "--build", tmp,
                         "--loadsum", stand_in, *flags, *args], env=caller,
                        capture_output=True, text=True, timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn("threads unbound" if flags else "threads bound", done.stdout)

    # A stand-in for the OMPT tool's launcher: it writes a report of a team
    # whose every thread was busy 1 s only when the environment is the one
    # expected (argv: --report FILE [--trace FILE] PROGRAM).
    LAUNCHER = """import json, os, sys
bound = os.environ.get("OMP_PROC_BIND") == "true" and os.environ.get("OMP_PLACES") == "threads"
unbound = "OMP_PROC_BIND" not in os.environ and "OMP_PLACES" not in os.environ
if not (unbound if sys.argv[1] == "unbound" else bound):
    sys.exit("unexpected environment")
args = dict(zip(sys.argv[2:-1:2], sys.argv[3:-1:2]))
team = int(os.environ["OMP_NUM_THREADS"])
threads = [{"index": t, "busy_wall_s": 1.0, "wait_wall_s": 0.0, "busy_cpu_s": 1.0}
           for t in range(team)]
with open(args["--report"], "w") as f:
    json.dump({"runtime": "stand-in", "regions": [{"team": team, "threads": threads}]}, f)
if "--trace" in args:
    with open(args["--trace"], "w") as f:
        json.dump({"traceEvents": []}, f)
print(" 200002912")
"""

    def test_under_the_tool(self):
        caller = dict(script_env(), OMP_PROC_BIND="spread", OMP_PLACES="sockets")
        for script, args, record in (
                ("busy.py", ["--reps", "1"], "busy_2.json"),
                ("model.py", ["--runs", "1"], "model_2.json")):
            for way in ("bound", "unbound"):
                with self.subTest(script=script, way=way), \
                        tempfile.TemporaryDirectory() as tmp:
                    os.mkdir(os.path.join(tmp, "bench"))
                    for rel in ("loadsum", os.path.join("bench", "loadsum_port")):
                        write_program(tmp, rel, "exit 1\n")  # run only by the launcher
                    with open(os.path.join(tmp, "launcher.py"), "w") as f:
                        f.write(self.LAUNCHER)
                    write_program(tmp, "loadsum-ompt",
                                  f'exec {sys.executable} "$(dirname "$0")/launcher.py" '
                                  f'{way} "$@"\n')
                    out = os.path.join(tmp, "out")
                    done = subprocess.run(
                        [sys.executable, os.path.join(SCRIPTS, script), "--build", tmp,
                         "--teams", "2", "--cost", "1e-5,1e-9", "--no-plot", "--out", out,
                         *(["--unbound"] if way == "unbound" else []), *args],
                        env=caller, capture_output=True, text=True, timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(os.path.join(out, record)) as f:
                        self.assertEqual(json.load(f)["binding"], f"threads {way}")


class DocumentedFigures(unittest.TestCase):
    """remeasure.py's documented values are the ones docs/benchmarks.md
    quotes, and a row holds when either median lies within the other's
    quartiles."""

    def test_quoted_in_the_docs(self):
        with open(BENCHMARKS_MD) as f:
            text = f.read()
        for key, _, median, q1, q3 in remeasure.CLAIMS:
            with self.subTest(claim=key):
                self.assertIn(f"{median:.3f} ({q1:.3f}–{q3:.3f})", text)

    def test_holds(self):
        cases = [
            ((1.0, 0.9, 1.1), (1.05, 1.04, 1.06), True),   # measured within documented
            ((1.0, 0.99, 1.01), (1.05, 0.95, 1.2), True),  # documented within measured
            ((1.0, 0.99, 1.01), (1.05, 1.02, 1.2), False),
            ((1.0, 0.99, 1.01), (0.95, 0.90, 0.98), False),
        ]
        for doc, measured, held in cases:
            with self.subTest(doc=doc, measured=measured):
                self.assertEqual(remeasure.holds(doc, measured), held)


class ScalingAddCost(unittest.TestCase):
    """A table's add cost is named measured only when the port's and the
    sweep-only variant's exports beside it give it: port 2.0 s and sweep-only
    1.6 s give 0.4 / 1.6 of a sweep's nmax evaluations over nmax (nmax + 1) / 2
    additions, 0.5 * 20000 / 20001 = 0.49998 evaluations per addition."""

    def exports(self, folder, port, sweep):
        os.makedirs(os.path.join(folder, "hyperfine"))
        for name, times in (("loadsum_port", port), ("loadsum_sweep_only", sweep)):
            with open(os.path.join(folder, "hyperfine", f"{name}_team_1.json"), "w") as f:
                f.write('{"results": [{"times": %s}]}' % times)

    def test_named_by_the_exports(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.assertEqual(scaling.cost_label(tmp, 0.5)[0], "assumed")
            self.exports(tmp, "[1.9, 2.0, 2.4]", "[1.6, 1.5, 1.7]")
            # The table holds four decimals: 0.5000.
            cases = [(0.49998, "measured"), (0.5, "measured"), (0.4999, "assumed"),
                     (0.5001, "assumed"), (0.2468, "assumed")]
            for add_cost, which in cases:
                with self.subTest(add_cost=add_cost):
                    which_now, label = scaling.cost_label(tmp, add_cost)
                    self.assertEqual(which_now, which, label)
            self.assertEqual(scaling.cost_label(tmp, 0.49998)[1],
                             "add cost 0.50 sweep evaluations, measured: port 2.00 s vs "
                             "sweep-only 1.60 s at 1 thread")


if __name__ == "__main__":
    unittest.main()
