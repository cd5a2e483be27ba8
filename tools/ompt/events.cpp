// The tool's event callbacks (see events.h).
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
// allocated when the tool starts.
#include "events.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "handover.h"
#include "records.h"

namespace loadsum_ompt {
namespace {

thread_local slot* my_slot = nullptr;

// Where one thread stands, seen by that thread alone.
struct thread_state {
  unsigned depth;        // implicit tasks of parallel regions begun and not ended
  unsigned sync_open;    // synchronisation regions begun and not ended
  unsigned teams_depth;  // initial tasks of teams of a teams construct begun and not ended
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

// This thread's CPU time, through the clock id other threads read it by too,
// so that a library that shifts some clock ids and not others (libfaketime
// shifts those of pthread_getcpuclockid alone) shifts every reading of one
// thread alike and its differences stay true.
std::uint64_t cpu_ns() { return read_clock(cpu_clock()); }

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

// A region's data, written by its primary thread and read by the team's other
// threads, which the runtime may give a copy of it. The runtime orders the
// two, but in ways a race detector does not see, so the data is atomic, and
// what it names, the region's record, is published by the record's state.
std::atomic_ref<std::uint64_t> shared_value(ompt_data_t* data) {
  return std::atomic_ref<std::uint64_t>(data->value);
}

// A teams construct: counted and listed as one (requested_teams, teams), its
// teams' initial tasks and what runs in them as nested inside it.
void begin_league(ompt_data_t* parallel_data, unsigned requested) {
  bump(self().teams_begin);
  const unsigned league = leagues.fetch_add(1, std::memory_order_relaxed) + 1;
  if (league <= max_leagues) {
    requested_teams[league - 1].store(requested, std::memory_order_relaxed);
  }
  shared_value(parallel_data).store(league_mark | league, std::memory_order_release);
}

void on_parallel_begin(ompt_data_t* /*encountering_task_data*/,
                       const ompt_frame_t* /*encountering_task_frame*/, ompt_data_t* parallel_data,
                       unsigned requested, int flags, const void* codeptr_ra) {
  handover::connect_if_forked();
  if (flags & ompt_parallel_league) {
    begin_league(parallel_data, requested);
    return;
  }
  const std::uint64_t t = now_ns();
  bump(self().parallel_begin);
  const unsigned region = regions.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t value = region;
  if (region <= max_regions) {
    requested_team[region - 1].store(requested, std::memory_order_relaxed);
  }
  // A region inside another thread's implicit task, or inside a team of a
  // teams construct, is timed as part of that. Every outermost region is
  // counted, recorded or not, so that those left out are counted too.
  if (state.depth == 0 && state.teams_depth == 0) {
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
      r.codeptr = reinterpret_cast<std::uintptr_t>(codeptr_ra);
      r.primary_tid = static_cast<std::uint32_t>(tid());
      r.state.store(1, std::memory_order_release);
      value |= std::uint64_t{n + 1} << record_shift;
    }
  }
  shared_value(parallel_data).store(value, std::memory_order_release);
}

// The LLVM runtime reports a worker's release from the region's barrier only
// when it starts the worker on the next region; its wait is over, on the wall
// clock, when the region ends. So that its waiting CPU time stops there too,
// the primary reads each worker's CPU clock here, before the wall clock.
void read_workers_cpu(const region_record& r) {
  for (std::uint32_t i = 1; i < r.capacity; ++i) {
    thread_record& x = thread_records[r.first + i];
    timespec ts;
    if (x.state.load(std::memory_order_acquire) == 0 || x.cpu_clock == CLOCK_THREAD_CPUTIME_ID ||
        clock_gettime(x.cpu_clock, &ts) != 0) {
      continue;
    }
    x.end_cpu.store(static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(ts.tv_nsec),
                    std::memory_order_relaxed);
  }
}

void on_parallel_end(ompt_data_t* parallel_data, ompt_data_t* /*encountering_task_data*/, int flags,
                     const void* /*codeptr_ra*/) {
  if (flags & ompt_parallel_league) {
    bump(self().teams_end);
    return;
  }
  const std::uint64_t value = parallel_data != nullptr ? parallel_data->value : 0;
  const std::uint64_t n = value & league_mark ? 0 : value >> record_shift;
  if (n != 0) read_workers_cpu(region_records[n - 1]);
  const std::uint64_t t = now_ns();
  bump(self().parallel_end);
  if (n != 0) {
    region_record& r = region_records[n - 1];
    r.end_ns = t - tool_start_ns;
    r.state.store(2, std::memory_order_release);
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
    r->state.store(2, std::memory_order_release);
  }
}

// An initial task: the program's, or that of a team of a teams construct,
// whose begin names the construct and, for the first team, the number of
// teams made. Such a team's end comes while the thread is inside one.
void begin_or_end_initial_task(slot& s, thread_state& m, ompt_scope_endpoint_t endpoint,
                               ompt_data_t* parallel_data, unsigned actual, unsigned index) {
  if (endpoint != ompt_scope_begin) {
    bump(s.initial_end);
    if (m.teams_depth > 0) --m.teams_depth;
    return;
  }
  bump(s.initial_begin);
  const std::uint64_t value =
      parallel_data != nullptr ? shared_value(parallel_data).load(std::memory_order_acquire) : 0;
  if ((value & league_mark) == 0) return;
  ++m.teams_depth;
  const std::uint64_t league = value & ~league_mark;
  if (index == 0 && league >= 1 && league <= max_leagues) {
    actual_teams[league - 1].store(actual, std::memory_order_relaxed);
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
  // LLVM 14 reports the end of a worker's implicit task as an initial task's
  // once that worker has been a team's initial thread in a teams construct;
  // no initial task ends while the thread is in an implicit task.
  if ((flags & ompt_task_initial) && !(endpoint == ompt_scope_end && m.depth > 0)) {
    begin_or_end_initial_task(s, m, endpoint, parallel_data, actual, index);
    return;
  }
  if (endpoint == ompt_scope_begin) {
    bump(s.implicit_begin);
    if (m.sync_open == 0) {
      settle_implicit(s, ompt_sync_region_barrier_implicit_workshare);
    }
    const std::uint64_t value =
        parallel_data != nullptr ? shared_value(parallel_data).load(std::memory_order_acquire) : 0;
    // The primary thread's task gives the size of the team the runtime made.
    if (index == 0 && (value & league_mark) == 0) {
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
      const std::uint64_t n = value & league_mark ? 0 : value >> record_shift;
      if (n != 0) {
        region_record& g = region_records[n - 1];
        if (index == 0) g.team.store(actual, std::memory_order_relaxed);
        // The region has begun, which publishes its capacity and first record.
        if (g.state.load(std::memory_order_acquire) != 0 && index < g.capacity) {
          thread_record* r = &thread_records[g.first + index];
          r->tid = tid();
          r->cpu_clock = cpu_clock();
          r->end_cpu.store(0, std::memory_order_relaxed);
          r->begin_ns = t - tool_start_ns;
          r->begin_cpu = cpu_ns();
          switches(r->begin_nvcsw, r->begin_nivcsw);
          r->state.store(1, std::memory_order_release);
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
    // Another thread may run the task.
    if (new_task_data != nullptr) {
      shared_value(new_task_data).store(explicit_task_mark, std::memory_order_relaxed);
    }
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
  const auto marked = [](ompt_data_t* data) {
    return data != nullptr &&
           shared_value(data).load(std::memory_order_relaxed) == explicit_task_mark;
  };
  const bool from_explicit = marked(prior_task_data);
  const bool to_explicit = marked(next_task_data);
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

}  // namespace

void register_callbacks(ompt_set_callback_t set_callback) {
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
}

void forget_thread() {
  my_slot = nullptr;
  state = thread_state{};
  my_tid = 0;
  my_cpu_clock_known = false;
}

}  // namespace loadsum_ompt
