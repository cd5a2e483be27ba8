// The tool's storage and clocks: the counters each thread keeps in a slot of
// its own, the records of the outermost regions and of their threads, and the
// clocks every time in them is read from. Events write them without a lock
// (events.cpp); the report and trace read them (report.cpp, trace.cpp).
#pragma once

#include <omp-tools.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace loadsum_ompt {

constexpr unsigned max_slots = 16384;     // threads with a slot of their own
constexpr unsigned max_regions = 131072;  // regions listed and recorded
constexpr unsigned max_leagues = 16384;   // teams constructs listed
// Thread records shared by the recorded regions: 70000 regions of 29 threads,
// or one region of the most threads the LLVM runtime starts (32768), fit.
constexpr std::size_t max_records = std::size_t{1} << 21;

using counter = std::atomic<std::uint64_t>;

inline void bump(counter& c) { c.fetch_add(1, std::memory_order_relaxed); }

inline std::uint64_t get(const counter& c) { return c.load(std::memory_order_relaxed); }

inline std::uint64_t read_clock(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

inline std::uint64_t now_ns() { return read_clock(CLOCK_MONOTONIC); }

extern std::uint64_t tool_start_ns;  // the origin of every time in the report and trace

// Names in the report, by the runtime's enumerators. Every kind is reported,
// zeros included.
struct kind_name {
  unsigned kind;  // the runtime's enumerator
  const char* name;
};
inline constexpr kind_name sync_names[] = {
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

inline constexpr kind_name mutex_names[] = {
    {ompt_mutex_lock, "lock"},           {ompt_mutex_test_lock, "test_lock"},
    {ompt_mutex_nest_lock, "nest_lock"}, {ompt_mutex_test_nest_lock, "test_nest_lock"},
    {ompt_mutex_critical, "critical"},   {ompt_mutex_atomic, "atomic"},
    {ompt_mutex_ordered, "ordered"},
};
constexpr unsigned mutex_kinds = ompt_mutex_ordered + 1;

inline constexpr kind_name thread_names[] = {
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
  counter teams_begin, teams_end;
  counter implicit_begin, implicit_end;
  counter initial_begin, initial_end;
  counter sync[sync_kinds];
  counter work, task_create;
  counter mutex[mutex_kinds];
  counter thread_begin[thread_types];
};

extern slot slots[max_slots];
extern std::atomic<unsigned> slots_used;

// One thread's part in one recorded region. The thread writes it: the begin
// fields, then state 1; the end fields, then state 2, each store a release, so
// that another thread that loads state with an acquire reads those fields whole.
// The primary thread writes end_cpu; finalize writes the final fields.
struct thread_record {
  // At the task's begin, published by state 1. The thread's CPU clock lets
  // other threads read it.
  std::uint64_t begin_ns, begin_cpu;  // since the tool started; the thread's CPU clock
  clockid_t cpu_clock;
  std::int64_t begin_nvcsw, begin_nivcsw;  // context switches so far
  std::int32_t tid;
  // At the task's end, published by state 2: busy is begin_cpu ..
  // busy_end_cpu, read before arrive_ns; waiting is wait_begin_cpu, read after
  // arrive_ns, .. release_cpu.
  std::uint64_t arrive_ns, release_ns;
  std::uint64_t busy_end_cpu, wait_begin_cpu, release_cpu;
  std::int64_t nvcsw, nivcsw;          // over begin .. release
  std::uint64_t wait_task_ns;          // of the waiting time, in explicit tasks
  std::atomic<std::uint64_t> end_cpu;  // at the region's end, read by the primary; 0 if not read
  std::atomic<std::uint32_t> state;    // 0 unused, 1 begun, 2 done
  // What finalize saw (see freeze_records): state, and for a thread still in
  // its task then, its CPU clock read then.
  std::uint32_t final_state;
  bool stop_cpu_known;
  std::uint64_t stop_cpu;
};

// One outermost region. Its threads' records are first .. first + capacity - 1.
// The primary thread writes the begin fields, then state 1, and end_ns, then
// state 2, each store a release; team comes from its implicit task.
struct region_record {
  std::uintptr_t codeptr;  // the construct's code address as the runtime gave it, 0 for none
  std::uint64_t begin_ns, first;
  std::uint32_t capacity, primary_tid;
  std::uint64_t end_ns;
  std::atomic<std::uint32_t> team;
  std::atomic<std::uint32_t> state;       // 0 not yet begun, 1 begun, 2 ended
  std::uint32_t final_state, final_team;  // what finalize saw
};

extern region_record* region_records;        // max_regions of them, allocated at start
extern thread_record* thread_records;        // max_records of them, allocated at start
extern std::atomic<unsigned> outer_regions;  // outermost regions begun
extern std::atomic<std::uint64_t> records_reserved;

// A parallel region's number (from 1) in the low half of its data, its
// record's number (from 1, 0 for none) in the high half, below league_mark.
constexpr std::uint64_t record_shift = 32;

extern std::atomic<unsigned> regions;  // parallel regions begun, numbering them from 1
extern std::atomic<unsigned> requested_team[max_regions];
extern std::atomic<unsigned> actual_team[max_regions];

// A teams construct's data: its number (from 1) with league_mark added.
constexpr std::uint64_t league_mark = std::uint64_t{1} << 63;
extern std::atomic<unsigned> leagues;  // teams constructs begun, numbering them from 1
extern std::atomic<unsigned> requested_teams[max_leagues];
extern std::atomic<unsigned> actual_teams[max_leagues];

// Reserves the records' storage; false, with errno set and no records kept,
// when it cannot be had.
bool reserve_records();

// Gives up the records and the counters, and reserves storage afresh.
void forget_records();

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
inline std::uint64_t total(counter slot::*field) {
  return total([&](slot& s) -> counter& { return s.*field; });
}
template <std::size_t N>
std::uint64_t total(counter (slot::*field)[N], std::size_t kind) {
  return total([&](slot& s) -> counter& { return (s.*field)[kind]; });
}

unsigned recorded_regions();

// Takes what finalize reports, while the runtime's threads may still run (a
// program that ends inside a region): each recorded region's and thread's
// state as it is now, the CPU clock of each thread still in its task, and then
// the wall clock, final_now_ns. Only finalize's thread reads the final fields.
void freeze_records();
extern std::uint64_t final_now_ns;  // since the tool started

// The records of region r that its threads had begun when they were frozen,
// in team-index order.
template <typename F>
void for_each_thread(const region_record& r, F f) {
  for (std::uint32_t i = 0; i < r.capacity; ++i) {
    const thread_record& x = thread_records[r.first + i];
    if (x.final_state != 0) f(i, x);
  }
}

// The region's end: its own, or the report's time for one still running.
inline std::uint64_t end_of(const region_record& r) {
  return r.final_state == 2 ? r.end_ns : final_now_ns;
}

// A frozen thread's times as the report gives them. A thread still busy or
// waiting when the records were frozen (a program that ended inside a region,
// or a runtime that never reported its barrier's end) counts up to then, its
// CPU clock as read then; cpu_known is false when that could not be read. The
// LLVM runtime reports a worker's release from the closing barrier only when
// it starts the worker on the next region or shuts down; the barrier itself
// is over when the region ends, so the wait ends there, on the CPU clock as
// the primary read it then (see read_workers_cpu). Its context switches, which
// only the thread itself can read without I/O, run to the release as
// reported, and are 0 for a thread that had not reported it.
struct thread_times {
  std::uint64_t begin, arrive, release, begin_cpu, busy_end_cpu, wait_begin_cpu, release_cpu;
  std::uint64_t wait_task;
  std::int64_t nvcsw, nivcsw;
  bool cpu_known;
};

thread_times times_of(const thread_record& x, std::uint64_t end);

}  // namespace loadsum_ompt
