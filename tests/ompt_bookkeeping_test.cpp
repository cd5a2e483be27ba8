// The OMPT tool's bookkeeping, on event sequences made up here: the tool is
// loaded into a child process and driven as a runtime would drive it, so that
// the orders of events that real runs produce only rarely are produced on
// purpose, and a made-up wall clock gives regions of known times.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <omp-tools.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ompt_report_check.h"
#include "ompt_run.h"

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

using namespace ompt_test;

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
// while the caller waits, or while the caller goes on (start).
class actor {
 public:
  actor() : thread_([this] { loop(); }) {}
  ~actor() {
    run(nullptr);
    thread_.join();
  }
  void run(std::function<void()> f) {
    start(std::move(f));
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !pending_; });
  }
  // Nothing orders what f does after the caller's next steps.
  void start(std::function<void()> f) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = f ? std::move(f) : [this] { done_ = true; };
    pending_ = true;
    cv_.notify_all();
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
// The construct's code address, as a runtime gives it: this function's own.
void parallel_begin(ompt_data_t* region, unsigned requested) {
  ompt_data_t task{};
  handler<ompt_callback_parallel_begin_t>(ompt_callback_parallel_begin)(
      &task, nullptr, region, requested, ompt_parallel_invoker_program,
      reinterpret_cast<const void*>(&parallel_begin));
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
    release(released);
  }
  // The first `released` threads leave the closing barrier and end their
  // implicit tasks; then the region ends.
  void release(unsigned released = ~0u) {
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
// tool; made_up_seconds, when given, is the wall clock from the start, and
// name the name the runtime gives itself. With trace, the run's trace is
// written too and read into it.
std::string run_in_child(const std::function<void()>& events,
                         std::optional<double> made_up_seconds = std::nullopt,
                         const char* name = runtime_name, std::string* trace = nullptr) {
  const fs::path dir = make_temp_dir("loadsum-ompt-tool");
  const fs::path report = dir / "report", trace_file = dir / "trace";
  const pid_t pid = fork();
  if (pid == 0) {
    if (made_up_seconds) made_up_monotonic_ns = static_cast<std::uint64_t>(*made_up_seconds * 1e9);
    setenv("LOADSUM_OMPT_REPORT", report.c_str(), 1);
    if (trace != nullptr) setenv("LOADSUM_OMPT_TRACE", trace_file.c_str(), 1);
    void* tool = dlopen(LOADSUM_OMPT_MODULE, RTLD_NOW | RTLD_LOCAL);
    auto start = tool ? reinterpret_cast<ompt_start_tool_result_t* (*)(unsigned, const char*)>(
                            dlsym(tool, "ompt_start_tool"))
                      : nullptr;
    ompt_start_tool_result_t* r = start ? start(201611, name) : nullptr;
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
  if (trace != nullptr) *trace = fs::exists(trace_file) ? slurp(trace_file) : "";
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

// A program that ends inside a region while its threads run on, as exit()
// from inside a region does: the report is written while two workers end
// their tasks, each thread shown either done or still in its task, with times
// that agree. Built with ThreadSanitizer, any field of the tool that the
// workers write and the report reads other than through an atomic fails the
// run, which nothing here orders.
TEST(ToolBookkeeping, WritesTheReportWhileWorkersEndTheirTasks) {
  const json report = read_report(made_up::run_in_child([] {
    using namespace made_up;
    // Never destroyed: its threads still run when the report is written.
    team& t = *new team(3);
    t.fork(3);
    for (unsigned i = 0; i < 3; ++i) {
      t.thread(i).run([] { sync(implicit_barrier, ompt_scope_begin); });
    }
    for (unsigned i = 1; i < 3; ++i) {
      t.thread(i).start([i] {
        sync(implicit_barrier, ompt_scope_end);
        implicit_task(ompt_scope_end, nullptr, 0, i);
      });
    }
  }));
  SCOPED_TRACE(report.dump());
  check_regions(report, 1, 3);
  EXPECT_EQ(counter_value(report, "parallel_end"), 0);
}

// A thread's busy span ends where its wait begins as a reader of the trace
// adds them, in doubles, or where no length ends there, as near before it as
// a length can; never past it. Each case a region of its own, at times from
// the tool's start where the length to the nanosecond misses the wait's
// start, and where every length's sum is a tie that rounds to even and none
// lands on it.
TEST(ToolTrace, SpansEndWhereTheNextBegins) {
  constexpr std::uint64_t start = 1000000000;
  const struct {
    std::uint64_t begin, arrive;
  } spans[] = {{77882861, 355052791}, {1500000001, 2500000004}, {2600000002, 3600000015}};
  const auto read = [](std::uint64_t ns) {
    return std::strtod(
        (std::to_string(ns / 1000) + "." + std::to_string(ns % 1000 + 1000).substr(1)).c_str(),
        nullptr);
  };
  for (const auto& k : spans) {
    ASSERT_NE(read(k.begin) + read(k.arrive - k.begin), read(k.arrive))
        << "a span whose length to the nanosecond sums right tests nothing here";
  }
  std::string trace;
  const json report = read_report(made_up::run_in_child(
      [&] {
        using namespace made_up;
        team t(1);
        for (const auto& k : spans) {
          made_up_monotonic_ns = start + k.begin;
          t.fork(1);
          made_up_monotonic_ns = start + k.arrive;
          t.primary.run([] { sync(implicit_barrier, ompt_scope_begin); });
          made_up_monotonic_ns = start + k.arrive + 50000000;
          t.release();
        }
        t.finish();
      },
      start / 1e9, made_up::runtime_name, &trace));
  SCOPED_TRACE(trace);
  EXPECT_EQ(member(report, "regions").size(), std::size(spans));
  check_trace(report, trace);
}

// A runtime's name that is not UTF-8 reaches a strict reader: each byte that
// begins no well-formed UTF-8 sequence (Unicode's table: no overlong form, no
// surrogate, nothing past U+10FFFF, no cut sequence) is read as U+FFFD, and
// every well-formed sequence as it is.
TEST(ToolJson, ReplacesEachByteThatIsNotUtf8) {
  const struct {
    const char* name;
    const char* bytes;
    const char* read;
  } cases[] = {
      {"a byte that is never UTF-8",
       "a\xff"
       "b",
       "a\ufffd"
       "b"},
      {"two bytes", "caf\xc3\xa9", "caf\u00e9"},
      {"four bytes", "\xf0\x9f\x98\x80", "\U0001f600"},
      {"a cut sequence", "x\xe2\x82", "x\ufffd\ufffd"},
      {"a lone continuation byte", "\x80z", "\ufffdz"},
      {"an overlong form", "\xe0\x80\xaf", "\ufffd\ufffd\ufffd"},
      {"a surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
      {"control characters and quotes", "\x01\t\"\\", "\x01\t\"\\"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string text_of_report = made_up::run_in_child(
        [] {
          made_up::team t(1);
          t.finish();
        },
        std::nullopt, k.bytes);
    json report;
    ASSERT_NO_THROW(report = read_report(text_of_report)) << text_of_report.substr(0, 300);
    EXPECT_EQ(text(report, "runtime"), k.read);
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

}  // namespace
