// The Trace Event Format timeline (see report.h).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "json.h"
#include "records.h"
#include "report.h"

namespace loadsum_ompt {

// The timeline: per recorded region one span on its primary thread, per thread
// one span busy and one waiting, and the names of the process and threads.
void write_trace(std::FILE* f) {
  const std::uint64_t now = now_ns() - tool_start_ns;
  const int pid = static_cast<int>(getpid());
  const unsigned n = recorded_regions();
  std::fputs("{\"displayTimeUnit\":\"ms\",\"otherData\":{\"tool\":\"loadsum_ompt\",\"runtime\":",
             f);
  put_runtime(f);
  std::fprintf(f, ",\"regions_left_out\":%u},\"traceEvents\":[\n",
               outer_regions.load() > n ? outer_regions.load() - n : 0);
  std::fprintf(
      f, "{\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"name\":\"process_name\",\"args\":{\"name\":", pid,
      pid);
  put_string(f, program_invocation_short_name);
  std::fputs("}}", f);
  // Each thread is named once, by the team index it first had.
  std::vector<std::pair<std::int32_t, std::uint32_t>> named;
  for (unsigned k = 0; k < n; ++k) {
    for_each_thread(region_records[k],
                    [&](std::uint32_t i, const thread_record& x) { named.emplace_back(x.tid, i); });
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0 && named[i].first == named[i - 1].first) continue;
    std::fprintf(f,
                 ",\n{\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"name\":\"thread_name\","
                 "\"args\":{\"name\":\"team index %u, tid %d\"}},"
                 "\n{\"ph\":\"M\",\"pid\":%d,\"tid\":%d,\"name\":\"thread_sort_index\","
                 "\"args\":{\"sort_index\":%u}}",
                 pid, named[i].first, named[i].second, named[i].first, pid, named[i].first,
                 named[i].second);
  }
  for (unsigned k = 0; k < n; ++k) {
    const region_record& r = region_records[k];
    const std::uint64_t end = r.ended ? r.end_ns : now;
    std::fprintf(
        f, ",\n{\"ph\":\"X\",\"cat\":\"region\",\"name\":\"region %u\",\"pid\":%d,\"tid\":%u,",
        k + 1, pid, r.primary_tid);
    put_us(f, "ts", r.begin_ns);
    std::fputc(',', f);
    put_us(f, "dur", end - r.begin_ns);
    std::fprintf(f, ",\"args\":{\"region\":%u,\"team\":%u}}", k + 1, r.team);
    for_each_thread(r, [&](std::uint32_t i, const thread_record& x) {
      const thread_times t = times_of(x, end, now);
      const struct {
        const char* name;
        std::uint64_t from, to, cpu;
      } spans[] = {{"busy", t.begin, t.arrive, t.busy_end_cpu - t.begin_cpu},
                   {"wait", t.arrive, t.release, t.release_cpu - t.wait_begin_cpu}};
      for (const auto& s : spans) {
        std::fprintf(f,
                     ",\n{\"ph\":\"X\",\"cat\":\"thread\",\"name\":\"%s\",\"pid\":%d,\"tid\":%d,",
                     s.name, pid, x.tid);
        put_us(f, "ts", s.from);
        std::fputc(',', f);
        put_us(f, "dur", s.to - s.from);
        std::fprintf(f, ",\"args\":{\"region\":%u,\"index\":%u,\"cpu_s\":%.9f}}", k + 1, i,
                     seconds(s.cpu));
      }
    });
  }
  std::fputs("\n]}\n", f);
}

}  // namespace loadsum_ompt
