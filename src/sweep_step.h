#pragma once

// One step of the load sweep, shared by the kernel and the benchmark programs
// that measure against it. Internal to the kernel's build: it needs the
// kernel's flags (-fno-math-errno for a one-instruction square root).

#include <math.h>

#include <cmath>

// Where float arithmetic runs wider than float (FLT_EVAL_METHOD != 0: the x87
// unit of i386 keeps every intermediate in 80 bits), a value is single
// precision only once it has been stored as a float: the barriers below then
// go through memory, and the store rounds. Everywhere else each operation
// already rounds to single precision and the barriers stay in registers.
#if !defined(__FLT_EVAL_METHOD__) || __FLT_EVAL_METHOD__ != 0
#define LOADSUM_FLOAT_IN_MEMORY 1
#endif

// An empty barrier the optimiser cannot see through: it must assume v is read
// here and replaced by an unknown value. In a register it emits no instruction
// and no memory access; the constraint names the register file a float lives
// in, so v stays where the arithmetic wants it. Through memory it costs the
// store that rounds v and the load after it.
inline void opaque(float& v) {
#if defined(LOADSUM_FLOAT_IN_MEMORY)
  asm volatile("" : "+m"(v));
#elif defined(__x86_64__) || defined(__i386__)
  asm volatile("" : "+x"(v));  // an SSE register
#elif defined(__aarch64__)
  asm volatile("" : "+w"(v));  // an FP/SIMD register
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  asm volatile("" : "+t"(v));  // a VFP single-precision register
#elif defined(__arm__) || (defined(__riscv) && !defined(__riscv_flen))
  asm volatile("" : "+r"(v));  // soft float: floats live in core registers
#elif defined(__powerpc64__) || defined(__s390x__) || defined(__mips__) || defined(__riscv)
  asm volatile("" : "+f"(v));  // a floating-point register
#else
  asm volatile("" : "+m"(v));  // any other target: through memory, which holds everywhere
#endif
}

// Rounds a partial sum to single precision: a store to a float where the
// arithmetic runs wider, nothing where every addition already rounds.
inline void round_to_float(float& v) {
#if defined(LOADSUM_FLOAT_IN_MEMORY)
  asm volatile("" : "+m"(v));
#else
  (void)v;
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
