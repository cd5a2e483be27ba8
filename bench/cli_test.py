#!/usr/bin/env python3
"""Bad invocations of compare.py, scaling.py and busy.py: each must exit non-zero with
one line on stderr that names the problem, print nothing on stdout and never
end in a traceback. Runs against the build folder in LOADSUM_BUILD (default:
build/release); nothing here runs loadsum for long, and nothing is written outside a
temporary folder.
"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(os.environ.get("LOADSUM_BUILD", os.path.join("build", "release")))


def run(script, args, path=None):
    env = dict(os.environ)
    if path is not None:
        env["PATH"] = path
    return subprocess.run([sys.executable, os.path.join(HERE, script), *args], env=env,
                          capture_output=True, text=True, timeout=120)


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

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_one_line(self, script, args, names, path=None, stdout_empty=True):
        proc = run(script, args, path)
        lines = proc.stderr.splitlines()
        self.assertNotEqual(proc.returncode, 0, proc.stdout)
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
            (["--loadsum", f"{BUILD}/bench/loadsum_sweep_only", "--variants", "port"],
             "loadsum_sweep_only) at team 8 printed ' 1\\n', not ' 200002912\\n'"),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                self.check_one_line("compare.py", ["--build", BUILD, "--teams", "8", *args],
                                    names, stdout_empty=False)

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
        ]
        for args, names, path in cases:
            with self.subTest(args=args, path=os.path.basename(path)):
                proc = self.check_one_line("scaling.py", args, names, path)
                # A missing tool is status 1, a bad argument status 2.
                self.assertEqual(proc.returncode, 1 if "install" in names else 2)

    def test_busy(self):
        missing = os.path.join(self.tmp.name, "missing")
        cases = [
            (["--teams", "abc"], "'abc' is not a whole number", None),
            (["--teams", "0"], "'0': must be 1 or more", None),
            (["--teams", "4097"], "must be at most 4096", None),
            (["--reps", "0"], "'0': must be 1 or more", None),
            (["--build", missing], "--build", None),
            (["--build", self.empty_build], "loadsum-ompt is missing", None),
        ]
        if os.access(os.path.join(BUILD, "loadsum-ompt"), os.X_OK):
            cases.append((["--build", BUILD], "install Debian's gnuplot-nox", self.no_tools))
        for args, names, path in cases:
            with self.subTest(args=args):
                self.check_one_line("busy.py", args, names, path)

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


if __name__ == "__main__":
    unittest.main()
