// The tool's storage (see records.h).
#include "records.h"

#include <sys/mman.h>

#include <cstring>

namespace loadsum_ompt {

std::uint64_t tool_start_ns;

slot slots[max_slots];
std::atomic<unsigned> slots_used{0};

region_record* region_records;
thread_record* thread_records;
std::atomic<unsigned> outer_regions{0};
std::atomic<std::uint64_t> records_reserved{0};

std::atomic<unsigned> regions{0};
std::atomic<unsigned> requested_team[max_regions];
std::atomic<unsigned> actual_team[max_regions];

std::atomic<unsigned> leagues{0};
std::atomic<unsigned> requested_teams[max_leagues];
std::atomic<unsigned> actual_teams[max_leagues];

std::uint64_t final_now_ns;

namespace {

// Storage for the records, reserved once; the system gives pages as they are
// first written.
template <typename T>
T* reserve(std::size_t n) {
  // Anonymous pages read as zero until written, so a fresh record has state 0 without being
  // initialised.
  void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}

}  // namespace

bool reserve_records() {
  region_records = reserve<region_record>(max_regions);
  thread_records = reserve<thread_record>(max_records);
  if (region_records == nullptr || thread_records == nullptr) {
    // A null region_records is what recorded_regions tests, so after a failure of either mapping
    // it reports 0 regions and freeze_records visits no record.
    region_records = nullptr;
    return false;
  }
  return true;
}

// Unmapping and mapping again yields zeroed records without writing to every page. The static
// arrays are instead cleared up to their counters, so each counter must be read before it is
// reset.
void forget_records() {
  if (region_records != nullptr) munmap(region_records, max_regions * sizeof(region_record));
  if (thread_records != nullptr) munmap(thread_records, max_records * sizeof(thread_record));
  reserve_records();
  outer_regions = 0;
  records_reserved = 0;
  // The counter may have run past the array, so it is clamped before it serves as a length.
  const unsigned used = slots_used.load() < max_slots ? slots_used.load() : max_slots;
  std::memset(static_cast<void*>(slots), 0, used * sizeof(slot));
  slots_used = 0;
  const unsigned listed = regions.load() < max_regions ? regions.load() : max_regions;
  for (unsigned i = 0; i < listed; ++i) {
    requested_team[i] = 0;
    actual_team[i] = 0;
  }
  regions = 0;
  const unsigned teams = leagues.load() < max_leagues ? leagues.load() : max_leagues;
  for (unsigned i = 0; i < teams; ++i) {
    requested_teams[i] = 0;
    actual_teams[i] = 0;
  }
  leagues = 0;
}

unsigned recorded_regions() {
  if (region_records == nullptr) return 0;
  const unsigned n = outer_regions.load();
  return n < max_regions ? n : max_regions;
}

// Copies the atomic states into plain final_ fields, so that later readers work from one fixed
// view. It must run before times_of, which reads final_state, stop_cpu and final_now_ns.
void freeze_records() {
  const unsigned n = recorded_regions();
  for (unsigned k = 0; k < n; ++k) {
    region_record& r = region_records[k];
    r.final_state = r.state.load(std::memory_order_acquire);
    r.final_team = r.team.load(std::memory_order_relaxed);
    // A region whose state is still 0 gets capacity 0, so its first and capacity are not used to
    // reach thread records.
    const std::uint32_t capacity = r.final_state != 0 ? r.capacity : 0;
    for (std::uint32_t i = 0; i < capacity; ++i) {
      thread_record& x = thread_records[r.first + i];
      x.final_state = x.state.load(std::memory_order_acquire);
      x.stop_cpu_known = false;
      timespec ts;
      // The thread's own clock id: CLOCK_THREAD_CPUTIME_ID would read this one's.
      if (x.final_state == 1 && x.cpu_clock != CLOCK_THREAD_CPUTIME_ID &&
          clock_gettime(x.cpu_clock, &ts) == 0) {
        x.stop_cpu = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
                     static_cast<std::uint64_t>(ts.tv_nsec);
        // A reading below begin_cpu is not used, as the unsigned difference would wrap to a huge
        // time.
        x.stop_cpu_known = x.stop_cpu >= x.begin_cpu;
      }
    }
  }
  final_now_ns = now_ns() - tool_start_ns;
}

thread_times times_of(const thread_record& x, std::uint64_t end) {
  const std::uint64_t now = final_now_ns;
  // Without a usable reading the CPU time comes out as zero: stop equals begin.
  const std::uint64_t stop = x.stop_cpu_known ? x.stop_cpu : x.begin_cpu;
  // A thread not in state 2 counts as busy up to the freeze: arrive and release are both now, so
  // its wait is empty.
  thread_times t{x.begin_ns, now, now, x.begin_cpu, stop, stop, stop, 0, 0, 0, x.stop_cpu_known};
  if (x.final_state == 2) {
    t = {x.begin_ns,     x.arrive_ns,      x.release_ns,  x.begin_cpu,
         x.busy_end_cpu, x.wait_begin_cpu, x.release_cpu, x.wait_task_ns,
         x.nvcsw,        x.nivcsw,         true};
  }
  if (t.release > end) {
    // Cuts the wait at end, but not before arrive: with arrive 100 and release 180, end 150 gives
    // release 150, and end 90 gives 100.
    t.release = end > t.arrive ? end : t.arrive;
    const std::uint64_t end_cpu = x.end_cpu.load(std::memory_order_relaxed);
    if (x.final_state == 2 && end_cpu >= t.wait_begin_cpu) t.release_cpu = end_cpu;
  }
  return t;
}

}  // namespace loadsum_ompt
