// Reading and checking reports and traces (see ompt_report_check.h).
#include "ompt_report_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace ompt_test {

// The list is built once, on the first call, and later calls return the same vector. The dots in a
// name are steps into the report, which counter_value follows. check_counts walks this list, so a
// counter left out here is not checked for being zero, and an expectation that names it fails as
// "no such counter".
const std::vector<std::string>& counters() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v = {"parallel_begin",     "parallel_end",        "teams_begin",
                                  "teams_end",          "implicit_task_begin", "implicit_task_end",
                                  "initial_task_begin", "initial_task_end",    "work",
                                  "task_create",        "mutex_acquire"};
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

// Takes the path by value because it is rewritten into a JSON pointer: "sync_region.taskwait"
// becomes "/sync_region/taskwait". An absent or non-numeric counter gives nullopt, which keeps it
// apart from a counter that is there and zero.
std::optional<double> counter_value(const json& report, std::string path) {
  std::replace(path.begin(), path.end(), '.', '/');
  const json::json_pointer at("/" + path);
  if (!report.contains(at) || !report[at].is_number()) return std::nullopt;
  return report[at].get<double>();
}

// A key of expected is one counter or several joined by '|', whose sum must equal the count: "a|b"
// with 3 accepts 1 and 2 as well as 0 and 3. Counters that no key names must be zero, so an
// expectation has to account for every event of the run.
void check_counts(const json& report, const expected_counts& expected) {
  std::map<std::string, double> value;
  for (const std::string& c : counters()) {
    const std::optional<double> v = counter_value(report, c);
    EXPECT_TRUE(v.has_value()) << "the report has no counter " << c;
    // No real count is -1, so a missing counter also fails the comparisons with zero below instead
    // of passing for an event that did not happen.
    value[c] = v.value_or(-1);
  }
  std::map<std::string, bool> named;
  for (const auto& [key, count] : expected) {
    double sum = 0;
    std::size_t from = 0;
    // Splits the key at each bar. For "a|bc" the first turn takes "a" and moves from to 2; the
    // second finds no bar, so substr runs to the end, gives "bc", and the loop stops.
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

// Throws on a missing key or a value that is no number, so a malformed report ends the test
// instead of being compared as some default.
double number(const json& o, const char* key) {
  const json& v = o.at(key);
  if (!v.is_number()) throw std::runtime_error(std::string("not a number: ") + key);
  return v.get<double>();
}

std::string text(const json& o, const char* key) { return o.at(key).get<std::string>(); }

// The reference points into o, so o must outlive it: parse into a named variable first, as
// check_trace does, not into a temporary.
const json& member(const json& o, const char* key) { return o.at(key); }

// requested_team and team hold one entry per region, threads one per team index. A failed ASSERT
// leaves only this function, so a caller that goes on to index the report must look at HasFailure
// itself.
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

json read_report(const std::string& text_of_report) {
  json report = json::parse(text_of_report);
  // is_object comes first because value() throws on anything but an object. A missing tool or
  // runtime reads as an empty string and is refused like a wrong one.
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

namespace {

// The standard figures over one region's busy times, as the report names them.
void check_figures(const json& got, const std::vector<double>& busy, double team, double wall,
                   const std::string& what) {
  // For busy times 3 and 1, a team of 2 and a wall time of 4: mean 2, max 3, load balance 2/3,
  // parallel efficiency 4 / (2 * 4) = 0.5, imbalance 1. busy must not be empty, as its size
  // divides the sum.
  double sum = 0, max = 0;
  for (double b : busy) {
    sum += b;
    max = std::max(max, b);
  }
  const double mean = sum / static_cast<double>(busy.size());
  const double eps = 1e-6;
  EXPECT_NEAR(number(got, "mean_s"), mean, 1e-8) << what;
  EXPECT_NEAR(number(got, "max_s"), max, 1e-8) << what;
  // A region in which no thread was busy has a max of 0; it counts as perfectly balanced, 1,
  // rather than dividing by zero.
  EXPECT_NEAR(number(got, "load_balance"), max > 0 ? mean / max : 1, eps) << what;
  EXPECT_NEAR(number(got, "parallel_efficiency"), sum / (team * wall), eps) << what;
  EXPECT_NEAR(number(got, "imbalance_s"), max - mean, 1e-8) << what;
}

}  // namespace

// Checks each region by itself and against the one before, then the totals per team index. The
// figures are recomputed here from the threads' own times, so the report must agree with itself as
// well as have the right shape.
void check_regions(const json& report, std::size_t regions, unsigned team) {
  EXPECT_EQ(number(report, "version"), 3);
  EXPECT_EQ(number(report, "regions_left_out"), 0);
  const json& list = member(report, "regions");
  ASSERT_EQ(list.size(), regions);
  std::vector<double> busy_by_index(team, 0), wait_by_index(team, 0);
  double previous_end = 0;
  for (std::size_t k = 0; k < regions; ++k) {
    const json& g = list[k];
    const std::string where = "region " + std::to_string(k);
    ASSERT_EQ(number(g, "team"), team) << where;
    // The runtimes the tool runs in give every region's code address.
    const std::string codeptr = text(g, "codeptr");
    // A nonzero address in lower-case hexadecimal without leading zeros: "0x4011d6" passes, "0x0"
    // and "0x04" do not. The size is tested first so that codeptr[2] is a digit's place.
    EXPECT_TRUE(codeptr.size() > 2 && codeptr.rfind("0x", 0) == 0 && codeptr[2] != '0' &&
                codeptr.find_first_not_of("0123456789abcdef", 2) == std::string::npos)
        << where << ": " << codeptr;
    EXPECT_EQ(number(g, "threads_left_out"), 0) << where;
    const double begin = number(g, "begin_ns"), end = number(g, "end_ns");
    const double wall = number(g, "wall_s");
    // Regions are listed in order of time and do not overlap; one may begin at the very nanosecond
    // the last ended.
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
      // The four comparisons chain the times inside the region. With begin 100, thread begin 150,
      // arrival 900, release 1000 and end 1000, the thread is busy for 750 ns and waits for 100
      // ns.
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
    // HasFailure covers the whole running test, so a failure from before this call also stops here
    // after the first region, and the totals below go unchecked.
    if (::testing::Test::HasFailure()) return;  // one region's faults are enough to read
  }
  const json& by_index = member(report, "threads");
  ASSERT_EQ(by_index.size(), team);
  for (unsigned t = 0; t < team; ++t) {
    // Wider than the tolerance within one region, because small differences add up over the
    // regions summed.
    EXPECT_NEAR(number(by_index[t], "busy_s"), busy_by_index[t], 1e-5) << "index " << t;
    EXPECT_NEAR(number(by_index[t], "wait_s"), wait_by_index[t], 1e-5) << "index " << t;
  }
}

// The threads' context switches inside regions are part of those of the whole run, so the run's
// counts are upper bounds, not values to match.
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

// The first pass checks the region spans and gathers thread names and the threads' spans; the
// second looks up both for every thread in the report. The count at the end closes the gap left by
// events that no thread asked for.
void check_trace(const json& report, const std::string& trace_text) {
  const json trace = json::parse(trace_text);
  const json& events = member(trace, "traceEvents");
  std::map<double, std::string> thread_names;
  bool process_named = false;
  // Keyed by region number and team index, then by span name; the value is the start and the
  // length in microseconds.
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
      // The trace numbers regions from 1, the report's list from 0, so region 1 is at(0); a number
      // past the list throws.
      const json& g = member(report, "regions").at(number(args, "region") - 1);
      // The report has nanoseconds, the trace microseconds: 1234567 ns is 1234.567. The tolerance
      // is half a nanosecond, so the trace must keep every nanosecond.
      EXPECT_NEAR(number(e, "ts"), number(g, "begin_ns") / 1000, 5e-4) << name;
      EXPECT_NEAR(number(e, "dur"), (number(g, "end_ns") - number(g, "begin_ns")) / 1000, 5e-4)
          << name;
      EXPECT_EQ(number(args, "team"), number(g, "team")) << name;
      EXPECT_EQ(text(args, "codeptr"), text(g, "codeptr")) << name;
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
      // A thread id without a name event gets an empty string here, which the next check refuses.
      const std::string& named = thread_names[tid];
      EXPECT_EQ(named.rfind("team index ", 0), 0u) << who << ": " << named;
      EXPECT_NE(named.find(", tid " + std::to_string(static_cast<long>(tid))), std::string::npos)
          << who << ": " << named;
      auto& s = spans[{static_cast<double>(k + 1), t}];
      const double b = number(x, "begin_ns"), a = number(x, "arrive_ns"),
                   r = number(x, "release_ns");
      // Must come before s["busy"] and s["wait"], which would insert spans of zeros where one is
      // missing.
      ASSERT_EQ(s.count("busy") + s.count("wait"), 2u) << who;
      EXPECT_NEAR(s["busy"].first, b / 1000, 5e-4) << who;
      EXPECT_NEAR(s["busy"].second, (a - b) / 1000, 5e-4) << who;
      EXPECT_NEAR(s["wait"].first, a / 1000, 5e-4) << who;
      EXPECT_NEAR(s["wait"].second, (r - a) / 1000, 5e-4) << who;
      // As a reader adds them: the busy span ends where the wait begins, or
      // where no length ends there, as near before it as a length can.
      const auto [ts, dur] = s["busy"];
      const double next = s["wait"].first;
      EXPECT_LE(ts + dur, next) << who << ": the busy span ends past the wait's start";
      if (ts + dur < next) {
        EXPECT_GT(ts + std::nextafter(dur, HUGE_VAL), next)
            << who << ": the busy span ends short of the wait's start";
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Two regions of three threads make 2 + 2 * 6 = 14 complete events. A duplicate span overwrites
  // its twin in spans, and one of another name is never looked up, so only this count shows them.
  EXPECT_EQ(complete, region_spans + 2 * thread_records);
}

// The counts for one parallel region of T threads. With T = 4 there are 4 implicit tasks, 4
// closing barriers and 3 workers; with T = 1 the barrier and worker counts are 0, which
// check_counts treats like counters not named.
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

}  // namespace ompt_test
