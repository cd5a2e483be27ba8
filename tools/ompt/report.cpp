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

void put_runtime(std::FILE* f) {
  put_string(f, runtime_version);
  std::fputs(",\"runtime_file\":", f);
  put_string(f, runtime_file);
  std::fputs(",\"runtime_build\":", f);
  put_string(f, runtime_build);
  std::fputs(",\"runtime_release\":", f);
  put_string(f, runtime_release);
}

namespace {

// Counters of their own, as "name":total pairs with a comma between them.
struct named_counter {
  const char* name;
  counter slot::*field;
};
void put_counts(std::FILE* f, std::initializer_list<named_counter> counters) {
  bool first = true;
  for (const named_counter& k : counters) {
    std::fputs(first ? "" : ",", f);
    first = false;
    put_count(f, k.name, total(k.field));
  }
}

// One counter of each kind in a table of names, as "name":total pairs.
template <std::size_t M, std::size_t N>
void put_kinds(std::FILE* f, const kind_name (&names)[M], counter (slot::*field)[N]) {
  bool first = true;
  for (const kind_name& k : names) {
    std::fputs(first ? "" : ",", f);
    first = false;
    put_count(f, k.name, total(field, k.kind));
  }
}

void put_teams(std::FILE* f, const char* name, const std::atomic<unsigned>* team) {
  const unsigned n = regions.load() < max_regions ? regions.load() : max_regions;
  std::fprintf(f, "\"%s\":[", name);
  for (unsigned i = 0; i < n; ++i) {
    std::fprintf(f, "%s%u", i ? "," : "", team[i].load());
  }
  std::fputc(']', f);
}

struct figures {
  double mean, max, load_balance, parallel_efficiency, imbalance;
};

figures figures_of(const std::vector<double>& busy, unsigned team, double wall) {
  figures g{0, 0, 1, 0, 0};
  if (busy.empty()) return g;
  double sum = 0;
  for (double b : busy) {
    sum += b;
    g.max = b > g.max ? b : g.max;
  }
  g.mean = sum / static_cast<double>(busy.size());
  g.load_balance = g.max > 0 ? g.mean / g.max : 1;
  g.parallel_efficiency = team > 0 && wall > 0 ? sum / (team * wall) : 0;
  g.imbalance = g.max - g.mean;
  return g;
}

void put_figures(std::FILE* f, const char* name, const figures& g) {
  std::fprintf(f,
               "\"%s\":{\"mean_s\":%.9f,\"max_s\":%.9f,\"load_balance\":%.6f,"
               "\"parallel_efficiency\":%.6f,\"imbalance_s\":%.9f}",
               name, g.mean, g.max, g.load_balance, g.parallel_efficiency, g.imbalance);
}

void write_regions(std::FILE* f, std::uint64_t now) {
  const unsigned n = recorded_regions();
  std::fputs(",\n \"regions\":[", f);
  std::vector<double> busy, busy_cpu;
  for (unsigned k = 0; k < n; ++k) {
    const region_record& r = region_records[k];
    const std::uint64_t end = r.ended ? r.end_ns : now;
    const double wall = seconds(end - r.begin_ns);
    busy.clear();
    busy_cpu.clear();
    std::uint32_t recorded = 0;
    for_each_thread(r, [&](std::uint32_t, const thread_record& x) {
      const thread_times t = times_of(x, end, now);
      busy.push_back(seconds(t.arrive - t.begin));
      busy_cpu.push_back(seconds(t.busy_end_cpu - t.begin_cpu));
      ++recorded;
    });
    std::fprintf(f, "%s\n  {\"team\":%u,\"begin_ns\":%llu,\"end_ns\":%llu,\"wall_s\":%.9f,",
                 k ? "," : "", r.team, static_cast<unsigned long long>(r.begin_ns),
                 static_cast<unsigned long long>(end), wall);
    put_figures(f, "busy", figures_of(busy, r.team, wall));
    std::fputc(',', f);
    put_figures(f, "cpu", figures_of(busy_cpu, r.team, wall));
    std::fprintf(f, ",\"threads_left_out\":%u,\"threads\":[",
                 r.team > recorded ? r.team - recorded : 0);
    bool first = true;
    for_each_thread(r, [&](std::uint32_t i, const thread_record& x) {
      const thread_times t = times_of(x, end, now);
      std::fprintf(f,
                   "%s\n   {\"index\":%u,\"tid\":%d,\"begin_ns\":%llu,\"arrive_ns\":%llu,"
                   "\"release_ns\":%llu,\"busy_wall_s\":%.9f,\"wait_wall_s\":%.9f,"
                   "\"busy_cpu_s\":%.9f,\"wait_cpu_s\":%.9f,\"wait_task_wall_s\":%.9f,"
                   "\"nvcsw\":%lld,\"nivcsw\":%lld}",
                   first ? "" : ",", i, x.tid, static_cast<unsigned long long>(t.begin),
                   static_cast<unsigned long long>(t.arrive),
                   static_cast<unsigned long long>(t.release), seconds(t.arrive - t.begin),
                   seconds(t.release - t.arrive), seconds(t.busy_end_cpu - t.begin_cpu),
                   seconds(t.release_cpu - t.wait_begin_cpu), seconds(t.wait_task),
                   static_cast<long long>(x.nvcsw), static_cast<long long>(x.nivcsw));
      first = false;
    });
    std::fputs("]}", f);
  }
  const unsigned all = outer_regions.load();
  std::fprintf(f, "],\n \"regions_left_out\":%u", all > n ? all - n : 0);
}

}  // namespace

