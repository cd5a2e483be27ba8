// loadsum_ompt: an OMPT tool for the LLVM OpenMP runtime. Loaded through
// OMP_TOOL_LIBRARIES, it counts for the whole run the parallel regions and
// their team sizes, implicit and initial tasks, synchronisation regions by
// kind, work-sharing constructs, explicit tasks, mutex acquisitions and thread
// starts, and times every thread of the outermost teams by its team index:
//   busy: from the begin of its implicit task to its arrival at the barrier
//         that closes the region (to the end of the task when the runtime
//         reports none, as for a serialized region);
//   wait: from that arrival to the end of that barrier as the runtime reports
//         it to this thread (to the thread's end when the runtime reports
//         none, see on_thread_end).
// At finalize it writes one JSON object to the file named by
// LOADSUM_OMPT_REPORT, or to standard error when that is unset. It never writes
// to standard output.
//
// Events take no lock: each thread counts into a slot of its own, claimed once
// with one atomic increment; the times go to a table by team index, which in
// one region only the thread of that index writes. Finalize sums the slots.
#include <omp-tools.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned max_slots = 4096;     // threads with a slot of their own
constexpr unsigned max_index = 4096;     // team indices that are timed
constexpr unsigned max_regions = 65536;  // regions whose team sizes are listed

using counter = std::atomic<std::uint64_t>;

