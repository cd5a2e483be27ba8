// The loadsum-ompt launcher: where the report goes by default, the status it
// exits with, the signals and standard input it passes on, programs that end
// inside a region, limits that leave the tool no room, bad command lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ompt_launcher_suite.h"
#include "ompt_report_check.h"
#include "ompt_run.h"

namespace {

using namespace ompt_test;

// Without --report the report goes to standard error and standard output is
// the program's alone.
TEST_F(Launcher, ReportsOnStandardErrorByDefault) {
  const tool_result r = run_tool({.args = {LOADSUM_BINARY}, .threads = "2", .report = false});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " 200002912\n");
  EXPECT_FALSE(r.report.has_value());
  check_counts(read_report(r.err), loadsum_events(2));
}

// A report that cannot be written to standard error fails the run as a file
// would: the program's output and run are whole, the status is 3.
struct redirect_case {
  const char* name;
  const char* redirect;  // of standard error, as sh writes it
};

using LauncherUnwritableStandardError = LauncherCases<redirect_case>;

TEST_P(LauncherUnwritableStandardError, FailsTheRun) {
  const tool_result r =
      run_tool({.args = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + GetParam().redirect,
                         LOADSUM_OMPT_LAUNCHER, LOADSUM_BINARY},
                .threads = "2",
                .report = false,
                .how = launch::as_given});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, " 200002912\n");
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(, LauncherUnwritableStandardError,
                         testing::Values(redirect_case{"Closed", "2>&-"},
                                         redirect_case{"Full", "2>/dev/full"}),
                         case_name{});

// INT and TERM sent to the launcher reach the program, which ends by that
// signal; the launcher then ends by the same signal, so that its caller (a
// shell's loop, a Python script) sees what it would see without it.
class LauncherInterrupted : public Launcher, public testing::WithParamInterface<int> {};

