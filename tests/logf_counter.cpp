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
// Preloaded, the library is among those loaded at start-up, whose
// thread-local storage is in every thread's static block: initial-exec reads
// it without the call the general model makes on every logf (under qemu-user
// a third of the counter's cost).
thread_local slot* own_slot __attribute__((tls_model("initial-exec"))) = nullptr;

void add(slot& s, std::atomic<unsigned long long>& total, unsigned long long n) {
  if (&s == &shared_slot) {
    total.fetch_add(n, std::memory_order_relaxed);
  } else {
    total.store(total.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
}

// The C library's logf, looked up as the library starts, or at a call that
// comes before that: a relaxed load on every call, not a guarded static's
// acquire.
std::atomic<logf_fn> real{nullptr};

__attribute__((constructor, noinline, cold)) logf_fn find_real_logf() {
  const auto found = reinterpret_cast<logf_fn>(dlsym(RTLD_NEXT, "logf"));
  if (found == nullptr) {
    std::fputs("logf_counter: the C library's logf was not found\n", stderr);
    std::abort();
  }
  real.store(found, std::memory_order_relaxed);
  return found;
}

// A thread's first call takes its slot. Out of line, as is the lookup above,
// so that the common path needs no stack frame.
__attribute__((noinline, cold)) slot* take_slot() {
  const int n = next_slot.fetch_add(1, std::memory_order_relaxed);
  return own_slot = n < slot_count - 1 ? &slots[n] : &shared_slot;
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
  if (s == nullptr) s = take_slot();
  add(*s, s->calls, 1);
  // Only a whole number in range converts exactly; anything else counts as 0.
  const bool whole = x >= 0.0f && x < 1e18f && static_cast<float>(static_cast<long long>(x)) == x;
  add(*s, s->argument_sum, whole ? static_cast<unsigned long long>(static_cast<long long>(x)) : 0);
  logf_fn f = real.load(std::memory_order_relaxed);
  if (f == nullptr) f = find_real_logf();
  return f(x);
}
