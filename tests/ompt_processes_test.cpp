// Processes under the OMPT tool: forked children, a script's further programs
// and a program run through exec each write files of their own, and reports
// of two programs on one standard error stay whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ompt_report_check.h"
#include "ompt_run.h"

namespace {

using namespace ompt_test;

// The launcher's line that names the files of processes other than the first.
std::string further_files_line(const std::vector<std::string>& files) {
  std::string line = "loadsum-ompt: further processes wrote their own reports and traces: ";
  for (std::size_t i = 0; i < files.size(); ++i) line += (i ? ", " : "") + files[i];
  return line + "\n";
}

// Text with every "process <id>" made "process N", to compare messages that
// name processes whose ids a run chooses.
std::string ids_as_n(std::string text) {
  for (std::size_t at = 0; (at = text.find("process ", at)) != std::string::npos;) {
    at += 8;
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > at) text.replace(at, end - at, "N");
  }
  return text;
}

// The process ids a program printed, in order.
std::vector<long> ids_printed(const std::string& out) {
  std::istringstream in(out);
  std::vector<long> ids;
  for (long id; in >> id;) ids.push_back(id);
  return ids;
}

// One process's report and trace: its regions as given, each thread id its
// own, its main thread the primary of its first region, and every event of
// its trace under its own process id. Returns the report's thread ids.
std::set<double> check_process_files(const fs::path& report_file, const fs::path& trace_file,
                                     long pid, unsigned regions, unsigned team) {
  SCOPED_TRACE(report_file.filename().string());
  const json report = read_report(slurp(report_file));
  std::set<double> tids;
  check_regions(report, regions, team);
  check_teams_and_threads(report, static_cast<int>(team), static_cast<int>(regions));
  // Counts of the process alone, none carried over from a parent.
  for (const char* c : {"parallel_begin", "parallel_end"})
    EXPECT_EQ(counter_value(report, c), regions) << c;
  for (const char* c : {"implicit_task_begin", "implicit_task_end"}) {
    EXPECT_EQ(counter_value(report, c), regions * team) << c;
  }
  if (::testing::Test::HasFailure()) return tids;
  const json& first = member(report, "regions").at(0);
  EXPECT_EQ(number(member(first, "threads").at(0), "tid"), pid);
  for (const json& g : member(report, "regions")) {
    for (const json& x : member(g, "threads")) tids.insert(number(x, "tid"));
  }
  const std::string trace = slurp(trace_file);
  check_trace(report, trace);
  std::set<double> pids;
  const json events = json::parse(trace);
  for (const json& e : member(events, "traceEvents")) {
    pids.insert(number(e, "pid"));
  }
  EXPECT_EQ(pids, std::set<double>{static_cast<double>(pid)});
  return tids;
}

// Every process that starts the tool under the launcher writes files of its
// own: a child forked inside or outside a region, and the second of two
// programs a script runs one after the other. The first writes the given
// paths, the other the paths with its process id added, which its trace names
// too; no thread id is in both, and each holds only its own regions.
TEST(OmptProcesses, EveryFurtherProcessWritesFilesOfItsOwn) {
  const struct {
    const char* name;
    std::vector<std::string> program;
    // The regions and the team of each process's region, first and further.
    unsigned regions[2], team[2];
  } cases[] = {
      {"fork inside a region", {OMPT_FORK_PROBE_BINARY, "inside"}, {2, 1}, {3, 2}},
      {"fork outside a region", {OMPT_FORK_PROBE_BINARY, "outside"}, {2, 1}, {3, 2}},
      {"script",
       {"/bin/sh", "-c",
        "\"$0\" none & a=$!; wait $a || exit 1; \"$0\" two_regions & b=$!; wait $b || exit 1; "
        "echo $a $b",
        OMPT_PROBE_BINARY},
       {1, 2},
       {3, 3}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch s;
    const fs::path report = s.dir / "report.json", trace = s.dir / "trace.json";
    std::vector<std::string> args = {"--report", report.string(), "--trace", trace.string()};
    args.insert(args.end(), k.program.begin(), k.program.end());
    const tool_result r = run_tool({.args = args, .threads = "3", .report = false});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<long> ids = ids_printed(r.out);
    ASSERT_EQ(ids.size(), 2u) << r.out;
    const std::string further = std::to_string(ids[1]);
    const fs::path further_report = s.dir / ("report." + further + ".json"),
                   further_trace = s.dir / ("trace." + further + ".json");
    EXPECT_EQ(r.err, further_files_line({further_trace.string(), further_report.string()}));
    EXPECT_EQ(s.names(), (std::vector<std::string>{further_report.filename(), "report.json",
                                                   further_trace.filename(), "trace.json"}));
    const std::set<double> first_tids =
        check_process_files(report, trace, ids[0], k.regions[0], k.team[0]);
    const std::set<double> further_tids =
        check_process_files(further_report, further_trace, ids[1], k.regions[1], k.team[1]);
    for (const double tid : further_tids) EXPECT_EQ(first_tids.count(tid), 0u) << tid;
  }
}

// Two programs that end at the same time, each writing a long report to the
// one standard error, a regular file: each report arrives whole, not mixed
// with the other.
TEST(OmptProcesses, ReportsOfTwoProgramsOnStandardErrorStayWhole) {
  const tool_result r =
      run_tool({.args = {"/bin/sh", "-c",
                         "\"$0\" many_regions & a=$!; \"$0\" many_regions & "
                         "b=$!; wait $a && wait $b && echo $a $b",
                         OMPT_PROBE_BINARY},
                .threads = "1",
                .report = false,
                .process = {.env = {gomp_library_path()}, .err = {stream::captured_in_file}}});
  ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  const std::vector<long> ids = ids_printed(r.out);
  ASSERT_EQ(ids.size(), 2u) << r.out;
  // Every report begins a line with its first member; the launcher's lines
  // are its own.
  std::vector<std::string> reports, launcher_lines;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("loadsum-ompt: ")) {
      launcher_lines.push_back(line + "\n");
    } else {
      if (line.starts_with("{\"version\":") || reports.empty()) reports.emplace_back();
      reports.back() += line + "\n";
    }
  }
  ASSERT_EQ(reports.size(), 2u);
  for (const std::string& text : reports) {
    json report;
    ASSERT_NO_THROW(report = read_report(text)) << text.substr(0, 2000);
    EXPECT_EQ(member(report, "regions").size(), 70000u);
  }
  ASSERT_EQ(launcher_lines.size(), 1u);
  const bool names_one =
      launcher_lines[0] ==
          further_files_line({"standard error (process " + std::to_string(ids[0]) + ")"}) ||
      launcher_lines[0] ==
          further_files_line({"standard error (process " + std::to_string(ids[1]) + ")"});
  EXPECT_TRUE(names_one) << launcher_lines[0];
}

