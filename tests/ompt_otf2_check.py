"""Runs a program under loadsum-ompt with a report, a trace and an OTF2
archive, reads the archive with python3-otf2 and otf2-print (readers the
project did not write) and checks that its threads, regions, spans and times
agree with the report's and the trace's, to the nanosecond of the report's
clock, and that its regions are one per kind of span and construct's code
address, CONSTRUCTS addresses in all.

  ompt_otf2_check.py LAUNCHER OUT TEAM CONSTRUCTS PROGRAM [ARGUMENT...]

Run under Debian's python3, whose python3-otf2 it imports. Prints one line of
figures; any disagreement is an assertion that fails with status 1.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import warnings

try:
    import otf2
    from otf2.events import (Enter, Leave, ThreadFork, ThreadJoin, ThreadTeamBegin,
                             ThreadTeamEnd)
except ImportError:
    otf2 = None


def ns(us):
    """A trace's microseconds in nanoseconds: ts + dur is, as a double, the
    ts of the span that follows, and each has three decimals."""
    return round(us * 1000)


def trace_spans(trace):
    """Per thread id its spans, (kind, region number, from, to), in time
    order, the threads' names, and each region's code address; a region's
    own span is of kind "parallel"."""
    spans, names, codeptrs = {}, {}, {}
    for e in trace["traceEvents"]:
        if e["ph"] == "M" and e["name"] == "thread_name":
            names[e["tid"]] = e["args"]["name"]
        if e["ph"] != "X":
            continue
        kind = "parallel" if e["cat"] == "region" else e["name"]
        if kind == "parallel":
            codeptrs[e["args"]["region"]] = e["args"]["codeptr"]
        spans.setdefault(e["tid"], []).append(
            (kind, e["args"]["region"], ns(e["ts"]), ns(e["ts"] + e["dur"])))
    for s in spans.values():
        s.sort(key=lambda x: (x[2], x[0] != "parallel"))
    return spans, names, codeptrs


def report_spans(report):
    """The same spans from the report's integer nanoseconds."""
    spans = {}
    for k, g in enumerate(report["regions"], start=1):
        primary = g["threads"][0]["tid"]
        spans.setdefault(primary, []).append(("parallel", k, g["begin_ns"], g["end_ns"]))
        for t in g["threads"]:
            s = spans.setdefault(t["tid"], [])
            s.append(("busy", k, t["begin_ns"], t["arrive_ns"]))
            s.append(("wait", k, t["arrive_ns"], t["release_ns"]))
    for s in spans.values():
        s.sort(key=lambda x: (x[2], x[0] != "parallel"))
    return spans


def read_archive(path):
    """Per location its spans from Enter and Leave (checked to nest), as
    (kind, code address, from, to) from their region's name, its fork, join
    and team events, and the definitions."""
    spans, forks, teams, counts = {}, {}, {}, {}
    with otf2.reader.open(path) as archive:
        defs = archive.definitions
        clock = defs.clock_properties
        for location, event in archive.events:
            tid = location.name
            counts[tid] = counts.get(tid, 0) + 1
            open_spans = spans.setdefault(tid, {"open": [], "done": []})
            if isinstance(event, Enter):
                open_spans["open"].append((event.region.name, event.time))
            elif isinstance(event, Leave):
                name, begun = open_spans["open"].pop()
                assert name == event.region.name, (tid, name, event.region.name)
                open_spans["done"].append((*name.split(" "), begun, event.time))
            elif isinstance(event, (ThreadFork, ThreadJoin)):
                assert event.model == otf2.Paradigm.OPENMP
                forks.setdefault(tid, []).append(
                    (type(event).__name__, event.time,
                     getattr(event, "number_of_requested_threads", None)))
            elif isinstance(event, (ThreadTeamBegin, ThreadTeamEnd)):
                members = [m.name for m in event.thread_team.group.members]
                teams.setdefault(tid, []).append((type(event).__name__, event.time, members))
        regions = {r.name: r for r in defs.regions}
        locations = {l.name: l for l in defs.locations}
        assert all(not s["open"] for s in spans.values()), "a span entered and never left"
        return {"clock": (clock.timer_resolution, clock.global_offset, clock.trace_length),
                "spans": {t: sorted(s["done"], key=lambda x: (x[2], x[0] != "parallel"))
                          for t, s in spans.items()},
                "forks": forks, "teams": teams, "counts": counts,
                "regions": {n: (r.region_role, r.paradigm) for n, r in regions.items()},
                "locations": {n: l.number_of_events for n, l in locations.items()}}


