#!/usr/bin/env python3
"""Bad invocations of compare.py, scaling.py, busy.py and model.py: each must exit
with status 2 and one line on stderr that names the problem, print nothing on
stdout and never end in a traceback. Then each script's smallest real run through a build
folder and an output folder whose paths hold a blank and a quote, and an
interrupted scaling.py, which must leave the old files or the new ones, and
--replot, which must draw a run's pictures again alike from its files, with
neither the build nor hyperfine, and the committed pictures from the committed
data.
Runs against the build folder in LOADSUM_BUILD (default: build/release);
nothing here runs loadsum for long, and nothing is written outside a
temporary folder.
"""
import contextlib
import glob
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMMITTED = os.path.join(os.path.dirname(os.path.dirname(SCRIPTS)), "docs", "scaling")
BUILD = os.path.abspath(os.environ.get("LOADSUM_BUILD", os.path.join("build", "release")))


def script_env(path=None):
    env = dict(os.environ)
    # A script that does not turn the bytecode cache off itself writes none either.
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if path is not None:
        env["PATH"] = path
    return env


def run(script, args, path=None, cwd=None):
    return subprocess.run([sys.executable, os.path.join(SCRIPTS, script), *args],
                          env=script_env(path), cwd=cwd, capture_output=True, text=True,
                          timeout=240)


