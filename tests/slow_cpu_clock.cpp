// Preloaded into a program, makes every second read of a thread's CPU clock
// by each thread slow: of its own (CLOCK_THREAD_CPUTIME_ID) or another's (a
// clock id from pthread_getcpuclockid, which is negative). The call first
// spins until 200 µs of the calling thread's CPU time have passed, then reads
// the clock. This is
// what a slow clock read on a virtual machine does, more often than there:
// the value the call returns counts the time the call took. A reader that
// reads the clock a fixed odd number of times per step finds the slow read at
// each of its places in turn. Every other clock is read as it is. At exit it
// prints on standard error "slow_cpu_clock: N" for the N reads it slowed,
// when there were any.
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using clock_gettime_fn = int (*)(clockid_t, timespec*);

constexpr std::int64_t spin_ns = 200000;

std::atomic<unsigned long long> slowed{0};
thread_local unsigned long long reads = 0;  // of this thread's CPU clock

__attribute__((destructor)) void print_count() {
  const unsigned long long n = slowed.load();
  if (n != 0) std::fprintf(stderr, "slow_cpu_clock: %llu\n", n);
}

clock_gettime_fn real_clock_gettime() {
  static const clock_gettime_fn real =
      reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  if (real == nullptr) {
    std::fputs("slow_cpu_clock: the C library's clock_gettime was not found\n", stderr);
    std::abort();
  }
  return real;
}

std::int64_t ns(const timespec& ts) { return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
  const clock_gettime_fn real = real_clock_gettime();
  if ((clock == CLOCK_THREAD_CPUTIME_ID || clock < 0) && ++reads % 2 == 0) {
    slowed.fetch_add(1, std::memory_order_relaxed);
    timespec now;
    if (real(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return -1;
    const std::int64_t until = ns(now) + spin_ns;
    do {
      if (real(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return -1;
    } while (ns(now) < until);
  }
  return real(clock, ts);
}