TEST_P(LauncherInterrupted, EndsByTheSameSignal) {
  const int sig = GetParam();
  pid_t program = 0;
  // The program is the launcher's child once that child runs sleep; the
  // signal goes to the launcher alone.
  const auto signal_the_launcher = [&](pid_t launcher) {
    const std::string w = std::to_string(launcher);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (program == 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream children("/proc/" + w + "/task/" + w + "/children");
      for (pid_t c; children >> c;) {
        if (slurp("/proc/" + std::to_string(c) + "/comm") == "sleep\n") program = c;
      }
      if (program == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(launcher, sig);
  };
  // Every signal starts with its default action, as from a terminal,
  // whatever the test itself inherited ignored.
  const run_result r = run_program({.argv = {LOADSUM_OMPT_LAUNCHER, "sleep", "3600"},
                                    .on_start = signal_the_launcher,
                                    .deadline = std::chrono::minutes(2)});
  EXPECT_NE(program, 0) << "the program did not start";
  EXPECT_EQ(r.signal, sig) << "exited " << r.status;
  // The launcher waited for the program, which is gone, not left running.
  if (program != 0) {
    const bool gone = kill(program, 0) == -1 && errno == ESRCH;
    EXPECT_TRUE(gone) << "the program " << program << " outlived the launcher";
    if (!gone) kill(program, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(, LauncherInterrupted, testing::Values(SIGINT, SIGTERM), signal_name);

// The program, run in the background of the launcher's sh, still reads the
// launcher's standard input, not /dev/null.
TEST_F(Launcher, PassesStandardInputOn) {
  const tool_result r =
      run_tool({.args = {"/bin/sh", "-c", "echo hello | \"$0\" cat", LOADSUM_OMPT_LAUNCHER},
                .threads = "2",
                .report = false,
                .how = launch::as_given});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
}

// A program that ends the process from inside a parallel region: the runtime
// never shuts down, but exit() runs the tool's destructor, which writes the
// report of the run so far and the run succeeds; _exit() runs nothing, so
// there is no report, and a run that claims success is failed.
struct region_end_case {
  const char* name;  // the probe's mode
  int status;
  bool report;
  const char* message;  // "" for none
};

using LauncherEndInsideARegion = LauncherCases<region_end_case>;

TEST_P(LauncherEndInsideARegion, ReportsWhatRan) {
  const region_end_case& k = GetParam();
  const tool_result r = run_tool({.args = {OMPT_PROBE_BINARY, k.name}, .threads = "3"});
  EXPECT_EQ(r.status, k.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, k.message);
  EXPECT_EQ(r.report.has_value(), k.report);
  if (!r.report) return;
  const json report = read_report(r);
  EXPECT_EQ(counter_value(report, "parallel_begin"), 1);
  EXPECT_EQ(counter_value(report, "parallel_end"), 0);
  const json& regions = member(report, "regions");
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(number(regions[0], "team"), 3);
  EXPECT_EQ(member(regions[0], "threads").size(), 3u);
  // Each thread still in its task counts to when the report was written,
  // on its CPU clock as on the wall clock.
  check_regions(report, 1, 3);
  for (const json& x : member(regions[0], "threads")) {
    EXPECT_GT(number(x, "busy_cpu_s"), 0) << x.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherEndInsideARegion,
    testing::Values(region_end_case{"exit", 0, true, ""},
                    region_end_case{"_exit", 3, false,
                                    "loadsum-ompt: the tool started but wrote no report: the "
                                    "program ended by _exit before its OpenMP runtime shut "
                                    "down\n"}),
    case_name{});

// Under an address-space limit that leaves no room for the tool's records the
// program still runs; the report holds the run's counts, no regions, the
// reason is on standard error, and the run that claimed success fails, as the
// report has less than the run did.
TEST_F(Launcher, RunsOnWhenTheRecordsCannotBeReserved) {
  const tool_result r = run_tool(
      {.args = {LOADSUM_BINARY}, .threads = "2", .process = {.address_space = rlim_t{160} << 20}});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, " 200002912\n");
  EXPECT_EQ(r.err, std::string("loadsum_ompt: cannot reserve memory for the records: ") +
                       std::strerror(ENOMEM) +
                       "\nloadsum-ompt: the program succeeded, but the tool recorded less than "
                       "the run did; exit status 3\n");
  const json report = read_report(r);
  check_counts(report, loadsum_events(2));
  // The one region loadsum runs is counted as left out, not lost.
  EXPECT_EQ(member(report, "regions").size(), 0u);
  EXPECT_EQ(member(report, "regions_left_out"), 1);
}

// The program fails and so does the report: the program's status stands, and
// both failures are told. Standard output is /dev/full; the report is larger
// than the file-size limit, with SIGXFSZ ignored as the program inherits it.
TEST_F(Launcher, KeepsTheProgramsStatusWhenTheReportFailsToo) {
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0) << std::strerror(errno);
  const fs::path report = s.dir / "report.json";
  const tool_result r = run_tool(
      {.args = {"--report", report.string(), LOADSUM_BINARY},
       .threads = "2",
       .report = false,
       .process = {.out = {stream::given, full}, .file_size = 1024, .ignored_signals = {SIGXFSZ}}});
  close(full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("loadsum: cannot write the result to standard output: ") +
                       std::strerror(ENOSPC) + "\nloadsum-ompt: cannot write the report to " +
                       report.string() + ": " + std::strerror(EFBIG) +
                       "\nloadsum-ompt: the tool could not write its report; the program's exit "
                       "status 1 stands\n");
  EXPECT_FALSE(fs::exists(report));
  EXPECT_TRUE(fs::is_empty(s.dir)) << "a temporary file stayed behind";
}

struct command_line_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;  // the start of standard error
};

using LauncherCommandLine = LauncherCases<command_line_case>;

// Mistakes on the command line end the launcher with a message and no run.
TEST_P(LauncherCommandLine, IsRefused) {
  const command_line_case& k = GetParam();
  const tool_result r = run_tool({.args = k.args, .threads = "2", .report = false});
  EXPECT_EQ(r.status, k.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(k.message, 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherCommandLine,
    testing::Values(
        command_line_case{"NoProgram", {}, 125, "usage: loadsum-ompt"},
        command_line_case{
            "NoReportName", {"--report"}, 125, "loadsum-ompt: --report needs a file name\n"},
        command_line_case{"UnknownOption",
                          {"--frobnicate", LOADSUM_BINARY},
                          125,
                          "loadsum-ompt: unknown option --frobnicate"},
        command_line_case{"NoSuchProgram",
                          {"/nonexistent/program"},
                          127,
                          "loadsum-ompt: /nonexistent/program: no such executable file\n"}),
    case_name{});

}  // namespace