// A further program whose report is lost fails a run that claims success, as
// the first program's would; the first program's report stays as written.
TEST(OmptProcesses, AFurtherProgramWithoutItsReportFailsTheRun) {
  const struct {
    const char* name;
    const char* script;  // $0 the probe, $1 the report's folder, $2 a new name for it
    const char* message;
  } cases[] = {
      {"its folder is gone", "\"$0\" none && mv \"$1\" \"$2\" && \"$0\" none",
       "loadsum-ompt: the program succeeded, but the tool could not write its report; exit "
       "status 3\n"},
      {"it ends by _exit", "\"$0\" none && \"$0\" _exit",
       "but wrote no report there: it ended by a signal or _exit before its OpenMP runtime shut "
       "down\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch s;
    const fs::path folder = s.dir / "reports", moved = s.dir / "moved";
    fs::create_directory(folder);
    const tool_result r =
        run_tool({.args = {"--report", (folder / "report.json").string(), "/bin/sh", "-c", k.script,
                           OMPT_PROBE_BINARY, folder.string(), moved.string()},
                  .threads = "3",
                  .report = false,
                  .process = {.env = {gomp_library_path()}}});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    const fs::path first = fs::exists(moved) ? moved : folder;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(first)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"report.json"});
    check_regions(read_report(slurp(first / "report.json")), 1, 3);
  }
}

// A program that runs another through exec from inside a region: the first
// program's report is lost, which fails the run and is said as such; the
// second, in the same process, writes its own files, as does its child.
TEST(OmptProcesses, AProgramRunThroughExecWritesFilesOfItsOwn) {
  scratch s;
  const fs::path report = s.dir / "report.json", trace = s.dir / "trace.json";
  const tool_result r = run_tool({.args = {"--report", report.string(), "--trace", trace.string(),
                                           OMPT_FORK_PROBE_BINARY, "exec"},
                                  .threads = "3",
                                  .report = false});
  EXPECT_EQ(r.status, 3) << r.err;
  const std::vector<long> ids = ids_printed(r.out);
  ASSERT_EQ(ids.size(), 2u) << r.out;
  const std::string same = std::to_string(ids[0]), child = std::to_string(ids[1]);
  const auto file = [&](const char* name, const std::string& id) {
    return s.dir / (std::string(name) + "." + id + ".json");
  };
  EXPECT_EQ(r.err,
            "loadsum-ompt: the tool started but wrote no report: the program ran another OpenMP "
            "program through exec before its OpenMP runtime shut down\n" +
                further_files_line({file("trace", child).string(), file("report", child).string(),
                                    file("trace", same).string(), file("report", same).string()}));
  std::vector<std::string> names = {
      file("report", child).filename(), file("report", same).filename(),
      file("trace", child).filename(), file("trace", same).filename()};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(s.names(), names);
  const std::set<double> exec_tids =
      check_process_files(file("report", same), file("trace", same), ids[0], 2, 3);
  const std::set<double> child_tids =
      check_process_files(file("report", child), file("trace", child), ids[1], 1, 2);
  for (const double tid : child_tids) EXPECT_EQ(exec_tids.count(tid), 0u) << tid;
}

