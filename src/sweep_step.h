#pragma once

// One step of the load sweep, shared by the kernel and the benchmark programs
// that measure against it. Internal to the kernel's build: it needs the
// kernel's flags (-fno-math-errno for a one-instruction square root).

#include <math.h>

#include <cmath>

// An empty barrier the optimiser cannot see through: it must assume v is read
// here and replaced by an unknown value in the same register. It emits no
// instruction and no memory access. The constraint names the register file a
// float lives in, so v stays where the arithmetic wants it: an SSE register on
// x86-64, an FP/SIMD register on AArch64.
inline void opaque(float& v) {
#if defined(__x86_64__)
  asm volatile("" : "+x"(v));
#elif defined(__aarch64__)
  asm volatile("" : "+w"(v));
#else
#error "opaque() needs the register constraint for a float on this architecture"
#endif
}

// The same barrier for a pointer: the optimiser must assume p now points
// anywhere, so a read through it is a real load.
inline void opaque(const float*& p) { asm volatile("" : "+r"(p)); }

// One step of the load sweep for the entry *p = a(i): a call of the C
// library's logf and a correctly rounded square root, both results kept. Each
// evaluation reads its own opaque copy of a(i); with a visible argument the
// compiler may treat two evaluations of the same a(i) as one, since both
// functions are pure. The square root reads a(i) again through a hidden
// pointer rather than keep the value across the call, which clobbers every
// vector register and would cost a store and a load on the stack.
inline void sweep_step(const float* p) {
  float l = *p;
  opaque(l);
  l = logf(l);
  opaque(l);
  opaque(p);
  float r = *p;
  opaque(r);
  r = std::sqrt(r);
  opaque(r);
}
