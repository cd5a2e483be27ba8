// Runs built programs under the OMPT tool through the build's loadsum-ompt
// wrapper, on the LLVM OpenMP runtime, and checks the tool's report: the
// structure of loadsum's region as the runtime itself reports it, and the
// tool's counts for a probe program that uses one construct of each kind.
// Then drives the tool with made-up event sequences, for the orders of events
// that real runs produce only rarely. Reports and traces are read by a strict
// JSON reader, so that a file any other reader would reject fails here too.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <omp-tools.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace fs = std::filesystem;

// The wall clock of the scenarios with known answers: while it is not 0,
// CLOCK_MONOTONIC reads this instead. This binary exports clock_gettime, so
// the tool, loaded into one of its child processes, calls this one.
std::atomic<std::uint64_t> made_up_monotonic_ns{0};

extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
  static const auto real =
      reinterpret_cast<int (*)(clockid_t, timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
  const std::uint64_t now = made_up_monotonic_ns.load();
  if (clock != CLOCK_MONOTONIC || now == 0) return real(clock, ts);
  ts->tv_sec = static_cast<time_t>(now / 1000000000u);
  ts->tv_nsec = static_cast<long>(now % 1000000000u);
  return 0;
}

namespace {

using json = nlohmann::json;

// ---- Running a program under the tool --------------------------------------

// How the program is started: through the wrapper; with the tool alone, as the
// wrapper would set it up but without its checks; or as the arguments say.
enum class launch { wrapper, tool_alone, as_given };

struct tool_run {
  std::vector<std::string> args = {};  // the program and its arguments, after the wrapper's options
  std::optional<std::string> threads = {};  // OMP_NUM_THREADS, unset when not given
  bool report = true;                       // the report to a file of the test's own
  bool trace = false;                       // the trace too
  launch how = launch::wrapper;
  run_options process = {};  // everything else; its argv is made here
};

struct tool_result : run_result {
  std::optional<std::string> report;  // the report file, when one was written
  std::optional<std::string> trace;   // the trace file, when one was asked for and written
};

// LD_LIBRARY_PATH as the wrapper sets it for a program built against libgomp,
// which then runs on the LLVM runtime; a program it starts keeps it.
std::string gomp_library_path() {
  return "LD_LIBRARY_PATH=" +
         (fs::path(LOADSUM_OMPT_WRAPPER).parent_path() / "ompt-libgomp").string();
}

// The environment that has the LLVM runtime load the tool, as the wrapper
// makes it for a program built against either runtime.
std::vector<std::string> tool_environment() {
  return {std::string("OMP_TOOL_LIBRARIES=") + LOADSUM_OMPT_MODULE, gomp_library_path()};
}

tool_result run_tool(tool_run o) {
  const fs::path dir = make_temp_dir("loadsum-ompt");
  const fs::path report_file = dir / "report", trace_file = dir / "trace";
  run_options& p = o.process;
  p.argv = std::move(o.args);
  if (o.how == launch::wrapper) {
    if (o.report) p.argv.insert(p.argv.begin(), {"--report", report_file.string()});
    if (o.trace) p.argv.insert(p.argv.begin(), {"--trace", trace_file.string()});
    p.argv.insert(p.argv.begin(), LOADSUM_OMPT_WRAPPER);
  } else {
    if (o.report) p.env.push_back("LOADSUM_OMPT_REPORT=" + report_file.string());
    if (o.trace) p.env.push_back("LOADSUM_OMPT_TRACE=" + trace_file.string());
  }
  if (o.how == launch::tool_alone) {
    for (std::string& e : tool_environment()) p.env.push_back(std::move(e));
  }
  if (o.threads) p.env.push_back("OMP_NUM_THREADS=" + *o.threads);
  tool_result r;
  static_cast<run_result&>(r) = run_program(p);
  if (fs::exists(report_file)) r.report = slurp(report_file);
  if (fs::exists(trace_file)) r.trace = slurp(trace_file);
  fs::remove_all(dir);
  return r;
}

// ---- The report's contents --------------------------------------------------

// Every counter of the report, as "name" or "group.name".
const std::vector<std::string>& counters() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v = {"parallel_begin",
                                  "parallel_end",
                                  "implicit_task_begin",
                                  "implicit_task_end",
                                  "initial_task_begin",
                                  "initial_task_end",
                                  "work",
                                  "task_create",
                                  "mutex_acquire"};
    for (const char* k :
         {"barrier", "barrier_implicit", "barrier_explicit", "barrier_implementation", "taskwait",
          "taskgroup", "reduction", "barrier_implicit_workshare", "barrier_implicit_parallel",
          "barrier_teams"}) {
      v.push_back(std::string("sync_region.") + k);
    }
    for (const char* k :
         {"lock", "test_lock", "nest_lock", "test_nest_lock", "critical", "atomic", "ordered"}) {
      v.push_back(std::string("mutex_acquire_by_kind.") + k);
    }
    for (const char* k : {"initial", "worker", "other", "unknown"}) {
      v.push_back(std::string("thread_begin.") + k);
    }
    return v;
  }();
  return all;
}

std::optional<double> counter_value(const json& report, std::string path) {
  std::replace(path.begin(), path.end(), '.', '/');
  const json::json_pointer at("/" + path);
  if (!report.contains(at) || !report[at].is_number()) return std::nullopt;
  return report[at].get<double>();
}

// Expected counts: a key names one counter, or several joined by '|' whose sum
// is meant (where the runtime's entry points name one event differently).
// Every counter not named is expected to be zero.
using expected_counts = std::map<std::string, double>;

void check_counts(const json& report, const expected_counts& expected) {
  std::map<std::string, double> value;
  for (const std::string& c : counters()) {
    const std::optional<double> v = counter_value(report, c);
    EXPECT_TRUE(v.has_value()) << "the report has no counter " << c;
    value[c] = v.value_or(-1);
  }
  std::map<std::string, bool> named;
  for (const auto& [key, count] : expected) {
    double sum = 0;
    std::size_t from = 0;
    for (;;) {
      const std::size_t bar = key.find('|', from);
      const std::string c = key.substr(from, bar == std::string::npos ? bar : bar - from);
      EXPECT_TRUE(value.count(c)) << "no such counter " << c;
      sum += value[c];
      named[c] = true;
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    EXPECT_EQ(sum, count) << key;
  }
  for (const std::string& c : counters()) {
    if (!named[c]) {
      EXPECT_EQ(value[c], 0) << c;
    }
  }
}

double number(const json& o, const char* key) {
  const json& v = o.at(key);
  if (!v.is_number()) throw std::runtime_error(std::string("not a number: ") + key);
  return v.get<double>();
}

std::string text(const json& o, const char* key) { return o.at(key).get<std::string>(); }

const json& member(const json& o, const char* key) { return o.at(key); }

// The team sizes of the regions, and one timing entry per team index.
void check_teams_and_threads(const json& report, int team, int regions) {
  for (const char* list : {"requested_team", "team"}) {
    const json& v = member(report, list);
    ASSERT_EQ(v.size(), static_cast<std::size_t>(regions)) << list;
    for (const json& t : v) EXPECT_EQ(t.get<double>(), team) << list;
  }
  const json& threads = member(report, "threads");
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(team));
  for (int t = 0; t < team; ++t) {
    const json& e = threads[t];
    EXPECT_EQ(number(e, "index"), t);
    EXPECT_GE(number(e, "busy_s"), 0) << "index " << t;
    EXPECT_GE(number(e, "wait_s"), 0) << "index " << t;
  }
}

// Parses text as RFC 8259 JSON, which has no NaN, infinity, leading plus or
// hexadecimal number, and reads \u escapes as the characters they name.
json read_report(const std::string& text_of_report) {
  json report = json::parse(text_of_report);
  if (!report.is_object() || report.value("tool", "") != "loadsum_ompt" ||
      report.value("runtime", "").empty()) {
    throw std::runtime_error("not a report of loadsum_ompt:\n" + text_of_report);
  }
  return report;
}

json read_report(const tool_result& r) {
  if (!r.report) throw std::runtime_error("no report was written; stderr: " + r.err);
  return read_report(*r.report);
}

// ---- Regions, threads and the trace -----------------------------------------

