// Preloaded into a program, counts its calls of logf and sums their arguments,
// and prints both totals on standard error at exit as
// "logf calls: N, argument sum: S". loadsum's arguments are whole numbers
// (a(i) = i), summed exactly as integers, so S tells which entries the calls
// read, not only how many there were. Each thread counts into a slot of its
// own, which it alone writes, so the count costs no contention and no atomic
// read-modify-write; threads past the last slot share it, adding atomically.
// The totals are read at exit, after the program has joined its threads.
// Results come from the C library's logf.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using logf_fn = float (*)(float);

constexpr int slot_count = 1024;
struct alignas(64) slot {
  std::atomic<unsigned long long> calls{0};
  std::atomic<unsigned long long> argument_sum{0};
};
slot slots[slot_count];
slot& shared_slot = slots[slot_count - 1];
std::atomic<int> next_slot{0};
thread_local slot* own_slot = nullptr;

void add(slot& s, std::atomic<unsigned long long>& total, unsigned long long n) {
  if (&s == &shared_slot) {
    total.fetch_add(n, std::memory_order_relaxed);
  } else {
    total.store(total.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
}

logf_fn real_logf() {
  static const logf_fn real = reinterpret_cast<logf_fn>(dlsym(RTLD_NEXT, "logf"));
  if (real == nullptr) {
    std::fputs("logf_counter: the C library's logf was not found\n", stderr);
    std::abort();
  }
  return real;
}

__attribute__((destructor)) void print_total() {
  unsigned long long calls = 0;
  unsigned long long argument_sum = 0;
  for (const slot& s : slots) {
    calls += s.calls.load(std::memory_order_relaxed);
    argument_sum += s.argument_sum.load(std::memory_order_relaxed);
  }
  std::fprintf(stderr, "logf calls: %llu, argument sum: %llu\n", calls, argument_sum);
}

}  // namespace

extern "C" float logf(float x) {
  slot* s = own_slot;
  if (s == nullptr) {
    const int n = next_slot.fetch_add(1, std::memory_order_relaxed);
    s = own_slot = n < slot_count - 1 ? &slots[n] : &shared_slot;
  }
  add(*s, s->calls, 1);
  // Only a whole number in range converts exactly; anything else counts as 0.
  const bool whole = x >= 0.0f && x < 1e18f && static_cast<float>(static_cast<long long>(x)) == x;
  add(*s, s->argument_sum, whole ? static_cast<unsigned long long>(static_cast<long long>(x)) : 0);
  return real_logf()(x);
}