void write_report(std::FILE* f) {
  const std::uint64_t now = now_ns() - tool_start_ns;
  std::fputs("{\"version\":2,\"tool\":\"loadsum_ompt\",\"runtime\":", f);
  put_runtime(f);
  std::fputs(",\n ", f);
  put_counts(f, {{"parallel_begin", &slot::parallel_begin}, {"parallel_end", &slot::parallel_end}});
  std::fputc(',', f);
  put_teams(f, "requested_team", requested_team);
  std::fputc(',', f);
  put_teams(f, "team", actual_team);
  std::fputs(",\n ", f);
  put_counts(f, {{"implicit_task_begin", &slot::implicit_begin},
                 {"implicit_task_end", &slot::implicit_end},
                 {"initial_task_begin", &slot::initial_begin},
                 {"initial_task_end", &slot::initial_end}});
  std::fputs(",\n \"sync_region\":{", f);
  put_kinds(f, sync_names, &slot::sync);
  std::fputs("},\n ", f);
  put_counts(f, {{"work", &slot::work}, {"task_create", &slot::task_create}});
  std::fputc(',', f);
  std::uint64_t acquired = 0;
  for (const kind_name& k : mutex_names) acquired += total(&slot::mutex, k.kind);
  put_count(f, "mutex_acquire", acquired);
  std::fputs(",\"mutex_acquire_by_kind\":{", f);
  put_kinds(f, mutex_names, &slot::mutex);
  std::fputs("},\n \"thread_begin\":{", f);
  put_kinds(f, thread_names, &slot::thread_begin);
  // Each team index's times summed over the recorded regions.
  std::vector<std::uint64_t> busy, wait;
  for (unsigned k = 0; k < recorded_regions(); ++k) {
    const region_record& r = region_records[k];
    const std::uint64_t end = r.ended ? r.end_ns : now;
    for_each_thread(r, [&](std::uint32_t i, const thread_record& x) {
      const thread_times t = times_of(x, end, now);
      if (busy.size() <= i) {
        busy.resize(i + 1, ~std::uint64_t{0});
        wait.resize(i + 1, 0);
      }
      busy[i] = (busy[i] == ~std::uint64_t{0} ? 0 : busy[i]) + (t.arrive - t.begin);
      wait[i] += t.release - t.arrive;
    });
  }
  std::fputs("},\n \"threads\":[", f);
  bool first = true;
  for (std::size_t i = 0; i < busy.size(); ++i) {
    if (busy[i] == ~std::uint64_t{0}) continue;
    std::fprintf(f, "%s\n  {\"index\":%zu,\"busy_s\":%.6f,\"wait_s\":%.6f}", first ? "" : ",", i,
                 seconds(busy[i]), seconds(wait[i]));
    first = false;
  }
  std::fputc(']', f);
  write_regions(f, now);
  std::fputs("}\n", f);
}

}  // namespace loadsum_ompt