// The standard figures over one region's busy times, as the report names them.
void check_figures(const json& got, const std::vector<double>& busy, double team, double wall,
                   const std::string& what) {
  double sum = 0, max = 0;
  for (double b : busy) {
    sum += b;
    max = std::max(max, b);
  }
  const double mean = sum / static_cast<double>(busy.size());
  const double eps = 1e-6;
  EXPECT_NEAR(number(got, "mean_s"), mean, 1e-8) << what;
  EXPECT_NEAR(number(got, "max_s"), max, 1e-8) << what;
  EXPECT_NEAR(number(got, "load_balance"), max > 0 ? mean / max : 1, eps) << what;
  EXPECT_NEAR(number(got, "parallel_efficiency"), sum / (team * wall), eps) << what;
  EXPECT_NEAR(number(got, "imbalance_s"), max - mean, 1e-8) << what;
}

// Every region of a run whose `regions` regions each had a team of `team`:
// the threads' times in order and inside their region, each time the
// difference of its timestamps, the figures those of the threads, and the
// whole-run times by team index the sums over the regions. A thread's start
// (region begin to its own), busy and waiting time leave out only its tail
// from its release to the region's end, which the ordering checks keep
// non-negative; how long that tail is depends on the scheduler (microseconds
// on an idle machine, milliseconds under load), so it is not timed here.
void check_regions(const json& report, std::size_t regions, unsigned team) {
  EXPECT_EQ(number(report, "version"), 2);
  EXPECT_EQ(number(report, "regions_left_out"), 0);
  const json& list = member(report, "regions");
  ASSERT_EQ(list.size(), regions);
  std::vector<double> busy_by_index(team, 0), wait_by_index(team, 0);
  double previous_end = 0;
  for (std::size_t k = 0; k < regions; ++k) {
    const json& g = list[k];
    const std::string where = "region " + std::to_string(k);
    ASSERT_EQ(number(g, "team"), team) << where;
    EXPECT_EQ(number(g, "threads_left_out"), 0) << where;
    const double begin = number(g, "begin_ns"), end = number(g, "end_ns");
    const double wall = number(g, "wall_s");
    EXPECT_GE(begin, previous_end) << where;
    previous_end = end;
    EXPECT_NEAR(wall, (end - begin) * 1e-9, 1e-9) << where;
    const json& threads = member(g, "threads");
    ASSERT_EQ(threads.size(), team) << where;
    std::vector<double> busy, busy_cpu;
    std::vector<double> tids;
    for (unsigned t = 0; t < team; ++t) {
      const json& x = threads[t];
      const std::string who = where + ", index " + std::to_string(t);
      EXPECT_EQ(number(x, "index"), t) << who;
      const double tid = number(x, "tid");
      EXPECT_GT(tid, 0) << who;
      tids.push_back(tid);
      const double b = number(x, "begin_ns"), a = number(x, "arrive_ns"),
                   r = number(x, "release_ns");
      EXPECT_LE(begin, b) << who;
      EXPECT_LE(b, a) << who;
      EXPECT_LE(a, r) << who;
      EXPECT_LE(r, end) << who;
      const double busy_wall = number(x, "busy_wall_s"), wait_wall = number(x, "wait_wall_s");
      EXPECT_NEAR(busy_wall, (a - b) * 1e-9, 1e-9) << who;
      EXPECT_NEAR(wait_wall, (r - a) * 1e-9, 1e-9) << who;
      // A thread's CPU clock runs no faster than the wall clock, whatever a
      // read of either costs; the tolerance is the clocks' resolution. Both
      // waiting times stop at the region's end, also for a worker whose
      // release the runtime reports only at the next region.
      const double busy_c = number(x, "busy_cpu_s"), wait_c = number(x, "wait_cpu_s");
      const double resolution = 1e-6;
      EXPECT_GE(busy_c, 0) << who;
      EXPECT_GE(wait_c, 0) << who;
      EXPECT_LE(busy_c, busy_wall + resolution) << who;
      EXPECT_LE(wait_c, wait_wall + resolution) << who;
      // Explicit tasks run inside the closing barrier are part of the wait.
      const double wait_task = number(x, "wait_task_wall_s");
      EXPECT_GE(wait_task, 0) << who;
      EXPECT_LE(wait_task, wait_wall + 1e-9) << who;
      EXPECT_GE(number(x, "nvcsw"), 0) << who;
      EXPECT_GE(number(x, "nivcsw"), 0) << who;
      busy.push_back(busy_wall);
      busy_cpu.push_back(busy_c);
      busy_by_index[t] += busy_wall;
      wait_by_index[t] += wait_wall;
    }
    std::sort(tids.begin(), tids.end());
    EXPECT_EQ(std::adjacent_find(tids.begin(), tids.end()), tids.end())
        << where << ": two threads of the team share a thread id";
    check_figures(member(g, "busy"), busy, team, wall, where + ", busy");
    check_figures(member(g, "cpu"), busy_cpu, team, wall, where + ", cpu");
    if (::testing::Test::HasFailure()) return;  // one region's faults are enough to read
  }
  const json& by_index = member(report, "threads");
  ASSERT_EQ(by_index.size(), team);
  for (unsigned t = 0; t < team; ++t) {
    EXPECT_NEAR(number(by_index[t], "busy_s"), busy_by_index[t], 1e-5) << "index " << t;
    EXPECT_NEAR(number(by_index[t], "wait_s"), wait_by_index[t], 1e-5) << "index " << t;
  }
}

// A thread's records cover disjoint intervals of its life, and no two threads
// share a switch, so the switches of all records together are at most those of
// the whole process. Counts taken from the thread's start rather than from its
// begin in each region would add up to far more over many regions.
void check_switches(const json& report, const run_result& run) {
  ASSERT_GE(run.nvcsw, 0);
  double voluntary = 0, involuntary = 0;
  for (const json& g : member(report, "regions")) {
    for (const json& x : member(g, "threads")) {
      voluntary += number(x, "nvcsw");
      involuntary += number(x, "nivcsw");
    }
  }
  EXPECT_LE(voluntary, run.nvcsw);
  EXPECT_LE(involuntary, run.nivcsw);
}

