// The Trace Event Format timeline (see report.h).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "json.h"
#include "records.h"
#include "report.h"

namespace loadsum_ompt {
namespace {

// The members every event has: its phase, name, process and thread.
void begin_event(json_writer& w, const char* ph, const char* name, int pid, std::int64_t tid) {
  json::new_line(w);
  json::begin_object(w);
  json::member(w, "ph", ph);
  json::member(w, "name", name);
  json::key(w, "pid");
  json::signed_number(w, pid);
  json::key(w, "tid");
  json::signed_number(w, tid);
}

// A complete event's time: from `from` to `to`, so that a reader's sum of ts
// and dur is exactly the ts of a span that begins at `to` (see
// json::microseconds_between). A thread's spans then never overlap as
// Chrome's Performance panel computes them, which leaves a span out of the
// thread's track when its start falls short of where the one before it ends.
void put_span_time(json_writer& w, std::uint64_t from, std::uint64_t to) {
  json::key(w, "ts");
  json::microseconds(w, from);
  json::key(w, "dur");
  json::microseconds_between(w, from, to);
}

}  // namespace

// The timeline: per recorded region one span on its primary thread, per thread
// one span busy and one waiting, and the names of the process and threads.
void write_trace(std::FILE* f) {
  const int pid = static_cast<int>(getpid());
  const unsigned n = recorded_regions();
  const unsigned listed = listed_regions();
  json_writer w{f};
  json::begin_object(w);
  json::member(w, "displayTimeUnit", "ms");
  json::key(w, "otherData");
  json::begin_object(w);
  json::member(w, "tool", "loadsum_ompt");
  put_runtime(w);
  json::member(w, "regions_left_out",
               outer_regions.load() > listed ? outer_regions.load() - listed : 0);
  json::end_object(w);
  json::key(w, "traceEvents");
  json::begin_array(w);
  begin_event(w, "M", "process_name", pid, pid);
  json::key(w, "args");
  json::begin_object(w);
  json::member(w, "name", program_invocation_short_name);
  json::end_object(w);
  json::end_object(w);
  // Each thread is named once, by the team index it first had.
  std::vector<std::pair<std::int32_t, std::uint32_t>> named;
  for (unsigned k = 0; k < n; ++k) {
    if (region_records[k].final_state == 0) continue;
    for_each_thread(region_records[k],
                    [&](std::uint32_t i, const thread_record& x) { named.emplace_back(x.tid, i); });
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0 && named[i].first == named[i - 1].first) continue;
    char name[64];
    std::snprintf(name, sizeof name, "team index %u, tid %d", named[i].second, named[i].first);
    begin_event(w, "M", "thread_name", pid, named[i].first);
    json::key(w, "args");
    json::begin_object(w);
    json::member(w, "name", name);
    json::end_object(w);
    json::end_object(w);
    begin_event(w, "M", "thread_sort_index", pid, named[i].first);
    json::key(w, "args");
    json::begin_object(w);
    json::member(w, "sort_index", named[i].second);
    json::end_object(w);
    json::end_object(w);
  }
  unsigned number = 0;  // the region's place in the report's list
  for (unsigned k = 0; k < n; ++k) {
    const region_record& r = region_records[k];
    if (r.final_state == 0) continue;
    ++number;
    const std::uint64_t end = end_of(r);
    char name[32];
    std::snprintf(name, sizeof name, "region %u", number);
    begin_event(w, "X", name, pid, r.primary_tid);
    json::member(w, "cat", "region");
    put_span_time(w, r.begin_ns, end);
    json::key(w, "args");
    json::begin_object(w);
    json::member(w, "region", number);
    json::member(w, "team", r.final_team);
    json::member_address(w, "codeptr", r.codeptr);
    json::end_object(w);
    json::end_object(w);
    for_each_thread(r, [&](std::uint32_t i, const thread_record& x) {
      const thread_times t = times_of(x, end);
      const struct {
        const char* name;
        std::uint64_t from, to, cpu;
      } spans[] = {{"busy", t.begin, t.arrive, t.busy_end_cpu - t.begin_cpu},
                   {"wait", t.arrive, t.release, t.release_cpu - t.wait_begin_cpu}};
      for (const auto& s : spans) {
        begin_event(w, "X", s.name, pid, x.tid);
        json::member(w, "cat", "thread");
        put_span_time(w, s.from, s.to);
        json::key(w, "args");
        json::begin_object(w);
        json::member(w, "region", number);
        json::member(w, "index", i);
        json::key(w, "cpu_s");
        if (t.cpu_known) {
          json::fixed(w, seconds(s.cpu), 9);
        } else {
          json::null(w);
        }
        json::end_object(w);
        json::end_object(w);
      }
    });
  }
  json::new_line(w);
  json::end_array(w);
  json::end_object(w);
  json::end_text(w);
}

}  // namespace loadsum_ompt