void bump(counter& c) { c.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t get(const counter& c) { return c.load(std::memory_order_relaxed); }

std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Names in the report, by the runtime's enumerators. Every kind is reported,
// zeros included.
struct sync_name {
  ompt_sync_region_t kind;
  const char* name;
};
constexpr sync_name sync_names[] = {
    {ompt_sync_region_barrier, "barrier"},
    {ompt_sync_region_barrier_implicit, "barrier_implicit"},
    {ompt_sync_region_barrier_explicit, "barrier_explicit"},
    {ompt_sync_region_barrier_implementation, "barrier_implementation"},
    {ompt_sync_region_taskwait, "taskwait"},
    {ompt_sync_region_taskgroup, "taskgroup"},
    {ompt_sync_region_reduction, "reduction"},
    {ompt_sync_region_barrier_implicit_workshare, "barrier_implicit_workshare"},
    {ompt_sync_region_barrier_implicit_parallel, "barrier_implicit_parallel"},
    {ompt_sync_region_barrier_teams, "barrier_teams"},
};
constexpr unsigned sync_kinds = ompt_sync_region_barrier_teams + 1;

struct mutex_name {
  ompt_mutex_t kind;
  const char* name;
};
constexpr mutex_name mutex_names[] = {
    {ompt_mutex_lock, "lock"},           {ompt_mutex_test_lock, "test_lock"},
    {ompt_mutex_nest_lock, "nest_lock"}, {ompt_mutex_test_nest_lock, "test_nest_lock"},
    {ompt_mutex_critical, "critical"},   {ompt_mutex_atomic, "atomic"},
    {ompt_mutex_ordered, "ordered"},
};
constexpr unsigned mutex_kinds = ompt_mutex_ordered + 1;

struct thread_name {
  ompt_thread_t type;
  const char* name;
};
constexpr thread_name thread_names[] = {
    {ompt_thread_initial, "initial"},
    {ompt_thread_worker, "worker"},
    {ompt_thread_other, "other"},
    {ompt_thread_unknown, "unknown"},
};
constexpr unsigned thread_types = ompt_thread_unknown + 1;

// What one thread has counted. Atomic so that finalize may read them while
// the runtime's threads still exist, and so that threads beyond max_slots may
// share the last slot.
struct slot {
  counter parallel_begin, parallel_end;
  counter implicit_begin, implicit_end;
  counter initial_begin, initial_end;
  counter sync[sync_kinds];
  counter work, task_create;
  counter mutex[mutex_kinds];
  counter thread_begin[thread_types];
};

slot slots[max_slots];
std::atomic<unsigned> slots_used{0};
thread_local slot* my_slot = nullptr;

// Where one thread stands, seen by that thread alone.
struct thread_state {
  unsigned depth;      // implicit tasks of parallel regions begun and not ended
  unsigned sync_open;  // synchronisation regions begun and not ended
  // The outermost implicit task: its team index, its begin, and the last
  // synchronisation region it began itself (not one of an explicit task it ran
  // inside a barrier), which is the closing barrier once the task ends.
  unsigned index;
  std::uint64_t task_begin;
  ompt_sync_region_t last_kind;
  std::uint64_t last_arrival, last_end;
  // LLVM 14 reports every implicit barrier as ompt_sync_region_barrier_implicit.
  // The one that closes a region is its task's last synchronisation region, so
  // such a barrier is held here until the thread's next event tells: the end
  // of the task makes it the region's barrier, anything else a work-sharing
  // construct's.
  bool implicit_pending;
};

thread_local thread_state state;

struct index_times {
  counter busy_ns, wait_ns, tasks;
};
index_times times[max_index];

std::atomic<unsigned> regions{0};  // parallel regions begun, numbering them from 1
std::atomic<unsigned> requested_team[max_regions];
std::atomic<unsigned> actual_team[max_regions];

char runtime_version[256];

slot& self() {
  if (my_slot == nullptr) {
    const unsigned n = slots_used.fetch_add(1, std::memory_order_relaxed);
    my_slot = &slots[n < max_slots ? n : max_slots - 1];
  }
  return *my_slot;
}

// Counts a held implicit barrier as the given kind.
void settle_implicit(slot& s, ompt_sync_region_t as) {
  if (state.implicit_pending) {
    state.implicit_pending = false;
    bump(s.sync[as]);
  }
}

void on_thread_begin(ompt_thread_t type, ompt_data_t* /*thread_data*/) {
  const unsigned t = static_cast<unsigned>(type);
  bump(self().thread_begin[t < thread_types ? t : unsigned{ompt_thread_unknown}]);
}

void on_parallel_begin(ompt_data_t* /*encountering_task_data*/,
                       const ompt_frame_t* /*encountering_task_frame*/, ompt_data_t* parallel_data,
                       unsigned requested, int /*flags*/, const void* /*codeptr_ra*/) {
  bump(self().parallel_begin);
  const unsigned region = regions.fetch_add(1, std::memory_order_relaxed) + 1;
  parallel_data->value = region;
  if (region <= max_regions) {
    requested_team[region - 1].store(requested, std::memory_order_relaxed);
  }
}

void on_parallel_end(ompt_data_t* /*parallel_data*/, ompt_data_t* /*encountering_task_data*/,
                     int /*flags*/, const void* /*codeptr_ra*/) {
  bump(self().parallel_end);
}

// Ends this thread's innermost implicit task of a parallel region at time t,
// and times it when it is the outermost one.
void end_implicit_task(slot& s, thread_state& m, std::uint64_t t) {
  bump(s.implicit_end);
  settle_implicit(s, ompt_sync_region_barrier_implicit_parallel);
  if (m.depth == 0 || --m.depth != 0 || m.index >= max_index) {
    return;
  }
  const bool closed = m.last_kind == ompt_sync_region_barrier_implicit ||
                      m.last_kind == ompt_sync_region_barrier_implicit_parallel;
  const std::uint64_t arrival = closed ? m.last_arrival : t;
  const std::uint64_t end = closed && m.last_end >= arrival ? m.last_end : arrival;
  index_times& x = times[m.index];
  x.busy_ns.fetch_add(arrival - m.task_begin, std::memory_order_relaxed);
  x.wait_ns.fetch_add(end - arrival, std::memory_order_relaxed);
  bump(x.tasks);
}

void on_implicit_task(ompt_scope_endpoint_t endpoint, ompt_data_t* parallel_data,
                      ompt_data_t* /*task_data*/, unsigned actual, unsigned index, int flags) {
  const std::uint64_t t = now_ns();
  slot& s = self();
  thread_state& m = state;
  if (flags & ompt_task_initial) {
    bump(endpoint == ompt_scope_begin ? s.initial_begin : s.initial_end);
    return;
  }
  if (endpoint == ompt_scope_begin) {
    bump(s.implicit_begin);
    if (m.sync_open == 0) {
      settle_implicit(s, ompt_sync_region_barrier_implicit_workshare);
    }
    // The primary thread's task gives the size of the team the runtime made.
    if (index == 0 && parallel_data != nullptr) {
      const std::uint64_t region = parallel_data->value;
      if (region >= 1 && region <= max_regions) {
        actual_team[region - 1].store(actual, std::memory_order_relaxed);
      }
    }
    if (++m.depth == 1) {
      m.index = index;
      m.task_begin = t;
      m.last_kind = ompt_sync_region_t{};
      m.last_arrival = m.last_end = 0;
    }
    return;
  }
  end_implicit_task(s, m, t);
}

// A thread ends only after its tasks have, but LLVM 14 skips the end of the
// region's barrier and of the implicit task for a worker that comes back from
// that barrier after shutdown has begun (a worker descheduled at the join, on
// a busy machine). What is still open is closed here, at the thread's end.
void on_thread_end(ompt_data_t* /*thread_data*/) {
  const std::uint64_t t = now_ns();
  slot& s = self();
  thread_state& m = state;
  if (m.sync_open > 0) {
    m.sync_open = 0;
    if (m.last_end == 0) {
      m.last_end = t;
    }
  }
  while (m.depth > 0) {
    end_implicit_task(s, m, t);
  }
}

void on_sync_region(ompt_sync_region_t kind, ompt_scope_endpoint_t endpoint,
                    ompt_data_t* /*parallel_data*/, ompt_data_t* /*task_data*/,
                    const void* /*codeptr_ra*/) {
  const std::uint64_t t = now_ns();
  slot& s = self();
  thread_state& m = state;
  if (endpoint == ompt_scope_end) {
    if (m.sync_open > 0 && --m.sync_open == 0 && m.depth == 1) {
      m.last_end = t;
    }
    return;
  }
  if (m.sync_open++ == 0) {
    settle_implicit(s, ompt_sync_region_barrier_implicit_workshare);
    if (m.depth == 1) {
      m.last_kind = kind;
      m.last_arrival = t;
      m.last_end = 0;
    }
  }
  if (kind == ompt_sync_region_barrier_implicit && m.depth > 0 && m.sync_open == 1) {
    m.implicit_pending = true;
  } else if (static_cast<unsigned>(kind) < sync_kinds) {
    bump(s.sync[kind]);
  }
}

void on_work(ompt_work_t /*wstype*/, ompt_scope_endpoint_t endpoint, ompt_data_t* /*parallel_data*/,
             ompt_data_t* /*task_data*/, std::uint64_t /*count*/, const void* /*codeptr_ra*/) {
  if (endpoint != ompt_scope_end) {
    bump(self().work);
  }
}

void on_task_create(ompt_data_t* /*encountering_task_data*/,
                    const ompt_frame_t* /*encountering_task_frame*/, ompt_data_t* /*new_task_data*/,
                    int flags, int /*has_dependences*/, const void* /*codeptr_ra*/) {
  if (flags & ompt_task_explicit) {
    bump(self().task_create);
  }
}

void on_mutex_acquired(ompt_mutex_t kind, ompt_wait_id_t /*wait_id*/, const void* /*codeptr_ra*/) {
  if (static_cast<unsigned>(kind) < mutex_kinds) {
    bump(self().mutex[kind]);
  }
}

// Taking a nested lock the thread already owns is reported here, not as an
// acquisition.
void on_nest_lock(ompt_scope_endpoint_t endpoint, ompt_wait_id_t /*wait_id*/,
                  const void* /*codeptr_ra*/) {
  if (endpoint == ompt_scope_begin) {
    bump(self().mutex[ompt_mutex_nest_lock]);
  }
}

// Sums one counter over the slots in use.
template <typename F>
std::uint64_t total(F field) {
  const unsigned n = slots_used.load() < max_slots ? slots_used.load() : max_slots;
  std::uint64_t sum = 0;
  for (unsigned i = 0; i < n; ++i) {
    sum += get(field(slots[i]));
  }
  return sum;
}

void put_string(std::FILE* f, const char* s) {
  std::fputc('"', f);
  for (; *s != '\0'; ++s) {
    const unsigned char ch = static_cast<unsigned char>(*s);
    if (ch == '"' || ch == '\\') {
      std::fprintf(f, "\\%c", ch);
    } else if (ch < 0x20) {
      std::fprintf(f, "\\u%04x", ch);
    } else {
      std::fputc(ch, f);
    }
  }
  std::fputc('"', f);
}

void put_count(std::FILE* f, const char* name, std::uint64_t n) {
  std::fprintf(f, "\"%s\":%llu", name, static_cast<unsigned long long>(n));
}

void put_teams(std::FILE* f, const char* name, const std::atomic<unsigned>* team) {
  const unsigned n = regions.load() < max_regions ? regions.load() : max_regions;
  std::fprintf(f, "\"%s\":[", name);
  for (unsigned i = 0; i < n; ++i) {
    std::fprintf(f, "%s%u", i ? "," : "", team[i].load());
  }
  std::fputc(']', f);
}

void write_report(std::FILE* f) {
  std::fputs("{\"tool\":\"loadsum_ompt\",\"runtime\":", f);
  put_string(f, runtime_version);
  std::fputs(",\n ", f);
  put_count(f, "parallel_begin", total([](slot& s) -> counter& { return s.parallel_begin; }));
  std::fputc(',', f);
  put_count(f, "parallel_end", total([](slot& s) -> counter& { return s.parallel_end; }));
  std::fputc(',', f);
  put_teams(f, "requested_team", requested_team);
  std::fputc(',', f);
  put_teams(f, "team", actual_team);
  std::fputs(",\n ", f);
  put_count(f, "implicit_task_begin", total([](slot& s) -> counter& { return s.implicit_begin; }));
  std::fputc(',', f);
  put_count(f, "implicit_task_end", total([](slot& s) -> counter& { return s.implicit_end; }));
  std::fputc(',', f);
  put_count(f, "initial_task_begin", total([](slot& s) -> counter& { return s.initial_begin; }));
  std::fputc(',', f);
  put_count(f, "initial_task_end", total([](slot& s) -> counter& { return s.initial_end; }));
  std::fputs(",\n \"sync_region\":{", f);
  bool first = true;
  for (const sync_name& k : sync_names) {
    std::fputs(first ? "" : ",", f);
    first = false;
    put_count(f, k.name, total([&](slot& s) -> counter& { return s.sync[k.kind]; }));
  }
  std::fputs("},\n ", f);
  put_count(f, "work", total([](slot& s) -> counter& { return s.work; }));
  std::fputc(',', f);
  put_count(f, "task_create", total([](slot& s) -> counter& { return s.task_create; }));
  std::fputc(',', f);
  std::uint64_t acquired = 0;
  for (const mutex_name& k : mutex_names) {
    acquired += total([&](slot& s) -> counter& { return s.mutex[k.kind]; });
  }
  put_count(f, "mutex_acquire", acquired);
  std::fputs(",\"mutex_acquire_by_kind\":{", f);
  first = true;
  for (const mutex_name& k : mutex_names) {
    std::fputs(first ? "" : ",", f);
    first = false;
    put_count(f, k.name, total([&](slot& s) -> counter& { return s.mutex[k.kind]; }));
  }
  std::fputs("},\n \"thread_begin\":{", f);
  first = true;
  for (const thread_name& k : thread_names) {
    std::fputs(first ? "" : ",", f);
    first = false;
    put_count(f, k.name, total([&](slot& s) -> counter& { return s.thread_begin[k.type]; }));
  }
  std::fputs("},\n \"threads\":[", f);
  first = true;
  for (unsigned i = 0; i < max_index; ++i) {
    if (get(times[i].tasks) == 0) {
      continue;
    }
    std::fprintf(f, "%s\n  {\"index\":%u,\"busy_s\":%.6f,\"wait_s\":%.6f}", first ? "" : ",", i,
                 static_cast<double>(get(times[i].busy_ns)) * 1e-9,
                 static_cast<double>(get(times[i].wait_ns)) * 1e-9);
    first = false;
  }
  std::fputs("]}\n", f);
}

void finalize(ompt_data_t* /*tool_data*/) {
  const char* path = std::getenv("LOADSUM_OMPT_REPORT");
  if (path == nullptr || *path == '\0') {
    write_report(stderr);
    return;
  }
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "loadsum_ompt: cannot write the report to %s: %s\n", path,
                 std::strerror(errno));
    return;
  }
  write_report(f);
  if (std::ferror(f) != 0 || std::fclose(f) != 0) {
    std::fprintf(stderr, "loadsum_ompt: cannot write the report to %s\n", path);
  }
}