def stub(folder, name):
    """An executable that does nothing, standing in for a tool that must not run."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexit 3\n")
    os.chmod(path, stat.S_IRWXU)
    return path


class BadInvocations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        t = cls.tmp.name
        cls.empty_build = os.path.join(t, "empty-build")
        os.mkdir(cls.empty_build)
        cls.plain_file = os.path.join(t, "plain")
        with open(cls.plain_file, "w") as f:
            f.write("not a program\n")
        # Tools found on PATH: both stubs, only hyperfine, none.
        cls.tools = os.path.join(t, "tools")
        cls.hyperfine_only = os.path.join(t, "hyperfine-only")
        cls.no_tools = os.path.join(t, "no-tools")
        for folder in (cls.tools, cls.hyperfine_only, cls.no_tools):
            os.mkdir(folder)
        stub(cls.tools, "hyperfine")
        stub(cls.tools, "gnuplot")
        stub(cls.hyperfine_only, "hyperfine")
        # An earlier run's files for --replot, each spoilt in one way.
        cls.runs = os.path.join(t, "runs")
        os.mkdir(cls.runs)
        with open(os.path.join(COMMITTED, "scaling.csv")) as f:
            table = f.read().splitlines()
        cls.no_speedup = os.path.join(cls.runs, "no-speedup")
        cls.teams_unsorted = os.path.join(cls.runs, "teams-unsorted")
        for folder, lines in ((cls.no_speedup, [",".join(x.split(",")[:7]) for x in table]),
                              (cls.teams_unsorted, [table[0], table[1], table[3], table[2]])):
            os.mkdir(folder)
            with open(os.path.join(folder, "scaling.csv"), "w") as f:
                f.write("\n".join(lines) + "\n")
        cls.busy_mixed = os.path.join(cls.runs, "busy-mixed")
        os.mkdir(cls.busy_mixed)
        shutil.copy(os.path.join(COMMITTED, "busy_2.csv"), os.path.join(cls.busy_mixed, "busy_3.csv"))
        shutil.copy(os.path.join(COMMITTED, "busy_3.json"), cls.busy_mixed)
        cls.model_mixed = os.path.join(cls.runs, "model-mixed")
        os.mkdir(cls.model_mixed)
        shutil.copy(os.path.join(COMMITTED, "model_3.csv"), cls.model_mixed)
        shutil.copy(os.path.join(COMMITTED, "model_2.json"),
                    os.path.join(cls.model_mixed, "model_3.json"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_one_line(self, script, args, names, path=None, stdout_empty=True):
        proc = run(script, args, path)
        lines = proc.stderr.splitlines()
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertNotIn("Traceback", proc.stderr)
        self.assertEqual(len(lines), 1, proc.stderr)
        self.assertIn(names, lines[0])
        self.assertTrue(lines[0].startswith(script + ":"), lines[0])
        if stdout_empty:
            self.assertEqual(proc.stdout, "")
        return proc

    def test_compare(self):
        missing = os.path.join(self.tmp.name, "missing")
        cases = [
            (["--teams", "abc"], "'abc' is not a whole number"),
            (["--teams", "0"], "'0': must be 1 or more"),
            (["--teams", "-3"], "'-3': must be 1 or more"),
            (["--teams", "4097"], "must be at most 4096"),
            (["--teams", "1,,2"], "'' is not a whole number"),
            (["--teams", "2,2"], "given twice"),
            (["--pairs", "0"], "'0': must be 1 or more"),
            (["--pairs", "-1"], "must be 1 or more"),
            (["--pairs", "ten"], "'ten' is not a whole number"),
            (["--cpus", "abc"], "'abc' is not a CPU"),
            (["--cpus", "5-2"], "'5-2' is not a CPU"),
            (["--cpus", "100000"], "CPU 100000 is not one this process may use"),
            (["--frobnicate"], "unrecognized arguments"),
            (["--time", "gpu"], "invalid choice: 'gpu'"),
            (["--build", missing], "--build"),
            (["--build", self.empty_build], "does not exist"),
            (["--build", BUILD, "--loadsum", missing], "--loadsum"),
            (["--build", BUILD, "--loadsum", self.plain_file], "not executable"),
            (["--build", BUILD, "--variants", "nosuch"], "unknown variant 'nosuch'"),
            (["--build", BUILD, "--variants", f"x={missing}"], "variant x"),
            (["--build", BUILD, "--variants", "=/bin/true"], "is not NAME=PATH"),
            (["--build", BUILD, "--variants", "port=/bin/true"], "built-in variant"),
            (["--build", BUILD, "--variants", "itself,itself"], "given twice"),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                self.check_one_line("compare.py", args, names)

    def test_compare_wrong_runs(self):
        # Programs that run but fail or print the wrong line stop the script at
        # their first run, under their own label.
        cases = [
            (["--loadsum", "/bin/true", "--variants", "itself"], "loadsum (/bin/true) at team 8 "
             "printed ''"),
            (["--variants", "broken=/bin/false"], "broken (/bin/false) at team 8 exited with "
             "status 1"),
            (["--variants", f"echo={self.write_echo(' 200002913')}"], "printed ' 200002913\\n'"),
            # Named loadsum, the sweep-only program must print loadsum's line.
            (["--loadsum", self.renamed_sweep_only(), "--variants", "port"],
             "sweep/loadsum) at team 8 printed ' 1\\n', not ' 200002912\\n'"),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                self.check_one_line("compare.py", ["--build", BUILD, "--teams", "8", *args],
                                    names, stdout_empty=False)

    def renamed_sweep_only(self):
        """The sweep-only program under loadsum's name."""
        path = os.path.join(self.tmp.name, "sweep", "loadsum")
        if not os.path.exists(path):
            os.mkdir(os.path.dirname(path))
            os.symlink(os.path.join(BUILD, "bench", "loadsum_sweep_only"), path)
        return path

    def write_echo(self, *lines):
        """A program that prints these lines."""
        path = os.path.join(self.tmp.name, f"echo-{len(lines)}-{lines[0].strip()}")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n'" + "".join(f" '{x}'" for x in lines) + "\n")
        os.chmod(path, stat.S_IRWXU)
        return path

    def test_scaling(self):
        missing = os.path.join(self.tmp.name, "missing")
        under_file = os.path.join(self.plain_file, "out")
        cases = [
            (["--teams", "abc"], "'abc' is not a whole number", self.tools),
            (["--teams", "0"], "'0': must be 1 or more", self.tools),
            (["--teams", "-3"], "'-3': must be 1 or more", self.tools),
            (["--teams", "5000"], "must be at most 4096", self.tools),
            (["--runs", "0"], "'0': must be 1 or more", self.tools),
            (["--runs", "x"], "'x' is not a whole number", self.tools),
            (["--add-cost", "-1"], "must be a number 0 or more", self.tools),
            (["--add-cost", "nan"], "must be a number 0 or more", self.tools),
            (["--add-cost", "cheap"], "is not 'measure', 'none' or a number", self.tools),
            (["--reps", "5"], "unrecognized arguments", self.tools),
            (["--build", missing], "--build", self.tools),
            (["--build", self.empty_build], "does not exist", self.tools),
            (["--build", BUILD, "--loadsum", missing], "--loadsum", self.tools),
            (["--build", BUILD, "--loadsum", self.plain_file], "not executable", self.tools),
            (["--build", BUILD, "--out", under_file], "--out: cannot make", self.tools),
            (["--build", BUILD], "install Debian's hyperfine", self.no_tools),
            (["--build", BUILD], "install Debian's gnuplot-nox", self.hyperfine_only),
            # Without a plot gnuplot is not needed: the next problem is named.
            (["--build", BUILD, "--no-plot", "--out", under_file], "--out: cannot make",
             self.hyperfine_only),
            (["--replot", "--no-plot"], "--no-plot: not allowed with argument --replot", self.tools),
            (["--replot", "--out", self.empty_build], "scaling.csv: No such file", self.tools),
            (["--replot", "--out", self.no_speedup], "is not a scaling table: no column 'speedup'",
             self.tools),
            (["--replot", "--out", self.teams_unsorted], "teams are not 1 and more, ascending",
             self.tools),
            # Replotting runs nothing but gnuplot.
            (["--replot", "--out", COMMITTED], "install Debian's gnuplot-nox",
             self.hyperfine_only),
        ]
        for args, names, path in cases:
            with self.subTest(args=args, path=os.path.basename(path)):
                self.check_one_line("scaling.py", args, names, path)

    def test_busy(self):
        cases = [
            (["--teams", "0"], "'0': must be 1 or more", None),
            (["--teams", "4097"], "must be at most 4096", None),
            (["--reps", "0"], "'0': must be 1 or more", None),
            (["--replot", "--no-plot"], "--no-plot: not allowed with argument --replot", None),
            (["--replot", "--out", self.empty_build], "no busy_T.csv in", self.tools),
            (["--replot", "--out", COMMITTED, "--teams", "5"], "busy_5.csv: No such file",
             self.tools),
            (["--replot", "--out", self.busy_mixed], "are not a run of team 3", self.tools),
            (["--replot", "--out", COMMITTED], "install Debian's gnuplot-nox",
             self.hyperfine_only),
        ]
        for args, names, path in cases + self.shared_cases():
            with self.subTest(args=args):
                self.check_one_line("busy.py", args, names, path)

    def shared_cases(self):
        """Bad invocations that busy.py and model.py reject alike."""
        cases = [
            (["--teams", "abc"], "'abc' is not a whole number", None),
            (["--build", os.path.join(self.tmp.name, "missing")], "--build", None),
            (["--build", self.empty_build], "loadsum-ompt is missing", None),
            (["--cost", "fast"], "neither 'measure' nor S,ALPHA", None),
            (["--cost", "1e-5"], "neither 'measure' nor S,ALPHA", None),
            (["--cost", "0,0"], "not both 0", None),
            (["--cost=-1,1e-9"], "0 or more", None),
            (["--cost", "inf,1e-9"], "finite", None),
            (["--cost-runs", "0"], "'0': must be 1 or more", None),
            (["--cpus", "5-2"], "'5-2' is not a CPU", None),
        ]
        if os.access(os.path.join(BUILD, "loadsum-ompt"), os.X_OK):
            cases.append((["--build", BUILD], "install Debian's gnuplot-nox", self.no_tools))
            # The cost model program, measured before any run, is missing.
            cases.append((["--build", self.fake_build(), "--no-plot"],
                          "loadsum_cost_model does not exist", None))
        return cases

    def fake_build(self):
        """A build folder with the tool and the programs but no cost model."""
        fake = os.path.join(self.tmp.name, "no-cost-model")
        if not os.path.isdir(fake):
            os.makedirs(os.path.join(fake, "bench"))
            for rel in ("loadsum-ompt", "loadsum", "bench/loadsum_port"):
                os.symlink(os.path.join(BUILD, rel), os.path.join(fake, rel))
        return fake

    def test_model(self):
        cases = [
            (["--runs", "0"], "'0': must be 1 or more", None),
            (["--program", "nosuch"], "invalid choice: 'nosuch'", None),
            (["--replot", "--no-plot"], "--no-plot: not allowed with argument --replot", None),
            (["--replot", "--out", self.empty_build], "no model_T.csv in", self.tools),
            (["--replot", "--out", COMMITTED, "--teams", "5"], "model_5.json: No such file",
             self.tools),
            (["--replot", "--out", self.model_mixed], "is not a run of team 3", self.tools),
            (["--replot", "--out", COMMITTED], "install Debian's gnuplot-nox",
             self.hyperfine_only),
        ]
        for args, names, path in cases + self.shared_cases():
            with self.subTest(args=args):
                self.check_one_line("model.py", args, names, path)

    def test_remeasure(self):
        cases = [
            (["--pairs", "0"], "'0': must be 1 or more"),
            (["--cost-runs", "x"], "'x' is not a whole number"),
            (["--cpus", "100000"], "CPU 100000 is not one this process may use"),
            (["--build", os.path.join(self.tmp.name, "missing")], "--build"),
            (["--build", self.empty_build], "does not exist"),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                self.check_one_line("remeasure.py", args, names, stdout_empty=False)

    @unittest.skipUnless(os.path.isfile("/usr/bin/hyperfine"), "needs hyperfine")
    def test_scaling_wrong_runs(self):
        # Under hyperfine, a failing run and a wrong line are both caught.
        cases = [
            ("/bin/false", "failed: Error: Command terminated with non-zero exit code"),
            (f"{BUILD}/bench/loadsum_sweep_only", "printed 1 line(s), ' 1\\n'"),
            (self.write_echo(" 200002912", " 200002912"), "printed 2 line(s)"),
        ]
        for loadsum, names in cases:
            with self.subTest(loadsum=loadsum):
                proc = run("scaling.py", ["--loadsum", loadsum, "--teams", "1", "--runs", "1",
                                          "--add-cost", "none", "--no-plot", "--out",
                                          os.path.join(self.tmp.name, "out")])
                self.assertEqual(proc.returncode, 2)
                self.assertNotIn("Traceback", proc.stderr)
                self.assertIn(names, proc.stderr.splitlines()[-1])


class Help(unittest.TestCase):
    """Every script answers --help and -h with its usage on stdout and status 0,
    and every file its help names by path is one there is: a source file of
    the tree, or a file of the presets' layout (build/release/...) that this
    build holds."""

    NAMES = ("compare.py", "scaling.py", "busy.py", "model.py", "remeasure.py")

    def test_usage_and_paths(self):
        root = os.path.dirname(os.path.dirname(SCRIPTS))
        with open(os.path.join(root, "CMakePresets.json")) as f:
            presets = {p["name"] for p in json.load(f)["configurePresets"]}
        for script in self.NAMES:
            for flag in ("--help", "-h"):
                with self.subTest(script=script, flag=flag):
                    proc = run(script, [flag])
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertTrue(proc.stdout.startswith(f"usage: {script}"), proc.stdout)
                    self.assertEqual(proc.stderr, "")
            text = run(script, ["--help"]).stdout
            for path in sorted(set(re.findall(r"(?<![\w/<])((?:bench|build)/[\w./-]*\w)", text))):
                with self.subTest(script=script, path=path):
                    first, _, rest = path.partition("/")
                    preset, _, inside = rest.partition("/")
                    if first == "bench":
                        found = os.path.exists(os.path.join(root, path))
                    elif inside:  # a file of a build: of this one, which is release's kind
                        found = preset == "release" and os.path.exists(os.path.join(BUILD, inside))
                    else:  # a build folder: a preset's
                        found = preset in presets
                    self.assertTrue(found,
                                    f"{script} --help names {path}, which is no file of the "
                                    f"tree or of the presets' layout")


def files_under(folder):
    """Every file and link under folder, relative to it."""
    found = []
    for root, dirs, files in os.walk(folder):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            found.append(os.path.relpath(os.path.join(root, name), folder))
    return sorted(found)


HAVE_GNUPLOT = shutil.which("gnuplot") is not None


class AwkwardPaths(unittest.TestCase):
    """The real runs, through a link to the build folder named b uild'x" and
    into an output folder o ut'x": every path a script hands to another program
    must arrive whole, and nothing may be written anywhere but the output folder
    (the working folder, the link's folder and the sources stay as they were)."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        t = self.tmp.name
        self.build = os.path.join(t, "b uild'x\"")
        os.symlink(BUILD, self.build)
        self.out = os.path.join(t, "o ut'x\"")
        self.cwd = os.path.join(t, "cwd")
        os.mkdir(self.cwd)
        self.sources = files_under(SCRIPTS)

    def real_run(self, script, args, wrote):
        proc = run(script, ["--build", self.build, *args], cwd=self.cwd)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(files_under(self.cwd), [])
        made = [os.path.basename(self.build), "cwd"] + ([os.path.basename(self.out)] if wrote else [])
        self.assertEqual(sorted(os.listdir(self.tmp.name)), sorted(made))
        self.assertEqual(files_under(SCRIPTS), self.sources)
        if wrote:
            self.assertEqual(files_under(self.out), sorted(wrote))
            for name in wrote:
                self.assertGreater(os.path.getsize(os.path.join(self.out, name)), 0, name)
                if "/" not in name:  # the reports are named, hyperfine's exports not
                    self.assertIn(f"wrote {os.path.join(self.out, name)}", proc.stdout)
        return proc

    def test_compare(self):
        proc = self.real_run("compare.py", ["--pairs", "1", "--teams", "2",
                                            "--variants", f"sweep-only,port,itself,other={self.build}/loadsum"], [])
        self.assertRegex(proc.stdout, r"\n +2 +other +[0-9.]+ +[0-9.]+ +[0-9.]+")

    def replot_alike(self, script, pictures):
        """--replot, with no build folder and gnuplot alone on PATH, draws the
        run's pictures again byte for byte and writes nothing else."""
        if not HAVE_GNUPLOT:
            return
        drawn = {}
        for name in pictures:
            with open(os.path.join(self.out, name), "rb") as f:
                drawn[name] = f.read()
            os.unlink(os.path.join(self.out, name))
        files = files_under(self.out)
        tools = os.path.join(self.tmp.name, "gnuplot-only")
        os.mkdir(tools)
        os.symlink(shutil.which("gnuplot"), os.path.join(tools, "gnuplot"))
        proc = run(script, ["--replot", "--build", os.path.join(self.tmp.name, "no-build"),
                            "--out", self.out], path=tools, cwd=self.cwd)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(files_under(self.out), sorted(files + pictures))
        self.assertEqual(files_under(self.cwd), [])
        for name in pictures:
            with open(os.path.join(self.out, name), "rb") as f:
                self.assertTrue(f.read() == drawn[name], f"{name} drawn otherwise")
            self.assertIn(f"wrote {os.path.join(self.out, name)}", proc.stdout)

    @unittest.skipUnless(shutil.which("hyperfine"), "needs hyperfine")
    def test_scaling(self):
        plot = ["scaling.png"] if HAVE_GNUPLOT else []
        self.real_run("scaling.py", ["--teams", "1,2", "--runs", "1", "--out", self.out]
                      + ([] if HAVE_GNUPLOT else ["--no-plot"]),
                      ["scaling.csv", *plot, "hyperfine/loadsum_team_1.json",
                       "hyperfine/loadsum_team_2.json",
                       "hyperfine/loadsum_port_team_1.json",
                       "hyperfine/loadsum_sweep_only_team_1.json"])
        self.replot_alike("scaling.py", plot)

    @unittest.skipUnless(os.access(os.path.join(BUILD, "loadsum-ompt"), os.X_OK),
                         "needs the OMPT tool")
    def test_busy(self):
        plot = ["busy_1.png", "timeline_1.png"] if HAVE_GNUPLOT else []
        self.real_run("busy.py", ["--teams", "1,2", "--reps", "1", "--cost-runs", "3",
                                  "--out", self.out]
                      + ([] if HAVE_GNUPLOT else ["--no-plot"]),
                      ["busy_1.csv", "busy_1.json", "trace_1.json", *plot,
                       "busy_2.csv", "busy_2.json", "trace_2.json",
                       *[name.replace("1", "2") for name in plot]])
        self.replot_alike("busy.py", plot + [name.replace("1", "2") for name in plot])

    @staticmethod
    def reap(proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()

    def remove_runtime_files(self):
        """LLVM's libomp registers every process in a file under /dev/shm named
        after its pid, which a process killed by a signal leaves behind; at the
        end of the test, such files of processes that began and ended during it
        are removed."""
        def registered():
            return set(glob.glob("/dev/shm/__KMP_REGISTERED_LIB_*"))
        before = registered()

        def ended(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rpartition(")")[2].split()[0] == "Z"
            except FileNotFoundError:
                return True

        def remove():
            for path in registered() - before:
                pid = os.path.basename(path).split("_")[5]
                if pid.isdigit() and ended(pid):
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(path)
        self.addCleanup(remove)

    @unittest.skipUnless(shutil.which("hyperfine"), "needs hyperfine")
    def test_scaling_interrupted(self):
        # An earlier report in the output folder; the run is interrupted (as by
        # Ctrl-C, the whole process group) while hyperfine writes its export.
        exports = os.path.join(self.out, "hyperfine")
        os.makedirs(exports)
        old = {"scaling.csv": "old table\n", "hyperfine/loadsum_team_1.json": "{}\n"}
        for name, text in old.items():
            with open(os.path.join(self.out, name), "w") as f:
                f.write(text)
        self.remove_runtime_files()
        proc = subprocess.Popen([sys.executable, os.path.join(SCRIPTS, "scaling.py"), "--build",
                                 self.build, "--teams", "1", "--runs", "5", "--add-cost", "none",
                                 "--no-plot", "--out", self.out], env=script_env(), cwd=self.cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        self.addCleanup(self.reap, proc)
        deadline = time.monotonic() + 60
        while not glob.glob(os.path.join(glob.escape(exports), ".loadsum_team_1.json.*")):
            self.assertLess(time.monotonic(), deadline, "hyperfine's export never started")
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            time.sleep(0.02)
        time.sleep(0.5)  # into the runs
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=60)
        self.assertNotEqual(proc.returncode, 0, err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(files_under(self.out), sorted(old))
        for name, text in old.items():
            with open(os.path.join(self.out, name)) as f:
                self.assertEqual(f.read(), text, name)
        # The same run, not interrupted, replaces both with complete files.
        self.real_run("scaling.py", ["--teams", "1", "--runs", "1", "--add-cost", "none",
                                     "--no-plot", "--out", self.out], list(old))
        with open(os.path.join(self.out, "hyperfine", "loadsum_team_1.json")) as f:
            self.assertEqual(len(json.load(f)["results"][0]["times"]), 1)


@unittest.skipUnless(HAVE_GNUPLOT, "needs gnuplot")
class CommittedPictures(unittest.TestCase):
    """Every picture in docs/scaling is drawn again, byte for byte, from the
    data beside it by its script's --replot, with nothing but gnuplot."""

    DRAWS = (("scaling.py", r"scaling\.png"), ("busy.py", r"(busy|timeline)_\d+\.png"),
             ("model.py", r"model_\d+\.png"))

    def test_replot(self):
        committed = {}
        for name in (n for n in os.listdir(COMMITTED) if n.endswith(".png")):
            with open(os.path.join(COMMITTED, name), "rb") as f:
                committed[name] = f.read()
        drawn_by = {script: sorted(n for n in committed if re.fullmatch(pattern, n))
                    for script, pattern in self.DRAWS}
        self.assertEqual(sorted(sum(drawn_by.values(), [])), sorted(committed))
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "scaling")
            shutil.copytree(COMMITTED, out)
            for name in committed:
                os.unlink(os.path.join(out, name))
            files = files_under(out)
            for script, drawn in drawn_by.items():
                with self.subTest(script=script):
                    self.assertTrue(drawn)
                    proc = run(script, ["--replot", "--out", out], cwd=tmp)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    files = sorted(files + drawn)
                    self.assertEqual(files_under(out), files)
                    for name in drawn:
                        with open(os.path.join(out, name), "rb") as f:
                            self.assertTrue(f.read() == committed[name],
                                            f"{name} drawn otherwise than committed")


if __name__ == "__main__":
    unittest.main()