// What a program does to its own process between two regions changes nothing
// of the run while the tool can still reach the launcher: a forked child that
// runs no further (exec, _exit) is no process of the run, and a descriptor of
// the tool's that the program closes or reuses is made anew at the end. With
// none left for that, the cause is said, never an exec. Bare, the probe
// exits 0 in each; a child that ran a region before exec is a process of the
// run.
struct meddling_case {
  const char* mode;
  int status;
  std::string err;  // with every process id as N
  bool files;       // the first process's report and trace written
};

void PrintTo(const meddling_case& c, std::ostream* os) { *os << c.mode; }

const meddling_case meddling_cases[] = {
    {"fork_then_exec", 0, "", true},
    {"fork_then_exit", 0, "", true},
    // A child that ran a region is a process of the run: its report is lost
    // to the exec, and that is said.
    {"fork_region_then_exec", 3,
     "loadsum-ompt: the tool started in the further process N but wrote no report there: "
     "it ran a program that does not start the LLVM OpenMP runtime's tool interface through "
     "exec before its OpenMP runtime shut down\n",
     true},
    {"closes", 0, "", true},
    {"reuses", 0, "", true},
    {"closes_and_fills", 3,
     "loadsum_ompt: the program closed or reused the tool's descriptor to loadsum-ompt and "
     "leaves none for another: " +
         std::string(std::strerror(EMFILE)) +
         "; this process makes no report\n"
         "loadsum-ompt: the tool started but wrote no report: the program closed the tool's "
         "descriptor to the launcher, or put another file on its number, and left none for the "
         "tool to connect again\n",
     false},
};

class OmptMeddling : public ::testing::TestWithParam<meddling_case> {};

TEST_P(OmptMeddling, ChangesNothingOrNamesTheCause) {
  const meddling_case& c = GetParam();
  scratch s;
  const fs::path report = s.dir / "report.json", trace = s.dir / "trace.json";
  const tool_result r = run_tool({.args = {"--report", report.string(), "--trace", trace.string(),
                                           OMPT_FORK_PROBE_BINARY, c.mode},
                                  .threads = "3",
                                  .report = false});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ids_as_n(r.err), c.err);
  if (!c.files) {
    EXPECT_EQ(s.names(), std::vector<std::string>{});
    return;
  }
  ASSERT_EQ(s.names(), (std::vector<std::string>{"report.json", "trace.json"}));
  const json parsed = read_report(slurp(report));
  check_regions(parsed, 2, 3);
  check_trace(parsed, slurp(trace));
}

INSTANTIATE_TEST_SUITE_P(Ompt, OmptMeddling, ::testing::ValuesIn(meddling_cases),
                         [](const auto& info) { return std::string(info.param.mode); });

// Tool and launcher agree on whether there is a report, and say true things:
// a tool that cannot reach the launcher's channel (from a network namespace
// of its own) writes nothing and says so, and the launcher names that cause;
// under two launchers the inner one writes the report, and the outer says
// so. The environment's paths are never the tool's under a launcher.
TEST(OmptProcesses, ToolAndLauncherAgreeOnTheReport) {
  const struct {
    const char* name;
    std::vector<std::string> before;  // what runs the probe, after the launcher's --report
    std::vector<std::string> files;   // in the case's folder afterwards
    std::string err;                  // with every process id as N
  } cases[] = {
      {"another network namespace",
       {"/usr/bin/unshare", "--net", "--map-root-user"},
       {},
       "loadsum_ompt: cannot reach loadsum-ompt (from another network namespace?): " +
           std::string(std::strerror(ECONNREFUSED)) +
           "; this process makes no report\n"
           "loadsum-ompt: no report was made: /usr/bin/unshare never started the LLVM OpenMP "
           "runtime's tool interface (it uses no OpenMP, uses it only in another process, or its "
           "runtime is not LLVM's), or its tool could not reach the launcher (from a network "
           "namespace of its own: the tool says so)\n"},
      {"a launcher inside a launcher",
       {LOADSUM_OMPT_LAUNCHER, "--report", "inner.json"},
       {"inner.json"},
       "loadsum-ompt: no report was made here: the program ran loadsum-ompt (process N), which "
       "reported on the processes it ran\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch s;
    std::vector<std::string> args = {"--report", "outer.json"};
    args.insert(args.end(), k.before.begin(), k.before.end());
    args.insert(args.end(), {OMPT_PROBE_BINARY, "two_regions"});
    const tool_result r =
        run_tool({.args = args,
                  .threads = "2",
                  .report = false,
                  .process = {.env = {"LOADSUM_OMPT_REPORT=" +
                                      (s.dir / "from-the-environment.json").string()},
                              .cwd = s.dir.string()}});
    if (r.err.rfind("unshare: ", 0) == 0) {
      GTEST_SKIP() << "cannot make a network namespace here: " << r.err;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ids_as_n(r.err), k.err);
    EXPECT_EQ(s.names(), k.files);
    for (const std::string& f : k.files) check_regions(read_report(slurp(s.dir / f)), 2, 2);
  }
}

}  // namespace
