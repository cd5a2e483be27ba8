// The OMPT tool on real runs of the LLVM OpenMP runtime, through the build's
// loadsum-ompt launcher: the structure of loadsum's region as the runtime
// itself reports it, the tool's counts for a probe program that uses one
// construct of each kind, and its CPU times when the CPU clock is slow to read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ompt_report_check.h"
#include "ompt_run.h"

namespace {

using namespace ompt_test;

class LoadsumUnderTool : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(LoadsumUnderTool, RegionHasTheExpectedStructure) {
  const std::optional<std::string>& threads = GetParam();
  const int T = threads ? std::stoi(*threads) : usable_cpus();
  const tool_result r = run_tool({.args = {LOADSUM_BINARY}, .threads = threads, .trace = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " 200002912\n");
  EXPECT_EQ(r.err, "");
  const json report = read_report(r);
  SCOPED_TRACE(r.report->substr(0, 3000));
  check_counts(report, loadsum_events(T));
  check_teams_and_threads(report, T, 1);
  check_regions(report, 1, T);
  check_switches(report, r);
  ASSERT_TRUE(r.trace.has_value());
  check_trace(report, *r.trace);
}

INSTANTIATE_TEST_SUITE_P(Ompt, LoadsumUnderTool,
                         ::testing::Values("1", "2", "3", "7", "147", "161", "4096", std::nullopt),
                         [](const auto& info) {
                           return info.param ? "team_" + *info.param : std::string("default");
                         });

// What the tool counts.

// One construct of each kind in the probe's region, on a team of three: each
// must move its own counters by the amount it happens, and no other.
struct probe_case {
  const char* mode;
  int regions;
  expected_counts construct;  // beyond the region's own events
};

void PrintTo(const probe_case& c, std::ostream* os) { *os << c.mode; }

constexpr int probe_team = 3;

const probe_case probe_cases[] = {
    {"none", 1, {}},
    // GCC's entry point for a barrier is reported as the implementation's own.
    {"barrier", 1, {{"sync_region.barrier_explicit|sync_region.barrier_implementation", 3}}},
    {"critical", 1, {{"mutex_acquire", 3}, {"mutex_acquire_by_kind.critical", 3}}},
    {"lock", 1, {{"mutex_acquire", 3}, {"mutex_acquire_by_kind.lock", 3}}},
    // Each thread takes the nested lock twice, the second time as its owner.
    {"nest_lock", 1, {{"mutex_acquire", 6}, {"mutex_acquire_by_kind.nest_lock", 6}}},
    {"tasks", 1, {{"task_create", 5}, {"sync_region.taskwait", 1}}},
    // The barrier that ends the single construct is not the region's.
    {"single",
     1,
     {{"work", 3},
      {"sync_region.barrier_implicit_workshare|sync_region.barrier_explicit|"
       "sync_region.barrier_implementation",
       3}}},
    {"loop", 1, {{"work", 3}}},
    {"two_regions", 2, {}},
    // More regions than the tool listed before; every one must be recorded.
    {"many_regions", 70000, {}},
};

class ProbeUnderTool : public ::testing::TestWithParam<probe_case> {};

TEST_P(ProbeUnderTool, CountsEachConstruct) {
  const probe_case& c = GetParam();
  const tool_result r = run_tool(
      {.args = {OMPT_PROBE_BINARY, c.mode}, .threads = std::to_string(probe_team), .trace = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const json report = read_report(r);
  SCOPED_TRACE(r.report->substr(0, 3000));
  const int T = probe_team, n = c.regions;
  expected_counts expected = {{"parallel_begin", n},
                              {"parallel_end", n},
                              {"implicit_task_begin", n * T},
                              {"implicit_task_end", n * T},
                              {"initial_task_begin", 1},
                              {"initial_task_end", 1},
                              {"sync_region.barrier_implicit_parallel", n * T},
                              {"thread_begin.initial", 1},
                              {"thread_begin.worker", T - 1}};
  expected.insert(c.construct.begin(), c.construct.end());
  check_counts(report, expected);
  check_teams_and_threads(report, T, n);
  check_regions(report, n, T);
  check_switches(report, r);
  ASSERT_TRUE(r.trace.has_value());
  check_trace(report, *r.trace);
}

INSTANTIATE_TEST_SUITE_P(Ompt, ProbeUnderTool, ::testing::ValuesIn(probe_cases),
                         [](const auto& info) { return std::string(info.param.mode); });

// Every second read of each thread's CPU clock made slow on purpose (200 µs of
// the thread's own CPU time inside the call), as about one read in a thousand
// is on a virtual machine: the tool's CPU times must still stay within their
// wall times, which holds only if each interval's CPU-clock reads lie between
// its wall-clock reads. The regions are nearly empty, so a slow read counted
// in the wrong interval outweighs it.
// On a team of one the region is serialized: no barrier closes it, and the
// end of the thread's task ends its busy time.
class ProbeWithSlowCpuClock : public ::testing::TestWithParam<std::tuple<probe_case, int>> {};

TEST_P(ProbeWithSlowCpuClock, KeepsCpuTimesWithinWallTimes) {
  const auto& [c, team] = GetParam();
  const tool_result r =
      run_tool({.args = {OMPT_PROBE_BINARY, c.mode},
                .threads = std::to_string(team),
                .process = {.env = {std::string("LD_PRELOAD=") + SLOW_CPU_CLOCK_LIBRARY}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const json report = read_report(r);
  SCOPED_TRACE(r.report->substr(0, 3000));
  // Each recorded thread reads its CPU clock at least at its begin and its
  // arrival, before the region ends; every second read was slowed.
  std::size_t slowed = 0;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("slow_cpu_clock: ", 0) == 0) slowed += std::stoul(line.substr(16));
  }
  EXPECT_GE(slowed, 1u * team * c.regions) << r.err;
  check_regions(report, c.regions, team);
  check_switches(report, r);
}

// Under libfaketime, as reproducible builds run their tests: it shifts the
// clock ids of pthread_getcpuclockid and not CLOCK_THREAD_CPUTIME_ID, and
// what it takes over (fstat among them) is torn down before the runtime calls
// finalize. The run still gets its report, with CPU times within wall times,
// from the launcher, and from the tool alone writing its file itself.
struct faketime_case {
  const char* name;
  const char* program;
  int regions;
  launch how;
};

void PrintTo(const faketime_case& k, std::ostream* out) { *out << k.name; }

class ProbeUnderFaketime : public ::testing::TestWithParam<faketime_case> {};

TEST_P(ProbeUnderFaketime, KeepsCpuTimesAndTheReport) {
  if (!fs::exists(LIBFAKETIME)) {
    if (std::getenv("CI") != nullptr) FAIL() << "libfaketime, which CI installs, is missing";
    GTEST_SKIP() << "libfaketime is not installed (the package faketime)";
  }
  const faketime_case& k = GetParam();
  const tool_result r =
      run_tool({.args = {k.program, "two_regions"},
                .threads = std::to_string(probe_team),
                .how = k.how,
                .process = {.env = {std::string("LD_PRELOAD=") + LIBFAKETIME, "FAKETIME=+1d"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  check_regions(read_report(r), k.regions, probe_team);
}

INSTANTIATE_TEST_SUITE_P(, ProbeUnderFaketime,
                         ::testing::Values(faketime_case{"ProbeUnderTheLauncher", OMPT_PROBE_BINARY,
                                                         2, launch::launcher},
                                           faketime_case{"LoadsumUnderTheLauncher", LOADSUM_BINARY,
                                                         1, launch::launcher},
                                           faketime_case{"ProbeWithTheToolAlone", OMPT_PROBE_BINARY,
                                                         2, launch::tool_alone}),
                         [](const auto& info) { return std::string(info.param.name); });

// An explicit barrier, and a taskwait inside the region, come between a
// thread's begin and its arrival at the closing barrier.
const probe_case slow_clock_cases[] = {
    {"two_regions", 2, {}}, {"barrier", 1, {}}, {"tasks", 1, {}}, {"single", 1, {}}};

INSTANTIATE_TEST_SUITE_P(Ompt, ProbeWithSlowCpuClock,
                         ::testing::Combine(::testing::ValuesIn(slow_clock_cases),
                                            ::testing::Values(1, probe_team)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).mode) + "_team_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// loadsum_ompt first in OMP_TOOL_LIBRARIES starts the next tool of the list
// and passes every event on: a second tool of the tests' own sees the counts
// the report gives, and finds its own mark in each region's data, which the
// two tools do not share. A next tool that does not load is named on
// standard error, and standard output stays the program's.
class ProbeBesideASecondTool : public ::testing::TestWithParam<const char*> {};

TEST_P(ProbeBesideASecondTool, BothSeeEveryEvent) {
  scratch s;
  const fs::path counts = s.dir / "second", report_file = s.dir / "report.json";
  const run_result r = run_program(
      {.argv = {OMPT_PROBE_BINARY, GetParam()},
       .env = {
           std::string("OMP_TOOL_LIBRARIES=") + LOADSUM_OMPT_MODULE + ":" + SECOND_TOOL_LIBRARY,
           gomp_library_path(), "OMP_NUM_THREADS=" + std::to_string(probe_team),
           "LOADSUM_OMPT_REPORT=" + report_file.string(), "SECOND_TOOL_COUNTS=" + counts.string(),
           // The multiplexer's one leak, in a LeakSanitizer build.
           std::string("LSAN_OPTIONS=print_suppressions=0:suppressions=") + LSAN_SUPPRESSIONS}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  std::map<std::string, double> second;
  std::istringstream lines(slurp(counts));
  for (std::string name; lines >> name;) lines >> second[name];
  ASSERT_EQ(second.size(), 7u) << slurp(counts);
  const json report = read_report(slurp(report_file));
  for (const char* name :
       {"parallel_begin", "parallel_end", "implicit_task_begin", "task_create", "mutex_acquire"}) {
    EXPECT_EQ(counter_value(report, name), second[name]) << name;
  }
  EXPECT_EQ(*counter_value(report, "thread_begin.initial") +
                *counter_value(report, "thread_begin.worker"),
            second["thread_begin"]);
  EXPECT_GE(second["parallel_begin"], 1);
  EXPECT_EQ(second["parallel_data_lost"], 0);
}

INSTANTIATE_TEST_SUITE_P(Ompt, ProbeBesideASecondTool,
                         ::testing::Values("two_regions", "tasks", "lock", "critical", "barrier"),
                         [](const auto& info) { return std::string(info.param); });

TEST(ProbeBesideASecondTool, NamesANextToolThatDoesNotLoad) {
  scratch s;
  const std::string missing = (s.dir / "missing.so").string();
  const run_result r =
      run_program({.argv = {OMPT_PROBE_BINARY, "two_regions"},
                   .env = {std::string("OMP_TOOL_LIBRARIES=") + LOADSUM_OMPT_MODULE + ":" + missing,
                           gomp_library_path(), "OMP_NUM_THREADS=2",
                           "LOADSUM_OMPT_REPORT=" + (s.dir / "report.json").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err.rfind(
          "loadsum_ompt: cannot start the next tool of OMP_TOOL_LIBRARIES, " + missing + ": ", 0),
      0u)
      << r.err;
  check_regions(read_report(slurp(s.dir / "report.json")), 2, 2);
}

// The race check of a ThreadSanitizer build (docs/other-tools.md) under the
// tool: Archer after it in OMP_TOOL_LIBRARIES tells ThreadSanitizer about the
// runtime's fork, barrier and join, so loadsum is reported race-free (without
// Archer, a race at its line's write, status 66), and the report is written.
TEST(OmptBesideArcher, LoadsumIsRaceFreeAndReported) {
  if (std::string(ARCHER_LIBRARY).empty()) {
    GTEST_SKIP() << "Archer runs only in a ThreadSanitizer build (the tsan preset)";
  }
  for (const char* team : {"2", "3"}) {
    SCOPED_TRACE(team);
    scratch s;
    const run_result r = run_program(
        {.argv = {LOADSUM_BINARY},
         .env = {std::string("OMP_TOOL_LIBRARIES=") + LOADSUM_OMPT_MODULE + ":" + ARCHER_LIBRARY,
                 std::string("OMP_NUM_THREADS=") + team,
                 "LOADSUM_OMPT_REPORT=" + (s.dir / "report.json").string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, " 200002912\n");
    // Archer's own line, the one sign on standard error that it started.
    EXPECT_EQ(r.err,
              "Warning: please export TSAN_OPTIONS='ignore_noninstrumented_modules=1' to avoid "
              "false positive reports from the OpenMP runtime!\n");
    check_regions(read_report(slurp(s.dir / "report.json")), 1, std::stoi(team));
  }
}

// A teams construct of two teams, each with a parallel region inside, then
// the probe's region on a team of two: the construct is counted and listed
// as one, with the teams asked for and made, and neither it nor the regions
// inside its teams is timed as an outermost region; the region after it is,
// as the only one.
TEST(OmptTeams, ReportsATeamsConstructAsOne) {
  const tool_result r =
      run_tool({.args = {OMPT_PROBE_BINARY, "teams"}, .threads = "2", .trace = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const json report = read_report(r);
  SCOPED_TRACE(r.report->substr(0, 3000));
  EXPECT_EQ(counter_value(report, "teams_begin"), 1);
  EXPECT_EQ(counter_value(report, "teams_end"), 1);
  for (const char* list : {"requested_teams", "teams"}) {
    EXPECT_EQ(member(report, list).get<std::vector<unsigned>>(), std::vector<unsigned>{2}) << list;
  }
  check_regions(report, 1, 2);
  ASSERT_TRUE(r.trace.has_value());
  check_trace(report, *r.trace);
}

// A program, and a folder of the runtime's, whose names are not UTF-8 (a
// byte 0xff, which never is): the report and the trace still reach a strict
// reader, that byte read as U+FFFD in the program's name and the runtime's
// file alike.
TEST(OmptJson, NamesThatAreNotUtf8ReachAStrictReader) {
  scratch s;
  const fs::path folder = s.dir / "runtime\xff";
  fs::create_directory(folder);
  // Copies, not links: the report names the file with every link resolved.
  for (const char* name : {"libomp.so.5", "libgomp.so.1"}) {
    fs::copy_file(fs::canonical(fs::path(LOADSUM_OMPT_LAUNCHER).parent_path() / "ompt-libgomp" /
                                "libgomp.so.1"),
                  folder / name);
  }
  const fs::path program = s.dir / "probe\xff";
  fs::copy_file(OMPT_PROBE_BINARY, program);
  // The runtime from that folder alone, and the tool loaded into it directly.
  run_options process;
  process.unset.push_back("LD_LIBRARY_PATH=");
  process.env = {std::string("OMP_TOOL_LIBRARIES=") + LOADSUM_OMPT_MODULE,
                 "LD_LIBRARY_PATH=" + folder.string()};
  const tool_result r = run_tool({.args = {program.string(), "none"},
                                  .threads = "2",
                                  .trace = true,
                                  .how = launch::as_given,
                                  .process = process});
  EXPECT_EQ(r.status, 0) << r.err;
  json report;
  ASSERT_TRUE(r.report.has_value()) << r.err;
  ASSERT_NO_THROW(report = read_report(r)) << r.report->substr(0, 600);
  const std::string file = text(report, "runtime_file");
  EXPECT_EQ(file.rfind((s.dir / "runtime\ufffd").string(), 0), 0u) << file;
  ASSERT_TRUE(r.trace.has_value());
  json trace;
  ASSERT_NO_THROW(trace = json::parse(*r.trace)) << r.trace->substr(0, 600);
  EXPECT_EQ(text(member(trace, "otherData"), "runtime_file"), file);
  std::string process_name;
  for (const json& e : member(trace, "traceEvents")) {
    if (text(e, "name") == "process_name") process_name = text(member(e, "args"), "name");
  }
  EXPECT_EQ(process_name, "probe\ufffd");
  check_trace(report, *r.trace);
}

}  // namespace
