// The report (see report.h).
#include "report.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "json.h"
#include "records.h"
#include "runtime.h"

namespace loadsum_ompt {

// Turns the counters, team lists and frozen region and thread records into one JSON object,
// written straight to the stream as it goes. The helpers append to the same json_writer, so the
// order of calls in write_report is the order of members in the report. Counters and lists are
// loaded as they stand at writing, while the region and thread parts rely on the final fields that
// freeze_records sets, which must therefore have run before. Both of those parts get a thread's
// times from times_of with the same region end, so the sums per thread index agree with the
// entries per region.
void put_runtime(json_writer& w) {
  json::member(w, "runtime", runtime_version);
  json::member(w, "runtime_file", runtime_file);
  json::member(w, "runtime_build", runtime_build);
  json::member(w, "runtime_release", runtime_release);
}

unsigned listed_regions() {
  unsigned listed = 0;
  // The comparison adds 0 or 1. put_regions skips by the same test, so this count equals the
  // number of entries it lists.
  for (unsigned k = 0; k < recorded_regions(); ++k) listed += region_records[k].final_state != 0;
  return listed;
}

namespace {

// Counters of their own, as "name":total members.
struct named_counter {
  const char* name;
  // A member pointer names the counter without naming a slot, which lets total sum it over the
  // slots in use.
  counter slot::*field;
};
void put_counts(json_writer& w, std::initializer_list<named_counter> counters) {
  for (const named_counter& k : counters) json::member(w, k.name, total(k.field));
}

// One counter of each kind in a table of names, as an object of "name":total.
template <std::size_t M, std::size_t N>
void put_kinds(json_writer& w, const char* name, const kind_name (&names)[M],
               counter (slot::*field)[N]) {
  json::key(w, name);
  json::begin_object(w);
  // The enumerator, not the row's place in the table, indexes the array, so it must be below N.
  for (const kind_name& k : names) json::member(w, k.name, total(field, k.kind));
  json::end_object(w);
}

// The first of `listed` values of a list kept for up to `most`.
void put_list(json_writer& w, const char* name, const std::atomic<unsigned>* values,
              unsigned listed, unsigned most) {
  json::key(w, name);
  json::begin_array(w);
  // The count of regions or teams constructs begun can exceed the array: with 131080 begun and
  // room for 131072, entries 0 to 131071 are written.
  for (unsigned i = 0; i < listed && i < most; ++i) json::number(w, values[i].load());
  json::end_array(w);
}

struct figures {
  double mean, max, load_balance, parallel_efficiency, imbalance;
};

// Busy times of 2 and 4 s in a team of 2 over 5 s of wall time give mean 3, max 4, load balance
// 0.75, efficiency 6 / 10 = 0.6 and imbalance 1. The mean divides by the threads recorded but the
// efficiency by the whole team, so threads without a record lower the efficiency alone.
figures figures_of(const std::vector<double>& busy, unsigned team, double wall) {
  figures g{0, 0, 1, 0, 0};
  if (busy.empty()) return g;
  double sum = 0;
  for (double b : busy) {
    sum += b;
    g.max = b > g.max ? b : g.max;
  }
  g.mean = sum / static_cast<double>(busy.size());
  // When no thread was busy at all, the load counts as balanced, which also avoids 0 / 0.
  g.load_balance = g.max > 0 ? g.mean / g.max : 1;
  g.parallel_efficiency = team > 0 && wall > 0 ? sum / (team * wall) : 0;
  g.imbalance = g.max - g.mean;
  return g;
}

// The figures over the threads' times; null when some thread's are unknown.
void put_figures(json_writer& w, const char* name, const figures& g, bool known) {
  // The key comes before the test, so the member is present either way.
  json::key(w, name);
  if (!known) {
    json::null(w);
    return;
  }
  json::begin_object(w);
  json::member_fixed(w, "mean_s", g.mean, 9);
  json::member_fixed(w, "max_s", g.max, 9);
  json::member_fixed(w, "load_balance", g.load_balance, 6);
  json::member_fixed(w, "parallel_efficiency", g.parallel_efficiency, 6);
  json::member_fixed(w, "imbalance_s", g.imbalance, 9);
  json::end_object(w);
}

// A CPU time, or null when the thread's CPU clock could not be read.
void put_cpu(json_writer& w, const char* name, std::uint64_t ns, bool known) {
  json::key(w, name);
  if (known) {
    json::fixed(w, seconds(ns), 9);
  } else {
    json::null(w);
  }
}

void put_thread(json_writer& w, std::uint32_t i, const thread_record& x, const thread_times& t) {
  json::new_line(w);
  json::begin_object(w);
  json::member(w, "index", i);
  json::key(w, "tid");
  json::signed_number(w, x.tid);
  json::member(w, "begin_ns", t.begin);
  json::member(w, "arrive_ns", t.arrive);
  json::member(w, "release_ns", t.release);
  json::member_fixed(w, "busy_wall_s", seconds(t.arrive - t.begin), 9);
  json::member_fixed(w, "wait_wall_s", seconds(t.release - t.arrive), 9);
  // The CPU time between busy_end_cpu and wait_begin_cpu, spent around the reading of arrive_ns,
  // belongs to neither figure.
  put_cpu(w, "busy_cpu_s", t.busy_end_cpu - t.begin_cpu, t.cpu_known);
  put_cpu(w, "wait_cpu_s", t.release_cpu - t.wait_begin_cpu, t.cpu_known);
  json::member_fixed(w, "wait_task_wall_s", seconds(t.wait_task), 9);
  json::key(w, "nvcsw");
  json::signed_number(w, t.nvcsw);
  json::key(w, "nivcsw");
  json::signed_number(w, t.nivcsw);
  json::end_object(w);
}

void put_regions(json_writer& w) {
  const unsigned n = recorded_regions();
  json::new_line(w);
  json::key(w, "regions");
  json::begin_array(w);
  // Declared outside the loop and cleared for each region, so that their storage is reused.
  std::vector<double> busy, busy_cpu;
  for (unsigned k = 0; k < n; ++k) {
    const region_record& r = region_records[k];
    if (r.final_state == 0) continue;
    const std::uint64_t end = end_of(r);
    const double wall = seconds(end - r.begin_ns);
    busy.clear();
    busy_cpu.clear();
    bool cpu_known = true;
    std::uint32_t recorded = 0;
    for_each_thread(r, [&](std::uint32_t, const thread_record& x) {
      const thread_times t = times_of(x, end);
      busy.push_back(seconds(t.arrive - t.begin));
      busy_cpu.push_back(seconds(t.busy_end_cpu - t.begin_cpu));
      // One unreadable clock turns the region's whole "cpu" member into null, since a mean or
      // maximum over the other threads would mislead.
      cpu_known = cpu_known && t.cpu_known;
      ++recorded;
    });
    json::new_line(w);
    json::begin_object(w);
    json::member(w, "team", r.final_team);
    json::member_address(w, "codeptr", r.codeptr);
    json::member(w, "begin_ns", r.begin_ns);
    json::member(w, "end_ns", end);
    json::member_fixed(w, "wall_s", wall, 9);
    put_figures(w, "busy", figures_of(busy, r.final_team, wall), true);
    put_figures(w, "cpu", figures_of(busy_cpu, r.final_team, wall), cpu_known);
    // The test keeps the unsigned difference from wrapping: a team of 8 with 6 recorded leaves out
    // 2, and a team size still 0 with 1 recorded gives 0.
    json::member(w, "threads_left_out", r.final_team > recorded ? r.final_team - recorded : 0);
    json::key(w, "threads");
    json::begin_array(w);
    // A second pass, because the figures need every thread's times yet stand before the list in
    // the output.
    for_each_thread(
        r, [&](std::uint32_t i, const thread_record& x) { put_thread(w, i, x, times_of(x, end)); });
    json::end_array(w);
    json::end_object(w);
  }
  json::end_array(w);
  // Regions that got no record, and those begun after the freeze, count as left out.
  const unsigned all = outer_regions.load();
  const unsigned listed = listed_regions();
  json::member(w, "regions_left_out", all > listed ? all - listed : 0);
}

// Each team index's times summed over the recorded regions.
void put_threads(json_writer& w) {
  std::vector<std::uint64_t> busy, wait;
  for (unsigned k = 0; k < recorded_regions(); ++k) {
    const region_record& r = region_records[k];
    if (r.final_state == 0) continue;
    const std::uint64_t end = end_of(r);
    for_each_thread(r, [&](std::uint32_t i, const thread_record& x) {
      const thread_times t = times_of(x, end);
      if (busy.size() <= i) {
        // All ones marks an index that no recorded region has had a thread for, which a busy time
        // of 0 could not tell apart. If only indices 0 and 2 occur, index 1 keeps the mark and is
        // left out of the list below.
        busy.resize(i + 1, ~std::uint64_t{0});
        wait.resize(i + 1, 0);
      }
      // The first time added replaces the mark; added to it, the sum would wrap.
      busy[i] = (busy[i] == ~std::uint64_t{0} ? 0 : busy[i]) + (t.arrive - t.begin);
      wait[i] += t.release - t.arrive;
    });
  }
  json::new_line(w);
  json::key(w, "threads");
  json::begin_array(w);
  for (std::size_t i = 0; i < busy.size(); ++i) {
    if (busy[i] == ~std::uint64_t{0}) continue;
    json::new_line(w);
    json::begin_object(w);
    json::member(w, "index", i);
    json::member_fixed(w, "busy_s", seconds(busy[i]), 6);
    json::member_fixed(w, "wait_s", seconds(wait[i]), 6);
    json::end_object(w);
  }
  json::end_array(w);
}

}  // namespace

// Returns no error: write_file and write_report_at_once check the stream after flushing it. The
// vectors used on the way may throw std::bad_alloc, which write_files and hand_over catch.
void write_report(std::FILE* f) {
  json_writer w{f};
  json::begin_object(w);
  json::member(w, "version", 3);
  json::member(w, "tool", "loadsum_ompt");
  put_runtime(w);
  json::new_line(w);
  put_counts(w, {{"parallel_begin", &slot::parallel_begin}, {"parallel_end", &slot::parallel_end}});
  put_list(w, "requested_team", requested_team, regions.load(), max_regions);
  put_list(w, "team", actual_team, regions.load(), max_regions);
  json::new_line(w);
  put_counts(w, {{"teams_begin", &slot::teams_begin}, {"teams_end", &slot::teams_end}});
  put_list(w, "requested_teams", requested_teams, leagues.load(), max_leagues);
  put_list(w, "teams", actual_teams, leagues.load(), max_leagues);
  json::new_line(w);
  put_counts(w, {{"implicit_task_begin", &slot::implicit_begin},
                 {"implicit_task_end", &slot::implicit_end},
                 {"initial_task_begin", &slot::initial_begin},
                 {"initial_task_end", &slot::initial_end}});
  json::new_line(w);
  put_kinds(w, "sync_region", sync_names, &slot::sync);
  json::new_line(w);
  put_counts(w, {{"work", &slot::work}, {"task_create", &slot::task_create}});
  std::uint64_t acquired = 0;
  for (const kind_name& k : mutex_names) acquired += total(&slot::mutex, k.kind);
  json::member(w, "mutex_acquire", acquired);
  put_kinds(w, "mutex_acquire_by_kind", mutex_names, &slot::mutex);
  json::new_line(w);
  put_kinds(w, "thread_begin", thread_names, &slot::thread_begin);
  put_threads(w);
  put_regions(w);
  json::end_object(w);
  json::end_text(w);
}

}  // namespace loadsum_ompt
