// loadsum_ompt: an OMPT tool for the LLVM OpenMP runtime. Loaded through
// OMP_TOOL_LIBRARIES, it counts for the whole run the parallel regions and
// their team sizes, implicit and initial tasks, synchronisation regions by
// kind, work-sharing constructs, explicit tasks, mutex acquisitions and thread
// starts, and records every thread of every outermost region:
//   begin:   its implicit task begins;
//   arrive:  it arrives at the barrier that closes the region (its task ends,
//            when the runtime reports no barrier, as for a serialized region);
//   release: that barrier ends as the runtime reports it to this thread (the
//            thread's end when the runtime reports none, see on_thread_end);
// with its thread id, its own CPU clock at each of these, its context
// switches between begin and release, and its wall time in explicit tasks
// between arrive and release. docs/ompt-report.md describes the
// report, which finalize writes to the file named by LOADSUM_OMPT_REPORT (or
// to standard error when that is unset), and the Trace Event Format timeline
// written to LOADSUM_OMPT_TRACE. Both are written to a temporary file beside
// their target and renamed onto it, so a failed write leaves the earlier file
// as it was. The tool never writes to standard output.
//
// Each event reads the thread's CPU clock inside the wall-clock reads of the
// intervals it ends and begins: CPU before wall where one ends, wall before
// CPU where one begins. A read of the CPU clock can take long (milliseconds
// on a virtual machine) and its value counts that time, so no other order
// keeps every interval's CPU time within its wall time.
//
// Events take no lock and do no I/O: each thread counts into a slot of its
// own, claimed once with one atomic increment, and writes its times into a
// record of the region's, reserved when the region begins from storage
// allocated when the tool starts. Finalize sums the slots and reads the
// records.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <omp-tools.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr unsigned max_slots = 16384;     // threads with a slot of their own
constexpr unsigned max_regions = 131072;  // regions listed and recorded
// Thread records shared by the recorded regions: 70000 regions of 29 threads,
// or one region of the most threads the LLVM runtime starts (32768), fit.
constexpr std::size_t max_records = std::size_t{1} << 21;

using counter = std::atomic<std::uint64_t>;