// The trace against the report: the process named, each thread named by its
// team index and thread id, one span per region, one busy and one waiting
// span per thread of a region, each with the report's timestamps.
void check_trace(const json& report, const std::string& trace_text) {
  const json trace = json::parse(trace_text);
  const json& events = member(trace, "traceEvents");
  std::map<double, std::string> thread_names;
  bool process_named = false;
  std::map<std::pair<double, double>, std::map<std::string, std::pair<double, double>>> spans;
  std::size_t complete = 0, region_spans = 0;
  for (const json& e : events) {
    const std::string ph = text(e, "ph"), name = text(e, "name");
    if (ph == "M" && name == "process_name") process_named = true;
    if (ph == "M" && name == "thread_name") {
      thread_names[number(e, "tid")] = text(member(e, "args"), "name");
    }
    if (ph != "X") continue;
    ++complete;
    const json& args = member(e, "args");
    if (text(e, "cat") == "region") {
      const json& g = member(report, "regions").at(number(args, "region") - 1);
      EXPECT_NEAR(number(e, "ts"), number(g, "begin_ns") / 1000, 5e-4) << name;
      EXPECT_NEAR(number(e, "dur"), (number(g, "end_ns") - number(g, "begin_ns")) / 1000, 5e-4)
          << name;
      EXPECT_EQ(number(args, "team"), number(g, "team")) << name;
      ++region_spans;
      continue;
    }
    spans[{number(args, "region"), number(args, "index")}][name] = {number(e, "ts"),
                                                                    number(e, "dur")};
  }
  EXPECT_TRUE(process_named);
  const json& regions = member(report, "regions");
  EXPECT_EQ(region_spans, regions.size());
  std::size_t thread_records = 0;
  for (std::size_t k = 0; k < regions.size(); ++k) {
    for (const json& x : member(regions[k], "threads")) {
      ++thread_records;
      const double t = number(x, "index"), tid = number(x, "tid");
      const std::string who =
          "region " + std::to_string(k + 1) + ", index " + std::to_string(static_cast<int>(t));
      const std::string& named = thread_names[tid];
      EXPECT_EQ(named.rfind("team index ", 0), 0u) << who << ": " << named;
      EXPECT_NE(named.find(", tid " + std::to_string(static_cast<long>(tid))), std::string::npos)
          << who << ": " << named;
      auto& s = spans[{static_cast<double>(k + 1), t}];
      const double b = number(x, "begin_ns"), a = number(x, "arrive_ns"),
                   r = number(x, "release_ns");
      ASSERT_EQ(s.count("busy") + s.count("wait"), 2u) << who;
      EXPECT_NEAR(s["busy"].first, b / 1000, 5e-4) << who;
      EXPECT_NEAR(s["busy"].second, (a - b) / 1000, 5e-4) << who;
      EXPECT_NEAR(s["wait"].first, a / 1000, 5e-4) << who;
      EXPECT_NEAR(s["wait"].second, (r - a) / 1000, 5e-4) << who;
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_EQ(complete, region_spans + 2 * thread_records);
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity");
  return CPU_COUNT(&set);
}

// ---- loadsum's region -------------------------------------------------------

// What the runtime reports for one run of loadsum on a team of T: one parallel
// region of T implicit tasks, each closed by the region's barrier, inside the
// initial task; T - 1 worker threads started; nothing else. A team of one is a
// serialized region, for which the runtime reports no barrier.
expected_counts loadsum_events(int T) {
  return {{"parallel_begin", 1},
          {"parallel_end", 1},
          {"implicit_task_begin", T},
          {"implicit_task_end", T},
          {"initial_task_begin", 1},
          {"initial_task_end", 1},
          {"sync_region.barrier_implicit_parallel", T > 1 ? T : 0},
          {"thread_begin.initial", 1},
          {"thread_begin.worker", T - 1}};
}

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

// ---- What the tool counts ---------------------------------------------------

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
class ProbeWithSlowCpuClock : public ::testing::TestWithParam<probe_case> {};

TEST_P(ProbeWithSlowCpuClock, KeepsCpuTimesWithinWallTimes) {
  const probe_case& c = GetParam();
  const tool_result r =
      run_tool({.args = {OMPT_PROBE_BINARY, c.mode},
                .threads = std::to_string(probe_team),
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
  EXPECT_GE(slowed, 1u * probe_team * c.regions) << r.err;
  check_regions(report, c.regions, probe_team);
  check_switches(report, r);
}

// An explicit barrier, and a taskwait inside the region, come between a
// thread's begin and its arrival at the closing barrier.
const probe_case slow_clock_cases[] = {
    {"two_regions", 2, {}}, {"barrier", 1, {}}, {"tasks", 1, {}}, {"single", 1, {}}};

INSTANTIATE_TEST_SUITE_P(Ompt, ProbeWithSlowCpuClock, ::testing::ValuesIn(slow_clock_cases),
                         [](const auto& info) { return std::string(info.param.mode); });

// ---- The tool's bookkeeping, on event sequences made up here ---------------

// The tool loaded into a child process and driven as a runtime would drive it,
// with chosen events in a chosen order, each on the thread it belongs to: the
// orders that a real run produces only by chance are produced here on purpose.
namespace made_up {

ompt_callback_t callbacks[64];

int set_callback(ompt_callbacks_t event, ompt_callback_t handler) {
  callbacks[event] = handler;
  return ompt_set_always;
}

ompt_interface_fn_t lookup(const char* name) {
  return std::strcmp(name, "ompt_set_callback") == 0
             ? reinterpret_cast<ompt_interface_fn_t>(&set_callback)
             : nullptr;
}

template <typename F>
F handler(ompt_callbacks_t event) {
  if (callbacks[event] == nullptr) throw std::runtime_error("the tool did not register an event");
  return reinterpret_cast<F>(callbacks[event]);
}

// A thread of the made-up runtime: runs what it is given, one call at a time,
// while the caller waits.
class actor {
 public:
  actor() : thread_([this] { loop(); }) {}
  ~actor() {
    run(nullptr);
    thread_.join();
  }
  void run(std::function<void()> f) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = f ? std::move(f) : [this] { done_ = true; };
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !pending_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      cv_.wait(lock, [this] { return pending_; });
      job_();
      pending_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool pending_ = false, done_ = false;
  std::thread thread_;
};

void thread_begin(ompt_thread_t type) {
  static ompt_data_t data[64];
  static int n = 0;
  handler<ompt_callback_thread_begin_t>(ompt_callback_thread_begin)(type, &data[n++ % 64]);
}
void thread_end() {
  ompt_data_t data{};
  handler<ompt_callback_thread_end_t>(ompt_callback_thread_end)(&data);
}
void initial_task(ompt_scope_endpoint_t e) {
  static ompt_data_t task{};
  handler<ompt_callback_implicit_task_t>(ompt_callback_implicit_task)(e, nullptr, &task, 1, 1,
                                                                      ompt_task_initial);
}
void parallel_begin(ompt_data_t* region, unsigned requested) {
  ompt_data_t task{};
  handler<ompt_callback_parallel_begin_t>(ompt_callback_parallel_begin)(
      &task, nullptr, region, requested, ompt_parallel_invoker_program, nullptr);
}
void parallel_end(ompt_data_t* region) {
  ompt_data_t task{};
  handler<ompt_callback_parallel_end_t>(ompt_callback_parallel_end)(
      region, &task, ompt_parallel_invoker_program, nullptr);
}
void implicit_task(ompt_scope_endpoint_t e, ompt_data_t* region, unsigned team, unsigned index) {
  static ompt_data_t task{};
  handler<ompt_callback_implicit_task_t>(ompt_callback_implicit_task)(
      e, e == ompt_scope_begin ? region : nullptr, &task, e == ompt_scope_begin ? team : 0, index,
      ompt_task_implicit);
}
void sync(ompt_sync_region_t kind, ompt_scope_endpoint_t e) {
  ompt_data_t task{};
  handler<ompt_callback_sync_region_t>(ompt_callback_sync_region)(kind, e, nullptr, &task, nullptr);
}
void acquired(ompt_mutex_t kind) {
  handler<ompt_callback_mutex_t>(ompt_callback_mutex_acquired)(kind, 1, nullptr);
}
void work(ompt_work_t kind, ompt_scope_endpoint_t e) {
  handler<ompt_callback_work_t>(ompt_callback_work)(kind, e, nullptr, nullptr, 1, nullptr);
}
void task_create(int flags, ompt_data_t* task) {
  handler<ompt_callback_task_create_t>(ompt_callback_task_create)(nullptr, nullptr, task, flags, 0,
                                                                  nullptr);
}
void task_create(int flags) {
  ompt_data_t task{};
  task_create(flags, &task);
}
void task_schedule(ompt_data_t* prior, ompt_task_status_t status, ompt_data_t* next) {
  handler<ompt_callback_task_schedule_t>(ompt_callback_task_schedule)(prior, status, next);
}
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// A thread runs a task it created: switches to it from its implicit task,
// pauses, and switches back when the task completes.
void run_task() {
  ompt_data_t implicit{}, task{};
  task_create(ompt_task_explicit, &task);
  task_schedule(&implicit, ompt_task_switch, &task);
  pause();
  task_schedule(&task, ompt_task_complete, &implicit);
}

constexpr ompt_sync_region_t implicit_barrier = ompt_sync_region_barrier_implicit;

// The program's main thread, as the initial thread and primary thread of a
// team, and the team's workers.
struct team {
  actor primary;
  std::vector<std::unique_ptr<actor>> workers;
  ompt_data_t region{};
  unsigned size;

  explicit team(unsigned n) : size(n) {
    primary.run([] {
      thread_begin(ompt_thread_initial);
      initial_task(ompt_scope_begin);
    });
    for (unsigned i = 1; i < n; ++i) workers.push_back(std::make_unique<actor>());
    for (auto& w : workers) w->run([] { thread_begin(ompt_thread_worker); });
  }
  actor& thread(unsigned index) { return index == 0 ? primary : *workers[index - 1]; }
  // Begins a region: parallel begin, then each thread's implicit task.
  void fork(unsigned requested) {
    primary.run([&] { parallel_begin(&region, requested); });
    for (unsigned i = 0; i < size; ++i) {
      thread(i).run([&, i] { implicit_task(ompt_scope_begin, &region, size, i); });
    }
  }
  // Every thread arrives at the closing barrier; then all are released.
  void join(unsigned released = ~0u) {
    for (unsigned i = 0; i < size; ++i)
      thread(i).run([] { sync(implicit_barrier, ompt_scope_begin); });
    pause();
    for (unsigned i = 0; i < size && i < released; ++i) {
      thread(i).run([&, i] {
        sync(implicit_barrier, ompt_scope_end);
        implicit_task(ompt_scope_end, nullptr, 0, i);
      });
    }
    primary.run([&] { parallel_end(&region); });
  }
  void finish() {
    primary.run([] {
      initial_task(ompt_scope_end);
      thread_end();
    });
    for (auto& w : workers) w->run([] { thread_end(); });
  }
};

struct scenario {
  const char* name = "";
  std::function<void()> events = {};
  expected_counts counts = {};
  std::vector<unsigned> requested = {}, team = {};  // by region
  // What the pauses guarantee for every thread, over the whole run.
  double min_busy_s = 0, min_wait_s = 0;
  // The team indexes that ran explicit tasks inside the first region's
  // closing barrier; only these have time in tasks in their wait.
  std::vector<unsigned> tasks_in_join = {};
};

// The name the made-up runtime gives itself: quotes, a tab and a letter
// outside ASCII, which the report must carry as they are.
const char* const runtime_name = "made-up \"runtime\"\t\u00e9";

// Each scenario in a process of its own, so that each starts from a fresh
// tool; made_up_seconds, when given, is the wall clock from the start.
std::string run_in_child(const std::function<void()>& events,
                         std::optional<double> made_up_seconds = std::nullopt) {
  const fs::path dir = make_temp_dir("loadsum-ompt-tool");
  const fs::path report = dir / "report";
  const pid_t pid = fork();
  if (pid == 0) {
    if (made_up_seconds) made_up_monotonic_ns = static_cast<std::uint64_t>(*made_up_seconds * 1e9);
    setenv("LOADSUM_OMPT_REPORT", report.c_str(), 1);
    void* tool = dlopen(LOADSUM_OMPT_MODULE, RTLD_NOW | RTLD_LOCAL);
    auto start = tool ? reinterpret_cast<ompt_start_tool_result_t* (*)(unsigned, const char*)>(
                            dlsym(tool, "ompt_start_tool"))
                      : nullptr;
    ompt_start_tool_result_t* r = start ? start(201611, runtime_name) : nullptr;
    if (r == nullptr || r->initialize(&lookup, 0, &r->tool_data) == 0) _exit(3);
    try {
      events();
    } catch (const std::exception&) {
      _exit(4);
    }
    r->finalize(&r->tool_data);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string text = fs::exists(report) ? slurp(report) : "";
  fs::remove_all(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child failed with status " + std::to_string(status));
  }
  return text;
}

// The counts every scenario shares: one initial thread and task, and `regions`
// regions of `n` threads each, every implicit task begun and ended.
expected_counts regions_of(unsigned n, unsigned regions) {
  return {{"parallel_begin", regions},
          {"parallel_end", regions},
          {"implicit_task_begin", n * regions},
          {"implicit_task_end", n * regions},
          {"initial_task_begin", 1},
          {"initial_task_end", 1},
          {"thread_begin.initial", 1},
          {"thread_begin.worker", n - 1}};
}

expected_counts with(expected_counts base, const expected_counts& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

const scenario scenarios[] = {
    // A region's closing barrier, reported with the OpenMP 5.0 kind.
    {.name = "join",
     .events =
         [] {
           team t(3);
           t.fork(3);
           pause();
           t.join();
           t.finish();
         },
     .counts = with(regions_of(3, 1), {{"sync_region.barrier_implicit_parallel", 3}}),
     .requested = {3},
     .team = {3},
     .min_busy_s = 0.02,
     .min_wait_s = 0.02},
    // A worker that the runtime lets go at shutdown without ending its barrier
    // or its task: both end with the thread.
    {.name = "worker_released_at_shutdown",
     .events =
         [] {
           team t(2);
           t.fork(2);
           pause();
           t.join(1);
           pause();
           t.finish();
         },
     .counts = with(regions_of(2, 1), {{"sync_region.barrier_implicit_parallel", 2}}),
     .requested = {2},
     .team = {2},
     .min_busy_s = 0.02,
     .min_wait_s = 0.02},
    // An implicit barrier with more of the task after it belongs to a
    // work-sharing construct; the last one closes the region.
    {.name = "workshare_barrier_then_join",
     .events =
         [] {
           team t(2);
           t.fork(2);
           for (unsigned i = 0; i < 2; ++i) {
             t.thread(i).run([] {
               work(ompt_work_single_executor, ompt_scope_begin);
               work(ompt_work_single_executor, ompt_scope_end);
               sync(implicit_barrier, ompt_scope_begin);
               sync(implicit_barrier, ompt_scope_end);
             });
           }
           pause();
           t.join();
           t.finish();
         },
     .counts = with(regions_of(2, 1), {{"sync_region.barrier_implicit_workshare", 2},
                                       {"sync_region.barrier_implicit_parallel", 2},
                                       {"work", 2}}),
     .requested = {2},
     .team = {2},
     .min_busy_s = 0.02,
     .min_wait_s = 0.02},
    // A task run inside the closing barrier synchronises on its own; the
    // barrier still closes the region and its wait is the whole barrier.
    {.name = "taskwait_inside_the_join",
     .events =
         [] {
           team t(2);
           t.fork(2);
           pause();
           // A task the primary runs before it arrives is busy time.
           t.primary.run([] { run_task(); });
           for (unsigned i = 0; i < 2; ++i) {
             t.thread(i).run([] { sync(implicit_barrier, ompt_scope_begin); });
           }
           t.primary.run([] {
             task_create(ompt_task_explicit);
             sync(ompt_sync_region_taskwait, ompt_scope_begin);
             sync(ompt_sync_region_taskwait, ompt_scope_end);
           });
           t.workers[0]->run([] { run_task(); });
           pause();
           for (unsigned i = 0; i < 2; ++i) {
             t.thread(i).run([i] {
               sync(implicit_barrier, ompt_scope_end);
               implicit_task(ompt_scope_end, nullptr, 0, i);
             });
           }
           t.primary.run([&] { parallel_end(&t.region); });
           t.finish();
         },
     .counts = with(regions_of(2, 1), {{"sync_region.barrier_implicit_parallel", 2},
                                       {"sync_region.taskwait", 1},
                                       {"task_create", 3}}),
     .requested = {2},
     .team = {2},
     .min_busy_s = 0.02,
     .min_wait_s = 0.02,
     .tasks_in_join = {1}},
    // Runtimes of OpenMP 5.1 name the region's barrier themselves.
    {.name = "join_named_by_the_runtime",
     .events =
         [] {
           team t(2);
           t.fork(2);
           pause();
           for (unsigned i = 0; i < 2; ++i) {
             t.thread(i).run(
                 [] { sync(ompt_sync_region_barrier_implicit_parallel, ompt_scope_begin); });
           }
           pause();
           for (unsigned i = 0; i < 2; ++i) {
             t.thread(i).run([i] {
               sync(ompt_sync_region_barrier_implicit_parallel, ompt_scope_end);
               implicit_task(ompt_scope_end, nullptr, 0, i);
             });
           }
           t.primary.run([&] { parallel_end(&t.region); });
           t.finish();
         },
     .counts = with(regions_of(2, 1), {{"sync_region.barrier_implicit_parallel", 2}}),
     .requested = {2},
     .team = {2},
     .min_busy_s = 0.02,
     .min_wait_s = 0.02},
    // A serialized region has no barrier: the thread is busy to its task's end.
    {.name = "serialized_region",
     .events =
         [] {
           team t(1);
           t.fork(1);
           pause();
           t.primary.run([&] {
             implicit_task(ompt_scope_end, nullptr, 0, 0);
             parallel_end(&t.region);
           });
           t.finish();
         },
     .counts = regions_of(1, 1),
     .requested = {1},
     .team = {1},
     .min_busy_s = 0.02},
    // Two regions, the second smaller than asked for; times add up by index.
    {.name = "two_regions",
     .events =
         [] {
           team t(3);
           t.fork(3);
           t.join();
           t.fork(4);
           t.join();
           t.finish();
         },
     .counts = with(regions_of(3, 2), {{"sync_region.barrier_implicit_parallel", 6}}),
     .requested = {3, 4},
     .team = {3, 3},
     .min_wait_s = 0.04},
    // Mutual exclusion of each kind, and a nested lock taken again by its owner.
    {.name = "mutexes",
     .events =
         [] {
           team t(1);
           t.fork(1);
           t.primary.run([] {
             acquired(ompt_mutex_critical);
             acquired(ompt_mutex_lock);
             acquired(ompt_mutex_nest_lock);
             handler<ompt_callback_nest_lock_t>(ompt_callback_nest_lock)(ompt_scope_begin, 1,
                                                                         nullptr);
             acquired(ompt_mutex_ordered);
           });
           t.primary.run([&] {
             implicit_task(ompt_scope_end, nullptr, 0, 0);
             parallel_end(&t.region);
           });
           t.finish();
         },
     .counts = with(regions_of(1, 1), {{"mutex_acquire", 5},
                                       {"mutex_acquire_by_kind.critical", 1},
                                       {"mutex_acquire_by_kind.lock", 1},
                                       {"mutex_acquire_by_kind.nest_lock", 2},
                                       {"mutex_acquire_by_kind.ordered", 1}}),
     .requested = {1},
     .team = {1}},
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

}  // namespace made_up

class ToolBookkeeping : public ::testing::TestWithParam<made_up::scenario> {};

TEST_P(ToolBookkeeping, ReportsTheEvents) {
  const made_up::scenario& c = GetParam();
  const std::string text_of_report = made_up::run_in_child(c.events);
  SCOPED_TRACE(text_of_report);
  const json report = read_report(text_of_report);
  // The name arrives as the runtime gave it, quotes, tab and accent included.
  EXPECT_EQ(text(report, "runtime"), made_up::runtime_name);
  check_counts(report, c.counts);
  for (const auto& [list, sizes] : {std::pair{"requested_team", c.requested}, {"team", c.team}}) {
    EXPECT_EQ(member(report, list).get<std::vector<unsigned>>(), sizes) << list;
  }
  // The made-up runtime hands each event to its thread in turn, so the region
  // ends some time after its threads' releases.
  check_regions(report, c.team.size(), c.team.front());
  const json& first = member(member(report, "regions").at(0), "threads");
  for (const json& x : first) {
    const unsigned index = static_cast<unsigned>(number(x, "index"));
    const bool ran = std::count(c.tasks_in_join.begin(), c.tasks_in_join.end(), index) != 0;
    if (ran) {
      EXPECT_GT(number(x, "wait_task_wall_s"), 0) << "index " << index;
    } else {
      EXPECT_EQ(number(x, "wait_task_wall_s"), 0) << "index " << index;
    }
  }
  const json& threads = member(report, "threads");
  const unsigned timed = *std::max_element(c.team.begin(), c.team.end());
  ASSERT_EQ(threads.size(), timed);
  for (unsigned t = 0; t < timed; ++t) {
    const json& e = threads[t];
    EXPECT_EQ(number(e, "index"), t);
    EXPECT_GE(number(e, "busy_s"), c.min_busy_s) << "index " << t;
    EXPECT_GE(number(e, "wait_s"), c.min_wait_s) << "index " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Ompt, ToolBookkeeping, ::testing::ValuesIn(made_up::scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// A region whose times are known, on the made-up wall clock: a team of three
// begins at 1 s; index 1 arrives at the closing barrier at 2 s, index 2 at
// 3 s, the primary at 5 s; all are released at 6 s, when the region ends.
TEST(ToolBookkeeping, FiguresOfARegionOfKnownTimes) {
  const auto at = [](double s) { made_up_monotonic_ns = static_cast<std::uint64_t>(s * 1e9); };
  const json report = read_report(made_up::run_in_child(
      [&] {
        using namespace made_up;
        team t(3);
        at(1);
        t.fork(3);
        for (const auto& [index, arrival] : {std::pair{1u, 2.0}, {2u, 3.0}, {0u, 5.0}}) {
          at(arrival);
          t.thread(index).run([] { sync(implicit_barrier, ompt_scope_begin); });
        }
        at(6);
        for (unsigned i = 0; i < 3; ++i) {
          t.thread(i).run([i] {
            sync(implicit_barrier, ompt_scope_end);
            implicit_task(ompt_scope_end, nullptr, 0, i);
          });
        }
        t.primary.run([&] { parallel_end(&t.region); });
        t.finish();
      },
      0.5));
  SCOPED_TRACE(report.dump());
  const json& region = member(report, "regions").at(0);
  EXPECT_EQ(number(region, "begin_ns"), 0.5e9);
  EXPECT_EQ(number(region, "end_ns"), 5.5e9);
  EXPECT_EQ(number(region, "wall_s"), 5);
  const struct {
    const char* name;
    double value;
  } busy[] = {{"mean_s", 7.0 / 3},
              {"max_s", 4},
              {"load_balance", 7.0 / 12},
              {"parallel_efficiency", 7.0 / 15},
              {"imbalance_s", 5.0 / 3}};
  for (const auto& [name, value] : busy) {
    EXPECT_NEAR(number(member(region, "busy"), name), value, 1e-6) << name;
  }
  const double busy_wall[] = {4, 1, 2}, wait_wall[] = {1, 4, 3};
  for (unsigned i = 0; i < 3; ++i) {
    const json& x = member(region, "threads").at(i);
    EXPECT_EQ(number(x, "busy_wall_s"), busy_wall[i]) << "index " << i;
    EXPECT_EQ(number(x, "wait_wall_s"), wait_wall[i]) << "index " << i;
    const json& total = member(report, "threads").at(i);
    EXPECT_EQ(number(total, "busy_s"), busy_wall[i]) << "index " << i;
    EXPECT_EQ(number(total, "wait_s"), wait_wall[i]) << "index " << i;
  }
}

// The tool's storage, reserved as it starts, holds 131072 outermost regions
// and 2^21 thread records; what does not fit is counted as left out. Regions
// of one thread, each ended at once, fill the regions' list; a first region
// that asks for all the records but one leaves the second region one and the
// third none.
TEST(ToolStorage, CountsWhatItLeavesOut) {
  constexpr unsigned listed = 131072, more = 3;
  const json regions = read_report(made_up::run_in_child([] {
    made_up::team t(1);
    t.primary.run([&] {
      for (unsigned k = 0; k < listed + more; ++k) {
        made_up::parallel_begin(&t.region, 1);
        made_up::implicit_task(ompt_scope_begin, &t.region, 1, 0);
        made_up::implicit_task(ompt_scope_end, nullptr, 0, 0);
        made_up::parallel_end(&t.region);
      }
    });
    t.finish();
  }));
  EXPECT_EQ(number(regions, "parallel_begin"), listed + more);
  EXPECT_EQ(member(regions, "regions").size(), listed);
  EXPECT_EQ(member(regions, "requested_team").size(), listed);
  EXPECT_EQ(number(regions, "regions_left_out"), more);

  const json threads = read_report(made_up::run_in_child([] {
    made_up::team t(3);
    t.fork((1u << 21) - 1);
    t.join();
    for (int k = 0; k < 2; ++k) {
      t.fork(3);
      t.join();
    }
    t.finish();
  }));
  const struct { std::size_t recorded, left_out; } expected[] = {{3, 0}, {1, 2}, {0, 3}};
  const json& list = member(threads, "regions");
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t k = 0; k < list.size(); ++k) {
    EXPECT_EQ(member(list[k], "threads").size(), expected[k].recorded) << "region " << k;
    EXPECT_EQ(number(list[k], "threads_left_out"), expected[k].left_out) << "region " << k;
  }
  EXPECT_EQ(number(member(list[1], "threads")[0], "index"), 0);
}

// What no strict reader takes fails the tests too: numbers JSON does not have,
// and \u escapes read as the characters they name.
TEST(ReportReading, TakesOnlyJson) {
  const std::string head = R"({"tool":"loadsum_ompt","runtime":"r","n":)";
  for (const char* bad : {"nan", "-inf", "+1", "0x10", "1.", ".5", "01", "'a'"}) {
    EXPECT_ANY_THROW(read_report(head + bad + "}")) << bad;
  }
  EXPECT_EQ(text(read_report(head + R"("caf\u00e9"})"), "n"), "caf\u00e9");
  EXPECT_ANY_THROW(read_report(R"({"tool":"loadsum_ompt","runtime":"r"} {})"));
}

// ---- The wrapper ------------------------------------------------------------

// Without --report the report goes to standard error and standard output is
// the program's alone.
TEST(OmptWrapper, ReportsOnStandardErrorByDefault) {
  const tool_result r = run_tool({.args = {LOADSUM_BINARY}, .threads = "2", .report = false});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " 200002912\n");
  EXPECT_FALSE(r.report.has_value());
  check_counts(read_report(r.err), loadsum_events(2));
}

// A report that cannot be written to standard error fails the run as a file
// would: the program's output and run are whole, the status is 3.
TEST(OmptWrapper, FailsWhenStandardErrorTakesNoReport) {
  for (const char* redirect : {"2>&-", "2>/dev/full"}) {
    SCOPED_TRACE(redirect);
    const tool_result r =
        run_tool({.args = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirect,
                           LOADSUM_OMPT_WRAPPER, LOADSUM_BINARY},
                  .threads = "2",
                  .report = false,
                  .how = launch::as_given});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, " 200002912\n");
    EXPECT_EQ(r.err, "");
  }
}

// INT and TERM sent to the wrapper reach the program, which ends by that
// signal; the wrapper then exits as sh reports such an end, 128 + the signal.
TEST(OmptWrapper, PassesInterruptAndTerminateOn) {
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& k : cases) {
    SCOPED_TRACE(strsignal(k.signal));
    pid_t program = 0;
    // The program is the wrapper's child once that child runs sleep; the
    // signal goes to the wrapper alone.
    const auto signal_the_wrapper = [&](pid_t wrapper) {
      const std::string w = std::to_string(wrapper);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (program == 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream children("/proc/" + w + "/task/" + w + "/children");
        for (pid_t c; children >> c;) {
          if (slurp("/proc/" + std::to_string(c) + "/comm") == "sleep\n") program = c;
        }
        if (program == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(wrapper, k.signal);
    };
    // Every signal starts with its default action, as from a terminal,
    // whatever the test itself inherited ignored.
    const run_result r = run_program({.argv = {LOADSUM_OMPT_WRAPPER, "sleep", "3600"},
                                      .on_start = signal_the_wrapper,
                                      .deadline = std::chrono::minutes(2)});
    EXPECT_NE(program, 0) << "the program did not start";
    EXPECT_EQ(r.status, k.status) << "ended by signal " << r.signal;
    // The wrapper waited for the program, which is gone, not left running.
    if (program != 0) {
      const bool gone = kill(program, 0) == -1 && errno == ESRCH;
      EXPECT_TRUE(gone) << "the program " << program << " outlived the wrapper";
      if (!gone) kill(program, SIGKILL);
    }
  }
}

// The program, run in the background of the wrapper's sh, still reads the
// wrapper's standard input, not /dev/null.
TEST(OmptWrapper, PassesStandardInputOn) {
  const tool_result r =
      run_tool({.args = {"/bin/sh", "-c", "echo hello | \"$0\" cat", LOADSUM_OMPT_WRAPPER},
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
TEST(OmptWrapper, ProgramEndsInsideARegion) {
  const struct {
    const char* mode;
    int status;
    bool report;
    const char* message;  // "" for none
  } cases[] = {
      {"exit", 0, true, ""},
      {"_exit", 3, false,
       "loadsum-ompt: the tool started but wrote no report: the OpenMP runtime did not shut "
       "down (the program ended by a signal or _exit)\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    const tool_result r = run_tool({.args = {OMPT_PROBE_BINARY, k.mode}, .threads = "3"});
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, k.message);
    EXPECT_EQ(r.report.has_value(), k.report);
    if (!r.report) continue;
    const json report = read_report(r);
    EXPECT_EQ(counter_value(report, "parallel_begin"), 1);
    EXPECT_EQ(counter_value(report, "parallel_end"), 0);
    const json& regions = member(report, "regions");
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(number(regions[0], "team"), 3);
    EXPECT_EQ(member(regions[0], "threads").size(), 3u);
  }
}

// Under an address-space limit that leaves no room for the tool's records the
// program still runs; the report holds the run's counts, no regions, and the
// reason is on standard error.
TEST(OmptWrapper, RunsOnWhenTheRecordsCannotBeReserved) {
  const tool_result r = run_tool(
      {.args = {LOADSUM_BINARY}, .threads = "2", .process = {.address_space = rlim_t{160} << 20}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " 200002912\n");
  EXPECT_EQ(r.err, std::string("loadsum_ompt: cannot reserve memory for the records: ") +
                       std::strerror(ENOMEM) + "\n");
  const json report = read_report(r);
  check_counts(report, loadsum_events(2));
  // The one region loadsum runs is counted as left out, not lost.
  EXPECT_EQ(member(report, "regions").size(), 0u);
  EXPECT_EQ(member(report, "regions_left_out"), 1);
}

// The program fails and so does the report: the program's status stands, and
// both failures are told. Standard output is /dev/full; the report is larger
// than the file-size limit, with SIGXFSZ ignored as the program inherits it.
TEST(OmptWrapper, KeepsTheProgramsStatusWhenTheReportFailsToo) {
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0) << std::strerror(errno);
  const fs::path dir = make_temp_dir("loadsum-ompt-both");
  const fs::path report = dir / "report.json";
  const tool_result r = run_tool(
      {.args = {"--report", report.string(), LOADSUM_BINARY},
       .threads = "2",
       .report = false,
       .process = {.out = {stream::given, full}, .file_size = 1024, .ignored_signals = {SIGXFSZ}}});
  close(full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("loadsum: cannot write the result to standard output: ") +
                       std::strerror(ENOSPC) + "\nloadsum_ompt: cannot write the report to " +
                       report.string() + ": " + std::strerror(EFBIG) +
                       "\nloadsum-ompt: the tool could not write its report; the program's exit "
                       "status 1 stands\n");
  EXPECT_FALSE(fs::exists(report));
  EXPECT_TRUE(fs::is_empty(dir)) << "a temporary file stayed behind";
  fs::remove_all(dir);
}

// Mistakes on the command line end the wrapper with a message and no run.
TEST(OmptWrapper, RefusesBadCommandLines) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, "usage: loadsum-ompt"},
      {{"--report"}, 2, "loadsum-ompt: --report needs a file name\n"},
      {{"--frobnicate", LOADSUM_BINARY}, 2, "loadsum-ompt: unknown option --frobnicate"},
      {{"/nonexistent/program"},
       127,
       "loadsum-ompt: /nonexistent/program: no such executable file\n"},
  };
  for (const auto& k : cases) {
    const tool_result r = run_tool({.args = k.args, .threads = "2", .report = false});
    SCOPED_TRACE(k.message);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(k.message, 0), 0u) << r.err;
  }
}

// ---- Where the report and trace go -----------------------------------------

// A folder for one case, removed with everything in it at the end; a tmpfs may
// be mounted on it.
struct scratch {
  fs::path dir;
  bool mounted = false;
  scratch() {
    std::string pattern = (fs::temp_directory_path() / "loadsum-ompt-out-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
  }
  ~scratch() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // Mounts a small tmpfs here with the given options; false when not allowed.
  bool mount_tmpfs(const char* options) {
    mounted = mount("loadsum-ompt-test", dir.c_str(), "tmpfs", 0, options) == 0;
    return mounted;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
};

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Fills the filesystem of folder with one file, to the last byte it takes.
void fill(const fs::path& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

const std::string earlier = "{\"an earlier report\":true}\n";

// A device like /dev/full to write to: as root, a twin of it made in folder,
// so that a tool that wrongly replaced it would replace the twin, not the
// system's; otherwise /dev/full itself, which only root could replace.
fs::path full_device(const fs::path& folder) {
  const fs::path twin = folder / "full";
  if (geteuid() == 0 && mknod(twin.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) return twin;
  return "/dev/full";
}

// On a full filesystem nothing is written: the earlier file is kept byte for
// byte, no temporary file stays behind, the message names the cause, and the
// wrapper, after the program has run to its end, exits with status 3.
TEST(OmptOutput, FullFilesystemKeepsTheEarlierFile) {
  for (const char* option : {"--report", "--trace"}) {
    SCOPED_TRACE(option);
    scratch s;
    if (!s.mount_tmpfs("size=256k,mode=0755")) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                   << "): needs root or CAP_SYS_ADMIN";
    }
    const fs::path target = s.dir / "earlier.json";
    write_file(target, earlier);
    fill(s.dir / "filler");
    const tool_result r = run_tool(
        {.args = {option, target.string(), LOADSUM_BINARY}, .threads = "2", .report = false});
    EXPECT_EQ(r.out, " 200002912\n");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(std::string("cannot write the ") + (option + 2) + " to " +
                         target.string() + ": No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("exit status 3"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(target), earlier);
    EXPECT_EQ(s.names(), (std::vector<std::string>{"earlier.json", "filler"}));
  }
}

// Symbolic links in folder to what can take no report, each with its target
// and the reason both the wrapper and the tool give for refusing it.
struct refused_link {
  fs::path link;
  fs::path target;
  const char* refusal;
};
using links = std::vector<refused_link>;
links make_links(const fs::path& folder, const fs::path& device, const fs::path& fifo,
                 const fs::path& subfolder) {
  const links made = {
      {folder / "to-device", device, "not a regular file"},
      {folder / "to-null", "/dev/null", "not a regular file"},
      {folder / "to-fifo", fifo, "not a regular file"},
      {folder / "to-folder", subfolder, "not a regular file"},
      {folder / "to-nothing", "no-such-file", "a symbolic link that leads to no file"},
      {folder / "to-loop", "to-loop", "a symbolic link that leads to no file"},
      // Its own standard output is a regular file in these tests: replacing
      // it would lose the program's output.
      {folder / "to-stdout", "/dev/stdout", "the program's standard output"},
  };
  for (const auto& [link, target, refusal] : made) fs::create_symlink(target, link);
  return made;
}

// Each link is still the link it was.
void check_links(const links& made) {
  for (const auto& [link, target, refusal] : made) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    if (fs::is_symlink(link)) {
      EXPECT_EQ(fs::read_symlink(link), target) << link;
    }
  }
}

// Paths that cannot take a file are refused before the program runs.
TEST(OmptOutput, RefusesPathsBeforeTheRun) {
  scratch s;
  const fs::path fifo = s.dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = s.dir / "folder";
  fs::create_directory(folder);
  const fs::path device = full_device(s.dir);
  const links made = make_links(s.dir, device, fifo, folder);
  struct refused_path {
    fs::path path;
    std::string message;
  };
  std::vector<refused_path> cases = {
      {device, "not a regular file"},
      {fifo, "not a regular file"},
      {folder, "not a regular file"},
      {s.dir / "missing" / "report.json",
       "the folder " + (s.dir / "missing").string() + " does not exist"},
  };
  for (const auto& k : made) cases.push_back({k.link, k.refusal});
  for (const auto& k : cases) {
    for (const char* option : {"--report", "--trace"}) {
      SCOPED_TRACE(k.path.string() + " " + option);
      const tool_result r = run_tool(
          {.args = {option, k.path.string(), LOADSUM_BINARY}, .threads = "2", .report = false});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "") << "the program ran";
      EXPECT_EQ(r.err, std::string("loadsum-ompt: ") + (option + 2) + " " + k.path.string() + ": " +
                           k.message + "\n");
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_TRUE(fs::is_empty(folder));
  check_links(made);
}

// The tool itself, used without the wrapper, refuses the same paths at the end
// of the run rather than hang on a FIFO or replace a device.
TEST(OmptOutput, ToolAloneRefusesWhatIsNotARegularFile) {
  scratch s;
  const fs::path fifo = s.dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = full_device(s.dir);
  const fs::path folder = s.dir / "folder";
  fs::create_directory(folder);
  const links made = make_links(s.dir, device, fifo, folder);
  std::vector<std::pair<fs::path, const char*>> cases = {
      {fifo, "not a regular file"},
      {device, "not a regular file"},
      {s.dir, "not a regular file"},
  };
  for (const auto& k : made) cases.emplace_back(k.link, k.refusal);
  for (const auto& [p, message] : cases) {
    SCOPED_TRACE(p.string());
    const tool_result r = run_tool({.args = {OMPT_PROBE_BINARY, "none"},
                                    .threads = "2",
                                    .report = false,
                                    .how = launch::tool_alone,
                                    .process = {.env = {"LOADSUM_OMPT_REPORT=" + p.string()}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "loadsum_ompt: cannot write the report to " + p.string() + ": " + message + "\n");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_TRUE(fs::is_empty(folder));
  check_links(made);
  EXPECT_EQ(s.names().size(), made.size() + (device.parent_path() == s.dir ? 3u : 2u));
}

// --report /dev/stdout with the output in a file is refused, and /dev/stdout
// stays the link it is. Run in a mount namespace of its own over a copy of
// /dev, so that a tool that wrongly replaced the link replaces the copy's.
TEST(OmptOutput, NeverReplacesDevStdout) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  scratch dev;
  for (const auto& [name, target] :
       std::vector<std::pair<const char*, const char*>>{{"stdin", "/proc/self/fd/0"},
                                                        {"stdout", "/proc/self/fd/1"},
                                                        {"stderr", "/proc/self/fd/2"},
                                                        {"fd", "/proc/self/fd"}}) {
    fs::create_symlink(target, dev.dir / name);
  }
  ASSERT_EQ(mknod((dev.dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
      << std::strerror(errno);
  fs::create_directory(dev.dir / "shm");
  fs::permissions(dev.dir / "shm", fs::perms::all | fs::perms::sticky_bit);
  // Every mount is in a namespace of the run's own, made private first;
  // standard output and error are files in the copy.
  const char* const script =
      "mount --bind \"$1\" /dev || exit 77\n"
      "exec \"$2\" --report /dev/stdout \"$3\" </dev/null >/dev/out 2>/dev/err";
  const run_result r = run_program(
      {.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                "sh", dev.dir.string(), LOADSUM_OMPT_WRAPPER, LOADSUM_BINARY},
       .env = {"OMP_NUM_THREADS=2"}});
  if (!fs::exists(dev.dir / "err")) {
    GTEST_SKIP() << "cannot make a private mount namespace with its own /dev here: needs "
                    "CAP_SYS_ADMIN, and / must be a mount point (it is not in a chroot): "
                 << r.err;
  }
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(slurp(dev.dir / "out"), "") << "the program ran";
  EXPECT_EQ(slurp(dev.dir / "err"),
            "loadsum-ompt: report /dev/stdout: the program's standard output\n");
  EXPECT_TRUE(fs::is_symlink(dev.dir / "stdout"));
  EXPECT_EQ(dev.names(), (std::vector<std::string>{"err", "fd", "null", "out", "shm", "stderr",
                                                   "stdin", "stdout"}));
}

// A symbolic link, or a chain of them, is followed to the regular file it
// leads to: that file gets the report or trace, and the links stay links.
TEST(OmptOutput, FollowsALinkToTheRegularFileItLeadsTo) {
  for (const bool direct : {false, true}) {
    for (const char* option : {"--report", "--trace"}) {
      SCOPED_TRACE(std::string(option) + (direct ? ", the tool alone" : ", the wrapper"));
      scratch s;
      fs::create_directory(s.dir / "real");
      const fs::path target = s.dir / "real" / "target.json";
      write_file(target, earlier);
      fs::create_symlink("real/target.json", s.dir / "first");
      fs::create_symlink(s.dir / "first", s.dir / "second");
      const fs::path link = s.dir / "second";
      const std::string variable =
          std::string(option) == "--report" ? "LOADSUM_OMPT_REPORT=" : "LOADSUM_OMPT_TRACE=";
      const tool_result r = direct ? run_tool({.args = {OMPT_PROBE_BINARY, "none"},
                                               .threads = "2",
                                               .report = false,
                                               .how = launch::tool_alone,
                                               .process = {.env = {variable + link.string()}}})
                                   : run_tool({.args = {option, link.string(), LOADSUM_BINARY},
                                               .threads = "2",
                                               .report = false});
      EXPECT_EQ(r.status, 0) << r.err;
      // Without --report the report goes to standard error.
      if (std::string(option) == "--report") {
        EXPECT_EQ(r.err, "");
      }
      EXPECT_TRUE(fs::is_symlink(s.dir / "first"));
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), s.dir / "first");
      EXPECT_EQ(fs::read_symlink(s.dir / "first"), "real/target.json");
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      const std::string text = slurp(target);
      EXPECT_NE(text, earlier);
      EXPECT_EQ(
          text.rfind(std::string(option) == "--report" ? "{\"version\":2" : "{\"displayTimeUnit\"",
                     0),
          0u)
          << text;
      EXPECT_EQ(s.names(), (std::vector<std::string>{"first", "real", "second"}));
      std::vector<std::string> beside;
      for (const auto& e : fs::directory_iterator(s.dir / "real"))
        beside.push_back(e.path().filename());
      EXPECT_EQ(beside, std::vector<std::string>{"target.json"});
    }
  }
}

// The report and the trace in one file would leave only the report: the
// wrapper refuses it before the run, however the two paths spell the file.
TEST(OmptOutput, RefusesOneFileForTheReportAndTheTrace) {
  scratch s;
  fs::create_directory(s.dir / "sub");
  write_file(s.dir / "old.json", earlier);
  fs::create_symlink("old.json", s.dir / "link.json");
  fs::create_symlink(s.dir / "sub", s.dir / "sublink");
  const struct {
    fs::path report, trace, file;
  } cases[] = {
      {s.dir / "new.json", s.dir / "new.json", s.dir / "new.json"},
      {s.dir / "new.json", s.dir / "sub" / ".." / "new.json", s.dir / "new.json"},
      {s.dir / "sub" / "new.json", s.dir / "sublink" / "new.json", s.dir / "sub" / "new.json"},
      {s.dir / "link.json", s.dir / "old.json", s.dir / "old.json"},
      {s.dir / "old.json", s.dir / "." / "link.json", s.dir / "old.json"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.report.string() + " and " + k.trace.string());
    const tool_result r = run_tool(
        {.args = {"--report", k.report.string(), "--trace", k.trace.string(), LOADSUM_BINARY},
         .threads = "2",
         .report = false});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "the program ran";
    EXPECT_EQ(r.err, "loadsum-ompt: the report and the trace are the same file, " +
                         fs::canonical(k.file.parent_path()).string() + "/" +
                         k.file.filename().string() + "\n");
  }
  EXPECT_EQ(slurp(s.dir / "old.json"), earlier);
  EXPECT_EQ(s.names(), (std::vector<std::string>{"link.json", "old.json", "sub", "sublink"}));
  EXPECT_TRUE(fs::is_empty(s.dir / "sub"));
}

// A folder the program could not write into is refused before the run. As
// root, permission bits do not stop a write: the folder is a read-only mount.
TEST(OmptOutput, RefusesAnUnwritableFolder) {
  scratch s;
  if (geteuid() == 0) {
    if (!s.mount_tmpfs("size=64k,mode=0755") ||
        mount(nullptr, s.dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      GTEST_SKIP() << "running as root and cannot mount a read-only tmpfs (" << std::strerror(errno)
                   << "): permission bits would not stop root";
    }
  } else {
    fs::permissions(s.dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const fs::path target = s.dir / "report.json";
  const tool_result r = run_tool(
      {.args = {"--report", target.string(), LOADSUM_BINARY}, .threads = "2", .report = false});
  if (geteuid() != 0) fs::permissions(s.dir, fs::perms::owner_all);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "loadsum-ompt: report " + target.string() + ": the folder " + s.dir.string() +
                       " cannot be written\n");
}

// The tool alone, given one file for both through a link, writes the report
// there and says that it cannot write the trace.
TEST(OmptOutput, ToolAloneWritesTheReportWhenBothAreOneFile) {
  scratch s;
  write_file(s.dir / "old.json", earlier);
  fs::create_symlink("old.json", s.dir / "link.json");
  const tool_result r =
      run_tool({.args = {OMPT_PROBE_BINARY, "none"},
                .threads = "2",
                .report = false,
                .how = launch::tool_alone,
                .process = {.env = {"LOADSUM_OMPT_REPORT=" + (s.dir / "old.json").string(),
                                    "LOADSUM_OMPT_TRACE=" + (s.dir / "link.json").string()}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "loadsum_ompt: cannot write the trace to " + (s.dir / "link.json").string() +
                       ": the same file as the report\n");
  EXPECT_NO_THROW(read_report(slurp(s.dir / "old.json")));
  EXPECT_TRUE(fs::is_symlink(s.dir / "link.json"));
  EXPECT_EQ(s.names(), (std::vector<std::string>{"link.json", "old.json"}));
}

// A path with a quote and spaces is a path like any other.
TEST(OmptOutput, WritesToAPathWithAQuoteAndSpaces) {
  scratch s;
  const fs::path folder = s.dir / "it's a \"folder\"";
  fs::create_directory(folder);
  const fs::path report = folder / "the report's name.json", trace = folder / "a trace.json";
  write_file(report, earlier);
  const tool_result r =
      run_tool({.args = {"--report", report.string(), "--trace", trace.string(), LOADSUM_BINARY},
                .threads = "2",
                .report = false});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const json j = read_report(slurp(report));
  check_regions(j, 1, 2);
  check_trace(j, slurp(trace));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a trace.json", "the report's name.json"}));
}

// The program is found as exec finds it: on PATH, not among the shell's
// builtins, and never in the current folder unless PATH says so. A program
// that never starts the LLVM runtime gets one line and its own status.
TEST(OmptOutput, FindsTheProgramAsExecDoes) {
  // The program under a name no PATH holds (an installed loadsum would be
  // found as "loadsum"), in a folder of its own.
  scratch here;
  const std::string only_here = "loadsum-only-here";
  fs::create_symlink(LOADSUM_BINARY, here.dir / only_here);
  const std::string folder = here.dir.string();
  const std::string no_report = "never started the LLVM OpenMP runtime's tool interface";
  const struct {
    std::vector<std::string> args;
    const char* cwd;
    int status;
    std::string out, err;  // err: a part of the message, or "" for none
  } cases[] = {
      // Builtins of the shell, run as the programs of that name on PATH.
      {{"true"}, nullptr, 0, "", no_report},
      {{"test"}, nullptr, 1, "", no_report},
      // A name without a slash is not looked for in the current folder.
      {{only_here},
       folder.c_str(),
       127,
       "",
       "loadsum-ompt: " + only_here + ": no such executable file"},
      {{"./" + only_here}, folder.c_str(), 0, " 200002912\n", ""},
      // The child of a script runs on libomp with the tool, a g++ build's too.
      {{"sh", "-c", LOADSUM_BINARY}, nullptr, 0, " 200002912\n", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[0]);
    scratch s;
    const fs::path report = s.dir / "report.json";
    std::vector<std::string> args = {"--report", report.string()};
    args.insert(args.end(), k.args.begin(), k.args.end());
    run_options in_folder;
    if (k.cwd != nullptr) in_folder.cwd = k.cwd;
    const tool_result r =
        run_tool({.args = args, .threads = "2", .report = false, .process = in_folder});
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.out, k.out);
    if (k.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(fs::exists(report));
    } else {
      EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(report));
    }
  }
}

// ---- Processes --------------------------------------------------------------

// The wrapper's line that names the files of processes other than the first.
std::string further_files_line(const std::vector<std::string>& files) {
  std::string line = "loadsum-ompt: further processes wrote their own reports and traces: ";
  for (std::size_t i = 0; i < files.size(); ++i) line += (i ? ", " : "") + files[i];
  return line + "\n";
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

// Every process that starts the tool under the wrapper writes files of its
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
  // Every report begins a line with its first member; the wrapper's lines
  // are its own.
  std::vector<std::string> reports, wrapper_lines;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("loadsum-ompt: ")) {
      wrapper_lines.push_back(line + "\n");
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
  ASSERT_EQ(wrapper_lines.size(), 1u);
  const bool names_one =
      wrapper_lines[0] ==
          further_files_line({"standard error (process " + std::to_string(ids[0]) + ")"}) ||
      wrapper_lines[0] ==
          further_files_line({"standard error (process " + std::to_string(ids[1]) + ")"});
  EXPECT_TRUE(names_one) << wrapper_lines[0];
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
       "but wrote no report there: its OpenMP runtime did not shut down (it ended by a signal "
       "or _exit)\n"},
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
            "loadsum-ompt: the tool started but wrote no report: the program ran another through "
            "exec before the OpenMP runtime shut down\n" +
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

}  // namespace