def readers_missing():
    """Why the readers cannot run, or None: skipped (77), failed under CI."""
    if otf2 is None:
        return "python3-otf2 is missing (run this under Debian's /usr/bin/python3)"
    if shutil.which("otf2-print") is None:
        return "otf2-print is missing (Debian: otf2-tools)"
    return None


def main():
    missing = readers_missing()
    if missing:
        print(f"ompt_otf2_check: {'' if os.environ.get('CI') else 'skipped: '}{missing}")
        sys.exit(1 if os.environ.get("CI") else 77)
    launcher, out, team, constructs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    program = sys.argv[5:]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    report_path, trace_path = os.path.join(out, "report.json"), os.path.join(out, "trace.json")
    archive = os.path.join(out, "archive")
    run = subprocess.run([launcher, "--report", report_path, "--trace", trace_path,
                          "--otf2", archive, *program],
                         env=dict(os.environ, OMP_NUM_THREADS=team), capture_output=True,
                         text=True, check=False)
    assert run.returncode == 0 and run.stderr == "", (run.returncode, run.stderr)
    with open(report_path, encoding="utf-8") as f:
        report = json.load(f)
    with open(trace_path, encoding="utf-8") as f:
        trace = json.load(f)
    anchor = os.path.join(archive, "traces.otf2")

    # Every event is printed: only its warnings are kept.
    printed = subprocess.run(["otf2-print", anchor], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, check=False)
    assert printed.returncode == 0 and printed.stderr == "", (printed.returncode, printed.stderr)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = read_archive(anchor)

    spans, names, codeptrs = trace_spans(trace)
    from_report = report_spans(report)
    # Each region's code address, the same in both; one per construct.
    addresses = {k: g["codeptr"] for k, g in enumerate(report["regions"], start=1)}
    assert codeptrs == addresses, "the trace's code addresses differ from the report's"
    assert all(re.fullmatch("0x[0-9a-f]+", a) for a in addresses.values()), addresses
    assert len(set(addresses.values())) == constructs, (constructs, set(addresses.values()))
    # The trace and the report agree with each other, and the archive with both.
    assert {t: [s[:1] + s[2:] for s in v] for t, v in spans.items()} == \
        {t: [s[:1] + s[2:] for s in v] for t, v in from_report.items()}, "trace and report differ"
    by_name = {names[t]: [(s[0], addresses[s[1]], s[2], s[3]) for s in v]
               for t, v in spans.items()}
    assert got["spans"] == by_name, "the archive's spans differ from the trace's"
    assert set(got["locations"]) == set(names.values())
    assert got["locations"] == got["counts"], "a location's count of events is wrong"
    last = max(s[3] for v in spans.values() for s in v)
    assert got["clock"] == (1000000000, 0, last), got["clock"]
    roles = {"parallel": otf2.RegionRole.PARALLEL, "busy": otf2.RegionRole.TASK,
             "wait": otf2.RegionRole.IMPLICIT_BARRIER}
    assert got["regions"] == {f"{kind} {a}": (role, otf2.Paradigm.OPENMP)
                              for a in set(addresses.values())
                              for kind, role in roles.items()}, got["regions"]

    # Fork and join at each region's begin and end on its primary thread, and
    # each thread's team from its busy span's begin to its wait's end.
    forks, teams = {}, {}
    for k, g in enumerate(report["regions"], start=1):
        primary = names[g["threads"][0]["tid"]]
        forks.setdefault(primary, []).extend(
            [("ThreadFork", g["begin_ns"], g["team"]), ("ThreadJoin", g["end_ns"], None)])
        members = [names[t["tid"]] for t in g["threads"]]
        for t in g["threads"]:
            teams.setdefault(names[t["tid"]], []).extend(
                [("ThreadTeamBegin", t["begin_ns"], members),
                 ("ThreadTeamEnd", t["release_ns"], members)])
    assert got["forks"] == forks, "fork and join differ from the regions"
    assert got["teams"] == teams, "the thread teams differ from the regions"

    n_spans = sum(len(v) for v in got["spans"].values())
    print(f"{os.path.basename(program[0])} {' '.join(program[1:])} team {team}: "
          f"{len(report['regions'])} regions of {constructs} construct(s), "
          f"{len(got['regions'])} region definitions, {len(got['locations'])} locations, "
          f"{n_spans} spans, {sum(got['counts'].values())} events, all at the report's "
          f"nanoseconds (trace length {last} ns)")


if __name__ == "__main__":
    main()