void bump(counter& c) { c.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t get(const counter& c) { return c.load(std::memory_order_relaxed); }

std::uint64_t read_clock(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t now_ns() { return read_clock(CLOCK_MONOTONIC); }
std::uint64_t cpu_ns() { return read_clock(CLOCK_THREAD_CPUTIME_ID); }

std::uint64_t tool_start_ns;  // the origin of every time in the report and trace

// Names in the report, by the runtime's enumerators. Every kind is reported,
// zeros included.
struct kind_name {
  unsigned kind;  // the runtime's enumerator
  const char* name;
};
constexpr kind_name sync_names[] = {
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

constexpr kind_name mutex_names[] = {
    {ompt_mutex_lock, "lock"},           {ompt_mutex_test_lock, "test_lock"},
    {ompt_mutex_nest_lock, "nest_lock"}, {ompt_mutex_test_nest_lock, "test_nest_lock"},
    {ompt_mutex_critical, "critical"},   {ompt_mutex_atomic, "atomic"},
    {ompt_mutex_ordered, "ordered"},
};
constexpr unsigned mutex_kinds = ompt_mutex_ordered + 1;

constexpr kind_name thread_names[] = {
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

// One thread's part in one recorded region, written by that thread alone but
// for end_cpu, which the primary thread writes when the region ends.
struct thread_record {
  std::uint64_t begin_ns, arrive_ns, release_ns;  // since the tool started
  // The thread's CPU clock: busy is begin_cpu .. busy_end_cpu, read before
  // arrive_ns; waiting is wait_begin_cpu, read after arrive_ns, .. release_cpu.
  std::uint64_t begin_cpu, busy_end_cpu, wait_begin_cpu, release_cpu;
  std::uint64_t end_cpu;  // at the region's end, read by the primary; 0 if not read
  clockid_t cpu_clock;    // the thread's CPU clock, for other threads to read
  std::int64_t begin_nvcsw, begin_nivcsw;  // context switches so far
  std::int64_t nvcsw, nivcsw;              // over begin .. release
  std::uint64_t wait_task_ns;              // of the waiting time, in explicit tasks
  std::int32_t tid;
  std::uint32_t state;  // 0 unused, 1 begun, 2 done
};

// One outermost region. Its threads' records are first .. first + capacity - 1.
struct region_record {
  std::uint64_t begin_ns, end_ns;
  std::uint64_t first;
  std::uint32_t capacity, team;
  std::uint32_t primary_tid;
  bool ended;
};

region_record* region_records;           // max_regions of them, allocated at start
thread_record* thread_records;           // max_records of them, allocated at start
std::atomic<unsigned> outer_regions{0};  // outermost regions begun
std::atomic<std::uint64_t> records_reserved{0};

// A region's number (from 1) in the low half of its data, its record's number
// (from 1, 0 for none) in the high half.
constexpr std::uint64_t record_shift = 32;

// Where one thread stands, seen by that thread alone.
struct thread_state {
  unsigned depth;      // implicit tasks of parallel regions begun and not ended
  unsigned sync_open;  // synchronisation regions begun and not ended
  // The outermost implicit task's last synchronisation region that it began
  // itself (not one of an explicit task it ran inside a barrier), which is the
  // closing barrier once the task ends.
  ompt_sync_region_t last_kind;
  std::uint64_t last_arrival, last_end;
  std::uint64_t last_busy_end_cpu, last_wait_begin_cpu, last_end_cpu;
  // Wall time in explicit tasks run inside that synchronisation region, and
  // when the one running now began (0 when none is).
  std::uint64_t last_task_ns, task_from;
  thread_record* record;  // where the outermost task's times go, if anywhere
  // LLVM 13 to 16 report every implicit barrier as ompt_sync_region_barrier_implicit.
  // The one that closes a region is its task's last synchronisation region, so
  // such a barrier is held here until the thread's next event tells: the end
  // of the task makes it the region's barrier, anything else a work-sharing
  // construct's.
  bool implicit_pending;
};

thread_local thread_state state;
thread_local std::int32_t my_tid = 0;
thread_local clockid_t my_cpu_clock = CLOCK_THREAD_CPUTIME_ID;
thread_local bool my_cpu_clock_known = false;

clockid_t cpu_clock() {
  if (!my_cpu_clock_known) {
    my_cpu_clock_known = true;
    if (pthread_getcpuclockid(pthread_self(), &my_cpu_clock) != 0) {
      my_cpu_clock = CLOCK_THREAD_CPUTIME_ID;
    }
  }
  return my_cpu_clock;
}

std::int32_t tid() {
  if (my_tid == 0) my_tid = static_cast<std::int32_t>(gettid());
  return my_tid;
}

void switches(std::int64_t& voluntary, std::int64_t& involuntary) {
  rusage u;
  if (getrusage(RUSAGE_THREAD, &u) != 0) {
    voluntary = involuntary = 0;
    return;
  }
  voluntary = u.ru_nvcsw;
  involuntary = u.ru_nivcsw;
}

std::atomic<unsigned> regions{0};  // parallel regions begun, numbering them from 1
std::atomic<unsigned> requested_team[max_regions];
std::atomic<unsigned> actual_team[max_regions];

char runtime_version[256];
// The runtime that ran: the file of the object that defines its entry points
// (every link resolved), the compiler that object records it was built by,
// and the release that gives (runtime_version is the same in every release).
char runtime_file[PATH_MAX];
char runtime_build[64];
char runtime_release[16];
bool stderr_closed;  // when the tool started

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
  const std::uint64_t t = now_ns();
  bump(self().parallel_begin);
  const unsigned region = regions.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t value = region;
  if (region <= max_regions) {
    requested_team[region - 1].store(requested, std::memory_order_relaxed);
  }
  // A region inside another thread's implicit task is timed as part of that.
  // Every outermost region is counted, recorded or not, so that those left out
  // are counted too.
  if (state.depth == 0) {
    const unsigned n = outer_regions.fetch_add(1, std::memory_order_relaxed);
    if (n < max_regions && region_records != nullptr) {
      region_record& r = region_records[n];
      const std::uint64_t first = records_reserved.fetch_add(requested, std::memory_order_relaxed);
      r.first = first;
      r.capacity = first >= max_records
                       ? 0
                       : static_cast<std::uint32_t>(
                             requested < max_records - first ? requested : max_records - first);
      r.begin_ns = t - tool_start_ns;
      r.primary_tid = static_cast<std::uint32_t>(tid());
      value |= std::uint64_t{n + 1} << record_shift;
    }
  }
  parallel_data->value = value;
}

// The LLVM runtime reports a worker's release from the region's barrier only
// when it starts the worker on the next region; its wait is over, on the wall
// clock, when the region ends. So that its waiting CPU time stops there too,
// the primary reads each worker's CPU clock here, before the wall clock.
void read_workers_cpu(const region_record& r) {
  for (std::uint32_t i = 1; i < r.capacity; ++i) {
    thread_record& x = thread_records[r.first + i];
    timespec ts;
    if (x.state == 0 || x.cpu_clock == CLOCK_THREAD_CPUTIME_ID ||
        clock_gettime(x.cpu_clock, &ts) != 0) {
      continue;
    }
    x.end_cpu = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
                static_cast<std::uint64_t>(ts.tv_nsec);
  }
}

void on_parallel_end(ompt_data_t* parallel_data, ompt_data_t* /*encountering_task_data*/,
                     int /*flags*/, const void* /*codeptr_ra*/) {
  const std::uint64_t n = parallel_data != nullptr ? parallel_data->value >> record_shift : 0;
  if (n != 0) read_workers_cpu(region_records[n - 1]);
  const std::uint64_t t = now_ns();
  bump(self().parallel_end);
  if (n != 0) {
    region_record& r = region_records[n - 1];
    r.end_ns = t - tool_start_ns;
    r.ended = true;
  }
}

// Whether the closing barrier of the outermost task has ended, which ends the
// task's waiting time; otherwise the task's end does.
bool barrier_ended(const thread_state& m) {
  return m.last_end != 0 && (m.last_kind == ompt_sync_region_barrier_implicit ||
                             m.last_kind == ompt_sync_region_barrier_implicit_parallel);
}

// Ends this thread's innermost implicit task of a parallel region at time t,
// and times it when it is the outermost one; cpu is the thread's CPU clock
// read just before t.
void end_implicit_task(slot& s, thread_state& m, std::uint64_t t, std::uint64_t cpu) {
  bump(s.implicit_end);
  settle_implicit(s, ompt_sync_region_barrier_implicit_parallel);
  if (m.depth == 0 || --m.depth != 0) {
    return;
  }
  const bool closed = m.last_kind == ompt_sync_region_barrier_implicit ||
                      m.last_kind == ompt_sync_region_barrier_implicit_parallel;
  // A closing barrier whose end was not reported lasts to the task's end.
  const bool released = barrier_ended(m);
  const std::uint64_t arrival = closed ? m.last_arrival : t;
  const std::uint64_t end = released ? m.last_end : t;
  thread_record* r = m.record;
  m.record = nullptr;
  if (r != nullptr) {
    r->arrive_ns = arrival - tool_start_ns;
    r->release_ns = end - tool_start_ns;
    r->busy_end_cpu = closed ? m.last_busy_end_cpu : cpu;
    r->wait_begin_cpu = closed ? m.last_wait_begin_cpu : cpu;
    r->release_cpu = released ? m.last_end_cpu : cpu;
    r->wait_task_ns = closed ? m.last_task_ns : 0;
    std::int64_t v, iv;
    switches(v, iv);
    r->nvcsw = v - r->begin_nvcsw;
    r->nivcsw = iv - r->begin_nivcsw;
    r->state = 2;
  }
}

void on_implicit_task(ompt_scope_endpoint_t endpoint, ompt_data_t* parallel_data,
                      ompt_data_t* /*task_data*/, unsigned actual, unsigned index, int flags) {
  thread_state& m = state;
  // The end of a timed task ends its busy or waiting time, unless its
  // closing barrier's end did.
  const bool timed_end =
      endpoint == ompt_scope_end && m.depth == 1 && m.record != nullptr && !barrier_ended(m);
  const std::uint64_t cpu = timed_end ? cpu_ns() : 0;
  const std::uint64_t t = now_ns();
  slot& s = self();
  if (flags & ompt_task_initial) {
    bump(endpoint == ompt_scope_begin ? s.initial_begin : s.initial_end);
    return;
  }
  if (endpoint == ompt_scope_begin) {
    bump(s.implicit_begin);
    if (m.sync_open == 0) {
      settle_implicit(s, ompt_sync_region_barrier_implicit_workshare);
    }
    const std::uint64_t value = parallel_data != nullptr ? parallel_data->value : 0;
    // The primary thread's task gives the size of the team the runtime made.
    if (index == 0) {
      const std::uint64_t region = value & ((std::uint64_t{1} << record_shift) - 1);
      if (region >= 1 && region <= max_regions) {
        actual_team[region - 1].store(actual, std::memory_order_relaxed);
      }
    }
    if (++m.depth == 1) {
      m.last_kind = ompt_sync_region_t{};
      m.last_arrival = m.last_end = 0;
      m.last_task_ns = m.task_from = 0;
      m.record = nullptr;
      const std::uint64_t n = value >> record_shift;
      if (n != 0) {
        region_record& g = region_records[n - 1];
        if (index == 0) g.team = actual;
        if (index < g.capacity) {
          thread_record* r = &thread_records[g.first + index];
          r->tid = tid();
          r->cpu_clock = cpu_clock();
          r->end_cpu = 0;
          r->begin_ns = t - tool_start_ns;
          r->begin_cpu = cpu_ns();
          switches(r->begin_nvcsw, r->begin_nivcsw);
          r->state = 1;
          m.record = r;
        }
      }
    }
    return;
  }
  end_implicit_task(s, m, t, cpu);
}

// A thread ends only after its tasks have, but LLVM 14 skips the end of the
// region's barrier and of the implicit task for a worker that comes back from
// that barrier after shutdown has begun (a worker descheduled at the join, on
// a busy machine). What is still open is closed here, at the thread's end.
void on_thread_end(ompt_data_t* /*thread_data*/) {
  slot& s = self();
  thread_state& m = state;
  const std::uint64_t cpu = m.depth > 0 ? cpu_ns() : 0;
  const std::uint64_t t = now_ns();
  if (m.sync_open > 0) {
    m.sync_open = 0;
    if (m.last_end == 0) {
      m.last_end = t;
      m.last_end_cpu = cpu;
    }
  }
  while (m.depth > 0) {
    end_implicit_task(s, m, t, cpu);
  }
}

void on_sync_region(ompt_sync_region_t kind, ompt_scope_endpoint_t endpoint,
                    ompt_data_t* /*parallel_data*/, ompt_data_t* /*task_data*/,
                    const void* /*codeptr_ra*/) {
  thread_state& m = state;
  // The outermost synchronisation region of a timed task: its begin may end
  // the busy time and begin the wait, its end may end the wait.
  const bool timed = m.depth == 1 && m.record != nullptr &&
                     m.sync_open == (endpoint == ompt_scope_begin ? 0u : 1u);
  const std::uint64_t cpu_before = timed ? cpu_ns() : 0;
  const std::uint64_t t = now_ns();
  const std::uint64_t cpu_after = timed && endpoint == ompt_scope_begin ? cpu_ns() : 0;
  slot& s = self();
  if (endpoint == ompt_scope_end) {
    if (m.sync_open > 0 && --m.sync_open == 0 && m.depth == 1) {
      m.last_end = t;
      m.last_end_cpu = cpu_before;
    }
    return;
  }
  if (m.sync_open++ == 0) {
    settle_implicit(s, ompt_sync_region_barrier_implicit_workshare);
    if (m.depth == 1) {
      m.last_kind = kind;
      m.last_arrival = t;
      m.last_end = 0;
      m.last_busy_end_cpu = cpu_before;
      m.last_wait_begin_cpu = cpu_after;
      m.last_task_ns = 0;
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

// Marks an explicit task's data, so that task_schedule tells it from an
// implicit task.
constexpr std::uint64_t explicit_task_mark = 1;

void on_task_create(ompt_data_t* /*encountering_task_data*/,
                    const ompt_frame_t* /*encountering_task_frame*/, ompt_data_t* new_task_data,
                    int flags, int /*has_dependences*/, const void* /*codeptr_ra*/) {
  if (flags & ompt_task_explicit) {
    bump(self().task_create);
    if (new_task_data != nullptr) new_task_data->value = explicit_task_mark;
  }
}

// Times the explicit tasks a thread runs inside its outermost implicit task's
// synchronisation region: from its switch to an explicit task from any other
// to its switch back; a switch between explicit tasks (one run inside
// another's taskwait) changes nothing.
void on_task_schedule(ompt_data_t* prior_task_data, ompt_task_status_t /*prior_task_status*/,
                      ompt_data_t* next_task_data) {
  thread_state& m = state;
  if (m.depth != 1 || m.sync_open == 0 || m.record == nullptr) return;
  const bool from_explicit =
      prior_task_data != nullptr && prior_task_data->value == explicit_task_mark;
  const bool to_explicit = next_task_data != nullptr && next_task_data->value == explicit_task_mark;
  if (from_explicit == to_explicit) return;
  const std::uint64_t t = now_ns();
  if (to_explicit) {
    m.task_from = t;
  } else if (m.task_from != 0) {
    m.last_task_ns += t - m.task_from;
    m.task_from = 0;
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

// Sums one counter over the slots in use: a counter of its own, or one kind's
// in an array of them.
template <typename F>
std::uint64_t total(F field) {
  const unsigned n = slots_used.load() < max_slots ? slots_used.load() : max_slots;
  std::uint64_t sum = 0;
  for (unsigned i = 0; i < n; ++i) {
    sum += get(field(slots[i]));
  }
  return sum;
}
std::uint64_t total(counter slot::*field) {
  return total([&](slot& s) -> counter& { return s.*field; });
}
template <std::size_t N>
std::uint64_t total(counter (slot::*field)[N], std::size_t kind) {
  return total([&](slot& s) -> counter& { return (s.*field)[kind]; });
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

// The runtime's fields, after the key "runtime": its version string, file,
// build compiler and release (see name_runtime).
void put_runtime(std::FILE* f) {
  put_string(f, runtime_version);
  std::fputs(",\"runtime_file\":", f);
  put_string(f, runtime_file);
  std::fputs(",\"runtime_build\":", f);
  put_string(f, runtime_build);
  std::fputs(",\"runtime_release\":", f);
  put_string(f, runtime_release);
}

void put_count(std::FILE* f, const char* name, std::uint64_t n) {
  std::fprintf(f, "\"%s\":%llu", name, static_cast<unsigned long long>(n));
}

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

double seconds(std::uint64_t ns) { return static_cast<double>(ns) * 1e-9; }

// Microseconds, exact to the nanosecond, as the Trace Event Format counts.
void put_us(std::FILE* f, const char* name, std::uint64_t ns) {
  std::fprintf(f, "\"%s\":%llu.%03u", name, static_cast<unsigned long long>(ns / 1000),
               static_cast<unsigned>(ns % 1000));
}

unsigned recorded_regions() {
  if (region_records == nullptr) return 0;
  const unsigned n = outer_regions.load();
  return n < max_regions ? n : max_regions;
}

// The records of region r that its threads began, in team-index order.
template <typename F>
void for_each_thread(const region_record& r, F f) {
  for (std::uint32_t i = 0; i < r.capacity; ++i) {
    const thread_record& x = thread_records[r.first + i];
    if (x.state != 0) f(i, x);
  }
}

// A thread's times as the report gives them. A thread still busy or waiting
// when the report is written (a runtime that never reported its barrier's end)
// counts up to then. The LLVM runtime reports a worker's release from the
// closing barrier only when it starts the worker on the next region or shuts
// down; the barrier itself is over when the region ends, so the wait ends
// there, on the CPU clock as the primary read it then (see read_workers_cpu).
// Its context switches, which only the thread itself can read without I/O,
// run to the release as reported.
struct thread_times {
  std::uint64_t begin, arrive, release, begin_cpu, busy_end_cpu, wait_begin_cpu, release_cpu;
  std::uint64_t wait_task;
};

thread_times times_of(const thread_record& x, std::uint64_t end, std::uint64_t now) {
  thread_times t{x.begin_ns, now, now, x.begin_cpu, x.begin_cpu, x.begin_cpu, x.begin_cpu, 0};
  if (x.state == 2) {
    t = {x.begin_ns,     x.arrive_ns,      x.release_ns,  x.begin_cpu,
         x.busy_end_cpu, x.wait_begin_cpu, x.release_cpu, x.wait_task_ns};
  }
  if (t.release > end) {
    t.release = end > t.arrive ? end : t.arrive;
    if (x.state == 2 && x.end_cpu >= t.wait_begin_cpu) t.release_cpu = x.end_cpu;
  }
  return t;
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

// Whether this process writes the paths it was given; every other process
// writes them with its process id added (see own_path), so that no process
// replaces another's files. Under the wrapper, the first process to start the
// tool takes the given paths, by creating a file beside the status file that
// only one process can create; without it, each process that starts the tool
// does. A child forked from a process with the tool never does.
bool writes_given_paths = true;

// The wrapper's status file, when it gave one: a line when the tool starts,
// "start PID ROLE", ROLE being "main" in the process that writes the paths it
// was given and "further" in any other, and one for each file it writes or
// fails to write, "report|trace written|failed PID ROLE WHERE", WHERE being the
// path or "-" for standard error. The role tells apart two programs of one
// process id, one having run the other through exec. Each line is one write,
// so that the lines of processes writing at once do not mix.
void tell_wrapper(const std::string& line) {
  const char* path = std::getenv("LOADSUM_OMPT_STATUS");
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
}

void tell_outcome(const char* what, bool ok, const char* where) {
  std::string line = std::string(what) + (ok ? " written " : " failed ") +
                     std::to_string(getpid()) + (writes_given_paths ? " main " : " further ") +
                     where + "\n";
  // A newline in a path would end the line early.
  std::replace(line.begin(), line.end() - 1, '\n', '?');
  tell_wrapper(line);
}

void claim_given_paths() {
  const char* status = std::getenv("LOADSUM_OMPT_STATUS");
  // A forked child has given them up already, should a runtime start the
  // tool again in it.
  if (!writes_given_paths || status == nullptr || *status == '\0') return;
  const std::string s = status;
  const std::size_t cut = s.rfind('/');
  const std::string claim =
      (cut == std::string::npos ? std::string() : s.substr(0, cut + 1)) + "claim";
  const int fd = open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  // A folder the claim cannot be made in at all is one no other process can
  // claim in either.
  writes_given_paths = fd >= 0 || errno != EEXIST;
}

// path with this process's id put before the file name's extension:
// report.json becomes report.12345.json, report and .report get .12345 added.
std::string own_path(const char* path) {
  std::string p = path;
  const std::size_t slash = p.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = p.rfind('.');
  char id[24];
  std::snprintf(id, sizeof id, ".%d", static_cast<int>(getpid()));
  p.insert(dot == std::string::npos || dot <= name ? p.size() : dot, id);
  return p;
}

// The file that path names: path itself, or for a symbolic link the file the
// link leads to in the end, so that the link stays a link. Sets why and
// returns "" when that is anything but a regular file or a new name; a link
// that leads to no file is refused rather than followed, since creating its
// target would put a file wherever the link happens to point.
std::string output_file(const char* path, const char*& why) {
  why = nullptr;
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) return path;
    why = std::strerror(errno);
    return "";
  }
  const bool link = S_ISLNK(st.st_mode);
  if (link && stat(path, &st) != 0) {
    why = "a symbolic link that leads to no file";
    return "";
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return "";
  }
  // Replacing the file that holds the program's output (--report /dev/stdout
  // with the output in a file) would lose that output.
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat out;
    if (fstat(fd, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino) {
      why = fd == STDOUT_FILENO ? "the program's standard output" : "the program's standard error";
      return "";
    }
  }
  if (!link) return path;
  char* real = realpath(path, nullptr);
  if (real == nullptr) {
    why = "a symbolic link that leads to no file";
    return "";
  }
  std::string file = real;
  std::free(real);
  return file;
}

// One spelling of where file is, the same for every spelling of it: its
// folder with every link and dot resolved, then its name.
std::string canonical(const std::string& file) {
  const std::size_t cut = file.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : file.substr(0, cut);
  char* real = realpath(folder.c_str(), nullptr);
  std::string c = real != nullptr ? real : folder;
  std::free(real);
  return c + "/" + (cut == std::string::npos ? file : file.substr(cut + 1));
}

// Writes the output of write to a temporary file beside the file that path
// names (see output_file), then renames it onto that file. Says why on
// standard error when it fails; the earlier file, if any, is left as it was.
// clash, when not null, is why the file may not be written at all.
bool write_atomically(const char* what, const char* path, void (*write_out)(std::FILE*),
                      const char* clash = nullptr) {
  const auto fail = [&](const char* why) {
    std::fprintf(stderr, "loadsum_ompt: cannot write the %s to %s: %s\n", what, path, why);
    tell_outcome(what, false, path);
    return false;
  };
  if (clash != nullptr) return fail(clash);
  const char* refused = nullptr;
  const std::string target = output_file(path, refused);
  if (refused != nullptr) return fail(refused);
  const std::size_t cut = target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1;
  std::string tmp = target.substr(0, cut) + "." + target.substr(cut) + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  std::FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    const int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return fail(std::strerror(e));
  }
  static char buffer[1 << 20];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  errno = 0;
  write_out(f);
  int e = 0;
  if (std::fflush(f) != 0 || std::ferror(f) != 0) e = errno != 0 ? errno : EIO;
  if (e == 0 && fsync(fd) != 0) e = errno;
  if (std::fclose(f) != 0 && e == 0) e = errno;
  // Whatever took the target's name while the file was written is not
  // replaced unless it is a regular file too.
  struct stat st;
  const bool replaceable = lstat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode);
  if (e == 0 && replaceable && rename(tmp.c_str(), target.c_str()) != 0) e = errno;
  if (e != 0 || !replaceable) {
    unlink(tmp.c_str());
    return fail(e != 0 ? std::strerror(e) : "not a regular file");
  }
  tell_outcome(what, true, path);
  return true;
}

std::atomic<bool> initialized{false}, finalized{false};

// The report as one block of text, so that it reaches standard error in one
// write and the reports of processes ending at once do not interleave; errno
// when it cannot be made.
int write_report_at_once(int fd) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* m = open_memstream(&text, &size);
  if (m == nullptr) return errno;
  write_report(m);
  int e = std::fclose(m) != 0 ? errno : 0;
  for (std::size_t done = 0; e == 0 && done < size;) {
    const ssize_t n = write(fd, text + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      e = errno;
    }
  }
  std::free(text);
  return e;
}

void finalize(ompt_data_t* /*tool_data*/) {
  if (finalized.exchange(true)) return;
  const char* given_trace = std::getenv("LOADSUM_OMPT_TRACE");
  const char* given_report = std::getenv("LOADSUM_OMPT_REPORT");
  const bool to_stderr = given_report == nullptr || *given_report == '\0';
  const bool with_trace = given_trace != nullptr && *given_trace != '\0';
  const std::string own_trace = with_trace && !writes_given_paths ? own_path(given_trace) : "";
  const std::string own_report = !to_stderr && !writes_given_paths ? own_path(given_report) : "";
  const char* trace = own_trace.empty() ? given_trace : own_trace.c_str();
  const char* path = own_report.empty() ? given_report : own_report.c_str();
  if (with_trace) {
    // The report, written second, would replace the trace.
    const char* ignored;
    const std::string t = to_stderr ? "" : output_file(trace, ignored);
    const std::string r = to_stderr ? "" : output_file(path, ignored);
    const bool same = !t.empty() && !r.empty() && canonical(t) == canonical(r);
    write_atomically("trace", trace, write_trace, same ? "the same file as the report" : nullptr);
  }
  if (to_stderr) {
    // A descriptor 2 opened after the tool started is some file of the
    // program's, not the standard error the run was given.
    int e = stderr_closed ? EBADF : 0;
    if (e == 0) {
      std::fflush(stderr);
      e = write_report_at_once(STDERR_FILENO);
    }
    if (e != 0 && !stderr_closed) {
      std::fprintf(stderr, "loadsum_ompt: cannot write the report to standard error: %s\n",
                   std::strerror(e));
    }
    tell_outcome("report", e == 0, "-");
    return;
  }
  write_atomically("report", path, write_report);
}

// Storage for the records, reserved once; the system gives pages as they are
// first written.
template <typename T>
T* reserve(std::size_t n) {
  void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}

// A forked child: the runtime carries on in it without starting the tool
// again, so the tool starts afresh here, with new storage, empty counters and
// only the forking thread, whose thread id and CPU clock are new too. Its
// timestamps keep the parent's origin, so that the two timelines line up.
void start_afresh() {
  if (region_records != nullptr) munmap(region_records, max_regions * sizeof(region_record));
  if (thread_records != nullptr) munmap(thread_records, max_records * sizeof(thread_record));
  region_records = reserve<region_record>(max_regions);
  thread_records = reserve<thread_record>(max_records);
  if (region_records == nullptr || thread_records == nullptr) region_records = nullptr;
  outer_regions = 0;
  records_reserved = 0;
  const unsigned used = slots_used.load() < max_slots ? slots_used.load() : max_slots;
  std::memset(static_cast<void*>(slots), 0, used * sizeof(slot));
  slots_used = 0;
  my_slot = nullptr;
  const unsigned listed = regions.load() < max_regions ? regions.load() : max_regions;
  for (unsigned i = 0; i < listed; ++i) {
    requested_team[i] = 0;
    actual_team[i] = 0;
  }
  regions = 0;
  state = thread_state{};
  my_tid = 0;
  my_cpu_clock_known = false;
  writes_given_paths = false;
}

// dl_iterate_phdr's callback: in the object whose segments hold the address
// data, the LLVM runtime's record of its build compiler, a string of the form
// "@(#) LLVM OMP build compiler: Clang 16.0" in its read-only data.
int find_build_compiler(dl_phdr_info* info, std::size_t, void* data) {
  const auto entry = reinterpret_cast<ElfW(Addr)>(data);
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && entry >= start && entry - start < ph.p_memsz) holds = true;
  }
  if (!holds) return 0;
  static const char key[] = "@(#) LLVM OMP build compiler: ";
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0) continue;
    const char* start = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = start + ph.p_filesz;
    const char* at = static_cast<const char*>(memmem(start, ph.p_filesz, key, sizeof key - 1));
    if (at == nullptr) continue;
    at += sizeof key - 1;
    const std::size_t n = strnlen(at, std::min<std::size_t>(end - at, sizeof runtime_build - 1));
    std::memcpy(runtime_build, at, n);
    runtime_build[n] = '\0';
    break;
  }
  return 1;
}

// Names the runtime from one of its entry points. Its release is that of the
// Clang that built it: Debian and LLVM build each release's runtime with that
// release's own Clang.
void name_runtime(const void* entry) {
  Dl_info info{};
  if (dladdr(entry, &info) == 0 || info.dli_fname == nullptr) return;
  if (realpath(info.dli_fname, runtime_file) == nullptr) {
    std::snprintf(runtime_file, sizeof runtime_file, "%s", info.dli_fname);
  }
  dl_iterate_phdr(find_build_compiler, const_cast<void*>(entry));
  unsigned major = 0;
  if (std::sscanf(runtime_build, "Clang %u.", &major) == 1) {
    std::snprintf(runtime_release, sizeof runtime_release, "%u", major);
  }
}

int initialize(ompt_function_lookup_t lookup, int /*initial_device_num*/,
               ompt_data_t* /*tool_data*/) {
  region_records = reserve<region_record>(max_regions);
  thread_records = reserve<thread_record>(max_records);
  if (region_records == nullptr || thread_records == nullptr) {
    std::fprintf(stderr, "loadsum_ompt: cannot reserve memory for the records: %s\n",
                 std::strerror(errno));
    region_records = nullptr;
  }
  claim_given_paths();
  tell_wrapper("start " + std::to_string(getpid()) +
               (writes_given_paths ? " main\n" : " further\n"));
  pthread_atfork(nullptr, nullptr, &start_afresh);
  initialized = true;
  const auto set_callback = reinterpret_cast<ompt_set_callback_t>(lookup("ompt_set_callback"));
  if (set_callback == nullptr) {
    std::fputs("loadsum_ompt: the runtime offers no ompt_set_callback; tool inactive\n", stderr);
    return 0;
  }
  name_runtime(reinterpret_cast<const void*>(set_callback));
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
      {ompt_callback_task_schedule, reinterpret_cast<ompt_callback_t>(&on_task_schedule),
       "task_schedule"},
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

// exit() inside a parallel region: the LLVM runtime's exit handler finds the
// region active and returns without shutting down, so finalize never runs.
// exit still runs this library's destructors (unlike _exit or a signal), so
// the report is written here, of the run as far as it got.
__attribute__((destructor)) void at_exit() {
  if (initialized && !finalized) finalize(nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ompt_start_tool_result_t* ompt_start_tool(
    unsigned /*omp_version*/, const char* runtime) {
  static ompt_start_tool_result_t result{&initialize, &finalize, {0}};
  tool_start_ns = now_ns();
  stderr_closed = fcntl(STDERR_FILENO, F_GETFD) == -1;
  std::snprintf(runtime_version, sizeof runtime_version, "%s", runtime ? runtime : "");
  return &result;
}
