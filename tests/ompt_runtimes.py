"""Runs loadsum and the OMPT tool's tests on one LLVM OpenMP runtime unpacked
into the build folder by tools/ompt/unpack-runtimes.sh (FOLDER/runtimes/N).

usage: ompt_runtimes.py line RUNTIME_DIR RELEASE LAUNCHER LOADSUM
       ompt_runtimes.py tool RUNTIME_DIR RELEASE OMPT_TESTS [GTEST_FILTER]

  line: loadsum under the launcher, the runtime chosen once with --runtime and
      once through the user's LD_LIBRARY_PATH (the package's own folder, as
      /usr/lib/llvm-N/lib): its exact line, and a report and trace that parse
      strictly and name the runtime the loader really ran (its own account,
      LD_DEBUG=libs) with that runtime's release. A libgomp program that the
      launcher runs through a link of its own, removed when it ends, has only
      the report's word for the link's target; the --runtime run shows that
      word true.
  tool: the tool's tests with RUNTIME_DIR first on LD_LIBRARY_PATH, which the
      launcher they run keeps.

A missing runtime is a skip (status 77), and a failure under CI (CI set).
"""

import glob
import json
import os
import subprocess
import sys
import tempfile

EXACT_LINE = " 200002912\n"


def fail(message):
    print("ompt_runtimes: " + message, file=sys.stderr)
    sys.exit(1)


def strict_json(path):
    def refuse(name):
        raise ValueError("not JSON: " + name)

    with open(path, encoding="utf-8") as f:
        return json.load(f, parse_constant=refuse)


def loaded_runtime(debug_prefix):
    """The OpenMP runtime whose initialiser the loader ran, as it names it."""
    found = set()
    for log in glob.glob(debug_prefix + ".*"):
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                _, sep, path = line.partition("calling init: ")
                path = path.strip()
                if sep and os.path.basename(path) in ("libomp.so.5", "libgomp.so.1"):
                    found.add(path)
    if len(found) != 1:
        fail("the loader's log names %d OpenMP runtimes: %s" % (len(found), sorted(found)))
    return found.pop()


def check_line(runtime_dir, release, launcher, program):
    expected = os.path.realpath(os.path.join(runtime_dir, "libomp.so.5"))
    with tempfile.TemporaryDirectory(prefix="ompt-runtimes-") as tmp:
        launcher_tmp = os.path.join(tmp, "launcher")
        os.mkdir(launcher_tmp)
        base = {k: v for k, v in os.environ.items()
                if not k.startswith(("OMP_", "LOADSUM_OMPT_", "LD_"))}
        base["TMPDIR"] = launcher_tmp
        # An entry that holds nothing goes first: the runtime is found further on.
        user_path = "/nonexistent:" + os.path.dirname(expected)
        ways = {
            "--runtime": ([launcher, "--runtime", runtime_dir], base),
            "LD_LIBRARY_PATH": ([launcher], dict(base, LD_LIBRARY_PATH=user_path)),
        }
        for way, (command, env) in ways.items():
            where = "runtime %s chosen by %s" % (release, way)
            name = os.path.join(tmp, way.strip("-"))
            report, trace, debug = name + ".json", name + ".trace.json", name + ".ld"
            env = dict(env, LD_DEBUG="libs", LD_DEBUG_OUTPUT=debug)
            run = subprocess.run(command + ["--report", report, "--trace", trace, program],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, timeout=240)
            if run.returncode != 0:
                fail("%s: status %d: %s" % (where, run.returncode, run.stderr))
            if run.stdout != EXACT_LINE:
                fail("%s: printed %r, not %r" % (where, run.stdout, EXACT_LINE))
            loaded = loaded_runtime(debug)
            if way == "--runtime" or not loaded.startswith(launcher_tmp + "/"):
                loaded = os.path.realpath(loaded)
                if loaded != expected:
                    fail("%s: the loader ran %s, not %s" % (where, loaded, expected))
            else:
                loaded = expected
            r = strict_json(report)
            names = {k: r.get(k) for k in
                     ("runtime", "runtime_file", "runtime_build", "runtime_release")}
            if names["runtime_file"] != loaded:
                fail("%s: the report names %r, the loader ran %s" % (where, names, loaded))
            if names["runtime_release"] != release or \
                    not str(names["runtime_build"]).startswith("Clang %s." % release):
                fail("%s: the report names release %r, built by %r" %
                     (where, names["runtime_release"], names["runtime_build"]))
            if not str(names["runtime"]).startswith("LLVM OMP"):
                fail("%s: the report's runtime reads %r" % (where, names["runtime"]))
            other = strict_json(trace).get("otherData", {})
            if {k: other.get(k) for k in names} != names:
                fail("%s: the trace names %r, the report %r" % (where, other, names))
            print("%s: %r, %s" % (where, run.stdout, json.dumps(names)))


def run_tool_tests(runtime_dir, release, tests, gtest_filter):
    env = dict(os.environ)
    path = env.get("LD_LIBRARY_PATH")
    env["LD_LIBRARY_PATH"] = runtime_dir + (":" + path if path else "")
    command = [tests] + (["--gtest_filter=" + gtest_filter] if gtest_filter else [])
    print("runtime %s: %s" % (release, " ".join(command)), flush=True)
    sys.exit(subprocess.run(command, env=env).returncode)


def main():
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) < 5 or sys.argv[1] not in ("line", "tool"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    mode, runtime_dir, release = sys.argv[1:4]
    if not os.path.isfile(os.path.join(runtime_dir, "libomp.so.5")):
        missing = "%s/libomp.so.5 is missing: sh tools/ompt/unpack-runtimes.sh %s unpacks it" % (
            runtime_dir, os.path.dirname(os.path.dirname(os.path.abspath(runtime_dir))))
        if os.environ.get("CI"):
            fail(missing)
        print("ompt_runtimes: skipped: " + missing)
        sys.exit(77)
    if mode == "line":
        check_line(runtime_dir, release, *sys.argv[4:6])
    else:
        run_tool_tests(runtime_dir, release, sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else "")


if __name__ == "__main__":
    main()
