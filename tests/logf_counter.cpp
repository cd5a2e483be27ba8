// Preloaded into a program, counts its calls of logf and prints the total on
// standard error at exit as "logf calls: N". Each thread counts into a slot of
// its own, so the count costs no contention; the total is read at exit, after
// the program has joined its threads. Results come from the C library's logf.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using logf_fn = float (*)(float);

constexpr int slot_count = 1024;
struct alignas(64) slot {
  std::atomic<unsigned long long> calls{0};
};
slot slots[slot_count];
std::atomic<int> next_slot{0};
thread_local slot* own_slot = nullptr;

logf_fn real_logf() {
  static const logf_fn real = reinterpret_cast<logf_fn>(dlsym(RTLD_NEXT, "logf"));
  if (real == nullptr) {
    std::fputs("logf_counter: the C library's logf was not found\n", stderr);
    std::abort();
  }
  return real;
}

__attribute__((destructor)) void print_total() {
  unsigned long long total = 0;
  for (const slot& s : slots) {
    total += s.calls.load(std::memory_order_relaxed);
  }
  std::fprintf(stderr, "logf calls: %llu\n", total);
}

}  // namespace

extern "C" float logf(float x) {
  if (own_slot == nullptr) {
    // Past slot_count threads, slots are shared; the atomic add keeps them exact.
    own_slot = &slots[next_slot.fetch_add(1, std::memory_order_relaxed) % slot_count];
  }
  own_slot->calls.fetch_add(1, std::memory_order_relaxed);
  return real_logf()(x);
}