int initialize(ompt_function_lookup_t lookup, int /*initial_device_num*/,
               ompt_data_t* /*tool_data*/) {
  const auto set_callback = reinterpret_cast<ompt_set_callback_t>(lookup("ompt_set_callback"));
  if (set_callback == nullptr) {
    std::fputs("loadsum_ompt: the runtime offers no ompt_set_callback; tool inactive\n", stderr);
    return 0;
  }
  const struct {
    ompt_callbacks_t event;
    ompt_callback_t handler;
    const char* name;
  } callbacks[] = {
      {ompt_callback_thread_begin, reinterpret_cast<ompt_callback_t>(&on_thread_begin),
       "thread_begin"},
      {ompt_callback_thread_end, reinterpret_cast<ompt_callback_t>(&on_thread_end), "thread_end"},
      {ompt_callback_parallel_begin, reinterpret_cast<ompt_callback_t>(&on_parallel_begin),
       "parallel_begin"},
      {ompt_callback_parallel_end, reinterpret_cast<ompt_callback_t>(&on_parallel_end),
       "parallel_end"},
      {ompt_callback_implicit_task, reinterpret_cast<ompt_callback_t>(&on_implicit_task),
       "implicit_task"},
      {ompt_callback_sync_region, reinterpret_cast<ompt_callback_t>(&on_sync_region),
       "sync_region"},
      {ompt_callback_work, reinterpret_cast<ompt_callback_t>(&on_work), "work"},
      {ompt_callback_task_create, reinterpret_cast<ompt_callback_t>(&on_task_create),
       "task_create"},
      {ompt_callback_mutex_acquired, reinterpret_cast<ompt_callback_t>(&on_mutex_acquired),
       "mutex_acquired"},
      {ompt_callback_nest_lock, reinterpret_cast<ompt_callback_t>(&on_nest_lock), "nest_lock"},
  };
  for (const auto& c : callbacks) {
    // A report with a silently missing event would read as zero events.
    if (set_callback(c.event, c.handler) != ompt_set_always) {
      std::fprintf(stderr, "loadsum_ompt: the runtime does not always report %s\n", c.name);
    }
  }
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ompt_start_tool_result_t* ompt_start_tool(
    unsigned /*omp_version*/, const char* runtime) {
  static ompt_start_tool_result_t result{&initialize, &finalize, {0}};
  std::snprintf(runtime_version, sizeof runtime_version, "%s", runtime ? runtime : "");
  return &result;
}
